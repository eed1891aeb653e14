/*
 * The AES back end of "AES-128", "AES-192" and "AES-256" over OpenSSL's EVP ciphers, and the
 * parts "XTS-AES-256" shares with it. Every operation initialises the key's context afresh, so no
 * chaining state survives between calls.
 */
#include "crypto/cryptoInt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

// Runs AES through one OpenSSL context per key. Init checks the key's length, picks the ciphers
// for its size and stores them with a new context in key->state; the ECB and CBC entries then take
// their cipher from that state and pass it to AesCipherRun, which does the work. Init must have
// succeeded before any of these operations or AesCipherFree, since they use the state without a
// null check. The context is shared by all operations on a key, so they must not overlap.
bool AesCipherKeyFits(const CryptoKey *key) {
  if (key->length == key->cipher->keySize) {
    return true;
  }
  LogWarning("can't use %u-bit key with %u-bit cipher\n", static_cast<uint32_t>(key->length * 8),
             static_cast<uint32_t>(key->cipher->keySize * 8));
  return false;
}

// Takes over nothing on failure: key->state is set only once both allocations have succeeded. The
// cipher objects are borrowed from OpenSSL and are not freed with the state. A null xts marks a
// key without that mode.
CryptoError AesCipherNewState(CryptoKey *key, const EVP_CIPHER *ecb, const EVP_CIPHER *cbc,
                              const EVP_CIPHER *xts) {
  auto *state = static_cast<AesCipherState *>(calloc(1, sizeof(AesCipherState)));
  if (state == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  state->context = Ssl_EVP_CIPHER_CTX_new();
  if (state->context == nullptr) {
    free(state);
    return CRYPTO_ERROR_NOMEM;
  }
  state->ecb = ecb;
  state->cbc = cbc;
  state->xts = xts;
  key->state = state;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError AesCipherRun(CryptoKey *key, const EVP_CIPHER *evpCipher, bool encrypt,
                         const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t bytes) {
  EVP_CIPHER_CTX *context = static_cast<AesCipherState *>(key->state)->context;
  // OpenSSL takes the length as an int, so a larger size is refused before the cast could change
  // it.
  if (bytes > INT_MAX) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  int length = static_cast<int>(bytes);
  int written = 0;
  int finalWritten = 0;
  // Padding is switched off after the init call, which sets up the context it applies to. Output
  // then has the input's size, and for ECB and CBC the final call fails if the input was not whole
  // blocks. The chain stops at the first step that fails; output already written by the update
  // stays in the buffer, so callers must not use it after an error.
  bool done = encrypt ? Ssl_EVP_EncryptInit_ex(context, evpCipher, nullptr, key->bytes, iv) == 1 &&
                            Ssl_EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                            Ssl_EVP_EncryptUpdate(context, out, &written, in, length) == 1 &&
                            Ssl_EVP_EncryptFinal_ex(context, out + written, &finalWritten) == 1
                      : Ssl_EVP_DecryptInit_ex(context, evpCipher, nullptr, key->bytes, iv) == 1 &&
                            Ssl_EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                            Ssl_EVP_DecryptUpdate(context, out, &written, in, length) == 1 &&
                            Ssl_EVP_DecryptFinal_ex(context, out + written, &finalWritten) == 1;
  return done ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError AesCipherInit(CryptoKey *key) {
  if (!AesCipherKeyFits(key)) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // Comes before any cipher object is requested from OpenSSL.
  CryptoEnsureLibrary();
  switch (key->cipher->keySize) {
    case 16:
      return AesCipherNewState(key, Ssl_EVP_aes_128_ecb(), Ssl_EVP_aes_128_cbc(), nullptr);
    case 24:
      return AesCipherNewState(key, Ssl_EVP_aes_192_ecb(), Ssl_EVP_aes_192_cbc(), nullptr);
    case 32:
      return AesCipherNewState(key, Ssl_EVP_aes_256_ecb(), Ssl_EVP_aes_256_cbc(), nullptr);
  }
  NOT_IMPLEMENTED();
}

CryptoError AesCipherGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length) {
  *bytes = nullptr;
  *length = 0;
  // The out values stay null and 0 until the random bytes are complete, so a caller never receives
  // a partly filled key.
  auto *fresh = static_cast<uint8_t *>(malloc(cipher->keySize));
  if (fresh == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError error = CryptoRandom_GetBytes(fresh, cipher->keySize);
  if (error != CRYPTO_ERROR_SUCCESS) {
    // Wiped as well as freed, since the buffer was meant for key material.
    Crypto_ZeroFree(fresh, cipher->keySize);
    return error;
  }
  *bytes = fresh;
  *length = cipher->keySize;
  return CRYPTO_ERROR_SUCCESS;
}

void AesCipherFree(CryptoKey *key) {
  auto *state = static_cast<AesCipherState *>(key->state);
  // The context hangs off the state, so it goes first. Clearing the pointer afterwards keeps the
  // key from referring to freed memory.
  Ssl_EVP_CIPHER_CTX_free(state->context);
  Crypto_ZeroFree(state, sizeof *state);
  key->state = nullptr;
}

CryptoError AesCipherECBEncrypt(CryptoKey *key, const uint8_t *in, uint8_t *out) {
  const auto *state = static_cast<AesCipherState *>(key->state);
  // For these ciphers ivSize is also the block size, so exactly one 16-byte block is processed.
  // ECB has no chaining, hence the null IV.
  return AesCipherRun(key, state->ecb, true, nullptr, in, out, key->cipher->ivSize);
}

CryptoError AesCipherECBDecrypt(CryptoKey *key, const uint8_t *in, uint8_t *out) {
  const auto *state = static_cast<AesCipherState *>(key->state);
  return AesCipherRun(key, state->ecb, false, nullptr, in, out, key->cipher->ivSize);
}

CryptoError AesCipherCBCEncrypt(CryptoKey *key, const uint8_t *in, const uint8_t *iv, uint8_t *out,
                                size_t blocks) {
  const auto *state = static_cast<AesCipherState *>(key->state);
  // Callers count in blocks: 4 blocks are 64 bytes. The IV is used afresh on each call, so to
  // continue a longer message the caller passes the last ciphertext block as the next IV.
  return AesCipherRun(key, state->cbc, true, iv, in, out, blocks * key->cipher->ivSize);
}

CryptoError AesCipherCBCDecrypt(CryptoKey *key, const uint8_t *in, const uint8_t *iv, uint8_t *out,
                                size_t blocks) {
  const auto *state = static_cast<AesCipherState *>(key->state);
  return AesCipherRun(key, state->cbc, false, iv, in, out, blocks * key->cipher->ivSize);
}

/*
 * The back end of "XTS-AES-256": a 64-byte key whose first 32 bytes serve ECB and CBC, and all of
 * which serve XTS with the 16-byte IV as the tweak; one call is one data unit.
 */
#include "crypto/cryptoInt.h"

#include "public/verify.h"

#include "win32/winCrtPoison.h"

CryptoError AesXTSCipherInit(CryptoKey *key) {
  if (!AesCipherKeyFits(key)) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoEnsureLibrary();
  if (key->cipher->keySize != 64) {
    NOT_IMPLEMENTED();
  }
  return AesCipherNewState(key, Ssl_EVP_aes_256_ecb(), Ssl_EVP_aes_256_cbc(),
                           Ssl_EVP_aes_256_xts());
}

CryptoError AesXTSCipherXTSEncrypt(CryptoKey *key, const uint8_t *in, const uint8_t *iv,
                                   uint8_t *out, size_t blocks) {
  const auto *state = static_cast<AesCipherState *>(key->state);
  return AesCipherRun(key, state->xts, true, iv, in, out, blocks * key->cipher->ivSize);
}

CryptoError AesXTSCipherXTSDecrypt(CryptoKey *key, const uint8_t *in, const uint8_t *iv,
                                   uint8_t *out, size_t blocks) {
  const auto *state = static_cast<AesCipherState *>(key->state);
  return AesCipherRun(key, state->xts, false, iv, in, out, blocks * key->cipher->ivSize);
}

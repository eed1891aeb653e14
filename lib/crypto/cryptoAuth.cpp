/*
 * Padded and authenticated encryption.
 */
#include "crypto/cryptoAuth.h"

#include <cstdlib>
#include <cstring>

#include "crypto/cryptoCompare.h"
#include "log/log.h"
#include "misc/util.h"
#include "win32/winCrtPoison.h"

// Encrypts messages with CBC and padding and adds a MAC so that changes are noticed. A symmetric
// key yields IV, ciphertext and MAC in one buffer; a public key first seals a random session key,
// puts it in front and encrypts the message under that session key in the same layout. Decryption
// splits the buffer by the same sizes, so both directions must change together. The padding
// functions work in the caller's buffers, while the MAC functions allocate their result and hand
// it over only on success.
enum { MAX_BLOCK = 16 };

static size_t BlockSize(const CryptoKey *key) {
  return CryptoCipher_GetIVSize(CryptoKey_GetCipher(key));
}

// Padding is always added, between 1 byte and a full block, and outLength must be exactly the
// padded size: with 16-byte blocks, 20 bytes need (16 + 20) / 16 * 16 = 32 and 32 bytes need 48. A
// wrong size is refused before out is touched; a later failure zeroes it.
CryptoError EncryptWithPadding(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                               const uint8_t *plainText, size_t length, uint8_t *out,
                               size_t outLength) {
  size_t block = BlockSize(key);
  // The upper limit protects the fixed buffer for the last block, and also turns away public-key
  // ciphers, whose IV size is the huge CRYPTO_NO_IV.
  if (block == 0 || block > MAX_BLOCK || outLength != (block + length) / block * block) {
    LogInfo("%s: cipherTextSize (%u bytes) incorrect for plainTextSize (%u bytes)\n",
            "EncryptWithPadding", (uint32_t)outLength, (uint32_t)length);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  // The whole blocks are encrypted straight from the input, and only the tail passes through the
  // local buffer. For 20 bytes, whole is 16 and 4 bytes remain.
  size_t whole = length / block * block;
  CryptoError err = CryptoKey_CBCEncrypt(key, iv, ivLength, plainText, out, whole);
  uint8_t last[MAX_BLOCK];
  if (err == CRYPTO_ERROR_SUCCESS) {
    size_t rest = length - whole;
    if (rest > 0) {
      memcpy(last, plainText + whole, rest);
    }
    // Each padding byte holds the padding's length: 4 remaining bytes are followed by 12 bytes of
    // value 12. With nothing remaining, the block is 16 bytes of value 16, so decryption can
    // always tell padding from data.
    memset(last + rest, (int)(block - rest), block - rest);
    /* The last block chains to the ciphertext before it, or to the IV. */
    const uint8_t *chain = whole == 0 ? iv : out + whole - block;
    err = CryptoKey_CBCEncrypt(key, chain, whole == 0 ? ivLength : block, last, out + whole, block);
  }
  // The buffer held plaintext, so it is wiped on success and failure alike.
  Util_Zero(last, sizeof last);
  if (err != CRYPTO_ERROR_SUCCESS) {
    Util_Zero(out, outLength);
  }
  return err;
}

// On entry *outLength is the room in out, on success the length without padding. The room must
// cover the whole ciphertext, because the padding is decrypted into out before it is removed. On
// failure *outLength keeps its value, and whatever was decrypted is zeroed.
CryptoError DecryptWithPadding(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                               const uint8_t *cipherText, size_t length, uint8_t *out,
                               size_t *outLength) {
  size_t block = BlockSize(key);
  if (length == 0) {
    LogInfo("%s: null ciphertext\n", "DecryptWithPadding");
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (block == 0 || length % block != 0) {
    LogInfo("%s: ciphertext (%u bytes) not a multiple of block size (%u bytes)\n",
            "DecryptWithPadding", (uint32_t)length, (uint32_t)block);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (*outLength < length) {
    LogInfo("%s: plainTextSize (%u bytes) < cipherTextSize (%u bytes)\n", "DecryptWithPadding",
            (uint32_t)*outLength, (uint32_t)length);
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  CryptoError err = CryptoKey_CBCDecrypt(key, iv, ivLength, cipherText, out, length);
  if (err == CRYPTO_ERROR_SUCCESS) {
    size_t pad = out[length - 1];
    // The range check must precede the loop: length is at least one block here, so a pad of at
    // most one block keeps length - pad from wrapping around.
    if (pad == 0 || pad > block) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
    } else {
      // Every padding byte is compared, with no early exit after a mismatch.
      for (size_t i = length - pad; i < length; i++) {
        if (out[i] != pad) {
          err = CRYPTO_ERROR_OPERATION_FAILED;
        }
      }
    }
    if (err == CRYPTO_ERROR_SUCCESS) {
      *outLength = length - pad;
      // The padding is cleared too, so out holds only the message and zeros.
      Util_Zero(out + length - pad, pad);
    }
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    Util_Zero(out, length);
  }
  return err;
}

/* IV | padded CBC | MAC of the message under a symmetric key. */
static CryptoError SymmetricEncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                           const uint8_t *data, size_t length, uint8_t **out,
                                           size_t *outLength) {
  // With 16-byte blocks and a 20-byte MAC, a 20-byte message takes 16 for the IV, 32 for the
  // padded text and 20 for the MAC, 68 in total.
  size_t block = BlockSize(key);
  size_t macSize = keyedHash->outputSize;
  size_t padded = (block + length) / block * block;
  size_t total = block + padded + macSize;
  uint8_t *buffer = (uint8_t *)malloc(total);
  if (buffer == NULL) {
    return CRYPTO_ERROR_NOMEM;
  }
  const uint8_t *keyBytes;
  size_t keyLength;
  CryptoKey_GetData(key, &keyBytes, &keyLength);
  // A fresh random IV per message makes equal messages encrypt differently under one key. It
  // travels in clear at the front, where decryption expects it.
  CryptoError err = CryptoRandom_GetBytes(buffer, block);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = EncryptWithPadding(key, buffer, block, data, length, buffer + block, padded);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    // The MAC is computed over the plaintext without its padding and keyed with the cipher key's
    // own bytes; decryption has to repeat exactly this.
    err = CryptoKeyedHash_ComputeBuffer(keyedHash, keyBytes, keyLength, data, length,
                                        buffer + block + padded, macSize);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    Crypto_ZeroFree(buffer, total);
    return err;
  }
  *out = buffer;
  *outLength = total;
  return CRYPTO_ERROR_SUCCESS;
}

// Reverses the symmetric layout: decrypts, recomputes the MAC over the recovered plaintext and
// releases that plaintext only if the two agree. The out values are cleared first, so they stay
// null and 0 on each failure.
CryptoError SymmetricDecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                    const uint8_t *data, size_t length, uint8_t **out,
                                    size_t *outLength) {
  *out = NULL;
  *outLength = 0;
  size_t block = BlockSize(key);
  size_t macSize = keyedHash->outputSize;
  // Padding makes even an empty message one block long, so the least input is IV, one block and
  // MAC: 52 bytes for 16-byte blocks and a 20-byte MAC. The check also keeps the subtraction below
  // from wrapping around.
  if (length < macSize + 2 * block) {
    LogInfo("%s: inputSize (%u bytes) less than minimum (%u bytes)\n", "SymmetricDecryptWithMAC",
            (uint32_t)length, (uint32_t)(macSize + 2 * block));
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  size_t cipherLength = length - block - macSize;
  uint8_t *plain = (uint8_t *)malloc(cipherLength);
  uint8_t *mac = (uint8_t *)malloc(macSize);
  if (plain == NULL || mac == NULL) {
    // One of the two may have been allocated; free accepts null, and neither holds data yet.
    free(plain);
    free(mac);
    return CRYPTO_ERROR_NOMEM;
  }
  const uint8_t *keyBytes;
  size_t keyLength;
  CryptoKey_GetData(key, &keyBytes, &keyLength);
  // Passed in as the room available and replaced by the message's real length, which is 1 byte to
  // one block shorter.
  size_t plainLength = cipherLength;
  CryptoError err =
      DecryptWithPadding(key, data, block, data + block, cipherLength, plain, &plainLength);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKeyedHash_ComputeBuffer(keyedHash, keyBytes, keyLength, plain, plainLength, mac,
                                        macSize);
  }
  // The comparison takes the same time wherever the first difference lies, so timing doesn't show
  // how much of the MAC matched.
  if (err == CRYPTO_ERROR_SUCCESS &&
      !CryptoEqualConstTime(mac, data + block + cipherLength, macSize)) {
    LogInfo("%s: MAC verification failed\n", "SymmetricDecryptWithMAC");
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  Crypto_ZeroFree(mac, macSize);
  if (err != CRYPTO_ERROR_SUCCESS) {
    // The plaintext is wiped by its allocated size, because plainLength may already be the shorter
    // one.
    Crypto_ZeroFree(plain, cipherLength);
    return err;
  }
  *out = plain;
  *outLength = plainLength;
  return CRYPTO_ERROR_SUCCESS;
}

/* A fresh "AES-128" session key, RSA-encrypted, then the message under it. */
static CryptoError PublicEncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                        const uint8_t *data, size_t length, uint8_t **out,
                                        size_t *outLength) {
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  // A public-key cipher may lack this operation, which its empty slot shows.
  if (cipher->publicEncrypt == NULL) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  const CryptoCipher *sessionCipher;
  // The pointers start out null so that the shared cleanup at the end works whichever step failed.
  CryptoKey *session = NULL;
  CryptoError err = CryptoCipher_FromString(CRYPTO_DEFAULT_CIPHER, &sessionCipher);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKey_Generate(sessionCipher, &session);
    if (err != CRYPTO_ERROR_SUCCESS) {
      LogInfo("%s: generation of %s key failed\n", "CryptoKey_EncryptWithMAC",
              CRYPTO_DEFAULT_CIPHER);
    }
  }
  uint8_t *sealed = NULL;
  size_t sealedLength = 0;
  uint8_t *body = NULL;
  size_t bodyLength = 0;
  if (err == CRYPTO_ERROR_SUCCESS) {
    const uint8_t *sessionBytes;
    size_t sessionLength;
    CryptoKey_GetData(session, &sessionBytes, &sessionLength);
    // Only the short session key goes through the public-key cipher, whose input is limited by its
    // modulus; the message itself can be longer.
    err = cipher->publicEncrypt(key, CRYPTO_PK_MODE_DEFAULT, sessionBytes, sessionLength, &sealed,
                                &sealedLength);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = SymmetricEncryptWithMAC(session, keyedHash, data, length, &body, &bodyLength);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    uint8_t *joined = (uint8_t *)malloc(sealedLength + bodyLength);
    if (joined == NULL) {
      err = CRYPTO_ERROR_NOMEM;
    } else {
      // The sealed key needs no length field: it has the modulus length, which the private key's
      // holder knows. A 2048-bit key puts 256 bytes ahead of the body.
      memcpy(joined, sealed, sealedLength);
      memcpy(joined + sealedLength, body, bodyLength);
      *out = joined;
      *outLength = sealedLength + bodyLength;
    }
  }
  // Reached on success too, since the joined buffer holds its own copies of both parts.
  Crypto_ZeroFree(sealed, sealedLength);
  Crypto_ZeroFree(body, bodyLength);
  CryptoKey_Free(session);
  return err;
}

// Chooses the layout by the key's type. Clearing the out values here covers both helpers, which
// write them only on success.
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t length, uint8_t **out,
                                     size_t *outLength) {
  *out = NULL;
  *outLength = 0;
  if (CryptoCipher_GetType(CryptoKey_GetCipher(key)) == CRYPTO_CIPHER_SYMMETRIC) {
    return SymmetricEncryptWithMAC(key, keyedHash, data, length, out, outLength);
  }
  return PublicEncryptWithMAC(key, keyedHash, data, length, out, outLength);
}

CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t length, uint8_t **out,
                                     size_t *outLength) {
  *out = NULL;
  *outLength = 0;
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (CryptoCipher_GetType(cipher) == CRYPTO_CIPHER_SYMMETRIC) {
    return SymmetricDecryptWithMAC(key, keyedHash, data, length, out, outLength);
  }
  // Tested before the operation is tried, so a key holding only the public half gets a clear
  // message in the log.
  if (!key->hasPrivate) {
    LogInfo("%s: can't decrypt without private key\n", "CryptoKey_DecryptWithMAC");
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (cipher->privateDecrypt == NULL) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  // Goes in as the bytes available and comes back as the bytes the sealed key took up. With a
  // 2048-bit key and 324 bytes of input, 256 are consumed and 68 are left for the symmetric part.
  size_t consumed = length;
  uint8_t *sessionBytes = NULL;
  size_t sessionLength = 0;
  CryptoError err = cipher->privateDecrypt(key, CRYPTO_PK_MODE_DEFAULT, data, &consumed,
                                           &sessionBytes, &sessionLength);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  const CryptoCipher *sessionCipher;
  CryptoKey *session = NULL;
  err = CryptoCipher_FromString(CRYPTO_DEFAULT_CIPHER, &sessionCipher);
  if (err == CRYPTO_ERROR_SUCCESS) {
    // The recovered bytes become a key only if the session cipher accepts their length; otherwise
    // creation fails and nothing is decrypted.
    err = CryptoKey_Create(sessionCipher, sessionBytes, sessionLength, &session);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = SymmetricDecryptWithMAC(session, keyedHash, data + consumed, length - consumed, out,
                                  outLength);
  }
  // The session key's bytes exist twice, in this buffer and in the key object, so both are
  // disposed of whatever the result.
  Crypto_ZeroFree(sessionBytes, sessionLength);
  CryptoKey_Free(session);
  return err;
}

/*
 * The data key record and its pool of cipher context sets, shared by the data key's lifecycle,
 * sector and record code.
 *
 * Each slot of the pool is held by one call at a time (its busy flag); the holder builds the
 * slot's contexts on first use, keyed once, so later calls only set an IV or tweak. A call that
 * finds every slot busy works on a set of its own for its duration. All contexts are freed, and
 * with them the key schedules cleared, when the last reference goes.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crypto/cryptoDataKey.h"
#include "ssl/sslBinding.h"

/* One context per use; NULL until the holder first needs it. */
struct CryptoSectorContexts {
  EVP_CIPHER_CTX *ecb; /* derives a CBC sector's IV */
  EVP_CIPHER_CTX *cbcEncrypt;
  EVP_CIPHER_CTX *cbcDecrypt;
  EVP_CIPHER_CTX *xtsEncrypt;
  EVP_CIPHER_CTX *xtsDecrypt;
};

struct alignas(64) CryptoDataKeySlot {
  std::atomic<bool> busy;
  CryptoSectorContexts contexts;
};

enum { CRYPTO_DATAKEY_SLOTS = 16, CRYPTO_DATAKEY_BLOCK = 16 };

struct CryptoDataKey {
  std::atomic<uint32_t> refCount;
  CryptoKey *key;
  uint8_t *iv;
  size_t ivLength;
  bool xts;
  const uint8_t *keyBytes; /* the key's own bytes */
  size_t keyLength;
  const EVP_CIPHER *ecbCipher;
  const EVP_CIPHER *cbcCipher;
  const EVP_CIPHER *xtsCipher;
  CryptoDataKeySlot slots[CRYPTO_DATAKEY_SLOTS];
};

/* Picks the OpenSSL ciphers for the key's cipher; false for a cipher outside the AES family. */
bool CryptoDataKeyPickCiphers(CryptoDataKey *dataKey);
void CryptoDataKeyFreeContexts(CryptoSectorContexts *contexts);
/* CBC in place or into `out` under the IV, through the caller's contexts. */
CryptoError CryptoDataKeyCBC(CryptoDataKey *dataKey, CryptoSectorContexts *contexts, bool encrypt,
                             const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t length);

/* Takes a free slot, or NULL when all are busy. */
CryptoDataKeySlot *CryptoDataKeyAcquireSlot(CryptoDataKey *dataKey);
void CryptoDataKeyReleaseSlot(CryptoDataKeySlot *slot);

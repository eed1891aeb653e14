/*
 * Data keys: lifecycle, accessors and records with a MAC. Sector encryption is in
 * cryptoDataKeySector.cpp.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "crypto/cryptoDataKeyInt.h"
#include "crypto/cryptoCompare.h"
#include "misc/util.h"
#include "win32/winCrtPoison.h"

// Lifecycle of reference-counted data keys and in-place sealing of records with them. A data key
// starts with one reference, and the last CryptoDataKey_Release tears it down. Sealing pads,
// encrypts and then computes the MAC over the ciphertext; opening goes the other way and decrypts
// only after the MAC has matched. Both directions share RecordCBC, which borrows cipher contexts
// from the key's pool, and RecordMAC, so the two cannot drift apart in layout.
enum { MAC_SIZE = 20 };

CryptoDataKey *CryptoDataKey_Create(CryptoKey *key, const uint8_t *iv, size_t ivLength) {
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC ||
      ivLength != CryptoCipher_GetIVSize(cipher) || ivLength != CRYPTO_DATAKEY_BLOCK) {
    return NULL;
  }
  // The parentheses zero the whole record, so each slot starts with NULL contexts, which is how
  // the sector code knows that a context is still to be built.
  CryptoDataKey *dataKey = new (std::nothrow) CryptoDataKey();
  if (dataKey == NULL) {
    return NULL;
  }
  // Relaxed is enough, as no other thread can see the object yet.
  dataKey->refCount.store(1, std::memory_order_relaxed);
  dataKey->key = CryptoKey_Clone(key);
  dataKey->iv = (uint8_t *)malloc(ivLength);
  // Has to precede CryptoDataKeyPickCiphers, which checks keyLength against what the cipher needs,
  // such as 32 bytes for "AES-256".
  if (dataKey->key != NULL) {
    CryptoKey_GetData(dataKey->key, &dataKey->keyBytes, &dataKey->keyLength);
  }
  // No slot has contexts at this point, so freeing the clone, the IV buffer and the record undoes
  // everything.
  if (dataKey->key == NULL || dataKey->iv == NULL || !CryptoDataKeyPickCiphers(dataKey)) {
    CryptoKey_Free(dataKey->key);
    free(dataKey->iv);
    delete dataKey;
    return NULL;
  }
  memcpy(dataKey->iv, iv, ivLength);
  dataKey->ivLength = ivLength;
  return dataKey;
}

CryptoError CryptoDataKey_Generate(const CryptoCipher *cipher, CryptoDataKey **dataKey) {
  *dataKey = NULL;
  if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoKey *key;
  CryptoError err = CryptoKey_Generate(cipher, &key);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint8_t iv[CRYPTO_DATAKEY_BLOCK];
  size_t ivLength = CryptoCipher_GetIVSize(cipher);
  if (ivLength > sizeof iv) {
    err = CRYPTO_ERROR_INVALID_OPERATION;
  } else {
    err = CryptoRandom_GetBytes(iv, ivLength);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    *dataKey = CryptoDataKey_Create(key, iv, ivLength);
    if (*dataKey == NULL) {
      err = CRYPTO_ERROR_NOMEM;
    }
  }
  Util_Zero(iv, sizeof iv);
  // The data key works on its own clone, so this key goes on success as well as on failure.
  CryptoKey_Free(key);
  return err;
}

CryptoDataKey *CryptoDataKey_Ref(CryptoDataKey *dataKey) {
  if (dataKey != NULL) {
    // The caller already holds a reference, so the count cannot reach zero meanwhile and needs no
    // ordering.
    dataKey->refCount.fetch_add(1, std::memory_order_relaxed);
  }
  return dataKey;
}

void CryptoDataKey_Release(CryptoDataKey *dataKey) {
  // fetch_sub gives the count before the decrement, so 1 means the last reference. Acquire-release
  // ordering makes the other threads' earlier use of the key happen before the teardown.
  if (dataKey == NULL || dataKey->refCount.fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  for (CryptoDataKeySlot &slot : dataKey->slots) {
    CryptoDataKeyFreeContexts(&slot.contexts);
  }
  CryptoKey_Free(dataKey->key);
  Crypto_ZeroFree(dataKey->iv, dataKey->ivLength);
  // Comes last because it wipes the pointers and the ivLength that the frees above read.
  Util_Zero(dataKey, sizeof *dataKey);
  delete dataKey;
}

// The key still belongs to the data key; use it only while holding a reference.
CryptoKey *CryptoDataKey_GetKey(const CryptoDataKey *dataKey) {
  return dataKey->key;
}

const uint8_t *CryptoDataKey_GetIV(const CryptoDataKey *dataKey) {
  return dataKey->iv;
}

size_t CryptoDataKey_GetIVLength(const CryptoDataKey *dataKey) {
  return dataKey->ivLength;
}

const CryptoCipher *CryptoDataKey_GetCipher(const CryptoDataKey *dataKey) {
  return CryptoKey_GetCipher(dataKey->key);
}

static size_t PadLength(size_t length) {
  // The outer modulo turns a full block into no padding: 20 bytes get 12, 32 bytes get 0.
  return (CRYPTO_DATAKEY_BLOCK - length % CRYPTO_DATAKEY_BLOCK) % CRYPTO_DATAKEY_BLOCK;
}

size_t CryptoDataKey_MACOverhead(const CryptoDataKey *dataKey, size_t length) {
  return PadLength(length) + dataKey->ivLength + MAC_SIZE;
}

size_t CryptoDataKey_MaxMACOverhead(const CryptoDataKey *dataKey) {
  // One byte needs the longest padding: 15 + 16 + 20 = 51.
  return CryptoDataKey_MACOverhead(dataKey, 1);
}

/* HMAC-SHA-1 over the sequence number, the ciphertext and IV (`covered` bytes) and the extra. */
static CryptoError RecordMAC(const CryptoDataKey *dataKey, uint64_t sequence, const uint8_t *buffer,
                             size_t covered, const uint8_t *extra, size_t extraLength,
                             uint8_t mac[MAC_SIZE]) {
  const CryptoKeyedHash *hmac;
  CryptoError err = CryptoKeyedHash_FromString("HMAC-SHA-1", &hmac);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint8_t number[8];
  // Shifting fixes the byte order whatever the host's: 258 becomes 02 01 followed by six zeros.
  for (int i = 0; i < 8; i++) {
    number[i] = (uint8_t)(sequence >> (8 * i));
  }
  CryptoKeyedHashPiece pieces[] = {
      {number, sizeof number}, {buffer, covered}, {extra, extraLength}};
  // The extra data is authenticated but not stored in the record, so the reader must supply the
  // same bytes. A NULL `extra` drops the third piece.
  return CryptoKeyedHash_Compute(hmac, dataKey->keyBytes, dataKey->keyLength, pieces,
                                 extra == NULL ? 2 : 3, mac, MAC_SIZE);
}

/* CBC of a record through a slot of the pool (or contexts of the call's own). */
static CryptoError RecordCBC(CryptoDataKey *dataKey, bool encrypt, const uint8_t *iv,
                             uint8_t *buffer, size_t length) {
  CryptoDataKeySlot *slot = CryptoDataKeyAcquireSlot(dataKey);
  CryptoSectorContexts own = {};
  CryptoError err = CryptoDataKeyCBC(dataKey, slot == NULL ? &own : &slot->contexts, encrypt, iv,
                                     buffer, buffer, length);
  // Runs after a failed pass too; otherwise the slot would stay busy for the life of the data key.
  if (slot == NULL) {
    CryptoDataKeyFreeContexts(&own);
  } else {
    CryptoDataKeyReleaseSlot(slot);
  }
  return err;
}

CryptoError CryptoDataKey_EncryptWithMAC(CryptoDataKey *dataKey, uint64_t sequence, uint8_t *buffer,
                                         size_t length, size_t overhead, const uint8_t *extra,
                                         size_t extraLength) {
  if (overhead != CryptoDataKey_MACOverhead(dataKey, length)) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  // For 20 bytes of plaintext, padded is 32: the ciphertext takes bytes 0 to 31, the IV 32 to 47
  // and the MAC 48 to 67.
  size_t padded = length + PadLength(length);
  uint8_t *iv = buffer + padded;
  memset(buffer + length, 0, padded - length);
  CryptoError err = CryptoRandom_GetBytes(iv, dataKey->ivLength);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = RecordCBC(dataKey, true, iv, buffer, padded);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    // Must follow the CBC pass, since the MAC covers the ciphertext.
    err = RecordMAC(dataKey, sequence, buffer, padded + dataKey->ivLength, extra, extraLength,
                    iv + dataKey->ivLength);
  }
  return err;
}

CryptoError CryptoDataKey_DecryptWithMAC(CryptoDataKey *dataKey, uint64_t sequence, uint8_t *buffer,
                                         size_t length, size_t overhead, const uint8_t *extra,
                                         size_t extraLength) {
  if (overhead != CryptoDataKey_MACOverhead(dataKey, length)) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  size_t padded = length + PadLength(length);
  const uint8_t *iv = buffer + padded;
  uint8_t mac[MAC_SIZE];
  CryptoError err =
      RecordMAC(dataKey, sequence, buffer, padded + dataKey->ivLength, extra, extraLength, mac);
  if (err == CRYPTO_ERROR_SUCCESS && !CryptoEqualConstTime(mac, iv + dataKey->ivLength, MAC_SIZE)) {
    err = CRYPTO_ERROR_OPERATION_FAILED;
  }
  // Even on a mismatch this holds the correct MAC for the record, so it is not left on the stack.
  Util_Zero(mac, sizeof mac);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  // The IV lies just past the padded bytes, so decrypting in place does not overwrite it.
  err = RecordCBC(dataKey, false, iv, buffer, padded);
  if (err == CRYPTO_ERROR_SUCCESS) {
    uint8_t nonZero = 0;
    // The padding is not described in the record; it must be zeros, as written when sealing. A
    // length of whole blocks leaves nothing to check.
    for (size_t i = length; i < padded; i++) {
      nonZero |= buffer[i];
    }
    if (nonZero != 0) {
      err = CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    // Clears decrypted bytes so that a failed call leaves no plaintext behind.
    Util_Zero(buffer, padded);
  }
  return err;
}

/*
 * Keys: creation, clones, generation, the last reference's clean-up and the checked block
 * operations over a key's cipher.
 */
#include "crypto/cryptoInt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

/* Zeroes and frees the bytes and the record of a key whose back-end state is gone. */
void CryptoKeyDestroy(CryptoKey *key) {
  Crypto_ZeroFree(key->bytes, key->length);
  Crypto_ZeroFree(key, sizeof *key);
}

using BlockOperation = CryptoError (*)(CryptoKey *key, const uint8_t *in, const uint8_t *iv,
                                       uint8_t *out, size_t blocks);

enum BlockSlot { SLOT_CBC_ENCRYPT, SLOT_CBC_DECRYPT, SLOT_XTS_ENCRYPT, SLOT_XTS_DECRYPT };

BlockOperation CryptoKeyBlockOperation(const CryptoCipher *cipher, BlockSlot slot) {
  switch (slot) {
    case SLOT_CBC_ENCRYPT:
      return cipher->cbcEncrypt;
    case SLOT_CBC_DECRYPT:
      return cipher->cbcDecrypt;
    case SLOT_XTS_ENCRYPT:
      return cipher->xtsEncrypt;
    case SLOT_XTS_DECRYPT:
      return cipher->xtsDecrypt;
  }
  return nullptr;
}

/* The checks shared by the four block operations, in their order, then the operation. */
CryptoError CryptoKeyBlocks(const char *name, BlockSlot slot, CryptoKey *key, const uint8_t *iv,
                            size_t ivLength, const uint8_t *in, uint8_t *out, size_t length) {
  const CryptoCipher *cipher = key->cipher;
  if (cipher->type != CRYPTO_CIPHER_SYMMETRIC) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  size_t blockSize = cipher->ivSize;
  if (ivLength != blockSize) {
    LogWarning("%s: wrong IV size (expected %u bytes, got %u)\n", name,
               static_cast<uint32_t>(blockSize), static_cast<uint32_t>(ivLength));
    if (out != nullptr) {
      std::memset(out, 0, length);
    }
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (length % blockSize != 0) {
    LogWarning("%s: text size (%u bytes) not a multiple of block size (%u bytes)\n", name,
               static_cast<uint32_t>(length), static_cast<uint32_t>(blockSize));
    if (out != nullptr) {
      std::memset(out, 0, length);
    }
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (length == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  BlockOperation operation = CryptoKeyBlockOperation(cipher, slot);
  if (operation == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  return operation(key, in, iv, out, length / blockSize);
}

}  // namespace

void CryptoEnsureLibrary() {
  SSL_InitLibrary(nullptr, nullptr, false);
}

CryptoError CryptoKeyCreate(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                            uint8_t hasPrivate, CryptoKey **key) {
  *key = nullptr;
  auto *record = static_cast<CryptoKey *>(calloc(1, sizeof(CryptoKey)));
  uint8_t *copy = static_cast<uint8_t *>(malloc(length > 0 ? length : 1));
  if (record == nullptr || copy == nullptr) {
    free(copy);
    free(record);
    return CRYPTO_ERROR_NOMEM;
  }
  if (length > 0) {
    std::memcpy(copy, bytes, length);
  }
  record->refCount = 1;
  record->cipher = cipher;
  record->bytes = copy;
  record->length = length;
  record->hasPrivate = hasPrivate;
  CryptoError error = cipher->init(record);
  if (error != CRYPTO_ERROR_SUCCESS) {
    CryptoKeyDestroy(record);
    return error;
  }
  *key = record;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                             CryptoKey **key) {
  return CryptoKeyCreate(cipher, bytes, length, 0, key);
}

CryptoKey *CryptoKey_Clone(CryptoKey *key) {
  CryptoKey *clone;
  CryptoError error =
      CryptoKeyCreate(key->cipher, key->bytes, key->length, key->hasPrivate, &clone);
  if (error != CRYPTO_ERROR_SUCCESS) {
    LogWarning("%s: Failed to clone the key, %s\n", "CryptoKey_Clone", CryptoError_ToString(error));
    return nullptr;
  }
  return clone;
}

CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key) {
  *key = nullptr;
  uint8_t *bytes = nullptr;
  size_t length = 0;
  CryptoError error = cipher->generate(cipher, &bytes, &length);
  if (error != CRYPTO_ERROR_SUCCESS) {
    LogWarning("%s: generation of %s key failed\n", "CryptoKey_Generate", cipher->name);
    return error;
  }
  error = CryptoKeyCreate(cipher, bytes, length, 0, key);
  Crypto_ZeroFree(bytes, length);
  return error;
}

void CryptoKey_Free(CryptoKey *key) {
  if (key == nullptr) {
    return;
  }
  if (std::atomic_ref<uint32_t>(key->refCount).fetch_sub(1, std::memory_order_acq_rel) != 1) {
    return;
  }
  key->cipher->free(key);
  CryptoKeyDestroy(key);
}

const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key) {
  return key->cipher;
}

void CryptoKey_GetData(const CryptoKey *key, const uint8_t **bytes, size_t *length) {
  *bytes = key->bytes;
  *length = key->length;
}

CryptoError CryptoKey_CBCEncrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length) {
  return CryptoKeyBlocks("CryptoKey_CBCEncrypt", SLOT_CBC_ENCRYPT, key, iv, ivLength, in, out,
                         length);
}

CryptoError CryptoKey_CBCDecrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length) {
  return CryptoKeyBlocks("CryptoKey_CBCDecrypt", SLOT_CBC_DECRYPT, key, iv, ivLength, in, out,
                         length);
}

CryptoError CryptoKey_XTSEncrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length) {
  return CryptoKeyBlocks("CryptoKey_XTSEncrypt", SLOT_XTS_ENCRYPT, key, iv, ivLength, in, out,
                         length);
}

CryptoError CryptoKey_XTSDecrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length) {
  return CryptoKeyBlocks("CryptoKey_XTSDecrypt", SLOT_XTS_DECRYPT, key, iv, ivLength, in, out,
                         length);
}

CryptoError CryptoKey_ECBEncryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out,
                                      size_t length) {
  const CryptoCipher *cipher = key->cipher;
  if (cipher->type != CRYPTO_CIPHER_SYMMETRIC) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (length == 0) {
    return CRYPTO_ERROR_SUCCESS;
  }
  if (length != cipher->ivSize) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  if (cipher->ecbEncrypt == nullptr) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  return cipher->ecbEncrypt(key, in, out);
}

void Crypto_ZeroFree(void *buffer, size_t length) {
  if (buffer == nullptr) {
    return;
  }
  Util_Zero(buffer, length);
  free(buffer);
}

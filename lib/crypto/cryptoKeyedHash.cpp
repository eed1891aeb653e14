/*
 * Keyed hashes: HMAC with SHA-1 (whole or cut to 16 bytes) and with SHA-256, over OpenSSL's HMAC
 * context, one context per computation.
 */
#include "crypto/cryptoInt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kSha1Size = 20;

const EVP_MD *KeyedHashDigest(const CryptoKeyedHash *keyedHash);

CryptoError KeyedHashInit(CryptoKeyedHashContext *context, const uint8_t *key, size_t keyLength) {
  CryptoEnsureLibrary();
  HMAC_CTX *hmac = Ssl_HMAC_CTX_new();
  if (hmac == nullptr) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (keyLength > INT_MAX || Ssl_HMAC_Init(hmac, key, static_cast<int>(keyLength),
                                           KeyedHashDigest(context->keyedHash)) != 1) {
    Ssl_HMAC_CTX_free(hmac);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  context->state = hmac;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError KeyedHashUpdate(CryptoKeyedHashContext *context, const uint8_t *data, size_t length) {
  CryptoEnsureLibrary();
  return Ssl_HMAC_Update(static_cast<HMAC_CTX *>(context->state), data, length) == 1
             ? CRYPTO_ERROR_SUCCESS
             : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError KeyedHashFinal(CryptoKeyedHashContext *context, uint8_t *output) {
  auto *hmac = static_cast<HMAC_CTX *>(context->state);
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  if (output != nullptr) {
    uint8_t full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (Ssl_HMAC_Final(hmac, full, &length) == 1) {
      std::memcpy(output, full, context->keyedHash->outputSize);
    } else {
      error = CRYPTO_ERROR_OPERATION_FAILED;
    }
    Util_Zero(full, sizeof full);
  }
  Ssl_HMAC_CTX_free(hmac);
  context->state = nullptr;
  return error;
}

const CryptoKeyedHash kKeyedHashes[] = {
    {.name = "HMAC-SHA-1",
     .outputSize = kSha1Size,
     .init = KeyedHashInit,
     .update = KeyedHashUpdate,
     .final = KeyedHashFinal},
    {.name = "HMAC-SHA-1-128",
     .outputSize = 16,
     .init = KeyedHashInit,
     .update = KeyedHashUpdate,
     .final = KeyedHashFinal},
    {.name = "HMAC-SHA-256",
     .outputSize = 32,
     .init = KeyedHashInit,
     .update = KeyedHashUpdate,
     .final = KeyedHashFinal},
};

const EVP_MD *KeyedHashDigest(const CryptoKeyedHash *keyedHash) {
  return keyedHash == &kKeyedHashes[2] ? Ssl_EVP_sha256() : Ssl_EVP_sha1();
}

}  // namespace

CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash) {
  *keyedHash = nullptr;
  for (const CryptoKeyedHash &k : kKeyedHashes) {
    if (name != nullptr && std::strcmp(k.name, name) == 0) {
      *keyedHash = &k;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

CryptoKeyedHashContext *CryptoKeyedHash_Start(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                              size_t keyLength) {
  auto *context = static_cast<CryptoKeyedHashContext *>(calloc(1, sizeof(CryptoKeyedHashContext)));
  if (context == nullptr) {
    return nullptr;
  }
  context->keyedHash = keyedHash;
  if (keyedHash->init(context, key, keyLength) != CRYPTO_ERROR_SUCCESS) {
    free(context);
    return nullptr;
  }
  return context;
}

CryptoError CryptoKeyedHash_Update(CryptoKeyedHashContext *context, const void *data,
                                   size_t length) {
  return context->keyedHash->update(context, static_cast<const uint8_t *>(data), length);
}

CryptoError CryptoKeyedHash_Finish(CryptoKeyedHashContext *context, uint8_t *output,
                                   size_t outputLength) {
  const CryptoKeyedHash *keyedHash = context->keyedHash;
  CryptoError error;
  if (outputLength != keyedHash->outputSize) {
    if (output != nullptr) {
      LogWarning("keyedHash outputs %u bytes but buffer is %u bytes\n",
                 static_cast<uint32_t>(keyedHash->outputSize), static_cast<uint32_t>(outputLength));
    }
    keyedHash->final(context, nullptr);
    error = CRYPTO_ERROR_BAD_BUFFER_SIZE;
  } else {
    error = keyedHash->final(context, output);
  }
  free(context);
  return error;
}

CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                    size_t keyLength, const CryptoKeyedHashPiece *pieces,
                                    size_t pieceCount, uint8_t *output, size_t outputLength) {
  CryptoKeyedHashContext *context = CryptoKeyedHash_Start(keyedHash, key, keyLength);
  if (context == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  for (size_t i = 0; i < pieceCount; i++) {
    CryptoError error = CryptoKeyedHash_Update(context, pieces[i].data, pieces[i].length);
    if (error != CRYPTO_ERROR_SUCCESS) {
      CryptoKeyedHash_Finish(context, nullptr, keyedHash->outputSize);
      return error;
    }
  }
  return CryptoKeyedHash_Finish(context, output, outputLength);
}

CryptoError CryptoKeyedHash_ComputeBuffer(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                          size_t keyLength, const void *data, size_t length,
                                          uint8_t *output, size_t outputLength) {
  CryptoKeyedHashPiece piece = {.data = data, .length = length};
  return CryptoKeyedHash_Compute(keyedHash, key, keyLength, &piece, 1, output, outputLength);
}

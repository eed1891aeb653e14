/*
 * Plain hashes: SHA-1 and SHA-256 over OpenSSL's digest context, one per hash object.
 */
#include "crypto/cryptoInt.h"

#include <cstring>

#include "win32/winCrtPoison.h"

namespace {

const EVP_MD *HashDigest(const CryptoHash *hash);

CryptoError HashInit(CryptoHashObject *object) {
  CryptoEnsureLibrary();
  EVP_MD_CTX *context = Ssl_EVP_MD_CTX_create();
  if (context == nullptr) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  if (Ssl_EVP_DigestInit(context, HashDigest(object->hash)) != 1) {
    Ssl_EVP_MD_CTX_destroy(context);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  object->state = context;
  return CRYPTO_ERROR_SUCCESS;
}

void HashUpdate(CryptoHashObject *object, const uint8_t *data, size_t length) {
  if (length != 0) {
    Ssl_EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(object->state), data, length);
  }
}

CryptoError HashFinal(CryptoHashObject *object, uint8_t *output) {
  auto *context = static_cast<EVP_MD_CTX *>(object->state);
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  if (output != nullptr && Ssl_EVP_DigestFinal_ex(context, output, nullptr) != 1) {
    error = CRYPTO_ERROR_OPERATION_FAILED;
  }
  Ssl_EVP_MD_CTX_destroy(context);
  object->state = nullptr;
  return error;
}

CryptoError HashExportState(CryptoHashObject *, uint8_t *, size_t) {
  return CRYPTO_ERROR_INVALID_OPERATION;
}

CryptoError HashImportState(CryptoHashObject *, const uint8_t *, size_t) {
  return CRYPTO_ERROR_INVALID_OPERATION;
}

const CryptoHash kHashes[] = {
    {.name = "SHA-1",
     .blockSize = 64,
     .digestSize = 20,
     .init = HashInit,
     .update = HashUpdate,
     .final = HashFinal,
     .exportState = HashExportState,
     .importState = HashImportState},
    {.name = "SHA-256",
     .blockSize = 64,
     .digestSize = 32,
     .init = HashInit,
     .update = HashUpdate,
     .final = HashFinal,
     .exportState = HashExportState,
     .importState = HashImportState},
};

const EVP_MD *HashDigest(const CryptoHash *hash) {
  return hash == &kHashes[1] ? Ssl_EVP_sha256() : Ssl_EVP_sha1();
}

}  // namespace

CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash) {
  *hash = nullptr;
  for (const CryptoHash &h : kHashes) {
    if (name != nullptr && std::strcmp(h.name, name) == 0) {
      *hash = &h;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

int CryptoPublicKeyDigestNid(const CryptoHash *hash) {
  if (hash == &kHashes[0]) {
    return NID_sha1;
  }
  return hash == &kHashes[1] ? NID_sha256 : 0;
}

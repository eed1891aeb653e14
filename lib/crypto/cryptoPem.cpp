/*
 * PEM text in and out of the RSA and DSA back ends: memory BIOs, the pass phrase, the stored
 * PKCS #8 form and the import and export steps both algorithms share.
 */
#include "crypto/cryptoInt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

/* Encrypted PKCS #8 as OpenSSL 1.0.2 wrote it: PBES2 with PBKDF2-HMAC-SHA-1, 2048 rounds and an
 * 8-byte salt, AES-128-CBC. Stored keys depend on it. */
constexpr int kPkcs8Rounds = 2048;
constexpr int kPkcs8SaltLength = 8;

uint32_t CryptoPemError() {
  return static_cast<uint32_t>(Ssl_ERR_get_error());
}

void *DsaPublicD2i(void **object, const unsigned char **in, long length) {
  return Ssl_d2i_DSA_PUBKEY(reinterpret_cast<DSA **>(object), in, length);
}

int DsaPublicI2d(const void *object, unsigned char **out) {
  return Ssl_i2d_DSA_PUBKEY(static_cast<const DSA *>(object), out);
}

BIO *CryptoPemNew() {
  return Ssl_BIO_new(Ssl_BIO_s_mem());
}

/* Zeroes the bytes a memory BIO holds (secret PEM text) and frees it. */
void CryptoPemFreeSecret(BIO *bio) {
  char *data = nullptr;
  long length = Ssl_BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  if (data != nullptr && length > 0) {
    Util_Zero(data, static_cast<size_t>(length));
  }
  Ssl_BIO_free(bio);
}

/* The private key into `bio` through a new key wrapper; 5 when the wrapper cannot be made. */
CryptoError CryptoPemPrivate(const CryptoPkKind *kind, void *object, BIO *bio, const char *password,
                             const char *name, const char *failed) {
  EVP_PKEY *pkey = Ssl_EVP_PKEY_new();
  if (pkey == nullptr) {
    LogWarning("%s: call to EVP_PKEY_new, error code = 0x%x\n", name, CryptoPemError());
    return CRYPTO_ERROR_NOMEM;
  }
  bool written = kind->setKey(pkey, object) == 1 && CryptoPemWritePKCS8(bio, pkey, password);
  Ssl_EVP_PKEY_free(pkey);
  if (!written) {
    LogWarning(failed, name, CryptoPemError());
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return CRYPTO_ERROR_SUCCESS;
}

}  // namespace

BIO *CryptoPemOpen(const void *text, size_t length) {
  return length <= INT_MAX ? Ssl_BIO_new_mem_buf(text, static_cast<int>(length)) : nullptr;
}

CryptoError CryptoPemTake(BIO *bio, char **text, size_t *length) {
  char *data = nullptr;
  long size = Ssl_BIO_ctrl(bio, BIO_CTRL_INFO, 0, &data);
  size_t bytes = size > 0 ? static_cast<size_t>(size) : 0;
  auto *copy = static_cast<char *>(malloc(bytes + 1));
  if (copy == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  if (bytes > 0) {
    std::memcpy(copy, data, bytes);
  }
  copy[bytes] = '\0';
  *text = copy;
  *length = bytes;
  return CRYPTO_ERROR_SUCCESS;
}

int CryptoPemPassword(char *buf, int size, int, void *u) {
  const char *password = u != nullptr ? static_cast<const char *>(u) : "";
  size_t length = strnlen(password, static_cast<size_t>(size));
  std::memcpy(buf, password, length);
  return static_cast<int>(length);
}

bool CryptoPemWritePKCS8(BIO *bio, EVP_PKEY *pkey, const char *password) {
  if (password == nullptr) {
    return Ssl_PEM_write_bio_PKCS8PrivateKey(bio, pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }
  size_t passwordLength = std::strlen(password);
  if (passwordLength > INT_MAX) {
    return false;
  }
  Ssl_OpenSSL_add_all_ciphers();
  PKCS8_PRIV_KEY_INFO *info = Ssl_EVP_PKEY2PKCS8(pkey);
  if (info == nullptr) {
    return false;
  }
  // OpenSSL 3 would pick HMAC-SHA-256 for PBKDF2 by itself; the stored form names HMAC-SHA-1.
  X509_ALGOR *pbe = Ssl_PKCS5_pbe2_set_iv(Ssl_EVP_aes_128_cbc(), kPkcs8Rounds, nullptr,
                                          kPkcs8SaltLength, nullptr, NID_hmacWithSHA1);
  X509_SIG *sealed = pbe != nullptr
                         ? Ssl_PKCS8_set0_pbe(password, static_cast<int>(passwordLength), info, pbe)
                         : nullptr;
  if (sealed == nullptr && pbe != nullptr) {
    Ssl_X509_ALGOR_free(pbe);
  }
  bool written = sealed != nullptr && Ssl_PEM_write_bio_PKCS8(bio, sealed) == 1;
  Ssl_X509_SIG_free(sealed);
  Ssl_PKCS8_PRIV_KEY_INFO_free(info);
  return written;
}

DSA *CryptoPemReadDSAPublic(BIO *bio) {
  return static_cast<DSA *>(Ssl_PEM_ASN1_read_bio(DsaPublicD2i, CRYPTO_PEM_DSA_PUBLIC, bio, nullptr,
                                                  CryptoPemPassword, nullptr));
}

bool CryptoPemWriteDSAPublic(BIO *bio, DSA *dsa) {
  return Ssl_PEM_ASN1_write_bio(DsaPublicI2d, CRYPTO_PEM_DSA_PUBLIC, bio, dsa, nullptr, nullptr, 0,
                                nullptr, nullptr) == 1;
}

CryptoError CryptoPkWritePrivate(const CryptoPkKind *kind, void *object, uint8_t **bytes,
                                 size_t *length) {
  BIO *bio = CryptoPemNew();
  if (bio == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  EVP_PKEY *pkey = Ssl_EVP_PKEY_new();
  CryptoError error = CRYPTO_ERROR_NOMEM;
  if (pkey != nullptr) {
    error = kind->setKey(pkey, object) == 1 && CryptoPemWritePKCS8(bio, pkey, nullptr)
                ? CryptoPemTake(bio, reinterpret_cast<char **>(bytes), length)
                : CRYPTO_ERROR_OPERATION_FAILED;
    Ssl_EVP_PKEY_free(pkey);
  }
  CryptoPemFreeSecret(bio);
  return error;
}

CryptoError CryptoPkWritePublic(const CryptoPkKind *kind, void *object, char **text,
                                size_t *length) {
  *text = nullptr;
  *length = 0;
  CryptoEnsureLibrary();
  BIO *bio = CryptoPemNew();
  if (bio == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  CryptoError error = kind->writePublic(bio, object) ? CryptoPemTake(bio, text, length)
                                                     : CRYPTO_ERROR_OPERATION_FAILED;
  Ssl_BIO_free(bio);
  return error;
}

CryptoError CryptoPkInit(const CryptoPkKind *kind, CryptoKey *key) {
  CryptoEnsureLibrary();
  BIO *bio = CryptoPemOpen(key->bytes, key->length);
  if (bio == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  void *object = kind->readPrivate(bio, nullptr);
  key->hasPrivate = object != nullptr ? 1 : 0;
  if (object == nullptr) {
    Ssl_BIO_ctrl(bio, BIO_CTRL_RESET, 0, nullptr);
    object = kind->readPublic(bio);
  }
  Ssl_BIO_free(bio);
  Ssl_ERR_clear_error();
  if (object == nullptr) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  key->state = object;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoPkGetNative(CryptoKey *key, void **object) {
  *object = key->state;
  return key->state != nullptr ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError CryptoPkSign(const CryptoPkKind *kind, CryptoKey *key, const CryptoHash *hash,
                         const uint8_t *digest, size_t length, uint8_t **signature,
                         size_t *signatureLength) {
  *signature = nullptr;
  *signatureLength = 0;
  int nid = CryptoPublicKeyDigestNid(hash);
  if (nid == 0) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (length > INT_MAX) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  size_t size = static_cast<size_t>(kind->signatureSize(key->state));
  auto *buffer = static_cast<uint8_t *>(malloc(size > 0 ? size : 1));
  if (buffer == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  unsigned int written = 0;
  if (kind->signDigest(nid, digest, static_cast<int>(length), buffer, &written, key->state) != 1) {
    free(buffer);
    Ssl_ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *signature = buffer;
  *signatureLength = written;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoPkVerify(const CryptoPkKind *kind, CryptoKey *key, const CryptoHash *hash,
                           const uint8_t *digest, size_t length, const uint8_t *signature,
                           size_t signatureLength) {
  int nid = CryptoPublicKeyDigestNid(hash);
  if (nid == 0) {
    return CRYPTO_ERROR_INVALID_OPERATION;
  }
  if (signatureLength > INT_MAX || length > INT_MAX) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  bool valid = kind->verifyDigest(nid, digest, static_cast<int>(length), signature,
                                  static_cast<int>(signatureLength), key->state) == 1;
  Ssl_ERR_clear_error();
  return valid ? CRYPTO_ERROR_SUCCESS : CRYPTO_ERROR_OPERATION_FAILED;
}

CryptoError CryptoPkImport(const CryptoPkKind *kind, const char *text, size_t length,
                           const char *password, CryptoKey **key) {
  const char *name = kind->importName;
  *key = nullptr;
  CryptoEnsureLibrary();
  BIO *in = CryptoPemOpen(text, length);
  if (in == nullptr) {
    LogWarning("%s: call to BIO_new_mem_buf failed, error code = 0x%x\n", name, CryptoPemError());
    return CRYPTO_ERROR_NOMEM;
  }
  Ssl_OpenSSL_add_all_ciphers();
  void *object = kind->readPrivate(in, password);
  bool isPrivate = object != nullptr;
  if (!isPrivate) {
    Ssl_BIO_ctrl(in, BIO_CTRL_RESET, 0, nullptr);
    object = kind->readPublic(in);
  }
  Ssl_BIO_free(in);
  if (object == nullptr) {
    LogWarning(kind->importReadFailed, name, CryptoPemError());
    Ssl_ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  Ssl_ERR_clear_error();
  BIO *out = CryptoPemNew();
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  if (out == nullptr) {
    LogWarning("%s: call to BIO_new failed, error code = 0x%x\n", name, CryptoPemError());
    error = CRYPTO_ERROR_NOMEM;
  } else if (isPrivate) {
    error = CryptoPemPrivate(kind, object, out, nullptr, name, kind->importWritePrivateFailed);
  } else if (!kind->writePublic(out, object)) {
    LogWarning(kind->importWritePublicFailed, name, CryptoPemError());
    error = CRYPTO_ERROR_OPERATION_FAILED;
  }
  int bits = error == CRYPTO_ERROR_SUCCESS ? kind->bits(object) : 0;
  kind->freeObject(object);
  if (error == CRYPTO_ERROR_SUCCESS && !kind->bitsSupported(bits)) {
    LogWarning("%s: bit number not supported.\n", name);
    error = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  const CryptoCipher *cipher = nullptr;
  if (error == CRYPTO_ERROR_SUCCESS) {
    char cipherName[32];
    Str_FormatOrPanic(cipherName, sizeof cipherName, kind->cipherFormat, bits);
    if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS) {
      LogWarning("%s: CryptoCipher_FromString failed.\n", name);
      error = CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  if (error == CRYPTO_ERROR_SUCCESS) {
    char *data = nullptr;
    long size = Ssl_BIO_ctrl(out, BIO_CTRL_INFO, 0, &data);
    if (CryptoKeyCreate(cipher, reinterpret_cast<const uint8_t *>(data),
                        size > 0 ? static_cast<size_t>(size) : 0, isPrivate ? 1 : 0,
                        key) != CRYPTO_ERROR_SUCCESS) {
      LogWarning("%s: CryptoKey_Create failed.\n", name);
      error = CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  if (out != nullptr) {
    CryptoPemFreeSecret(out);
  }
  return error;
}

CryptoError CryptoPkExport(const CryptoPkKind *kind, CryptoKey *key, const char *password,
                           char **text, size_t *length) {
  const char *name = kind->exportName;
  *text = nullptr;
  *length = 0;
  CryptoEnsureLibrary();
  BIO *in = CryptoPemOpen(key->bytes, key->length);
  if (in == nullptr) {
    LogWarning("%s: call to BIO_new_mem_buf failed, error code = 0x%x\n", name, CryptoPemError());
    return CRYPTO_ERROR_NOMEM;
  }
  void *object = key->hasPrivate ? kind->readPrivate(in, nullptr) : kind->readPublic(in);
  Ssl_BIO_free(in);
  if (object == nullptr) {
    LogWarning(key->hasPrivate ? kind->exportReadPrivateFailed : kind->exportReadPublicFailed, name,
               CryptoPemError());
    Ssl_ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  BIO *out = CryptoPemNew();
  CryptoError error = CRYPTO_ERROR_SUCCESS;
  if (out == nullptr) {
    LogWarning("%s: call to BIO_new failed, error code = 0x%x\n", name, CryptoPemError());
    error = CRYPTO_ERROR_NOMEM;
  } else if (key->hasPrivate) {
    if (password != nullptr) {
      Ssl_OpenSSL_add_all_ciphers();
    }
    error = CryptoPemPrivate(kind, object, out, password, name, kind->exportWritePrivateFailed);
  } else if (!kind->writePublic(out, object)) {
    LogWarning(kind->exportWritePublicFailed, name, CryptoPemError());
    error = CRYPTO_ERROR_OPERATION_FAILED;
  }
  kind->freeObject(object);
  if (error == CRYPTO_ERROR_SUCCESS) {
    error = CryptoPemTake(out, text, length);
  }
  if (out != nullptr) {
    CryptoPemFreeSecret(out);
  }
  return error;
}

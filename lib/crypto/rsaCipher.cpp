/*
 * The RSA back end of "RSA-512" to "RSA-4096": the key bytes are PEM text, the state the parsed
 * OpenSSL RSA object.
 */
#include "crypto/cryptoInt.h"

#include <cstdlib>

#include "crypto/cryptoPublicKey.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr unsigned long kPublicExponent = 0x10001;

void *RsaReadPrivate(BIO *bio, const char *password) {
  return Ssl_PEM_read_bio_RSAPrivateKey(bio, nullptr, CryptoPemPassword,
                                        const_cast<char *>(password));
}

void *RsaReadPublic(BIO *bio) {
  return Ssl_PEM_read_bio_RSAPublicKey(bio, nullptr, CryptoPemPassword, nullptr);
}

bool RsaWritePublic(BIO *bio, void *rsa) {
  return Ssl_PEM_write_bio_RSAPublicKey(bio, static_cast<RSA *>(rsa)) == 1;
}

int RsaSetKey(EVP_PKEY *pkey, void *rsa) {
  return Ssl_EVP_PKEY_set1_RSA(pkey, static_cast<RSA *>(rsa));
}

int RsaBits(const void *rsa) {
  return Ssl_RSA_bits(static_cast<const RSA *>(rsa));
}

bool RsaBitsSupported(int bits) {
  return bits == 512 || bits == 1024 || bits == 2048 || bits == 4096;
}

void RsaFreeObject(void *rsa) {
  Ssl_RSA_free(static_cast<RSA *>(rsa));
}

int RsaSignatureSize(const void *object) {
  return Ssl_RSA_size(static_cast<const RSA *>(object));
}

int RsaSignDigest(int nid, const uint8_t *digest, int length, uint8_t *signature,
                  unsigned int *written, void *object) {
  return Ssl_RSA_sign(nid, digest, static_cast<unsigned int>(length), signature, written,
                      static_cast<RSA *>(object));
}

int RsaVerifyDigest(int nid, const uint8_t *digest, int length, const uint8_t *signature,
                    int signatureLength, void *object) {
  return Ssl_RSA_verify(nid, digest, static_cast<unsigned int>(length), signature,
                        static_cast<unsigned int>(signatureLength), static_cast<RSA *>(object));
}

const CryptoPkKind kRsaKind = {
    .importName = "CryptoRSA_Import",
    .exportName = "CryptoRSA_Export",
    .cipherFormat = "RSA-%d",
    .readPrivate = RsaReadPrivate,
    .readPublic = RsaReadPublic,
    .writePublic = RsaWritePublic,
    .setKey = RsaSetKey,
    .bits = RsaBits,
    .bitsSupported = RsaBitsSupported,
    .freeObject = RsaFreeObject,
    .signatureSize = RsaSignatureSize,
    .signDigest = RsaSignDigest,
    .verifyDigest = RsaVerifyDigest,
    .importReadFailed = "%s: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%x\n",
    .importWritePrivateFailed = "%s: call to PEM_write_bio_PKCS8PrivateKey, error code = 0x%x\n",
    .importWritePublicFailed = "%s: call to PEM_write_bio_RSAPublicKey, error code = 0x%x\n",
    .exportReadPrivateFailed = "%s: call to PEM_read_bio_RSAPrivateKey failed, error code = 0x%x\n",
    .exportReadPublicFailed = "%s: call to PEM_read_bio_RSAPublicKey failed, error code = 0x%x\n",
    .exportWritePrivateFailed = "%s: PEM_write_bio_PKCS8PrivateKey failed, error code = 0x%x\n",
    .exportWritePublicFailed = "%s: call to PEM_write_bio_RSAPublicKey failed, error code = 0x%x\n",
};

int RsaCipherBits(const CryptoCipher *cipher) {
  if (cipher->init == RsaCipherInit && RsaBitsSupported(static_cast<int>(cipher->keySize * 8))) {
    return static_cast<int>(cipher->keySize * 8);
  }
  NOT_REACHED();
}

/* OpenSSL's padding number and the bytes it takes of the modulus. */
void RsaPadding(uint32_t mode, int *padding, size_t *overhead) {
  switch (mode) {
    case CRYPTO_PK_MODE_DEFAULT:
    case CRYPTO_PK_MODE_OAEP:
      *padding = RSA_PKCS1_OAEP_PADDING;
      *overhead = 41;
      return;
    case CRYPTO_PK_MODE_PKCS1:
      *padding = RSA_PKCS1_PADDING;
      *overhead = 11;
      return;
  }
  NOT_REACHED();
}

RSA *RsaOf(const CryptoKey *key) {
  return static_cast<RSA *>(key->state);
}

}  // namespace

CryptoError RsaCipherInit(CryptoKey *key) {
  return CryptoPkInit(&kRsaKind, key);
}

CryptoError RsaCipherGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length) {
  *bytes = nullptr;
  *length = 0;
  int bits = RsaCipherBits(cipher);
  CryptoEnsureLibrary();
  RSA *rsa = Ssl_RSA_generate_key(bits, kPublicExponent, nullptr, nullptr);
  if (rsa == nullptr) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  CryptoError error = CryptoPkWritePrivate(&kRsaKind, rsa, bytes, length);
  Ssl_RSA_free(rsa);
  return error;
}

CryptoError RsaCipherGetPublic(CryptoKey *key, char **text, size_t *length) {
  return CryptoPkWritePublic(&kRsaKind, RsaOf(key), text, length);
}

void RsaCipherFree(CryptoKey *key) {
  Ssl_RSA_free(RsaOf(key));
  key->state = nullptr;
}

CryptoError RsaCipherPublicEncrypt(CryptoKey *key, uint32_t mode, const uint8_t *in, size_t length,
                                   uint8_t **out, size_t *outLength) {
  *out = nullptr;
  *outLength = 0;
  int padding;
  size_t overhead;
  RsaPadding(mode, &padding, &overhead);
  size_t modulus = static_cast<size_t>(Ssl_RSA_size(RsaOf(key)));
  if (modulus <= overhead || length >= modulus - overhead) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  auto *buffer = static_cast<uint8_t *>(malloc(modulus));
  if (buffer == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  int written = Ssl_RSA_public_encrypt(static_cast<int>(length), in, buffer, RsaOf(key), padding);
  if (written < 0 || static_cast<size_t>(written) != modulus) {
    Crypto_ZeroFree(buffer, modulus);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *out = buffer;
  *outLength = modulus;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError RsaCipherPrivateDecrypt(CryptoKey *key, uint32_t mode, const uint8_t *in,
                                    size_t *length, uint8_t **out, size_t *outLength) {
  *out = nullptr;
  *outLength = 0;
  int padding;
  size_t overhead;
  RsaPadding(mode, &padding, &overhead);
  size_t modulus = static_cast<size_t>(Ssl_RSA_size(RsaOf(key)));
  if (*length < modulus) {
    return CRYPTO_ERROR_BAD_BUFFER_SIZE;
  }
  *length = modulus;
  auto *buffer = static_cast<uint8_t *>(malloc(modulus));
  if (buffer == nullptr) {
    return CRYPTO_ERROR_NOMEM;
  }
  int written = Ssl_RSA_private_decrypt(static_cast<int>(modulus), in, buffer, RsaOf(key), padding);
  if (written < 0 || static_cast<size_t>(written) >= modulus) {
    Crypto_ZeroFree(buffer, modulus);
    Ssl_ERR_clear_error();
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  *out = buffer;
  *outLength = static_cast<size_t>(written);
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError RsaCipherSign(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                          size_t length, uint8_t **signature, size_t *signatureLength) {
  return CryptoPkSign(&kRsaKind, key, hash, digest, length, signature, signatureLength);
}

CryptoError RsaCipherVerify(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                            size_t length, const uint8_t *signature, size_t signatureLength) {
  return CryptoPkVerify(&kRsaKind, key, hash, digest, length, signature, signatureLength);
}

CryptoError RsaCipherGetNative(CryptoKey *key, void **object) {
  return CryptoPkGetNative(key, object);
}

CryptoError CryptoRSA_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key) {
  return CryptoPkImport(&kRsaKind, text, length, password, key);
}

CryptoError CryptoRSA_Export(CryptoKey *key, const char *password, char **text, size_t *length) {
  return CryptoPkExport(&kRsaKind, key, password, text, length);
}

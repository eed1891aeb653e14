/*
 * The DSA back end of "DSA-1024": the key bytes are PEM text, the state the parsed OpenSSL DSA
 * object. DSA signs and verifies only.
 */
#include "crypto/cryptoInt.h"


#include "crypto/cryptoPublicKey.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr int kDsaBits = 1024;

void *DsaReadPrivate(BIO *bio, const char *password) {
  return Ssl_PEM_read_bio_DSAPrivateKey(bio, nullptr, CryptoPemPassword,
                                        const_cast<char *>(password));
}

void *DsaReadPublic(BIO *bio) {
  return CryptoPemReadDSAPublic(bio);
}

bool DsaWritePublic(BIO *bio, void *dsa) {
  return CryptoPemWriteDSAPublic(bio, static_cast<DSA *>(dsa));
}

int DsaSetKey(EVP_PKEY *pkey, void *dsa) {
  return Ssl_EVP_PKEY_set1_DSA(pkey, static_cast<DSA *>(dsa));
}

int DsaBits(const void *dsa) {
  return Ssl_DSA_bits(static_cast<const DSA *>(dsa));
}

bool DsaBitsSupported(int bits) {
  return bits == kDsaBits;
}

void DsaFreeObject(void *dsa) {
  Ssl_DSA_free(static_cast<DSA *>(dsa));
}

int DsaSignatureSize(const void *object) {
  return Ssl_DSA_size(static_cast<const DSA *>(object));
}

int DsaSignDigest(int nid, const uint8_t *digest, int length, uint8_t *signature,
                  unsigned int *written, void *object) {
  return Ssl_DSA_sign(nid, digest, length, signature, written, static_cast<DSA *>(object));
}

int DsaVerifyDigest(int nid, const uint8_t *digest, int length, const uint8_t *signature,
                    int signatureLength, void *object) {
  return Ssl_DSA_verify(nid, digest, length, signature, signatureLength,
                        static_cast<DSA *>(object));
}

const CryptoPkKind kDsaKind = {
    .importName = "CryptoDSA_Import",
    .exportName = "CryptoDSA_Export",
    .cipherFormat = "DSA-%d",
    .readPrivate = DsaReadPrivate,
    .readPublic = DsaReadPublic,
    .writePublic = DsaWritePublic,
    .setKey = DsaSetKey,
    .bits = DsaBits,
    .bitsSupported = DsaBitsSupported,
    .freeObject = DsaFreeObject,
    .signatureSize = DsaSignatureSize,
    .signDigest = DsaSignDigest,
    .verifyDigest = DsaVerifyDigest,
    .importReadFailed = "%s: PEM_read_bio_DSAPublicKey failed, error code = 0x%x\n",
    .importWritePrivateFailed = "%s: PEM_write_bio_PKCS8PrivateKey, error code = 0x%x\n",
    .importWritePublicFailed = "%s: PEM_write_bio_DSAPublicKey, error code = 0x%x\n",
    .exportReadPrivateFailed = "%s: call to PEM_read_bio_DSAPrivateKey failed, error code = 0x%x\n",
    .exportReadPublicFailed = "%s: call to PEM_read_bio_DSAPublicKey failed, error code = 0x%x\n",
    .exportWritePrivateFailed =
        "%s: call to PEM_write_bio_PKCS8PrivateKey failed, error code = 0x%x\n",
    .exportWritePublicFailed = "%s: call to PEM_write_bio_DSAPublicKey failed, error code = 0x%x\n",
};

DSA *DsaOf(const CryptoKey *key) {
  return static_cast<DSA *>(key->state);
}

}  // namespace

CryptoError DsaCipherInit(CryptoKey *key) {
  return CryptoPkInit(&kDsaKind, key);
}

CryptoError DsaCipherGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length) {
  *bytes = nullptr;
  *length = 0;
  if (cipher->init != DsaCipherInit || cipher->keySize * 8 != kDsaBits) {
    NOT_REACHED();
  }
  CryptoEnsureLibrary();
  DSA *dsa = Ssl_DSA_generate_parameters(kDsaBits, nullptr, 0, nullptr, nullptr, nullptr, nullptr);
  CryptoError error = CRYPTO_ERROR_OPERATION_FAILED;
  if (dsa != nullptr && Ssl_DSA_generate_key(dsa) == 1) {
    error = CryptoPkWritePrivate(&kDsaKind, dsa, bytes, length);
  }
  Ssl_DSA_free(dsa);
  return error;
}

CryptoError DsaCipherGetPublic(CryptoKey *key, char **text, size_t *length) {
  return CryptoPkWritePublic(&kDsaKind, DsaOf(key), text, length);
}

void DsaCipherFree(CryptoKey *key) {
  Ssl_DSA_free(DsaOf(key));
  key->state = nullptr;
}

CryptoError DsaCipherSign(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                          size_t length, uint8_t **signature, size_t *signatureLength) {
  return CryptoPkSign(&kDsaKind, key, hash, digest, length, signature, signatureLength);
}

CryptoError DsaCipherVerify(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                            size_t length, const uint8_t *signature, size_t signatureLength) {
  return CryptoPkVerify(&kDsaKind, key, hash, digest, length, signature, signatureLength);
}

CryptoError DsaCipherGetNative(CryptoKey *key, void **object) {
  return CryptoPkGetNative(key, object);
}

CryptoError CryptoDSA_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key) {
  return CryptoPkImport(&kDsaKind, text, length, password, key);
}

CryptoError CryptoDSA_Export(CryptoKey *key, const char *password, char **text, size_t *length) {
  return CryptoPkExport(&kDsaKind, key, password, text, length);
}

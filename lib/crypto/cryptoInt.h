/* Internal interfaces of the crypto library: the key-creation core and the cipher back ends. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "crypto/cryptoHash.h"
#include "ssl/sslBinding.h"

/* Brings OpenSSL up once per process before a back end opens OpenSSL objects. */
void CryptoEnsureLibrary();

/* The core of create, clone, generate and import: a key of `cipher` holding a copy of the bytes. */
CryptoError CryptoKeyCreate(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                            uint8_t hasPrivate, CryptoKey **key);

/* The AES family ("AES-128", "AES-192", "AES-256") and "XTS-AES-256". */
CryptoError AesCipherInit(CryptoKey *key);
CryptoError AesCipherGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length);
void AesCipherFree(CryptoKey *key);
CryptoError AesCipherECBEncrypt(CryptoKey *key, const uint8_t *in, uint8_t *out);
CryptoError AesCipherECBDecrypt(CryptoKey *key, const uint8_t *in, uint8_t *out);
CryptoError AesCipherCBCEncrypt(CryptoKey *key, const uint8_t *in, const uint8_t *iv, uint8_t *out,
                                size_t blocks);
CryptoError AesCipherCBCDecrypt(CryptoKey *key, const uint8_t *in, const uint8_t *iv, uint8_t *out,
                                size_t blocks);
CryptoError AesXTSCipherInit(CryptoKey *key);
CryptoError AesXTSCipherXTSEncrypt(CryptoKey *key, const uint8_t *in, const uint8_t *iv,
                                   uint8_t *out, size_t blocks);
CryptoError AesXTSCipherXTSDecrypt(CryptoKey *key, const uint8_t *in, const uint8_t *iv,
                                   uint8_t *out, size_t blocks);

/* The state of an AES key: the OpenSSL ciphers of its modes and its one context. */
struct AesCipherState {
  const EVP_CIPHER *ecb;
  const EVP_CIPHER *cbc;
  const EVP_CIPHER *xts;  // "XTS-AES-256" only
  EVP_CIPHER_CTX *context;
};
/* Whether the key's length is the cipher's key size; logs the two in bits when not. */
bool AesCipherKeyFits(const CryptoKey *key);
/* Allocates the state with its context; 5 when memory runs out. */
CryptoError AesCipherNewState(CryptoKey *key, const EVP_CIPHER *ecb, const EVP_CIPHER *cbc,
                              const EVP_CIPHER *xts);
/* One fresh pass of `evpCipher` without padding over `bytes` bytes; 1 on any OpenSSL failure. */
CryptoError AesCipherRun(CryptoKey *key, const EVP_CIPHER *evpCipher, bool encrypt,
                         const uint8_t *iv, const uint8_t *in, uint8_t *out, size_t bytes);

/* RSA ("RSA-512" to "RSA-4096"). */
CryptoError RsaCipherInit(CryptoKey *key);
CryptoError RsaCipherGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length);
CryptoError RsaCipherGetPublic(CryptoKey *key, char **text, size_t *length);
void RsaCipherFree(CryptoKey *key);
CryptoError RsaCipherPublicEncrypt(CryptoKey *key, uint32_t mode, const uint8_t *in, size_t length,
                                   uint8_t **out, size_t *outLength);
CryptoError RsaCipherPrivateDecrypt(CryptoKey *key, uint32_t mode, const uint8_t *in,
                                    size_t *length, uint8_t **out, size_t *outLength);
CryptoError RsaCipherSign(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                          size_t length, uint8_t **signature, size_t *signatureLength);
CryptoError RsaCipherVerify(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                            size_t length, const uint8_t *signature, size_t signatureLength);
CryptoError RsaCipherGetNative(CryptoKey *key, void **object);

/* DSA ("DSA-1024"). */
CryptoError DsaCipherInit(CryptoKey *key);
CryptoError DsaCipherGenerate(const CryptoCipher *cipher, uint8_t **bytes, size_t *length);
CryptoError DsaCipherGetPublic(CryptoKey *key, char **text, size_t *length);
void DsaCipherFree(CryptoKey *key);
CryptoError DsaCipherSign(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                          size_t length, uint8_t **signature, size_t *signatureLength);
CryptoError DsaCipherVerify(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                            size_t length, const uint8_t *signature, size_t signatureLength);
CryptoError DsaCipherGetNative(CryptoKey *key, void **object);

/* PEM helpers shared by the RSA and DSA back ends (cryptoPem.cpp). */
#define CRYPTO_PEM_DSA_PUBLIC "DSA PUBLIC KEY"
/* A read-only memory BIO over the text; NULL when it cannot be made (or is too long). */
BIO *CryptoPemOpen(const void *text, size_t length);
/* A NUL-terminated copy of a memory BIO's bytes; 5 when memory runs out. */
CryptoError CryptoPemTake(BIO *bio, char **text, size_t *length);
/* The pass phrase callback: the password of `u` (a NUL-terminated text, empty when NULL). */
int CryptoPemPassword(char *buf, int size, int rwflag, void *u);
/* Writes the key as PKCS #8, encrypted under the password (AES-128-CBC, PBKDF2 with
 * HMAC-SHA-1) when one is given; false when OpenSSL fails. */
bool CryptoPemWritePKCS8(BIO *bio, EVP_PKEY *pkey, const char *password);
/* The DSA public-key block: SubjectPublicKeyInfo under CRYPTO_PEM_DSA_PUBLIC. */
DSA *CryptoPemReadDSAPublic(BIO *bio);
bool CryptoPemWriteDSAPublic(BIO *bio, DSA *dsa);
/*
 * What import and export need of one public-key algorithm: its OpenSSL object's readers and
 * writers, its sizes and the texts of its log lines (each "%s" and "0x%x": name and error code).
 */
struct CryptoPkKind {
  const char *importName;  // "CryptoRSA_Import", ...
  const char *exportName;
  const char *cipherFormat;  // "RSA-%d"
  void *(*readPrivate)(BIO *bio, const char *password);
  void *(*readPublic)(BIO *bio);
  bool (*writePublic)(BIO *bio, void *object);
  int (*setKey)(EVP_PKEY *pkey, void *object);
  int (*bits)(const void *object);
  bool (*bitsSupported)(int bits);
  void (*freeObject)(void *object);
  int (*signatureSize)(const void *object);
  int (*signDigest)(int nid, const uint8_t *digest, int length, uint8_t *signature,
                    unsigned int *written, void *object);
  int (*verifyDigest)(int nid, const uint8_t *digest, int length, const uint8_t *signature,
                      int signatureLength, void *object);
  const char *importReadFailed;
  const char *importWritePrivateFailed;
  const char *importWritePublicFailed;
  const char *exportReadPrivateFailed;
  const char *exportReadPublicFailed;
  const char *exportWritePrivateFailed;
  const char *exportWritePublicFailed;
};
/* init and getNative of both algorithms. */
CryptoError CryptoPkInit(const CryptoPkKind *kind, CryptoKey *key);
CryptoError CryptoPkGetNative(CryptoKey *key, void **object);
CryptoError CryptoPkImport(const CryptoPkKind *kind, const char *text, size_t length,
                           const char *password, CryptoKey **key);
CryptoError CryptoPkExport(const CryptoPkKind *kind, CryptoKey *key, const char *password,
                           char **text, size_t *length);
/* sign and verify of both algorithms: a digest of a named hash, through the kind's calls. */
CryptoError CryptoPkSign(const CryptoPkKind *kind, CryptoKey *key, const CryptoHash *hash,
                         const uint8_t *digest, size_t length, uint8_t **signature,
                         size_t *signatureLength);
CryptoError CryptoPkVerify(const CryptoPkKind *kind, CryptoKey *key, const CryptoHash *hash,
                           const uint8_t *digest, size_t length, const uint8_t *signature,
                           size_t signatureLength);
/* The object written as unencrypted PKCS #8 into new NUL-terminated bytes (generation). */
CryptoError CryptoPkWritePrivate(const CryptoPkKind *kind, void *object, uint8_t **bytes,
                                 size_t *length);
/* The public form into new NUL-terminated text (getPublic). */
CryptoError CryptoPkWritePublic(const CryptoPkKind *kind, void *object, char **text,
                                size_t *length);

/* OpenSSL's NID for a signing hash ("SHA-1" 64, "SHA-256" 672), 0 for another. */
int CryptoPublicKeyDigestNid(const CryptoHash *hash);

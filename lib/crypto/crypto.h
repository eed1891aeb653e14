/*
 * The crypto library's core: result codes, the named ciphers of one fixed table, reference-counted
 * keys of those ciphers, the block operations on a key and the random source. Every cipher is a
 * constant descriptor with a table of operation slots; an empty slot means the cipher does not
 * support the operation. All cryptography is OpenSSL's, reached through the binding's entries.
 *
 * Invariants: descriptors are constant and never freed. A key owns a copy of its bytes (the raw
 * key for symmetric ciphers, PEM text for RSA and DSA) and its back-end state; its reference count
 * changes atomically, and the last CryptoKey_Free zeroes the bytes and the record before freeing
 * them. A key's back end re-initialises its one cipher context on every block operation, so one
 * key serves one operation at a time (use a clone per thread). Every operation returns a
 * CryptoError and leaves its out values NULL or 0 on failure; secrets are zeroed on every path.
 */
#pragma once

#include <cstddef>
#include <cstdint>

enum CryptoError : uint32_t {
  CRYPTO_ERROR_SUCCESS = 0,
  CRYPTO_ERROR_OPERATION_FAILED = 1,
  CRYPTO_ERROR_UNKNOWN_ALGORITHM = 2,
  CRYPTO_ERROR_BAD_BUFFER_SIZE = 3,
  CRYPTO_ERROR_INVALID_OPERATION = 4,
  CRYPTO_ERROR_NOMEM = 5,
  CRYPTO_ERROR_NEED_PASSWORD = 6,
  CRYPTO_ERROR_BAD_PASSWORD = 7,
  CRYPTO_ERROR_IOERROR = 8,
  CRYPTO_ERROR_UNKNOWN_ERROR = 9,
  CRYPTO_ERROR_NAME_NOT_FOUND = 10,
  CRYPTO_ERROR_NO_CRYPTO = 11,
  CRYPTO_ERROR_LOCK_FAILURE = 12,
};

/* The code's text with its message id, and the same text without it. */
const char *CryptoError_ToMsg(CryptoError error);
const char *CryptoError_ToString(CryptoError error);

struct CryptoKey;
struct CryptoHash;

enum CryptoCipherType : uint32_t {
  CRYPTO_CIPHER_SYMMETRIC = 1,
  CRYPTO_CIPHER_PUBLIC_KEY = 2,
};

/* The IV size of the public-key ciphers, which have none. */
constexpr size_t CRYPTO_NO_IV = ~static_cast<size_t>(0);

/* Padding modes of publicEncrypt and privateDecrypt (RSA only); the system uses the default. */
enum CryptoPublicKeyMode : uint32_t {
  CRYPTO_PK_MODE_DEFAULT = 0,  // OAEP with SHA-1
  CRYPTO_PK_MODE_PKCS1 = 1,    // PKCS #1 version 1.5
  CRYPTO_PK_MODE_OAEP = 2,     // OAEP with SHA-1
};

struct CryptoCipher {
  const char *name;  // "AES-128", ...
  uint32_t type;     // CryptoCipherType
  size_t ivSize;     // the block size in bytes; CRYPTO_NO_IV for public-key ciphers
  size_t keySize;    // key length in bytes; RSA and DSA: the modulus length in bytes

  /* Builds key->state from key->bytes. */
  CryptoError (*init)(CryptoKey *key);
  /* New key bytes (freed by the caller with Crypto_ZeroFree). */
  CryptoError (*generate)(const CryptoCipher *cipher, uint8_t **bytes, size_t *length);
  /* The public part as NUL-terminated PEM text; the length excludes the NUL. */
  CryptoError (*getPublic)(CryptoKey *key, char **text, size_t *length);
  /* Releases key->state. */
  void (*free)(CryptoKey *key);
  /* One block each. */
  CryptoError (*ecbEncrypt)(CryptoKey *key, const uint8_t *in, uint8_t *out);
  CryptoError (*ecbDecrypt)(CryptoKey *key, const uint8_t *in, uint8_t *out);
  /* A new buffer of the modulus length. */
  CryptoError (*publicEncrypt)(CryptoKey *key, uint32_t mode, const uint8_t *in, size_t length,
                               uint8_t **out, size_t *outLength);
  /* *length: in, the bytes available; out, the bytes consumed (the modulus length). */
  CryptoError (*privateDecrypt)(CryptoKey *key, uint32_t mode, const uint8_t *in, size_t *length,
                                uint8_t **out, size_t *outLength);
  CryptoError (*sign)(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest, size_t length,
                      uint8_t **signature, size_t *signatureLength);
  CryptoError (*verify)(CryptoKey *key, const CryptoHash *hash, const uint8_t *digest,
                        size_t length, const uint8_t *signature, size_t signatureLength);
  /* PEM text in (password or NULL); the key's cipher follows the key's real size. */
  CryptoError (*importKey)(const char *text, size_t length, const char *password, CryptoKey **key);
  /* PEM text out, NUL-terminated, encrypted under the password when one is given. */
  CryptoError (*exportKey)(CryptoKey *key, const char *password, char **text, size_t *length);
  /* The OpenSSL key object (RSA * or DSA *), still owned by the key. */
  CryptoError (*getNative)(CryptoKey *key, void **object);
  /* Over `blocks` whole blocks; in and out may be the same buffer. */
  CryptoError (*cbcEncrypt)(CryptoKey *key, const uint8_t *in, const uint8_t *iv, uint8_t *out,
                            size_t blocks);
  CryptoError (*cbcDecrypt)(CryptoKey *key, const uint8_t *in, const uint8_t *iv, uint8_t *out,
                            size_t blocks);
  CryptoError (*xtsEncrypt)(CryptoKey *key, const uint8_t *in, const uint8_t *iv, uint8_t *out,
                            size_t blocks);
  CryptoError (*xtsDecrypt)(CryptoKey *key, const uint8_t *in, const uint8_t *iv, uint8_t *out,
                            size_t blocks);
};

/* The default cipher of password wrapping and of public-key session keys. */
#define CRYPTO_DEFAULT_CIPHER "AES-128"

/* Exact, case-sensitive look-up; 2 with *cipher NULL when the name is not in the table. */
CryptoError CryptoCipher_FromString(const char *name, const CryptoCipher **cipher);
const char *CryptoCipher_GetName(const CryptoCipher *cipher);
uint32_t CryptoCipher_GetType(const CryptoCipher *cipher);
size_t CryptoCipher_GetIVSize(const CryptoCipher *cipher);

struct CryptoKey {
  uint32_t refCount;  // changed only atomically
  const CryptoCipher *cipher;
  uint8_t *bytes;  // owned copy
  size_t length;
  void *state;         // owned by the cipher's operations
  uint8_t hasPrivate;  // public-key ciphers: the bytes hold a private key
};

/* A new key with a copy of the bytes and its back-end state built; 0 or init's code. */
CryptoError CryptoKey_Create(const CryptoCipher *cipher, const uint8_t *bytes, size_t length,
                             CryptoKey **key);
/* A new, independent key of the same cipher and bytes; NULL on failure (logged). */
CryptoKey *CryptoKey_Clone(CryptoKey *key);
/* A new random key of the cipher. */
CryptoError CryptoKey_Generate(const CryptoCipher *cipher, CryptoKey **key);
/* Drops one reference; NULL is allowed. */
void CryptoKey_Free(CryptoKey *key);
const CryptoCipher *CryptoKey_GetCipher(const CryptoKey *key);
/* The key's own bytes, not a copy. */
void CryptoKey_GetData(const CryptoKey *key, const uint8_t **bytes, size_t *length);

/* The mode over the whole length (a multiple of the block size); in and out may be the same. */
CryptoError CryptoKey_CBCEncrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length);
CryptoError CryptoKey_CBCDecrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length);
/* The whole length of one call is one data unit; the IV is the tweak. */
CryptoError CryptoKey_XTSEncrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length);
CryptoError CryptoKey_XTSDecrypt(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                                 const uint8_t *in, uint8_t *out, size_t length);
/* Encrypts exactly one block. */
CryptoError CryptoKey_ECBEncryptBlock(CryptoKey *key, const uint8_t *in, uint8_t *out,
                                      size_t length);

/* Fills the buffer with random bytes; on failure (1) the buffer is zeroed. */
CryptoError CryptoRandom_GetBytes(void *buffer, size_t length);

/* Overwrites the buffer with zeros and frees it; NULL is allowed. */
void Crypto_ZeroFree(void *buffer, size_t length);

/*
 * Keyed hashes (HMAC), plain hashes (SHA-1, SHA-256) and password-based key derivation (PBKDF2):
 * three constant tables of descriptors, each looked up by exact, case-sensitive name.
 *
 * No shared state: a keyed-hash context or hash object lives for one computation and holds its
 * own OpenSSL context. Derived bytes and temporary MAC values are zeroed before they are freed.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

struct CryptoKeyedHashContext;

struct CryptoKeyedHash {
  const char *name;   // "HMAC-SHA-1", "HMAC-SHA-1-128", "HMAC-SHA-256"
  size_t outputSize;  // bytes
  CryptoError (*init)(CryptoKeyedHashContext *context, const uint8_t *key, size_t keyLength);
  CryptoError (*update)(CryptoKeyedHashContext *context, const uint8_t *data, size_t length);
  /* Completes into `output` (outputSize bytes) or, when NULL, only releases the state. */
  CryptoError (*final)(CryptoKeyedHashContext *context, uint8_t *output);
};

/* One computation: the descriptor and its back-end state (an OpenSSL HMAC context). */
struct CryptoKeyedHashContext {
  const CryptoKeyedHash *keyedHash;
  void *state;
};

/* One piece of the text that CryptoKeyedHash_Compute hashes. */
struct CryptoKeyedHashPiece {
  const void *data;
  size_t length;
};

CryptoError CryptoKeyedHash_FromString(const char *name, const CryptoKeyedHash **keyedHash);
/* A new context keyed with the key, or NULL. */
CryptoKeyedHashContext *CryptoKeyedHash_Start(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                              size_t keyLength);
CryptoError CryptoKeyedHash_Update(CryptoKeyedHashContext *context, const void *data,
                                   size_t length);
/* Completes and frees the context; 3 when outputLength is not the descriptor's output size. */
CryptoError CryptoKeyedHash_Finish(CryptoKeyedHashContext *context, uint8_t *output,
                                   size_t outputLength);
/* The keyed hash over the concatenation of the pieces. */
CryptoError CryptoKeyedHash_Compute(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                    size_t keyLength, const CryptoKeyedHashPiece *pieces,
                                    size_t pieceCount, uint8_t *output, size_t outputLength);
CryptoError CryptoKeyedHash_ComputeBuffer(const CryptoKeyedHash *keyedHash, const uint8_t *key,
                                          size_t keyLength, const void *data, size_t length,
                                          uint8_t *output, size_t outputLength);

struct CryptoHashObject;

struct CryptoHash {
  const char *name;  // "SHA-1", "SHA-256"
  size_t blockSize;  // 64
  size_t digestSize;
  CryptoError (*init)(CryptoHashObject *object);
  void (*update)(CryptoHashObject *object, const uint8_t *data, size_t length);
  /* Completes into `output` (digestSize bytes) or, when NULL, only releases the state. */
  CryptoError (*final)(CryptoHashObject *object, uint8_t *output);
  /* Saving and restoring a running hash: not supported, both answer 4. */
  CryptoError (*exportState)(CryptoHashObject *object, uint8_t *buffer, size_t length);
  CryptoError (*importState)(CryptoHashObject *object, const uint8_t *buffer, size_t length);
};

/* One hash computation: the descriptor and its OpenSSL digest context. */
struct CryptoHashObject {
  const CryptoHash *hash;
  void *state;
};

CryptoError CryptoHash_FromString(const char *name, const CryptoHash **hash);

struct CryptoPass2Key {
  const char *name;  // "PBKDF2-HMAC-SHA-1", "PBKDF2-HMAC-SHA-256"
  CryptoError (*compute)(const CryptoPass2Key *pass2Key, int32_t rounds, const char *password,
                         size_t passwordLength, const uint8_t *salt, size_t saltLength,
                         uint8_t *output, size_t outputLength);
};

CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2Key);
/*
 * Derives the cipher's key size in bytes from the password. When *salt is NULL an 8-byte random
 * salt is made and handed out (the caller frees it); a caller's salt is never touched. The key
 * bytes are the caller's (Crypto_ZeroFree). Rounds below 1 fail with 1.
 */
CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                   int32_t rounds, const char *password, size_t passwordLength,
                                   uint8_t **salt, size_t *saltLength, uint8_t **keyBytes,
                                   size_t *keyLength);
/* The same, made into a key of the cipher. */
CryptoError CryptoPass2Key_ComputeKey(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                      int32_t rounds, const char *password, size_t passwordLength,
                                      uint8_t **salt, size_t *saltLength, CryptoKey **key);

/*
 * Key text, password-wrapped text and the choice between them and PEM.
 */
#include "crypto/cryptoKeyText.h"

#include <cstdlib>
#include <cstring>

#include "crypto/cryptoAuth.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoHash.h"
#include "log/log.h"
#include "win32/winCrtPoison.h"

/* What wrapping writes. The KDF, its round count, the salt size and the cipher are weak by
 * today's measure, but stored texts depend on them. */
static const char kWrapKdf[] = "PBKDF2-HMAC-SHA-1";
static const char kWrapMac[] = "HMAC-SHA-1";
enum { WRAP_ROUNDS = 1000 };

/* The public-key ciphers in the order of the cipher table, which is the order import tries. */
static const char *const kPublicKeyCiphers[] = {"RSA-512", "RSA-1024", "RSA-2048", "RSA-4096",
                                                "DSA-1024"};

/* A dictionary text of the ':' form, or the dictionary's error. */
static CryptoError ExportAndFree(CryptoDict *dict, char **text, size_t *length) {
  CryptoError err = CryptoDict_Export(dict, false, text, length);
  CryptoDict_Free(dict);
  return err;
}

CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLength,
                                    const uint8_t *data, size_t length, char **text,
                                    size_t *textLength) {
  *text = NULL;
  *textLength = 0;
  const CryptoPass2Key *kdf;
  const CryptoKeyedHash *mac;
  const CryptoCipher *cipher;
  CryptoError err = CryptoPass2Key_FromString(kWrapKdf, &kdf);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKeyedHash_FromString(kWrapMac, &mac);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoCipher_FromString(CRYPTO_DEFAULT_CIPHER, &cipher);
  }
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  uint8_t *salt = NULL;
  size_t saltLength = 0;
  CryptoKey *key = NULL;
  err = CryptoPass2Key_ComputeKey(kdf, cipher, WRAP_ROUNDS, password, passwordLength, &salt,
                                  &saltLength, &key);
  uint8_t *sealed = NULL;
  size_t sealedLength = 0;
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKey_EncryptWithMAC(key, mac, data, length, &sealed, &sealedLength);
  }
  CryptoDict *dict = NULL;
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoDict_Create(&dict);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    /* A failed store sets the dictionary's error flag, which the export reports. */
    CryptoDict_Set(dict, "type", "wrappedData");
    CryptoDict_Set(dict, "pass2key", kWrapKdf);
    CryptoDict_Set(dict, "cipher", CRYPTO_DEFAULT_CIPHER);
    CryptoDict_SetUint(dict, "rounds", WRAP_ROUNDS);
    err = CryptoDict_SetBase64(dict, "salt", salt, saltLength);
    CryptoDict_Set(dict, "mac", kWrapMac);
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_SetBase64(dict, "data", sealed, sealedLength);
    }
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = ExportAndFree(dict, text, textLength);
    } else {
      CryptoDict_Free(dict);
    }
  }
  CryptoKey_Free(key);
  Crypto_ZeroFree(sealed, sealedLength);
  Crypto_ZeroFree(salt, saltLength);
  return err;
}

/* The parameters a wrapped text names, fetched in their order; the first failure is the result. */
static CryptoError ReadWrapParameters(const CryptoDict *dict, const CryptoPass2Key **kdf,
                                      const CryptoCipher **cipher, uint32_t *rounds, uint8_t **salt,
                                      size_t *saltLength, const CryptoKeyedHash **mac,
                                      uint8_t **sealed, size_t *sealedLength) {
  CryptoError err = CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), kdf);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), cipher);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoDict_GetUint(dict, "rounds", rounds);
    if (err == CRYPTO_ERROR_SUCCESS && *rounds > CRYPTO_PASS2KEY_MAX_ROUNDS) {
      LogInfo("%s: %u rounds refused (at most %u)\n", "Crypto_PasswordUnwrapData", *rounds,
              (uint32_t)CRYPTO_PASS2KEY_MAX_ROUNDS);
      err = CRYPTO_ERROR_OPERATION_FAILED;
    }
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoDict_GetBase64(dict, "salt", salt, saltLength);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoKeyedHash_FromString(CryptoDict_Get(dict, "mac"), mac);
  }
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoDict_GetBase64(dict, "data", sealed, sealedLength);
  }
  return err;
}

CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLength, const char *text,
                                      size_t length, uint8_t **data, size_t *dataLength) {
  *data = NULL;
  *dataLength = 0;
  CryptoDict *dict;
  CryptoError err = CryptoDict_Import(text, length, &dict);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  const CryptoPass2Key *kdf = NULL;
  const CryptoCipher *cipher = NULL;
  const CryptoKeyedHash *mac = NULL;
  uint32_t rounds = 0;
  uint8_t *salt = NULL;
  size_t saltLength = 0;
  uint8_t *sealed = NULL;
  size_t sealedLength = 0;
  CryptoKey *key = NULL;
  err = ReadWrapParameters(dict, &kdf, &cipher, &rounds, &salt, &saltLength, &mac, &sealed,
                           &sealedLength);
  if (err == CRYPTO_ERROR_SUCCESS) {
    err = CryptoPass2Key_ComputeKey(kdf, cipher, (int32_t)rounds, password, passwordLength, &salt,
                                    &saltLength, &key);
  }
  if (err == CRYPTO_ERROR_SUCCESS && CryptoKey_DecryptWithMAC(key, mac, sealed, sealedLength, data,
                                                              dataLength) != CRYPTO_ERROR_SUCCESS) {
    LogInfo("%s: decryption failed\n", "Crypto_PasswordUnwrapData");
    err = CRYPTO_ERROR_BAD_PASSWORD;
  }
  CryptoKey_Free(key);
  CryptoDict_Free(dict);
  Crypto_ZeroFree(salt, saltLength);
  Crypto_ZeroFree(sealed, sealedLength);
  return err;
}

/* Key text of a symmetric key. */
static CryptoError ExportKeyText(CryptoKey *key, char **text, size_t *length) {
  CryptoDict *dict;
  CryptoError err = CryptoDict_Create(&dict);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  const uint8_t *bytes;
  size_t byteLength;
  CryptoKey_GetData(key, &bytes, &byteLength);
  CryptoDict_Set(dict, "type", "key");
  CryptoDict_Set(dict, "cipher", CryptoCipher_GetName(CryptoKey_GetCipher(key)));
  err = CryptoDict_SetBase64(dict, "key", bytes, byteLength);
  if (err != CRYPTO_ERROR_SUCCESS) {
    CryptoDict_Free(dict);
    return err;
  }
  return ExportAndFree(dict, text, length);
}

CryptoError CryptoKey_Export(CryptoKey *key, const char *password, char **text, size_t *length) {
  *text = NULL;
  *length = 0;
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  if (CryptoCipher_GetType(cipher) != CRYPTO_CIPHER_SYMMETRIC) {
    return cipher->exportKey == NULL ? CRYPTO_ERROR_INVALID_OPERATION
                                     : cipher->exportKey(key, password, text, length);
  }
  char *inner;
  size_t innerLength;
  CryptoError err = ExportKeyText(key, &inner, &innerLength);
  if (err != CRYPTO_ERROR_SUCCESS || password == NULL) {
    *text = err == CRYPTO_ERROR_SUCCESS ? inner : NULL;
    *length = err == CRYPTO_ERROR_SUCCESS ? innerLength : 0;
    return err;
  }
  err = Crypto_PasswordWrapData(password, strlen(password), (const uint8_t *)inner, innerLength,
                                text, length);
  Crypto_ZeroFree(inner, innerLength);
  return err;
}

CryptoError ImportEncryptedKey(const char *text, size_t length, const char *password,
                               CryptoKey **key) {
  *key = NULL;
  if (password == NULL) {
    LogInfo("%s: cannot import encrypted key without password\n", "ImportEncryptedKey");
    return CRYPTO_ERROR_NEED_PASSWORD;
  }
  uint8_t *inner;
  size_t innerLength;
  CryptoError err =
      Crypto_PasswordUnwrapData(password, strlen(password), text, length, &inner, &innerLength);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  /* Without a password a wrapped text inside stops at once (6): wrapping nests one level. */
  err = CryptoKey_Import((const char *)inner, innerLength, NULL, key);
  Crypto_ZeroFree(inner, innerLength);
  return err;
}

/* Key text or wrapped text. */
static CryptoError ImportDictText(const char *text, size_t length, const char *password,
                                  CryptoKey **key) {
  CryptoDict *dict;
  CryptoError err = CryptoDict_Import(text, length, &dict);
  if (err != CRYPTO_ERROR_SUCCESS) {
    return err;
  }
  const char *type = CryptoDict_Get(dict, "type");
  if (strcmp(type, "wrappedData") == 0) {
    err = ImportEncryptedKey(text, length, password, key);
  } else if (strcmp(type, "key") == 0) {
    const CryptoCipher *cipher;
    uint8_t *bytes = NULL;
    size_t byteLength = 0;
    err = CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher);
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoDict_GetBase64(dict, "key", &bytes, &byteLength);
    }
    if (err == CRYPTO_ERROR_SUCCESS) {
      err = CryptoKey_Create(cipher, bytes, byteLength, key);
    }
    Crypto_ZeroFree(bytes, byteLength);
  } else {
    err = CRYPTO_ERROR_UNKNOWN_ALGORITHM;
  }
  CryptoDict_Free(dict);
  return err;
}

CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key) {
  *key = NULL;
  if (ImportDictText(text, length, password, key) == CRYPTO_ERROR_SUCCESS) {
    return CRYPTO_ERROR_SUCCESS;
  }
  CryptoError err = CRYPTO_ERROR_OPERATION_FAILED;
  for (const char *name : kPublicKeyCiphers) {
    const CryptoCipher *cipher;
    if (CryptoCipher_FromString(name, &cipher) != CRYPTO_ERROR_SUCCESS ||
        cipher->importKey == NULL) {
      continue;
    }
    err = cipher->importKey(text, length, password, key);
    if (err == CRYPTO_ERROR_SUCCESS) {
      return err;
    }
    *key = NULL;
  }
  return err;
}

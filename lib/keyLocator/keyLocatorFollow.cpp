/*
 * The locator operations that need cryptography: new phrase locators, sealing and opening
 * pairs, and following a locator to its key.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/crypto.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoHash.h"
#include "crypto/cryptoKeyText.h"
#include "crypto/cryptoAuth.h"
#include "keyLocator/keyLocator.h"
#include "keyLocator/keyLocatorInt.h"
#include "misc/base64.h"
#include "misc/util.h"
#include "win32/winCrtPoison.h"

#define KEYLOCATOR_DEFAULT_KDF "PBKDF2-HMAC-SHA-1"
#define KEYLOCATOR_PAIR_MAC "HMAC-SHA-1"
constexpr uint32_t KEYLOCATOR_PHRASE_ROUNDS = 1000;
constexpr size_t KEYLOCATOR_ID_BYTES = 8;
constexpr size_t KEYLOCATOR_SALT_BYTES = 16;

/* The types whose followed keys the cache keeps. */
static bool IsCachedType(uint32_t type) {
  return type == KEYLOCATOR_TYPE_PHRASE || type == KEYLOCATOR_TYPE_LDAP ||
         type == KEYLOCATOR_TYPE_SCRIPT || type == KEYLOCATOR_TYPE_ROLE;
}

KeyLocatorError KeyLocatorNewId(char **id) {
  *id = NULL;
  uint8_t bytes[KEYLOCATOR_ID_BYTES];
  if (CryptoRandom_GetBytes(bytes, sizeof bytes) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  return Base64_EncodeAlloc(bytes, sizeof bytes, id) ? KEYLOCATOR_SUCCESS : KEYLOCATOR_ERROR_NOMEM;
}

static KeyLocatorError PhraseParams(const char *cipherName, uint8_t **params, size_t *length) {
  const CryptoCipher *cipher;
  const CryptoPass2Key *kdf;
  if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoPass2Key_FromString(KEYLOCATOR_DEFAULT_KDF, &kdf) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  uint8_t salt[KEYLOCATOR_SALT_BYTES];
  if (CryptoRandom_GetBytes(salt, sizeof salt) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  CryptoDict *dict;
  KeyLocatorError err = KEYLOCATOR_SUCCESS;
  if (CryptoDict_Create(&dict) != CRYPTO_ERROR_SUCCESS) {
    err = KEYLOCATOR_ERROR_NOMEM;
  } else {
    CryptoError cryptoErr = CryptoDict_Set(dict, "pass2key", kdf->name);
    if (cryptoErr == CRYPTO_ERROR_SUCCESS) {
      cryptoErr = CryptoDict_Set(dict, "cipher", CryptoCipher_GetName(cipher));
    }
    if (cryptoErr == CRYPTO_ERROR_SUCCESS) {
      cryptoErr = CryptoDict_SetUint(dict, "rounds", KEYLOCATOR_PHRASE_ROUNDS);
    }
    if (cryptoErr == CRYPTO_ERROR_SUCCESS) {
      cryptoErr = CryptoDict_SetBase64(dict, "salt", salt, sizeof salt);
    }
    char *text = NULL;
    if (cryptoErr == CRYPTO_ERROR_SUCCESS) {
      cryptoErr = CryptoDict_Export(dict, false, &text, length);
    }
    if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
      err = cryptoErr == CRYPTO_ERROR_NOMEM ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_ERROR_CRYPTO;
    }
    *params = reinterpret_cast<uint8_t *>(text);
    CryptoDict_Free(dict);
  }
  Util_Zero(salt, sizeof salt);
  return err;
}

KeyLocatorError KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **locator) {
  *locator = NULL;
  KeyLocator *created;
  KeyLocatorError err = KeyLocator_Create(KEYLOCATOR_TYPE_PHRASE, &created);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  KeyLocatorIndirect *phrase = created->u.indirect;
  err = KeyLocatorNewId(&phrase->id);
  if (err == KEYLOCATOR_SUCCESS) {
    err = PhraseParams(cipherName, &phrase->u.phrase.params, &phrase->u.phrase.paramsLength);
  }
  if (err != KEYLOCATOR_SUCCESS) {
    KeyLocator_Free(created);
    return err;
  }
  *locator = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_CreatePair(const KeyLocator *locator, CryptoKey *key, const void *data,
                                      size_t length, KeyLocator **pair) {
  *pair = NULL;
  KeyLocator *created;
  KeyLocatorError err = KeyLocator_Create(KEYLOCATOR_TYPE_PAIR, &created);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  KeyLocatorPair *record = created->u.pair;
  err = KeyLocator_Copy(locator, &record->locator);
  if (err == KEYLOCATOR_SUCCESS) {
    CryptoError cryptoErr = CryptoKeyedHash_FromString(KEYLOCATOR_PAIR_MAC, &record->keyedHash);
    if (cryptoErr == CRYPTO_ERROR_SUCCESS) {
      cryptoErr =
          CryptoKey_EncryptWithMAC(key, record->keyedHash, static_cast<const uint8_t *>(data),
                                   length, &record->data, &record->dataLength);
    }
    if (cryptoErr != CRYPTO_ERROR_SUCCESS) {
      err = cryptoErr == CRYPTO_ERROR_NOMEM ? KEYLOCATOR_ERROR_NOMEM : KEYLOCATOR_ERROR_CRYPTO;
    }
  }
  if (err != KEYLOCATOR_SUCCESS) {
    KeyLocator_Free(created);
    return err;
  }
  *pair = created;
  return KEYLOCATOR_SUCCESS;
}

KeyLocatorError KeyLocator_UnwrapPair(KeyLocatorContext *context, const KeyLocator *pair,
                                      CryptoKey *key, bool useCache, uint8_t **data,
                                      size_t *length) {
  *data = NULL;
  *length = 0;
  const KeyLocatorPair *record = KeyLocator_GetPair(pair);
  if (record == NULL) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  uint8_t *plain;
  size_t plainLength;
  if (record->keyedHash == NULL ||
      CryptoKey_DecryptWithMAC(key, record->keyedHash, record->data, record->dataLength, &plain,
                               &plainLength) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  uint8_t *out = static_cast<uint8_t *>(malloc(plainLength + 1));
  if (out == NULL) {
    Crypto_ZeroFree(plain, plainLength);
    return KEYLOCATOR_ERROR_NOMEM;
  }
  memcpy(out, plain, plainLength);
  out[plainLength] = '\0';
  Crypto_ZeroFree(plain, plainLength);
  const KeyLocator *inner = record->locator;
  if (useCache && inner != NULL && IsCachedType(inner->type)) {
    KeyLocatorCacheStore(context, inner->u.indirect->id, key);
  }
  *data = out;
  *length = plainLength;
  return KEYLOCATOR_SUCCESS;
}

/* Frees a callback's text: it may hold a pass phrase. */
static void ZeroFreeText(char *text, size_t length) {
  Crypto_ZeroFree(text, length + 1);
}

/* Derives the key of a phrase record from the pass phrase. */
static KeyLocatorError DerivePhraseKey(const KeyLocatorIndirect *phrase, const char *passPhrase,
                                       size_t passLength, CryptoKey **key) {
  *key = NULL;
  CryptoDict *dict;
  if (CryptoDict_Import(reinterpret_cast<const char *>(phrase->u.phrase.params),
                        phrase->u.phrase.paramsLength, &dict) != CRYPTO_ERROR_SUCCESS) {
    return KEYLOCATOR_ERROR_CRYPTO;
  }
  const CryptoPass2Key *kdf;
  const CryptoCipher *cipher;
  uint32_t rounds;
  uint8_t *salt = NULL;
  size_t saltLength = 0;
  KeyLocatorError err = KEYLOCATOR_ERROR_CRYPTO;
  if (CryptoPass2Key_FromString(CryptoDict_Get(dict, "pass2key"), &kdf) == CRYPTO_ERROR_SUCCESS &&
      CryptoCipher_FromString(CryptoDict_Get(dict, "cipher"), &cipher) == CRYPTO_ERROR_SUCCESS &&
      CryptoDict_GetUint(dict, "rounds", &rounds) == CRYPTO_ERROR_SUCCESS &&
      rounds <= CRYPTO_PASS2KEY_MAX_ROUNDS &&
      CryptoDict_GetBase64(dict, "salt", &salt, &saltLength) == CRYPTO_ERROR_SUCCESS &&
      CryptoPass2Key_ComputeKey(kdf, cipher, static_cast<int32_t>(rounds), passPhrase, passLength,
                                &salt, &saltLength, key) == CRYPTO_ERROR_SUCCESS) {
    err = KEYLOCATOR_SUCCESS;
  }
  Crypto_ZeroFree(salt, saltLength);
  CryptoDict_Free(dict);
  return err;
}

/* One step from an indirect locator to the locator it leads to. */
static KeyLocatorError FollowStep(KeyLocatorContext *context, const KeyLocator *locator,
                                  KeyLocatorCallback callback, void *callbackData,
                                  KeyLocator **next) {
  *next = NULL;
  if (!KeyLocatorIsIndirectType(locator->type)) {
    return KEYLOCATOR_ERROR_WRONG_TYPE;
  }
  if (callback == NULL) {
    callback = KeyLocatorContextCallback(context, &callbackData);
  }
  if (locator->type == KEYLOCATOR_TYPE_FQID) {
    return KEYLOCATOR_ERROR_NOT_IN_CACHE;
  }
  if (callback == NULL) {
    return KEYLOCATOR_ERROR_NULL_CALLBACK;
  }
  char *text = NULL;
  size_t length = 0;
  if (!callback(context, callbackData, locator->u.indirect, &text, &length) || text == NULL) {
    ZeroFreeText(text, length);
    return KEYLOCATOR_ERROR_UNKNOWN;
  }
  KeyLocatorError err;
  if (locator->type == KEYLOCATOR_TYPE_PHRASE) {
    CryptoKey *key;
    err = DerivePhraseKey(locator->u.indirect, text, length, &key);
    if (err == KEYLOCATOR_SUCCESS) {
      err = KeyLocator_CreateRawKey(key, next);
      CryptoKey_Free(key);
    }
  } else if (length == 0 || text[length - 1] == '\0') {
    err = KEYLOCATOR_ERROR_INVALID_EXPORT;
  } else {
    err = KeyLocator_Import(text, next);
  }
  ZeroFreeText(text, length);
  return err;
}

KeyLocatorError KeyLocator_FollowExtract(KeyLocatorContext *context, const KeyLocator *locator,
                                         bool useCache, KeyLocatorCallback callback,
                                         void *callbackData, CryptoKey **key) {
  *key = NULL;
  bool cached = useCache && context != NULL && IsCachedType(locator->type);
  if (cached) {
    CryptoKey *hit = KeyLocatorCacheLookup(context, locator->u.indirect->id);
    if (hit != NULL) {
      *key = hit;
      return KEYLOCATOR_SUCCESS;
    }
  }
  KeyLocator *current;
  KeyLocatorError err = KeyLocator_Copy(locator, &current);
  if (err != KEYLOCATOR_SUCCESS) {
    return err;
  }
  /* A callback's text may lead to another indirect locator; a chain that does not end (say, a
   * script locator whose text names itself) is cut off. */
  for (uint32_t steps = 0; current->type != KEYLOCATOR_TYPE_RAWKEY; steps++) {
    KeyLocator *next = NULL;
    err = steps == KEYLOCATOR_MAX_FOLLOW_STEPS
              ? KEYLOCATOR_ERROR_INVALID_EXPORT
              : FollowStep(context, current, callback, callbackData, &next);
    KeyLocator_Free(current);
    if (err != KEYLOCATOR_SUCCESS) {
      return err;
    }
    current = next;
  }
  err = KeyLocator_GetKey(current, key);
  KeyLocator_Free(current);
  if (err == KEYLOCATOR_SUCCESS && cached) {
    KeyLocatorCacheStore(context, locator->u.indirect->id, *key);
  }
  return err;
}

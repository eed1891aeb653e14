/*
 * Key locators: where a key comes from. A locator is the key itself ("rawkey"), nothing
 * ("null"), an indirect record that leads to a key through a follow callback (a pass phrase and
 * its derivation parameters, or an outside source: "ldap", "script", "role", "fqid"), a list of
 * alternatives, or data sealed under another locator's key ("pair"). Following a locator turns it
 * into a key; the text form "orbalt:key/..." is how locators are stored and exchanged.
 *
 * Invariants: locators are plain owned trees. A list owns its members (a circular list through
 * the members' links, empty when the head points to itself), a pair owns its locator and sealed
 * data, a raw-key locator owns its key; KeyLocator_Free of the root frees everything below it.
 * Following works on a copy and never changes the locator it is given. Locators are not locked:
 * one belongs to one thread at a time. A context's cache is guarded by the context's lock. Every
 * secret that passes through (pass phrases, derived bytes, unwrapped data, raw-key text) is
 * zeroed before it is freed. Out values are NULL on failure.
 *
 * Only the system's own code interprets phrase records; the fields of the other indirect records
 * are stored, copied, written and handed to the follow callback as they are, and nothing here
 * runs them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "crypto/cryptoHash.h"

enum KeyLocatorError : uint32_t {
  KEYLOCATOR_SUCCESS = 0,
  KEYLOCATOR_ERROR_NOMEM = 1,
  KEYLOCATOR_ERROR_UNKNOWN = 2,
  KEYLOCATOR_ERROR_CACHE_NOT_ENABLED = 3,
  KEYLOCATOR_ERROR_CACHE_COLLISION = 4,
  KEYLOCATOR_ERROR_BAD_CACHE = 5,
  KEYLOCATOR_ERROR_WRONG_TYPE = 6,
  KEYLOCATOR_ERROR_INVALID_EXPORT = 7,
  KEYLOCATOR_ERROR_ILLEGAL_TYPE = 8,
  KEYLOCATOR_ERROR_BAD_URL_ELEMENT = 9,
  KEYLOCATOR_ERROR_CRYPTO = 10,
  KEYLOCATOR_ERROR_NOT_INITIALIZED = 11,
  KEYLOCATOR_ERROR_NULL_CALLBACK = 12,
  KEYLOCATOR_ERROR_BAD_PARAMETER = 13,
  KEYLOCATOR_ERROR_NOT_IN_CACHE = 14,
};

enum KeyLocatorType : uint32_t {
  KEYLOCATOR_TYPE_NULL = 1,
  KEYLOCATOR_TYPE_RAWKEY = 2,
  KEYLOCATOR_TYPE_PHRASE = 3,
  KEYLOCATOR_TYPE_LDAP = 4,
  KEYLOCATOR_TYPE_SCRIPT = 5,
  KEYLOCATOR_TYPE_ROLE = 6,
  KEYLOCATOR_TYPE_FQID = 7,
  KEYLOCATOR_TYPE_LIST = 8,
  KEYLOCATOR_TYPE_PAIR = 9,
};

enum KeyLocatorRole : uint32_t {
  KEYLOCATOR_ROLE_OBFUSCATION = 0,
  KEYLOCATOR_ROLE_ADMIN_IDENT = 1,
  KEYLOCATOR_ROLE_ADMIN_RECOVERY = 2,
  KEYLOCATOR_ROLE_SERVER = 3,
};

struct KeyLocatorLinks {
  KeyLocatorLinks *prev;
  KeyLocatorLinks *next;
};

/* Types 3 to 7. Texts are owned and NUL-terminated; NULL is an absent text. */
struct KeyLocatorIndirect {
  uint32_t type;  // the locator's type again
  char *id;
  union {
    struct {
      uint8_t *params;  // the parameters' dictionary text, without a NUL
      size_t paramsLength;
    } phrase;
    struct {
      char *first;
      char *second;
      uint32_t number;
      uint8_t flag;
      char *third;
    } ldap;
    struct {
      char *text;
      uint8_t *data;      // may be NULL
      size_t dataLength;  // counts a terminating NUL
    } script;
    struct {
      uint32_t role;  // KeyLocatorRole
    } role;
    struct {
      char *first;
      char *second;
    } fqid;
  } u;
};

struct KeyLocator;

struct KeyLocatorPair {
  KeyLocator *locator;  // leads to the key that seals the data
  const CryptoKeyedHash *keyedHash;
  uint8_t *data;  // CryptoKey_EncryptWithMAC output
  size_t dataLength;
};

struct KeyLocator {
  KeyLocatorLinks links;  // first: a member's place in its list
  uint32_t type;          // KeyLocatorType
  union {
    CryptoKey *key;                // rawkey
    KeyLocatorIndirect *indirect;  // phrase, ldap, script, role, fqid
    KeyLocatorLinks list;          // list: the head
    KeyLocatorPair *pair;          // pair
  } u;
};

struct KeyLocatorContext;

/* Hands out the pass phrase (phrase) or locator text (ldap, script, role) for an indirect record:
 * a new NUL-terminated buffer, the length without the NUL; the caller zeroes and frees it. */
typedef bool (*KeyLocatorCallback)(KeyLocatorContext *context, void *data,
                                   const KeyLocatorIndirect *indirect, char **text, size_t *length);

const char *KeyLocatorError_ToString(KeyLocatorError error);

KeyLocatorError KeyLocator_Create(uint32_t type, KeyLocator **locator);
KeyLocatorError KeyLocator_CreateNull(KeyLocator **locator);
KeyLocatorError KeyLocator_CreateList(KeyLocator **locator);
/* Holds a clone of the key. */
KeyLocatorError KeyLocator_CreateRawKey(CryptoKey *key, KeyLocator **locator);
/* A new phrase locator (new id, random salt, 1000 rounds) for keys of the cipher. */
KeyLocatorError KeyLocator_CreatePhrase(const char *cipherName, KeyLocator **locator);
/* Seals the data under the key ("HMAC-SHA-1"), with a copy of the locator that leads to it. */
KeyLocatorError KeyLocator_CreatePair(const KeyLocator *locator, CryptoKey *key, const void *data,
                                      size_t length, KeyLocator **pair);
void KeyLocator_Free(KeyLocator *locator);
KeyLocatorError KeyLocator_Copy(const KeyLocator *locator, KeyLocator **copy);

/* A clone of a raw-key locator's key; 6 for other types. */
KeyLocatorError KeyLocator_GetKey(const KeyLocator *locator, CryptoKey **key);
/* The pair record, or NULL for other types. */
KeyLocatorPair *KeyLocator_GetPair(const KeyLocator *locator);

bool KeyLocator_ListIsEmpty(const KeyLocator *list);
/* NULL at the end and for non-lists. */
KeyLocator *KeyLocator_ListFirst(const KeyLocator *list);
KeyLocator *KeyLocator_ListNext(const KeyLocator *list, const KeyLocator *member);
/* Both take the member over; false (member untouched) for a non-list. */
bool KeyLocator_ListPrepend(KeyLocator *list, KeyLocator *member);
bool KeyLocator_ListAppend(KeyLocator *list, KeyLocator *member);

/* Opens the sealed data with the key: a new buffer with a NUL after the length (length without
 * it), freed with Crypto_ZeroFree(data, length + 1). */
KeyLocatorError KeyLocator_UnwrapPair(KeyLocatorContext *context, const KeyLocator *pair,
                                      CryptoKey *key, bool useCache, uint8_t **data,
                                      size_t *length);
/* Follows the locator to its key. */
KeyLocatorError KeyLocator_FollowExtract(KeyLocatorContext *context, const KeyLocator *locator,
                                         bool useCache, KeyLocatorCallback callback,
                                         void *callbackData, CryptoKey **key);

/* The text "orbalt:key/...", NUL-terminated, in a new buffer (Util_ZeroFreeString). */
KeyLocatorError KeyLocator_Export(const KeyLocator *locator, char **text);
/* Reads a NUL-terminated text. */
KeyLocatorError KeyLocator_Import(const char *text, KeyLocator **locator);

/*
 * The pass phrase that raw-key text is wrapped under, the same for writing and reading: 38
 * characters, a GUID in braces. Text written by another installation reads only with the same
 * value, so the default is the one every installation shares. False (setting unchanged) for a
 * value of another form. Set it before locators are used; it is not locked.
 */
#define KEYLOCATOR_RAWKEY_PASSPHRASE_DEFAULT "{3E5A2B61-9C0D-4D7E-A8F2-6B1C0E9D5A37}"
bool KeyLocator_SetRawKeyPassPhrase(const char *passPhrase);
const char *KeyLocator_GetRawKeyPassPhrase();

/*
 * A context carries a default callback and a cache of followed keys (at most 50, newest first,
 * ids compared without regard to case) under its exclusive lock. The system itself passes none.
 */
KeyLocatorContext *KeyLocatorContext_Create(bool cacheEnabled, KeyLocatorCallback callback,
                                            void *callbackData);
void KeyLocatorContext_Destroy(KeyLocatorContext *context);

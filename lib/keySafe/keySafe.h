/*
 * Key safes and user key rings. A key safe holds a secret (a disk's key text, an object key)
 * sealed once for each opener, so that any one opener unlocks it: its locator is a list of pair
 * locators, each a copy of one ring entry's locator with the data sealed under that entry's key.
 * A user key ring is the caller's set of openers: password entries (a new phrase locator, the key
 * derived through it, and the password kept only encrypted under a random key beside it) and key
 * entries (a null locator, so the key itself is never written out, and a clone of the key).
 *
 * Invariants: a safe is locked (no data) after import and unlocked after sealing or a successful
 * unlock; its text is the text of its list locator. Rings only grow and own their entries. Key
 * text, passwords and unlocked data are zeroed before they are freed; out values are NULL on
 * failure. No locks: safes and rings belong to their caller.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "keyLocator/keyLocator.h"

enum KeySafeError : uint32_t {
  KEYSAFE_SUCCESS = 0,
  KEYSAFE_ERROR_NOMEM = 1,
  KEYSAFE_ERROR_CRYPTO = 2,
  KEYSAFE_ERROR_NEED_KEY = 3,
  KEYSAFE_ERROR_BAD_FORMAT = 4,
  KEYSAFE_ERROR_UNKNOWN = 5,
  KEYSAFE_ERROR_LOCKED = 6,
  KEYSAFE_ERROR_EMPTY = 7,
  KEYSAFE_ERROR_IO = 8,
  KEYSAFE_ERROR_LOCATOR = 9,
  KEYSAFE_ERROR_PARAM = 10,
};

struct KeySafeUserRing;
struct KeySafe;

/* The code's text with its message id, and the same text without it. */
const char *KeySafeError_ToMsg(KeySafeError error);
const char *KeySafeError_ToString(KeySafeError error);

KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring);
void KeySafeUserRing_Destroy(KeySafeUserRing *ring);
KeySafeError KeySafeUserRing_AddPassword(KeySafeUserRing *ring, const char *password,
                                         const char *cipherName);
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key);
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring);
/* A clone of the key of entry `index` (from 0). */
KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, uint32_t index, CryptoKey **key);
/* For a ring of exactly one entry: a new copy of its password (Util_ZeroFreeString), NULL for a
 * key entry. */
KeySafeError KeySafeUserRing_GetPassword(const KeySafeUserRing *ring, char **password);
/* Gives every entry without a key the key its locator leads to. */
KeySafeError KeySafeUserRing_FollowAllLocators(KeyLocatorContext *context, KeySafeUserRing *ring);
/* The one symmetric cipher of the ring's keys, "AES-128" when there is none. */
KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                  const CryptoCipher **cipher);

/* Seals a key (a new one, handed out, when *key is NULL) under the ring; the safe and its text
 * (Util_ZeroFreeString; the length counts the NUL) are handed out when asked for. */
KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe, char **text,
                          size_t *textLength);
/* An unlocked safe holding a copy of the data, sealed for each entry of the ring (or for none). */
KeySafeError KeySafe_SealData(const KeySafeUserRing *ring, const void *data, size_t size,
                              KeySafe **safe);
KeySafeError KeySafe_Unlock(KeyLocatorContext *context, KeySafe *safe, const KeySafeUserRing *ring);
KeySafeError KeySafe_ImportAndUnlockKey(KeyLocatorContext *context, const char *text, size_t length,
                                        const KeySafeUserRing *ring, KeySafe **safe,
                                        CryptoKey **key);
/* The safe's text (Util_ZeroFreeString); the length counts the NUL. */
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length);
/* A locked safe from the first `length` bytes of the text. */
KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **safe);
/* The unlocked data, the safe's own buffer. */
KeySafeError KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *size);
void KeySafe_Lock(KeySafe *safe);
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy);
void KeySafe_Destroy(KeySafe *safe);

/*
 * The user ring's entries, shared by the ring and the safe's unlock.
 */
#pragma once

#include "crypto/cryptoHash.h"
#include "keySafe/keySafe.h"

struct KeySafeRingEntry {
  KeySafeRingEntry *next;
  KeyLocator *locator;  // a phrase locator, or a null locator for key entries
  CryptoKey *key;       // the key this entry opens with
  /* Password entries only: the password with its NUL, encrypted under passwordKey. */
  uint8_t *password;
  size_t passwordLength;
  const CryptoKeyedHash *keyedHash;
  CryptoKey *passwordKey;
};

struct KeySafeUserRing {
  uint32_t count;
  KeySafeRingEntry *first;  // in the order of adding
  KeySafeRingEntry *last;
};

/* The entry's password as a new text (Util_ZeroFreeString): 3 for an entry without one, 2 when
 * it cannot be decrypted. */
KeySafeError KeySafeRingEntryPassword(const KeySafeRingEntry *entry, char **password);

/* A follow callback that hands out a copy of the text in `data`. */
bool KeySafePasswordCallback(KeyLocatorContext *context, void *data,
                             const KeyLocatorIndirect *indirect, char **text, size_t *length);

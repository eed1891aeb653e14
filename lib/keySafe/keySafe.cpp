/*
 * Key safes: data sealed once per ring entry as pair locators in one list locator.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoKeyText.h"
#include "keySafe/keySafe.h"
#include "keySafe/keySafeInt.h"
#include "misc/util.h"
#include "win32/winCrtPoison.h"

// Seals one secret for several openers and gets it back through any one of them. Sealing wraps the
// same bytes once per ring entry and gathers the wrapped pairs in the list locator, which is also
// what export writes and import reads. Unlocking tries the ring's entries against the pairs, then
// follows the pairs' own locators, and puts the recovered bytes into the safe. A non-null `data`
// is the sole mark of the unlocked state, so locking means wiping and clearing it while the list
// stays for a later unlock.
struct KeySafe {
  KeyLocator *locator;  // a list of pair locators
  uint8_t *data;        // present while unlocked, with a NUL after `size` bytes
  size_t size;
};

/* A copy of the data with a NUL after it, so that key text reads as a text. */
static uint8_t *CopyData(const void *data, size_t size) {
  // The extra byte means `size` must be below SIZE_MAX, or the sum wraps to 0; KeySafe_Import
  // checks this before it calls.
  uint8_t *copy = static_cast<uint8_t *>(malloc(size + 1));
  if (copy != NULL) {
    memcpy(copy, data, size);
    copy[size] = '\0';
  }
  return copy;
}

// Builds the safe unlocked, with its own copy of the data, then adds one pair per ring entry. A
// null or empty ring gives a safe with an empty list, which cannot be unlocked again once it is
// locked.
KeySafeError KeySafe_SealData(const KeySafeUserRing *ring, const void *data, size_t size,
                              KeySafe **safe) {
  *safe = NULL;
  KeySafe *created = static_cast<KeySafe *>(calloc(1, sizeof *created));
  if (created == NULL || (created->data = CopyData(data, size)) == NULL) {
    free(created);
    return KEYSAFE_ERROR_NOMEM;
  }
  // Set before the first KeySafe_Destroy below, because the wipe in KeySafe_Lock takes its length
  // from this field.
  created->size = size;
  if (KeyLocator_CreateList(&created->locator) != KEYLOCATOR_SUCCESS) {
    KeySafe_Destroy(created);
    return KEYSAFE_ERROR_LOCATOR;
  }
  for (const KeySafeRingEntry *entry = ring == NULL ? NULL : ring->first; entry != NULL;
       entry = entry->next) {
    KeyLocator *pair;
    // One entry without a key, or one failed wrap, fails the whole seal, so a returned safe has a
    // pair for each entry. KeySafe_Seal resolves missing keys beforehand.
    if (entry->key == NULL || KeyLocator_CreatePair(entry->locator, entry->key, data, size,
                                                    &pair) != KEYLOCATOR_SUCCESS) {
      KeySafe_Destroy(created);
      return KEYSAFE_ERROR_LOCATOR;
    }
    KeyLocator_ListPrepend(created->locator, pair);
  }
  *safe = created;
  return KEYSAFE_SUCCESS;
}

// The sealed data is the exported text of the key, not the key object. A failure at any step skips
// the later ones through `err`, and the cleanup at the end is shared.
KeySafeError KeySafe_Seal(KeySafeUserRing *ring, CryptoKey **key, KeySafe **safe, char **text,
                          size_t *textLength) {
  if (safe != NULL) {
    *safe = NULL;
  }
  if (text != NULL) {
    *text = NULL;
    *textLength = 0;
  }
  if (KeySafeUserRing_FollowAllLocators(NULL, ring) != KEYSAFE_SUCCESS) {
    return KEYSAFE_ERROR_LOCATOR;
  }
  // Remembers who owns the key: on failure a key generated here is freed, while one passed in by
  // the caller is left alone.
  bool generated = *key == NULL;
  KeySafeError err = KEYSAFE_SUCCESS;
  if (generated) {
    const CryptoCipher *cipher;
    // Mixed symmetric ciphers in the ring are an error only on this path; a key supplied by the
    // caller is sealed without that check.
    err = KeySafeUserRing_GetAppropriateCipher(ring, &cipher);
    if (err == KEYSAFE_SUCCESS && CryptoKey_Generate(cipher, key) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO;
    }
  }
  char *keyText = NULL;
  size_t keyTextLength = 0;
  if (err == KEYSAFE_SUCCESS &&
      CryptoKey_Export(*key, NULL, &keyText, &keyTextLength) != CRYPTO_ERROR_SUCCESS) {
    err = KEYSAFE_ERROR_CRYPTO;
  }
  KeySafe *created = NULL;
  if (err == KEYSAFE_SUCCESS) {
    err = KeySafe_SealData(ring, keyText, keyTextLength, &created);
  }
  // The plain key text is wiped whether sealing worked or not; the safe holds its own copy by now.
  Crypto_ZeroFree(keyText, keyTextLength);
  if (err == KEYSAFE_SUCCESS && text != NULL) {
    err = KeySafe_Export(created, text, textLength);
  }
  // A caller that asked only for the text gets no safe, so it is destroyed here after the export.
  if (err != KEYSAFE_SUCCESS || safe == NULL) {
    KeySafe_Destroy(created);
    created = NULL;
  }
  if (err != KEYSAFE_SUCCESS && generated) {
    CryptoKey_Free(*key);
    *key = NULL;
  }
  if (safe != NULL) {
    *safe = created;
  }
  return err;
}

/* Opens one pair with a key; the data goes into the safe. */
static bool TryPair(KeyLocatorContext *context, KeySafe *safe, const KeyLocator *pair,
                    CryptoKey *key) {
  uint8_t *data;
  size_t size;
  if (key == NULL ||
      KeyLocator_UnwrapPair(context, pair, key, true, &data, &size) != KEYLOCATOR_SUCCESS) {
    return false;
  }
  // The unwrapped buffer now belongs to the safe, and KeySafe_Lock will wipe and free it.
  safe->data = data;
  safe->size = size;
  return true;
}

/* A password entry against a phrase pair: the pair's own salt and rounds derive the key. */
static bool TryPhrasePair(KeyLocatorContext *context, KeySafe *safe, const KeyLocator *pair,
                          const KeySafeRingEntry *entry) {
  char *password;
  if (KeySafeRingEntryPassword(entry, &password) != KEYSAFE_SUCCESS) {
    return false;
  }
  CryptoKey *key;
  // The key is derived from the pair's locator because entry->key came from the entry's own phrase
  // locator. The same password added to a new ring yields another key, which would not open a pair
  // sealed through an earlier ring. The callback reads `password`, so it is wiped only afterwards.
  bool opened =
      KeyLocator_FollowExtract(NULL, KeyLocator_GetPair(pair)->locator, false,
                               KeySafePasswordCallback, password, &key) == KEYLOCATOR_SUCCESS &&
      TryPair(context, safe, pair, key);
  Util_ZeroFreeString(password);
  CryptoKey_Free(key);
  return opened;
}

// Accepts null, since either side of the comparison in KeySafe_Unlock may lack a locator.
static bool IsPhrase(const KeyLocator *locator) {
  return locator != NULL && locator->type == KEYLOCATOR_TYPE_PHRASE;
}

// Works in two passes: first each ring entry against each pair, then, if none opens, the keys that
// the pairs' own locators lead to. The first success ends the search, and a failed try leaves the
// safe locked and moves on.
KeySafeError KeySafe_Unlock(KeyLocatorContext *context, KeySafe *safe,
                            const KeySafeUserRing *ring) {
  // An unlocked safe succeeds at once, whatever the ring holds, so success here does not prove
  // that the ring can open it.
  if (safe->data != NULL) {
    return KEYSAFE_SUCCESS;
  }
  const KeyLocator *list = safe->locator;
  if (KeyLocator_ListIsEmpty(list)) {
    return KEYSAFE_ERROR_EMPTY;
  }
  /* Members that are not pairs (the system writes none) are passed over. */
  for (const KeySafeRingEntry *entry = ring == NULL ? NULL : ring->first; entry != NULL;
       entry = entry->next) {
    for (const KeyLocator *member = KeyLocator_ListFirst(list); member != NULL;
         member = KeyLocator_ListNext(list, member)) {
      const KeyLocatorPair *pair = KeyLocator_GetPair(member);
      if (pair == NULL) {
        continue;
      }
      // Only phrase against phrase needs a fresh derivation. In the other combinations the entry's
      // key is tried as it stands, and a key that does not fit simply counts as not opened.
      bool opened = IsPhrase(pair->locator) && IsPhrase(entry->locator)
                        ? TryPhrasePair(context, safe, member, entry)
                        : TryPair(context, safe, member, entry->key);
      if (opened) {
        return KEYSAFE_SUCCESS;
      }
    }
  }
  // Pairs whose locator has a type outside this table, such as the null locator of key entries,
  // are never followed; only a ring can open them.
  static const uint32_t kFollowOrder[] = {KEYLOCATOR_TYPE_FQID, KEYLOCATOR_TYPE_ROLE,
                                          KEYLOCATOR_TYPE_SCRIPT, KEYLOCATOR_TYPE_LDAP,
                                          KEYLOCATOR_TYPE_PHRASE};
  // The type decides before the list position: with a role pair ahead of an FQID pair, the FQID
  // pair is still followed first.
  for (uint32_t type : kFollowOrder) {
    for (const KeyLocator *member = KeyLocator_ListFirst(list); member != NULL;
         member = KeyLocator_ListNext(list, member)) {
      const KeyLocatorPair *pair = KeyLocator_GetPair(member);
      if (pair == NULL || pair->locator == NULL || pair->locator->type != type) {
        continue;
      }
      CryptoKey *key;
      if (KeyLocator_FollowExtract(context, pair->locator, true, NULL, NULL, &key) !=
          KEYLOCATOR_SUCCESS) {
        continue;
      }
      bool opened = TryPair(context, safe, member, key);
      // Freed before the result is looked at, so both outcomes release the key.
      CryptoKey_Free(key);
      if (opened) {
        return KEYSAFE_SUCCESS;
      }
    }
  }
  // Also the answer when keys were found but none of them opened a pair.
  return KEYSAFE_ERROR_NEED_KEY;
}

// Both out pointers are optional. Without `key` this only checks that the text imports and
// unlocks, and hands over the safe if asked.
KeySafeError KeySafe_ImportAndUnlockKey(KeyLocatorContext *context, const char *text, size_t length,
                                        const KeySafeUserRing *ring, KeySafe **safe,
                                        CryptoKey **key) {
  if (safe != NULL) {
    *safe = NULL;
  }
  if (key != NULL) {
    *key = NULL;
  }
  KeySafe *imported;
  KeySafeError err = KeySafe_Import(text, length, &imported);
  if (err != KEYSAFE_SUCCESS) {
    return err;
  }
  err = KeySafe_Unlock(context, imported, ring);
  if (err == KEYSAFE_SUCCESS && key != NULL) {
    if (imported->data == NULL) {
      err = KEYSAFE_ERROR_LOCKED;
    } else if (CryptoKey_Import(reinterpret_cast<const char *>(imported->data), imported->size,
                                NULL, key) != CRYPTO_ERROR_SUCCESS) {
      err = KEYSAFE_ERROR_CRYPTO;
    }
  }
  // The safe has one owner from here: the caller on success, otherwise it is destroyed, which also
  // wipes the unlocked data.
  if (err == KEYSAFE_SUCCESS && safe != NULL) {
    *safe = imported;
  } else {
    KeySafe_Destroy(imported);
  }
  return err;
}

// Reads only the list locator, so a locked safe exports as well as an unlocked one, and the
// unlocked data is not written.
KeySafeError KeySafe_Export(const KeySafe *safe, char **text, size_t *length) {
  *length = 0;
  KeyLocatorError err = KeyLocator_Export(safe->locator, text);
  if (err != KEYLOCATOR_SUCCESS) {
    return err == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
  }
  *length = strlen(*text) + 1;
  return KEYSAFE_SUCCESS;
}

KeySafeError KeySafe_Import(const char *text, size_t length, KeySafe **safe) {
  *safe = NULL;
  // CopyData allocates length + 1 bytes, which would wrap to 0 for this value.
  if (length == SIZE_MAX) {
    return KEYSAFE_ERROR_PARAM;
  }
  // KeyLocator_Import takes no length, so the text needs a NUL of its own. A length that already
  // counts a NUL, as KeySafe_Export returns it, just leads to two.
  char *copy = reinterpret_cast<char *>(CopyData(text, length));
  KeySafe *created = static_cast<KeySafe *>(calloc(1, sizeof *created));
  if (copy == NULL || created == NULL) {
    free(copy);
    free(created);
    return KEYSAFE_ERROR_NOMEM;
  }
  KeyLocatorError err = KeyLocator_Import(copy, &created->locator);
  free(copy);
  if (err != KEYLOCATOR_SUCCESS) {
    free(created);
    return err == KEYLOCATOR_ERROR_NOMEM ? KEYSAFE_ERROR_NOMEM : KEYSAFE_ERROR_LOCATOR;
  }
  *safe = created;
  return KEYSAFE_SUCCESS;
}

// The pointer is good only until the safe is locked or destroyed. A locked safe gives NULL and
// size 0 along with the error.
KeySafeError KeySafe_GetData(const KeySafe *safe, const uint8_t **data, size_t *size) {
  *data = safe->data;
  *size = safe->data == NULL ? 0 : safe->size;
  return safe->data == NULL ? KEYSAFE_ERROR_LOCKED : KEYSAFE_SUCCESS;
}

// Does nothing on a locked safe, so it may be called repeatedly. The list locator is kept.
void KeySafe_Lock(KeySafe *safe) {
  if (safe->data != NULL) {
    // The added byte covers the NUL after the data.
    Crypto_ZeroFree(safe->data, safe->size + 1);
    safe->data = NULL;
    safe->size = 0;
  }
}

// The copy shares nothing with the source and takes over its state: locked stays locked, unlocked
// gets its own copy of the data.
KeySafeError KeySafe_Clone(const KeySafe *safe, KeySafe **copy) {
  *copy = NULL;
  KeySafe *created = static_cast<KeySafe *>(calloc(1, sizeof *created));
  if (created == NULL) {
    return KEYSAFE_ERROR_NOMEM;
  }
  if (KeyLocator_Copy(safe->locator, &created->locator) != KEYLOCATOR_SUCCESS) {
    free(created);
    return KEYSAFE_ERROR_LOCATOR;
  }
  if (safe->data != NULL) {
    if ((created->data = CopyData(safe->data, safe->size)) == NULL) {
      // `data` is still NULL here, so the destroy skips the wipe and frees just the locator and
      // the struct.
      KeySafe_Destroy(created);
      return KEYSAFE_ERROR_NOMEM;
    }
    created->size = safe->size;
  }
  *copy = created;
  return KEYSAFE_SUCCESS;
}

// Locks first, so that unlocked data is wiped before the struct that points to it goes away.
void KeySafe_Destroy(KeySafe *safe) {
  if (safe == NULL) {
    return;
  }
  KeySafe_Lock(safe);
  KeyLocator_Free(safe->locator);
  free(safe);
}

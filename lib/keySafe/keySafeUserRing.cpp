/*
 * User key rings: the caller's openers of key safes, in the order they were added.
 */
#include <cstdlib>
#include <cstring>

#include "crypto/cryptoAuth.h"
#include "keySafe/keySafe.h"
#include "keySafe/keySafeInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "win32/winCrtPoison.h"

// Builds and reads the ring of openers that sealing and unlocking walk. An entry is filled in
// completely, its key included, before it is linked at the end, so a failed add leaves the ring as
// it was. The ring owns its entries and what they point to: keys are cloned on the way in and out,
// and passwords are stored encrypted and decrypted into a new buffer on request. Sealing calls the
// follow step first, then the cipher choice when it has to generate a key.
#define KEYSAFE_PASSWORD_MAC "HMAC-SHA-1"

// Also used on half-built entries, whose unset fields are still zero from calloc. The entry must
// not be linked in a ring any more.
static void EntryFree(KeySafeRingEntry *entry) {
  KeyLocator_Free(entry->locator);
  CryptoKey_Free(entry->key);
  Crypto_ZeroFree(entry->password, entry->passwordLength);
  CryptoKey_Free(entry->passwordKey);
  free(entry);
}

// Relies on `next` being NULL from calloc, which ends the list. The order counts: KeySafe_Unlock
// tries entries in it and KeySafeUserRing_GetKey indexes by it.
static void Append(KeySafeUserRing *ring, KeySafeRingEntry *entry) {
  if (ring->last == NULL) {
    ring->first = entry;
  } else {
    ring->last->next = entry;
  }
  ring->last = entry;
  ring->count++;
}

// `data` must be a text with a NUL. The length handed out leaves the NUL out, and the copy passes
// to the code that called back.
bool KeySafePasswordCallback(KeyLocatorContext *, void *data, const KeyLocatorIndirect *,
                             char **text, size_t *length) {
  *text = strdup(static_cast<const char *>(data));
  *length = *text == NULL ? 0 : strlen(*text);
  return *text != NULL;
}

KeySafeError KeySafeRingEntryPassword(const KeySafeRingEntry *entry, char **password) {
  *password = NULL;
  if (entry->password == NULL) {
    return KEYSAFE_ERROR_NEED_KEY;
  }
  uint8_t *plain;
  size_t length;
  if (CryptoKey_DecryptWithMAC(entry->passwordKey, entry->keyedHash, entry->password,
                               entry->passwordLength, &plain, &length) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_CRYPTO;
  }
  // The password was encrypted with its NUL, so "abc" must come back as 4 bytes ending in 0. The
  // length is tested first, as length - 1 would wrap for an empty result; without the NUL the
  // buffer could not be handed out as a text.
  if (length == 0 || plain[length - 1] != '\0') {
    Crypto_ZeroFree(plain, length);
    return KEYSAFE_ERROR_CRYPTO;
  }
  *password = reinterpret_cast<char *>(plain);
  return KEYSAFE_SUCCESS;
}

// Zeroed memory is a valid empty ring: count 0 and both ends NULL.
KeySafeError KeySafeUserRing_Create(KeySafeUserRing **ring) {
  *ring = static_cast<KeySafeUserRing *>(calloc(1, sizeof(KeySafeUserRing)));
  return *ring == NULL ? KEYSAFE_ERROR_NOMEM : KEYSAFE_SUCCESS;
}

void KeySafeUserRing_Destroy(KeySafeUserRing *ring) {
  if (ring == NULL) {
    return;
  }
  while (ring->first != NULL) {
    KeySafeRingEntry *entry = ring->first;
    // The head moves on before the entry is freed, since `next` lies inside the entry.
    ring->first = entry->next;
    EntryFree(entry);
  }
  free(ring);
}

/* Keeps the password, with its NUL, encrypted under a new random key of the cipher. */
static KeySafeError StorePassword(KeySafeRingEntry *entry, const char *password,
                                  const CryptoCipher *cipher) {
  // Stops at the first failure and leaves what was already made in the entry;
  // KeySafeUserRing_AddPassword then frees it all through EntryFree.
  if (CryptoKeyedHash_FromString(KEYSAFE_PASSWORD_MAC, &entry->keyedHash) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Generate(cipher, &entry->passwordKey) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_EncryptWithMAC(entry->passwordKey, entry->keyedHash,
                               reinterpret_cast<const uint8_t *>(password), strlen(password) + 1,
                               &entry->password, &entry->passwordLength) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_CRYPTO;
  }
  return KEYSAFE_SUCCESS;
}

// The one cipher name serves twice: for the phrase locator, and for the random key that encrypts
// the stored password.
KeySafeError KeySafeUserRing_AddPassword(KeySafeUserRing *ring, const char *password,
                                         const char *cipherName) {
  const CryptoCipher *cipher;
  if (CryptoCipher_FromString(cipherName, &cipher) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_CRYPTO;
  }
  KeySafeRingEntry *entry = static_cast<KeySafeRingEntry *>(calloc(1, sizeof *entry));
  if (entry == NULL) {
    return KEYSAFE_ERROR_NOMEM;
  }
  KeySafeError err = KEYSAFE_SUCCESS;
  // The key is derived once, here, and kept in the entry for sealing. The password is kept as well
  // because opening a phrase pair needs a new derivation through that pair's locator.
  if (KeyLocator_CreatePhrase(cipherName, &entry->locator) != KEYLOCATOR_SUCCESS ||
      KeyLocator_FollowExtract(NULL, entry->locator, false, KeySafePasswordCallback,
                               const_cast<char *>(password), &entry->key) != KEYLOCATOR_SUCCESS) {
    err = KEYSAFE_ERROR_LOCATOR;
  } else {
    err = StorePassword(entry, password, cipher);
  }
  if (err != KEYSAFE_SUCCESS) {
    EntryFree(entry);
    return err;
  }
  Append(ring, entry);
  return KEYSAFE_SUCCESS;
}

// The ring keeps a clone, so the caller still owns `key` and may free it afterwards.
KeySafeError KeySafeUserRing_AddKey(KeySafeUserRing *ring, CryptoKey *key) {
  KeySafeRingEntry *entry = static_cast<KeySafeRingEntry *>(calloc(1, sizeof *entry));
  if (entry == NULL) {
    return KEYSAFE_ERROR_NOMEM;
  }
  /* A key entry's locator is written into every safe it seals: never the key itself. */
  KeySafeError err = KEYSAFE_SUCCESS;
  if (KeyLocator_CreateNull(&entry->locator) != KEYLOCATOR_SUCCESS) {
    err = KEYSAFE_ERROR_LOCATOR;
  } else if ((entry->key = CryptoKey_Clone(key)) == NULL) {
    err = KEYSAFE_ERROR_NOMEM;
  }
  if (err != KEYSAFE_SUCCESS) {
    EntryFree(entry);
    return err;
  }
  Append(ring, entry);
  return KEYSAFE_SUCCESS;
}

// Needs a ring: unlike the follow and cipher functions below, it does not accept NULL.
bool KeySafeUserRing_IsEmpty(const KeySafeUserRing *ring) {
  return ring->count == 0;
}

KeySafeError KeySafeUserRing_GetKey(const KeySafeUserRing *ring, uint32_t index, CryptoKey **key) {
  *key = NULL;
  const KeySafeRingEntry *entry = ring->first;
  // Stops at the end of the list, so in a ring of two entries index 2 ends on NULL and is reported
  // as a wrong parameter.
  for (uint32_t i = 0; entry != NULL && i < index; i++) {
    entry = entry->next;
  }
  if (entry == NULL) {
    return KEYSAFE_ERROR_PARAM;
  }
  *key = entry->key == NULL ? NULL : CryptoKey_Clone(entry->key);
  // An entry without a key and a failed clone give the same error.
  return *key == NULL ? KEYSAFE_ERROR_CRYPTO : KEYSAFE_SUCCESS;
}

KeySafeError KeySafeUserRing_GetPassword(const KeySafeUserRing *ring, char **password) {
  *password = NULL;
  // Refuses an empty ring too, which is what makes it valid to read ring->first below.
  if (ring->count != 1) {
    return KEYSAFE_ERROR_PARAM;
  }
  // Success with a NULL password is a normal result here, so callers have to test the pointer as
  // well as the code.
  if (ring->first->password == NULL) {
    return KEYSAFE_SUCCESS;
  }
  return KeySafeRingEntryPassword(ring->first, password);
}

// Entries made by the two add functions already have their key and are skipped. The first failure
// ends the walk, but keys found before it stay in their entries, so a repeated call resumes with
// the missing ones.
KeySafeError KeySafeUserRing_FollowAllLocators(KeyLocatorContext *context, KeySafeUserRing *ring) {
  for (KeySafeRingEntry *entry = ring == NULL ? NULL : ring->first; entry != NULL;
       entry = entry->next) {
    if (entry->key != NULL) {
      continue;
    }
    KeyLocatorError err =
        KeyLocator_FollowExtract(context, entry->locator, true, NULL, NULL, &entry->key);
    if (err != KEYLOCATOR_SUCCESS) {
      LogInfo("%s: KeyLocator_FollowExtract failed: %s.\n", "KeySafeUserRing_FollowAllLocators",
              KeyLocatorError_ToString(err));
      return KEYSAFE_ERROR_LOCATOR;
    }
  }
  return KEYSAFE_SUCCESS;
}

// Looks only at entries whose key is symmetric; entries with no key or another kind of key have no
// say. A null ring counts as one without symmetric keys.
KeySafeError KeySafeUserRing_GetAppropriateCipher(const KeySafeUserRing *ring,
                                                  const CryptoCipher **cipher) {
  if (cipher == NULL) {
    LogInfo("%s: invalid parameter.\n", "KeySafeUserRing_GetAppropriateCipher");
    return KEYSAFE_ERROR_PARAM;
  }
  *cipher = NULL;
  const CryptoCipher *chosen = NULL;
  for (const KeySafeRingEntry *entry = ring == NULL ? NULL : ring->first; entry != NULL;
       entry = entry->next) {
    const CryptoCipher *own = entry->key == NULL ? NULL : CryptoKey_GetCipher(entry->key);
    if (own == NULL || CryptoCipher_GetType(own) != CRYPTO_CIPHER_SYMMETRIC) {
      continue;
    }
    // Ciphers are compared by pointer, so keys agree only when they refer to the same cipher
    // object. The first symmetric key sets the choice and a later different one fails the call,
    // with *cipher still NULL.
    if (chosen == NULL) {
      chosen = own;
    } else if (chosen != own) {
      LogInfo("%s: mixed symmetric ciphers in input ring.\n",
              "KeySafeUserRing_GetAppropriateCipher");
      return KEYSAFE_ERROR_CRYPTO;
    }
  }
  // The default applies only when no symmetric key was found; it never settles a conflict.
  if (chosen == NULL &&
      CryptoCipher_FromString(CRYPTO_DEFAULT_CIPHER, &chosen) != CRYPTO_ERROR_SUCCESS) {
    return KEYSAFE_ERROR_CRYPTO;
  }
  *cipher = chosen;
  return KEYSAFE_SUCCESS;
}

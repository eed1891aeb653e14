/*
 * The data keys of encrypted disks: a list of (keyId, data key) that the links of one open
 * share, its dictionary text form, its sealing into a key safe under a user ring, and a new key
 * safe made from a ring.
 *
 * A list holds its own references; destroying it releases them and overwrites every entry with
 * zeros. Lists take no locks: one owner uses a list at a time.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "kestor/kestorError.h"

struct CryptoDataKey;
struct KeySafe;
struct KeySafeUserRing;
struct KestorDataKeyList;

KestorDataKeyList *KestorDataKeyListCreate();
/* NULL is allowed. */
void KestorDataKeyListDestroy(KestorDataKeyList *list);
/* Adds a new reference to `key` under `keyId` unless that identifier is already present. */
void KestorDataKeyListAdd(KestorDataKeyList *list, uint32_t keyId, CryptoDataKey *key);
/* A new reference to the key of `keyId`, or NULL. */
CryptoDataKey *KestorDataKeyListFind(const KestorDataKeyList *list, uint32_t keyId);
/* Imports the keys of a dictionary text, entry by entry while an entry's identifier is there;
 * entries whose key or IV does not fit are skipped. The number imported. */
uint32_t KestorDataKeyListImport(KestorDataKeyList *list, const char *text, size_t length);
/* The dictionary text of the list (zero and free it with Crypto_ZeroFree); a crypto result. */
CryptoError KestorDataKeyListExport(const KestorDataKeyList *list, char **text, size_t *length);
/* Seals the list's dictionary text into a new key safe for the ring: NOKEY for an empty ring,
 * CRYPTO when the export fails, KEYSAFE when the sealing does. */
KestorError KestorDataKeyListSeal(const KeySafeUserRing *ring, const KestorDataKeyList *list,
                                  KeySafe **safe);
/* A key safe holding a freshly generated key of the ring's cipher. */
KestorError KestorNewKeySafeFromUserRing(const KeySafeUserRing *ring, KeySafe **safe);

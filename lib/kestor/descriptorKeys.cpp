/* The data keys of a descriptor: unlocked from its key safe when it is read, sealed into a new
 * key safe when a new encrypted descriptor is composed. */
#include "crypto/cryptoDataKey.h"
#include "kestor/descriptorInt.h"
#include "kestor/kestorDataKeyList.h"
#include "keySafe/keySafe.h"
#include "log/log.h"

#include "win32/winCrtPoison.h"

// Moves data keys between a key safe and a key list, in both directions. Importing unlocks the
// record's safe, fills the list, locks the safe again and looks up the record's key; sealing adds
// a key to a list and exports a new safe made from it. Either way a caller's list is used and
// kept, while a temporary one is destroyed before returning.
KestorError DescriptorImportDataKeys(DescriptorInfo *info, const KeySafeUserRing *ring,
                                     KestorDataKeyList *keyList, CryptoDataKey **dataKey) {
  *dataKey = nullptr;
  KestorDataKeyList *list = keyList != nullptr ? keyList : KestorDataKeyListCreate();
  KeySafeError unlocked = KeySafe_Unlock(nullptr, info->keySafe, ring);
  if (unlocked == KEYSAFE_SUCCESS) {
    const uint8_t *data = nullptr;
    size_t size = 0;
    // A safe that cannot be read or yields no keys is only logged; the lookup below then decides
    // whether a key is handed out.
    if (KeySafe_GetData(info->keySafe, &data, &size) == KEYSAFE_SUCCESS &&
        KestorDataKeyListImport(list, reinterpret_cast<const char *>(data), size) == 0) {
      LogInfo("KESTOR-DSCPTR:no keys successfully imported\n");
    }
    KeySafe_Lock(info->keySafe);
  } else if (unlocked != KEYSAFE_ERROR_NEED_KEY) {
    if (list != keyList) {
      KestorDataKeyListDestroy(list);
    }
    return Kestor_ComposeError(KESTOR_KEYSAFE, unlocked);
  }
  *dataKey = KestorDataKeyListFind(list, info->keyId);
  if (list != keyList) {
    KestorDataKeyListDestroy(list);
  }
  return KESTOR_SUCCESS;
}

KestorError DescriptorSealDataKey(const DiskLinkEncryption *encryption, CryptoDataKey *dataKey,
                                  uint32_t keyId, char **exported) {
  *exported = nullptr;
  KestorDataKeyList *list =
      encryption->keyList != nullptr ? encryption->keyList : KestorDataKeyListCreate();
  // When the encryption block brings its own list, the key stays in it after the call.
  KestorDataKeyListAdd(list, keyId, dataKey);
  KeySafe *safe = nullptr;
  KestorError error = KestorDataKeyListSeal(encryption->ring, list, &safe);
  if (list != encryption->keyList) {
    KestorDataKeyListDestroy(list);
  }
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  size_t length = 0;
  KeySafeError exportError = KeySafe_Export(safe, exported, &length);
  // The safe is needed only for the export, so it is destroyed before the result is checked and
  // neither outcome leaks it.
  KeySafe_Destroy(safe);
  if (exportError != KEYSAFE_SUCCESS) {
    *exported = nullptr;
    return Kestor_ComposeError(KESTOR_KEYSAFE, exportError);
  }
  return KESTOR_SUCCESS;
}

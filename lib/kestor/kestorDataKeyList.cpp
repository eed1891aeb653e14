/*
 * Data-key lists: entries {next, keyId, data key} with new entries at the front, their
 * dictionary form ("dataKey%d.keyID", "dataKey%d.key", "dataKey%d.iv", numbered from 1 in list
 * order), their sealing into a key safe, and new key safes made from a user ring.
 */
#include "kestor/kestorDataKeyList.h"

#include <cstdlib>
#include <cstring>

#include "crypto/cryptoDataKey.h"
#include "crypto/cryptoDict.h"
#include "crypto/cryptoKeyText.h"
#include "kestor/kestorMisc.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

struct KestorDataKeyEntry {
  KestorDataKeyEntry *next;
  uint32_t keyId;
  CryptoDataKey *key;
};

struct KestorDataKeyList {
  KestorDataKeyEntry *head;
};

namespace {

/* The dictionary name of field `field` of entry n. */
char *EntryName(uint32_t n, const char *field) {
  return Str_AllocFormatOrPanic(nullptr, "dataKey%u.%s", n, field);
}

const KestorDataKeyEntry *FindEntry(const KestorDataKeyList *list, uint32_t keyId) {
  for (const KestorDataKeyEntry *entry = list->head; entry != nullptr; entry = entry->next) {
    if (entry->keyId == keyId) {
      return entry;
    }
  }
  return nullptr;
}

/* The data key of entry n when every check passes, else NULL. */
CryptoDataKey *ImportEntry(const CryptoDict *dict, uint32_t n) {
  char *name = EntryName(n, "key");
  const char *keyText = CryptoDict_Get(dict, name);
  free(name);
  CryptoKey *key = nullptr;
  if (CryptoKey_Import(keyText, strlen(keyText), nullptr, &key) != CRYPTO_ERROR_SUCCESS) {
    return nullptr;
  }
  const CryptoCipher *cipher = CryptoKey_GetCipher(key);
  uint8_t *iv = nullptr;
  size_t ivLength = 0;
  name = EntryName(n, "iv");
  bool usable = CryptoCipher_GetType(cipher) == CRYPTO_CIPHER_SYMMETRIC &&
                CryptoDict_GetBase64(dict, name, &iv, &ivLength) == CRYPTO_ERROR_SUCCESS &&
                ivLength == CryptoCipher_GetIVSize(cipher);
  free(name);
  /* A symmetric key that the sector cipher does not take is skipped like any other bad entry:
   * the dictionary is the descriptor's, not ours. */
  CryptoDataKey *dataKey = usable ? CryptoDataKey_Create(key, iv, ivLength) : nullptr;
  Crypto_ZeroFree(iv, ivLength);
  CryptoKey_Free(key);
  return dataKey;
}

}  // namespace

KestorDataKeyList *KestorDataKeyListCreate() {
  return static_cast<KestorDataKeyList *>(Util_MustCalloc(1, sizeof(KestorDataKeyList)));
}

void KestorDataKeyListDestroy(KestorDataKeyList *list) {
  if (list == nullptr) {
    return;
  }
  KestorDataKeyEntry *entry = list->head;
  while (entry != nullptr) {
    KestorDataKeyEntry *next = entry->next;
    CryptoDataKey_Release(entry->key);
    Util_Zero(entry, sizeof *entry);
    free(entry);
    entry = next;
  }
  Util_Zero(list, sizeof *list);
  free(list);
}

void KestorDataKeyListAdd(KestorDataKeyList *list, uint32_t keyId, CryptoDataKey *key) {
  if (FindEntry(list, keyId) != nullptr) {
    return;
  }
  auto *entry = static_cast<KestorDataKeyEntry *>(Util_MustMalloc(sizeof(KestorDataKeyEntry)));
  *entry = {list->head, keyId, CryptoDataKey_Ref(key)};
  list->head = entry;
}

CryptoDataKey *KestorDataKeyListFind(const KestorDataKeyList *list, uint32_t keyId) {
  const KestorDataKeyEntry *entry = FindEntry(list, keyId);
  return entry != nullptr ? CryptoDataKey_Ref(entry->key) : nullptr;
}

uint32_t KestorDataKeyListImport(KestorDataKeyList *list, const char *text, size_t length) {
  CryptoDict *dict = nullptr;
  if (CryptoDict_Import(text, length, &dict) != CRYPTO_ERROR_SUCCESS) {
    return 0;
  }
  uint32_t count = 0;
  for (uint32_t n = 1;; n++) {
    char *name = EntryName(n, "keyID");
    const char *idText = CryptoDict_Get(dict, name);
    free(name);
    uint32_t keyId = 0;
    if (idText[0] == '\0' || !KestorScanHex32(idText, &keyId)) {
      break;
    }
    CryptoDataKey *dataKey = ImportEntry(dict, n);
    if (dataKey != nullptr) {
      KestorDataKeyListAdd(list, keyId, dataKey);
      CryptoDataKey_Release(dataKey);
      count++;
    }
  }
  CryptoDict_Free(dict);
  return count;
}

CryptoError KestorDataKeyListExport(const KestorDataKeyList *list, char **text, size_t *length) {
  *text = nullptr;
  *length = 0;
  CryptoDict *dict = nullptr;
  CryptoError error = CryptoDict_Create(&dict);
  uint32_t n = 1;
  for (const KestorDataKeyEntry *entry = list->head;
       entry != nullptr && error == CRYPTO_ERROR_SUCCESS; entry = entry->next, n++) {
    char *keyText = nullptr;
    size_t keyLength = 0;
    error = CryptoKey_Export(CryptoDataKey_GetKey(entry->key), nullptr, &keyText, &keyLength);
    if (error != CRYPTO_ERROR_SUCCESS) {
      break;
    }
    char *idText = Str_AllocFormatOrPanic(nullptr, "%08x", entry->keyId);
    CryptoDict_SetOwned(dict, EntryName(n, "keyID"), idText);
    CryptoDict_SetOwned(dict, EntryName(n, "key"), keyText);  // zeroed when the dict is freed
    char *ivName = EntryName(n, "iv");
    CryptoDict_SetBase64(dict, ivName, CryptoDataKey_GetIV(entry->key),
                         CryptoDataKey_GetIVLength(entry->key));
    free(ivName);
  }
  if (error == CRYPTO_ERROR_SUCCESS) {
    error = CryptoDict_HadError(dict) ? CRYPTO_ERROR_NOMEM
                                      : CryptoDict_Export(dict, false, text, length);
  }
  CryptoDict_Free(dict);
  if (error != CRYPTO_ERROR_SUCCESS) {
    *text = nullptr;
    *length = 0;
  }
  return error;
}

KestorError KestorDataKeyListSeal(const KeySafeUserRing *ring, const KestorDataKeyList *list,
                                  KeySafe **safe) {
  *safe = nullptr;
  if (ring == nullptr || KeySafeUserRing_IsEmpty(ring)) {
    return Kestor_ComposeError(KESTOR_NOKEY, 0);
  }
  char *text = nullptr;
  size_t length = 0;
  CryptoError cryptoError = KestorDataKeyListExport(list, &text, &length);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    return Kestor_ComposeError(KESTOR_CRYPTO, cryptoError);
  }
  KeySafeError sealed = KeySafe_SealData(ring, text, length, safe);
  Crypto_ZeroFree(text, length);
  if (sealed != KEYSAFE_SUCCESS) {
    *safe = nullptr;
    return Kestor_ComposeError(KESTOR_KEYSAFE, sealed);
  }
  return KESTOR_SUCCESS;
}

KestorError KestorNewKeySafeFromUserRing(const KeySafeUserRing *ring, KeySafe **safe) {
  static const char kFn[] = "KestorNewKeySafeFromUserRing";
  *safe = nullptr;
  const CryptoCipher *cipher = nullptr;
  KeySafeError keySafeError = KeySafeUserRing_GetAppropriateCipher(ring, &cipher);
  if (keySafeError != KEYSAFE_SUCCESS) {
    LogInfo("KESTOR-DL-ENCRYPT: %s: failed to obtain cipher: %s\n", kFn,
            KeySafeError_ToString(keySafeError));
    return Kestor_ComposeError(KESTOR_KEYSAFE, keySafeError);
  }
  CryptoKey *key = nullptr;
  CryptoError cryptoError = CryptoKey_Generate(cipher, &key);
  if (cryptoError != CRYPTO_ERROR_SUCCESS) {
    LogInfo("KESTOR-DL-ENCRYPT: %s: CryptoCipher_Generate failed\n", kFn);
    return Kestor_ComposeError(KESTOR_CRYPTO, cryptoError);
  }
  /* Sealing follows the ring's locators to the keys they already lead to; the ring's entries
   * stay what the caller gave. */
  keySafeError = KeySafe_Seal(const_cast<KeySafeUserRing *>(ring), &key, safe, nullptr, nullptr);
  CryptoKey_Free(key);
  if (keySafeError != KEYSAFE_SUCCESS) {
    LogInfo("KESTOR-DL-ENCRYPT: %s: KeySafe_Seal failed\n", kFn);
    *safe = nullptr;
    return Kestor_ComposeError(KESTOR_KEYSAFE, keySafeError);
  }
  return KESTOR_SUCCESS;
}

/* The disk data base front. */
#include "kestor/kestorDB.h"

#include <cstdlib>
#include <cstring>

#include "kestor/kestorCreate.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorMisc.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/util.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

// Reads, writes and removes a disk's text entries by passing checked calls to the interface of the
// handle's chain. Kestor_DBGet, KestorDBSet, KestorDBRemove and Kestor_DBListKeys make those calls
// and need Kestor to be started; the higher-level functions build on them to parse numbers, edit
// delimited lists, copy entries between disks and record delta sizes. The readers take success
// with a null string as a missing key, which is different from a failure. Strings that
// Kestor_DBGet hands out are freed by its caller.
constexpr uint32_t kSetBuckets = 64;

// Keeps null pointers away from the %s conversions of the log calls.
const char *Shown(const char *text) {
  return text != nullptr ? text : "(null)";
}

// Keys that are copied or held back together. Slots beyond a group's last name are null and are
// skipped in the search.
struct CopyGroup {
  uint32_t bit; /* 0: never copied */
  const char *keys[4];
};

const CopyGroup kCopyGroups[] = {
    {KESTOR_DBCOPY_THIN, {"thinProvisioned"}},
    {KESTOR_DBCOPY_UUID, {"uuid", "fcd.uuid", "fcd.name", "fcd.createTime"}},
    {KESTOR_DBCOPY_DIGEST, {"digestFilename", "digestType"}},
    {KESTOR_DBCOPY_NATIVE_PARENT, {"nativeParentHint", "nativeParentCID"}},
    {KESTOR_DBCOPY_NATIVE_DELTA, {"nativeDeltaBytes"}},
    {KESTOR_DBCOPY_OBJECT_PARENT, {"objectParentUri"}},
    {KESTOR_DBCOPY_LINKED_CLONE, {"isNativeLinkedClone"}},
    {KESTOR_DBCOPY_SIDECARS, {"sidecars"}},
    {KESTOR_DBCOPY_IOFILTERS, {"iofilters"}},
    {KESTOR_DBCOPY_IOFILTERS_DIRTY, {"iofilters.dirty"}},
    {0, {"iofilters.copy"}},
};

/* Whether the mask keeps the key out of a copy; keys outside the groups are always copied. */
bool CopyExcludes(const char *key, uint32_t mask) {
  for (const CopyGroup &group : kCopyGroups) {
    for (const char *name : group.keys) {
      if (name != nullptr && WinCrt_stricmp(name, key) == 0) {
        // The mask lists what may be copied: with only KESTOR_DBCOPY_UUID set, "fcd.name" is
        // copied and "digestType" is kept out. A bit of 0 matches no mask, so "iofilters.copy"
        // stays out whatever the caller passes.
        return (group.bit & mask) == 0;
      }
    }
  }
  return false;
}

/* The checks that every reader makes; NOINIT is reported as INVAL, as the readers do. */
bool GetArgumentsValid(KestorHandle *handle, const char *key) {
  if (!KestorIsStarted()) {
    LogWarning("Kestor_DBGet called on uninitialized Kestor\n");
    return false;
  }
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB_MISC   : DB: invalid handle\n");
    return false;
  }
  if (key == nullptr) {
    LogInfo("KESTOR-LIB_MISC   : DB: incorrect query id = '%s'.\n", Shown(key));
    return false;
  }
  return true;
}

}  // namespace

// Clears *value before the checks and again after a failed read, so a caller with a non-null value
// pointer finds null after a failure and may free it without a test.
KestorError Kestor_DBGet(KestorHandle *handle, const char *key, bool completeChain, char **value) {
  if (value != nullptr) {
    *value = nullptr;
  }
  if (!GetArgumentsValid(handle, key) || value == nullptr) {
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  KestorError error = chain->interface->DBGet(chain, key, completeChain, value);
  if (error != KESTOR_SUCCESS) {
    free(*value);
    *value = nullptr;
  }
  return error;
}

KestorError Kestor_DBGetValue(KestorHandle *handle, const char *key, char **value) {
  return Kestor_DBGet(handle, key, true, value);
}

KestorError KestorDBSet(KestorHandle *handle, const char *key, const char *value,
                        bool completeChain, bool defer) {
  if (!KestorIsStarted()) {
    LogWarning("KestorDBSet called on uninitialized Kestor\n");
    return KESTOR_INVAL;
  }
  if (handle == nullptr || key == nullptr || value == nullptr) {
    LogInfo("KESTOR-LIB_MISC   : DB: incorrect set operation '%s' = '%s'.\n", Shown(key),
            Shown(value));
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  return chain->interface->DBSet(chain, key, value, completeChain, defer);
}

// Sets with completeChain and defer both true, whereas Kestor_DBRemoveKey removes with defer
// false.
KestorError Kestor_DBSetValue(KestorHandle *handle, const char *key, const char *value) {
  return KestorDBSet(handle, key, value, true, true);
}

KestorError KestorDBRemove(KestorHandle *handle, const char *key, bool defer) {
  if (!KestorIsStarted()) {
    LogWarning("KestorDBRemove called on uninitialized Kestor\n");
    return KESTOR_INVAL;
  }
  if (handle == nullptr || key == nullptr) {
    LogInfo("KESTOR-LIB_MISC   : DB: incorrect remove operation '%s'.\n", Shown(key));
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  return chain->interface->DBRemoveKey(chain, key, defer);
}

KestorError Kestor_DBRemoveKey(KestorHandle *handle, const char *key) {
  return KestorDBRemove(handle, key, false);
}

// The result is null when the call is refused. Otherwise KestorDBCopy relies on an array ended by
// a null pointer, and frees each string and then the array.
char **Kestor_DBListKeys(KestorHandle *handle) {
  if (!KestorIsStarted()) {
    LogWarning("Kestor_DBListKeys called on uninitialized Kestor\n");
    return nullptr;
  }
  if (handle == nullptr) {
    LogWarning("KESTOR-LIB_MISC   : DB: invalid handle\n");
    return nullptr;
  }
  DiskChain *chain = handle->chain;
  return chain->interface->DBListKeys(chain);
}

// Succeeds only when the whole text is a number: "42" gives 42, while "42k", "-1", " 42" and an
// empty or missing value give false. The digit test refuses signs and blanks before the scan.
// *value is written only on success.
bool KestorDBGetUint(KestorHandle *handle, const char *key, uint32_t *value) {
  char *text = nullptr;
  if (Kestor_DBGet(handle, key, true, &text) != KESTOR_SUCCESS || text == nullptr) {
    return false;
  }
  const char *cursor = text;
  uint32_t parsed = 0;
  bool ok = text[0] >= '0' && text[0] <= '9' && Util_ScanUint32(&parsed, &cursor) &&
            *cursor == '\0';
  free(text);
  if (ok) {
    *value = parsed;
  }
  return ok;
}

// The default applies to a missing key only. Present text is parsed as strtol does, so "12abc"
// gives 12 and "abc" gives 0, not the default. A read error leaves *value as it was.
KestorError KestorDBGetIntDefault(KestorHandle *handle, const char *key, int32_t *value,
                                  int32_t defaultValue) {
  char *text = nullptr;
  KestorError error = Kestor_DBGet(handle, key, true, &text);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  *value = text != nullptr ? WinCrt_strtol(text, nullptr, 10) : defaultValue;
  free(text);
  return KESTOR_SUCCESS;
}

KestorError KestorGetAdapterType(KestorHandle *handle, KestorCreateParam *params) {
  char *text = nullptr;
  KestorError error = Kestor_DBGet(handle, "adapterType", true, &text);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // A missing entry is treated as KESTOR_ADAPTER_NONE, not as a read error. params changes only
  // once the type has passed the test below.
  uint32_t type = text != nullptr ? KestorAdapterTypeFromName(text) : KESTOR_ADAPTER_NONE;
  free(text);
  if (type == 0) {
    return KESTOR_INVAL;
  }
  params->adapterType = type;
  return KESTOR_SUCCESS;
}

// Uses the hash table as a set: the items are its keys, compared without regard to case, and the
// values are null. A null text gives an empty set. The caller destroys the result.
HashTable *KestorDelimitedListParse(const char *text, char delimiter) {
  HashTable *set = HashTable_Alloc(kSetBuckets, HASH_ISTRING_KEY | HASH_FLAG_COPYKEY, nullptr);
  const char delimiters[2] = {delimiter, '\0'};
  int32_t index = 0;
  for (char *item = text != nullptr ? Util_NextToken(&index, text, delimiters) : nullptr;
       item != nullptr; item = Util_NextToken(&index, text, delimiters)) {
    char *trimmed = Util_TrimDup(item);
    // HASH_FLAG_COPYKEY makes the table keep its own copy, so trimmed can be freed at once.
    HashTable_Add(set, trimmed, nullptr);
    free(trimmed);
    free(item);
  }
  return set;
}

// Joins the keys in the order the table lists them, which need not be the order of the text once
// parsed. The caller frees the result; an empty set gives an empty string, not null.
char *KestorDelimitedListCompose(const HashTable *set, char delimiter) {
  const void **keys = nullptr;
  size_t count = 0;
  HashTable_ListKeys(set, &keys, &count);
  size_t length = 0;
  for (size_t i = 0; i < count; i++) {
    // Counts a delimiter for each key, one more than is written: "ab" and "c" add up to 5, so 6
    // bytes are allocated, and "ab,c" with its terminator uses 5. The zeroed allocation supplies
    // the terminator.
    length += strlen(static_cast<const char *>(keys[i])) + 1;
  }
  char *text = static_cast<char *>(Util_MustCalloc(1, length + 1));
  char *end = text;
  for (size_t i = 0; i < count; i++) {
    if (i > 0) {
      *end++ = delimiter;
    }
    size_t part = strlen(static_cast<const char *>(keys[i]));
    memcpy(end, keys[i], part);
    end += part;
  }
  // Frees only the array, as the strings still belong to the set.
  free(keys);
  return text;
}

// Reads the list, edits it as a set and writes it back. From "a,b", removing "a" stores "b", and
// removing "b" after that removes the key itself. A null item drops the whole key, whatever `add`
// says.
KestorError Kestor_DBSetDelimited(KestorHandle *handle, bool add, const char *key, char delimiter,
                                  const char *item) {
  static const char kName[] = "Kestor_DBSetDelimited";
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (handle == nullptr) {
    return KESTOR_INVAL;
  }
  if (item == nullptr) {
    return KestorDBRemove(handle, key, false);
  }
  char *value = nullptr;
  KestorError error = Kestor_DBGet(handle, key, false, &value);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: KestorDBGet failed : %s (0x%x).\n", kName,
            Kestor_ErrorText(error), error);
    return error;
  }
  HashTable *set = KestorDelimitedListParse(value, delimiter);
  free(value);
  char *trimmed = Util_TrimDup(item);
  if (add) {
    HashTable_Add(set, trimmed, nullptr);
  } else {
    HashTable_Erase(set, trimmed);
  }
  free(trimmed);
  char *text = KestorDelimitedListCompose(set, delimiter);
  HashTable_Destroy(set);
  if (text[0] != '\0') {
    error = KestorDBSet(handle, key, text, true, false);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_MISC   : %s: KestorDBSet on %s failed for filters %s: %s (0x%x).\n",
              kName, key, text, Kestor_ErrorText(error), error);
    }
  } else {
    error = KestorDBRemove(handle, key, false);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_MISC   : %s: KestorDBRemove on %s failed: %s (0x%x).\n", kName,
              Shown(key), Kestor_ErrorText(error), error);
    }
  }
  free(text);
  return error;
}

// Stops at the first failure without undoing the keys already set in dest. A source whose key list
// is empty gives success.
KestorError KestorDBCopy(KestorHandle *source, KestorHandle *dest, bool alwaysDefer,
                         uint32_t mask) {
  if (!KestorIsStarted()) {
    LogWarning("KestorDBCopy called on uninitialized Kestor\n");
    return KESTOR_INVAL;
  }
  char **keys = source != nullptr ? Kestor_DBListKeys(source) : nullptr;
  if (keys == nullptr) {
    return KESTOR_INVAL;
  }
  size_t count = 0;
  while (keys[count] != nullptr) {
    count++;
  }
  KestorError result = KESTOR_SUCCESS;
  for (size_t i = 0; i < count && result == KESTOR_SUCCESS; i++) {
    const char *key = keys[i];
    char *value = nullptr;
    result = Kestor_DBGet(source, key, true, &value);
    // A missing value or a key held back by the mask leaves result at success, so the loop goes
    // on; a failed read ends it through the loop condition.
    if (result != KESTOR_SUCCESS || value == nullptr || CopyExcludes(key, mask)) {
      free(value);
      continue;
    }
    char *held = nullptr;
    if (WinCrt_stricmp(key, "grain") == 0 &&
        Kestor_DBGet(dest, "grain", true, &held) == KESTOR_SUCCESS) {
      free(held);
      free(value);
      continue;
    }
    result = KestorDBSet(dest, key, value, true, alwaysDefer || i + 1 < count);
    free(value);
  }
  for (size_t i = 0; i < count; i++) {
    free(keys[i]);
  }
  free(keys);
  return result;
}

// Any non-empty text counts as dirty, even "0" or "no"; a missing or empty entry does not. *dirty
// is left alone when the read fails.
KestorError KestorIsDirty(KestorHandle *handle, bool *dirty) {
  static const char kKey[] = "iofilters.dirty";
  char *value = nullptr;
  KestorError error = Kestor_DBGet(handle, kKey, false, &value);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: Failed to get DDB entry \"%s\": \"%s\" (%d)\n",
            "KestorIsDirty", kKey, Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  *dirty = value != nullptr && value[0] != '\0';
  free(value);
  return KESTOR_SUCCESS;
}

KestorError KestorSetDeltaBytes(KestorHandle *handle, uint64_t bytes, bool estimate) {
  static const char kName[] = "KestorSetDeltaBytes";
  KestorInfo *info = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  KestorError error = KestorGetInfoInt(handle, &info, false, true, &chainInfo);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: Failed to get info: %s (%d)\n", kName,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  /* The top link's own parent decides, whatever the chain's bottom holds. */
  const DiskLinkInfo *top = chainInfo->records[0];
  // Worked out before the frees below, because top points into chainInfo. A parent hint without a
  // native parent marks a redo log, which is refused.
  bool redoLog = top->parentFileNameHint != nullptr && !top->hasNativeParent;
  Kestor_FreeInfo(info);
  DiskChainFreeInfo(chainInfo);
  if (redoLog) {
    LogInfo("KESTOR-LIB_MISC   : %s: Cannot set ddb.nativeDeltaBytesIsEstimate or "
            "ddb.nativeDeltaBytes for redo log\n",
            kName);
    return KESTOR_INVAL;
  }
  // UINT64_MAX leaves the stored byte count alone and updates only the estimate flag.
  if (bytes != UINT64_MAX) {
    char *text = Str_AllocFormatOrPanic(nullptr, "%I64u", bytes);
    error = KestorDBSet(handle, "nativeDeltaBytes", text, true, true);
    free(text);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_MISC   : %s: Failed to set ddb.nativeDeltaBytes to %I64u: %s (%d)\n",
              kName, bytes, Kestor_ErrorText(error), static_cast<int32_t>(error));
      return error;
    }
  }
  // When this set fails, a byte count set just above is not taken back.
  error = KestorDBSet(handle, "nativeDeltaBytesIsEstimate", estimate ? "yes" : "no", true, false);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_MISC   : %s: Failed to set ddb.nativeDeltaBytesIsEstimate: %s (%d)\n",
            kName, Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

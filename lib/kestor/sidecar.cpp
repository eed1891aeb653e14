/* Sidecars: the table of a disk's sidecars and the files behind them. */
#include "kestor/sidecar.h"

#include <cstdlib>

#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/util.h"
#include "objlib/objDescLib.h"
#include "win32/win32.h"

#include "win32/winCrtPoison.h"

namespace {

// Maps a sidecar's key to its path and open handle, and creates, opens, closes and deletes the
// files behind the entries. The form of the path picks the route: object descriptor paths go
// through ObjDescLib, others are handled as plain files. Sidecar_Open creates the file if asked or
// needed, opens it, sets a new plain file's size and only then records the handle; a failure on
// the way is undone. A handle of 0 means "not open", so code that closes a handle but keeps its
// entry must reset it. No lock is taken here, so calls on one table must not overlap.
constexpr uint32_t kBuckets = 32;
/* Every sidecar opens unbuffered. */
constexpr uint32_t kSidecarOpenBits = FILEIO_OPEN_UNBUFFERED;
/* The creator's word of sidecar files. */
constexpr uint32_t kSidecarCreateFlags = 3;
constexpr DWORD kErrorHandleEof = 38;

// Given to the hash table as its free function and also used for an entry that could not be added.
// It closes a handle that is still set, so dropping an entry ends the use of its handle.
void FreeEntry(void *value) {
  SidecarEntry *entry = static_cast<SidecarEntry *>(value);
  if (entry->handle != 0) {
    ObjLib_Close(&entry->handle);
  }
  free(entry->key);
  free(entry->path);
  free(entry);
}

SidecarEntry *Find(const SidecarTable *table, const char *key) {
  void *value = nullptr;
  return HashTable_Find(table->entries, key, &value) ? static_cast<SidecarEntry *>(value)
                                                     : nullptr;
}

// For callers to whom a missing key is an error; the log line carries their name. Sidecar_Open
// uses Find instead, because there an unknown key is normal and gets a new entry.
SidecarEntry *FindConfigured(const SidecarTable *table, const char *key, const char *function) {
  SidecarEntry *entry = Find(table, key);
  if (entry == nullptr) {
    LogInfo("%s: There is no sidecar configured for key %s.\n", function, key);
  }
  return entry;
}

// Only creates the file and returns no handle; the caller opens it separately. The log lines carry
// the name of the calling SidecarCreateInt.
ObjLibError CreatePlain(const char *path, uint64_t size, KeySafeUserRing *ring) {
  static const char kFn[] = "SidecarCreateInt";
  ObjLibExtParams *ext = nullptr;
  ObjLibError error = ObjLib_CreateExtParams(nullptr, OBJLIB_BE_FILE, OBJLIB_CLASS_SIDECAR,
                                             kSidecarCreateFlags, nullptr, nullptr, &ext);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to get params for '%s', %s (%I64x).\n", kFn, path,
            ObjLib_Err2String(error), error);
    return error;
  }
  ext->keyRing = ring;
  ObjLibCreateParams record = {};
  record.objectID = Util_MustStrdup(path);
  record.size = size;
  record.openAction = FILEIO_OPEN_CREATE_SAFE;
  record.access = FILEIO_OPEN_ACCESS_WRITE;
  record.mode = 0600;
  record.extParams = ext;
  error = ObjLib_Create(&record);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to create sidecar file '%s', '%s' (%I64x).\n", kFn, path,
            ObjLib_Err2String(error), error);
  }
  // Reached after success and failure alike, so the copied path and the parameters are released
  // either way.
  free(record.objectID);
  ObjLib_FreeExtParams(&ext);
  return error;
}

/* Closes what a failed Sidecar_Open opened and deletes what it created. */
void UndoOpen(const char *path, ObjLibHandle *handle, bool created) {
  // The handle goes first, since Windows can refuse to remove a file that is still open.
  if (*handle != 0) {
    ObjLib_Close(handle);
    *handle = 0;
  }
  // A file that existed before the call is kept.
  if (!created) {
    return;
  }
  ObjLibError error = SidecarDeleteFile(path);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to delete sidecar file '%s', %s (%I64x).\n", "Sidecar_Open", path,
            ObjLib_Err2String(error), error);
  }
}

/* Deletes an entry's file and drops the entry, closing an open sidecar first. */
ObjLibError DeleteEntry(SidecarTable *table, SidecarEntry *entry, const char *function) {
  if (entry->handle != 0) {
    LogWarning("%s: Sidecar file '%s' is currently open, closing it before deleting it.\n",
               function, entry->path);
    ObjLib_Close(&entry->handle);
    entry->handle = 0;
  }
  // When the file cannot be deleted, the entry stays with its path and a handle of 0, so the
  // deletion can be tried again.
  ObjLibError error = SidecarDeleteFile(entry->path);
  if (!ObjLib_IsSuccess(error)) {
    return error;
  }
  // The entry and its texts must not be used after this. The handle was reset above, so FreeEntry
  // does not close it a second time.
  HashTable_Erase(table->entries, entry->key);
  return OBJLIB_SUCCESS;
}

}  // namespace

SidecarTable *Sidecar_NewTable() {
  SidecarTable *table = static_cast<SidecarTable *>(Util_MustCalloc(1, sizeof *table));
  // The table copies the key text, so a caller's key need not outlive the call. The copy in the
  // entry is a separate one, freed by FreeEntry.
  table->entries = HashTable_Alloc(kBuckets, HASH_STRING_KEY | HASH_FLAG_COPYKEY, FreeEntry);
  return table;
}

void Sidecar_FreeTable(SidecarTable *table) {
  if (table == nullptr) {
    return;
  }
  // Entries go through FreeEntry, which closes sidecars still open; their files are not deleted.
  HashTable_Destroy(table->entries);
  free(table);
}

// Takes over the handle even when it fails: for a duplicate key FreeEntry closes it, and the
// caller must not close it again.
ObjLibError SidecarAddInt(SidecarTable *table, const char *key, const char *path,
                          ObjLibHandle handle) {
  SidecarEntry *entry = static_cast<SidecarEntry *>(Util_MustCalloc(1, sizeof *entry));
  entry->key = Util_MustStrdup(key);
  entry->path = Util_MustStrdup(path);
  entry->handle = handle;
  if (!HashTable_Add(table->entries, key, entry)) {
    LogInfo("%s: Duplicate filter names detected, '%s'.\n", "SidecarAddInt", key);
    FreeEntry(entry);
    return OBJLIB_INVALID;
  }
  return OBJLIB_SUCCESS;
}

// Only configures the key. The handle of 0 marks it as not open, and the file is neither checked
// nor created.
ObjLibError Sidecar_Add(SidecarTable *table, const char *key, const char *path) {
  return SidecarAddInt(table, key, path, 0);
}

// The path is a new text for the caller to free, while the handle still belongs to the entry and
// is 0 if the sidecar is not open. Either output may be NULL, and neither is written when the key
// is unknown.
bool Sidecar_Lookup(const SidecarTable *table, const char *key, char **path,
                    ObjLibHandle *handle) {
  const SidecarEntry *entry = Find(table, key);
  if (entry == nullptr) {
    return false;
  }
  if (path != nullptr) {
    *path = Util_MustStrdup(entry->path);
  }
  if (handle != nullptr) {
    *handle = entry->handle;
  }
  return true;
}

ObjLibError SidecarCreateInt(const char *path, uint64_t size, KeySafeUserRing *ring) {
  if (!ObjDescLib_IsObjDescPath(path)) {
    return CreatePlain(path, size, ring);
  }
  ObjLibError error =
      ObjDescLib_CreateWithParams(path, nullptr, OBJLIB_CLASS_SIDECAR, 0, size, ring);
  // An existing descriptor is unlinked and the creation tried once more, so its old contents are
  // replaced. If the unlink fails, that error is the one returned.
  if (ObjLibError_Code(error) == OBJLIB_FILEIO && ObjLibError_Detail(error) == FILEIO_EXISTS) {
    LogWarning("%s: Sidecar file '%s' already exist.\n", "SidecarCreateInt", path);
    error = ObjDescLib_UnlinkIfExists(path, true, nullptr);
    if (ObjLib_IsSuccess(error)) {
      error = ObjDescLib_CreateWithParams(path, nullptr, OBJLIB_CLASS_SIDECAR, 0, size, ring);
    }
  }
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to create object backed sidecar descriptor '%s' (%I64u bytes) : %s "
            "(%I64x).\n",
            "SidecarCreateInt", path, size, ObjLib_Err2String(error), error);
  }
  return error;
}

ObjLibError SidecarOpenInt(const char *path, uint32_t flags, KeySafeUserRing *ring,
                           ObjLibHandle *handle) {
  static const char kFn[] = "SidecarOpenInt";
  flags |= kSidecarOpenBits;
  ObjLibError error = OBJLIB_SUCCESS;
  if (ObjDescLib_IsObjDescPath(path)) {
    error = ObjDescLib_OpenWithParams(path, flags, ring, handle);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("%s: Failed to open sidecar descriptor '%s' with flags %x, %s (%I64x).\n", kFn,
              path, flags, ObjLib_Err2String(error), error);
    }
    return error;
  }
  ObjLibOpenParams params = {};
  params.objectID = path;
  params.flags = flags;
  // Opens without creating, so a missing file is an error here and Sidecar_Open decides whether to
  // make it.
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = "Unbuf";
  params.keyRing = ring;
  params.objClass = OBJLIB_CLASS_SIDECAR;
  error = ObjLib_Open(&params, handle);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to open sidecar file '%s' with flags %x, %s (%I64x).\n", kFn, path, flags,
            ObjLib_Err2String(error), error);
  }
  return error;
}

ObjLibError SidecarDeleteFile(const char *path) {
  if (ObjDescLib_IsObjDescPath(path)) {
    return ObjDescLib_UnlinkIfExists(path, true, nullptr);
  }
  // A file that is not there counts as deleted, so deleting the same path twice succeeds.
  if (!File_PathExists(path) || File_RemoveFile(path) == 0) {
    return OBJLIB_SUCCESS;
  }
  // Read directly after the failed removal, before another system call can replace the code. Code
  // 38 becomes OBJLIB_READEOF; the others are kept as the detail of a system error.
  DWORD error = GetLastError();
  return error == kErrorHandleEof ? OBJLIB_READEOF : ObjLib_MakeError(OBJLIB_SYSTEM, error);
}

// *out is written only on success. With a table the same handle is also kept in the key's entry,
// and Sidecar_Close should be given that table so that the entry is reset.
ObjLibError Sidecar_Open(SidecarTable *table, const char *key, const char *path, uint64_t size,
                         uint32_t flags, uint32_t action, KeySafeUserRing *ring,
                         ObjLibHandle *out) {
  static const char kFn[] = "Sidecar_Open";
  // The action is unsigned, so this one upper bound covers the range.
  if (action > SIDECAR_OPEN_OR_CREATE) {
    LogInfo("%s: Failed to open sidecar '%s', invalid sidecar open action %d.\n", kFn, key,
            static_cast<int32_t>(action));
    return OBJLIB_INVALID;
  }
  bool created = false;
  ObjLibError error = OBJLIB_SUCCESS;
  if (action == SIDECAR_CREATE) {
    error = SidecarCreateInt(path, size, ring);
    if (!ObjLib_IsSuccess(error)) {
      return error;
    }
    // Remembered so that a failure further down deletes the new file again.
    created = true;
  }
  ObjLibHandle handle = 0;
  error = SidecarOpenInt(path, flags, ring, &handle);
  if (!ObjLib_IsSuccess(error) && action == SIDECAR_OPEN_OR_CREATE) {
    /* No file yet: make it. An object descriptor that does not open is made anew. */
    bool exists = File_PathExists(path);
    // A plain file that exists but does not open is left alone, and its open error is returned.
    if (!exists || ObjDescLib_IsObjDescPath(path)) {
      // This result is kept apart from `error`, so when the deletion or creation fails, the caller
      // still gets the error of the first open.
      ObjLibError made = exists ? SidecarDeleteFile(path) : OBJLIB_SUCCESS;
      if (ObjLib_IsSuccess(made)) {
        made = SidecarCreateInt(path, size, ring);
      }
      if (ObjLib_IsSuccess(made)) {
        created = true;
        error = SidecarOpenInt(path, flags, ring, &handle);
      }
    }
  }
  // Needs the open handle, hence after the open. Object descriptors are left out because they
  // received their size at creation, and a size of 0 needs no change.
  if (ObjLib_IsSuccess(error) && created && size != 0 && !ObjDescLib_IsObjDescPath(path)) {
    error = ObjLib_Truncate(handle, size, nullptr);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("%s: Failed to truncate the sidecar file '%s': %s (%I64x).\n", kFn, path,
              ObjLib_Err2String(error), error);
    }
  } else if (!ObjLib_IsSuccess(error) && created) {
    LogInfo("%s: Failed to open newly created sidecar '%s', '%s' (%I64x).\n", kFn, path,
            ObjLib_Err2String(error), error);
  }
  // Without a table the caller alone holds the handle.
  if (ObjLib_IsSuccess(error) && table != nullptr) {
    SidecarEntry *entry = Find(table, key);
    if (entry != nullptr) {
      // An entry made earlier by Sidecar_Add receives the handle; its stored path is not changed.
      entry->handle = handle;
    } else {
      error = SidecarAddInt(table, key, path, handle);
      if (!ObjLib_IsSuccess(error)) {
        LogInfo("%s: Failed to add new sidecar '%s' with path '%s', %s ((%I64x).\n", kFn, key,
                path, ObjLib_Err2String(error), error);
        handle = 0; /* closed by the refused add */
      }
    }
  }
  if (!ObjLib_IsSuccess(error)) {
    // After a failed truncation the handle is still open and is closed here; after a refused add
    // it is already 0. A file made by this call is deleted in both cases.
    UndoOpen(path, &handle, created);
    return error;
  }
  *out = handle;
  return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_Close(SidecarTable *table, const char *key, ObjLibHandle handle) {
  static const char kFn[] = "Sidecar_Close";
  if (handle == 0) {
    return OBJLIB_INVALID;
  }
  SidecarEntry *entry = nullptr;
  if (table != nullptr) {
    entry = FindConfigured(table, key, kFn);
    if (entry == nullptr) {
      return OBJLIB_INVALID;
    }
    // The caller's handle must be the recorded one, otherwise closing it would leave the entry
    // pointing at a different sidecar than the one closed.
    if (entry->handle != handle) {
      LogInfo("%s: Invalid object handle for key %s.\n", kFn, key);
      return OBJLIB_INVALID;
    }
  }
  // Clears at most the local copy of the handle, so the entry is reset separately below. If the
  // close fails, the entry keeps its handle.
  ObjLibError error = ObjLib_Close(&handle);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to close sidecar object handle for key '%s', %s (%I64x).\n", kFn, key,
            ObjLib_Err2String(error), error);
    return error;
  }
  if (entry != nullptr) {
    entry->handle = 0;
  }
  return OBJLIB_SUCCESS;
}

ObjLibError Sidecar_Delete(SidecarTable *table, const char *key, bool *deleted) {
  static const char kFn[] = "Sidecar_Delete";
  *deleted = false;
  SidecarEntry *entry = FindConfigured(table, key, kFn);
  if (entry == nullptr) {
    return OBJLIB_INVALID;
  }
  // DeleteEntry can free the entry together with its path, so the path for the log is copied
  // beforehand.
  char *path = Util_MustStrdup(entry->path);
  ObjLibError error = DeleteEntry(table, entry, kFn);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("%s: Failed to delete sidecar file '%s', '%s' (%I64x).\n", kFn, path,
            ObjLib_Err2String(error), error);
  } else {
    *deleted = true;
  }
  free(path);
  return error;
}

// Stops at the first file that cannot be deleted and leaves the remaining entries in place.
// *allDeleted reports whether the table ended up empty, so it is also true for a table that had no
// entries.
ObjLibError Sidecar_DeleteAll(SidecarTable *table, bool *allDeleted) {
  static const char kFn[] = "Sidecar_DeleteAll";
  SidecarEntry **entries = nullptr;
  size_t count = 0;
  // The loop walks a separate list of pointers, because DeleteEntry removes entries from the table
  // as it goes. Each pointer is used in one pass only, so a freed entry is not touched again.
  Sidecar_ListValues(table, &entries, &count);
  ObjLibError error = OBJLIB_SUCCESS;
  for (size_t i = 0; i < count && ObjLib_IsSuccess(error); i++) {
    char *path = Util_MustStrdup(entries[i]->path);
    error = DeleteEntry(table, entries[i], kFn);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("%s: Failed to delete the sidecar file '%s', '%s' (%I64x).\n", kFn, path,
              ObjLib_Err2String(error), error);
    }
    free(path);
  }
  free(entries);
  *allDeleted = !Sidecar_HasEntries(table);
  return error;
}

// The caller frees the array but not the entries, which stay owned by the table and are valid only
// until they are erased.
void Sidecar_ListValues(const SidecarTable *table, SidecarEntry ***entries, size_t *count) {
  void **values = nullptr;
  HashTable_ListValues(table->entries, &values, count);
  *entries = reinterpret_cast<SidecarEntry **>(values);
}

bool Sidecar_HasEntries(const SidecarTable *table) {
  return HashTable_EntryCount(table->entries) != 0;
}

// Changes the stored path alone: no file is moved, and an open handle stays as it is.
ObjLibError Sidecar_UpdatePath(SidecarTable *table, const char *key, const char *newPath) {
  SidecarEntry *entry = FindConfigured(table, key, "Sidecar_UpdatePath");
  if (entry == nullptr) {
    return OBJLIB_INVALID;
  }
  // Copied before the old text is freed, so newPath may be the entry's own current path.
  char *copy = Util_MustStrdup(newPath);
  free(entry->path);
  entry->path = copy;
  return OBJLIB_SUCCESS;
}

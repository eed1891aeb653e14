/* The sidecars of an open disk: the table, the "sidecars" value and the operations on both. */
#include "kestor/kestorSidecar.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/cryptoDataKey.h"
#include "file/file.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/sidecar.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/sha1.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

// The descriptor key whose value lists the sidecars as "key,file" entries joined by ";", for
// example "a,d-0123456789abcdef.nelk;b,d-fedcba9876543210.nelk". Files stand there without their
// directory.
constexpr char kKey[] = "sidecars";
// Both the size of the copy buffer and the largest single read or write, in bytes (1 MiB).
constexpr uint64_t kCopyPiece = 1024 * 1024;
constexpr uint32_t kReadOnlyFlags = 0x11;
constexpr uint32_t kWritableFlags = 0x13;
constexpr uint32_t kParentsAsGivenFlags = 0x4013;
/* Opening the new copy of a renamed sidecar. */
constexpr uint32_t kRenameTargetFlags = 3;

KestorError ObjErr(ObjLibError error) {
  return Kestor_ObjLibErrorToKestor(error);
}

// Returns a pointer into `path`, not a copy, so it lives only as long as `path`. Without a
// separator the result is `path` itself, which callers compare against to learn whether a
// directory was given.
const char *BaseName(const char *path) {
  const char *base = path;
  for (const char *p = path; *p != '\0'; p++) {
    if (*p == '\\' || *p == '/') {
      base = p + 1;
    }
  }
  return base;
}

/* The directory of the descriptor, up to its last separator (without it). */
std::string DirectoryOf(const char *path) {
  // For "C:\vm\d.x" the base starts at offset 6, so the first 5 characters, "C:\vm", are returned.
  // A bare file name yields ".", so that a separator and a name can still be appended.
  const char *base = BaseName(path);
  return base == path ? std::string(".") : std::string(path, base - path - 1);
}

// On success the caller owns *info and releases it with DiskChainFreeInfo; file names taken from
// its records must not be used after that.
KestorError GetChainInfo(KestorHandle *handle, DiskChainInfo **info) {
  DiskChain *chain = handle->chain;
  return chain->interface->GetInfo(chain, info);
}

bool ReadOnly(const KestorHandle *handle) {
  return (handle->openFlags & OPEN_RDONLY) != 0;
}

// Rollback for a sidecar that could not be recorded: deletes it and rewrites the descriptor value
// from what the table still holds. Failure is only logged, so the caller goes on to return the
// error that led here.
void DeleteQuietly(KestorHandle *handle, const char *key, const char *function) {
  SidecarTable *table = handle->sidecarContext;
  bool deleted = false;
  KestorError error = ObjErr(Sidecar_Delete(table, key, &deleted));
  if (error == KESTOR_SUCCESS) {
    error = KestorSidecarUpdateConfig(handle, table);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to delete the sidecar '%s' during cleanup: %s.\n",
            function, key, Kestor_ErrorText(error));
  }
}

/* Both halves of "key,file", trimmed; false when either is missing. */
bool SplitEntry(const char *part, char **key, char **file) {
  // The first comma splits the entry, so a key cannot contain one while a file name can. On true
  // the caller owns both strings and frees them; on false nothing is left to free.
  const char *comma = strchr(part, ',');
  if (comma == nullptr) {
    return false;
  }
  std::string left(part, comma - part);
  *key = Util_TrimDup(left.c_str());
  *file = Util_TrimDup(comma + 1);
  // A comma alone is not enough: " ,x" and "k, " trim to an empty half and are rejected like an
  // entry without a comma.
  if (**key == '\0' || **file == '\0') {
    free(*key);
    free(*file);
    return false;
  }
  return true;
}

/* Opens a source sidecar for reading unless it is open already; *openedHere says whether it
 * was opened here. */
ObjLibError OpenSource(const SidecarEntry *entry, KeySafeUserRing *ring, ObjLibHandle *object,
                       bool *openedHere) {
  *openedHere = entry->handle == 0;
  // A handle that is already open belongs to the table and is only borrowed, so the caller must
  // not close it. *openedHere is what tells the two cases apart.
  if (!*openedHere) {
    *object = entry->handle;
    return OBJLIB_SUCCESS;
  }
  // Opened without a table, so the source disk's table does not record this handle and the caller
  // has to close it with ObjLib_Close.
  return Sidecar_Open(nullptr, entry->key, entry->path, 0, kReadOnlyFlags, SIDECAR_OPEN, ring,
                      object);
}

}  // namespace

// Builds the sidecar's path from the descriptor's path and the key: same directory, base name
// without extension, "-", 16 hex digits, ".nelk". For "C:\vm\d.x" and key "k" the digits come from
// the SHA-1 of "dk". The result depends only on its inputs, so the same disk name and key lead to
// the same file, and a renamed disk needs new sidecar names. The directory is not hashed. The
// caller frees the text.
char *KestorSidecarFileName(const char *descriptorPath, const char *key) {
  char *full = File_PathIsAbsolute(descriptorPath) ? nullptr : File_FullPath(descriptorPath);
  const char *path = full != nullptr ? full : descriptorPath;
  std::string dir = DirectoryOf(path);
  std::string base = BaseName(path);
  // Only the last extension goes: "a.b.x" becomes "a.b". The shortened name feeds both the hash
  // and the visible part of the file name.
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    base.resize(dot);
  }
  SHA1Ctx sha;
  SHA1Ctx_Init(&sha);
  SHA1Ctx_Update(&sha, base.data(), base.size());
  SHA1Ctx_Update(&sha, key, strlen(key));
  uint8_t digest[SHA1_DIGEST_SIZE];
  SHA1Ctx_Final(digest, &sha);
  // The first eight digest bytes are read as a little-endian number, so digest[0] is the lowest
  // byte: 01 02 03 04 05 06 07 08 prints as 0807060504030201. Changing this order would change the
  // names made for existing keys.
  uint64_t number = 0;
  for (int i = 7; i >= 0; i--) {
    number = (number << 8) | digest[i];
  }
  // `path` may point into `full`; it can go now because dir and base are copies.
  free(full);
  return Str_AllocFormatOrPanic(nullptr, "%s%c%s-%016I64x.%s", dir.c_str(), '\\', base.c_str(),
                                number, "nelk");
}

// Read-only takes precedence: a disk opened with both OPEN_RDONLY and 0x40 gets the read-only
// flags.
uint32_t KestorSidecarOpenFlags(uint32_t diskOpenFlags) {
  if ((diskOpenFlags & OPEN_RDONLY) != 0) {
    return kReadOnlyFlags;
  }
  return (diskOpenFlags & 0x40) != 0 ? kParentsAsGivenFlags : kWritableFlags;
}

// Gives the handle a sidecar table filled from the descriptor. An existing table is kept as it is,
// with its open handles. For an OPEN_NOIO disk without `force` this succeeds but leaves
// sidecarContext NULL, so success does not promise a table; the operations that need one test for
// it and return KESTOR_NOIO.
KestorError KestorSidecarInit(KestorHandle *handle, bool force) {
  if (handle->sidecarContext != nullptr || ((handle->openFlags & OPEN_NOIO) != 0 && !force)) {
    return KESTOR_SUCCESS;
  }
  // The table must be in the handle before the load, since KestorSidecarAddFromDDB adds to it
  // there. If the load fails, that function also frees it and resets the pointer.
  handle->sidecarContext = Sidecar_NewTable();
  KestorError error = KestorSidecarAddFromDDB(handle);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to load sidecar information: %s.\n",
            "KestorSidecarInit", Kestor_ErrorText(error));
  }
  return error;
}

// Entries and object handles obtained from the table must not be used after this. The pointer is
// cleared because KestorSidecarInit takes a non-NULL one for a loaded table.
void KestorSidecarExit(KestorHandle *handle) {
  Sidecar_FreeTable(handle->sidecarContext);
  handle->sidecarContext = nullptr;
}

// Discards what the table holds and reads the descriptor again. With `force` false an OPEN_NOIO
// disk ends up without a table.
KestorError KestorSidecarReinit(KestorHandle *handle, bool force) {
  KestorSidecarExit(handle);
  return KestorSidecarInit(handle, force);
}

// Expects sidecarContext to be set already. The load is all or nothing: one malformed entry or
// failed add frees the whole table, including entries added before it.
KestorError KestorSidecarAddFromDDB(KestorHandle *handle) {
  static const char kFn[] = "KestorSidecarAddFromDDB";
  DiskChain *chain = handle->chain;
  char *value = nullptr;
  KestorError error = chain->interface->DBGet(chain, kKey, false, &value);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to get value for DDB '%s':%s.\n", kFn, kKey,
            Kestor_ErrorText(error));
  }
  DiskChainInfo *info = nullptr;
  // A NULL value with success means the disk has no sidecars: the chain info is not fetched, the
  // loop is skipped and the table stays empty.
  if (error == KESTOR_SUCCESS && value != nullptr) {
    error = GetChainInfo(handle, &info);
  }
  if (info != nullptr) {
    // Sidecars are looked for beside the file of the chain's first record, whatever directory an
    // entry names.
    std::string dir = DirectoryOf(info->records[0]->fileName);
    int32_t index = 0;
    char *part = nullptr;
    while (error == KESTOR_SUCCESS && (part = Util_NextToken(&index, value, ";")) != nullptr) {
      char *key = nullptr;
      char *file = nullptr;
      if (!SplitEntry(part, &key, &file)) {
        LogInfo("KESTOR-LIB_SIDECAR : %s: Malformed sidecar DDB entry \"%s\".\n", kFn, part);
        error = KESTOR_INVAL;
      } else {
        // `base` points into `file`, which is why `file` is freed only after the path is built.
        // With the descriptor in "C:\vm", an entry "D:\old\s.nelk" gives a warning and becomes
        // "C:\vm\s.nelk".
        const char *base = BaseName(file);
        if (base != file && DirectoryOf(file) != dir) {
          LogWarning("KESTOR-LIB_SIDECAR : %s: Sidecar name '%s' for key '%s' has path "
                     "component, truncating it.\n",
                     kFn, file, key);
        }
        std::string path = dir + "\\" + base;
        error = ObjErr(Sidecar_Add(handle->sidecarContext, key, path.c_str()));
        if (error != KESTOR_SUCCESS) {
          LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to add sidecar entry for filter '%s': %s.\n",
                  kFn, key, Kestor_ErrorText(error));
        }
        free(key);
        free(file);
      }
      free(part);
    }
    DiskChainFreeInfo(info);
  }
  free(value);
  if (error != KESTOR_SUCCESS) {
    KestorSidecarExit(handle);
  }
  return error;
}

// Makes the descriptor's value match the table by writing it anew from every entry, so it has to
// run after the table has changed. The table itself is not altered.
KestorError KestorSidecarUpdateConfig(KestorHandle *handle, const SidecarTable *table) {
  static const char kFn[] = "KestorSidecarUpdateConfig";
  SidecarEntry **entries = nullptr;
  size_t count = 0;
  Sidecar_ListValues(table, &entries, &count);
  std::string value;
  for (size_t i = 0; i < count; i++) {
    // Dropping the directory keeps the value valid when the disk and its sidecars move to another
    // folder together; the loader puts the current directory back.
    value += std::string(i == 0 ? "" : ";") + entries[i]->key + "," + BaseName(entries[i]->path);
  }
  // Frees just the array; the entries still belong to the table.
  free(entries);
  DiskChain *chain = handle->chain;
  // An empty table removes the key instead of storing an empty value.
  if (count == 0) {
    KestorError error = chain->interface->DBRemoveKey(chain, kKey, false);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to remove DDB '%s': %s.\n", kFn, kKey,
              Kestor_ErrorText(error));
    }
    return error;
  }
  KestorError error = KestorDBSet(handle, kKey, value.c_str(), false, false);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to set value for DDB '%s': %s.\n", kFn, kKey,
            Kestor_ErrorText(error));
  }
  return error;
}

// Makes the key ring that opens the sidecars of an encrypted disk. Success with *ring NULL means
// the first record has no key safe and no ring is needed, so callers test the pointer before
// destroying it. `given` is borrowed and saves a second query; with NULL the info is fetched and
// freed here.
KestorError KestorSidecarGetUserRing(KestorHandle *handle, const DiskChainInfo *given,
                                     KeySafeUserRing **ring) {
  static const char kFn[] = "KestorSidecarGetUserRing";
  *ring = nullptr;
  DiskChainInfo *own = nullptr;
  if (given == nullptr) {
    KestorError error = GetChainInfo(handle, &own);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to get disk chain info : %s.\n", kFn,
              Kestor_ErrorText(error));
      return error;
    }
    given = own;
  }
  const DiskLinkInfo *top = given->records[0];
  KestorError error = KESTOR_SUCCESS;
  if (top->hasKeySafe) {
    // Encrypted, but its data key is not available yet: the disk has to be unlocked before its
    // sidecars can be opened.
    if (top->dataKey == nullptr) {
      error = KESTOR_NEEDKEY;
    } else {
      KeySafeError safe = KeySafeUserRing_Create(ring);
      if (safe != KEYSAFE_SUCCESS) {
        LogInfo("%s: Failed to create a new user ring, %s\n", kFn, KeySafeError_ToString(safe));
      } else {
        safe = KeySafeUserRing_AddKey(*ring, CryptoDataKey_GetKey(top->dataKey));
        if (safe != KEYSAFE_SUCCESS) {
          LogInfo("%s: Failed to add key to new user ring, %s\n", kFn,
                  KeySafeError_ToString(safe));
          // A ring without the key is of no use to the caller, so it is destroyed and *ring goes
          // back to NULL; on error there is nothing to free.
          KeySafeUserRing_Destroy(*ring);
          *ring = nullptr;
        }
      }
      if (safe != KEYSAFE_SUCCESS) {
        // Wraps the key-safe code into a library error, so that the original cause stays with the
        // result.
        error = Kestor_ComposeError(KESTOR_KEYSAFE, static_cast<int64_t>(safe));
      }
    }
  }
  DiskChainFreeInfo(own);
  return error;
}

// Opens or creates the sidecar of `key` and keeps table and descriptor in step. A known key is
// refused for SIDECAR_CREATE, shares its handle if open, and is otherwise reopened at its recorded
// path. An unknown key is refused for SIDECAR_OPEN or on a read-only disk, and otherwise gets a
// new file name and a descriptor entry. *object is set only on success.
KestorError KestorSidecarOpenInt(KestorHandle *handle, const char *key, uint64_t size,
                                 uint32_t action, ObjLibHandle *object) {
  static const char kFn[] = "KestorSidecarOpenInt";
  if (action > SIDECAR_OPEN_OR_CREATE) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to open sidecar '%s', invalid sidecar open action "
            "%d.\n",
            kFn, key, static_cast<int32_t>(action));
    return KESTOR_INVAL;
  }
  SidecarTable *table = handle->sidecarContext;
  if (table == nullptr) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to create/open sidecar file for '%s', no sidecar"
            "context exists for this handle, %s.\n",
            kFn, key, Kestor_ErrorText(KESTOR_NOIO));
    return KESTOR_NOIO;
  }
  DiskChainInfo *info = nullptr;
  KestorError error = GetChainInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  uint32_t flags = KestorSidecarOpenFlags(handle->openFlags);
  char *path = nullptr;
  ObjLibHandle current = 0;
  // `path` is this function's to free, whether it comes from the lookup or from
  // KestorSidecarFileName below.
  bool known = Sidecar_Lookup(table, key, &path, &current);
  if (known && action == SIDECAR_CREATE) {
    error = KESTOR_FILEEXISTS;
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to create file for '%s', %s.\n", kFn, key,
            Kestor_ErrorText(error));
  } else if (known && current != 0) {
    *object = current;
    // Already open: the caller receives the same handle, and `size` plays no part. No ring exists
    // yet, so path and info are all there is to release before returning.
    free(path);
    DiskChainFreeInfo(info);
    return KESTOR_SUCCESS;
  } else if (!known && action == SIDECAR_OPEN) {
    error = KESTOR_FILENOTFOUND;
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to open sidecar file for '%s', %s.\n", kFn, key,
            Kestor_ErrorText(error));
  } else if (!known && ReadOnly(handle)) {
    error = KESTOR_RDONLY;
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to create sidecar file for '%s', %s.\n", kFn, key,
            Kestor_ErrorText(error));
  } else if (!known) {
    // The name derives from the file of the chain's first record, so the sidecar lands in the
    // directory where KestorSidecarAddFromDDB will look for it.
    path = KestorSidecarFileName(info->records[0]->fileName, key);
  }
  KeySafeUserRing *ring = nullptr;
  if (error == KESTOR_SUCCESS) {
    error = KestorSidecarGetUserRing(handle, info, &ring);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to get user ring for sidecar '%s': %s.\n", kFn,
              key, Kestor_ErrorText(error));
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = ObjErr(Sidecar_Open(table, key, path, size, flags, action, ring, &current));
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to open side car for filter '%s': %s.\n", kFn,
              key, Kestor_ErrorText(error));
    }
  }
  // Only a new key changes the descriptor; reopening a known sidecar writes nothing there.
  if (error == KESTOR_SUCCESS && !known) {
    error = KestorSidecarUpdateConfig(handle, table);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to update descriptor file after adding the "
              "sidecar '%s': %s.\n",
              kFn, key, Kestor_ErrorText(error));
      // Without its descriptor entry the new sidecar would not be found at the next load, so it is
      // deleted again. `current` is stale from here on, and the error keeps it from reaching
      // *object.
      DeleteQuietly(handle, key, kFn);
    }
  }
  if (error == KESTOR_SUCCESS) {
    *object = current;
  }
  if (ring != nullptr) {
    KeySafeUserRing_Destroy(ring);
  }
  free(path);
  DiskChainFreeInfo(info);
  return error;
}

// Gives back a handle obtained for `key` from this disk's table. The descriptor is not rewritten,
// so the sidecar remains listed there.
KestorError Kestor_SidecarClose(KestorHandle *handle, const char *key, ObjLibHandle object) {
  static const char kFn[] = "Kestor_SidecarClose";
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Invalid kestor handle.\n", kFn);
    return KESTOR_INVAL;
  }
  if (handle->sidecarContext == nullptr) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to close sidecar handle, there is no valid sidecar "
            "context associated with this handle, %s.\n",
            kFn, Kestor_ErrorText(KESTOR_NOIO));
    return KESTOR_NOIO;
  }
  ObjLibError error = Sidecar_Close(handle->sidecarContext, key, object);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to close sidecar handle for key '%s', %s (%I64x).\n",
            kFn, key, ObjLib_Err2String(error), error);
  }
  return ObjErr(error);
}

// Copies `size` bytes from offset 0 in pieces: 2.5 MiB goes as 1, 1 and 0.5 MiB. A size of 0
// succeeds without I/O or a callback, so the division by `size` below cannot meet zero. Both
// handles stay open, and after a failure the target holds a partial copy that the caller must
// remove.
KestorError KestorSidecarCopy(ObjLibHandle source, ObjLibHandle target, uint64_t size,
                              const KestorSidecarProgress *progress) {
  static const char kFn[] = "KestorSidecarCopy";
  uint8_t *buffer = static_cast<uint8_t *>(Aligned_Malloc(kCopyPiece, 4096));
  KestorError result = KESTOR_SUCCESS;
  for (uint64_t done = 0; done < size && result == KESTOR_SUCCESS;) {
    uint64_t piece = size - done < kCopyPiece ? size - done : kCopyPiece;
    ObjLibError error = ObjLib_Read(source, buffer, piece, done);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to read source sidecar @%I64u, %I64u bytes: %s "
              "(%I64x)\n",
              kFn, done, piece, ObjLib_Err2String(error), error);
      result = ObjErr(error);
      break;
    }
    error = ObjLib_Write(target, buffer, piece, done);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to write to destination sidecar @%I64u, %I64u "
              "bytes: %s (%I64x)\n",
              kFn, done, piece, ObjLib_Err2String(error), error);
      result = ObjErr(error);
      break;
    }
    done += piece;
    // Each sidecar counts for 512 units whatever its size, and `index` starts at 1. Halfway
    // through the second of three, the callback gets 256 + 512 = 768 of 1536. Returning false
    // cancels, even after the last piece, when all the bytes are already written.
    if (progress != nullptr && progress->fn != nullptr &&
        !progress->fn(progress->data, done * 512 / size + (progress->index - 1) * 512ull,
                      progress->count * 512ull)) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Sidecar clone operation cancelled.\n", kFn);
      result = KESTOR_CANCELLED;
    }
  }
  Aligned_Free(buffer);
  return result;
}

// Replaces the target disk's sidecars with copies of the source's. The target's own are deleted
// first, and if any copy fails those made so far are deleted too, so the old ones do not come back
// after an error.
KestorError KestorSidecarClone(KestorHandle *source, KestorHandle *target,
                               KestorSidecarProgressFn progressFn, void *data) {
  static const char kFn[] = "KestorSidecarClone";
  // Noted before KestorSidecarInit fills the pointers: a table made for this call is freed at the
  // end, while one the caller already had stays.
  bool madeSource = source->sidecarContext == nullptr;
  bool madeTarget = target->sidecarContext == nullptr;
  // Forced, so that disks opened with OPEN_NOIO also get a table for the length of the clone.
  KestorError error = KestorSidecarInit(source, true);
  if (error == KESTOR_SUCCESS) {
    error = KestorSidecarInit(target, true);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to create sidecar context: %s (%d).\n", kFn,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  } else {
    // Emptying the target first lets SIDECAR_CREATE below succeed for keys that both disks have; a
    // known key would give KESTOR_FILEEXISTS.
    error = Kestor_SidecarDeleteAll(target);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to delete destination disk's sidecar during "
              "clone: %s (%d).\n",
              kFn, Kestor_ErrorText(error), static_cast<int32_t>(error));
    } else if (Sidecar_HasEntries(source->sidecarContext)) {
      KeySafeUserRing *ring = nullptr;
      // This ring is for reading the source only; KestorSidecarOpenInt makes the target's ring
      // from the target's own key.
      error = KestorSidecarGetUserRing(source, nullptr, &ring);
      if (error != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to get user ring for sidecar, %s.\n", kFn,
                Kestor_ErrorText(error));
      }
      SidecarEntry **entries = nullptr;
      size_t count = 0;
      Sidecar_ListValues(source->sidecarContext, &entries, &count);
      // A ring failure above also stops this loop before its first pass, and the common cleanup
      // below still runs.
      for (size_t i = 0; i < count && error == KESTOR_SUCCESS; i++) {
        const SidecarEntry *entry = entries[i];
        ObjLibHandle from = 0;
        bool openedHere = false;
        ObjLibError objError = OpenSource(entry, ring, &from, &openedHere);
        uint64_t size = 0;
        if (!ObjLib_IsSuccess(objError)) {
          LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to open source disk's sidecar '%s': %s "
                  "(%I64x).\n",
                  kFn, entry->key, ObjLib_Err2String(objError), objError);
        } else if (objError = ObjLib_GetSize(from, &size); !ObjLib_IsSuccess(objError)) {
          LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to get size of source sidecar file: %s "
                  "(%I64x).\n",
                  kFn, ObjLib_Err2String(objError), objError);
        }
        error = ObjErr(objError);
        ObjLibHandle to = 0;
        if (error == KESTOR_SUCCESS) {
          // Creates the file at the source's size and records it in the target's descriptor before
          // any data is copied, which is why a failed copy needs the cleanup below.
          error = KestorSidecarOpenInt(target, entry->key, size, SIDECAR_CREATE, &to);
          if (error != KESTOR_SUCCESS) {
            LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to create and open destination disk's "
                    "sidecar '%s': %s (%d).\n",
                    kFn, entry->key, Kestor_ErrorText(error), static_cast<int32_t>(error));
          }
        }
        if (error == KESTOR_SUCCESS) {
          KestorSidecarProgress progress = {progressFn, data, static_cast<uint32_t>(count),
                                            static_cast<uint32_t>(i + 1)};
          error = KestorSidecarCopy(from, to, size, &progress);
          Kestor_SidecarClose(target, entry->key, to);
          if (error != KESTOR_SUCCESS) {
            LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to copy source disk's sidecar '%s': %s "
                    "(%d).\n",
                    kFn, entry->key, Kestor_ErrorText(error), static_cast<int32_t>(error));
          }
        }
        // A handle borrowed from the source's table is left open for its other users.
        if (openedHere && from != 0) {
          ObjLib_Close(&from);
        }
      }
      // Must come before the source's table is freed below, as the array refers to that table's
      // entries.
      free(entries);
      if (ring != nullptr) {
        KeySafeUserRing_Destroy(ring);
      }
      if (error != KESTOR_SUCCESS) {
        // Removes partial and complete copies alike, with their descriptor entries. Its own
        // failure is logged, and the first error is the one returned.
        KestorError cleanup = Kestor_SidecarDeleteAll(target);
        if (cleanup != KESTOR_SUCCESS) {
          LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to delete destination disk's sidecar during "
                  "cleanup: %s (%d).\n",
                  kFn, Kestor_ErrorText(cleanup), static_cast<int32_t>(cleanup));
        }
      }
    }
  }
  if (madeSource) {
    KestorSidecarExit(source);
  }
  if (madeTarget) {
    KestorSidecarExit(target);
  }
  return error;
}

namespace {

/* The copy of one sidecar under its new name; `kept` when the new name is its own file. */
KestorError RenameOne(KestorHandle *handle, const SidecarEntry *entry, const char *newPath,
                      KeySafeUserRing *ring, const KestorSidecarProgress *progress, bool *kept) {
  static const char kFn[] = "KestorSidecarRename";
  *kept = File_PathExists(newPath) && File_PathsAreSameFile(entry->path, newPath);
  // Old and new name lead to the same file, so copying would overwrite the source with itself and
  // the later deletion would lose it.
  if (*kept) {
    return KESTOR_SUCCESS;
  }
  // Read before the open below, which may give the entry a handle; only a sidecar that was closed
  // before is closed again at the end.
  bool wasOpen = entry->handle != 0;
  ObjLibHandle from = 0;
  // Going through the table shares a handle that is already open. The key is known, so this leaves
  // the descriptor unchanged.
  KestorError error = KestorSidecarOpenInt(handle, entry->key, 0, SIDECAR_OPEN, &from);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to open source disk's sidecar '%s': %s (%I64x).\n",
            kFn, entry->key, Kestor_ErrorText(error), static_cast<uint64_t>(error));
    return error;
  }
  uint64_t size = 0;
  ObjLibError objError = ObjLib_GetSize(from, &size);
  if (!ObjLib_IsSuccess(objError)) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to get size of source sidecar file: %s (%I64x).\n",
            kFn, ObjLib_Err2String(objError), objError);
    error = ObjErr(objError);
  }
  ObjLibHandle to = 0;
  if (error == KESTOR_SUCCESS) {
    // Created outside the table, which keeps naming the old file until the whole rename has
    // succeeded.
    error = ObjErr(Sidecar_Open(nullptr, entry->key, newPath, size, kRenameTargetFlags,
                                SIDECAR_CREATE, ring, &to));
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to create and open destination disk's sidecar "
              "'%s': %s (%d).\n",
              kFn, entry->key, Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = KestorSidecarCopy(from, to, size, progress);
    // Closed before the result is examined, so that a failed copy can be deleted below without an
    // open handle on it.
    ObjLib_Close(&to);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to copy source disk's sidecar '%s': %s (%d).\n",
              kFn, entry->key, Kestor_ErrorText(error), static_cast<int32_t>(error));
      SidecarDeleteFile(newPath);
    }
  }
  if (!wasOpen) {
    Kestor_SidecarClose(handle, entry->key, from);
  }
  return error;
}

}  // namespace

// Moves the sidecars to the names that belong to `newDescriptorPath`. All are first copied under
// their new names, then the descriptor value is switched, and only then are the old files deleted.
// Until the switch the old files and the table are untouched, so a failure needs no more than
// removing the copies. Success without work if there are no sidecars.
KestorError KestorSidecarRename(KestorHandle *handle, const char *newDescriptorPath,
                                KestorSidecarProgressFn progressFn, void *data) {
  static const char kFn[] = "KestorSidecarRename";
  SidecarTable *table = handle->sidecarContext;
  if (table == nullptr) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to rename sidecar(s) no sidecar context"
            "associated with the disk handle, %s.\n",
            kFn, Kestor_ErrorText(KESTOR_NOIO));
    return KESTOR_NOIO;
  }
  if (!Sidecar_HasEntries(table)) {
    return KESTOR_SUCCESS;
  }
  KeySafeUserRing *ring = nullptr;
  KestorError error = KestorSidecarGetUserRing(handle, nullptr, &ring);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to get user ring for sidecar, %s.\n", kFn,
            Kestor_ErrorText(error));
    return error;
  }
  SidecarEntry **entries = nullptr;
  size_t count = 0;
  Sidecar_ListValues(table, &entries, &count);
  // Built here and not by KestorSidecarUpdateConfig, because the table still holds the old paths.
  std::string value;
  std::vector<std::string> made;     /* new files */
  // Holds copies of the paths, since the entries are gone with the table by the time these files
  // are deleted.
  std::vector<std::string> replaced; /* old files that new ones replace */
  for (size_t i = 0; i < count && error == KESTOR_SUCCESS; i++) {
    char *newPath = KestorSidecarFileName(newDescriptorPath, entries[i]->key);
    KestorSidecarProgress progress = {progressFn, data, static_cast<uint32_t>(count),
                                      static_cast<uint32_t>(i + 1)};
    bool kept = false;
    error = RenameOne(handle, entries[i], newPath, ring, &progress, &kept);
    if (error == KESTOR_SUCCESS) {
      value += std::string(value.empty() ? "" : ";") + entries[i]->key + "," + BaseName(newPath);
      // A kept file is listed in the new value but in neither vector, so that neither the cleanup
      // nor the final deletion removes it.
      if (!kept) {
        made.push_back(newPath);
        replaced.push_back(entries[i]->path);
      }
    }
    free(newPath);
  }
  free(entries);
  if (ring != nullptr) {
    KeySafeUserRing_Destroy(ring);
  }
  if (error == KESTOR_SUCCESS) {
    // The turning point of the rename: once this succeeds the descriptor names the new files and
    // the old ones may go.
    error = KestorDBSet(handle, kKey, value.c_str(), false, false);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to set value for DDB '%s': %s.\n", kFn, kKey,
              Kestor_ErrorText(error));
    }
  }
  if (error != KESTOR_SUCCESS) {
    // Only files made by this call are removed. A copy that failed midway is not in `made`;
    // RenameOne has already tried to delete it.
    for (const std::string &path : made) {
      ObjLibError deleted = SidecarDeleteFile(path.c_str());
      if (!ObjLib_IsSuccess(deleted)) {
        LogInfo("KESTOR-LIB_SIDECAR :%s: Failed to delete sidecar %s during cleanup, %s", kFn,
                path.c_str(), ObjLib_Err2String(deleted));
      }
    }
    return error;
  }
  /* The table's handles close with it; then the old files go. */
  KestorSidecarExit(handle);
  // Results are ignored: an old file that stays behind is no longer named by the descriptor and
  // does not undo the rename.
  for (const std::string &path : replaced) {
    SidecarDeleteFile(path.c_str());
  }
  // Reads the new names back into a fresh table. Not forced, so an OPEN_NOIO disk is left without
  // a table, and handles obtained before the rename are no longer usable.
  error = KestorSidecarInit(handle, false);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to reinit sidecar context after rename %s.\n", kFn,
            Kestor_ErrorText(error));
  }
  return error;
}

// Deletes the sidecar files of the disk and then brings the descriptor in line. Needs a loaded
// table and a writable disk; the table object itself stays with the handle.
KestorError Kestor_SidecarDeleteAll(KestorHandle *handle) {
  static const char kFn[] = "Kestor_SidecarDeleteAll";
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Invalid kestor handle.\n", kFn);
    return KESTOR_INVAL;
  }
  SidecarTable *table = handle->sidecarContext;
  if (table == nullptr) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to delete sidecar file(s), no sidecar context"
            "associated with the disk handle, %s.\n",
            kFn, Kestor_ErrorText(KESTOR_NOIO));
    return KESTOR_NOIO;
  }
  if (ReadOnly(handle)) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to delete sidecar files, %s.\n", kFn,
            Kestor_ErrorText(KESTOR_RDONLY));
    return KESTOR_RDONLY;
  }
  bool allDeleted = false;
  KestorError error = ObjErr(Sidecar_DeleteAll(table, &allDeleted));
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to delete all sidecar files, %s.\n", kFn,
            Kestor_ErrorText(error));
  }
  // Tested apart from `error`, so the descriptor is also rewritten when the deletion reports an
  // error but sets allDeleted.
  if (allDeleted) {
    KestorError updated = KestorSidecarUpdateConfig(handle, table);
    if (updated != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to update descriptor file after deleting all "
              "sidecars: %s.\n",
              kFn, Kestor_ErrorText(updated));
      // The deletion's error came first and is kept; the update's error is returned only if there
      // was none.
      error = error != KESTOR_SUCCESS ? error : updated;
    }
  }
  return error;
}

// Recomputes each sidecar's path from the disk's current descriptor name and writes the resulting
// list to the descriptor. It starts from a fresh load, so handles obtained from the earlier table
// must not be used afterwards.
KestorError Kestor_SidecarUpdateDDB(KestorHandle *handle) {
  static const char kFn[] = "Kestor_SidecarUpdateDDB";
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Inavlid disk handle.\n", kFn);
    return KESTOR_INVAL;
  }
  // Forced, so a table exists after success even for an OPEN_NOIO disk, and the code below can use
  // it without a test.
  KestorError error = KestorSidecarReinit(handle, true);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to reinitialize sidecars: %s\n", kFn,
            Kestor_ErrorText(error));
    return error;
  }
  DiskChainInfo *info = nullptr;
  error = GetChainInfo(handle, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // Points into `info`, which therefore has to live until after the last log message below.
  const char *descriptor = info->records[0]->fileName;
  SidecarEntry **entries = nullptr;
  size_t count = 0;
  Sidecar_ListValues(handle->sidecarContext, &entries, &count);
  for (size_t i = 0; i < count && error == KESTOR_SUCCESS; i++) {
    char *path = KestorSidecarFileName(descriptor, entries[i]->key);
    ObjLibError updated = Sidecar_UpdatePath(handle->sidecarContext, entries[i]->key, path);
    if (!ObjLib_IsSuccess(updated)) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to update path for '%s', %s(%I64x).\n", kFn,
              entries[i]->key, ObjLib_Err2String(updated), updated);
      error = ObjErr(updated);
    }
    free(path);
  }
  free(entries);
  // The descriptor is written only when every path was updated; after a failure partway it keeps
  // its former value, though the table may already hold some new paths.
  if (error == KESTOR_SUCCESS) {
    error = KestorSidecarUpdateConfig(handle, handle->sidecarContext);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB_SIDECAR : %s: Failed to update descriptor file after updating sidecar "
              "names for disk '%s', %s.\n",
              kFn, descriptor, Kestor_ErrorText(error));
    }
  }
  DiskChainFreeInfo(info);
  return error;
}

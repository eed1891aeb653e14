/* Deleting and renaming disks. */
#include "kestor/kestorUnlink.h"

#include <cstdlib>
#include <cstring>

#include "crypto/cryptoDataKey.h"
#include "file/file.h"
#include "file/fileLock.h"
#include "kestor/createType.h"
#include "kestor/kestorClone.h"
#include "kestor/descriptor.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorDataKeyList.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorPluginPath.h"
#include "log/log.h"
#include "misc/util.h"
#include "win32/win32.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

// Passed as the index for extent names that carry no number, such as the "flat" and "pt" files.
constexpr uint32_t kNoIndex = 0xFFFFFFFF;
// The longest wait for a disk's lock before a delete gives up, 2.5 seconds.
constexpr uint32_t kLockWaitMsec = 2500;
constexpr uint32_t kObjectParentDeleteFlag = 4;

// A NULL array is accepted, so callers can clean up without knowing whether the name lists were
// ever made.
void FreeNames(char **names, uint32_t count) {
  for (uint32_t i = 0; names != nullptr && i < count; i++) {
    free(names[i]);
  }
  free(names);
}

/* The extent's path as the object library reaches it: absolute names as written. */
char *ExtentPath(const char *diskPath, const char *name) {
  char *path = nullptr;
  // A name that cannot be resolved is used as written, so the result is a text in either case and
  // the caller frees it.
  if (KestorResolveExtentPath(diskPath, name, true, &path) != KESTOR_SUCCESS) {
    return Util_MustStrdup(name);
  }
  return path;
}

// Two parallel arrays: the file from[i] becomes to[i], and the order of the pairs is the order of
// the renames. The set owns the arrays and every text in them until KestorMakeFileSetNames hands
// them to its caller.
struct FileSet {
  uint32_t count;
  char **from;
  char **to;
};

// Takes over both texts, so callers pass copies of anything they still need. Both arrays grow
// before count is raised, which keeps them equally long.
void AddPair(FileSet *set, char *from, char *to) {
  set->from = static_cast<char **>(Util_MustRealloc(set->from, sizeof(char *) * (set->count + 1)));
  set->to = static_cast<char **>(Util_MustRealloc(set->to, sizeof(char *) * (set->count + 1)));
  set->from[set->count] = from;
  set->to[set->count] = to;
  set->count++;
}

/* The new name of extent `index` of a link of the type, or NULL when the type renames none. */
char *NewExtentName(int32_t type, const char *newPath, uint32_t index) {
  // Each type that RuleOf maps to Extents or ExtentsIsDescriptor needs a case here, because
  // FileBackedSet copies the result without testing it for NULL. The index matters just for the
  // split types; the others derive their name from the path alone.
  switch (type) {
    case CREATETYPE_MONOLITHIC_SPARSE:
    case CREATETYPE_STREAM_OPTIMIZED:
      return Util_MustStrdup(newPath);
    case CREATETYPE_MONOLITHIC_FLAT:
      return KestorExtentFileName(newPath, kNoIndex, "flat");
    case CREATETYPE_ZRFS:
    case CREATETYPE_ZRFS_SPARSE:
    case CREATETYPE_ZRFS_RDM:
    case CREATETYPE_ZRFS_PASSTHROUGH_RDM:
    case CREATETYPE_SE_SPARSE:
      return KestorTypeFileName(type, newPath);
    case CREATETYPE_LEGACY_SPARSE:
      return KestorSplitExtentName(newPath, index);
    case CREATETYPE_2GB_SPARSE:
      return KestorExtentFileName(newPath, index, "s");
    case CREATETYPE_2GB_FLAT:
    case CREATETYPE_DROVA_SPARSE:
      return KestorExtentFileName(newPath, index, "f");
    default:
      return nullptr;
  }
}

// What a rename moves. DescriptorOnly moves the descriptor and leaves the extents where they are,
// and Extents moves both. With ExtentsIsDescriptor the descriptor is already among the extents'
// files and must not be listed twice. PartitionTable moves the descriptor and its "pt" file, but
// no other extent.
enum class Rule { Refused, DescriptorOnly, Extents, ExtentsIsDescriptor, PartitionTable };

// A type without a case is refused, so a new create type cannot be renamed until it is given a
// rule here, and a name in NewExtentName if its extents move.
Rule RuleOf(int32_t type) {
  switch (type) {
    case CREATETYPE_CUSTOM:
      return Rule::Refused;
    case CREATETYPE_MONOLITHIC_SPARSE:
    case CREATETYPE_STREAM_OPTIMIZED:
    case CREATETYPE_LEGACY_SPARSE:
      return Rule::ExtentsIsDescriptor;
    case CREATETYPE_MONOLITHIC_FLAT:
    case CREATETYPE_ZRFS_RDM:
    case CREATETYPE_ZRFS_PASSTHROUGH_RDM:
    case CREATETYPE_2GB_SPARSE:
    case CREATETYPE_2GB_FLAT:
    case CREATETYPE_ZRFS:
    case CREATETYPE_ZRFS_SPARSE:
    case CREATETYPE_SE_SPARSE:
    case CREATETYPE_DROVA_SPARSE:
      return Rule::Extents;
    case CREATETYPE_LEGACY_PLAIN:
    case CREATETYPE_LEGACY_SAFE_RAW:
    case CREATETYPE_FULL_DEVICE:
    case CREATETYPE_ZRFS_LEGACY:
    case CREATETYPE_ZRFS_LEGACY_SPARSE:
    case 15:
    case CREATETYPE_ZRFS_RAW:
      return Rule::DescriptorOnly;
    case CREATETYPE_PARTITIONED_DEVICE:
      return Rule::PartitionTable;
    default:
      return Rule::Refused;
  }
}

/* The file set of a file-backed link; the link's extent names are changed in `top`. */
KestorError FileBackedSet(DiskLinkInfo *top, const char *oldPath, const char *newPath,
                          FileSet *set) {
  int32_t type = top->createType;
  Rule rule = RuleOf(type);
  if (rule == Rule::Refused) {
    LogInfo("KESTOR-LIB   : %s: disks of type %d cannot be renamed.\n", "KestorMakeFileSetNames",
            type);
    return type == CREATETYPE_CUSTOM ? KESTOR_INVAL : KESTOR_NOTSUPPORTED;
  }
  if (rule == Rule::Extents || rule == Rule::ExtentsIsDescriptor) {
    for (int32_t i = 0; i < top->extentCount; i++) {
      ExtentInfo *extent = top->extentInfos[i];
      char *to = NewExtentName(type, newPath, static_cast<uint32_t>(i));
      // The old path is resolved before the old name is freed. The set gets a copy of the new
      // name, because the extent takes over the text itself.
      AddPair(set, ExtentPath(oldPath, extent->fileName), Util_MustStrdup(to));
      free(extent->fileName);
      extent->fileName = to;
    }
  }
  if (rule == Rule::PartitionTable) {
    char *oldTable = KestorExtentFileName(oldPath, kNoIndex, "pt");
    char *newTable = KestorExtentFileName(newPath, kNoIndex, "pt");
    for (int32_t i = 0; i < top->extentCount; i++) {
      ExtentInfo *extent = top->extentInfos[i];
      char *path = ExtentPath(oldPath, extent->fileName);
      // Just the flat extents that lie in the partition table file get the new name. The paths are
      // resolved first and compared without regard to case, as Windows file names are; the other
      // extents keep their names.
      if (extent->type == EXTENT_TYPE_FLAT && WinCrt_stricmp(path, oldTable) == 0) {
        free(extent->fileName);
        extent->fileName = Util_MustStrdup(newTable);
      }
      free(path);
    }
    // The set takes over both texts, which is why they are not freed here.
    AddPair(set, oldTable, newTable);
  }
  // The descriptor comes last, so it moves only after all the files it names have moved.
  if (rule != Rule::ExtentsIsDescriptor) {
    AddPair(set, Util_MustStrdup(oldPath), Util_MustStrdup(newPath));
  }
  return KESTOR_SUCCESS;
}

/* The descriptor's bytes, to be written back when a rename must be undone. */
bool ReadDescriptor(const char *path, char **bytes, size_t *length) {
  *bytes = nullptr;
  *length = 0;
  // An empty file and an unknown length both count as unreadable, so a successful read has at
  // least one byte.
  int64_t size = File_Length(path);
  if (size <= 0) {
    return false;
  }
  ObjLibOpenParams params = {};
  params.objectID = path;
  params.flags = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  ObjLibHandle handle = 0;
  if (!ObjLib_IsSuccess(ObjLib_Open(&params, &handle))) {
    return false;
  }
  *bytes = static_cast<char *>(Util_MustMalloc(static_cast<size_t>(size)));
  // The whole file is read from offset 0, and the handle is closed before the outcome is looked
  // at, so both outcomes leave it closed.
  bool ok = ObjLib_IsSuccess(ObjLib_Read(handle, *bytes, static_cast<uint64_t>(size), 0));
  ObjLib_Close(&handle);
  if (!ok) {
    free(*bytes);
    *bytes = nullptr;
    return false;
  }
  *length = static_cast<size_t>(size);
  return true;
}

/* The volume of a path that may not exist yet: its directory's. */
char *VolumeOf(const char *path) {
  // The full path is built first, so that a relative name has a directory too. NULL means the
  // volume could not be told, which RenameDisk treats as a different volume.
  char *full = File_FullPath(path);
  char *dir = nullptr;
  if (full != nullptr) {
    File_DirAndBase(full, &dir, nullptr);
  }
  char *volume = dir != nullptr ? File_VolumeIdText(dir) : nullptr;
  free(dir);
  free(full);
  return volume;
}

KestorError CloseReporting(const char *name, const char *path, KestorHandle *handle) {
  KestorError error = Kestor_CloseHandle(handle);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : %s: failed to close '%s': %s (%d)\n", name, path,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

/* Deletes the extent files of a link whose type owns them: none when any extent is a drive. */
KestorError DeleteExtents(const char *path, const DiskLinkInfo *top, const char *parentUri,
                          uint32_t flags) {
  // The directory is also handed to the object library with each delete. A path without one ends
  // here with INVAL, before any file is touched.
  char *dir = nullptr;
  File_DirAndBase(path, &dir, nullptr);
  if (dir == nullptr || dir[0] == '\0') {
    LogInfo("KESTOR-LIB   : Failed to get the base path for `%s'.\n", path);
    free(dir);
    return KESTOR_INVAL;
  }
  /* A physical drive is never deleted: such a disk keeps every file, as after a failed
   * removal. */
  for (int32_t i = 0; i < top->extentCount; i++) {
    // This pass runs to its end before the first delete, so a drive in the last extent still
    // protects the files of the earlier ones.
    const char *name = top->extentInfos[i]->fileName;
    if (name != nullptr && Kestor_IsPhysicalDrivePath(name)) {
      LogInfo("KESTOR-LIB   : Cannot remove extent `%s': %s\n", name,
              Kestor_ErrorText(KESTOR_INVAL));
      free(dir);
      return KESTOR_INVAL;
    }
  }
  KestorError result = KESTOR_SUCCESS;
  // The loop stops at the first failure. Files already deleted stay deleted, but KestorUnlinkInt
  // then keeps the descriptor. An extent that is already gone is not an error, so an earlier
  // partial delete does not block this step.
  for (int32_t i = 0; i < top->extentCount && result == KESTOR_SUCCESS; i++) {
    const ExtentInfo *extent = top->extentInfos[i];
    if (extent->type == EXTENT_TYPE_ZERO || extent->fileName == nullptr) {
      continue;
    }
    // An extent that is the parent object itself is addressed by its URI as written, not resolved
    // against the disk's path.
    bool isParent = parentUri != nullptr && strcmp(extent->fileName, parentUri) == 0;
    char *target = isParent ? Util_MustStrdup(parentUri) : ExtentPath(path, extent->fileName);
    if (ObjLib_Exists(target)) {
      ObjLibError error = ObjLib_Unlink(target, flags & 1, dir);
      if (!ObjLib_IsSuccess(error)) {
        LogInfo("KESTOR-LIB   : Cannot remove extent `%s': %s\n", target,
                ObjLib_Err2String(error));
        result = Kestor_ObjLibErrorToKestor(error);
      }
    }
    free(target);
  }
  free(dir);
  return result;
}

/* Reads a key of the open disk; NULL when absent, and logged on failure. */
KestorError ReadKey(KestorHandle *handle, const char *key, const char *what, const char *path,
                    char **value) {
  KestorError error = Kestor_DBGet(handle, key, false, value);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : %s : Failed to get DDB entry for %s '%s' : %s\n", "KestorUnlinkInt",
            what, path, Kestor_ErrorText(error));
  }
  return error;
}

}  // namespace

// A descriptor that is already absent counts as deleted.
KestorError KestorUnlinkDescriptor(const char *path) {
  if (File_RemoveFileIfPresent(path) != 0) {
    KestorError error = Kestor_Win32ErrorToKestor(GetLastError());
    LogInfo("KESTOR-LIB   : %s: Cannot remove disk descriptor `%s': %s\n",
            "KestorUnlinkDescriptor", path, Kestor_ErrorText(error));
    return error;
  }
  return KESTOR_SUCCESS;
}

KestorError Kestor_UnlinkDisk(const char *path, const KeySafeUserRing *ring) {
  return KestorUnlinkInt(path, ring, 0);
}

// The work runs in two halves. While the disk is open, its keys are read and every reason to
// refuse is checked; then it is closed and its files go in the order extents, partition table,
// descriptor. Each step runs only if result is still a success, so the first error stops the rest
// and falls through to the shared cleanup. The digest disk, the parent object and the temporary
// snapshot follow once the disk itself is gone, and their failures are logged without changing the
// result.
KestorError KestorUnlinkInt(const char *path, const KeySafeUserRing *ring, uint32_t flags) {
  static const char kName[] = "KestorUnlinkInt";
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (path == nullptr) {
    return KESTOR_INVAL;
  }
  int32_t backEnd = OBJLIB_BE_FILE;
  ObjLibError typeError = ObjLib_GetBEType(path, &backEnd);
  if (!ObjLib_IsSuccess(typeError)) {
    return Kestor_ObjLibErrorToKestor(typeError);
  }
  // The two values differ in the bit 0x400 alone, which is left out for the two back ends named
  // here.
  uint32_t openFlags = backEnd == OBJLIB_BE_NIMBO || backEnd == OBJLIB_BE_DROVA ? 0x110000
                                                                                : 0x110400;
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  KestorError result = KestorOpenInt(path, false, true, openFlags,
                                     reinterpret_cast<uint64_t>(ring), &handle, &info, &chainInfo);
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Unlink() : Failed to open '%s' : %s\n", path,
            Kestor_ErrorText(result));
    LogInfo("KESTOR-LIB   : Failed to delete disk '%s' or one of its components: %s\n", path,
            Kestor_ErrorText(result));
    return result;
  }
  // These start as NULL so that the cleanup at the end can run from any failed step.
  char *parentUri = nullptr;
  char *prepareId = nullptr;
  char *deletable = nullptr;
  FileLockTicket *lock = nullptr;
  // For a path that a plugin serves, this function neither takes the file lock nor removes the
  // descriptor.
  bool pluginOwned = KestorPluginServesPath(path);
  // Both keys are needed after the deletion, when the descriptor that holds them is gone, so they
  // are read while the disk is open.
  result = ReadKey(handle, "objectParentUri", "objectParentUri", path, &parentUri);
  if (result == KESTOR_SUCCESS) {
    result = ReadKey(handle, "nativeCopyPrepareID", "finalizeID", path, &prepareId);
  }
  if (result == KESTOR_SUCCESS) {
    // An absent flag allows the delete, and so does "true". "false" gives MARKEDASNODELETE, and
    // any other text, such as "yes", gives INVALIDDISK. Case is ignored, so "FALSE" protects the
    // disk too.
    result = Kestor_DBGet(handle, "deletable", false, &deletable);
    if (result != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB   : Unlink() : Failed to DBGet deletable flag : %s\n",
              Kestor_ErrorText(result));
    } else if (deletable != nullptr && WinCrt_stricmp(deletable, "false") == 0) {
      result = KESTOR_MARKEDASNODELETE;
    } else if (deletable != nullptr && WinCrt_stricmp(deletable, "true") != 0) {
      result = KESTOR_INVALIDDISK;
    }
  }
  /* The metadata open leaves parents closed: a link that names one is part of a longer chain. */
  if (result == KESTOR_SUCCESS && (chainInfo->count != 1 || !chainInfo->complete)) {
    result = KESTOR_INVAL;
  }
  if (result == KESTOR_SUCCESS && !pluginOwned) {
    int lockError = 0;
    // The lock is taken before the handle is closed and released after the last delete, so it
    // covers the time in which the disk is no longer held open by this function.
    lock = FileLock_Acquire(path, false, kLockWaitMsec, &lockError, nullptr);
    if (lock == nullptr) {
      result = Kestor_FileIOErrorToKestor(FILEIO_LOCK_FAILED);
    }
  }
  if (result == KESTOR_SUCCESS) {
    // Windows can refuse to delete a file that is still open, so the handle goes first. A failed
    // close is logged and does not stop the delete. Clearing the pointer keeps the cleanup from
    // closing it again, while chainInfo and info stay in use until they are freed below.
    CloseReporting(kName, path, handle);
    handle = nullptr;
    const DiskLinkInfo *top = chainInfo->records[0];
    // For a type that does not own its extents, their files are kept and the descriptor alone is
    // removed.
    if (KestorCreateTypeDeletesExtents(top->createType)) {
      result = DeleteExtents(path, top, parentUri, flags);
    }
  }
  // The table file is not left to the extent loop; it is removed by the name derived from the
  // descriptor's path.
  if (result == KESTOR_SUCCESS && chainInfo->records[0]->createType == CREATETYPE_PARTITIONED_DEVICE) {
    char *table = KestorExtentFileName(path, kNoIndex, "pt");
    if (File_RemoveFileIfPresent(table) != 0) {
      result = Kestor_Win32ErrorToKestor(GetLastError());
      LogInfo("KESTOR-LIB   : Cannot remove partition descriptor `%s': %s\n", table,
              Kestor_ErrorText(result));
    }
    free(table);
  }
  if (result == KESTOR_SUCCESS && !pluginOwned) {
    // The descriptor names the other files, so it is removed only after they are gone. After an
    // earlier failure it still describes what is left.
    result = KestorUnlinkDescriptor(path);
    if (result != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB   : %s: KestorUnlinkDescriptor for '%s' failed: %s.\n", kName, path,
              Kestor_ErrorText(result));
    }
  }
  // The digest disk is a disk of its own, with its own checks and lock, so it goes through the
  // whole function again.
  if (result == KESTOR_SUCCESS && info->digestFilename != nullptr) {
    char *digest = KestorDigestPath(path, info->digestFilename);
    if (KestorUnlinkInt(digest, ring, flags) != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB   : %s: failed to unlink digest disk '%s'.\n", kName, digest);
    }
    free(digest);
  }
  if (result == KESTOR_SUCCESS && parentUri != nullptr) {
    ObjLibError error = ObjLib_Unlink(parentUri, kObjectParentDeleteFlag, nullptr);
    // OBJLIB_MANAGED is an expected answer here and is not logged.
    if (!ObjLib_IsSuccess(error) && ObjLibError_Code(error) != OBJLIB_MANAGED) {
      LogInfo("KESTOR-LIB   : %s: Failed to delete objectParentUri '%s' : %s\n", kName, parentUri,
              ObjLib_Err2String(error));
    }
  }
  if (result == KESTOR_SUCCESS && prepareId != nullptr) {
    ObjLibError error = ObjLib_Unlink(prepareId, 0, nullptr);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-LIB   : %s: Failed to delete temporary snapshot '%s' : %s\n", kName,
              prepareId, ObjLib_Err2String(error));
    }
  }
  Kestor_FreeInfo(info);
  DiskChainFreeInfo(chainInfo);
  // The handle is still open only when a check before the deletion failed, so the error returned
  // is that first one.
  if (handle != nullptr) {
    KestorError closed = CloseReporting(kName, path, handle);
    result = result != KESTOR_SUCCESS ? result : closed;
  }
  if (lock != nullptr) {
    FileLock_Release(lock, nullptr, nullptr);
  }
  free(parentUri);
  free(prepareId);
  free(deletable);
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Failed to delete disk '%s' or one of its components: %s\n", path,
            Kestor_ErrorText(result));
  }
  return result;
}

// Lists the files to move and writes the extents' new names into the disk's descriptor, which is
// still at oldPath; no file is renamed here. The caller then closes the handle and passes the
// lists to KestorRenameFileSet, and must restore the descriptor if that fails. On success the
// caller owns both arrays and their texts; on failure they are freed and the outputs stay empty.
KestorError KestorMakeFileSetNames(KestorHandle *handle, const char *oldPath, const char *newPath,
                                   const KeySafeUserRing *, uint32_t *count, char ***oldNames,
                                   char ***newNames) {
  *count = 0;
  *oldNames = nullptr;
  *newNames = nullptr;
  DiskChain *chain = handle->chain;
  DiskChainInfo *chainInfo = nullptr;
  KestorError error = chain->interface->GetInfo(chain, &chainInfo);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DiskLinkInfo *top = chainInfo->records[0];
  FileSet set = {};
  const ObjLibExtParams *objParams = top->objectParams;
  if (objParams == nullptr || objParams->beType == OBJLIB_BE_FILE) {
    error = FileBackedSet(top, oldPath, newPath, &set);
  } else {
    /* The object back ends of this system name no files of their own. */
    AddPair(&set, Util_MustStrdup(oldPath), Util_MustStrdup(newPath));
  }
  // All targets are tested before SetInfo, so a name that is already taken leaves the descriptor
  // unchanged.
  for (uint32_t i = 0; i < set.count && error == KESTOR_SUCCESS; i++) {
    if (File_PathExists(set.to[i])) {
      LogInfo("KESTOR-LIB   : %s: '%s' already exists.\n", "KestorMakeFileSetNames", set.to[i]);
      error = KESTOR_FILEEXISTS;
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = chain->interface->SetInfo(chain, chainInfo);
  }
  DiskChainFreeInfo(chainInfo);
  if (error != KESTOR_SUCCESS) {
    FreeNames(set.from, set.count);
    FreeNames(set.to, set.count);
    return error;
  }
  *count = set.count;
  *oldNames = set.from;
  *newNames = set.to;
  return KESTOR_SUCCESS;
}

KestorError KestorRenameFileSet(char *const *from, char *const *to, uint64_t count, bool rollBack) {
  for (uint64_t i = 0; i < count; i++) {
    if (File_RenameNow(from[i], to[i]) == 0) {
      continue;
    }
    KestorError error = Kestor_Win32ErrorToKestor(GetLastError());
    // A Windows error that maps to success is replaced, so a failed rename cannot be returned as a
    // good one.
    error = error != KESTOR_SUCCESS ? error : KESTOR_SYSTEM;
    LogInfo("KESTOR-LIB   : %s:%u Failed to rename: '%s' -> '%s': %s (%d)\n",
            "KestorRenameFileSet", static_cast<uint32_t>(__LINE__), from[i], to[i],
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    if (rollBack) {
      // The arrays are swapped and the count is i, the number of renames already done. If the
      // third of four fails, i is 2 and the first two files move back. Passing false ends the
      // recursion after one level.
      KestorRenameFileSet(to, from, i, false);
    }
    return error;
  }
  return KESTOR_SUCCESS;
}

KestorError KestorCopyInt(KestorHandle *handle, const DiskChainInfo *links, const char *newPath,
                          const KeySafeUserRing *ring, uint32_t mode, KestorProgressFn progress,
                          void *progressData) {
  /* An encrypted copy keeps every link's data key under its identifier, sealed for the ring. */
  const CryptoDataKey *topKey = links->records[0]->dataKey;
  KestorDataKeyList *keys = nullptr;
  KestorCreateEncryption encryption = {};
  if (topKey != nullptr) {
    keys = KestorDataKeyListCreate();
    for (int32_t i = 0; i < links->count; i++) {
      const DiskLinkInfo *link = links->records[i];
      if (link->dataKey != nullptr) {
        KestorDataKeyListAdd(keys, link->keyId, link->dataKey);
      }
    }
    // The encryption record only points to the key list, so the list must live until the clone has
    // finished and is destroyed after it.
    encryption = {1, CryptoDataKey_GetCipher(topKey), const_cast<KeySafeUserRing *>(ring), keys};
  }
  KestorCreateParam params;
  KestorError result = Kestor_MakeCloneCreateParams(
      handle, 1, newPath, 0, 0, 0, keys != nullptr ? &encryption : nullptr, &params);
  if (result == KESTOR_SUCCESS) {
    // The mode is set after the parameters are filled in, since they hold nothing usable before
    // that call succeeds.
    params.copyMask = mode;
    result = Kestor_Clone(handle, &params, progress, progressData, 0);
  }
  KestorDataKeyListDestroy(keys);
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : %s failed: %s (%d)\n", "KestorCopyInt", Kestor_ErrorText(result),
            static_cast<int32_t>(result));
  }
  return result;
}

// Without leave to copy, a move to another volume fails with KESTOR_X_FS and leaves the disk as it
// was.
KestorError Kestor_RenameDisk(const char *oldPath, const char *newPath,
                              const KeySafeUserRing *ring) {
  return KestorRenameInt(oldPath, newPath, ring, false, nullptr, nullptr);
}

namespace {

/* A rename of a disk of one link, or with `child` of a child that nothing uses. */
KestorError RenameDisk(const char *oldPath, const char *newPath, const KeySafeUserRing *ring,
                       bool allowCopy, KestorProgressFn progress, void *progressData,
                       bool child) {
  static const char kName[] = "KestorRenameInt";
  // On one volume the disk is renamed in place: descriptor saved, names rewritten, handle closed,
  // files moved. Between volumes it is copied and the source then deleted, but only if allowCopy
  // is set.
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (oldPath == nullptr || newPath == nullptr) {
    return KESTOR_INVAL;
  }
  if (File_PathExists(newPath)) {
    LogInfo("KESTOR-LIB   : %s(): The destination disk %s already exists.\n", kName, newPath);
    return KESTOR_FILEEXISTS;
  }
  KestorHandle *handle = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  KestorError result = KestorOpenInt(oldPath, false, true, OPEN_LOCK,
                                     reinterpret_cast<uint64_t>(ring), &handle, nullptr,
                                     &chainInfo);
  /* A child's own link is renamed; its parents are not opened. */
  if (result == KESTOR_SUCCESS && !child && (chainInfo->count != 1 || !chainInfo->complete)) {
    result = KESTOR_INVAL;
  }
  char *oldVolume = result == KESTOR_SUCCESS ? VolumeOf(oldPath) : nullptr;
  char *newVolume = result == KESTOR_SUCCESS ? VolumeOf(newPath) : nullptr;
  // A volume that could not be told counts as different, so such a rename needs allowCopy.
  bool sameVolume = oldVolume != nullptr && newVolume != nullptr && strcmp(oldVolume, newVolume) == 0;
  free(oldVolume);
  free(newVolume);
  uint32_t count = 0;
  char **from = nullptr;
  char **to = nullptr;
  if (result == KESTOR_SUCCESS && sameVolume) {
    char *saved = nullptr;
    size_t savedLength = 0;
    // The bytes must be read before the next call rewrites the extent names, as they are the only
    // record of the old ones.
    bool haveSaved = ReadDescriptor(oldPath, &saved, &savedLength);
    result = KestorMakeFileSetNames(handle, oldPath, newPath, ring, &count, &from, &to);
    // Remembered apart from result, because the close or the renames may still fail after the
    // descriptor was changed, and only then is there something to put back.
    bool rewritten = result == KESTOR_SUCCESS;
    if (result != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB   : %s: failed to rename descriptor: %s (%d)\n", kName,
              Kestor_ErrorText(result), static_cast<int32_t>(result));
    }
    // The files are moved only after the disk has let go of them. A failed close stops the rename,
    // and the saved descriptor is put back.
    KestorError closed = CloseReporting(kName, oldPath, handle);
    handle = nullptr;
    result = result != KESTOR_SUCCESS ? result : closed;
    if (result == KESTOR_SUCCESS) {
      result = KestorRenameFileSet(from, to, count, true);
    }
    /* The files are (back) under their old names: so must the names in the descriptor be. */
    if (rewritten && result != KESTOR_SUCCESS && haveSaved) {
      DescriptorWriteFromBuffer(oldPath, 0, 0, nullptr, saved, savedLength, false, nullptr);
    }
    free(saved);
  } else if (result == KESTOR_SUCCESS && !allowCopy) {
    result = KESTOR_X_FS;
  } else if (result == KESTOR_SUCCESS) {
    result = KestorCopyInt(handle, chainInfo, newPath, ring, 2, progress, progressData);
    if (result != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LIB   : %s failed to copy disk '%s': %s (%d).\n", kName, oldPath,
              Kestor_ErrorText(result), static_cast<int32_t>(result));
    } else {
      // KestorUnlinkInt opens the disk and takes its lock itself, so this handle must be closed
      // first. If the unlink fails, its error is returned and the copy at newPath remains.
      CloseReporting(kName, oldPath, handle);
      handle = nullptr;
      result = KestorUnlinkInt(oldPath, ring, 0);
      if (result != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LIB   : %s: failed to unlink source file '%s': %s (%d).\n", kName,
                oldPath, Kestor_ErrorText(result), static_cast<int32_t>(result));
      }
    }
  }
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : %s: failed to replace '%s': %s (%d).\n", kName, oldPath,
            Kestor_ErrorText(result), static_cast<int32_t>(result));
  }
  // These are filled by the rename on one volume alone; after a copy or an early failure they are
  // still NULL with a count of 0.
  FreeNames(from, count);
  FreeNames(to, count);
  DiskChainFreeInfo(chainInfo);
  if (handle != nullptr) {
    CloseReporting(kName, oldPath, handle);
  }
  return result;
}

}  // namespace

KestorError KestorRenameInt(const char *oldPath, const char *newPath, const KeySafeUserRing *ring,
                            bool allowCopy, KestorProgressFn progress, void *progressData) {
  return RenameDisk(oldPath, newPath, ring, allowCopy, progress, progressData, false);
}

// The child flag skips the demand for a complete chain of one link, because a child names a parent
// that this open leaves closed. No key ring is passed and no copy is allowed, so both names must
// be on one volume.
KestorError KestorRenameNewChild(const char *oldPath, const char *newPath) {
  return RenameDisk(oldPath, newPath, nullptr, false, nullptr, nullptr, true);
}

// KestorUnlinkInt refuses a disk that names a parent, so the child is first turned into a disk
// without one: the hint is cleared, the parent's identifier is set to none and both are written
// back. The child is then deleted like any other disk, and the parent is not touched.
KestorError KestorUnlinkNewChild(const char *path, const KeySafeUserRing *ring) {
  KestorHandle *child = nullptr;
  KestorError error = KestorOpenInt(path, false, true, KESTOR_POST_CREATE_OPEN_FLAGS,
                                    reinterpret_cast<uint64_t>(ring), &child, nullptr, nullptr);
  KestorInfo *info = nullptr;
  if (error == KESTOR_SUCCESS) {
    error = Kestor_GetInfo(child, &info);
  }
  if (error == KESTOR_SUCCESS) {
    free(info->parentFileNameHint);
    info->parentFileNameHint = nullptr;
    info->parentCid = DESCRIPTOR_NO_PARENT_CID;
    error = Kestor_UpdateInfo(child, info);
  }
  Kestor_FreeInfo(info);
  // The child may be open even after a failed step, so it is closed in each case, and the earlier
  // error wins over that of the close.
  if (child != nullptr) {
    KestorError closed = Kestor_CloseHandle(child);
    error = error != KESTOR_SUCCESS ? error : closed;
  }
  // The delete opens the disk anew and must see the change on disk, so it runs only after both the
  // update and the close have succeeded.
  return error != KESTOR_SUCCESS ? error : Kestor_UnlinkDisk(path, ring);
}

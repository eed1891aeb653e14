/*
 * The front door: the rules of the open flags, opening and closing disks, and the
 * check-and-repair open.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/digestLib.h"
#include "kestor/kestorChainModify.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorBlockTrack.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorFilter.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorSidecar.h"
#include "log/log.h"
#include "misc/hashTable.h"
#include "misc/util.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

/* Step 7 of the open: a partitioned device must still match its drive. */
KestorError CheckDevice(KestorHandle *handle, const DiskChainInfo *chainInfo) {
  return (handle->openFlags & OPEN_NOIO) != 0 ? KESTOR_SUCCESS
                                               : KestorCheckPartitions(handle, chainInfo);
}

/* The path an open hands to the chain: network and plug-in paths as given, others made full. */
char *OpenPath(const char *path) {
  // A ':' counts only after the first '@': "a@b:c" is kept as given, while "a:b@c" is made full.
  // Each branch returns a new text for the caller to free, or null when no full path can be made.
  const char *at = strchr(path, '@');
  bool remote = at != nullptr && strchr(at, ':') != nullptr;
  if (remote || strstr(path, "://") != nullptr) {
    return Util_MustStrdup(path);
  }
  return File_FullPath(path);
}

/* Step 9 of the open: what an open disk keeps beside its chain. */
KestorError SetUpHandleParts(KestorHandle *handle, const KestorInfo *info,
                             const DiskChainInfo *chainInfo) {
  // A failing step leaves the parts before it in place. KestorOpenInt then calls CloseOpenHandle,
  // whose KestorShutDownHandleParts takes them down, so that function must also cope with a handle
  // that is only partly set up.
  static const char kFn[] = "KestorOpenInt";
  KestorError error = KestorGRIBInit(handle, chainInfo);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : %s: KestorGRIBInit failed: %s (0x%x).\n", kFn,
            Kestor_ErrorText(error), error);
    return error;
  }
  error = KestorSidecarInit(handle, false);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : %s: Failed to create sidecar context: %s (%d).\n", kFn,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  error = KestorFiltLibInit(handle, info, false);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : %s: Failed to create filtLib context: %s (%d).\n", kFn,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  return Kestor_BlockTrackResume(handle, nullptr, handle->openFlags, chainInfo);
}

/* Step 8 of the open: the digest disk that the disk names; a failure only logs. A digest disk
 * opens none of its own, so that a descriptor naming one cannot recurse. */
void OpenDigest(KestorHandle *handle, const KestorInfo *info, const char *path) {
  if (info->digestFilename == nullptr) {
    return;
  }
  char *mark = nullptr;
  // The error is ignored: a disk whose mark cannot be read counts as an ordinary disk, not as a
  // digest.
  Kestor_DBGet(handle, "isDigest", false, &mark);
  bool isDigest = mark != nullptr && WinCrt_stricmp(mark, "true") == 0;
  free(mark);
  if (isDigest) {
    return;
  }
  char *digestPath = KestorDigestPath(path, info->digestFilename);
  // The digest is opened with the disk's own adjusted flags and given its content ID.
  DigestLibError error =
      DigestLib_FileOpen(digestPath, handle, handle->openFlags, info->cid, 128, &handle->digest);
  if (error != DIGESTLIB_SUCCESS) {
    LogInfo("KESTOR-LIB   : %s: could not open digest disk: %s (%d).\n", "KestorOpenInt",
            DigestLib_ErrorText(error), static_cast<int32_t>(error));
  }
  free(digestPath);
}

/* Closes the digest and the offloaded parent, drains the pool, takes the handle off the list and
 * closes its chain; the chain's error wins over the digest's and the offloaded parent's. */
KestorError CloseOpenHandle(KestorHandle *handle) {
  // Serves both Kestor_CloseHandle and an open that fails after the chain is there. The handle is
  // gone afterwards, whatever error is returned.
  KestorError offloaded = KESTOR_SUCCESS;
  if (handle->offloadedParent != nullptr) {
    // This close runs the same steps for the parent, so an offloaded parent of its own is closed
    // along with it.
    offloaded = Kestor_CloseHandle(handle->offloadedParent);
    handle->offloadedParent = nullptr;
  }
  KestorError digest = KESTOR_SUCCESS;
  if (handle->digest != nullptr && DigestLib_FileClose(handle->digest) != DIGESTLIB_SUCCESS) {
    digest = KESTOR_DIGEST;
  }
  handle->digest = nullptr;
  KestorShutDownHandleParts(handle);
  FreeList_Drain(&handle->requestPool);
  // Needed for a failed open, whose handle is still on the list. Kestor_CloseHandle has already
  // taken it off, so the result is not looked at.
  KestorUnlinkHandle(handle);
  DiskChain *chain = handle->chain;
  // The handle was built inside the chain's callerArea, so it is destroyed in place and not
  // deleted. The chain pointer is read out before, and the chain is closed last because the
  // handle's memory belongs to it.
  handle->~KestorHandle();
  KestorError closed = chain->interface->Close(chain);
  return closed != KESTOR_SUCCESS ? closed : digest != KESTOR_SUCCESS ? digest : offloaded;
}

// Shared by all levels of one repairing open. Each parent path is entered once and one check is
// completed at most, which is what ends the loops in OpenForRepair.
struct RepairState {
  HashTable *parentsMet;
  bool repaired;
};

// Declared ahead because PrepareParent and OpenForRepair call each other, one level further up the
// parents each time.
KestorError OpenForRepair(const char *path, uint32_t flags, uint64_t openParam,
                          KestorHandle **handle, KestorInfo **info, DiskChainInfo **chainInfo,
                          RepairState *state);

/* Opens the child alone and runs the procedure on its parent, read-only. */
KestorError PrepareParent(const char *path, uint32_t flags, uint64_t openParam,
                          RepairState *state, KestorError first) {
  KestorHandle *child = nullptr;
  KestorInfo *childInfo = nullptr;
  // Without the parents flag the child opens even though its parent does not, which is enough to
  // read the parent's name from it.
  uint32_t childFlags = flags & ~(DISKCHAIN_OPEN_PARENTS | OPEN_CHECK | OPEN_FORCE_REAPIR);
  KestorError error =
      KestorOpenInt(path, false, false, childFlags, openParam, &child, &childInfo, nullptr);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Cannot open child disk '%s' : %s.\n", path, Kestor_ErrorText(error));
    return error;
  }
  char *parentPath = nullptr;
  if (childInfo->parentFileNameHint != nullptr) {
    KestorResolveExtentPath(path, childInfo->parentFileNameHint, true, &parentPath);
  }
  Kestor_FreeInfo(childInfo);
  // Covers a child that names no parent as well as a name that cannot be resolved; the caller gets
  // the error of the first open back.
  if (parentPath == nullptr) {
    LogInfo("KESTOR-LIB   : Failed to get parent full path for '%s' : '%s'.\n", path,
            Kestor_ErrorText(first));
    Kestor_CloseHandle(child);
    return first;
  }
  /* A parent met before would only repeat what failed: the chain is what it is. */
  if (!HashTable_Add(state->parentsMet, parentPath, nullptr)) {
    free(parentPath);
    Kestor_CloseHandle(child);
    return first;
  }
  KestorHandle *parent = nullptr;
  // The check and repair flags are passed on, so a damaged parent, or a parent of that parent,
  // goes through the same procedure.
  error = OpenForRepair(parentPath, flags | OPEN_RDONLY, openParam, &parent, nullptr, nullptr,
                        state);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Cannot open parent disk '%s' : %s.\n", parentPath,
            Kestor_ErrorText(error));
  } else {
    // The parent was opened just to show that it can be. Success makes OpenForRepair open the
    // child again with its whole chain.
    Kestor_CloseHandle(parent);
  }
  free(parentPath);
  Kestor_CloseHandle(child);
  return error;
}

/* Checks and, when allowed, repairs; SUCCESS means the disk should open now. */
KestorError CheckAndRepair(const char *path, uint32_t flags, uint64_t openParam,
                           RepairState *state, KestorError first) {
  // A disk that still asks for repair after the one attempt returns its first error, which ends
  // the loop.
  if (state->repaired) {
    return first;
  }
  KestorCheckResult *result = nullptr;
  KestorError error = KestorCheckDisk(path, openParam, &result);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Cannot check disk '%s' : %s.\n", path, Kestor_ErrorText(error));
    return error;
  }
  // The check found nothing, so the open is tried once more. Setting `repaired` makes a second
  // KESTOR_NEEDSREPAIR final.
  if (result->hasErrors == 0) {
    Kestor_FreeCheckResult(result);
    state->repaired = true;
    return KESTOR_SUCCESS;
  }
  if (result->unrepairable != 0) {
    LogInfo("KESTOR-LIB   : The disk %s has one or more internal errors that cannot be fixed. "
            "Restore from a backup copy of this disk. This is bug 1683.\n",
            path);
    Kestor_FreeCheckResult(result);
    return first;
  }
  if (result->needsRiskyRepair != 0) {
    if ((flags & OPEN_FORCE_REAPIR) == 0) {
      LogInfo("KESTOR-LIB   : Disk \"%s\" needs repair. Either restore from the backup copy of "
              "the disk or pass OPEN_FORCE_REAPIR flag which might cause data loss.\n",
              path);
      Kestor_FreeCheckResult(result);
      return first;
    }
    LogInfo("KESTOR-LIB   : Attempting to repair the disk \"%s\"\n", path);
  }
  error = KestorRepairDisk(path, openParam, result);
  // The repair reads the check result, so it is freed only afterwards. The attempt counts as used
  // up even if the repair failed.
  Kestor_FreeCheckResult(result);
  state->repaired = true;
  return error;
}

KestorError OpenForRepair(const char *path, uint32_t flags, uint64_t openParam,
                          KestorHandle **handle, KestorInfo **info, DiskChainInfo **chainInfo,
                          RepairState *state) {
  // The two flags steer this procedure and are kept from KestorOpenInt, while `flags` keeps them
  // for the helpers.
  uint32_t openFlags = flags & ~(OPEN_CHECK | OPEN_FORCE_REAPIR);
  // Opens until the result is neither KESTOR_OPENPARENT nor KESTOR_NEEDSREPAIR. With a damaged
  // parent, the child gives KESTOR_OPENPARENT, PrepareParent has the parent checked, repaired and
  // opened, and the next round opens the child. If that fails on the same parent again, the path
  // is already in parentsMet and the error is returned.
  for (;;) {
    KestorError error =
        KestorOpenInt(path, false, false, openFlags, openParam, handle, info, chainInfo);
    KestorError next = error;
    if (error == KESTOR_OPENPARENT) {
      next = PrepareParent(path, flags, openParam, state, error);
    } else if (error == KESTOR_NEEDSREPAIR) {
      next = CheckAndRepair(path, flags, openParam, state, error);
    } else {
      return error;
    }
    if (next != KESTOR_SUCCESS) {
      return next;
    }
  }
}

KestorError PublicOpen(const char *path, uint32_t flags, uint64_t openParam,
                       KestorHandle **handle, KestorInfo **info) {
  // A comparison by size, not by mask: a value with a bit above the highest public one is refused
  // before the flags are used.
  if (flags > KESTOR_PUBLIC_OPEN_FLAGS) {
    LogInfo("KESTOR-LIB   : Special flags overlap (0x%x)?\n", flags);
    return KESTOR_INVAL;
  }
  if ((flags & (OPEN_CHECK | OPEN_FORCE_REAPIR)) != 0) {
    return KestorOpenForRepair(path, flags, openParam, handle, info, nullptr);
  }
  bool ioCheck = (flags & (OPEN_NOIO | DISKLINK_OPEN_METADATA)) == 0;
  bool skipObjParams = (flags & DISKLINK_OPEN_METADATA) != 0;
  return KestorOpenInt(path, ioCheck, skipObjParams, flags, openParam, handle, info, nullptr);
}

}  // namespace

// Takes the parts down in the reverse order of SetUpHandleParts. Tracking is suspended here, the
// counterpart of the resume at the end of that function.
void KestorShutDownHandleParts(KestorHandle *handle) {
  if (handle->changeTracker != nullptr) {
    Kestor_BlockTrackStop(handle, KESTOR_BLOCKTRACK_SUSPEND);
  }
  KestorFiltLibExit(handle);
  KestorSidecarExit(handle);
  KestorGRIBShutdown(handle);
}

// All opens end up here. The flags are settled first, then the chain is opened, the handle is
// built inside it, and the remaining steps run in order until one fails. The out parameters are
// written at the very end, so a failed open leaves them untouched.
KestorError KestorOpenInt(const char *path, bool, bool skipObjParams, uint32_t flags,
                          uint64_t openParam, KestorHandle **out, KestorInfo **outInfo,
                          DiskChainInfo **outChainInfo) {
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (path == nullptr || out == nullptr) {
    return KESTOR_INVAL;
  }
  KestorError error = KESTOR_SUCCESS;
  // A bad combination sets `error` and runs on instead of returning, so that it reaches the common
  // log line with the printable path. The test comes before the changes below, so both flags
  // together are refused even with OPEN_NOIO.
  if ((flags & OPEN_DIRECT) != 0 && (flags & OPEN_BUFFERED) != 0) {
    LogInfo("KESTOR-LIB   : OPEN_DIRECT and OPEN_BUFFERED are mutually exclusive.\n");
    error = KESTOR_INVAL;
  } else if ((flags & OPEN_WRONLY) != 0 && (flags & OPEN_RDONLY) != 0) {
    LogInfo("KESTOR-LIB   : OPEN_RDONLY and OPEN_WRONLY are mutually exclusive.\n");
    error = KESTOR_INVAL;
  }
  // These implied flags must be set before the tests of OPEN_NOIO and OPEN_LOCK below: a metadata
  // open then needs no lock, and a session lock satisfies the demand for one.
  if ((flags & DISKLINK_OPEN_METADATA) != 0) {
    flags |= OPEN_NOIO;
  }
  if ((flags & OPEN_SESSION_LOCK) != 0) {
    flags |= OPEN_LOCK;
  }
  if ((flags & OPEN_NOIO) != 0) {
    // Without I/O a direct open becomes a buffered one. The changed flags are what the chain gets
    // and what the handle keeps.
    flags = (flags & ~OPEN_DIRECT) | OPEN_BUFFERED;
  } else if (error == KESTOR_SUCCESS && (flags & OPEN_LOCK) == 0) {
    LogInfo("KESTOR-LIB   : OPEN_LOCK required unless OPEN_NOIO!\n");
    error = KESTOR_INVAL;
  }
  char *printable = KestorPrintablePath(path);
  char *fullPath = nullptr;
  if (error == KESTOR_SUCCESS) {
    fullPath = OpenPath(path);
    if (fullPath == nullptr) {
      LogInfo("KESTOR-LIB   : %s: Failed to get full path for '%s'.\n", "KestorOpenInt",
              printable);
      error = KESTOR_INVALIDDISK;
    }
  }
  DiskChain *chain = nullptr;
  if (error == KESTOR_SUCCESS) {
    // The chain reserves room for the handle in its callerArea. `openParam` carries a pointer to
    // the key ring as a number, so it must be 0 or point to a ring that is still alive.
    error = DiskChainOpen(fullPath, flags, sizeof(KestorHandle),
                          reinterpret_cast<const KeySafeUserRing *>(openParam), &chain);
  }
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  DiskChainInfo *chainInfo = nullptr;
  if (error == KESTOR_SUCCESS) {
    handle = new (chain->callerArea) KestorHandle{};
    handle->chain = chain;
    handle->openFlags = flags;
    FreeList_Init(&handle->requestPool, sizeof(KestorIORequest));
    // On the list from here on, so a failure in a later step must go through CloseOpenHandle,
    // which takes it off again.
    KestorLinkHandle(handle);
    error = KestorGetInfoInt(handle, &info, true, skipObjParams, &chainInfo);
    if (error == KESTOR_SUCCESS) {
      error = CheckDevice(handle, chainInfo);
    }
    // Only an open that follows parents looks for an offloaded one. The single opens of
    // KestorGetOffloadSPRXPath and PrepareParent leave the flag out and stop here.
    if (error == KESTOR_SUCCESS && (flags & DISKCHAIN_OPEN_PARENTS) != 0) {
      error = KestorOpenOffloadSPRX(handle, fullPath, openParam, chainInfo);
    }
    if (error == KESTOR_SUCCESS) {
      OpenDigest(handle, info, fullPath);
    }
    if (error == KESTOR_SUCCESS) {
      error = SetUpHandleParts(handle, info, chainInfo);
    }
    if (error != KESTOR_SUCCESS) {
      // Undoes whatever was set up, the chain included. Its own error is dropped so that the
      // caller sees why the open failed.
      CloseOpenHandle(handle);
      handle = nullptr;
    }
  }
  free(fullPath);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Failed to open '%s' with flags %#x %s (%d).\n", printable, flags,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    Kestor_FreeInfo(info);
    DiskChainFreeInfo(chainInfo);
    free(printable);
    return error;
  }
  // Opens without I/O succeed silently. The type name is a new text and may be null for a type
  // that has no name.
  if ((flags & OPEN_NOIO) == 0) {
    char *typeName = Kestor_CreateTypeName(static_cast<int32_t>(info->createType));
    LogInfo("KESTOR-LIB   : Opened \"%s\" (flags %#x, type %s).\n", printable, flags,
            typeName != nullptr ? typeName : "unknown");
    free(typeName);
  }
  // The caller owns the information it asked for; what it did not ask for is freed here, likewise
  // for the chain information below.
  if (outInfo != nullptr) {
    *outInfo = info;
  } else {
    Kestor_FreeInfo(info);
  }
  if (outChainInfo != nullptr) {
    *outChainInfo = chainInfo;
  } else {
    DiskChainFreeInfo(chainInfo);
  }
  free(printable);
  *out = handle;
  return KESTOR_SUCCESS;
}

KestorError Kestor_OpenByPath(const char *path, uint32_t flags, uint64_t openParam,
                              KestorHandle **handle) {
  return PublicOpen(path, flags, openParam, handle, nullptr);
}

KestorError Kestor_OpenByPathAndInfo(const char *path, uint32_t flags, uint64_t openParam,
                                     KestorHandle **handle, KestorInfo **info) {
  return PublicOpen(path, flags, openParam, handle, info);
}

KestorError KestorOpenForRepair(const char *path, uint32_t flags, uint64_t openParam,
                                KestorHandle **handle, KestorInfo **info,
                                DiskChainInfo **chainInfo) {
  // New for each call, so an earlier attempt does not count against this one. The table copies its
  // keys, which lets PrepareParent free the path it has just added.
  RepairState state = {HashTable_Alloc(16, HASH_STRING_KEY | HASH_FLAG_COPYKEY, nullptr), false};
  KestorError error = OpenForRepair(path, flags, openParam, handle, info, chainInfo, &state);
  HashTable_Destroy(state.parentsMet);
  return error;
}

KestorError Kestor_CloseHandle(KestorHandle *handle) {
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (handle == nullptr) {
    return KESTOR_INVAL;
  }
  /* Nothing of a handle that is not open is touched. */
  if (!KestorUnlinkHandle(handle)) {
    LogInfo("KESTOR-LIB   : Failed to close handle \"%p\".\n", handle);
    return KESTOR_INVAL;
  }
  // The handle must not be used again even when this returns an error, since it is destroyed
  // either way. A second close normally finds it off the list and gives KESTOR_INVAL.
  KestorError error = CloseOpenHandle(handle);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Failed to close handle \"%p\".\n", handle);
  }
  return error;
}

KestorError KestorCheckDisk(const char *path, uint64_t openParam, KestorCheckResult **out) {
  KestorHandle *handle = nullptr;
  KestorError error = KestorOpenInt(path, false, false, 0x10D, openParam, &handle, nullptr,
                                    nullptr);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  KestorCheckResult *result = static_cast<KestorCheckResult *>(Util_MustCalloc(1, sizeof *result));
  DiskChain *chain = handle->chain;
  error = chain->interface->Check(chain, nullptr, &result->checks);
  // The presence of check data is what counts as errors; a check that leaves `checks` null reports
  // a disk without any.
  result->hasErrors = result->checks != nullptr ? 1 : 0;
  // Closed before the result is returned, so that KestorRepairDisk can open the disk anew. An
  // error of the check wins over one of the close, and either frees the result and leaves *out
  // alone.
  KestorError closed = Kestor_CloseHandle(handle);
  if (closed != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Failed to close disk '%s' after check: %s (%d).\n", path,
            Kestor_ErrorText(closed), static_cast<int32_t>(closed));
    error = error != KESTOR_SUCCESS ? error : closed;
  }
  if (error != KESTOR_SUCCESS) {
    Kestor_FreeCheckResult(result);
    return error;
  }
  *out = result;
  return KESTOR_SUCCESS;
}

// Opens the disk again for the repair and hands the chain the findings of KestorCheckDisk.
// `result` stays with the caller, who frees it after success and failure alike.
KestorError KestorRepairDisk(const char *path, uint64_t openParam, KestorCheckResult *result) {
  if (result->unrepairable != 0) {
    LogInfo("KESTOR-LIB   : Can't repair unrepairable disk\n");
    return KESTOR_INVAL;
  }
  KestorHandle *handle = nullptr;
  KestorError error = KestorOpenInt(path, false, false, 0x101, openParam, &handle, nullptr,
                                    nullptr);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DiskChain *chain = handle->chain;
  error = chain->interface->Repair(chain, result->checks);
  KestorError closed = Kestor_CloseHandle(handle);
  if (closed != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Failed to close disk '%s' after repair : %s (%d).\n", path,
            Kestor_ErrorText(closed), static_cast<int32_t>(closed));
    error = error != KESTOR_SUCCESS ? error : closed;
  }
  return error;
}

// Accepts null. Any other result must come from KestorCheckDisk, and the check data inside it is
// freed along with it.
void Kestor_FreeCheckResult(KestorCheckResult *result) {
  if (result == nullptr) {
    return;
  }
  DiskChainFreeCheckResult(result->checks);
  free(result);
}

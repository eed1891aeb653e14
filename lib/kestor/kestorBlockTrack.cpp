/*
 * Changed-block tracking of an open disk: resuming, naming, suspending, stopping and cloning the
 * tracking file of a handle, and the marks of its writes.
 */
#include "kestor/kestorBlockTrack.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/changeTracker.h"
#include "kestor/createType.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "log/log.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

/* Opens without I/O or with it skip the tracker. */
constexpr uint32_t kNoTrackingFlags = OPEN_NOIO | OPEN_NO_FILTERS;

// A null path and an empty one both mean that the disk is not tracked.
bool Tracked(const DiskLinkInfo *top) {
  return top->changeTrackPath != nullptr && top->changeTrackPath[0] != '\0';
}

/* The name beside the disk: its directory, '\' and the name, or the name alone. */
char *BesideDisk(const char *diskPath, const char *name) {
  // Both slashes count and the last one wins, so the directory part runs up to it. C:\vm/a.x with
  // the name a-ctk.x finds the separator at index 5 and gives C:\vm\a-ctk.x.
  const char *separator = nullptr;
  for (const char *p = diskPath; *p != '\0'; p++) {
    if (*p == '\\' || *p == '/') {
      separator = p;
    }
  }
  if (separator == nullptr) {
    return Str_AllocFormatOrPanic(nullptr, "%s", name);
  }
  // The precision of "%.*s" is read as an int, so the 64-bit pointer difference must be narrowed.
  // A disk directly under the root, such as \a.x, has precision 0 and still gets its leading
  // backslash.
  return Str_AllocFormatOrPanic(nullptr, "%.*s\\%s", static_cast<int32_t>(separator - diskPath),
                                diskPath, name);
}

// After success the caller owns *info and must release it with DiskChainFreeInfo; function is only
// used for the log line.
KestorError ChainInfo(KestorHandle *handle, const char *function, DiskChainInfo **info) {
  DiskChain *chain = handle->chain;
  KestorError error = chain->interface->GetInfo(chain, info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_BLOCKTRACK   : %s: Failed to get change tracker info: %s.\n", function,
            Kestor_ErrorText(error));
  }
  return error;
}

/* Gives the handle a tracker, closing one it had. */
void InstallTracker(KestorHandle *handle, ChangeTracker *tracker) {
  // The swap happens under the lock, but the old tracker is closed after the lock is released, so
  // writes completing on other threads do not wait for the close. They find either the old tracker
  // or the new one, never a closed one.
  ChangeTracker *old = nullptr;
  {
    std::lock_guard<std::mutex> lock(handle->trackerLock);
    old = handle->changeTracker;
    handle->changeTracker = tracker;
    handle->tracked.store(tracker != nullptr, std::memory_order_release);
  }
  ChangeTracker_Close(old);
}

// Ownership moves to the caller, who has to close or unlink the result. It is null when the handle
// had no tracker.
ChangeTracker *TakeTracker(KestorHandle *handle) {
  std::lock_guard<std::mutex> lock(handle->trackerLock);
  ChangeTracker *tracker = handle->changeTracker;
  handle->changeTracker = nullptr;
  handle->tracked.store(false, std::memory_order_release);
  return tracker;
}

// Index 0 is the top link, the one whose record the functions here read back. A null path takes
// the name out, as the stop mode does.
KestorError SetTrackPath(KestorHandle *handle, const char *path) {
  DiskChain *chain = handle->chain;
  return chain->interface->SetChangeTrackPath(chain, 0, path);
}

}  // namespace

KestorError Kestor_BlockTrackResume(KestorHandle *handle, const char *diskPath,
                                    uint32_t openFlags, const DiskChainInfo *info) {
  // Having nothing to resume counts as success, so a caller cannot tell a skipped resume from a
  // completed one by the result.
  if (handle->changeTracker != nullptr || (openFlags & kNoTrackingFlags) != 0) {
    return KESTOR_SUCCESS;
  }
  const DiskLinkInfo *top = info->records[0];
  if (!Tracked(top)) {
    return KESTOR_SUCCESS;
  }
  LogInfo("KESTOR-LIB_BLOCKTRACK   : Resuming change tracking.\n");
  // The caller's path also decides the directory in which the tracking file is looked for, because
  // the stored name is joined to it below.
  const char *disk = diskPath != nullptr ? diskPath : top->fileName;
  char *trackingPath = BesideDisk(disk, top->changeTrackPath);
  ChangeTracker *tracker = nullptr;
  ChangeTrackerError code =
      ChangeTracker_Open(trackingPath, disk, openFlags, top->capacity, &tracker);
  // When the open fails the handle stays without a tracker, and the mapped error goes back to the
  // caller.
  if (code != CHANGETRACKER_OK) {
    LogInfo("KESTOR-LIB_BLOCKTRACK   : Could not open change tracker %s: %s.\n", trackingPath,
            ChangeTracker_ErrorMsg(code));
  } else {
    InstallTracker(handle, tracker);
  }
  free(trackingPath);
  return Kestor_ChangeTrackErrorToKestor(code);
}

// An open tracker's own path is preferred; otherwise the name is built from the top link's
// descriptor. Do not call this with trackerLock held: it takes that lock itself, and a std::mutex
// cannot be taken twice by one thread.
char *Kestor_BlockTrackFileName(KestorHandle *handle) {
  static const char kFn[] = "Kestor_BlockTrackFileName";
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB_BLOCKTRACK   : %s provided invalid diskHandle.\n", kFn);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(handle->trackerLock);
    if (handle->changeTracker != nullptr) {
      // The text is copied before the lock is released, because another thread may then take the
      // tracker off the handle and close it.
      const char *path = handle->changeTracker->path;
      return path != nullptr ? Str_AllocFormatOrPanic(nullptr, "%s", path) : nullptr;
    }
  }
  DiskChainInfo *info = nullptr;
  if (ChainInfo(handle, kFn, &info) != KESTOR_SUCCESS) {
    return nullptr;
  }
  char *name = nullptr;
  const DiskLinkInfo *top = info->records[0];
  if (Tracked(top)) {
    // The stored name is relative, so the volume and directory come from the disk's full path, or
    // from the plain file name if no full path is found. The format below adds no separator, so
    // dir has to end with its own.
    char *full = File_FullPath(top->fileName);
    char *volume = nullptr;
    char *dir = nullptr;
    char *base = nullptr;
    File_SplitVolDirBase(full != nullptr ? full : top->fileName, &volume, &dir, &base);
    name = Str_AllocFormatOrPanic(nullptr, "%s%s%s", volume, dir, top->changeTrackPath);
    free(volume);
    free(dir);
    free(base);
    free(full);
  }
  DiskChainFreeInfo(info);
  return name;
}

bool Kestor_BlockTrackIsActive(KestorHandle *handle) {
  static const char kFn[] = "Kestor_BlockTrackIsActive";
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB_BLOCKTRACK   : %s called on invalid disk handle.\n", kFn);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(handle->trackerLock);
    // An open tracker settles the question without reading the chain. Without one the descriptor
    // decides, so a suspended disk still counts as active: its tracker is gone but its name
    // remains.
    if (handle->changeTracker != nullptr) {
      return true;
    }
  }
  DiskChainInfo *info = nullptr;
  if (ChainInfo(handle, kFn, &info) != KESTOR_SUCCESS) {
    return false;
  }
  bool tracked = Tracked(info->records[0]);
  DiskChainFreeInfo(info);
  return tracked;
}

KestorError Kestor_BlockTrackStop(KestorHandle *handle, uint32_t mode) {
  /* An unknown mode is a caller's mistake, not a reason to stop the process. */
  if (mode > KESTOR_BLOCKTRACK_STOP) {
    LogInfo("KESTOR-LIB_BLOCKTRACK   : Invalid change tracking stop mode %u.\n", mode);
    return KESTOR_INVAL;
  }
  // The name must be fetched before TakeTracker, while an open tracker can still supply its own
  // path. A disk without a name has nothing to suspend or stop.
  char *name = Kestor_BlockTrackFileName(handle);
  if (name == nullptr || mode == KESTOR_BLOCKTRACK_KEEP) {
    free(name);
    return KESTOR_SUCCESS;
  }
  // Detaching first means that writes completing from now on no longer reach the tracker while it
  // is closed or unlinked. The pointer is null if the disk was named in the descriptor but never
  // resumed.
  ChangeTracker *tracker = TakeTracker(handle);
  KestorError descriptorError = KESTOR_SUCCESS;
  ChangeTrackerError code = CHANGETRACKER_OK;
  if (mode == KESTOR_BLOCKTRACK_SUSPEND) {
    code = ChangeTracker_Close(tracker);
  } else {
    code = ChangeTracker_Unlink(tracker, name);
    // The descriptor gives up the name only once the file has been unlinked, so after a failed
    // unlink it still names the file.
    if (code == CHANGETRACKER_OK) {
      descriptorError = SetTrackPath(handle, nullptr);
      if (descriptorError != KESTOR_SUCCESS) {
        LogInfo("KESTOR-LIB_BLOCKTRACK   : Warning: Could not update disk descriptor.");
      }
    }
  }
  if (code != CHANGETRACKER_OK) {
    LogInfo("KESTOR-LIB_BLOCKTRACK   : Warning: could not %s change tracking info: %s (%d).\n",
            mode == KESTOR_BLOCKTRACK_SUSPEND ? "suspend" : "stop", ChangeTracker_ErrorMsg(code),
            static_cast<int32_t>(code));
  }
  free(name);
  // Both errors cannot occur together, since the descriptor is touched only when the tracker call
  // succeeded.
  return descriptorError != KESTOR_SUCCESS ? descriptorError
                                           : Kestor_ChangeTrackErrorToKestor(code);
}

KestorError Kestor_BlockTrackCheckSupported(KestorHandle *handle, int32_t createType) {
  // The type matters only for a tracked disk. A null handle counts as not tracked and therefore
  // gives success.
  if (!Kestor_BlockTrackIsActive(handle) || KestorCreateTypeAllowsChangeTracking(createType)) {
    return KESTOR_SUCCESS;
  }
  LogInfo("KESTOR-LIB_BLOCKTRACK   : Change tracking not supported for disk type %d\n",
          createType);
  return KESTOR_INVAL;
}

KestorError Kestor_BlockTrackClone(KestorHandle *source, const char *newDiskPath,
                                   KestorHandle *target) {
  DiskChainInfo *info = nullptr;
  KestorError error = ChainInfo(source, "Kestor_BlockTrackClone", &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  const DiskLinkInfo *top = info->records[0];
  if (!Tracked(top)) {
    DiskChainFreeInfo(info);
    return KESTOR_SUCCESS;
  }
  ChangeTracker *clone = nullptr;
  ChangeTrackerError code = CHANGETRACKER_OK;
  {
    /* An open tracker holds marks its file does not have yet: it clones itself after a sync. */
    std::lock_guard<std::mutex> lock(source->trackerLock);
    if (source->changeTracker != nullptr) {
      code = ChangeTracker_Clone(source->changeTracker, newDiskPath, &clone);
    }
  }
  // This path serves a source that is named as tracked but has no open tracker. It must stay
  // outside the locked block, because Kestor_BlockTrackFileName takes trackerLock again.
  if (clone == nullptr && code == CHANGETRACKER_OK) {
    char *name = Kestor_BlockTrackFileName(source);
    code = ChangeTracker_CloneFile(name, top->capacity, 0, newDiskPath, &clone);
    free(name);
  }
  // top points into info, so its capacity had to be used before this line.
  DiskChainFreeInfo(info);
  if (code != CHANGETRACKER_OK) {
    return Kestor_ChangeTrackErrorToKestor(code);
  }
  // The target owns the clone from here on, and keeps it even if naming it in the descriptor
  // fails.
  InstallTracker(target, clone);
  return SetTrackPath(target, clone->path);
}

KestorError Kestor_BlockTrackSetFileName(KestorHandle *handle) {
  static const char kFn[] = "Kestor_BlockTrackSetFileName";
  DiskChainInfo *info = nullptr;
  KestorError error = ChainInfo(handle, kFn, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The name is derived from the top link's file name. Only the descriptor changes here; no
  // tracker is opened or installed.
  char *name = ChangeTracker_FileName(info->records[0]->fileName);
  error = SetTrackPath(handle, name);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_BLOCKTRACK   : %s: Failed to set change block tracking file name : %s "
            "(%d).\n",
            kFn, Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  free(name);
  DiskChainFreeInfo(info);
  return error;
}

KestorError Kestor_BlockTrackRdmClone(const char *sourceCtkPath, KestorHandle *handle) {
  static const char kFn[] = "Kestor_BlockTrackRdmClone";
  DiskChainInfo *info = nullptr;
  KestorError error = ChainInfo(handle, kFn, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  const DiskLinkInfo *top = info->records[0];
  char *target = ChangeTracker_FileName(top->fileName);
  ChangeTracker *tracker = nullptr;
  ChangeTrackerError code = CHANGETRACKER_OK;
  // The copy has to be in place before the tracker opens, since the tracker works on the disk's
  // own file and not on the source. A failed copy is reported through the same mapping as a failed
  // open.
  if (!File_Copy(sourceCtkPath, target, true)) {
    LogInfo("KESTOR-LIB_BLOCKTRACK   : %s: Failed to copy change tracking info from %s to %s.\n",
            kFn, sourceCtkPath, target);
    code = CHANGETRACKER_NOTOPEN;
  } else {
    code = ChangeTracker_Open(target, top->fileName, handle->openFlags, top->capacity, &tracker);
    if (code != CHANGETRACKER_OK) {
      LogInfo("KESTOR-LIB_BLOCKTRACK   : %s: Failed to resume change tracker from %s.\n", kFn,
              target);
    }
  }
  error = Kestor_ChangeTrackErrorToKestor(code);
  // Only an opened tracker is installed and named; from then on the result is that of the
  // descriptor write.
  if (code == CHANGETRACKER_OK) {
    InstallTracker(handle, tracker);
    error = SetTrackPath(handle, target);
  }
  free(target);
  DiskChainFreeInfo(info);
  return error;
}

void KestorBlockTrackMark(KestorHandle *handle, uint64_t startSector, uint64_t numSectors) {
  // This check spares writes to untracked disks the mutex. The acquire load pairs with the release
  // stores made when a tracker is installed or taken.
  if (!handle->tracked.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard<std::mutex> lock(handle->trackerLock);
  // The pointer is tested again because the tracker may have been taken between the flag check and
  // the lock.
  if (handle->changeTracker != nullptr) {
    ChangeTracker_MarkChanged(handle->changeTracker, startSector, numSectors);
  }
}

void KestorBlockTrackFlush(KestorHandle *handle) {
  if (!handle->tracked.load(std::memory_order_acquire)) {
    return;
  }
  // Holding the lock through the flush keeps the tracker from being taken and closed midway; marks
  // from other threads wait meanwhile.
  std::lock_guard<std::mutex> lock(handle->trackerLock);
  if (handle->changeTracker != nullptr) {
    ChangeTracker_Flush(handle->changeTracker, false);
  }
}

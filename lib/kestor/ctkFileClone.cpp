/*
 * The tracking file of a renamed or cloned disk: moves and copies under the new disk's name.
 */
#include <cstdlib>

#include "file/file.h"
#include "kestor/ctkFileInt.h"
#include "kestor/kestorCreateObject.h"
#include "log/log.h"

#include "win32/winCrtPoison.h"

namespace {

/* Copies the open file whole to `target`, created like the disk's files, and opens the copy
 * without demanding cleanliness; a failure deletes the target again. */
ChangeTrackerError CopyAndOpen(FileIODesc *file, uint64_t capacity, const char *target,
                               const char *newDiskPath, ChangeTracker **out) {
  const char *function = "ChangeTrackerCloneFD";
  if ((KestorCreateObjectWithHint(target, newDiskPath, false) & 0xFF) != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CTK   : %s: Failed to create CTK file %s.\n", function, target);
    return CHANGETRACKER_NOTOPEN;
  }
  ChangeTrackerError error = CHANGETRACKER_NOTOPEN;
  // The copy has to begin at the file's first byte, wherever earlier I/O left the position.
  if (FileIO_SetPosition(file, 0, FILEIO_SEEK_BEGIN) != 0 ||
      !File_CopyFromFdToName(file, target, true)) {
    LogInfo("KESTOR-CTK   : %s: Failed to copy to CTK file %s.\n", function, target);
  } else {
    // Opened for writing without demanding cleanliness: the header copied from a file in use says
    // not clean, and a demanding open would replace the copy with a new file without history. The
    // copy keeps the UUID and epochs of its source as long as the capacity equals the one in its
    // header.
    error = ChangeTrackerOpen(target, newDiskPath, 0, capacity, false, out);
  }
  if (error != CHANGETRACKER_OK) {
    File_RemoveFile(target);
  }
  return error;
}

}  // namespace

ChangeTrackerError ChangeTracker_Rename(ChangeTracker *tracker, const char *newDiskPath) {
  if (tracker->path == nullptr) {
    return CHANGETRACKER_OK;
  }
  char *newPath = ChangeTracker_FileName(newDiskPath);
  if (File_PathExists(newPath)) {
    if (File_PathsAreSameFile(tracker->path, newPath)) {
      // The new name is this file: a move onto itself could only lose it.
      free(newPath);
      return CHANGETRACKER_OK;
    }
    ChangeTrackerLogClobber("ChangeTracker_Rename", newPath);
  }
  bool wasOpen = FileIO_DescIsOpen(&tracker->fd);
  ChangeTrackerError error = CHANGETRACKER_OK;
  // A failed close skips the move but still reaches the reopening below.
  if (wasOpen && FileIO_CloseDesc(&tracker->fd) != FILEIO_SUCCESS) {
    error = CHANGETRACKER_RENAME;
  } else if (File_MoveOrCopy(tracker->path, newPath, nullptr)) {
    free(tracker->path);
    // The tracker takes over the string; clearing newPath then turns the free that follows into a
    // no-op.
    tracker->path = newPath;
    newPath = nullptr;
  } else {
    error = CHANGETRACKER_RENAME;
  }
  free(newPath);
  // The file is open again wherever it now is, so that a failed move leaves the tracker usable.
  if (wasOpen && FileIO_OpenPath(&tracker->fd, tracker->path, ChangeTrackerAccess(tracker),
                                 FILEIO_OPEN) != FILEIO_SUCCESS) {
    // This can be returned after a move that worked: the tracker's path then already names the new
    // place, but the file is not open.
    error = CHANGETRACKER_RENAME;
  }
  return error;
}

ChangeTrackerError ChangeTrackerCloneFD(FileIODesc *file, uint64_t capacity, uint64_t blockSize,
                                        const char *newDiskPath, ChangeTracker **out) {
  char *target = ChangeTracker_FileName(newDiskPath);
  if (File_PathExists(target)) {
    ChangeTrackerLogClobber("ChangeTrackerCloneFD", target);
  }
  // A closed descriptor, as a tracker without a file has, leaves nothing to copy: the clone then
  // starts without history, and only in that case does blockSize matter.
  ChangeTrackerError error =
      FileIO_DescIsOpen(file) ? CopyAndOpen(file, capacity, target, newDiskPath, out)
                              : ChangeTracker_Create(target, newDiskPath, capacity, blockSize, out);
  free(target);
  return error;
}

ChangeTrackerError ChangeTracker_Clone(ChangeTracker *tracker, const char *newDiskPath,
                                       ChangeTracker **out) {
  // Marks still in memory are synced first, or the copy would miss them. Read-only trackers hold
  // no maps and those without a path have no file, so neither has anything to flush.
  if (!tracker->readOnly && tracker->path != nullptr) {
    ChangeTrackerError error = ChangeTrackerFlushNow(tracker);
    if (error != CHANGETRACKER_OK) {
      return error;
    }
  }
  return ChangeTrackerCloneFD(&tracker->fd, tracker->capacity, tracker->blockSize, newDiskPath,
                              out);
}

ChangeTrackerError ChangeTracker_CloneFile(const char *trackingPath, uint64_t capacity,
                                           uint64_t blockSize, const char *newDiskPath,
                                           ChangeTracker **out) {
  FileIODesc file;
  FileIO_ResetDesc(&file);
  if (FileIO_OpenPath(&file, trackingPath, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN) !=
      FILEIO_SUCCESS) {
    LogInfo("KESTOR-CTK   : %s: Failed to open CTK file %s.\n", "ChangeTracker_CloneFile",
            trackingPath);
    return CHANGETRACKER_NOTOPEN;
  }
  ChangeTrackerError error = ChangeTrackerCloneFD(&file, capacity, blockSize, newDiskPath, out);
  // Closes only the source, after success and failure alike; the new tracker has a descriptor of
  // its own.
  FileIO_CloseDesc(&file);
  return error;
}

/*
 * The tracking file: its name, creation, open, marks, close and deletion.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/ctkFileInt.h"
#include "kestor/kestorCreateObject.h"
#include "kestor/kestorOpenFlags.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"
#include "user/uuid.h"

#include "win32/winCrtPoison.h"

namespace {

/* The largest map, in bytes, that a block size may give. */
constexpr uint64_t kMaxMapBytes = 0x40000;
/* Capacities up to this many sectors (rounded down to 1024) keep the smallest block size. */
constexpr uint64_t kSmallDiskSectors = 0x10000000;

// One map byte covers 8 blocks and the division rounds down, so a capacity slightly past the limit
// still passes: with blocks of 128 sectors a byte covers 1024 sectors, and the largest capacity
// that fits is 0x100003FF. blockSize must not be 0.
bool MapTooBig(uint64_t capacity, uint64_t blockSize) {
  return capacity / (blockSize * 8) > kMaxMapBytes;
}

uint32_t HeaderU32(const ChangeTracker *tracker, uint32_t offset) {
  uint32_t value;
  memcpy(&value, tracker->header + offset, sizeof value);
  return value;
}

uint64_t HeaderU64(const ChangeTracker *tracker, uint32_t offset) {
  uint64_t value;
  memcpy(&value, tracker->header + offset, sizeof value);
  return value;
}

/* Creates the file of a new tracker: sized for its blocks, header written not clean. A failure
 * past the creation closes and deletes the file again. */
ChangeTrackerError InitOnDisk(ChangeTracker *tracker, const char *diskPath) {
  const char *step = "create";
  ChangeTrackerError error = CHANGETRACKER_NOTOPEN;
  if ((KestorCreateObjectWithHint(tracker->path, diskPath, false) & 0xFF) == KESTOR_SUCCESS) {
    step = "open";
    if (FileIO_OpenPath(&tracker->fd, tracker->path, ChangeTrackerAccess(tracker), FILEIO_OPEN) ==
        FILEIO_SUCCESS) {
      step = "set size of";
      error = CHANGETRACKER_IO;
      if (FileIO_SetLength(&tracker->fd, ChangeTrackerFileSize(tracker->numBlocks))) {
        step = "update header of";
        // Written as not clean, so that unless ChangeTracker_Close completes, the next open that
        // demands cleanliness starts over instead of relying on entries that may lack marks.
        error = ChangeTrackerWriteHeader(tracker, false);
      }
    }
    if (error != CHANGETRACKER_OK) {
      FileIO_CloseDesc(&tracker->fd);
      File_RemoveFile(tracker->path);
    }
  }
  if (error != CHANGETRACKER_OK) {
    LogInfo("KESTOR-CTK   : %s: Failed to %s tracker file \"%s\".\n", "ChangeTrackerInitOnDisk",
            step, tracker->path);
  }
  return error;
}

/* Whether the header describes a tracking file of this size that can be trusted. */
bool HeaderIsSound(ChangeTracker *tracker) {
  uint64_t capacity = HeaderU64(tracker, CTK_OFF_CAPACITY);
  uint32_t blockSize = HeaderU32(tracker, CTK_OFF_BLOCK_SIZE);
  uint32_t numBlocks = HeaderU32(tracker, CTK_OFF_NUM_BLOCKS);
  // The block size is tested before the division that uses it. The count must be the capacity
  // rounded up and the length must match exactly: 1000 sectors in blocks of 128 need 8 entries, so
  // the file is the header plus 32 bytes; a longer file fails too.
  return HeaderU32(tracker, CTK_OFF_HEADER_SIZE) == CHANGETRACKER_HEADER_SIZE && blockSize != 0 &&
         (capacity + blockSize - 1) / blockSize == numBlocks &&
         FileIO_LengthOf(&tracker->fd) == static_cast<int64_t>(ChangeTrackerFileSize(numBlocks));
}

/* Steps 3 and 4 of the open: read and check the header and take the tracker's state from it. */
ChangeTrackerError ReadHeader(ChangeTracker *tracker, uint64_t capacity, bool demandClean) {
  ChangeTrackerError error = CHANGETRACKER_OK;
  FileIOStatus status = FileIO_ReadAt(&tracker->fd, tracker->header, CHANGETRACKER_HEADER_SIZE, 0);
  if (status == FILEIO_EOF) {
    // Shorter than a header: not a tracking file that an I/O error damaged, but no file at all.
    error = CHANGETRACKER_NEEDREINIT;
  } else if (status != FILEIO_SUCCESS) {
    error = CHANGETRACKER_IO;
  } else if (HeaderU32(tracker, CTK_OFF_MAGIC) != CTK_MAGIC) {
    error = CHANGETRACKER_INVSIGNATURE;
  } else if (HeaderU32(tracker, CTK_OFF_VERSION) > CTK_VERSION) {
    error = CHANGETRACKER_UNKNOWNVERSION;
  } else if (!HeaderIsSound(tracker)) {
    // A block size of 0, a block count that does not cover the capacity or a file that does not
    // hold every entry would send marks and syncs outside the map or the file.
    error = CHANGETRACKER_NEEDREINIT;
  } else if (demandClean && (HeaderU32(tracker, CTK_OFF_STATE) & (CTK_STATE_CLEAN |
                                                                   CTK_STATE_IN_USE)) !=
                                CTK_STATE_CLEAN) {
    // Bits 0 and 1 of the state must together read 1, clean and not in use; 0, 2 and 3 all end
    // here. The higher bits are not looked at.
    error = CHANGETRACKER_NEEDREINIT;
  }
  if (error != CHANGETRACKER_OK) {
    LogInfo("KESTOR-CTK   : Could not open change tracking file \"%s\": %s.\n", tracker->path,
            ChangeTracker_ErrorMsg(error));
    // A failure found by the checks above leaves the descriptor closed; the capacity mismatch
    // further down returns with it open, and ChangeTrackerOpen closes it.
    FileIO_CloseDesc(&tracker->fd);
    char *leftover = Str_AllocFormatOrPanic(nullptr, "%s-tmp", tracker->path);
    File_RemoveFileIfPresent(leftover);
    free(leftover);
    return error;
  }
  tracker->blockSize = HeaderU32(tracker, CTK_OFF_BLOCK_SIZE);
  char *uuid = Uuid_FormatSpaced(tracker->header + CTK_OFF_UUID);
  Str_CopyOrPanic(tracker->changeUuid, uuid, sizeof tracker->changeUuid);
  free(uuid);
  tracker->currentEpoch = HeaderU32(tracker, CTK_OFF_EPOCH);
  // With both epochs equal to the file's, the map that the open then starts in this epoch is not
  // older than the last flush, so CollectMarks includes it.
  tracker->lastFlushedEpoch = tracker->currentEpoch;
  tracker->lastChangeEpoch = HeaderU32(tracker, CTK_OFF_LAST_CHANGE);
  tracker->numBlocks = HeaderU32(tracker, CTK_OFF_NUM_BLOCKS);
  tracker->capacity = HeaderU64(tracker, CTK_OFF_CAPACITY);
  if (tracker->capacity != capacity) {
    LogInfo("KESTOR-CTK   : Change tracking info size mismatch. Need re-init\n");
    return CHANGETRACKER_NEEDREINIT;
  }
  if (!tracker->readOnly) {
    // The file is in use from now on: a crash before the close must leave it unclean.
    error = ChangeTrackerWriteHeader(tracker, false);
  }
  return error;
}

}  // namespace

ChangeTracker *ChangeTrackerAlloc(const char *path) {
  // The zeroed header matters: ChangeTrackerWriteHeader carries state bits 2 to 31 over from it,
  // so a new file starts with them clear.
  auto *tracker = static_cast<ChangeTracker *>(Util_MustCalloc(1, sizeof(ChangeTracker)));
  tracker->path = Util_MustStrdup(path);
  FileIO_ResetDesc(&tracker->fd);
  tracker->flushCountdown = CTK_FLUSH_COUNTDOWN;
  return tracker;
}

void ChangeTrackerFree(ChangeTracker *tracker) {
  if (FileIO_DescIsOpen(&tracker->fd)) {
    FileIO_CloseDesc(&tracker->fd);
  }
  ChangeMapFreeList(tracker->maps);
  free(tracker->path);
  free(tracker);
}

ChangeMap *ChangeMapAlloc(const ChangeTracker *tracker, uint32_t epoch) {
  BitVector *bits = BitVector_Alloc(tracker->numBlocks);
  if (bits == nullptr) {
    return nullptr;
  }
  auto *map = static_cast<ChangeMap *>(calloc(1, sizeof(ChangeMap)));
  if (map == nullptr) {
    BitVector_Free(bits);
    return nullptr;
  }
  map->capacity = tracker->capacity;
  map->blockSize = tracker->blockSize;
  map->epoch = epoch;
  map->bits = bits;
  return map;
}

void ChangeMapFreeList(ChangeMap *maps) {
  while (maps != nullptr) {
    ChangeMap *next = maps->next;
    BitVector_Free(maps->bits);
    free(maps);
    maps = next;
  }
}

void ChangeTrackerSetMap(ChangeTracker *tracker, ChangeMap *fresh) {
  ChangeMap *old = tracker->maps;
  // ChangeTrackerFlushNow passes the newest map itself when it could not allocate another; then
  // only the maps behind it are freed. A map from further down the list must not be passed, as it
  // would be freed with the rest.
  if (old == fresh) {
    old = fresh->next;
  }
  fresh->next = nullptr;
  ChangeMapFreeList(old);
  tracker->maps = fresh;
}

bool ChangeTrackerFitBlockSize(uint64_t capacity, uint64_t *blockSize) {
  // Doubling keeps the new size a whole multiple of the old one, which Reblock needs to merge
  // entries in groups. For 0x30000000 sectors, 128 gives 0xC0000 map bytes and 256 gives 0x60000,
  // both too many; 512 gives 0x30000 and stays. The size must not start at 0.
  while (MapTooBig(capacity, *blockSize)) {
    *blockSize *= 2;
  }
  return *blockSize <= UINT32_MAX;
}

ChangeTrackerError ChangeTrackerBlockSize(uint64_t capacity, uint64_t requested,
                                          uint64_t *blockSize) {
  if (requested != 0) {
    if (requested < CTK_MIN_BLOCK_SIZE) {
      requested = CTK_MIN_BLOCK_SIZE;
      LogInfo("KESTOR-CTK   : Rounding block size up to minimum of %I64d sectors.\n",
              static_cast<int64_t>(requested));
    }
    // The 32-bit test comes first, so the multiplication in MapTooBig cannot overflow. A requested
    // size whose map is too big is refused, not enlarged.
    if (requested > UINT32_MAX || MapTooBig(capacity, requested)) {
      return CHANGETRACKER_MAPTOOBIG;
    }
    *blockSize = requested;
    return CHANGETRACKER_OK;
  }
  uint64_t size = CTK_MIN_BLOCK_SIZE;
  // Rounding down to 1024 sectors matches the division in MapTooBig: 0x100003FF sectors still keep
  // blocks of 128, while 0x10000400 go on to 256.
  if ((capacity & ~uint64_t{1023}) > kSmallDiskSectors) {
    size *= 2;
    if (!ChangeTrackerFitBlockSize(capacity, &size)) {
      return CHANGETRACKER_MAPTOOBIG;
    }
  }
  LogInfo("KESTOR-CTK   : Auto blocksize for size %I64d is %I64d.\n",
          static_cast<int64_t>(capacity), static_cast<int64_t>(size));
  *blockSize = size;
  return CHANGETRACKER_OK;
}

// Rounds up without first adding to the capacity, which could overflow near the 64-bit limit: 1000
// sectors in blocks of 128 give 7 plus 1 for the rest. For a block size that passes MapTooBig the
// count is at most 2097160, so the cast loses nothing.
uint32_t ChangeTrackerNumBlocks(uint64_t capacity, uint64_t blockSize) {
  return static_cast<uint32_t>(capacity / blockSize + (capacity % blockSize != 0 ? 1 : 0));
}

// The 64-bit factor keeps the product from wrapping. HeaderIsSound passes a count read from the
// file, and 0x40000000 entries would come to 0 bytes in 32 bits.
uint64_t ChangeTrackerFileSize(uint32_t numBlocks) {
  return CHANGETRACKER_HEADER_SIZE + uint64_t{4} * numBlocks;
}

uint32_t ChangeTrackerAccess(const ChangeTracker *tracker) {
  return tracker->readOnly ? FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_LOCKED
                           : FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
}

void ChangeTrackerLogIoFailure(const char *what, uint64_t offset, uint32_t length,
                               const char *path) {
  LogInfo("KESTOR-CTK   : %s to offset %I64u, len %u on \"%s\" failed.\n", what, offset, length,
          path);
}

void ChangeTrackerLogClobber(const char *function, const char *path) {
  LogInfo("KESTOR-CTK   : %s: clobbering leftover CTK file %s\n", function, path);
}

char *ChangeTracker_FileName(const char *diskPath) {
  const char *base = diskPath;
  for (const char *p = diskPath; *p != '\0'; p++) {
    // Only a dot after the last separator starts the extension: "a.b\disk" becomes "a.b\disk-ctk",
    // and "a.b\disk.x" becomes "a.b\disk-ctk.x".
    if (*p == '\\' || *p == '/') {
      base = p + 1;
    }
  }
  const char *dot = strrchr(base, '.');
  size_t stem = dot != nullptr ? static_cast<size_t>(dot - diskPath) : strlen(diskPath);
  return Str_AllocFormatOrPanic(nullptr, "%.*s-ctk%s", static_cast<int32_t>(stem), diskPath,
                                dot != nullptr ? dot : "");
}

ChangeTrackerError ChangeTracker_Create(const char *trackingPath, const char *diskPath,
                                        uint64_t capacity, uint64_t blockSize,
                                        ChangeTracker **out) {
  uint64_t size = 0;
  ChangeTrackerError error = ChangeTrackerBlockSize(capacity, blockSize, &size);
  if (error != CHANGETRACKER_OK) {
    return error;
  }
  ChangeTracker *tracker = ChangeTrackerAlloc(trackingPath);
  tracker->capacity = capacity;
  tracker->blockSize = size;
  tracker->numBlocks = ChangeTrackerNumBlocks(capacity, size);
  char *uuid = Uuid_NewRandomText();
  Str_CopyOrPanic(tracker->changeUuid, uuid, sizeof tracker->changeUuid);
  free(uuid);
  tracker->maps = ChangeMapAlloc(tracker, 0);
  if (tracker->maps == nullptr) {
    ChangeTrackerFree(tracker);
    return CHANGETRACKER_NOMEM;
  }
  // Entries are stamped from epoch 1 on, because the sync uses 0 for a block without a mark. This
  // has to be set before InitOnDisk, which stores it in the header. The map's epoch 0 equals
  // lastFlushedEpoch, still 0 from the allocation, so the first sync includes it.
  tracker->currentEpoch = 1;
  if (trackingPath != nullptr && (error = InitOnDisk(tracker, diskPath)) != CHANGETRACKER_OK) {
    ChangeTrackerFree(tracker);
    return error;
  }
  *out = tracker;
  return CHANGETRACKER_OK;
}

ChangeTrackerError ChangeTrackerOpen(const char *trackingPath, const char *diskPath,
                                     uint32_t openFlags, uint64_t capacity, bool demandClean,
                                     ChangeTracker **out) {
  ChangeTracker *tracker = ChangeTrackerAlloc(trackingPath);
  tracker->readOnly = (openFlags & (OPEN_NOIO | OPEN_RDONLY)) != 0;
  ChangeTrackerError error;
  FileIOStatus status =
      FileIO_OpenPath(&tracker->fd, trackingPath, ChangeTrackerAccess(tracker), FILEIO_OPEN);
  if (status == FILEIO_NOT_FOUND) {
    LogInfo("KESTOR-CTK   : %s: Change tracking file %s is missing.\n", "ChangeTracker_Open",
            trackingPath);
    error = CHANGETRACKER_NEEDREINIT;
  } else if (status != FILEIO_SUCCESS) {
    LogInfo("KESTOR-CTK   : %s: Could not open tracking file %s (%d).\n", "ChangeTracker_Open",
            trackingPath, static_cast<int32_t>(status));
    error = CHANGETRACKER_NOTOPEN;
  } else {
    error = ReadHeader(tracker, capacity, demandClean && (openFlags & OPEN_NOIO) == 0);
  }
  // Only these two results lead to a new file. IO, NOTOPEN and UNKNOWNVERSION go back to the
  // caller with the file left in place, so one written in a later format is not replaced.
  if (error == CHANGETRACKER_INVSIGNATURE || error == CHANGETRACKER_NEEDREINIT) {
    // A read-only open cannot rewrite the file, so it succeeds with a tracker that is marked
    // unclean and has no maps.
    if (tracker->readOnly) {
      LogInfo("KESTOR-CTK   : Change tracking info is unclean. Queries will fail.\n");
      if (FileIO_DescIsOpen(&tracker->fd)) {
        FileIO_CloseDesc(&tracker->fd);
      }
      tracker->unclean = 1;
      *out = tracker;
      return CHANGETRACKER_OK;
    }
    LogInfo("KESTOR-CTK   : Change tracking invalid; reinitializing.\n");
    // Closes the file before it is created anew under the same path. The new tracker gets another
    // UUID, an automatic block size and epoch 1, so the earlier history is gone.
    ChangeTrackerFree(tracker);
    return ChangeTracker_Create(trackingPath, diskPath, capacity, 0, out);
  }
  if (error == CHANGETRACKER_OK && !tracker->readOnly) {
    // Read-only trackers get no map, which makes ChangeTracker_MarkChanged do nothing for them.
    // With 5 in the header, the map starts in epoch 5 and its marks are recorded as 6, apart from
    // those already in the file.
    tracker->maps = ChangeMapAlloc(tracker, tracker->currentEpoch);
    error = tracker->maps != nullptr ? CHANGETRACKER_OK : CHANGETRACKER_NOMEM;
    tracker->currentEpoch++;
  }
  if (error != CHANGETRACKER_OK) {
    ChangeTrackerFree(tracker);
    return error;
  }
  *out = tracker;
  return CHANGETRACKER_OK;
}

ChangeTrackerError ChangeTracker_Open(const char *trackingPath, const char *diskPath,
                                      uint32_t openFlags, uint64_t capacity, ChangeTracker **out) {
  return ChangeTrackerOpen(trackingPath, diskPath, openFlags, capacity, true, out);
}

void ChangeTracker_MarkChanged(ChangeTracker *tracker, uint64_t startSector, uint64_t numSectors) {
  if (tracker == nullptr || tracker->maps == nullptr || numSectors == 0 ||
      startSector >= tracker->capacity) {
    return;
  }
  // Sectors past the capacity are clipped: the map has one bit per block of the disk.
  uint64_t end = numSectors > tracker->capacity - startSector ? tracker->capacity
                                                              : startSector + numSectors;
  ChangeMap *map = tracker->maps;
  uint64_t first = startSector / tracker->blockSize;
  // With blocks of 128, 60 sectors from sector 100 end at 160 and mark blocks 0 and 1. Using end -
  // 1 keeps a range that stops on a boundary, such as sectors 0 to 127, from marking the block
  // after it.
  uint64_t last = std::min<uint64_t>((end - 1) / tracker->blockSize, map->bits->numBits - 1);
  if (first > last) {
    return;
  }
  map->numSet += static_cast<uint32_t>(BitVector_AssignRange(
      map->bits, static_cast<uint32_t>(first), static_cast<uint32_t>(last - first + 1), true));
}

ChangeTrackerError ChangeTracker_Close(ChangeTracker *tracker) {
  if (tracker == nullptr) {
    return CHANGETRACKER_OK;
  }
  ChangeTrackerError error = CHANGETRACKER_OK;
  if (!tracker->readOnly && tracker->path != nullptr) {
    uint32_t changed = 0;
    error = ChangeTrackerSyncToDisk(tracker, &changed);
    if (error == CHANGETRACKER_OK) {
      tracker->lastFlushedEpoch = tracker->currentEpoch;
      if (changed != 0) {
        tracker->lastChangeEpoch = tracker->currentEpoch;
      }
      // The clean bit goes in last, once the entries are written, and ChangeTrackerWriteHeader
      // flushes before and after it. If the sync fails, the header still says not clean and the
      // next open that demands cleanliness starts over.
      error = ChangeTrackerWriteHeader(tracker, true);
    }
    if (error != CHANGETRACKER_OK) {
      LogInfo("KESTOR-CTK   : Could not flush change tracking info into file \"%s\".\n",
              tracker->path);
    }
  }
  // The tracker is gone whether or not the writes succeeded, so the caller must not use it after
  // an error either.
  ChangeTrackerFree(tracker);
  return error;
}

ChangeTrackerError ChangeTracker_Unlink(ChangeTracker *tracker, const char *path) {
  // Copied first, because freeing the tracker below frees its path, and the argument may point at
  // that same text.
  char *target = Util_MustStrdup(path != nullptr ? path
                                 : tracker != nullptr ? tracker->path
                                                      : nullptr);
  if (tracker != nullptr) {
    ChangeTrackerFree(tracker);
  }
  ChangeTrackerError error = CHANGETRACKER_OK;
  // A failed removal is an error only if the file is still there, so deleting a missing file
  // succeeds.
  if (target != nullptr && File_RemoveFile(target) != 0 && File_PathExists(target)) {
    LogInfo("KESTOR-CTK   : Could not unlink tracking file \"%s\".\n", target);
    error = CHANGETRACKER_CTKUNLINK;
  }
  free(target);
  return error;
}

/*
 * The tracking file's header and entries: header writes, the sync of the change maps into the
 * entries, the flush with its new epoch, and the resize with its reblocking.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kestor/ctkFileInt.h"
#include "log/log.h"
#include "public/verify.h"
#include "user/uuid.h"

#include "win32/winCrtPoison.h"

namespace {

void PutU32(uint8_t *header, uint32_t offset, uint32_t value) {
  memcpy(header + offset, &value, sizeof value);
}

uint64_t EntryOffset(uint64_t block) {
  return CHANGETRACKER_HEADER_SIZE + 4 * block;
}

ChangeTrackerError ReadEntries(ChangeTracker *tracker, uint32_t *entries, uint32_t count,
                               uint64_t firstBlock) {
  if (FileIO_ReadAt(&tracker->fd, entries, size_t{4} * count, EntryOffset(firstBlock)) !=
      FILEIO_SUCCESS) {
    ChangeTrackerLogIoFailure("Read", EntryOffset(firstBlock), 4 * count, tracker->path);
    return CHANGETRACKER_IO;
  }
  return CHANGETRACKER_OK;
}

ChangeTrackerError WriteEntries(ChangeTracker *tracker, const uint32_t *entries, uint32_t count,
                                uint64_t firstBlock) {
  if (FileIO_WriteAt(&tracker->fd, entries, size_t{4} * count, EntryOffset(firstBlock)) !=
      FILEIO_SUCCESS) {
    ChangeTrackerLogIoFailure("Write", EntryOffset(firstBlock), 4 * count, tracker->path);
    return CHANGETRACKER_IO;
  }
  return CHANGETRACKER_OK;
}

/* Sets fresh[b - first] to the current epoch for every block b of [first, first + count) that a
 * map taken by the sync has marked; true when there was one. */
bool CollectMarks(const ChangeTracker *tracker, uint32_t first, uint32_t count, uint32_t *fresh) {
  bool any = false;
  for (const ChangeMap *map = tracker->maps; map != nullptr; map = map->next) {
    if (map->epoch < tracker->lastFlushedEpoch) {
      continue;
    }
    uint32_t runFirst = 0;
    uint32_t runLength = 0;
    for (uint32_t at = first;
         BitVector_FindRun(map->bits, at, true, &runFirst, &runLength) && runFirst < first + count;
         at = runFirst + runLength) {
      uint32_t end = std::min(runFirst + runLength, first + count);
      std::fill(fresh + (runFirst - first), fresh + (end - first), tracker->currentEpoch);
      any = true;
    }
  }
  return any;
}

/*
 * Merges the old entries into one per `factor` blocks, each the newest of its group, in place
 * from the front (a group's new entries never reach the old entries of the next group), then
 * zeros the old entries that the groups did not overwrite.
 */
ChangeTrackerError Reblock(ChangeTracker *tracker, uint64_t newBlockSize) {
  if (newBlockSize <= tracker->blockSize) {
    NOT_IMPLEMENTED();
  }
  uint64_t factor = newBlockSize / tracker->blockSize;
  uint64_t groupEntries = CTK_CHUNK_ENTRIES * factor;
  auto *buffer = static_cast<uint32_t *>(malloc(groupEntries * 4));
  if (buffer == nullptr) {
    return CHANGETRACKER_NOMEM;
  }
  ChangeTrackerError error = CHANGETRACKER_OK;
  uint64_t written = 0;
  for (uint64_t start = 0; start < tracker->numBlocks && error == CHANGETRACKER_OK;
       start += groupEntries) {
    auto count = static_cast<uint32_t>(std::min<uint64_t>(groupEntries, tracker->numBlocks - start));
    std::fill(buffer + count, buffer + groupEntries, 0);
    error = ReadEntries(tracker, buffer, count, start);
    if (error == CHANGETRACKER_OK) {
      for (uint32_t k = 0; k < CTK_CHUNK_ENTRIES; k++) {
        buffer[k] = *std::max_element(buffer + k * factor, buffer + (k + 1) * factor);
      }
      error = WriteEntries(tracker, buffer, CTK_CHUNK_ENTRIES, start / factor);
      written = start / factor + CTK_CHUNK_ENTRIES;
    }
  }
  std::fill(buffer, buffer + CTK_CHUNK_ENTRIES, 0);
  for (uint64_t at = written; at < tracker->numBlocks && error == CHANGETRACKER_OK;
       at += CTK_CHUNK_ENTRIES) {
    auto count = static_cast<uint32_t>(std::min<uint64_t>(CTK_CHUNK_ENTRIES, tracker->numBlocks - at));
    error = WriteEntries(tracker, buffer, count, at);
  }
  free(buffer);
  return error;
}

}  // namespace

ChangeTrackerError ChangeTrackerWriteHeader(ChangeTracker *tracker, bool clean) {
  uint8_t *header = tracker->header;
  uint32_t state;
  memcpy(&state, header + CTK_OFF_STATE, sizeof state);
  state = (state & ~(CTK_STATE_CLEAN | CTK_STATE_IN_USE)) | (clean ? CTK_STATE_CLEAN : 0);
  memset(header, 0, CHANGETRACKER_HEADER_SIZE);
  PutU32(header, CTK_OFF_MAGIC, CTK_MAGIC);
  PutU32(header, CTK_OFF_VERSION, CTK_VERSION);
  PutU32(header, CTK_OFF_HEADER_SIZE, CHANGETRACKER_HEADER_SIZE);
  memcpy(header + CTK_OFF_CAPACITY, &tracker->capacity, sizeof tracker->capacity);
  PutU32(header, CTK_OFF_EPOCH, tracker->currentEpoch);
  PutU32(header, CTK_OFF_LAST_CHANGE, tracker->lastChangeEpoch);
  PutU32(header, CTK_OFF_STATE, state);
  PutU32(header, CTK_OFF_BLOCK_SIZE, static_cast<uint32_t>(tracker->blockSize));
  PutU32(header, CTK_OFF_NUM_BLOCKS, tracker->numBlocks);
  Uuid_ParseSpaced(header + CTK_OFF_UUID, tracker->changeUuid);
  if (FileIO_FlushToDisk(&tracker->fd) != FILEIO_SUCCESS) {
    return CHANGETRACKER_IO;
  }
  if (FileIO_WriteAt(&tracker->fd, header, CHANGETRACKER_HEADER_SIZE, 0) != FILEIO_SUCCESS) {
    ChangeTrackerLogIoFailure("Write", 0, CHANGETRACKER_HEADER_SIZE, tracker->path);
    return CHANGETRACKER_IO;
  }
  return FileIO_FlushToDisk(&tracker->fd) == FILEIO_SUCCESS ? CHANGETRACKER_OK : CHANGETRACKER_IO;
}

ChangeTrackerError ChangeTrackerSyncToDisk(ChangeTracker *tracker, uint32_t *changed) {
  *changed = 0;
  auto *fresh = static_cast<uint32_t *>(malloc(CTK_CHUNK_ENTRIES * 4));
  auto *entries = static_cast<uint32_t *>(malloc(CTK_CHUNK_ENTRIES * 4));
  ChangeTrackerError error =
      fresh != nullptr && entries != nullptr ? CHANGETRACKER_OK : CHANGETRACKER_NOMEM;
  for (uint32_t first = 0; first < tracker->numBlocks && error == CHANGETRACKER_OK;
       first += CTK_CHUNK_ENTRIES) {
    uint32_t count = std::min(CTK_CHUNK_ENTRIES, tracker->numBlocks - first);
    std::fill(fresh, fresh + count, 0);
    if (!CollectMarks(tracker, first, count, fresh) ||
        (error = ReadEntries(tracker, entries, count, first)) != CHANGETRACKER_OK) {
      continue;
    }
    uint32_t raised = 0;
    for (uint32_t k = 0; k < count; k++) {
      if (fresh[k] != 0 && entries[k] != fresh[k]) {
        entries[k] = fresh[k];
        raised++;
      }
    }
    if (raised != 0 && (error = WriteEntries(tracker, entries, count, first)) == CHANGETRACKER_OK) {
      *changed += raised;
    }
  }
  free(fresh);
  free(entries);
  return error;
}

ChangeTrackerError ChangeTrackerFlushNow(ChangeTracker *tracker) {
  tracker->flushCountdown = CTK_FLUSH_COUNTDOWN;
  uint32_t changed = 0;
  ChangeTrackerError error = ChangeTrackerSyncToDisk(tracker, &changed);
  if (error != CHANGETRACKER_OK) {
    return error;
  }
  if (changed == 0) {
    // The epochs stay: the newest map keeps the last flushed epoch, so marks made from now on
    // still reach the file at the next sync.
    return ChangeTrackerWriteHeader(tracker, false);
  }
  uint32_t lastFlushed = tracker->lastFlushedEpoch;
  uint32_t lastChange = tracker->lastChangeEpoch;
  tracker->lastFlushedEpoch = tracker->currentEpoch;
  tracker->lastChangeEpoch = tracker->currentEpoch;
  error = ChangeTrackerWriteHeader(tracker, false);
  if (error != CHANGETRACKER_OK) {
    tracker->lastFlushedEpoch = lastFlushed;
    tracker->lastChangeEpoch = lastChange;
    return error;
  }
  // Every mark is in the file now: one empty map of the flushed epoch takes the next ones.
  ChangeMap *fresh = ChangeMapAlloc(tracker, tracker->currentEpoch);
  if (fresh == nullptr) {
    // Without memory for a new map the newest one is emptied and takes the marks instead.
    fresh = tracker->maps;
    BitVector_AssignRange(fresh->bits, 0, fresh->bits->numBits, false);
    fresh->numSet = 0;
    fresh->epoch = tracker->currentEpoch;
    error = CHANGETRACKER_NOMEM;
  }
  ChangeTrackerSetMap(tracker, fresh);
  tracker->currentEpoch++;
  return error;
}

ChangeTrackerError ChangeTracker_Flush(ChangeTracker *tracker, bool force) {
  if (tracker->readOnly || tracker->path == nullptr) {
    return CHANGETRACKER_OK;
  }
  if (force) {
    LogInfo("KESTOR-CTK   : Forcing flush of change info for \"%s\".\n", tracker->path);
  } else {
    if (--tracker->flushCountdown > 0) {
      return CHANGETRACKER_OK;
    }
    LogInfo("KESTOR-CTK   : Periodic flush was triggered for \"%s\".\n", tracker->path);
  }
  return ChangeTrackerFlushNow(tracker);
}

ChangeTrackerError ChangeTracker_Resize(ChangeTracker *tracker, uint64_t newCapacity) {
  ChangeTrackerError error = CHANGETRACKER_OK;
  if (!tracker->readOnly && tracker->path != nullptr &&
      (error = ChangeTrackerFlushNow(tracker)) != CHANGETRACKER_OK) {
    return error;
  }
  uint64_t blockSize = tracker->blockSize;
  if (!ChangeTrackerFitBlockSize(newCapacity, &blockSize)) {
    return CHANGETRACKER_MAPTOOBIG;
  }
  // The map of the new epoch is sized for the new blocks, so that marks past the old number of
  // blocks have room; it is made first so that a shortage changes nothing.
  ChangeTracker resized = *tracker;
  resized.capacity = newCapacity;
  resized.blockSize = blockSize;
  resized.numBlocks = ChangeTrackerNumBlocks(newCapacity, blockSize);
  resized.currentEpoch++;
  resized.lastFlushedEpoch = resized.currentEpoch;
  resized.lastChangeEpoch = resized.currentEpoch;
  ChangeMap *fresh = nullptr;
  if (tracker->maps != nullptr &&
      (fresh = ChangeMapAlloc(&resized, resized.currentEpoch)) == nullptr) {
    return CHANGETRACKER_NOMEM;
  }
  if (tracker->path != nullptr) {
    if (blockSize > tracker->blockSize) {
      if ((error = Reblock(tracker, blockSize)) != CHANGETRACKER_OK) {
        LogInfo("KESTOR-CTK   : Reblocking change info failed: %s.\n",
                ChangeTracker_ErrorMsg(error));
        ChangeMapFreeList(fresh);
        return error;
      }
      LogInfo("KESTOR-CTK   : Resized change tracking block size from %I64d to %I64d\n",
              static_cast<int64_t>(tracker->blockSize), static_cast<int64_t>(blockSize));
    }
    if (!FileIO_SetLength(&resized.fd, ChangeTrackerFileSize(resized.numBlocks))) {
      LogInfo("KESTOR-CTK   : %s: Could not extend tracking info to %d; invalidating.\n",
              "ChangeTracker_Resize", static_cast<int32_t>(resized.numBlocks));
      error = CHANGETRACKER_IO;
    } else {
      error = ChangeTrackerWriteHeader(&resized, false);
    }
    if (error != CHANGETRACKER_OK) {
      ChangeMapFreeList(fresh);
      return error;
    }
  }
  *tracker = resized;
  if (fresh != nullptr) {
    ChangeTrackerSetMap(tracker, fresh);
    tracker->currentEpoch++;
  }
  return CHANGETRACKER_OK;
}

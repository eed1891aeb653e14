/*
 * Changed-block tracking: per block of a disk, the epoch in which the block was last written,
 * kept in a tracking file beside the disk's descriptor ("<base>-ctk.<ext>").
 *
 * A ChangeTracker is the open state of one tracking file. Writes mark blocks in an in-memory
 * change map (one bit per block); the marks reach the file periodically (every 100,000 flush
 * calls), on a forced flush, on resize, on clone and on close, and then only for the 4096-entry
 * chunks that hold marks. The file is clean (state bit 0) only between a proper close and the
 * next writable open, so a crash leaves it unclean and the next writable open re-creates it;
 * a read-only open of an unclean file gives a tracker whose queries must fail (`unclean`).
 * Epochs only grow: each writable open, each flush that changed entries and each resize starts
 * a new one.
 *
 * Ownership: the tracker owns its path, its open file and its maps; ChangeTracker_Close and
 * ChangeTracker_Unlink free it. No lock: a tracker is used by one thread at a time.
 *
 * Tracking file layout (little-endian): a 512-byte header {u32 magic 0xF61972A2, u32 version 1,
 * u32 0, u32 header size 512, u64 capacity in sectors, u32 current epoch, u32 epoch of the last
 * flush that changed entries (or of the last resize), u32 state (bit 0 clean, bit 1 must be 0
 * for a clean file, bits 2-31 kept as read), u32 block size in sectors, u32 number of blocks,
 * 16-byte change UUID, zeros}, then one u32 epoch per block (0: not changed since the file was
 * made). The file is exactly 512 + 4 x blocks bytes long.
 */
#pragma once

#include <cstdint>

#include "file/fileIO.h"
#include "kestor/changeTrackerError.h"

/* The spaced text form of a change UUID and its NUL. */
constexpr uint32_t CHANGETRACKER_UUID_TEXT_SIZE = 48;
constexpr uint32_t CHANGETRACKER_HEADER_SIZE = 512;

struct ChangeMap;

struct ChangeTracker {
  char *path;          /* the tracking file; NULL for a tracker without a file */
  FileIODesc fd;
  uint64_t capacity;   /* sectors */
  uint32_t numBlocks;  /* capacity / blockSize, rounded up */
  uint64_t blockSize;  /* sectors */
  char changeUuid[CHANGETRACKER_UUID_TEXT_SIZE];
  uint32_t currentEpoch;
  uint32_t lastFlushedEpoch;
  uint32_t lastChangeEpoch;
  int32_t flushCountdown;
  uint8_t readOnly;
  uint8_t unclean;     /* found unclean on a read-only disk: queries must fail */
  ChangeMap *maps;     /* newest first; the newest takes the marks of writes */
  uint8_t header[CHANGETRACKER_HEADER_SIZE];
};

/* The tracking file name of a disk file: "-ctk" inserted before the extension. New text. */
char *ChangeTracker_FileName(const char *diskPath);

/*
 * A new tracker and, when a tracking path is given, a new file (created like the disk's files,
 * with the disk path as the permission hint). Block size 0 chooses it from the capacity; a
 * smaller request than 128 sectors is raised to 128, a request whose map would exceed 262,144
 * bytes is MAPTOOBIG.
 */
ChangeTrackerError ChangeTracker_Create(const char *trackingPath, const char *diskPath,
                                        uint64_t capacity, uint64_t blockSize,
                                        ChangeTracker **out);
/*
 * Opens the tracking file for a disk opened with the disk library's open flags (read-only with
 * OPEN_NOIO or OPEN_RDONLY). A missing, unclean, damaged or differently sized file is re-created
 * for a writable disk and gives an unclean tracker for a read-only one; a file of a newer
 * version is UNKNOWNVERSION.
 */
ChangeTrackerError ChangeTracker_Open(const char *trackingPath, const char *diskPath,
                                      uint32_t openFlags, uint64_t capacity, ChangeTracker **out);
/* Marks the blocks of the sectors [start, start + numSectors); sectors past the capacity are
 * not marked. */
void ChangeTracker_MarkChanged(ChangeTracker *tracker, uint64_t startSector, uint64_t numSectors);
/* Writes the marks into the file: at once when forced, else every 100,000th call. Only writable
 * trackers with a file do anything. */
ChangeTrackerError ChangeTracker_Flush(ChangeTracker *tracker, bool force);
/* Flushes, marks the file clean, closes it and frees the tracker (in every case). */
ChangeTrackerError ChangeTracker_Close(ChangeTracker *tracker);
/* Flushes, then fits the file to a new capacity (doubling the block size while the map is too
 * big) and starts a new epoch. */
ChangeTrackerError ChangeTracker_Resize(ChangeTracker *tracker, uint64_t newCapacity);
/* Moves the tracking file to the name of a new disk path. */
ChangeTrackerError ChangeTracker_Rename(ChangeTracker *tracker, const char *newDiskPath);
/* Deletes the given file, or the tracker's, and frees the tracker (which may be NULL). */
ChangeTrackerError ChangeTracker_Unlink(ChangeTracker *tracker, const char *path);
/* A tracker for a new disk whose file is a copy of this one's (flushed first when writable). */
ChangeTrackerError ChangeTracker_Clone(ChangeTracker *tracker, const char *newDiskPath,
                                       ChangeTracker **out);
/* The same from a tracking file by name. */
ChangeTrackerError ChangeTracker_CloneFile(const char *trackingPath, uint64_t capacity,
                                           uint64_t blockSize, const char *newDiskPath,
                                           ChangeTracker **out);
/* The same from an open tracking file; a closed one gives a fresh tracker and file. */
ChangeTrackerError ChangeTrackerCloneFD(FileIODesc *file, uint64_t capacity, uint64_t blockSize,
                                        const char *newDiskPath, ChangeTracker **out);

/*
 * What the tracking file's sources share: the header layout, the change maps and the steps that
 * the open, flush, resize, close and clone paths all take.
 */
#pragma once

#include <cstdint>

#include "kestor/changeTracker.h"
#include "misc/bitVector.h"

constexpr uint32_t CTK_MAGIC = 0xF61972A2;
constexpr uint32_t CTK_VERSION = 1;
constexpr uint32_t CTK_STATE_CLEAN = 0x1;
constexpr uint32_t CTK_STATE_IN_USE = 0x2; /* must be 0 for a clean file */
constexpr int32_t CTK_FLUSH_COUNTDOWN = 100000;
/* Entries per chunk of a sync and per group of a reblock. */
constexpr uint32_t CTK_CHUNK_ENTRIES = 4096;
constexpr uint64_t CTK_MIN_BLOCK_SIZE = 128;

/* Offsets of the header fields. */
constexpr uint32_t CTK_OFF_MAGIC = 0;
constexpr uint32_t CTK_OFF_VERSION = 4;
constexpr uint32_t CTK_OFF_HEADER_SIZE = 12;
constexpr uint32_t CTK_OFF_CAPACITY = 16;
constexpr uint32_t CTK_OFF_EPOCH = 24;
constexpr uint32_t CTK_OFF_LAST_CHANGE = 28;
constexpr uint32_t CTK_OFF_STATE = 32;
constexpr uint32_t CTK_OFF_BLOCK_SIZE = 36;
constexpr uint32_t CTK_OFF_NUM_BLOCKS = 40;
constexpr uint32_t CTK_OFF_UUID = 44;
constexpr uint32_t CTK_UUID_SIZE = 16;

/* The marks of one epoch: one bit per block. */
struct ChangeMap {
  uint64_t capacity;
  uint64_t blockSize;
  uint32_t numSet;
  uint32_t epoch; /* the epoch in which the map started */
  BitVector *bits;
  ChangeMap *next;
};

/* A zeroed tracker with its file closed and a copy of the path (which may be NULL). */
ChangeTracker *ChangeTrackerAlloc(const char *path);
/* Closes the file and frees the maps, the path and the tracker. */
void ChangeTrackerFree(ChangeTracker *tracker);
/* An empty map sized for the tracker's blocks, or NULL when memory is short. */
ChangeMap *ChangeMapAlloc(const ChangeTracker *tracker, uint32_t epoch);
void ChangeMapFreeList(ChangeMap *maps);
/* Replaces every map of the tracker with `fresh`, which takes the marks from now on. */
void ChangeTrackerSetMap(ChangeTracker *tracker, ChangeMap *fresh);

/* The block size rule: MAPTOOBIG when a requested size's map is too big. */
ChangeTrackerError ChangeTrackerBlockSize(uint64_t capacity, uint64_t requested,
                                          uint64_t *blockSize);
/* The block size doubled until the map of `capacity` is small enough; false when it no longer
 * fits the header's 32-bit field. */
bool ChangeTrackerFitBlockSize(uint64_t capacity, uint64_t *blockSize);
uint32_t ChangeTrackerNumBlocks(uint64_t capacity, uint64_t blockSize);
uint64_t ChangeTrackerFileSize(uint32_t numBlocks);
/* The file access of a tracker: read with the file lock when read-only, else read and write. */
uint32_t ChangeTrackerAccess(const ChangeTracker *tracker);

/* "Read" or "Write" of `length` bytes at `offset` failed. */
void ChangeTrackerLogIoFailure(const char *what, uint64_t offset, uint32_t length,
                               const char *path);
/* A file already at a new tracking name is about to be replaced. */
void ChangeTrackerLogClobber(const char *function, const char *path);

/* Fills the header from the tracker (clean bit from the argument, state bits 2-31 kept) and
 * writes it between two flushes to the device: IO on any failure. */
ChangeTrackerError ChangeTrackerWriteHeader(ChangeTracker *tracker, bool clean);
/* Raises the file's entries of marked blocks to the current epoch; *changed counts them. */
ChangeTrackerError ChangeTrackerSyncToDisk(ChangeTracker *tracker, uint32_t *changed);
/* The flush itself, past the countdown: sync, then a new epoch when entries changed. */
ChangeTrackerError ChangeTrackerFlushNow(ChangeTracker *tracker);
/* The open, with cleanliness demanded or not. */
ChangeTrackerError ChangeTrackerOpen(const char *trackingPath, const char *diskPath,
                                     uint32_t openFlags, uint64_t capacity, bool demandClean,
                                     ChangeTracker **out);

/*
 * I/O vectors: one disk I/O as a run of sectors and the memory pieces that hold or receive its
 * bytes.
 *
 * Invariant: the entry lengths from `entries` on sum to at least `numBytes`. A vector from
 * IOVec_New, IOVec_Clone or IOVec_SplitOff is one block holding the header followed by its inline
 * entries (a spare block of misc/spareBlock.h, released only by IOVec_Release); `allocEntries`,
 * when set, is a separate entry array the vector owns. After a split the source's `entries` may
 * point into the middle of the array it started with.
 *
 * The zero marker, an entry {IOVEC_ZERO_MARKER, 0} standing alone as the first entry of a write,
 * means the write has no buffer and all its bytes are zero. Its address is never dereferenced or
 * released; a split keeps the marker in both halves.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uintptr_t IOVEC_ZERO_MARKER = 0xF0F0;

struct IOVecEntry {
  void *base;
  uint64_t len;
};

struct IOVec {
  int64_t startSector;
  int64_t numSectors;
  uint64_t numBytes; /* sector size times numSectors for a whole I/O */
  uint32_t numEntries;
  bool read;
  IOVecEntry *entries;
  IOVecEntry *allocEntries;
};

/* Room for `numEntries` inline entries; the caller fills the header's I/O fields and entries. */
IOVec *IOVec_New(uint32_t numEntries);
/* A one-entry vector in the caller's storage; it owns nothing and is never released. */
void IOVec_InitSingle(IOVec *vec, IOVecEntry *entry, int64_t startSector, int64_t numSectors,
                      uint32_t sectorSize, void *buffer, bool read);
/*
 * Copies `src` into `dest`, its entries into `inlineEntries` when they fit in `inlineCapacity`,
 * else into an array that `dest->allocEntries` owns (released by the caller with free()).
 */
void IOVec_DuplicateInto(const IOVec *src, uint32_t inlineCapacity, IOVecEntry *inlineEntries,
                         IOVec *dest);
IOVec *IOVec_Clone(const IOVec *vec);
/* A new vector for the first `numSectors` sectors; `vec` keeps the rest. Copies entries only. */
IOVec *IOVec_SplitOff(IOVec *vec, int64_t numSectors, uint32_t sectorSize);
void IOVec_Release(IOVec *vec);

/* Copies the entries' bytes in order until the buffer is full or the entries end. */
void IOVec_GatherToBuf(const IOVecEntry *entries, uint32_t numEntries, void *buffer,
                       size_t bufferLength);
/* Copies the buffer in order into the entries until either ends; a NULL buffer stops the process.
 */
void IOVec_ScatterFromBuf(const void *buffer, size_t bufferLength, const IOVecEntry *entries,
                          uint32_t numEntries);
/* Writes `numBytes` zeros across the entries; entries shorter than that stop the process. */
void IOVec_ZeroFill(IOVec *vec);
/* Whether every byte of every entry (whole entry lengths) is zero; true for no entries. */
bool IOVec_AllZero(const IOVec *vec);
/* Logs the header and entries; `vec` may be NULL. */
void IOVec_Dump(const IOVec *vec);

/*
 * VHDX extents (read only): the chosen header, the region table's BAT and metadata regions, the
 * metadata items, and the replay of the metadata log in memory. All numbers in the file are
 * little-endian, as on this machine; GUIDs are the usual mixed-endian 16 bytes.
 *
 * Ownership and locking: the open extent owns its handle, the chosen header, the replay table
 * (each range's page too), the parent locator item and the copy of the BAT page read last.
 * Nothing else of the record changes after the open and nothing is ever written to the file:
 * every metadata read is one synchronous read through the replay table, every data read
 * completes only its own part of the request's completion record, and only the BAT page copy
 * is guarded, by batLock.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "kestor/vhdExtentInt.h"

constexpr uint64_t VHDX_HEADER1_OFFSET = 0x10000;
constexpr uint64_t VHDX_HEADER2_OFFSET = 0x20000;
constexpr uint32_t VHDX_HEADER_SIZE = 4096;
constexpr uint64_t VHDX_REGION_TABLE_OFFSET = 0x30000;
constexpr uint32_t VHDX_TABLE_SIZE = 0x10000; /* region and metadata tables */
constexpr uint32_t VHDX_LOG_SECTOR = 4096;
constexpr uint32_t VHDX_BAT_PAGE_BYTES = 4096 + 8; /* a page and an entry that crosses its end */

#pragma pack(push, 1)
struct VhdxGuid {
  uint32_t data1;
  uint16_t data2;
  uint16_t data3;
  uint8_t data4[8];
};

struct VhdxHeader {
  uint32_t signature; /* "head" */
  uint32_t checksum;
  uint64_t sequenceNumber;
  VhdxGuid fileWriteGuid;
  VhdxGuid dataWriteGuid;
  VhdxGuid logGuid;
  uint16_t logVersion;
  uint16_t version;
  uint32_t logLength;
  uint64_t logOffset;
  uint8_t reserved[4016];
};
#pragma pack(pop)
static_assert(sizeof(VhdxGuid) == 16);
static_assert(sizeof(VhdxHeader) == VHDX_HEADER_SIZE);
static_assert(offsetof(VhdxHeader, logGuid) == 48);
static_assert(offsetof(VhdxHeader, logOffset) == 72);

/* A region of the file named by the region table. */
struct VhdxRegion {
  VhdxGuid guid;
  uint64_t offset;
  uint32_t length;
  uint32_t flags;
};

/* One range of the replay table: a page of the log, or zeros when data is NULL. */
struct VhdxReplayRange {
  uint64_t fileOffset;
  uint64_t length;
  uint64_t order; /* the descriptor's running number in log order */
  uint8_t *data;  /* owned; NULL for a zero range */
};

struct VhdxExtent {
  VhdFile file;
  VhdxHeader header;
  VhdxReplayRange *replay; /* sorted by offset, no overlaps; NULL without a log to replay */
  uint32_t replayCount;
  uint64_t fileSizeAtOpen;
  uint64_t logLastFileOffset;
  VhdxRegion bat;
  VhdxRegion metadata;
  uint32_t blockSize;
  uint8_t *parentLocator; /* the whole item, owned */
  uint32_t parentLocatorLength;
  uint64_t virtualDiskSize; /* bytes */
  uint32_t chunkRatio;
  bool hasParent;
  uint32_t logicalSectorSize;
  /* The BAT bytes of the 4 KiB page read last (sequential reads meet one page for hundreds of
   * blocks), as the replayed view gives them. */
  std::mutex *batLock;
  uint8_t *batPage;
  uint64_t batPageOffset; /* in the file; batPageLength 0 when nothing is held */
  uint64_t batPageLength;
};

inline VhdxExtent *VhdxOf(ExtentHeader *extent) {
  return reinterpret_cast<VhdxExtent *>(extent);
}

bool VhdxGuidIsZero(const VhdxGuid &guid);
bool VhdxGuidEquals(const VhdxGuid &a, const VhdxGuid &b);

/* Log replay (vhdxLog.cpp). */
/* Finds the active sequence of the header's log and builds the replay table; success without a
 * table when there is no log. NEEDSREPAIR without an active sequence or when the file is
 * shorter than the log says it was flushed to; INVALIDDISK for a log outside the file. */
KestorError VhdxLoadLog(VhdxExtent *vhdx);
/* Sorts `count` ranges (consumed) by file offset; where two overlap the later one in the log
 * keeps the bytes, and touching ranges of one kind are joined. A new table of *resultCount. */
VhdxReplayRange *VhdxSortAndMerge(VhdxReplayRange *ranges, uint32_t count, uint32_t *resultCount);
/* Frees a replay table and its pages. */
void VhdxFreeReplay(VhdxReplayRange *ranges, uint32_t count);
/* Reads metadata as the file would hold it once its log were replayed. */
KestorError VhdxRead(VhdxExtent *vhdx, uint64_t offset, uint64_t length, void *buffer);

/* Reads and the BAT (vhdxExtentIO.cpp). */
/* BAT entry `index`; INVALIDDISK past the BAT region. */
KestorError VhdxReadBatEntry(VhdxExtent *vhdx, uint64_t index, uint64_t *entry);
KestorError VhdxExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                          KestorCompletion *completion, const DiskChainHook *hook, uint32_t flags);
KestorError VhdxExtentDoRWv(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                            KestorCompletion *completion, uint32_t flags);
/* BAT entries the disk needs: its payload entries and, with a parent, the sector-bitmap entry of
 * every chunk they fall in. */
uint64_t VhdxBatEntriesNeeded(uint64_t virtualDiskSize, uint32_t blockSize, uint32_t chunkRatio,
                              bool hasParent);

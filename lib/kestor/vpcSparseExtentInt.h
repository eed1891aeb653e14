/*
 * Dynamic and differencing VHD extents: a footer copy, the dynamic header at byte 512, the block
 * allocation table (BAT), blocks each behind a sector bitmap, the footer again at the end.
 *
 * Ownership and locking: the open extent owns its handle, headers, BAT, bitmap cache and the
 * record of the block being added. Calls into the extent and the completions of its requests
 * (which run on the I/O manager's threads) take the extent's recursive lock while they touch its
 * state. One block is added at a time: its write carries the footer that the next block's bitmap
 * replaces, so a second addition waits until the first has finished. The whole BAT is written by
 * one request at a time, the last one from the newest entries.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "kestor/sparseExtentInt.h"
#include "kestor/vhdExtentInt.h"

constexpr char VHD_DYNAMIC_COOKIE[8] = {'c', 'x', 's', 'p', 'a', 'r', 's', 'e'};
constexpr uint32_t VHD_BAT_UNUSED = 0xFFFFFFFF;
constexpr uint32_t VHD_LOCATOR_W2RU = 0x57327275;
constexpr uint32_t VHD_LOCATOR_W2KU = 0x57326B75;
constexpr uint32_t VHD_LOCATOR_COUNT = 8;

#pragma pack(push, 1)
struct VhdParentLocator {
  uint32_t code;
  uint32_t dataSpace;
  uint32_t dataLength;
  uint32_t reserved;
  uint64_t dataOffset;
};

struct VhdDynamicHeader {
  char cookie[8];
  uint64_t dataOffset;
  uint64_t tableOffset;
  uint32_t headerVersion;
  uint32_t maxTableEntries;
  uint32_t blockSize;
  uint32_t checksum;
  uint8_t parentUniqueId[16];
  uint32_t parentTimeStamp;
  uint32_t reserved1;
  uint8_t parentUnicodeName[512]; /* UTF-16 big-endian */
  VhdParentLocator locators[VHD_LOCATOR_COUNT];
  uint8_t reserved2[256];
};

struct VpcSparseHeaders {
  VhdFooter footer;
  VhdDynamicHeader dynamic;
};
#pragma pack(pop)
static_assert(sizeof(VhdDynamicHeader) == 1024);
static_assert(offsetof(VhdDynamicHeader, parentUnicodeName) == 64);
static_assert(offsetof(VhdDynamicHeader, locators) == 576);
static_assert(sizeof(VpcSparseHeaders) == 1536);

/* A piece of a request waiting for a bitmap or a block, resumed by slot 3 or slot 4. */
struct VpcSparsePiece;

/* The block being added and the pieces that wait for it. */
struct VpcSparseAdding {
  uint64_t firstSector;
  uint64_t sectors;
  std::vector<VpcSparsePiece *> parked; /* on the block itself, oldest first */
  std::vector<VpcSparsePiece *> queued; /* on other new blocks, oldest first */
};

/* A whole-BAT write owed to the bytes of a request. */
struct VpcSparseBatCredit {
  KestorCompletion *completion;
  uint64_t bytes;
};

struct VpcSparseState {
  uint32_t blockSectors;
  uint32_t bitmapBytes;
  uint32_t batEntries; /* the entries the capacity needs; the rest are never used */
  uint8_t *batWindow;  /* 4096-aligned, the sectors that hold those entries */
  uint64_t batWindowOffset;
  uint64_t batWindowBytes;
  uint8_t *bat; /* big-endian entries inside the window, at any byte offset */
  uint64_t tableOffset;
  GTCache *bitmaps;
  VpcSparseAdding *adding; /* NULL when no block is being added */
  bool batWriting;
  std::vector<VpcSparseBatCredit> batOwed; /* for the next whole-BAT write */
};

struct VpcSparseExtent {
  VhdFile file;
  uint64_t nextBlockSector;
  VpcSparseHeaders *headers; /* swapped */
  uint64_t capacity;         /* sectors */
  VpcSparseState *state;     /* NULL when opened without I/O */
  uint8_t *rawFooter;        /* the first 512 bytes as read, 4096-aligned */
  DiskLink *link;            /* the link that last handed the extent a request */
  std::recursive_mutex *lock;
};

inline VpcSparseExtent *VpcSparseOf(ExtentHeader *extent) {
  return reinterpret_cast<VpcSparseExtent *>(extent);
}
inline bool VpcSparseIsDifferencing(const VpcSparseExtent *vpc) {
  return vpc->headers->footer.diskType == VHD_DISK_DIFFERENCING;
}
inline uint32_t VpcSparseBatEntry(const VpcSparseState *state, uint32_t block) {
  uint32_t stored = 0;
  memcpy(&stored, state->bat + static_cast<size_t>(block) * 4, sizeof stored);
  return VhdSwap32(stored);
}
inline void VpcSparseSetBatEntry(VpcSparseState *state, uint32_t block, uint32_t sector) {
  uint32_t stored = VhdSwap32(sector);
  memcpy(state->bat + static_cast<size_t>(block) * 4, &stored, sizeof stored);
}

/* Reads the first 1536 bytes: *found with the swapped headers (new, the caller's) and, when
 * asked, a 4096-aligned copy of the first 512 bytes unswapped; INVAL below 1536 bytes. */
KestorError VpcSparseLoadHeaders(ObjLibHandle handle, VpcSparseHeaders **headers,
                                 uint8_t **rawFooterOut, bool *found);
/* Whether the trailing footer is missing or not of a dynamic or differencing disk (logged). */
bool VpcSparseIsSplit(ObjLibHandle handle);
/* The parent's path of a differencing disk, a new text, or NULL. */
char *VpcSparseGetParentPath(VpcSparseExtent *vpc);

/* Reads and writes (vpcSparseExtentIO.cpp). */
KestorError VpcSparseExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                               KestorCompletion *completion, const DiskChainHook *hook,
                               uint32_t flags);
KestorError VpcSparseExtentDoRWv(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                                 KestorCompletion *completion, uint32_t flags);
KestorError VpcSparseExtentGetAllocatedChunks(ExtentHeader *extent, uint64_t chunkSectors,
                                              uint64_t start, uint64_t count, uint32_t linkIndex,
                                              KestorProgress *progress, BitVector *chunks);

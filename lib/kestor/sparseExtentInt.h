/*
 * Hosted sparse extents: one file holding the grains of a disk, mapped by a grain directory (GD)
 * of grain tables (GT), optionally mirrored by a redundant map and optionally stored compressed
 * behind grain markers (stream-optimised). This header holds the on-disk records, the in-memory
 * extent record and the functions the sparse files share.
 *
 * Ownership and locking: an open extent owns its handle, headers, directory, table cache and
 * data-key reference. Calls into the extent and the completions of its object-library requests
 * may run on different threads, so every entry point and every completion takes the extent's own
 * recursive lock for the time it touches the extent's state; the lock is never held while a
 * caller waits for another thread. Table buffers are pinned (cache references) while a write or
 * a dirty bit uses them, so an unpinned table is clean on disk and may be evicted at any time.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kestor/extent.h"
#include "kestor/extentCheck.h"
#include "misc/bitVector.h"
#include "misc/hashTable.h"
#include "misc/iovector.h"

struct CryptoDataKey;

/* ---- The stored format -------------------------------------------------------------------- */

constexpr uint32_t SPARSE_MAGIC = 0x53505258; /* "XRPS" */
constexpr uint32_t SPARSE_FLAG_NEWLINE_TEST = 0x1;
constexpr uint32_t SPARSE_FLAG_REDUNDANT_GD = 0x2;
constexpr uint32_t SPARSE_FLAG_MAGIC_GTE = 0x4;
constexpr uint32_t SPARSE_FLAG_COMPRESSED = 0x10000;
constexpr uint32_t SPARSE_FLAG_MARKERS = 0x20000;
constexpr uint32_t SPARSE_INCOMPATIBLE_FLAGS = 0xFFFF0000;
constexpr uint32_t SPARSE_KNOWN_INCOMPATIBLE_MAX = 0x3FFFF;
constexpr uint64_t SPARSE_GD_AT_FOOTER = ~0ULL;
constexpr uint32_t SPARSE_GTE_ZERO_GRAIN = 1;
constexpr uint32_t SPARSE_GTES_PER_SECTOR = 128;
constexpr uint32_t SPARSE_NEW_GTES_PER_GT = 512;
constexpr uint16_t SPARSE_COMPRESSION_DEFLATE = 1;
constexpr size_t SPARSE_ALIGNMENT = 4096;
/* The data error of a grain that does not unpack. */
constexpr uint64_t SPARSE_DATA_ERROR = 0xA0001;

#pragma pack(push, 1)
struct SparseExtentHeader {
  uint32_t magic;
  uint32_t version;
  uint32_t flags;
  uint64_t capacity;
  uint64_t grainSize;
  uint64_t descriptorOffset;
  uint64_t descriptorSize;
  uint32_t numGTEsPerGT;
  uint64_t rgdOffset;
  uint64_t gdOffset;
  uint64_t overhead;
  uint8_t uncleanShutdown;
  uint8_t newlineTest[4];
  uint16_t compressionAlgorithm;
  uint8_t reserved[433];
};
#pragma pack(pop)
static_assert(sizeof(SparseExtentHeader) == 512);
static_assert(offsetof(SparseExtentHeader, capacity) == 12);
static_assert(offsetof(SparseExtentHeader, numGTEsPerGT) == 44);
static_assert(offsetof(SparseExtentHeader, uncleanShutdown) == 72);
static_assert(offsetof(SparseExtentHeader, compressionAlgorithm) == 77);

/* The marker in front of each compressed grain: 12 bytes with markers, else the size alone. */
constexpr uint32_t SPARSE_MARKER_BYTES = 12;
constexpr uint32_t SPARSE_SIZE_ONLY_MARKER_BYTES = 4;

/* The legacy copy-on-write header: 2048 bytes at sector 0, alone or in front of a sparse header
 * at sector 4. Its directory holds numRootEntries entries at rootOffset. */
constexpr uint32_t COWD_MAGIC = 0x44574F43; /* "COWD" */
constexpr uint32_t COWD_FLAG_ROOT = 0x1;
constexpr uint32_t COWD_FLAG_CHECKCAPABLE = 0x2;
constexpr uint32_t COWD_FLAG_INCONSISTENT = 0x4;
constexpr uint32_t COWD_FLAG_BIG = 0x8;
constexpr uint32_t COWD_FLAG_VERSIONED = 0x10;
constexpr uint32_t COWD_HEADER_SECTORS = 4;
constexpr uint32_t COWD_DEFAULT_PIECE_SECTORS = 0x3FF800;
constexpr uint32_t COWD_GTES_PER_GT = 512;
constexpr uint32_t COWD_ZRFS_GTES_PER_GT = 4096;

#pragma pack(push, 1)
struct COWDHeader {
  uint32_t magicNumber;
  uint32_t version;
  uint32_t flags;
  uint32_t numSectors;
  uint32_t grainSize;
  uint32_t rootOffset;
  uint32_t numRootEntries;
  uint32_t freeSector;
  union {
    struct {
      uint32_t cylinders;
      uint32_t heads;
      uint32_t sectors;
    } root;
    struct {
      char parentFileName[1024];
      uint32_t parentGeneration;
    } child;
  } u;
  uint32_t generation;
  char name[60];
  char description[512];
  uint32_t savedGeneration;
  char driveType[8];
  uint32_t diskNum;
  uint32_t numDisks;
  uint32_t totalCylinders;
  uint32_t totalHeads;
  uint32_t totalSectors;
  uint32_t totalCapacity;
  uint32_t sequenceNumber;
  uint32_t singleCOWDiskSize;
  uint32_t virtualHWVersion;
  uint32_t toolsVersion;
  uint8_t reserved[360];
};
#pragma pack(pop)
static_assert(sizeof(COWDHeader) == 2048);
static_assert(offsetof(COWDHeader, generation) == 1060);
static_assert(offsetof(COWDHeader, savedGeneration) == 1636);
static_assert(offsetof(COWDHeader, diskNum) == 1648);
static_assert(offsetof(COWDHeader, toolsVersion) == 1684);

/* What a creation of a file with the legacy header writes into it (kinds 2 and 3). */
struct CowdCreateParams {
  bool root;
  const char *driveType; /* "ide" or "scsi" */
  uint32_t cylinders;    /* root: geometry of the whole disk */
  uint32_t heads;
  uint32_t sectors;
  uint32_t totalCapacity; /* root: sectors of the whole disk */
  uint32_t diskNum;
  uint32_t numDisks;
  uint32_t singleCOWDiskSize; /* 0: the default piece size */
  uint32_t generation;
  uint32_t virtualHWVersion; /* 0: 2 */
  uint32_t toolsVersion;
  uint32_t capacity;            /* child: sectors of this piece */
  const char *parentFileName;   /* child */
  uint32_t parentGeneration;    /* child */
};

/* 3 with incompatible flags, 2 with zero-grain entries, else 1. */
uint32_t SparseUtil_VersionForFlags(uint32_t flags);
/* Sets the flags, the version they give and the newline characters. */
void SparseUtil_InitHeaderFlags(SparseExtentHeader *header, uint32_t flags);
/* Directory entries of a header: ceil(capacity / (entries per table × grain size)). */
uint64_t SparseUtil_NumGDEntries(uint64_t capacity, uint32_t numGTEsPerGT, uint64_t grainSize);
/* Sectors taken by `bytes` bytes, rounded up. */
constexpr uint64_t SparseSectorsOf(uint64_t bytes) {
  return (bytes + 511) / 512;
}

/* A synchronous transfer of any length at any byte offset: unaligned buffers or counts go through
 * a 4096-aligned bounce buffer ending on a sector boundary, and a write first reads the bytes it
 * does not replace. */
ObjLibError SparseUtil_ReadWrite(ObjLibHandle handle, uint64_t bytes, bool write, void *buffer,
                                 uint64_t offset);
/* Reads 512 bytes at `offset` of the object and accepts them only with the sparse magic: 0 or
 * INVAL. */
KestorError SparseExtentReadHeader(ObjLibHandle handle, uint64_t offset,
                                   SparseExtentHeader *header);
/* The embedded descriptor's byte offset and size and the capacity from the header at the start of
 * an object (handle not 0) or of a caller's buffer of at least 512 bytes; INVAL without magic. */
KestorError SparseExtentGetDescriptorLocation(ObjLibHandle handle, const void *buffer,
                                              uint64_t *offset, uint64_t *size,
                                              uint64_t *capacity);

/* ---- Compression -------------------------------------------------------------------------- */

struct CompressionAlgorithm {
  /* Extra bytes the compressed form of `inputBytes` may need beyond them. */
  uint64_t (*bound)(uint64_t inputBytes);
  /* False (logged) when the stream could not be made. */
  bool (*compress)(const IOVecEntry *input, uint32_t numInput, uint8_t *output,
                   uint64_t capacity, uint64_t *outputBytes);
  /* Inflates `input`, dropping the first `skip` output bytes, into the pieces; `bytesAfter` are
   * the grain's bytes that follow the pieces. 0 or SPARSE_DATA_ERROR. */
  uint64_t (*decompress)(const uint8_t *input, uint64_t inputBytes, uint64_t skip,
                         const IOVecEntry *output, uint32_t numOutput, uint64_t bytesAfter);
};

/* The entry of an algorithm number, NULL for 0 and for numbers without one. */
const CompressionAlgorithm *Compression_GetAlgorithm(uint16_t number);

/* A grain in its stored form: marker, stream, seal, zeros to a sector. */
struct SparsePackedGrain {
  uint8_t *buffer; /* 4096-aligned; Aligned_Free */
  uint32_t packedBytes;
  uint64_t grainBytes;
};

/* Packs `grainSectors` sectors of the pieces with the grain's disk sector in its marker (and as
 * the seal's tweak); false when compression or sealing failed (logged). */
bool SparseCompressGrain(const CompressionAlgorithm *algorithm, CryptoDataKey *dataKey,
                         uint64_t grainSector, const IOVecEntry *input, uint32_t numInput,
                         uint64_t grainSectors, bool markers, SparsePackedGrain *packed,
                         uint64_t *packedSectors);
/* The bytes to read for a packed grain of `grainSectors`: marker, bound, seal, to a sector. */
uint64_t SparsePackedBound(const CompressionAlgorithm *algorithm, CryptoDataKey *dataKey,
                           uint64_t grainSectors);
/* Unpacks a grain read into `buffer` (`readBytes` of it): checks marker and seal, inflates from
 * byte `skip` of the grain into the pieces. 0 or SPARSE_DATA_ERROR. */
uint64_t SparseUnpackGrain(const CompressionAlgorithm *algorithm, CryptoDataKey *dataKey,
                           uint8_t *buffer, uint64_t readBytes, uint64_t expectedSector,
                           bool markers, uint64_t grainBytes, uint64_t skip,
                           const IOVecEntry *output, uint32_t numOutput, uint64_t outputBytes);
/* The packed bytes that the marker at the start of `buffer` announces (marker, stream, seal). */
uint64_t SparsePackedLength(CryptoDataKey *dataKey, const uint8_t *buffer, bool markers);

/* ---- Grain-table cache -------------------------------------------------------------------- */

struct GCacheEntry {
  uint32_t key;
  uint16_t refs;
  void *buffer;
  GCacheEntry *prev;
  GCacheEntry *next;
};

/* Fixed-size aligned buffers by key, least recently used evicted first; referenced entries are
 * never evicted, so the cache may hold more than its capacity while its oldest entries are
 * pinned. */
struct GCache {
  uint32_t capacity;
  uint64_t entrySize;
  uint32_t evictions;
  HashTable *table;
  GCacheEntry *head; /* least recently used; head->prev is the most recently used */
  uint32_t count;
};

struct GCacheParams {
  uint32_t capacity;
  uint64_t entrySize;
};

GCache *GCache_Create(const GCacheParams *params);
void *GCache_Insert(GCache *cache, uint32_t key);
void *GCache_Lookup(GCache *cache, uint32_t key);
bool GCache_Contains(const GCache *cache, uint32_t key);
void GCache_AddRef(GCache *cache, uint32_t key);
void GCache_Release(GCache *cache, uint32_t key);
/* Drops an unreferenced entry at once (a table whose load failed). */
void GCache_Remove(GCache *cache, uint32_t key);
void GCache_Destroy(GCache *cache);

/* A continuation waiting for a table: `error` is 0 once the table has loaded, else the load's. */
using GTCacheWaitFn = void (*)(void *data, KestorError error);

struct GTCacheWaiter {
  uint32_t index;
  GTCacheWaitFn fn;
  void *data;
  GTCacheWaiter *next; /* newest first */
};

struct GTCache {
  GCache *cache;
  uint32_t numTables;
  BitVector *loaded;
  GTCacheWaiter *waiters;
};

/* Capacity max(4, grainTableCacheKB × 1024 / gtBytes). */
GTCache *GTCache_Create(uint32_t numTables, uint32_t gtBytes);
void GTCache_Destroy(GTCache *cache);
uint32_t *GTCache_Insert(GTCache *cache, uint32_t index);
uint32_t *GTCache_Lookup(GTCache *cache, uint32_t index);
bool GTCache_Contains(const GTCache *cache, uint32_t index);
void GTCache_AddRef(GTCache *cache, uint32_t index);
void GTCache_Release(GTCache *cache, uint32_t index);
uint32_t GTCache_GetGTE(GTCache *cache, uint32_t index, uint32_t entry);
void GTCache_SetGTE(GTCache *cache, uint32_t index, uint32_t entry, uint32_t value);
bool GTCache_IsLoaded(const GTCache *cache, uint32_t index);
void GTCache_SetLoaded(GTCache *cache, uint32_t index, bool loaded);
void GTCache_AddWaiter(GTCache *cache, uint32_t index, GTCacheWaitFn fn, void *data);
bool GTCache_HasWaiters(const GTCache *cache, uint32_t index);
/* Runs the waiters of a loaded table, oldest first; nothing while it is not loaded. */
void GTCache_WakeWaiters(GTCache *cache, uint32_t index);
/* Runs the waiters of a table whose load failed with the load's error, oldest first. */
void GTCache_FailWaiters(GTCache *cache, uint32_t index, KestorError error);

/* GTCache_LookupState: where a sector's table is, and the sector's grain state when loaded. */
enum SparseTableState : uint32_t { GT_LOADED = 0, GT_LOADING = 1, GT_NOT_CACHED = 2 };
enum SparseGrainState : uint32_t { GRAIN_ALLOCATED = 0, GRAIN_UNALLOCATED = 1, GRAIN_ZERO = 2 };

/* ---- The open extent ---------------------------------------------------------------------- */

/* A grain allocation whose data write is running, with the pieces that wait for it. */
struct SparseWaitingPiece;
struct SparseInFlight {
  uint64_t firstSector;
  uint64_t sectors;
  SparseWaitingPiece *waiting; /* oldest first */
  SparseInFlight *next;
};

struct GrainMD {
  uint32_t numGTEsPerGT;
  uint64_t grainSize;
  uint32_t gtBytes;
  uint32_t numGDEntries;
  uint32_t *gd; /* 4096-aligned */
  uint64_t gdOffset;
  uint64_t rgdOffset;
  GTCache *gtCache;
  /* 0 primary, 1 redundant. */
  BitVector *dirty[2];
  int32_t numDirty[2];
  uint32_t lowestDirty[2];
  int32_t flushMode[2];
  SparseInFlight *inFlight;
};

struct SparseExtent {
  ExtentHeader header;
  char *fileName;
  char *descBasePath;
  ObjLibHandle handle;
  uint64_t allocSector;
  GrainMD *md; /* NULL when opened without I/O */
  SparseExtentHeader *sparseHeader;
  uint64_t parentCapacity; /* sectors; fetched once, when parentCapacityKnown is set */
  bool parentCapacityKnown;
  CryptoDataKey *dataKey;
  const CompressionAlgorithm *compression;
  bool eosPending;
  bool headerDirty;
  /* The legacy header, or NULL. Without a sparse header of its own (legacyOnly) the extent
   * works on a sparse header made in memory from it, which is never written. */
  COWDHeader *legacyHeader;
  bool legacyOnly;
  bool zrfsSparse;      /* the legacy kind whose allocation pointer is freeSector */
  uint64_t headerSector; /* of the sparse header: 0, or 4 behind a legacy header */
  uint64_t fileSize;
  /* The link that last handed the extent a request; its parent answers grain fills. */
  DiskLink *link;
  /* The error of a deferred table write that failed; the tables stay dirty. */
  KestorError flushError;
  /* A copy into a new file runs: the extent takes no writes until it has switched. */
  bool copying;
  std::recursive_mutex *lock;
};

inline SparseExtent *SparseOf(ExtentHeader *extent) {
  return reinterpret_cast<SparseExtent *>(extent);
}
inline bool SparseHasFlag(const SparseExtent *sparse, uint32_t flag) {
  return (sparse->sparseHeader->flags & flag) != 0;
}
inline uint64_t SparseSectorsPerTable(const GrainMD *md) {
  return md->grainSize * md->numGTEsPerGT;
}

/* Opens the extent's file again and takes over what that open read: handle, allocation
 * pointer, maps, headers and data key (after a copy has replaced the file). */
KestorError SparseExtentReopen(SparseExtent *sparse);
/* A writable extent's pending end-of-stream marker, its dirty tables and then its header (clean
 * once every table is on disk), as close writes them. */
KestorError SparseExtentWriteBack(SparseExtent *sparse);
/* Writes the 512-byte header at sector 0 and clears the dirty mark on success. */
KestorError SparseUtil_WriteHeader(SparseExtent *sparse);
/* Sets uncleanShutdown and writes the header before the first metadata or grain write after open
 * (a failure is only logged). */
void SparseUtil_MarkUnclean(SparseExtent *sparse);
/* Entries of the extent's directory: the legacy header's count, else from the sparse header. */
uint64_t SparseExtentNumGDEntries(const SparseExtent *sparse);
/* The whole directory at gdOffset (or rgdOffset). */
ObjLibError SparseUtil_ReadWriteGD(SparseExtent *sparse, bool write, bool redundant,
                                   uint32_t *buffer);
/* The directory of the open extent, read from its offset. */
KestorError SparseGDInit(SparseExtent *sparse);
/* The redundant table position of directory entry `index`. */
uint64_t SparseRGTSector(const GrainMD *md, uint32_t index);
/* Whether table `index` has a redundant position: only tables laid down with the maps in front of
 * the first grain have one. The position rule of a table appended later would fall on grain data. */
bool SparseHasRGTPosition(const SparseExtent *sparse, uint32_t index);
uint32_t GTCache_LookupState(SparseExtent *sparse, uint64_t sector, uint32_t *grainState);

/* Grain tables (sparseExtentGT.cpp). */
KestorError SparseExtentLoadGTSync(SparseExtent *sparse, uint32_t index);
/* Starts the load of a table that is not cached; `fn` runs with the load's result. */
void SparseExtentLoadGT(SparseExtent *sparse, uint32_t index, GTCacheWaitFn fn, void *data);
/* A changed table: written now (the completion credited when both copies are on disk) or marked
 * dirty and finished at once, by the flush mode. */
void SparseExtentWriteGT(SparseExtent *sparse, KestorCompletion *completion, uint32_t index);
/* Writes every dirty table; false when something failed (kept dirty, the error kept). */
bool SparseExtentFlushMetadata(SparseExtent *sparse);
/* Directory entries * 4 bytes from memory at gdOffset. */
KestorError SparseExtentWriteGD(SparseExtent *sparse);

/* Reads and writes (sparseExtentIO.cpp). */
KestorError SparseExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                            KestorCompletion *completion, const DiskChainHook *hook,
                            uint32_t flags);
KestorError SparseExtentDoRWv(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                              KestorCompletion *completion, uint32_t flags);
KestorError SparseExtentGetFragmentation(ExtentHeader *extent, uint32_t *fragmented,
                                         uint32_t *allocated);

/* Creation (sparseExtentCreate.cpp). */
KestorError SparseExtentCheckParams(const ExtentCreateParam *entry);
void SparseExtentAddSpaceNeeded(const ExtentCreateParam *entry, KestorSpaceNeeded **tally,
                                bool *fits);
KestorError SparseExtentCreate(ExtentCreateParam *entry, CryptoDataKey *dataKey,
                               uint64_t firstSector, KestorProgress *progress, uint32_t unused);
KestorError SparseExtentComposeExtentLine(const ExtentCreateParam *entry, const char *dir,
                                          char **line);
uint64_t SparseExtentHeaderSectors(const ExtentCreateParam *entry);
/* Sectors of headers, descriptor room and maps in front of the first grain. */
uint64_t SparseExtentMetadataSectors(const ExtentCreateParam *entry);

/* The legacy header (sparseExtentLegacy.cpp). */
struct FileIODesc;
struct LegacyInfo;
/* Whether the object holds 2048 bytes beginning with "COWD"; the piece number and count of its
 * header when asked for. */
bool SparseExtentIsLegacySparse(ObjLibHandle handle, uint32_t *diskNum, uint32_t *numDisks);
/* The 2048-byte header at sector 0: 0, or INVAL when the object has none. */
KestorError SparseLegacyReadHeader(ObjLibHandle handle, COWDHeader *header);
/* Sectors of the extent by the header's length rule, for an extent starting at `firstSector`. */
uint64_t SparseLegacyLength(const COWDHeader *header, uint64_t firstSector);
uint32_t SparseLegacyDirSectors(const COWDHeader *header);
/* Whether the extent line names the legacy kind whose allocation pointer is freeSector. */
bool SparseLegacyIsZrfsLine(const char *extentText);
/* Makes the in-memory sparse header of a file that has only the legacy header; false when its
 * directory would lie on the legacy header. */
bool SparseLegacyMakeHeader(SparseExtent *sparse);
/* Writes the legacy header (with the allocation pointer as freeSector for the ordinary kind). */
KestorError SparseUtil_WriteLegacyHeader(SparseExtent *sparse);
void SparseUtil_DumpLegacyHeader(const char *name, const COWDHeader *header);
/* Whether a name or description field holds the unused value "nothing" (any case). */
bool SparseLegacyNameIsDefault(const char *field, size_t size);
/* The consistency words of a writable open after its check, written when they change. */
void SparseLegacyUpdateConsistency(SparseExtent *sparse, bool found);
/* The legacy kind that allocates at freeSector: grows the file ahead of an append of `sectors`
 * at the allocation pointer, and records the pointer after it. */
ObjLibError SparseLegacyReserve(SparseExtent *sparse, uint64_t sectors);
void SparseLegacyAppended(SparseExtent *sparse);
/* The capacity that sizes a new file's maps: a legacy child's comes from its parameters. */
uint64_t SparseLegacyCreateCapacity(const ExtentCreateParam *entry);
/* A copy of a file (defragment, shrink) is the same disk: its new header takes every field of
 * the old one but where the new file's maps lie and where it allocates next. */
void SparseLegacyTakeIdentity(const COWDHeader *from, COWDHeader *to);
/* The legacy header of a new file (kinds 2 and 3) at sector 0. */
KestorError SparseExtentWriteLegacyHeader(const ExtentCreateParam *entry, FileIODesc *fd,
                                          uint64_t freeSector);
/* Slots 20 and 21. */
KestorError SparseExtentGetLegacyGeometry(ExtentHeader *extent, LegacyInfo **info);
KestorError SparseExtentSetLegacyGeometry(ExtentHeader *extent, const LegacyInfo *info);

/* ---- Rewriting the whole extent (sparseExtentShrink.cpp) ---------------------------------- */

/* Called for every entry of a table; `table` holds the table's entries. */
using SparseGTEFn = void (*)(SparseExtent *sparse, uint32_t index, uint32_t entry,
                             const uint32_t *table, void *data);
/* Every entry of the tables over `range` (first sector, sector count; NULL: all tables), up to
 * 32 tables that follow each other on disk read at once; with `useCache` the tables read are
 * kept in the cache. A table without a directory entry is all zeros. */
KestorError SparseUtil_IterateGTEs(SparseExtent *sparse, bool useCache, const uint64_t *range,
                                   SparseGTEFn fn, void *data);
/* An allocated grain: its entry and its place in the file. */
struct SparseGrainRecord {
  uint32_t table;
  uint32_t entry;
  uint32_t sector;
};
/* Every entry naming a grain (2 or more), by file position ascending. */
KestorError SparseExtentLookupInfoInit(SparseExtent *sparse,
                                       std::vector<SparseGrainRecord> *grains);
/* Slots 15, 25 and 26. */
KestorError SparseExtentShrink(ExtentHeader *extent, KestorCompletion *completion,
                               KestorProgress *progress, bool hasParent, uint32_t mode,
                               const char *dir);
KestorError SparseExtentInvalidateGrains(ExtentHeader *extent, uint64_t chunkSectors,
                                         KestorProgress *progress, BitVector *chunks);
KestorError SparseExtentGetAllocatedChunks(ExtentHeader *extent, uint64_t chunkSectors,
                                           uint64_t start, uint64_t count, uint32_t linkIndex,
                                           KestorProgress *progress, BitVector *chunks);
/* Slot 14, and shrink by copy: a new file made from the extent, which then replaces it. */
KestorError SparseExtentDefragment(ExtentHeader *extent, KestorCompletion *completion,
                                   KestorProgress *progress, const char *dir);
KestorError SparseExtentShrinkCopy(SparseExtent *sparse, KestorCompletion *completion,
                                   KestorProgress *progress, bool hasParent, const char *dir);

/* ---- Checks ------------------------------------------------------------------------------- */

/* Sparse-header files (sparseExtentCheck.cpp): the quick check looks at the header and both
 * directories, the regular one also at every table pair. *state is set only with findings. */
struct SparseCheckState;
KestorError SparseChecker_Check(SparseExtent *sparse, bool quick, SparseCheckResult *result,
                                SparseCheckState **state);
void SparseChecker_FreeState(SparseCheckState *state);
/* Repairs what the check of the same file found, the header's clean mark last; the first
 * failure ends it with its error. Header findings other than the compressed flag and the unclean
 * mark give NEEDSREPAIR. */
KestorError SparseChecker_Repair(SparseExtent *sparse, SparseCheckState *state);

/* Legacy-header files (sparseExtentLegacyCheck.cpp): every map entry as a record. */
constexpr uint32_t LEGACY_RECORD_TABLE = 0xFFFFFFFF; /* entryIndex of a directory entry */
struct LegacyRecord {
  uint32_t sector;
  uint32_t dirIndex;
  uint32_t entryIndex;
  uint8_t overlap;
  uint8_t repaired;
  uint8_t invalid;
  uint8_t reserved;
};

/* Records sorted by sector; grows by 32768 records at a time. */
struct RecordArray {
  LegacyRecord *records;
  uint32_t capacity;
  uint32_t count;
};
void RecordArray_Init(RecordArray *array);
void RecordArray_Append(RecordArray *array, const LegacyRecord &record);
void RecordArray_Sort(RecordArray *array);
uint32_t RecordArray_Count(const RecordArray *array);
/* NULL past the count. */
LegacyRecord *RecordArray_Get(RecordArray *array, uint32_t index);
void RecordArray_Free(RecordArray *array);

struct LegacyCheckState {
  uint32_t *directory; /* a copy; entries that overlap are cleared in it */
  uint64_t dirSectors;
  uint64_t tableSectors;
  uint64_t fileSectors;
  RecordArray all;
  RecordArray invalid;
  uint32_t unambiguousErrors;
  uint32_t overlapErrors;
  uint64_t trailingHole;
  uint32_t holes;
  bool corruptHeader;
};

/* A file of 2^32 sectors or more is refused with INVALIDDISK. *state is set only with
 * findings. */
KestorError LegacyChecker_Check(SparseExtent *sparse, SparseCheckResult *result,
                                LegacyCheckState **state);
void LegacyChecker_FreeState(LegacyCheckState *state);
/* Clears the invalid entries, cuts a trailing hole and records the new end as freeSector (the
 * ordinary kind); a corrupt header gives NEEDSREPAIR. */
KestorError LegacyChecker_Repair(SparseExtent *sparse, LegacyCheckState *state);

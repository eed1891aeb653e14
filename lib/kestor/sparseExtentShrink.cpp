/*
 * Hosted sparse extents rewritten as a whole: the walk over the grain map, the list of allocated
 * grains by file position, the allocated-chunk report, and compaction in place (shrink and
 * unmap), which fills the lowest hole with the last grain until no hole is left below it and then
 * cuts the file behind the last grain kept.
 *
 * Compaction runs synchronously on an open extent whose I/O has drained, under the extent's
 * lock. Every move writes the grain before its entry names the new place, so a failure leaves a
 * consistent, partly compacted file.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "file/file.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestor.h"
#include "kestor/kestorCompletion.h"
#include "kestor/kestorProgress.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorZeroBuffer.h"
#include "kestor/linkCreateParam.h"
#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "string/str.h"
#include "tandrel/tandrel.h"
#include "win32/win32.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kTablesPerRead = 32;

using Lock = std::lock_guard<std::recursive_mutex>;

bool IsZero(const uint8_t *data, uint64_t bytes) {
  return data[0] == 0 && memcmp(data, data + 1, bytes - 1) == 0;
}

/* Tables [first, first + count) when they follow each other on disk and none is cached. */
uint32_t UncachedRun(const GrainMD *md, uint32_t first, uint32_t end) {
  uint32_t count = 0;
  while (first + count < end && count < kTablesPerRead && md->gd[first + count] != 0 &&
         !GTCache_Contains(md->gtCache, first + count) &&
         (count == 0 || md->gd[first + count] ==
                            md->gd[first + count - 1] + static_cast<uint64_t>(md->gtBytes) / 512)) {
    count++;
  }
  return count;
}

void PresentTable(SparseExtent *sparse, uint32_t index, const uint32_t *table, SparseGTEFn fn,
                  void *data) {
  for (uint32_t entry = 0; entry < sparse->md->numGTEsPerGT; entry++) {
    fn(sparse, index, entry, table, data);
  }
}

}  // namespace

KestorError SparseUtil_IterateGTEs(SparseExtent *sparse, bool useCache, const uint64_t *range,
                                   SparseGTEFn fn, void *data) {
  GrainMD *md = sparse->md;
  uint64_t perTable = SparseSectorsPerTable(md);
  uint32_t first = 0;
  uint32_t end = md->numGDEntries;
  if (range != nullptr) {
    first = static_cast<uint32_t>(std::min<uint64_t>(range[0] / perTable, end));
    end = static_cast<uint32_t>(
        std::min<uint64_t>((range[0] + range[1] + perTable - 1) / perTable, end));
  }
  uint32_t *scratch = static_cast<uint32_t *>(
      Aligned_Malloc(static_cast<uint64_t>(kTablesPerRead) * md->gtBytes, SPARSE_ALIGNMENT));
  VERIFY(scratch != nullptr);
  memset(scratch, 0, md->gtBytes);
  KestorError result = KESTOR_SUCCESS;
  for (uint32_t index = first; index < end && result == KESTOR_SUCCESS;) {
    /* A table without a directory entry holds nothing. */
    if (md->gd[index] == 0) {
      memset(scratch, 0, md->gtBytes);
      PresentTable(sparse, index, scratch, fn, data);
      index++;
      continue;
    }
    if (GTCache_Contains(md->gtCache, index) && GTCache_IsLoaded(md->gtCache, index)) {
      GTCache_AddRef(md->gtCache, index);
      PresentTable(sparse, index, GTCache_Lookup(md->gtCache, index), fn, data);
      GTCache_Release(md->gtCache, index);
      index++;
      continue;
    }
    uint32_t count = std::max<uint32_t>(UncachedRun(md, index, end), 1);
    ObjLibError error =
        SparseUtil_ReadWrite(sparse->handle, static_cast<uint64_t>(count) * md->gtBytes, false,
                             scratch, static_cast<uint64_t>(md->gd[index]) * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPUTIL:  failed to read %d GTs, starting from #%d\n",
              static_cast<int32_t>(count), static_cast<int32_t>(index));
      result = ExtentObjLibFailure(error);
      break;
    }
    for (uint32_t k = 0; k < count; k++) {
      const uint32_t *table = scratch + static_cast<uint64_t>(k) * md->gtBytes / 4;
      bool cache = useCache && !GTCache_Contains(md->gtCache, index + k);
      if (cache) {
        uint32_t *cached = GTCache_Insert(md->gtCache, index + k);
        memcpy(cached, table, md->gtBytes);
        GTCache_SetLoaded(md->gtCache, index + k, true);
        table = cached;
      }
      PresentTable(sparse, index + k, table, fn, data);
      if (cache) {
        GTCache_Release(md->gtCache, index + k);
      }
    }
    index += count;
  }
  Aligned_Free(scratch);
  return result;
}

namespace {

void CollectGrain(SparseExtent *sparse, uint32_t table, uint32_t entry, const uint32_t *gt,
                  void *data) {
  (void)sparse;
  if (gt[entry] > SPARSE_GTE_ZERO_GRAIN) {
    static_cast<std::vector<SparseGrainRecord> *>(data)->push_back({table, entry, gt[entry]});
  }
}

}  // namespace

KestorError SparseExtentLookupInfoInit(SparseExtent *sparse,
                                       std::vector<SparseGrainRecord> *grains) {
  grains->clear();
  KestorError error = SparseUtil_IterateGTEs(sparse, true, nullptr, CollectGrain, grains);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPARSE: %s: could not iterate GTEs\n", "SparseExtentLookupInfoInit");
    return error;
  }
  std::sort(
      grains->begin(), grains->end(),
      [](const SparseGrainRecord &a, const SparseGrainRecord &b) { return a.sector < b.sector; });
  return KESTOR_SUCCESS;
}

namespace {

struct ChunkWalk {
  uint64_t chunkSectors;
  uint64_t start;
  uint64_t count;
  uint64_t grainSize;
  uint32_t numGTEsPerGT;
  BitVector *chunks;
};

void MarkChunks(SparseExtent *, uint32_t table, uint32_t entry, const uint32_t *gt, void *data) {
  ChunkWalk *walk = static_cast<ChunkWalk *>(data);
  if (gt[entry] <= SPARSE_GTE_ZERO_GRAIN) {
    return;
  }
  uint64_t first = (static_cast<uint64_t>(table) * walk->numGTEsPerGT + entry) * walk->grainSize;
  uint64_t last = first + walk->grainSize;
  uint64_t end = walk->start + walk->count;
  first = std::max(first, walk->start);
  last = std::min(last, end);
  if (first >= last) {
    return;
  }
  uint64_t from = (first - walk->start) / walk->chunkSectors;
  uint64_t to = (last - 1 - walk->start) / walk->chunkSectors;
  BitVector_FillRange(walk->chunks, static_cast<uint32_t>(from),
                      static_cast<uint32_t>(to - from + 1));
}

}  // namespace

KestorError SparseExtentGetAllocatedChunks(ExtentHeader *extent, uint64_t chunkSectors,
                                           uint64_t start, uint64_t count, uint32_t,
                                           KestorProgress *, BitVector *chunks) {
  SparseExtent *sparse = SparseOf(extent);
  Lock guard(*sparse->lock);
  if (sparse->md == nullptr || chunkSectors == 0) {
    return KESTOR_INVAL;
  }
  ChunkWalk walk = {chunkSectors, start, count, sparse->md->grainSize, sparse->md->numGTEsPerGT,
                    chunks};
  const uint64_t range[2] = {start, count};
  return SparseUtil_IterateGTEs(sparse, true, range, MarkChunks, &walk);
}

namespace {

/* One compaction: which grains go, and the work it reports. */
struct Compaction {
  SparseExtent *sparse;
  const char *caller;
  KestorProgress *progress;
  uint8_t *grain; /* one grain of data */
  uint64_t grainBytes;
  /* Whether the grain of the record goes; *error on a failed read. */
  bool (*discard)(Compaction *compaction, const SparseGrainRecord &record, KestorError *error);
  const BitVector *chunks; /* unmap: the chunks to drop, counted from disk sector 0 */
  uint64_t chunkSectors;
};

uint64_t DiskSectorOf(const Compaction *c, const SparseGrainRecord &record) {
  const GrainMD *md = c->sparse->md;
  return c->sparse->header.params.firstSector +
         (static_cast<uint64_t>(record.table) * md->numGTEsPerGT + record.entry) * md->grainSize;
}

KestorError ReadGrain(Compaction *c, const SparseGrainRecord &record) {
  ObjLibError error = SparseUtil_ReadWrite(c->sparse->handle, c->grainBytes, false, c->grain,
                                           static_cast<uint64_t>(record.sector) * 512);
  if (!ObjLib_IsSuccess(error)) {
    KestorError result = ExtentObjLibFailure(error);
    LogInfo("KESTOR-SPARSE: %s: Could not read grain %d in \"%s\": %s (%d).\n", c->caller,
            static_cast<int32_t>(record.sector), c->sparse->fileName, Kestor_ErrorText(result),
            static_cast<int32_t>(result));
    return result;
  }
  return KESTOR_SUCCESS;
}

bool GrainIsZero(Compaction *c, const SparseGrainRecord &record, KestorError *error) {
  *error = ReadGrain(c, record);
  return *error == KESTOR_SUCCESS && IsZero(c->grain, c->grainBytes);
}

bool ChunkMarked(Compaction *c, const SparseGrainRecord &record, KestorError *error) {
  *error = KESTOR_SUCCESS;
  uint64_t chunk = DiskSectorOf(c, record) / c->chunkSectors;
  return chunk < c->chunks->numBits && ((c->chunks->words[chunk / 32] >> (chunk % 32)) & 1) != 0;
}

/* Writes a table of the cache: the redundant copy first, as every table write does. */
KestorError WriteTable(SparseExtent *sparse, uint32_t index) {
  GrainMD *md = sparse->md;
  uint32_t *table = GTCache_Lookup(md->gtCache, index);
  if (SparseHasFlag(sparse, SPARSE_FLAG_REDUNDANT_GD) && SparseHasRGTPosition(sparse, index)) {
    ObjLibError error = SparseUtil_ReadWrite(sparse->handle, md->gtBytes, true, table,
                                             SparseRGTSector(md, index) * 512);
    if (!ObjLib_IsSuccess(error)) {
      return ExtentObjLibFailure(error);
    }
  }
  ObjLibError error = SparseUtil_ReadWrite(sparse->handle, md->gtBytes, true, table,
                                           static_cast<uint64_t>(md->gd[index]) * 512);
  return ObjLib_IsSuccess(error) ? KESTOR_SUCCESS : ExtentObjLibFailure(error);
}

KestorError SetEntry(Compaction *c, const SparseGrainRecord &record, uint32_t value) {
  SparseExtent *sparse = c->sparse;
  KestorError error = SparseExtentLoadGTSync(sparse, record.table);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPARSE: SparseExtentLoadGTSync failed for GT %u, error 0x%d\n", record.table,
            static_cast<int32_t>(error));
    return error;
  }
  GTCache_AddRef(sparse->md->gtCache, record.table);
  GTCache_SetGTE(sparse->md->gtCache, record.table, record.entry, value);
  error = WriteTable(sparse, record.table);
  GTCache_Release(sparse->md->gtCache, record.table);
  return error;
}

KestorError Unmap(Compaction *c, const SparseGrainRecord &record) {
  KestorError error = SetEntry(c, record, 0);
  KestorProgressUpdate(c->progress, c->grainBytes);
  return error;
}

/* The grain of `from` into the place of `hole`; the entry follows once the data is there. */
KestorError Move(Compaction *c, const SparseGrainRecord &from, uint32_t hole) {
  KestorError error = ReadGrain(c, from);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  ObjLibError written = SparseUtil_ReadWrite(c->sparse->handle, c->grainBytes, true, c->grain,
                                             static_cast<uint64_t>(hole) * 512);
  if (!ObjLib_IsSuccess(written)) {
    error = ExtentObjLibFailure(written);
    LogInfo("KESTOR-SPARSE: %s: Could not write grain %d in \"%s\": %s (%d).\n", c->caller,
            static_cast<int32_t>(hole), c->sparse->fileName, Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    return error;
  }
  error = SetEntry(c, from, hole);
  KestorProgressUpdate(c->progress, c->grainBytes);
  return error;
}

bool Cancelled(const Compaction *c) {
  return c->progress != nullptr && c->progress->cancelled != 0;
}

/* Fills holes from the back and cuts the file behind the last grain kept; CANCELLED when the
 * progress record was cancelled. */
KestorError Compact(Compaction *c) {
  SparseExtent *sparse = c->sparse;
  std::vector<SparseGrainRecord> grains;
  KestorError error = SparseExtentLookupInfoInit(sparse, &grains);
  if (error != KESTOR_SUCCESS || grains.empty()) {
    return error;
  }
  c->grainBytes = sparse->md->grainSize * 512;
  c->grain = static_cast<uint8_t *>(Aligned_Malloc(c->grainBytes, SPARSE_ALIGNMENT));
  VERIFY(c->grain != nullptr);
  const uint64_t lowest = grains.front().sector;
  SparseUtil_MarkUnclean(sparse);
  size_t front = 0;
  size_t back = grains.size(); /* grains at back and beyond are gone */
  /* A cancellation is taken before the next hole: a hole once made is always filled. */
  while (error == KESTOR_SUCCESS && !Cancelled(c)) {
    while (front < back && !c->discard(c, grains[front], &error) && error == KESTOR_SUCCESS) {
      front++;
    }
    if (error != KESTOR_SUCCESS || front >= back) {
      break;
    }
    error = Unmap(c, grains[front]);
    uint32_t hole = grains[front].sector;
    while (error == KESTOR_SUCCESS && back - 1 > front) {
      if (!c->discard(c, grains[back - 1], &error)) {
        break;
      }
      if (error == KESTOR_SUCCESS) {
        error = Unmap(c, grains[back - 1]);
        back--;
      }
    }
    if (error != KESTOR_SUCCESS) {
      break;
    }
    if (back - 1 == front) {
      back = front; /* the hole was the last grain */
      break;
    }
    error = Move(c, grains[back - 1], hole);
    if (error == KESTOR_SUCCESS) {
      grains[front] = grains[back - 1];
      grains[front].sector = hole;
      back--;
      front++;
    }
  }
  Aligned_Free(c->grain);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  /* The file ends behind the highest grain kept; the unmapped ones beyond it were all dropped. */
  uint64_t end = lowest;
  for (size_t i = 0; i < back; i++) {
    end = std::max<uint64_t>(end, grains[i].sector + sparse->md->grainSize);
  }
  ObjLibError truncated = ObjLib_Truncate(sparse->handle, end * 512, nullptr);
  if (!ObjLib_IsSuccess(truncated)) {
    error = ExtentObjLibFailure(truncated);
    LogInfo("KESTOR-SPARSE: %s: Could not truncate extent \"%s\": %s (%I64x).\n", c->caller,
            sparse->fileName, Kestor_ErrorText(error), static_cast<uint64_t>(error));
    return error;
  }
  /* Grains appended later follow the kept ones with no gap between. */
  sparse->allocSector = end;
  return Cancelled(c) ? KESTOR_CANCELLED : KESTOR_SUCCESS;
}

/* Compaction moves whole uncompressed grains in a file whose maps all lie in front of them. */
KestorError CheckCompactable(SparseExtent *sparse) {
  if (sparse->handle == 0 || sparse->md == nullptr) {
    return KESTOR_INVAL;
  }
  if (sparse->copying) {
    return KESTOR_RDONLY;
  }
  if (sparse->compression != nullptr || sparse->dataKey != nullptr ||
      sparse->legacyHeader != nullptr || SparseHasFlag(sparse, SPARSE_FLAG_MARKERS)) {
    return KESTOR_NOTSUPPORTED;
  }
  GrainMD *md = sparse->md;
  for (uint32_t i = 0; i < md->numGDEntries; i++) {
    if (md->gd[i] == 0 || md->gd[i] >= sparse->sparseHeader->overhead) {
      return KESTOR_NOTSUPPORTED;
    }
  }
  return KESTOR_SUCCESS;
}

/* Waits for the extent's I/O, with its tables written, before the file is rearranged. */
KestorError Drain(SparseExtent *sparse) {
  bool flushed = true;
  {
    Lock guard(*sparse->lock);
    flushed = SparseExtentFlushMetadata(sparse);
  }
  ObjLib_Wait(sparse->handle, 0, 0);
  Lock guard(*sparse->lock);
  return flushed ? KESTOR_SUCCESS : sparse->flushError;
}

}  // namespace

KestorError SparseExtentInvalidateGrains(ExtentHeader *extent, uint64_t chunkSectors,
                                         KestorProgress *progress, BitVector *chunks) {
  SparseExtent *sparse = SparseOf(extent);
  KestorError error = CheckCompactable(sparse);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  if (chunkSectors == 0 || chunkSectors > sparse->md->grainSize) {
    return KESTOR_INVAL;
  }
  error = Drain(sparse);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  Lock guard(*sparse->lock);
  Compaction compaction = {
      sparse,      "SparseExtentInvalidateGrains", progress, nullptr, 0, ChunkMarked, chunks,
      chunkSectors};
  return Compact(&compaction);
}

KestorError SparseExtentShrink(ExtentHeader *extent, KestorCompletion *completion,
                               KestorProgress *progress, bool hasParent, uint32_t mode,
                               const char *dir) {
  SparseExtent *sparse = SparseOf(extent);
  if (sparse->zrfsSparse) {
    return KESTOR_NOTSUPPORTED;
  }
  if (mode > 2) {
    LogInfo("KESTOR-SPARSE:Shrink: \"%s\": invalid mode parameter.\n", sparse->fileName);
    return KESTOR_INVAL;
  }
  if (mode == 1 && sparse->legacyOnly) {
    LogInfo("KESTOR-SPARSE:Shrink: \"%s\": in-place shrink not supported for legacy disks.\n",
            sparse->fileName);
    return KESTOR_INVAL;
  }
  if (mode == 1 && hasParent) {
    LogInfo(
        "KESTOR-SPARSE: Shrink: \"%s\": SHRINK_IN_PLACE not implemented for child links, "
        "falling back to SHRINK_COPY.\n",
        sparse->fileName);
    mode = 0;
  }
  if (mode != 1) {
    return SparseExtentShrinkCopy(sparse, completion, progress, hasParent, dir);
  }
  KestorError error = CheckCompactable(sparse);
  if (error == KESTOR_SUCCESS) {
    error = Drain(sparse);
  }
  if (error == KESTOR_SUCCESS) {
    Lock guard(*sparse->lock);
    Compaction compaction = {
        sparse, "SparseExtentInPlaceShrink", progress, nullptr, 0, GrainIsZero, nullptr, 0};
    error = Compact(&compaction);
  }
  DiskLinkCompleteBytes(completion, sparse->header.params.numSectors * 512, error);
  return KESTOR_ASYNC;
}

/* ---- Copy into a new file ----------------------------------------------------------------- */

namespace {

constexpr uint64_t kCopyBytes = 0x200000; /* the most one copy request moves */

/* Copies in progress, and the contiguity setting they saved; under kestorShrinkLock. */
uint32_t copiesRunning = 0;
uint32_t savedCacheEntries = 0;

/* While any copy runs the contiguity scan stops at one table. */
void BeginCopy() {
  if (kestorShrinkLock != nullptr) {
    MXUser_AcquireExclLock(kestorShrinkLock);
  }
  if (copiesRunning++ == 0) {
    savedCacheEntries = kestorSettings.sparseCacheEntries;
    kestorSettings.sparseCacheEntries = 1;
  }
  if (kestorShrinkLock != nullptr) {
    MXUser_ReleaseExclLock(kestorShrinkLock);
  }
}

void EndCopy() {
  if (kestorShrinkLock != nullptr) {
    MXUser_AcquireExclLock(kestorShrinkLock);
  }
  if (--copiesRunning == 0) {
    kestorSettings.sparseCacheEntries = savedCacheEntries;
  }
  if (kestorShrinkLock != nullptr) {
    MXUser_ReleaseExclLock(kestorShrinkLock);
  }
}

struct TransferWait {
  KestorCompletion record;
  std::mutex lock;
  std::condition_variable cv;
  bool finished = false;
  KestorError result = KESTOR_SUCCESS;
};

void TransferDone(void *data, KestorError error) {
  TransferWait *wait = static_cast<TransferWait *>(data);
  std::lock_guard<std::mutex> guard(wait->lock);
  wait->result = error;
  wait->finished = true;
  wait->cv.notify_all();
}

/* One run through an extent's slot 4, waited for. */
KestorError Transfer(SparseExtent *sparse, uint64_t start, uint64_t sectors, void *buffer,
                     bool read) {
  TransferWait wait;
  KestorCompletion_Init(&wait.record, sectors * 512, TransferDone, &wait);
  IOVec vec;
  IOVecEntry entry;
  IOVec_InitSingle(&vec, &entry, static_cast<int64_t>(start), static_cast<int64_t>(sectors), 512,
                   buffer, read);
  /* Slot 4 works on a copy of the range. */
  SparseExtentDoRWv(&sparse->header, nullptr, &vec, &wait.record, 0);
  std::unique_lock<std::mutex> guard(wait.lock);
  wait.cv.wait(guard, [&wait] { return wait.finished; });
  return wait.result;
}

uint32_t StateOfEntry(uint32_t gte) {
  return gte == 0 ? GRAIN_UNALLOCATED : gte == SPARSE_GTE_ZERO_GRAIN ? GRAIN_ZERO : GRAIN_ALLOCATED;
}

/* What a copy works on: the old extent, the new one and its file. */
struct Copy {
  SparseExtent *from;
  SparseExtent *to;
  char *path;
  KestorProgress *progress;
  bool shrink;
  bool hasParent;
  uint8_t *buffer;            /* kCopyBytes */
  std::vector<uint32_t> gtes; /* the old map in disk order */
};

void CollectGTE(SparseExtent *, uint32_t, uint32_t entry, const uint32_t *table, void *data) {
  static_cast<std::vector<uint32_t> *>(data)->push_back(table[entry]);
}

/* Grains [grain, grain + count) of the new extent from `data`. A shrink of a base leaves grains
 * of zeros unwritten; a child keeps them over its parent, as zero-grain entries where its new
 * file has them (a legacy-only file has none and stores the zeros). */
KestorError WriteGrains(Copy *copy, uint64_t grain, uint64_t count, const uint8_t *data,
                        bool zeros) {
  uint64_t grainSize = copy->from->md->grainSize;
  uint64_t capacity = copy->from->header.params.numSectors;
  uint64_t first = grain * grainSize;
  uint64_t sectors = std::min(count * grainSize, capacity - first);
  if (zeros && copy->shrink && !copy->hasParent) {
    KestorProgressUpdate(copy->progress, sectors * 512);
    return KESTOR_SUCCESS;
  }
  const uint8_t *source = zeros ? kestorZeroBuffer : data;
  KestorError error = Transfer(copy->to, first, sectors, const_cast<uint8_t *>(source), false);
  KestorProgressUpdate(copy->progress, sectors * 512);
  return error;
}

/* Allocated grains of the old extent, read in one run and written grain by grain in a shrink
 * (which drops the ones that hold only zeros), else as they are. */
KestorError CopyAllocated(Copy *copy, uint64_t grain, uint64_t count) {
  uint64_t grainSize = copy->from->md->grainSize;
  uint64_t capacity = copy->from->header.params.numSectors;
  uint64_t first = grain * grainSize;
  uint64_t sectors = std::min(count * grainSize, capacity - first);
  KestorError error = Transfer(copy->from, first, sectors, copy->buffer, true);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  memset(copy->buffer + sectors * 512, 0, count * grainSize * 512 - sectors * 512);
  if (!copy->shrink) {
    return WriteGrains(copy, grain, count, copy->buffer, false);
  }
  uint64_t grainBytes = grainSize * 512;
  for (uint64_t k = 0; k < count && error == KESTOR_SUCCESS;) {
    bool zeros = IsZero(copy->buffer + k * grainBytes, grainBytes);
    uint64_t run = 1;
    while (k + run < count && IsZero(copy->buffer + (k + run) * grainBytes, grainBytes) == zeros) {
      run++;
    }
    error = WriteGrains(copy, grain + k, run, copy->buffer + k * grainBytes, zeros);
    k += run;
  }
  return error;
}

/* Every grain of the old map in disk order, in runs of one kind inside one table. */
KestorError CopyGrains(Copy *copy) {
  const GrainMD *md = copy->from->md;
  uint64_t perRun = kCopyBytes / (md->grainSize * 512);
  uint64_t grains = (copy->from->header.params.numSectors + md->grainSize - 1) / md->grainSize;
  KestorError error = KESTOR_SUCCESS;
  for (uint64_t grain = 0; grain < grains && error == KESTOR_SUCCESS;) {
    if (copy->progress != nullptr && copy->progress->cancelled != 0) {
      return KESTOR_CANCELLED;
    }
    uint32_t state = StateOfEntry(copy->gtes[grain]);
    uint64_t tableEnd = (grain / md->numGTEsPerGT + 1) * md->numGTEsPerGT;
    uint64_t count = 1;
    while (grain + count < std::min(grains, tableEnd) && count < perRun &&
           StateOfEntry(copy->gtes[grain + count]) == state) {
      count++;
    }
    if (state == GRAIN_ALLOCATED) {
      error = CopyAllocated(copy, grain, count);
    } else if (state == GRAIN_ZERO) {
      error = WriteGrains(copy, grain, count, nullptr, true);
    } else {
      KestorProgressUpdate(copy->progress, count * md->grainSize * 512);
    }
    grain += count;
  }
  return error;
}

void RemoveFile(const char *path) {
  ObjLibError error = ObjLib_Unlink(path, 0, nullptr);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-SPARSE: Failed to unlink '%s': %s\n", path, ObjLib_Err2String(error));
  }
}

/* The temporary file's name beside the extent, or in `dir` when the volume is short of room;
 * NULL (NOSPACE) when neither has room. */
char *TemporaryPath(SparseExtent *sparse, const char *dir, uint64_t needed) {
  char *path = Str_AllocFormatOrPanic(nullptr, "%s%s", sparse->fileName, kestorSettings.tempSuffix);
  /* A volume whose free space is unknown is tried; a copy that runs out fails cleanly. */
  int64_t room = File_FreeBytes(path);
  if (room < 0 || static_cast<uint64_t>(room) >= needed) {
    return path;
  }
  LogInfo("KESTOR-SPARSE: Not enough space for '%s'\n", path);
  free(path);
  if (dir == nullptr) {
    return nullptr;
  }
  char *base = nullptr;
  File_DirAndBase(sparse->fileName, nullptr, &base);
  size_t length = strlen(dir);
  const char *separator = length > 0 && dir[length - 1] == '\\' ? "" : "\\";
  path =
      Str_AllocFormatOrPanic(nullptr, "%s%s%s%s", dir, separator, base, kestorSettings.tempSuffix);
  free(base);
  room = File_FreeBytes(path);
  if (room < 0 || static_cast<uint64_t>(room) >= needed) {
    return path;
  }
  LogInfo("KESTOR-SPARSE: Not enough space.  You need %I64u bytes free.\n", needed);
  free(path);
  return nullptr;
}

}  // namespace

namespace {

/* The new file, made like the open extent (without markers, with every table in front of the
 * grains), opened like it with a synchronous handle, with the embedded descriptor copied. */
KestorError CreateFromExtent(Copy *copy, const char *dir) {
  SparseExtent *sparse = copy->from;
  const SparseExtentHeader *header = sparse->sparseHeader;
  const COWDHeader *legacy = sparse->legacyHeader;
  uint64_t size = 0;
  ObjLibError sized = ObjLib_GetSize(sparse->handle, &size);
  if (!ObjLib_IsSuccess(sized)) {
    return ExtentObjLibFailure(sized);
  }
  copy->path = TemporaryPath(sparse, dir, size);
  if (copy->path == nullptr) {
    return KESTOR_NOSPACE;
  }
  if (ObjLib_Exists(copy->path)) {
    RemoveFile(copy->path);
  }
  ExtentCreateParam entry = {};
  entry.backingFile = copy->path;
  entry.perm = 2;
  entry.length = header->capacity;
  entry.create = true;
  entry.type = EXTENT_TYPE_SPARSE;
  entry.grainSize = static_cast<uint32_t>(header->grainSize);
  entry.descriptorSize = header->descriptorSize;
  entry.headerKind = 1;
  entry.compressAlgorithm =
      SparseHasFlag(sparse, SPARSE_FLAG_COMPRESSED) ? header->compressionAlgorithm : 0;
  /* A legacy file keeps its headers; the rest of its old header is taken over below. */
  CowdCreateParams cowd = {};
  if (legacy != nullptr) {
    cowd.root = (legacy->flags & COWD_FLAG_ROOT) != 0;
    cowd.capacity = legacy->numSectors;
    entry.cowdParams = &cowd;
    entry.headerKind = sparse->legacyOnly ? 2 : 3;
    entry.length = sparse->legacyOnly ? legacy->numSectors : header->capacity;
  }
  KestorError error =
      SparseExtentCreate(&entry, sparse->dataKey, sparse->header.params.firstSector, nullptr, 0);
  ExtentHeader *opened = nullptr;
  if (error == KESTOR_SUCCESS) {
    char *line = Str_AllocFormatOrPanic(nullptr, "\"%s\"", copy->path);
    error =
        SparseExtentInterface.Open(&sparse->header.params, line, "", 0, sparse->dataKey, &opened);
    free(line);
  }
  if (error == KESTOR_SUCCESS) {
    copy->to = SparseOf(opened);
    error = Kestor_ObjLibErrorToKestor(ObjLib_ForceSyncMode(copy->to->handle, 1));
  }
  /* Its tables are written once, before the one sync: nothing reads the file before then. */
  if (error == KESTOR_SUCCESS) {
    error = SparseExtentInterface.SetPerformanceHint(&copy->to->header, 1);
  }
  if (error == KESTOR_SUCCESS && legacy != nullptr) {
    SparseLegacyTakeIdentity(legacy, copy->to->legacyHeader);
  }
  if (error == KESTOR_SUCCESS && header->descriptorSize != 0) {
    uint64_t bytes = header->descriptorSize * 512;
    void *text = Aligned_Malloc(bytes, SPARSE_ALIGNMENT);
    VERIFY(text != nullptr);
    ObjLibError moved =
        SparseUtil_ReadWrite(sparse->handle, bytes, false, text, header->descriptorOffset * 512);
    if (ObjLib_IsSuccess(moved)) {
      moved = SparseUtil_ReadWrite(copy->to->handle, bytes, true, text,
                                   copy->to->sparseHeader->descriptorOffset * 512);
    }
    Aligned_Free(text);
    error = ObjLib_IsSuccess(moved) ? KESTOR_SUCCESS : ExtentObjLibFailure(moved);
  }
  if (error != KESTOR_SUCCESS) {
    if (copy->to != nullptr) {
      SparseExtentInterface.Close(&copy->to->header);
      copy->to = nullptr;
    }
    if (ObjLib_Exists(copy->path)) {
      RemoveFile(copy->path);
    }
  }
  return error;
}

/* The new file replaces the old one under its name in one rename, after it is on disk; the
 * extent then works on whatever file the name holds. */
KestorError FinishCopy(Copy *copy, KestorError error) {
  static const char kName[] = "SparseExtentDefragmentShrinkDone";
  SparseExtent *sparse = copy->from;
  /* Tables and headers first, so that the one sync covers everything the new file holds; the
   * legacy header with the old one's fields and where the new file ends. */
  if (error == KESTOR_SUCCESS) {
    Lock guard(*copy->to->lock);
    if (copy->to->legacyHeader != nullptr) {
      error = SparseUtil_WriteLegacyHeader(copy->to);
    }
    if (error == KESTOR_SUCCESS) {
      error = SparseExtentWriteBack(copy->to);
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = SparseExtentInterface.Sync(&copy->to->header);
  }
  KestorError closed = SparseExtentInterface.Close(&copy->to->header);
  copy->to = nullptr;
  error = error != KESTOR_SUCCESS ? error : closed;
  if (error != KESTOR_SUCCESS) {
    RemoveFile(copy->path);
    return error;
  }
  {
    Lock guard(*sparse->lock);
    ObjLibHandle handle = sparse->handle;
    ObjLibError failed = ObjLib_Close(&sparse->handle);
    if (!ObjLib_IsSuccess(failed)) {
      LogInfo("KESTOR-SPARSE:%s: Failed to close objhandle %d: %s (%I64u)\n", kName,
              static_cast<int32_t>(handle), ObjLib_Err2String(failed), failed);
    }
    sparse->handle = 0;
  }
  KestorError result = KESTOR_SUCCESS;
  if (File_RenameNow(copy->path, sparse->fileName) != 0) {
    result = Kestor_Win32ErrorToKestor(GetLastError());
    result = result != KESTOR_SUCCESS ? result : KESTOR_SYSTEM;
    LogInfo("KESTOR-SPARSE: Failed to rename from '%s' to '%s': %s (%d)\n", copy->path,
            sparse->fileName, Kestor_ErrorText(result), static_cast<int32_t>(result));
    LogInfo("KESTOR-SPARSE: Unlinking newly created extent '%s'.\n", copy->path);
    ObjLibError removed = ObjLib_Unlink(copy->path, 0, nullptr);
    if (!ObjLib_IsSuccess(removed)) {
      LogInfo("KESTOR-SPARSE: Failed to unlink newly created extent '%s': %s (%d)\n", copy->path,
              ObjLib_Err2String(removed), static_cast<int32_t>(removed));
    }
  }
  KestorError reopened = SparseExtentReopen(sparse);
  return result != KESTOR_SUCCESS ? result : reopened;
}

/* What a copy makes of the extent: a defragment copies it as it is; a shrink drops what it can
 * and may give the new header's flags. */
struct CopyMode {
  bool shrink;
  bool hasParent;
  const uint32_t *newFlags;
};

KestorError CopyToNew(SparseExtent *sparse, KestorCompletion *completion, KestorProgress *progress,
                      const char *dir, const CopyMode &mode) {
  if (sparse->zrfsSparse) {
    return KESTOR_NOTSUPPORTED;
  }
  if (sparse->handle == 0 || sparse->md == nullptr) {
    return KESTOR_INVAL;
  }
  if (sparse->copying) {
    return KESTOR_RDONLY;
  }
  uint64_t bytes = sparse->header.params.numSectors * 512;
  Copy copy = {sparse, nullptr, nullptr, progress, mode.shrink, mode.hasParent, nullptr, {}};
  KestorError error = Drain(sparse);
  if (error == KESTOR_SUCCESS) {
    error = CreateFromExtent(&copy, dir);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPARSE: failed to create extent from extent.\n");
    free(copy.path);
    DiskLinkCompleteBytes(completion, bytes, error);
    return KESTOR_ASYNC;
  }
  if (mode.newFlags != nullptr) {
    copy.to->sparseHeader->flags = *mode.newFlags;
    copy.to->sparseHeader->version = SparseUtil_VersionForFlags(*mode.newFlags);
    copy.to->headerDirty = true;
  }
  {
    Lock guard(*sparse->lock);
    /* The old file stays readable; a write now would be lost at the switch. */
    sparse->copying = true;
    error = SparseUtil_IterateGTEs(sparse, true, nullptr, CollectGTE, &copy.gtes);
  }
  if (error == KESTOR_SUCCESS) {
    copy.buffer = static_cast<uint8_t *>(Aligned_Malloc(kCopyBytes, SPARSE_ALIGNMENT));
    VERIFY(copy.buffer != nullptr);
    BeginCopy();
    error = CopyGrains(&copy);
    EndCopy();
    Aligned_Free(copy.buffer);
  }
  error = FinishCopy(&copy, error);
  {
    Lock guard(*sparse->lock);
    sparse->copying = false;
  }
  free(copy.path);
  DiskLinkCompleteBytes(completion, bytes, error);
  return KESTOR_ASYNC;
}

}  // namespace

KestorError SparseExtentDefragment(ExtentHeader *extent, KestorCompletion *completion,
                                   KestorProgress *progress, const char *dir) {
  return CopyToNew(SparseOf(extent), completion, progress, dir, {false, false, nullptr});
}

KestorError SparseExtentShrinkCopy(SparseExtent *sparse, KestorCompletion *completion,
                                   KestorProgress *progress, bool hasParent, const char *dir) {
  if (sparse->legacyOnly) {
    return CopyToNew(sparse, completion, progress, dir, {true, hasParent, nullptr});
  }
  uint32_t flags = sparse->sparseHeader->flags & ~SPARSE_FLAG_MARKERS;
  if (hasParent) {
    flags |= SPARSE_FLAG_MAGIC_GTE;
  } else if ((flags & SPARSE_FLAG_MAGIC_GTE) != 0) {
    LogInfo("KESTOR-SPARSE: Removed MAGIC_GTE from older sparse base disk.\n");
    flags &= ~SPARSE_FLAG_MAGIC_GTE;
  }
  return CopyToNew(sparse, completion, progress, dir, {true, hasParent, &flags});
}

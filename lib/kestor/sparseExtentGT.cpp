/*
 * Grain tables of an open sparse extent: loading into the cache (queued, or at once), writing
 * a changed table through or deferring it, flushing deferred tables in batches that lie next to
 * each other on disk, and writing the directory after a new table.
 *
 * A deferred table whose write fails stays dirty and its error stays on the extent, so the next
 * flush retries it and close and sync report it.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

/* More dirty tables of a kind than this flush before another is deferred. */
constexpr int32_t kDirtyFlushLimit = 100;
/* Sectors of tables one deferred write carries at most. */
constexpr uint32_t kFlushBatchSectors = 128;

// The redundant position is meaningful only for tables that passed SparseHasRGTPosition, which
// SparseExtentWriteGT checks before it queues or marks that copy.
uint64_t TableSector(const GrainMD *md, uint32_t index, bool redundant) {
  return redundant ? SparseRGTSector(md, index) : md->gd[index];
}

struct LoadRequest {
  SparseExtent *sparse;
  uint32_t index;
};

// Runs as the callback of a queued read, or directly from SparseExtentLoadGT when the read was not
// queued; it frees the request in both cases.
void LoadDone(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  LoadRequest *request = static_cast<LoadRequest *>(data);
  SparseExtent *sparse = request->sparse;
  uint32_t index = request->index;
  delete request;
  std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
  GTCache *cache = sparse->md->gtCache;
  ObjLibError error = ExtentTransferResult(sparse->md->gtBytes, bytes, result, false);
  if (ObjLib_IsSuccess(error)) {
    // Marked loaded before the waiters run, because they look the table up again and would
    // otherwise find it still loading. The reference goes last, so the table stays referenced
    // while they use it.
    GTCache_SetLoaded(cache, index, true);
    GTCache_WakeWaiters(cache, index);
    GTCache_Release(cache, index);
    return;
  }
  /* The zeros in the buffer are not the table: it leaves the cache, and whoever waits for it
   * fails with the load's error. */
  LogInfo("KESTOR-SPARSE: \"%s\" : failed to load GT cache entry %d.\n", sparse->fileName,
          static_cast<int32_t>(index));
  GTCache_Release(cache, index);
  // Giving up the reference may already have dropped the entry, so it is removed only if it is
  // still there.
  if (GTCache_Contains(cache, index)) {
    GCache_Remove(cache->cache, index);
  }
  GTCache_FailWaiters(cache, index, ExtentObjLibFailure(error));
}

struct TableWrite {
  SparseExtent *sparse;
  KestorCompletion *completion;
  uint32_t index;
  bool redundant;
};

void TableWriteDone(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  TableWrite *write = static_cast<TableWrite *>(data);
  SparseExtent *sparse = write->sparse;
  KestorCompletion *completion = write->completion;
  uint32_t gtBytes = 0;
  KestorError failure = KESTOR_SUCCESS;
  {
    std::lock_guard<std::recursive_mutex> guard(*sparse->lock);
    gtBytes = sparse->md->gtBytes;
    ObjLibError error = ExtentTransferResult(gtBytes, bytes, result, true);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %I64u bytes, returned "
              "%I64u byte(s). %s (%I64x).\n",
              sparse->fileName, write->redundant ? "R" : "", static_cast<int32_t>(write->index),
              static_cast<uint64_t>(gtBytes), bytes, ObjLib_Err2String(error), error);
      failure = ExtentObjLibFailure(error);
    }
    GTCache_Release(sparse->md->gtCache, write->index);
  }
  delete write;
  // Credits the same gtBytes that QueueTableWrite added, on failure too, or the request would
  // never reach its end. This happens after the guard's scope and after the write record is gone.
  if (completion != nullptr) {
    DiskLinkCompleteBytes(completion, gtBytes, failure);
  }
}

void QueueTableWrite(SparseExtent *sparse, KestorCompletion *completion, uint32_t index,
                     bool redundant) {
  GrainMD *md = sparse->md;
  // The write uses the cached buffer itself, so this reference must hold the table until
  // TableWriteDone releases it.
  GTCache_AddRef(md->gtCache, index);
  if (completion != nullptr) {
    // Added before the write is queued, since its callback may run before ObjLib_Queue returns and
    // would then credit bytes not yet counted.
    completion->remaining.fetch_add(md->gtBytes);
  }
  TableWrite *write = new TableWrite{sparse, completion, index, redundant};
  IOVecEntry entry = {GTCache_Lookup(md->gtCache, index), md->gtBytes};
  ObjLibIORequest request = {};
  request.entries = &entry;
  request.numEntries = 1;
  request.write = 1;
  request.offset = TableSector(md, index, redundant) * 512;
  request.length = md->gtBytes;
  request.callback = TableWriteDone;
  request.callbackData = write;
  ObjLibError error = ObjLib_Queue(sparse->handle, &request);
  // Only OBJLIB_ASYNC leaves the finish to the callback. Any other return is finished here, and
  // even a success code becomes a write error because no bytes were reported.
  if (error != OBJLIB_ASYNC) {
    TableWriteDone(write, 0, 0, ObjLib_IsSuccess(error) ? ObjLib_MakeError(OBJLIB_WRITEEOF, 0)
                                                        : error);
  }
}

void MarkDirty(GrainMD *md, uint32_t index, int kind) {
  // The result is above 0 only when the bit was clear, so marking a table twice neither counts it
  // twice nor takes a second reference. A table dirty in both kinds holds one reference for each.
  if (BitVector_AssignRange(md->dirty[kind], index, 1, true) > 0) {
    md->numDirty[kind]++;
    md->lowestDirty[kind] = std::min(md->lowestDirty[kind], index);
    GTCache_AddRef(md->gtCache, index);
  }
}

/* Writes the dirty tables of one kind in batches; false on the first failed batch. */
bool FlushDirtyGTs(SparseExtent *sparse, int kind) {
  GrainMD *md = sparse->md;
  bool redundant = kind == 1;
  uint32_t gtSectors = md->gtBytes / 512;
  // Tables of 2048 bytes are 4 sectors, so a batch carries 32. Tables larger than 128 sectors
  // would give 0 and are raised to one per batch.
  uint32_t batchLimit = std::max<uint32_t>(1, kFlushBatchSectors / std::max<uint32_t>(1, gtSectors));
  uint8_t *batch = static_cast<uint8_t *>(
      Aligned_Malloc(static_cast<size_t>(batchLimit) * md->gtBytes, SPARSE_ALIGNMENT));
  VERIFY(batch != nullptr);
  bool ok = true;
  uint32_t first = 0;
  while (md->numDirty[kind] > 0 &&
         BitVector_FindFrom(md->dirty[kind], md->lowestDirty[kind], true, &first)) {
    uint32_t count = 1;
    uint64_t start = TableSector(md, first, redundant);
    memcpy(batch, GTCache_Lookup(md->gtCache, first), md->gtBytes);
    uint32_t next = first + 1;
    // A table joins the batch only if it is dirty, has the next index and lies directly behind the
    // previous one on disk. With first 5 at sector 200 and 4 sectors per table, table 6 must be at
    // 204; if the search finds 8 instead, the batch ends.
    while (count < batchLimit && next < md->numGDEntries &&
           BitVector_FindFrom(md->dirty[kind], next, true, &next) && next == first + count &&
           TableSector(md, next, redundant) == start + static_cast<uint64_t>(count) * gtSectors) {
      memcpy(batch + static_cast<size_t>(count) * md->gtBytes, GTCache_Lookup(md->gtCache, next),
             md->gtBytes);
      count++;
      next++;
    }
    ObjLibError error = SparseUtil_ReadWrite(
        sparse->handle, static_cast<uint64_t>(count) * md->gtBytes, true, batch, start * 512);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-SPARSE: \"%s\" : Failed to write %sGT %d. Requested %I64u bytes, returned "
              "%I64u byte(s). %s (%I64x).\n",
              sparse->fileName, redundant ? "R" : "", static_cast<int32_t>(first),
              static_cast<uint64_t>(count) * md->gtBytes, static_cast<uint64_t>(0),
              ObjLib_Err2String(error), error);
      sparse->flushError = ExtentObjLibFailure(error);
      ok = false;
      break;
    }
    // Bits, count and references change only after the batch was written; each cleared bit gives
    // back the reference MarkDirty took.
    BitVector_AssignRange(md->dirty[kind], first, count, false);
    md->numDirty[kind] -= static_cast<int32_t>(count);
    // The batch began at the lowest dirty table, so nothing before its end is dirty any more.
    md->lowestDirty[kind] = first + count;
    for (uint32_t i = first; i < first + count; i++) {
      GTCache_Release(md->gtCache, i);
    }
  }
  if (md->numDirty[kind] == 0) {
    // With nothing dirty the mark goes to the last index, so that the minimum in MarkDirty picks
    // up whichever table is marked next.
    md->lowestDirty[kind] = md->numGDEntries > 0 ? md->numGDEntries - 1 : 0;
  }
  Aligned_Free(batch);
  return ok;
}

}  // namespace

// The directory entry must not be 0, or sector 0 would be read as a table. Returns KESTOR_BUSY
// while a queued load of the same table is running.
KestorError SparseExtentLoadGTSync(SparseExtent *sparse, uint32_t index) {
  GTCache *cache = sparse->md->gtCache;
  if (GTCache_Contains(cache, index)) {
    /* A table whose queued load is still running is not read twice into one buffer. */
    return GTCache_IsLoaded(cache, index) ? KESTOR_SUCCESS : KESTOR_BUSY;
  }
  uint32_t *table = GTCache_Insert(cache, index);
  ObjLibError error = SparseUtil_ReadWrite(sparse->handle, sparse->md->gtBytes, false, table,
                                           static_cast<uint64_t>(sparse->md->gd[index]) * 512);
  GTCache_Release(cache, index);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-SPARSE: failed to read GT %u, error 0x%d\n", index,
            static_cast<int32_t>(error));
    if (GTCache_Contains(cache, index)) {
      GCache_Remove(cache->cache, index);
    }
    return ExtentObjLibFailure(error);
  }
  // The entry may have left the cache with the release above; then there is nothing to mark as
  // loaded.
  if (GTCache_Contains(cache, index)) {
    GTCache_SetLoaded(cache, index, true);
  }
  return KESTOR_SUCCESS;
}

void SparseExtentLoadGT(SparseExtent *sparse, uint32_t index, GTCacheWaitFn fn, void *data) {
  GrainMD *md = sparse->md;
  uint32_t *table = GTCache_Insert(md->gtCache, index);
  // The waiter is registered before the read is queued, because LoadDone may run before
  // ObjLib_Queue returns and would miss it. Until then the table is cached but not loaded, which
  // makes later requests wait instead of reading it again.
  GTCache_AddWaiter(md->gtCache, index, fn, data);
  IOVecEntry entry = {table, md->gtBytes};
  ObjLibIORequest request = {};
  request.entries = &entry;
  request.numEntries = 1;
  request.offset = static_cast<uint64_t>(md->gd[index]) * 512;
  request.length = md->gtBytes;
  request.callback = LoadDone;
  request.callbackData = new LoadRequest{sparse, index};
  ObjLibError error = ObjLib_Queue(sparse->handle, &request);
  if (error != OBJLIB_ASYNC) {
    LoadDone(request.callbackData, 0, 0,
             ObjLib_IsSuccess(error) ? ObjLib_MakeError(OBJLIB_READEOF, 0) : error);
  }
}

// Flush mode 0 queues the write at once and charges it to the completion, once per copy; modes 1
// and 2 only mark the table dirty and leave the completion alone. The new entries must already be
// in the cached table.
void SparseExtentWriteGT(SparseExtent *sparse, KestorCompletion *completion, uint32_t index) {
  GrainMD *md = sparse->md;
  SparseUtil_MarkUnclean(sparse);
  // Each kind is counted on its own: 100 dirty tables are still left alone, 101 are flushed before
  // this one is added.
  if (md->numDirty[0] > kDirtyFlushLimit || md->numDirty[1] > kDirtyFlushLimit) {
    SparseExtentFlushMetadata(sparse);
  }
  bool redundant =
      SparseHasFlag(sparse, SPARSE_FLAG_REDUNDANT_GD) && SparseHasRGTPosition(sparse, index);
  switch (md->flushMode[0]) {
    case 0:
      if (redundant) {
        QueueTableWrite(sparse, completion, index, true);
      }
      QueueTableWrite(sparse, completion, index, false);
      return;
    case 1:
    case 2:
      MarkDirty(md, index, 0);
      if (redundant) {
        MarkDirty(md, index, 1);
      }
      return;
    default:
      NOT_REACHED();
  }
}

bool SparseExtentFlushMetadata(SparseExtent *sparse) {
  GrainMD *md = sparse->md;
  if (md == nullptr || (md->numDirty[0] == 0 && md->numDirty[1] == 0)) {
    // With nothing left to write, the answer still reports an error kept from an earlier flush.
    return sparse->flushError == KESTOR_SUCCESS;
  }
  SparseUtil_MarkUnclean(sparse);
  // Redundant tables go first, and a failure there skips the primary ones, which stay dirty for
  // the next flush.
  bool ok = FlushDirtyGTs(sparse, 1) && FlushDirtyGTs(sparse, 0);
  if (ok) {
    sparse->flushError = KESTOR_SUCCESS;
  }
  return ok;
}

// Writes the whole primary directory from memory, so the new table's entry must be set beforehand.
// The table itself must already be on disk, or the directory would point at missing data;
// TableAppended keeps that order.
KestorError SparseExtentWriteGD(SparseExtent *sparse) {
  SparseUtil_MarkUnclean(sparse);
  ObjLibError error = SparseUtil_ReadWriteGD(sparse, true, false, sparse->md->gd);
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-SPARSE: \"%s\" : failed to write GD to disk. %I64u byte(s) processed. %s "
            "(%I64x).\n",
            sparse->fileName, static_cast<uint64_t>(0), ObjLib_Err2String(error), error);
    return ExtentObjLibFailure(error);
  }
  return KESTOR_SUCCESS;
}

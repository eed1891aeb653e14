/*
 * Reads and writes of an open sparse extent: slot 3 splits a request by table and grain state
 * and hands each run to the link; slot 4 reads and writes allocated grains and appends new ones.
 *
 * Ordering of an allocation: the grain data is appended first, and only once it is on disk is
 * the table that points at it written (or marked dirty), so a table never points at grain data
 * that a crash could still lose. The header is marked unclean before the first append. While an
 * allocation's data write runs, its grains are in flight, and any other run touching them waits
 * until it has finished.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "kestor/diskChain.h"
#include "kestor/diskLink.h"
#include "kestor/kestorEncryptedIO.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorZeroBuffer.h"
#include "kestor/sparseExtentInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

/* A piece waiting for a table or an allocation, resumed through slot 3's split or slot 4. */
struct SparseWaitingPiece {
  SparseExtent *sparse;
  DiskLink *link;
  DiskChain *chain;
  const DiskChainHook *hook;
  uint32_t flags;
  IOVec *range; /* owned */
  KestorCompletion *completion;
  bool slot4;
  SparseWaitingPiece *next;
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

uint32_t TableOf(const GrainMD *md, uint64_t sector) {
  return static_cast<uint32_t>(sector / SparseSectorsPerTable(md));
}

uint32_t EntryOf(const GrainMD *md, uint64_t sector) {
  return static_cast<uint32_t>(sector / md->grainSize % md->numGTEsPerGT);
}

uint64_t TableEnd(const GrainMD *md, uint64_t sector) {
  return (sector / SparseSectorsPerTable(md) + 1) * SparseSectorsPerTable(md);
}

uint64_t GTEAt(GrainMD *md, uint64_t sector) {
  return GTCache_GetGTE(md->gtCache, TableOf(md, sector), EntryOf(md, sector));
}

uint32_t StateOfGTE(uint64_t gte) {
  return gte == 0 ? GRAIN_UNALLOCATED : gte == SPARSE_GTE_ZERO_GRAIN ? GRAIN_ZERO
                                                                      : GRAIN_ALLOCATED;
}

bool IsZeroMarkerVec(const IOVec *range) {
  return range->numEntries > 0 &&
         reinterpret_cast<uintptr_t>(range->entries[0].base) == IOVEC_ZERO_MARKER;
}

/* Pieces of the shared zero buffer covering `bytes`, never reading past its end. */
void AppendZeroPieces(std::vector<IOVecEntry> *pieces, uint64_t bytes) {
  while (bytes > 0) {
    uint64_t piece = std::min<uint64_t>(bytes, KESTOR_ZERO_BUFFER_SIZE);
    pieces->push_back({const_cast<uint8_t *>(kestorZeroBuffer), piece});
    bytes -= piece;
  }
}

/* The data pieces of a run: its own entries, or zero-buffer pieces for a zero-marker write. */
std::vector<IOVecEntry> DataPieces(const IOVec *range) {
  std::vector<IOVecEntry> pieces;
  if (IsZeroMarkerVec(range)) {
    AppendZeroPieces(&pieces, range->numBytes);
    return pieces;
  }
  uint64_t left = range->numBytes;
  for (uint32_t i = 0; i < range->numEntries && left > 0; i++) {
    uint64_t take = std::min(left, range->entries[i].len);
    pieces.push_back({range->entries[i].base, take});
    left -= take;
  }
  return pieces;
}

uint64_t EntryBytes(const IOVec *range) {
  uint64_t bytes = 0;
  for (uint32_t i = 0; i < range->numEntries; i++) {
    bytes += range->entries[i].len;
  }
  return bytes;
}

bool PiecesAreZero(const std::vector<IOVecEntry> &pieces) {
  for (const IOVecEntry &piece : pieces) {
    const uint8_t *bytes = static_cast<const uint8_t *>(piece.base);
    uintptr_t at = reinterpret_cast<uintptr_t>(bytes);
    uintptr_t zeros = reinterpret_cast<uintptr_t>(kestorZeroBuffer);
    if (at >= zeros && at - zeros + piece.len <= KESTOR_ZERO_BUFFER_SIZE) {
      continue;
    }
    for (uint64_t i = 0; i < piece.len; i++) {
      if (bytes[i] != 0) {
        return false;
      }
    }
  }
  return true;
}

/* The first `sectors` sectors of `*range` as a vector of their own; when that is all of it, the
 * range itself, which the caller then no longer holds (*range becomes NULL). */
IOVec *TakeFront(IOVec **range, uint64_t sectors) {
  IOVec *whole = *range;
  if (sectors == static_cast<uint64_t>(whole->numSectors)) {
    *range = nullptr;
    return whole;
  }
  return IOVec_SplitOff(whole, static_cast<int64_t>(sectors), 512);
}

/* Releases what is left of a range that TakeFront may have taken whole. */
void ReleaseRest(IOVec *range) {
  if (range != nullptr) {
    IOVec_Release(range);
  }
}

bool MergesRuns(const SparseExtent *sparse) {
  return kestorSettings.sparseCheckFlag != 0 && sparse->compression == nullptr;
}

/*
 * The run at `sector` (in a loaded table) up to `end`: it stops at a grain's end unless runs
 * merge, in which case it continues over grains of the same state that are, when allocated,
 * physically next to each other, across at most the settings' number of loaded tables.
 */
uint64_t ContiguousRun(SparseExtent *sparse, uint64_t sector, uint64_t end, bool merge,
                       uint32_t *state) {
  GrainMD *md = sparse->md;
  uint64_t gte = GTEAt(md, sector);
  *state = StateOfGTE(gte);
  uint64_t grainEnd = (sector / md->grainSize + 1) * md->grainSize;
  uint64_t runEnd = std::min(grainEnd, end);
  if (!merge) {
    return runEnd - sector;
  }
  uint32_t tables = 1;
  uint64_t previous = gte;
  while (runEnd < end) {
    if (runEnd % SparseSectorsPerTable(md) == 0) {
      uint32_t next = TableOf(md, runEnd);
      if (++tables > std::max<uint32_t>(1, kestorSettings.sparseCacheEntries) ||
          next >= md->numGDEntries || md->gd[next] == 0 ||
          !GTCache_Contains(md->gtCache, next) || !GTCache_IsLoaded(md->gtCache, next)) {
        break;
      }
    }
    uint64_t nextGTE = GTEAt(md, runEnd);
    bool joins = *state == GRAIN_ALLOCATED ? nextGTE == previous + md->grainSize
                                           : nextGTE == previous;
    if (!joins) {
      break;
    }
    previous = nextGTE;
    runEnd = std::min(runEnd + md->grainSize, end);
  }
  return runEnd - sector;
}

/* A range from a sector that no table maps fails whole. */
bool RefusedBeyondTheMap(const GrainMD *md, IOVec **range, KestorCompletion *completion) {
  if (TableOf(md, static_cast<uint64_t>((*range)->startSector)) < md->numGDEntries) {
    return false;
  }
  IOVec *beyond = TakeFront(range, static_cast<uint64_t>((*range)->numSectors));
  DiskLinkCompleteBytes(completion, beyond->numBytes, KESTOR_INVAL);
  IOVec_Release(beyond);
  return true;
}

uint32_t ModeOfState(uint32_t state) {
  return state == GRAIN_ALLOCATED   ? EXTENT_RANGE_HELD
         : state == GRAIN_UNALLOCATED ? EXTENT_RANGE_PARENT_MAY_HOLD
                                      : EXTENT_RANGE_NOT_HELD;
}

/* ---- Continuations ------------------------------------------------------------------------- */

void SplitRequest(SparseWaitingPiece *request);
void ProcessRuns(SparseExtent *sparse, DiskChain *chain, IOVec *range,
                 KestorCompletion *completion, uint32_t flags);

SparseWaitingPiece *NewPiece(const SparseWaitingPiece &context, IOVec *range, bool slot4) {
  SparseWaitingPiece *piece = new SparseWaitingPiece(context);
  piece->range = range;
  piece->slot4 = slot4;
  piece->next = nullptr;
  return piece;
}

void ResumePiece(void *data, KestorError error) {
  SparseWaitingPiece *piece = static_cast<SparseWaitingPiece *>(data);
  if (error != KESTOR_SUCCESS) {
    DiskLinkCompleteBytes(piece->completion, piece->range->numBytes, error);
    IOVec_Release(piece->range);
  } else if (piece->slot4) {
    ProcessRuns(piece->sparse, piece->chain, piece->range, piece->completion, piece->flags);
  } else {
    SplitRequest(piece);
  }
  delete piece;
}

/* ---- Slot 3 ------------------------------------------------------------------------------ */

/* Splits the request's range and hands each run to the link; consumes the range. */
void SplitRequest(SparseWaitingPiece *request) {
  SparseExtent *sparse = request->sparse;
  GrainMD *md = sparse->md;
  IOVec *range = request->range;
  Lock guard(*sparse->lock);
  while (range != nullptr && range->numSectors > 0) {
    uint64_t start = static_cast<uint64_t>(range->startSector);
    uint64_t end = start + static_cast<uint64_t>(range->numSectors);
    uint32_t index = TableOf(md, start);
    if (RefusedBeyondTheMap(md, &range, request->completion)) {
      break;
    }
    uint64_t limit = std::min(end, TableEnd(md, start));
    uint32_t state = GRAIN_UNALLOCATED;
    uint64_t run = limit - start;
    if (md->gd[index] != 0) {
      uint32_t table = GTCache_LookupState(sparse, start, &state);
      if (table != GT_LOADED) {
        SparseWaitingPiece *piece = NewPiece(*request, TakeFront(&range, run), false);
        if (table == GT_NOT_CACHED) {
          SparseExtentLoadGT(sparse, index, ResumePiece, piece);
        } else {
          GTCache_AddWaiter(md->gtCache, index, ResumePiece, piece);
        }
        continue;
      }
      run = ContiguousRun(sparse, start, end, MergesRuns(sparse), &state);
    }
    if (kestorSettings.sparseMaxIOSectors != 0) {
      run = std::min<uint64_t>(run, kestorSettings.sparseMaxIOSectors);
    }
    DiskLinkParentRWv(request->link, request->chain, &sparse->header, TakeFront(&range, run),
                      request->completion, ModeOfState(state), request->hook, request->flags);
  }
  ReleaseRest(range);
}

/* ---- Allocation -------------------------------------------------------------------------- */

SparseInFlight *FindInFlight(GrainMD *md, uint64_t first, uint64_t sectors) {
  for (SparseInFlight *entry = md->inFlight; entry != nullptr; entry = entry->next) {
    if (first < entry->firstSector + entry->sectors && entry->firstSector < first + sectors) {
      return entry;
    }
  }
  return nullptr;
}

SparseInFlight *AddInFlight(GrainMD *md, uint64_t first, uint64_t sectors) {
  SparseInFlight *entry = new SparseInFlight{first, sectors, nullptr, md->inFlight};
  md->inFlight = entry;
  return entry;
}

void QueueOnInFlight(SparseInFlight *entry, SparseWaitingPiece *piece) {
  SparseWaitingPiece **tail = &entry->waiting;
  while (*tail != nullptr) {
    tail = &(*tail)->next;
  }
  *tail = piece;
}

/* Removes the entry and hands back its waiting pieces, oldest first. */
SparseWaitingPiece *EndInFlight(GrainMD *md, SparseInFlight *entry) {
  for (SparseInFlight **link = &md->inFlight; *link != nullptr; link = &(*link)->next) {
    if (*link == entry) {
      *link = entry->next;
      break;
    }
  }
  SparseWaitingPiece *waiting = entry->waiting;
  delete entry;
  return waiting;
}

void RunWaiting(SparseWaitingPiece *waiting) {
  while (waiting != nullptr) {
    SparseWaitingPiece *next = waiting->next;
    ResumePiece(waiting, KESTOR_SUCCESS);
    waiting = next;
  }
}

/* One allocation: grains [firstSector, firstSector + numGrains × grainSize) of one table. */
struct AllocOp {
  SparseExtent *sparse;
  DiskChain *chain;
  KestorCompletion *completion;
  uint64_t requestBytes; /* what the request's run credits at the end */
  uint64_t firstSector;
  uint32_t numGrains;
  SparseInFlight *inFlight;
  std::vector<IOVecEntry> pieces;
  uint8_t *grainBuffer; /* head and tail filled around the data, or NULL */
  SparsePackedGrain packed;
  uint64_t appendedSectors;
  uint64_t appendBytes;
  bool isTable; /* a new grain table, not grains */
  IOVec *resume; /* the table's interrupted run */
  uint32_t flags;
};

void FinishAlloc(AllocOp *op, KestorError error) {
  SparseExtent *sparse = op->sparse;
  KestorCompletion *completion = op->completion;
  uint64_t bytes = op->requestBytes;
  SparseWaitingPiece *waiting = nullptr;
  {
    Lock guard(*sparse->lock);
    if (op->inFlight != nullptr) {
      waiting = EndInFlight(sparse->md, op->inFlight);
    }
  }
  if (op->grainBuffer != nullptr) {
    Aligned_Free(op->grainBuffer);
  }
  if (op->packed.buffer != nullptr) {
    Aligned_Free(op->packed.buffer);
  }
  delete op;
  DiskLinkCompleteBytes(completion, bytes, error);
  RunWaiting(waiting);
}

void GrainsAppended(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  AllocOp *op = static_cast<AllocOp *>(data);
  SparseExtent *sparse = op->sparse;
  GrainMD *md = sparse->md;
  KestorError error = KESTOR_SUCCESS;
  {
    Lock guard(*sparse->lock);
    uint32_t index = TableOf(md, op->firstSector);
    uint32_t entry = EntryOf(md, op->firstSector);
    if (ObjLib_IsSuccess(result) && bytes != op->appendBytes) {
      result = ObjLib_MakeError(OBJLIB_WRITEEOF, 0);
    }
    if (!ObjLib_IsSuccess(result)) {
      LogInfo("KESTOR-SPARSE: \"%s\" : failed to grow disk: %s (%I64x).\n", sparse->fileName,
              ObjLib_Err2String(result), result);
      /* The table was not written yet: pointing it back at nothing is all it takes. */
      for (uint32_t i = 0; i < op->numGrains; i++) {
        GTCache_SetGTE(md->gtCache, index, entry + i, 0);
      }
      error = ExtentObjLibFailure(result);
    } else {
      SparseExtentWriteGT(sparse, op->completion, index);
    }
    GTCache_Release(md->gtCache, index);
  }
  FinishAlloc(op, error);
}

/* Appends the op's pieces at the allocation pointer (packed when the extent compresses grains)
 * and calls `done` when the write has finished. */
void GrowDisk(AllocOp *op, uint64_t sectors, ObjLibCompletionFn done) {
  SparseExtent *sparse = op->sparse;
  if (sparse->handle == 0) {
    LogInfo("KESTOR-SPARSE: Obj handle closed unexpectedly at %s\n", "SparseExtentGrowDisk");
    done(op, 0, 0, ObjLib_MakeError(OBJLIB_INVALID, 0));
    return;
  }
  uint64_t carried = 0;
  for (const IOVecEntry &piece : op->pieces) {
    carried += piece.len;
  }
  if (carried < sectors * 512) {
    AppendZeroPieces(&op->pieces, sectors * 512 - carried);
  }
  if (sparse->zrfsSparse) {
    ObjLibError grown = SparseLegacyReserve(sparse, sectors);
    if (!ObjLib_IsSuccess(grown)) {
      done(op, 0, 0, grown);
      return;
    }
  }
  uint64_t position = sparse->allocSector;
  ObjLibError error = OBJLIB_SUCCESS;
  if (sparse->compression != nullptr && !op->isTable) {
    uint64_t packedSectors = 0;
    if (!SparseCompressGrain(sparse->compression, sparse->dataKey, op->firstSector,
                             op->pieces.data(), static_cast<uint32_t>(op->pieces.size()),
                             sectors, SparseHasFlag(sparse, SPARSE_FLAG_MARKERS), &op->packed,
                             &packedSectors)) {
      done(op, 0, 0, ObjLib_MakeError(OBJLIB_INVALID, 0));
      return;
    }
    op->appendedSectors = packedSectors;
    op->appendBytes = op->packed.packedBytes;
  } else {
    op->appendedSectors = sectors;
    op->appendBytes = sectors * 512;
  }
  sparse->allocSector += op->appendedSectors;
  if (sparse->zrfsSparse) {
    SparseLegacyAppended(sparse);
  }
  if (SparseHasFlag(sparse, SPARSE_FLAG_MARKERS)) {
    sparse->eosPending = true;
  }
  if (op->packed.buffer != nullptr) {
    IOVecEntry entry = {op->packed.buffer, op->appendBytes};
    ObjLibIORequest request = {};
    request.entries = &entry;
    request.numEntries = 1;
    request.write = 1;
    request.offset = position * 512;
    request.length = op->appendBytes;
    request.callback = done;
    request.callbackData = op;
    error = ObjLib_Queue(sparse->handle, &request);
  } else {
    error = Kestor_EncryptedRWv(op->isTable ? nullptr : sparse->dataKey, sparse->handle,
                                op->pieces.data(), static_cast<uint32_t>(op->pieces.size()),
                                true, position * 512, op->appendBytes, done, op,
                                sparse->header.params.firstSector + op->firstSector);
  }
  if (error != OBJLIB_ASYNC) {
    done(op, 0, 0, ObjLib_IsSuccess(error) ? ObjLib_MakeError(OBJLIB_WRITEEOF, 0) : error);
  }
}

/* Points the range's GTEs at new grains (or at the zero grain) and appends the data. */
void AllocateGrains(AllocOp *op) {
  SparseExtent *sparse = op->sparse;
  GrainMD *md = sparse->md;
  uint32_t index = TableOf(md, op->firstSector);
  uint32_t entry = EntryOf(md, op->firstSector);
  for (uint32_t i = 0; i < op->numGrains; i++) {
    VERIFY(GTCache_GetGTE(md->gtCache, index, entry + i) <= SPARSE_GTE_ZERO_GRAIN);
  }
  if (SparseHasFlag(sparse, SPARSE_FLAG_MAGIC_GTE) && PiecesAreZero(op->pieces)) {
    SparseUtil_MarkUnclean(sparse);
    for (uint32_t i = 0; i < op->numGrains; i++) {
      GTCache_SetGTE(md->gtCache, index, entry + i, SPARSE_GTE_ZERO_GRAIN);
    }
    SparseExtentWriteGT(sparse, op->completion, index);
    FinishAlloc(op, KESTOR_SUCCESS);
    return;
  }
  SparseUtil_MarkUnclean(sparse);
  for (uint32_t i = 0; i < op->numGrains; i++) {
    GTCache_SetGTE(md->gtCache, index, entry + i,
                   static_cast<uint32_t>(sparse->allocSector + i * md->grainSize));
  }
  GTCache_AddRef(md->gtCache, index);
  GrowDisk(op, op->numGrains * md->grainSize, GrainsAppended);
}

void ParentFilled(void *data, KestorError error) {
  AllocOp *op = static_cast<AllocOp *>(data);
  SparseExtent *sparse = op->sparse;
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-SPARSE: Failed to read grain from parent: %s (%d)\n", Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    FinishAlloc(op, error);
    return;
  }
  Lock guard(*sparse->lock);
  AllocateGrains(op);
}

/* A read of [first, first + sectors) from the parent into `buffer`, credited on `fill`. */
void ReadParent(AllocOp *op, uint64_t first, uint64_t sectors, uint8_t *buffer,
                KestorCompletion *fill) {
  IOVec *vec = IOVec_New(1);
  vec->startSector = static_cast<int64_t>(first);
  vec->numSectors = static_cast<int64_t>(sectors);
  vec->numBytes = sectors * 512;
  vec->numEntries = 1;
  vec->read = true;
  vec->entries[0] = {buffer, vec->numBytes};
  DiskLinkParentRWv(op->sparse->link, op->chain, &op->sparse->header, vec, fill,
                    EXTENT_RANGE_PARENT_MAY_HOLD, nullptr, op->flags);
}

/* The parent's capacity, through the chain: 0 without a parent, and all sectors when the chain
 * does not list the extent's link (then the parent answers for itself). */
uint64_t ParentCapacity(const SparseExtent *sparse, DiskChain *chain) {
  if (chain == nullptr) {
    return 0;
  }
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    if (node->link != sparse->link) {
      continue;
    }
    DiskLinkInfo *info = nullptr;
    if (node->next == nullptr || DiskLinkGetInfo(node->next->link, &info) != KESTOR_SUCCESS) {
      return 0;
    }
    uint64_t capacity = info->capacity;
    DiskLinkFreeInfo(info);
    return capacity;
  }
  return UINT64_MAX;
}

/* Where the parent's data ends in the extent's sectors, fetched on the first allocation that
 * needs it; never past the extent's own end, whose last grain may be partial. */
uint64_t ParentDataEnd(SparseExtent *sparse, DiskChain *chain) {
  if (!sparse->parentCapacityKnown) {
    sparse->parentCapacity = ParentCapacity(sparse, chain);
    sparse->parentCapacityKnown = true;
  }
  uint64_t first = sparse->header.params.firstSector;
  uint64_t parentEnd = sparse->parentCapacity > first ? sparse->parentCapacity - first : 0;
  return std::min(parentEnd, sparse->header.params.numSectors);
}

/*
 * A write of `run` into unallocated (or zero) grains: whole grains take the data as it is;
 * otherwise a grain buffer receives the data with the head and tail around it from the parent
 * (or zeros for a zero grain), then the grains are appended.
 */
void AllocateRun(SparseExtent *sparse, DiskChain *chain, IOVec *run, KestorCompletion *completion,
                 uint32_t state, uint32_t flags) {
  GrainMD *md = sparse->md;
  uint64_t start = static_cast<uint64_t>(run->startSector);
  uint64_t end = start + static_cast<uint64_t>(run->numSectors);
  uint64_t g0 = start / md->grainSize * md->grainSize;
  uint64_t g1 = (end + md->grainSize - 1) / md->grainSize * md->grainSize;
  AllocOp *op = new AllocOp{};
  op->sparse = sparse;
  op->chain = chain;
  op->completion = completion;
  op->requestBytes = run->numBytes;
  op->firstSector = g0;
  op->numGrains = static_cast<uint32_t>((g1 - g0) / md->grainSize);
  op->inFlight = AddInFlight(md, g0, g1 - g0);
  op->flags = flags;
  std::vector<IOVecEntry> data = DataPieces(run);
  IOVec_Release(run);
  if (start == g0 && end == g1) {
    op->pieces = std::move(data);
    AllocateGrains(op);
    return;
  }
  op->grainBuffer = static_cast<uint8_t *>(Aligned_Malloc((g1 - g0) * 512, SPARSE_ALIGNMENT));
  VERIFY(op->grainBuffer != nullptr);
  uint8_t *middle = op->grainBuffer + (start - g0) * 512;
  for (const IOVecEntry &piece : data) {
    memcpy(middle, piece.base, piece.len);
    middle += piece.len;
  }
  op->pieces.push_back({op->grainBuffer, (g1 - g0) * 512});
  if (state == GRAIN_ZERO) {
    memset(op->grainBuffer, 0, (start - g0) * 512);
    memset(op->grainBuffer + (end - g0) * 512, 0, (g1 - end) * 512);
    AllocateGrains(op);
    return;
  }
  /* The head and the tail come from the parent as far as it reaches; zeros fill the rest. */
  uint64_t parentEnd = ParentDataEnd(sparse, chain);
  uint64_t headEnd = std::max(g0, std::min(start, parentEnd));
  uint64_t tailEnd = std::max(end, std::min(g1, parentEnd));
  memset(op->grainBuffer + (headEnd - g0) * 512, 0, (start - headEnd) * 512);
  memset(op->grainBuffer + (tailEnd - g0) * 512, 0, (g1 - tailEnd) * 512);
  uint64_t fillBytes = (headEnd - g0 + tailEnd - end) * 512;
  if (fillBytes == 0) {
    AllocateGrains(op);
    return;
  }
  KestorCompletion *fill = KestorCompletion_New(fillBytes, ParentFilled, op, true);
  if (headEnd > g0) {
    ReadParent(op, g0, headEnd - g0, op->grainBuffer, fill);
  }
  if (tailEnd > end) {
    ReadParent(op, end, tailEnd - end, op->grainBuffer + (end - g0) * 512, fill);
  }
}

/* ---- New tables -------------------------------------------------------------------------- */

void TableAppended(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  AllocOp *op = static_cast<AllocOp *>(data);
  SparseExtent *sparse = op->sparse;
  GrainMD *md = sparse->md;
  uint32_t index = TableOf(md, op->firstSector);
  IOVec *resume = op->resume;
  KestorCompletion *completion = op->completion;
  DiskChain *chain = op->chain;
  uint32_t flags = op->flags;
  delete op;
  Lock guard(*sparse->lock);
  KestorError error = KESTOR_SUCCESS;
  if (ObjLib_IsSuccess(result) && bytes != md->gtBytes) {
    result = ObjLib_MakeError(OBJLIB_WRITEEOF, 0);
  }
  if (!ObjLib_IsSuccess(result)) {
    LogInfo("KESTOR-SPARSE: \"%s\" : failed to create GT #%d.\n", sparse->fileName,
            static_cast<int32_t>(index));
    error = ExtentObjLibFailure(result);
  } else {
    error = SparseExtentWriteGD(sparse);
  }
  GTCache *cache = md->gtCache;
  if (error != KESTOR_SUCCESS) {
    md->gd[index] = 0;
    GTCache_Release(cache, index);
    if (GTCache_Contains(cache, index)) {
      GCache_Remove(cache->cache, index);
    }
    GTCache_FailWaiters(cache, index, error);
    DiskLinkCompleteBytes(completion, resume->numBytes, error);
    IOVec_Release(resume);
    return;
  }
  GTCache_SetLoaded(cache, index, true);
  ProcessRuns(sparse, chain, resume, completion, flags);
  GTCache_WakeWaiters(cache, index);
  GTCache_Release(cache, index);
}

/* A write where the directory has no table: a zero table is appended and the directory written,
 * then the run goes on; others wait for the table as for a load. */
void CreateGT(SparseExtent *sparse, DiskChain *chain, IOVec *run, KestorCompletion *completion,
              uint32_t flags) {
  GrainMD *md = sparse->md;
  uint32_t index = TableOf(md, static_cast<uint64_t>(run->startSector));
  SparseUtil_MarkUnclean(sparse);
  AllocOp *op = new AllocOp{};
  op->sparse = sparse;
  op->chain = chain;
  op->completion = completion;
  op->firstSector = static_cast<uint64_t>(index) * SparseSectorsPerTable(md);
  op->isTable = true;
  op->resume = run;
  op->flags = flags;
  md->gd[index] = static_cast<uint32_t>(sparse->allocSector);
  GTCache_Insert(md->gtCache, index);
  GrowDisk(op, md->gtBytes / 512, TableAppended);
}

/* ---- Allocated grains -------------------------------------------------------------------- */

struct CompressedRead {
  SparseExtent *sparse;
  IOVec *run;
  KestorCompletion *completion;
  uint8_t *buffer;
  uint64_t grainSector;
};

void CompressedReadDone(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  CompressedRead *read = static_cast<CompressedRead *>(data);
  SparseExtent *sparse = read->sparse;
  IOVec *run = read->run;
  KestorError error = KESTOR_SUCCESS;
  if (!ObjLib_IsSuccess(result)) {
    error = ExtentObjLibFailure(result);
  } else {
    Lock guard(*sparse->lock);
    GrainMD *md = sparse->md;
    uint64_t skip = (static_cast<uint64_t>(run->startSector) - read->grainSector) * 512;
    uint64_t unpacked =
        SparseUnpackGrain(sparse->compression, sparse->dataKey, read->buffer, bytes,
                          read->grainSector, SparseHasFlag(sparse, SPARSE_FLAG_MARKERS),
                          md->grainSize * 512, skip, run->entries, run->numEntries, run->numBytes);
    if (unpacked != 0) {
      error = ExtentObjLibFailure(unpacked);
    }
  }
  DiskLinkCompleteBytes(read->completion, run->numBytes, error);
  IOVec_Release(run);
  Aligned_Free(read->buffer);
  delete read;
}

/* Reads the packed grain at file sector `gte` for a run inside it. */
void ReadCompressedGrain(SparseExtent *sparse, IOVec *run, KestorCompletion *completion,
                         uint64_t gte) {
  GrainMD *md = sparse->md;
  if (gte >= sparse->allocSector) {
    DiskLinkCompleteBytes(completion, run->numBytes, ExtentObjLibFailure(SPARSE_DATA_ERROR));
    IOVec_Release(run);
    return;
  }
  uint64_t bytes = std::min(SparsePackedBound(sparse->compression, sparse->dataKey, md->grainSize),
                            (sparse->allocSector - gte) * 512);
  CompressedRead *read = new CompressedRead{
      sparse, run, completion,
      static_cast<uint8_t *>(Aligned_Malloc(bytes, SPARSE_ALIGNMENT)),
      static_cast<uint64_t>(run->startSector) / md->grainSize * md->grainSize};
  VERIFY(read->buffer != nullptr);
  IOVecEntry entry = {read->buffer, bytes};
  ObjLibIORequest request = {};
  request.entries = &entry;
  request.numEntries = 1;
  request.offset = gte * 512;
  request.length = bytes;
  request.callback = CompressedReadDone;
  request.callbackData = read;
  ObjLibError error = ObjLib_Queue(sparse->handle, &request);
  if (error != OBJLIB_ASYNC) {
    CompressedReadDone(read, 0, 0,
                       ObjLib_IsSuccess(error) ? ObjLib_MakeError(OBJLIB_READEOF, 0) : error);
  }
}

/*
 * A write into an allocated compressed grain: only the last packed grain of the file, on a
 * synchronous handle. The grain is unpacked, changed and appended again behind the old one; the
 * GTE then points at the new copy, so a failure leaves the old grain intact.
 */
KestorError RewriteCompressedGrain(SparseExtent *sparse, IOVec *run, KestorCompletion *completion,
                                   uint64_t gte) {
  GrainMD *md = sparse->md;
  bool async = false;
  ObjLib_IsHandleAsync(sparse->handle, &async);
  if (async) {
    LogInfo("KESTOR-SPARSE: \"%s\" : can't RMW compressed disk with async AIOMgr.\n",
            sparse->fileName);
    return KESTOR_NOTSUPPORTED;
  }
  bool markers = SparseHasFlag(sparse, SPARSE_FLAG_MARKERS);
  uint64_t grainBytes = md->grainSize * 512;
  uint64_t grainSector = static_cast<uint64_t>(run->startSector) / md->grainSize * md->grainSize;
  if (gte >= sparse->allocSector) {
    return ExtentObjLibFailure(SPARSE_DATA_ERROR);
  }
  uint64_t readBytes = std::min(SparsePackedBound(sparse->compression, sparse->dataKey,
                                                  md->grainSize),
                                (sparse->allocSector - gte) * 512);
  uint8_t *packed = static_cast<uint8_t *>(Aligned_Malloc(readBytes, SPARSE_ALIGNMENT));
  uint8_t *grain = static_cast<uint8_t *>(Aligned_Malloc(grainBytes, SPARSE_ALIGNMENT));
  VERIFY(packed != nullptr && grain != nullptr);
  KestorError result = KESTOR_SUCCESS;
  ObjLibError error = ObjLib_Read(sparse->handle, packed, readBytes, gte * 512);
  if (!ObjLib_IsSuccess(error)) {
    result = ExtentObjLibFailure(error);
  } else if (gte + SparseSectorsOf(SparsePackedLength(sparse->dataKey, packed, markers)) !=
             sparse->allocSector) {
    LogInfo("KESTOR-SPARSE: \"%s\" : can't RMW interior of compressed sparse disk.\n",
            sparse->fileName);
    result = KESTOR_NOTSUPPORTED;
  } else {
    IOVecEntry whole = {grain, grainBytes};
    uint64_t unpacked = SparseUnpackGrain(sparse->compression, sparse->dataKey, packed,
                                          readBytes, grainSector, markers, grainBytes, 0, &whole,
                                          1, grainBytes);
    if (unpacked != 0) {
      result = ExtentObjLibFailure(unpacked);
    }
  }
  Aligned_Free(packed);
  if (result != KESTOR_SUCCESS) {
    Aligned_Free(grain);
    return result;
  }
  std::vector<IOVecEntry> data = DataPieces(run);
  uint8_t *cursor = grain + (static_cast<uint64_t>(run->startSector) - grainSector) * 512;
  for (const IOVecEntry &piece : data) {
    memcpy(cursor, piece.base, piece.len);
    cursor += piece.len;
  }
  SparsePackedGrain repacked = {};
  uint64_t packedSectors = 0;
  IOVecEntry whole = {grain, grainBytes};
  if (!SparseCompressGrain(sparse->compression, sparse->dataKey, grainSector, &whole, 1,
                           md->grainSize, markers, &repacked, &packedSectors)) {
    Aligned_Free(grain);
    return ExtentObjLibFailure(ObjLib_MakeError(OBJLIB_INVALID, 0));
  }
  Aligned_Free(grain);
  SparseUtil_MarkUnclean(sparse);
  uint64_t position = sparse->allocSector;
  error = ObjLib_Write(sparse->handle, repacked.buffer, repacked.packedBytes, position * 512);
  Aligned_Free(repacked.buffer);
  if (!ObjLib_IsSuccess(error)) {
    return ExtentObjLibFailure(error);
  }
  sparse->allocSector += packedSectors;
  if (markers) {
    sparse->eosPending = true;
  }
  GTCache_SetGTE(md->gtCache, TableOf(md, grainSector), EntryOf(md, grainSector),
                 static_cast<uint32_t>(position));
  SparseExtentWriteGT(sparse, completion, TableOf(md, grainSector));
  return KESTOR_SUCCESS;
}

void AllocatedIO(SparseExtent *sparse, IOVec *run, KestorCompletion *completion) {
  GrainMD *md = sparse->md;
  uint64_t start = static_cast<uint64_t>(run->startSector);
  uint64_t gte = GTEAt(md, start);
  if (sparse->compression != nullptr) {
    if (run->read) {
      ReadCompressedGrain(sparse, run, completion, gte);
      return;
    }
    KestorError result = RewriteCompressedGrain(sparse, run, completion, gte);
    DiskLinkCompleteBytes(completion, run->numBytes, result);
    IOVec_Release(run);
    return;
  }
  /* The run's own entries when they hold exactly its bytes, which is the common case. */
  const IOVecEntry *entries = run->entries;
  uint32_t numEntries = run->numEntries;
  std::vector<IOVecEntry> pieces;
  if (IsZeroMarkerVec(run) || EntryBytes(run) != run->numBytes) {
    pieces = DataPieces(run);
    entries = pieces.data();
    numEntries = static_cast<uint32_t>(pieces.size());
  }
  DiskLinkSubRequest *sub = DiskLinkNewSubRequest(completion, run->numBytes);
  ObjLibError error = Kestor_EncryptedRWv(
      sparse->dataKey, sparse->handle, entries, numEntries,
      !run->read, (gte + start % md->grainSize) * 512, run->numBytes, DiskLinkSubRequestDone, sub,
      sparse->header.params.firstSector + start);
  if (error != OBJLIB_ASYNC) {
    DiskLinkSubRequestDone(sub, 0, 0, error);
  }
  IOVec_Release(run);
}

/* ---- Slot 4 ------------------------------------------------------------------------------ */

/* A read that reaches slot 4 for grains the extent does not hold (after an allocation it waited
 * for failed) goes back to the chain like a run of slot 3. */
void HandBack(SparseExtent *sparse, DiskChain *chain, IOVec *piece, KestorCompletion *completion,
              uint32_t state, uint32_t flags) {
  DiskLinkParentRWv(sparse->link, chain, &sparse->header, piece, completion, ModeOfState(state),
                    nullptr, flags);
}

/* Runs the range's pieces through the file; consumes the range. */
void ProcessRuns(SparseExtent *sparse, DiskChain *chain, IOVec *range,
                 KestorCompletion *completion, uint32_t flags) {
  Lock guard(*sparse->lock);
  GrainMD *md = sparse->md;
  SparseWaitingPiece context = {sparse, sparse->link, chain, nullptr, flags, nullptr,
                                completion, true, nullptr};
  while (range != nullptr && range->numSectors > 0) {
    uint64_t start = static_cast<uint64_t>(range->startSector);
    uint64_t end = start + static_cast<uint64_t>(range->numSectors);
    uint32_t index = TableOf(md, start);
    if (RefusedBeyondTheMap(md, &range, completion)) {
      break;
    }
    uint64_t limit = std::min(end, TableEnd(md, start));
    if (md->gd[index] == 0) {
      if (range->read) {
        HandBack(sparse, chain, TakeFront(&range, limit - start), completion, GRAIN_UNALLOCATED,
                 flags);
      } else {
        CreateGT(sparse, chain, TakeFront(&range, limit - start), completion, flags);
      }
      continue;
    }
    uint32_t state = GRAIN_UNALLOCATED;
    uint32_t table = GTCache_LookupState(sparse, start, &state);
    if (table != GT_LOADED) {
      SparseWaitingPiece *piece = NewPiece(context, TakeFront(&range, limit - start), true);
      if (table == GT_NOT_CACHED) {
        SparseExtentLoadGT(sparse, index, ResumePiece, piece);
      } else {
        GTCache_AddWaiter(md->gtCache, index, ResumePiece, piece);
      }
      continue;
    }
    uint64_t run = ContiguousRun(sparse, start, end, MergesRuns(sparse), &state);
    if (state != GRAIN_ALLOCATED) {
      run = std::min(run, limit - start); /* an allocation stays inside its table */
    }
    uint64_t g0 = start / md->grainSize * md->grainSize;
    uint64_t g1 = (start + run + md->grainSize - 1) / md->grainSize * md->grainSize;
    if (FindInFlight(md, g0, g1 - g0) != nullptr) {
      run = std::min(g0 + md->grainSize, end) - start;
      SparseInFlight *busy = FindInFlight(md, g0, md->grainSize);
      if (busy != nullptr) {
        QueueOnInFlight(busy, NewPiece(context, TakeFront(&range, run), true));
        continue;
      }
    }
    IOVec *piece = TakeFront(&range, run);
    if (state == GRAIN_ALLOCATED) {
      AllocatedIO(sparse, piece, completion);
    } else if (piece->read) {
      HandBack(sparse, chain, piece, completion, state, flags);
    } else {
      AllocateRun(sparse, chain, piece, completion, state, flags);
    }
  }
  ReleaseRest(range);
}

/* An extent opened without I/O has no maps, and one being copied takes no writes: such
 * requests fail whole. */
KestorError Refuse(IOVec *range, KestorCompletion *completion, bool owned, KestorError error) {
  DiskLinkCompleteBytes(completion, range->numBytes, error);
  if (owned) {
    IOVec_Release(range);
  }
  return KESTOR_ASYNC;
}

struct FragmentationCount {
  const GrainMD *md;
  uint32_t ngf;
  uint32_t nga;
  uint32_t ngt;
};

/* Allocated grains, and those whose allocated neighbour in the table is not next on disk. */
void CountFragments(SparseExtent *sparse, uint32_t index, uint32_t j, const uint32_t *table,
                    void *data) {
  FragmentationCount *count = static_cast<FragmentationCount *>(data);
  const GrainMD *md = count->md;
  count->ngt += j == 0 && sparse->md->gd[index] != 0 ? 1 : 0;
  if (table[j] <= SPARSE_GTE_ZERO_GRAIN) {
    return;
  }
  count->nga++;
  if (j + 1 < md->numGTEsPerGT && table[j + 1] > SPARSE_GTE_ZERO_GRAIN &&
      table[j + 1] != table[j] + md->grainSize) {
    count->ngf++;
  }
}

}  // namespace

KestorError SparseExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                            KestorCompletion *completion, const DiskChainHook *hook,
                            uint32_t flags) {
  SparseExtent *sparse = SparseOf(extent);
  if (sparse->md == nullptr) {
    return Refuse(range, completion, true, KESTOR_NOIO);
  }
  Lock guard(*sparse->lock);
  if (sparse->copying && !range->read) {
    return Refuse(range, completion, true, KESTOR_RDONLY);
  }
  sparse->link = link;
  SparseWaitingPiece request = {sparse, link, chain, hook, flags, range, completion, false,
                                nullptr};
  SplitRequest(&request);
  return KESTOR_ASYNC;
}

KestorError SparseExtentDoRWv(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                              KestorCompletion *completion, uint32_t flags) {
  SparseExtent *sparse = SparseOf(extent);
  if (sparse->md == nullptr) {
    return Refuse(range, completion, false, KESTOR_NOIO);
  }
  if (sparse->copying && !range->read) {
    return Refuse(range, completion, false, KESTOR_RDONLY);
  }
  ProcessRuns(sparse, chain, IOVec_Clone(range), completion, flags);
  return KESTOR_ASYNC;
}

KestorError SparseExtentGetFragmentation(ExtentHeader *extent, uint32_t *fragmented,
                                         uint32_t *allocated) {
  SparseExtent *sparse = SparseOf(extent);
  Lock guard(*sparse->lock);
  GrainMD *md = sparse->md;
  if (md == nullptr) {
    return KESTOR_INVAL;
  }
  FragmentationCount count = {md, 0, 0, 0};
  KestorError error = SparseUtil_IterateGTEs(sparse, true, nullptr, CountFragments, &count);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  uint32_t ngf = count.ngf;
  uint32_t nga = count.nga;
  uint32_t ngt = count.ngt;
  if (sparse->compression != nullptr) {
    ngf = 0;
  }
  LogInfo("KESTOR-SPARSE: FRAGMENTATION=%d%% ngt=%d ngf=%d nga=%d\n",
          static_cast<int32_t>(nga > 0 ? static_cast<uint64_t>(ngf) * 100 / nga : 0),
          static_cast<int32_t>(ngt), static_cast<int32_t>(ngf), static_cast<int32_t>(nga));
  *fragmented = ngf;
  *allocated = nga;
  return KESTOR_SUCCESS;
}

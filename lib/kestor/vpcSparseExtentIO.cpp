/*
 * Reads and writes of dynamic and differencing VHD extents: slot 3 splits a request by block and
 * by runs of equal bitmap bits and hands each run to the link; slot 4 transfers sectors that the
 * file holds, sets the bits of sectors written for the first time, and adds new blocks at the end
 * of the file.
 *
 * Ordering: a sector's bit is written only after its data is on disk, and the BAT entry of a new
 * block only after the block (bitmap, data, zeros and the footer behind it). A block whose write
 * fails leaves the BAT and the cache as if it had never been added; what waited for it fails
 * with the same error.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "kestor/diskLink.h"
#include "kestor/kestorZeroBuffer.h"
#include "kestor/vpcSparseExtentInt.h"
#include "log/log.h"
#include "misc/bitVector.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

// The continuation of one part of a request. Every piece cut from the same request points to the
// same completion but owns its own range, so pieces may finish in any order and each credits just
// the bytes of its range.
struct VpcSparsePiece {
  VpcSparseExtent *vpc;
  DiskLink *link;
  DiskChain *chain;
  const DiskChainHook *hook;
  uint32_t flags;
  IOVec *range; /* owned */
  KestorCompletion *completion;
  // Tells ResumePiece which loop to re-enter: ProcessRuns when true, SplitRequest when false. The
  // hook is of use only to the latter.
  bool slot4;
};

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr char kPrefix[] = "KESTOR-VPCSPARSE";

/* VpcSparseBlockState, and the sector states that are the link's range modes. */
enum VpcBlockState : uint32_t {
  // The order follows what is known of a block. Without a BAT entry there is no bitmap to ask for;
  // with one, the bitmap may be missing from the cache, in a slot whose read is still under way,
  // or ready. Only the last state says anything about a single sector.
  VPC_BLOCK_ABSENT = 0,
  VPC_BITMAP_NOT_CACHED = 1,
  VPC_BITMAP_LOADING = 2,
  VPC_BITMAP_PRESENT = 3,
};
static_assert(EXTENT_RANGE_HELD == 0 && EXTENT_RANGE_PARENT_MAY_HOLD == 1 &&
              EXTENT_RANGE_NOT_HELD == 2);

/* Queues one transfer; a request that did not go asynchronous completes at once. */
void Queue(ObjLibHandle handle, const std::vector<IOVecEntry> &entries, bool write, uint64_t offset,
           uint64_t length, ObjLibCompletionFn done, void *data) {
  // The callback can run inside this call, on the caller's stack and under its lock. Callers must
  // therefore have their state and bookkeeping complete before they queue. A success code other
  // than OBJLIB_ASYNC is turned into an end-of-file error with 0 bytes, so it is never taken for a
  // finished transfer.
  ObjLibIORequest request = {};
  request.entries = entries.data();
  request.numEntries = static_cast<uint32_t>(entries.size());
  request.write = write ? 1 : 0;
  request.offset = offset;
  request.length = length;
  request.callback = done;
  request.callbackData = data;
  ObjLibError error = ObjLib_Queue(handle, &request);
  if (error != OBJLIB_ASYNC) {
    done(data, 0, 0,
         ObjLib_IsSuccess(error) ? ObjLib_MakeError(write ? OBJLIB_WRITEEOF : OBJLIB_READEOF, 0)
                                 : error);
  }
}

void *MustAligned(size_t bytes) {
  // Running out of memory stops at the VERIFY, so callers don't check for null. The block has to
  // be given back with Aligned_Free.
  void *block = Aligned_Malloc(bytes, SPARSE_ALIGNMENT);
  VERIFY(block != nullptr);
  return block;
}

uint32_t BlockOf(const VpcSparseState *state, uint64_t sector) {
  return static_cast<uint32_t>(sector / state->blockSectors);
}

uint64_t BlockEnd(const VpcSparseState *state, uint64_t sector) {
  // The first sector behind the block that holds `sector`, so it is always greater than `sector`,
  // even on a boundary. With 4096 sectors per block, sector 5000 gives 8192, and so does 4096.
  return (sector / state->blockSectors + 1) * state->blockSectors;
}

uint8_t *BitmapOf(VpcSparseState *state, uint32_t block) {
  // For blocks known to be in the cache. The pointer is looked up anew at each use; whoever needs
  // the bitmap across an asynchronous write holds a reference on the block instead of the pointer.
  return reinterpret_cast<uint8_t *>(GTCache_Lookup(state->bitmaps, block));
}

bool BitOf(const uint8_t *bitmap, uint64_t index) {
  // The highest bit of a byte stands for its lowest sector: index 10 is byte 1, mask 0x80 >> 2 =
  // 0x20.
  return (bitmap[index / 8] & (0x80 >> (index % 8))) != 0;
}

void AssignBits(uint8_t *bitmap, uint64_t first, uint64_t count, bool value) {
  // Neighbouring bits in the same byte are kept. Setting 4 bits from index 6 ors 0x03 into byte 0
  // and 0xC0 into byte 1.
  for (uint64_t i = first; i < first + count; i++) {
    uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
    bitmap[i / 8] = static_cast<uint8_t>(value ? bitmap[i / 8] | bit : bitmap[i / 8] & ~bit);
  }
}

/* Sectors from `first` (at least 1, at most `count`) whose bits equal the first one's. */
uint64_t RunLength(const uint8_t *bitmap, uint64_t first, uint64_t count) {
  // Bit 0 of the run is counted without a look, so the caller must pass a count of at least 1.
  // Example: bytes 0F FF F0, first 4, count 20. Bits 4 to 7 go one by one, byte 1 adds 8 at once,
  // and in byte 2 bits 16 to 19 match singly until bit 20 differs, which gives 16.
  bool value = BitOf(bitmap, first);
  uint8_t whole = value ? 0xFF : 0x00;
  uint64_t run = 1;
  while (run < count) {
    uint64_t at = first + run;
    // The whole-byte step needs a byte boundary and 8 more sectors inside the limit; otherwise the
    // run could pass `count` and reach into sectors that were not asked for.
    if (at % 8 == 0 && run + 8 <= count && bitmap[at / 8] == whole) {
      run += 8; /* a byte of equal bits at once */
    } else if (BitOf(bitmap, at) == value) {
      run++;
    } else {
      break;
    }
  }
  return run;
}

uint32_t SectorStateOf(const VpcSparseExtent *vpc, bool bit) {
  // A clear bit means different things by disk type: in a differencing disk the parent may hold
  // the sector, in a dynamic disk nobody below does.
  return bit                            ? EXTENT_RANGE_HELD
         : VpcSparseIsDifferencing(vpc) ? EXTENT_RANGE_PARENT_MAY_HOLD
                                        : EXTENT_RANGE_NOT_HELD;
}

uint32_t VpcSparseBlockState(VpcSparseExtent *vpc, uint64_t sector, uint32_t *sectorState) {
  // The sector's block must lie inside the table, which both loops check first through
  // RefusedBeyondTheTable. *sectorState is written only for VPC_BITMAP_PRESENT; in the other cases
  // the caller's initial value stands. The cache is asked whether the slot is loaded before a bit
  // is read, since a slot exists from the start of its load.
  VpcSparseState *state = vpc->state;
  uint32_t block = BlockOf(state, sector);
  if (VpcSparseBatEntry(state, block) == VHD_BAT_UNUSED) {
    return VPC_BLOCK_ABSENT;
  }
  if (!GTCache_Contains(state->bitmaps, block)) {
    return VPC_BITMAP_NOT_CACHED;
  }
  if (!GTCache_IsLoaded(state->bitmaps, block)) {
    return VPC_BITMAP_LOADING;
  }
  *sectorState = SectorStateOf(vpc, BitOf(BitmapOf(state, block), sector % state->blockSectors));
  return VPC_BITMAP_PRESENT;
}

IOVec *TakeFront(IOVec *range, uint64_t sectors) {
  // Cuts the first `sectors` sectors off into a range of their own, which the taker must release
  // or hand on. The loops end because `range` shrinks by each cut.
  return IOVec_SplitOff(range, static_cast<int64_t>(sectors), 512);
}

/* Pieces of the shared zero buffer covering `bytes`. */
void AppendZeros(std::vector<IOVecEntry> *pieces, uint64_t bytes) {
  // Zero bytes add no entry. A longer stretch repeats the same buffer, which works because the
  // entries are only read from in a write; the const_cast is there for the entry's non-const base.
  while (bytes > 0) {
    uint64_t piece = std::min<uint64_t>(bytes, KESTOR_ZERO_BUFFER_SIZE);
    pieces->push_back({const_cast<uint8_t *>(kestorZeroBuffer), piece});
    bytes -= piece;
  }
}

/* The data of a range, exactly its bytes: its own entries, or zeros for a zero-marker write. */
void AppendData(std::vector<IOVecEntry> *pieces, const IOVec *range) {
  // The marker stands where a data pointer would be and must not reach the I/O request as an
  // address, so the entries are replaced as a whole.
  if (range->numEntries > 0 &&
      reinterpret_cast<uintptr_t>(range->entries[0].base) == IOVEC_ZERO_MARKER) {
    AppendZeros(pieces, range->numBytes);
    return;
  }
  uint64_t left = range->numBytes;
  for (uint32_t i = 0; i < range->numEntries && left > 0; i++) {
    // Entries may describe more than the range. For 4096 bytes over entries of 3000 and 2000, the
    // second is cut to 1096, so the pieces add up to the length given to Queue.
    uint64_t take = std::min(left, range->entries[i].len);
    pieces->push_back({range->entries[i].base, take});
    left -= take;
  }
}

/* A range from a sector that the BAT does not map fails whole. */
bool RefusedBeyondTheTable(const VpcSparseState *state, IOVec *range,
                           KestorCompletion *completion) {
  // Testing the first sector is enough because the loops advance by block. With 10 entries of 4096
  // sectors, a request from 40900 to 41000 is served up to 40959, and the rest, from 40960 on,
  // fails here with KESTOR_INVAL.
  if (BlockOf(state, static_cast<uint64_t>(range->startSector)) < state->batEntries) {
    return false;
  }
  IOVec *beyond = TakeFront(range, static_cast<uint64_t>(range->numSectors));
  DiskLinkCompleteBytes(completion, beyond->numBytes, KESTOR_INVAL);
  IOVec_Release(beyond);
  return true;
}

/* ---- Continuations ------------------------------------------------------------------------- */

void SplitRequest(VpcSparsePiece *request);
void ProcessRuns(VpcSparseExtent *vpc, DiskChain *chain, IOVec *range, KestorCompletion *completion,
                 uint32_t flags);

VpcSparsePiece *NewPiece(const VpcSparsePiece &context, IOVec *range, bool slot4) {
  // Copies link, chain, hook, flags and completion from the context, then replaces the range,
  // whose ownership passes to the new piece.
  VpcSparsePiece *piece = new VpcSparsePiece(context);
  piece->range = range;
  piece->slot4 = slot4;
  return piece;
}

void ResumePiece(void *data, KestorError error) {
  // Also serves as the waiter callback of the bitmap cache. The piece is looked at afresh from its
  // first sector, because block and bitmap may have changed while it waited.
  VpcSparsePiece *piece = static_cast<VpcSparsePiece *>(data);
  if (error != KESTOR_SUCCESS) {
    DiskLinkCompleteBytes(piece->completion, piece->range->numBytes, error);
    IOVec_Release(piece->range);
  } else if (piece->slot4) {
    ProcessRuns(piece->vpc, piece->chain, piece->range, piece->completion, piece->flags);
  } else {
    // SplitRequest deletes the piece itself, so this way must leave before the delete below.
    // ProcessRuns consumes only the range.
    SplitRequest(piece);
    return;
  }
  delete piece;
}

// The list is taken by value: a resumed piece may wait again and be appended to a list of the
// extent, which must not be the one walked here.
void ResumeAll(std::vector<VpcSparsePiece *> pieces, KestorError error) {
  for (VpcSparsePiece *piece : pieces) {
    ResumePiece(piece, error);
  }
}

/* ---- Bitmaps ------------------------------------------------------------------------------- */

struct BitmapLoad {
  VpcSparseExtent *vpc;
  uint32_t block;
  // The piece that caused the load. Later pieces for the same bitmap wait in the cache, not here.
  VpcSparsePiece *piece;
};

void BitmapLoaded(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  BitmapLoad *load = static_cast<BitmapLoad *>(data);
  VpcSparseExtent *vpc = load->vpc;
  uint32_t block = load->block;
  VpcSparsePiece *piece = load->piece;
  delete load;
  Lock guard(*vpc->lock);
  GTCache *cache = vpc->state->bitmaps;
  ObjLibError error = ExtentTransferResult(vpc->state->bitmapBytes, bytes, result, false);
  if (ObjLib_IsSuccess(error)) {
    // The slot must count as loaded before anything resumes, or the piece would find
    // VPC_BITMAP_LOADING and wait for a load that is over. The piece that began the load goes
    // first, then the waiters, and the reference is dropped last so that the bitmap stays cached
    // while they run.
    GTCache_SetLoaded(cache, block, true);
    ResumePiece(piece, KESTOR_SUCCESS);
    GTCache_WakeWaiters(cache, block);
    GTCache_Release(cache, block);
    return;
  }
  /* The zeros in the slot are not the bitmap: it leaves the cache. */
  LogInfo("%s: \"%s\" : failed to load CM cache entry %d.\n", kPrefix, vpc->file.fileName,
          static_cast<int32_t>(block));
  // The entry goes before any piece is failed. A new request made from a failing completion then
  // finds the bitmap not cached and starts a load of its own instead of using the slot of this
  // one.
  GTCache_Release(cache, block);
  if (GTCache_Contains(cache, block)) {
    GCache_Remove(cache->cache, block);
  }
  ResumePiece(piece, ExtentObjLibFailure(error));
  GTCache_FailWaiters(cache, block, ExtentObjLibFailure(error));
}

void LoadBitmap(VpcSparseExtent *vpc, uint32_t block, VpcSparsePiece *piece) {
  VpcSparseState *state = vpc->state;
  // The slot is inserted before the read is queued, which turns the block's state into
  // VPC_BITMAP_LOADING and sends later pieces to the waiters instead of into a second read. The
  // BAT entry counts sectors, hence the factor of 512 for the bitmap's offset.
  VERIFY(!GTCache_Contains(state->bitmaps, block));
  uint8_t *slot = reinterpret_cast<uint8_t *>(GTCache_Insert(state->bitmaps, block));
  VERIFY(slot != nullptr);
  std::vector<IOVecEntry> entries = {{slot, state->bitmapBytes}};
  Queue(vpc->file.handle, entries, false,
        static_cast<uint64_t>(VpcSparseBatEntry(state, block)) * 512, state->bitmapBytes,
        BitmapLoaded, new BitmapLoad{vpc, block, piece});
}

struct BitmapWrite {
  VpcSparseExtent *vpc;
  KestorCompletion *completion;
  uint32_t block;
  // The buffer the write reads from, freed in BitmapWritten. Changes to the cached bitmap during
  // the write don't reach it.
  uint8_t *copy;
};

void BitmapWritten(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  BitmapWrite *write = static_cast<BitmapWrite *>(data);
  VpcSparseExtent *vpc = write->vpc;
  KestorCompletion *completion = write->completion;
  uint64_t requested = 0;
  KestorError failure = KESTOR_SUCCESS;
  {
    Lock guard(*vpc->lock);
    // The size is copied under the lock because the bytes are credited after the lock has been
    // given up. They are credited on failure too, as WriteNewSectors had added them to the
    // completion.
    requested = vpc->state->bitmapBytes;
    ObjLibError error = ExtentTransferResult(requested, bytes, result, true);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo(
          "%s: \"%s\" : Failed to write CM %d. Requested %I64u byte(s), returned %I64u "
          "byte(s). %s (%I64x).\n",
          kPrefix, vpc->file.fileName, static_cast<int32_t>(write->block), requested, bytes,
          ObjLib_Err2String(error), error);
      failure = ExtentObjLibFailure(error);
    }
    GTCache_Release(vpc->state->bitmaps, write->block);
  }
  Aligned_Free(write->copy);
  delete write;
  DiskLinkCompleteBytes(completion, requested, failure);
}

/* Writes a copy of the cached bitmap; its bytes are credited on `completion`. The bitmap stays
 * in the cache until the write has finished, so that no load reads the older one meanwhile. */
void WriteBitmap(VpcSparseExtent *vpc, uint32_t block, KestorCompletion *completion) {
  VpcSparseState *state = vpc->state;
  GTCache_AddRef(state->bitmaps, block);
  uint8_t *copy = static_cast<uint8_t *>(MustAligned(state->bitmapBytes));
  memcpy(copy, BitmapOf(state, block), state->bitmapBytes);
  std::vector<IOVecEntry> entries = {{copy, state->bitmapBytes}};
  Queue(vpc->file.handle, entries, true,
        static_cast<uint64_t>(VpcSparseBatEntry(state, block)) * 512, state->bitmapBytes,
        BitmapWritten, new BitmapWrite{vpc, completion, block, copy});
}

/* ---- The BAT ------------------------------------------------------------------------------- */

struct BatWrite {
  VpcSparseExtent *vpc;
  // The requests that this write settles, fixed when it starts; later ones gather in the state's
  // batOwed.
  std::vector<VpcSparseBatCredit> credits;
  uint8_t *copy;
};

void StartBatWrite(VpcSparseExtent *vpc);

void BatWritten(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  BatWrite *write = static_cast<BatWrite *>(data);
  VpcSparseExtent *vpc = write->vpc;
  std::vector<VpcSparseBatCredit> credits = std::move(write->credits);
  KestorError failure = KESTOR_SUCCESS;
  {
    Lock guard(*vpc->lock);
    VpcSparseState *state = vpc->state;
    ObjLibError error = ExtentTransferResult(state->batWindowBytes, bytes, result, true);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo(
          "%s: \"%s\" : failed to write BAT to VHD disk. %I64u byte(s) processed. %s "
          "(%I64x).\n",
          kPrefix, vpc->file.fileName, bytes, ObjLib_Err2String(error), error);
      failure = ExtentObjLibFailure(error);
    }
    // One follow-up write serves everything that came in meanwhile: if requests B and C ask while
    // the write for A runs, a single second write settles both. It starts under the same lock, so
    // no other caller can slip in a write between the two. The credits of the finished write are
    // paid afterwards, outside the lock.
    state->batWriting = false;
    if (!state->batOwed.empty()) {
      StartBatWrite(vpc);
    }
  }
  Aligned_Free(write->copy);
  delete write;
  for (const VpcSparseBatCredit &credit : credits) {
    DiskLinkCompleteBytes(credit.completion, credit.bytes, failure);
  }
}

/* Writes the sectors of all entries as they are now, for the credits owed so far. */
void StartBatWrite(VpcSparseExtent *vpc) {
  VpcSparseState *state = vpc->state;
  // Set before Queue, which may call BatWritten at once; that call clears the flag again, and
  // setting it later would leave it on for good.
  state->batWriting = true;
  BatWrite *write = new BatWrite{vpc, std::move(state->batOwed),
                                 static_cast<uint8_t *>(MustAligned(state->batWindowBytes))};
  state->batOwed.clear();
  // The write goes out from a copy, since new blocks change the window while it is on its way.
  memcpy(write->copy, state->batWindow, state->batWindowBytes);
  std::vector<IOVecEntry> entries = {{write->copy, state->batWindowBytes}};
  Queue(vpc->file.handle, entries, true, state->batWindowOffset, state->batWindowBytes, BatWritten,
        write);
}

/* Credits `bytes` of `completion` once a whole-BAT write started after now has finished; writes
 * never overlap, so the last one on disk carries the newest entries. */
void WriteBat(VpcSparseExtent *vpc, KestorCompletion *completion, uint64_t bytes) {
  VpcSparseState *state = vpc->state;
  // The credit is recorded first, so that StartBatWrite takes it along when no write is running;
  // otherwise BatWritten finds it there.
  state->batOwed.push_back({completion, bytes});
  if (!state->batWriting) {
    StartBatWrite(vpc);
  }
}

/* ---- Writes -------------------------------------------------------------------------------- */

struct NewSectors {
  VpcSparseExtent *vpc;
  KestorCompletion *completion;
  uint32_t block;
  uint64_t first; /* within the block */
  uint64_t sectors;
};

void NewSectorsWritten(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  NewSectors *write = static_cast<NewSectors *>(data);
  VpcSparseExtent *vpc = write->vpc;
  KestorCompletion *completion = write->completion;
  // The completion is owed dataBytes plus the bitmap's bytes. On success the data is credited here
  // and the bitmap by BitmapWritten; on failure no bitmap write follows, so both parts are
  // credited here.
  uint64_t dataBytes = write->sectors * 512;
  KestorError failure = KESTOR_SUCCESS;
  {
    Lock guard(*vpc->lock);
    VpcSparseState *state = vpc->state;
    ObjLibError error = ExtentTransferResult(dataBytes, bytes, result, true);
    if (ObjLib_IsSuccess(error)) {
      WriteBitmap(vpc, write->block, completion);
    } else {
      /* The bits would point at data that is not there. */
      failure = ExtentObjLibFailure(error);
      AssignBits(BitmapOf(state, write->block), write->first, write->sectors, false);
      DiskLinkCompleteBytes(completion, state->bitmapBytes, failure);
    }
    // Drops the reference from WriteNewSectors. It comes after WriteBitmap, which takes its own,
    // so the bitmap is held without a gap.
    GTCache_Release(state->bitmaps, write->block);
  }
  delete write;
  DiskLinkCompleteBytes(completion, dataBytes, failure);
}

/* Byte offset in the file of a sector of an allocated block. */
uint64_t DataOffset(const VpcSparseState *state, uint64_t sector) {
  // BAT entry plus bitmap sectors plus the sector within the block. With entry 100, a 512-byte
  // bitmap and 4096 sectors per block, sector 4106 lies at (100 + 1 + 10) * 512 = 56832.
  return (static_cast<uint64_t>(VpcSparseBatEntry(state, BlockOf(state, sector))) +
          state->bitmapBytes / 512 + sector % state->blockSectors) *
         512;
}

/* Sectors whose bits are set: read or written where they are. */
void TransferInPlace(VpcSparseExtent *vpc, IOVec *run, KestorCompletion *completion) {
  std::vector<IOVecEntry> pieces;
  AppendData(&pieces, run);
  // The number of bytes goes into the sub-request, so the run itself can be released as soon as
  // the transfer is queued.
  DiskLinkSubRequest *sub = DiskLinkNewSubRequest(completion, run->numBytes);
  Queue(vpc->file.handle, pieces, !run->read,
        DataOffset(vpc->state, static_cast<uint64_t>(run->startSector)), run->numBytes,
        DiskLinkSubRequestDone, sub);
  IOVec_Release(run);
}

/* A write of sectors whose bits are clear: the data in place, then the bitmap with their bits. */
void WriteNewSectors(VpcSparseExtent *vpc, IOVec *run, KestorCompletion *completion) {
  VpcSparseState *state = vpc->state;
  uint64_t start = static_cast<uint64_t>(run->startSector);
  uint32_t block = BlockOf(state, start);
  NewSectors *write = new NewSectors{vpc, completion, block, start % state->blockSectors,
                                     static_cast<uint64_t>(run->numSectors)};
  // The bitmap write becomes part of the request: 8 new sectors with a 512-byte bitmap need 4096 +
  // 512 bytes credited before it is done. This must come before Queue, since a failure there
  // credits both amounts at once.
  completion->remaining.fetch_add(state->bitmapBytes);
  AssignBits(BitmapOf(state, block), write->first, write->sectors, true);
  GTCache_AddRef(state->bitmaps, block); /* kept until its copy is written */
  std::vector<IOVecEntry> pieces;
  AppendData(&pieces, run);
  Queue(vpc->file.handle, pieces, true, DataOffset(state, start), run->numBytes, NewSectorsWritten,
        write);
  IOVec_Release(run);
}

/* ---- New blocks ---------------------------------------------------------------------------- */

struct BlockAddition {
  VpcSparseExtent *vpc;
  KestorCompletion *completion;
  uint32_t block;
  uint64_t pieceBytes;
  // Bytes of the whole write, with bitmap, zeros and footer. The result is measured against it,
  // while the request is credited only pieceBytes.
  uint64_t length;
};

void BlockAdded(void *data, uint32_t, uint64_t bytes, ObjLibError result) {
  BlockAddition *op = static_cast<BlockAddition *>(data);
  VpcSparseExtent *vpc = op->vpc;
  KestorCompletion *completion = op->completion;
  uint64_t pieceBytes = op->pieceBytes;
  uint32_t block = op->block;
  ObjLibError error = ExtentTransferResult(op->length, bytes, result, true);
  delete op;
  KestorError failure = KESTOR_SUCCESS;
  {
    Lock guard(*vpc->lock);
    VpcSparseState *state = vpc->state;
    GTCache *cache = state->bitmaps;
    VpcSparseAdding *adding = state->adding;
    // Cleared before any piece resumes; otherwise ProcessRuns would park the pieces again on a
    // record that is about to be deleted.
    state->adding = nullptr;
    if (ObjLib_IsSuccess(error)) {
      GTCache_Release(cache, block);
      ResumeAll(std::move(adding->parked), KESTOR_SUCCESS);
      GTCache_WakeWaiters(cache, block);
      WriteBat(vpc, completion, pieceBytes);
    } else {
      /* The block is not on disk: nothing may point at it. The space stays taken, as the next
       * block goes behind it. */
      LogInfo("%s: \"%s\" : failed to grow disk: %s (%I64x).\n", kPrefix, vpc->file.fileName,
              ObjLib_Err2String(error), error);
      failure = ExtentObjLibFailure(error);
      // With the entry unused and the bitmap out of the cache, the block is absent again, and a
      // later write can add it anew without meeting the VERIFY in AddBlock. The parked pieces fail
      // only after that.
      VpcSparseSetBatEntry(state, block, VHD_BAT_UNUSED);
      GTCache_Release(cache, block);
      if (GTCache_Contains(cache, block)) {
        GCache_Remove(cache->cache, block);
      }
      ResumeAll(std::move(adding->parked), failure);
      GTCache_FailWaiters(cache, block, failure);
    }
    // These pieces belong to other blocks, so they resume even if this block failed. The first
    // that needs a new block starts the next addition; those behind it queue on the new record, or
    // park if they fall into the same block.
    std::vector<VpcSparsePiece *> queued = std::move(adding->queued);
    delete adding;
    ResumeAll(std::move(queued), KESTOR_SUCCESS);
  }
  if (failure != KESTOR_SUCCESS) {
    // On success the bytes are credited by the BAT write instead, so the request does not finish
    // before its block is in the table.
    DiskLinkCompleteBytes(completion, pieceBytes, failure);
  }
}

/*
 * A write into a block that the file does not hold: one write at the footer's place of the
 * bitmap with the piece's bits, zeros, the piece, zeros to the block's end, and the footer.
 */
void AddBlock(VpcSparseExtent *vpc, IOVec *run, KestorCompletion *completion) {
  VpcSparseState *state = vpc->state;
  uint64_t start = static_cast<uint64_t>(run->startSector);
  uint32_t block = BlockOf(state, start);
  uint64_t bitmapSectors = state->bitmapBytes / 512;
  // Entries have 32 bits and VHD_BAT_UNUSED is taken as the mark of an absent block, so 0xFFFFFFFE
  // is the last sector at which a block can start. This also makes the cast below lossless.
  // Nothing has been changed yet at this point, so only the request fails.
  if (vpc->nextBlockSector >= VHD_BAT_UNUSED) {
    LogInfo("%s: \"%s\" : failed to grow disk: the file is full.\n", kPrefix, vpc->file.fileName);
    DiskLinkCompleteBytes(completion, run->numBytes, KESTOR_NOSPACE);
    IOVec_Release(run);
    return;
  }
  VERIFY(!GTCache_Contains(state->bitmaps, block));
  uint8_t *bitmap = reinterpret_cast<uint8_t *>(GTCache_Insert(state->bitmaps, block));
  VERIFY(bitmap != nullptr);
  GTCache_SetLoaded(state->bitmaps, block, true);
  VpcSparseSetBatEntry(state, block, static_cast<uint32_t>(vpc->nextBlockSector));
  uint64_t first = start % state->blockSectors;
  uint64_t sectors = static_cast<uint64_t>(run->numSectors);
  AssignBits(bitmap, first, sectors, true);
  // Must be in place before Queue, as BlockAdded reads it. From here on slot 4 parks whatever
  // touches the block, so the cached bitmap can be written directly, without a copy: no other
  // piece sets bits in it meanwhile.
  state->adding = new VpcSparseAdding{
      static_cast<uint64_t>(block) * state->blockSectors, state->blockSectors, {}, {}};
  // With 4096 sectors per block and 8 sectors written at sector 16 of the block, 8192 bytes of
  // zeros go in front of the data and (4096 - 16 - 8) * 512 = 2084864 behind it.
  uint64_t before = first * 512;
  uint64_t after = (state->blockSectors - first - sectors) * 512;
  VERIFY(before <= KESTOR_ZERO_BUFFER_SIZE && after <= KESTOR_ZERO_BUFFER_SIZE);
  std::vector<IOVecEntry> pieces = {{bitmap, state->bitmapBytes}};
  AppendZeros(&pieces, before);
  AppendData(&pieces, run);
  AppendZeros(&pieces, after);
  pieces.push_back({vpc->rawFooter, sizeof(VhdFooter)});
  uint64_t length = (bitmapSectors + state->blockSectors + 1) * 512;
  uint64_t position = vpc->nextBlockSector * 512;
  // Advances past bitmap and data but not past the footer, which the next block overwrites. From
  // sector 1000 with a one-sector bitmap and 4096 data sectors, the footer lands on 5097, and that
  // is the new value.
  vpc->nextBlockSector += bitmapSectors + state->blockSectors;
  BlockAddition *op = new BlockAddition{vpc, completion, block, run->numBytes, length};
  IOVec_Release(run);
  Queue(vpc->file.handle, pieces, true, position, length, BlockAdded, op);
}

/* ---- Slot 3 -------------------------------------------------------------------------------- */

/* Splits the request's range and hands each run to the link; consumes request and range. */
void SplitRequest(VpcSparsePiece *request) {
  VpcSparseExtent *vpc = request->vpc;
  VpcSparseState *state = vpc->state;
  IOVec *range = request->range;
  Lock guard(*vpc->lock);
  // Each pass takes one piece off the front, never across a block boundary. Pieces that wait for a
  // bitmap leave the loop free to go on, so runs of later blocks may reach the link before those
  // of earlier ones.
  while (range->numSectors > 0) {
    if (RefusedBeyondTheTable(state, range, request->completion)) {
      break;
    }
    uint64_t start = static_cast<uint64_t>(range->startSector);
    uint64_t end = start + static_cast<uint64_t>(range->numSectors);
    uint32_t block = BlockOf(state, start);
    uint64_t limit = std::min(end, BlockEnd(state, start));
    // Stays in force for an absent block, whose part of the request goes to the link as a single
    // run.
    uint32_t sectorState = EXTENT_RANGE_PARENT_MAY_HOLD;
    uint64_t run = limit - start;
    switch (VpcSparseBlockState(vpc, start, &sectorState)) {
      case VPC_BITMAP_NOT_CACHED:
        LoadBitmap(vpc, block, NewPiece(*request, TakeFront(range, run), false));
        continue;
      case VPC_BITMAP_LOADING:
        GTCache_AddWaiter(state->bitmaps, block, ResumePiece,
                          NewPiece(*request, TakeFront(range, run), false));
        continue;
      case VPC_BITMAP_PRESENT:
        // Narrows the run to equal bits. If 64 sectors remain in the block and the first 16 are
        // held, this pass hands on 16 and the next begins at the 17th.
        run = RunLength(BitmapOf(state, block), start % state->blockSectors, run);
        break;
      default:
        break;
    }
    DiskLinkParentRWv(request->link, request->chain, &vpc->file.header, TakeFront(range, run),
                      request->completion, sectorState, request->hook, request->flags);
  }
  IOVec_Release(range);
  delete request;
}

/* ---- Slot 4 -------------------------------------------------------------------------------- */

/* A read of sectors the file does not hold goes back to the chain like a run of slot 3. */
void HandBack(VpcSparseExtent *vpc, DiskChain *chain, IOVec *piece, KestorCompletion *completion,
              uint32_t sectorState, uint32_t flags) {
  DiskLinkParentRWv(vpc->link, chain, &vpc->file.header, piece, completion, sectorState, nullptr,
                    flags);
}

/* Runs the range's pieces through the file; consumes the range. */
void ProcessRuns(VpcSparseExtent *vpc, DiskChain *chain, IOVec *range, KestorCompletion *completion,
                 uint32_t flags) {
  Lock guard(*vpc->lock);
  VpcSparseState *state = vpc->state;
  // The template for pieces that have to wait; NewPiece fills in the range. The link is the one
  // stored by the last slot 3 call, because slot 4 is given none.
  VpcSparsePiece context = {vpc, vpc->link, chain, nullptr, flags, nullptr, completion, true};
  while (range->numSectors > 0) {
    if (RefusedBeyondTheTable(state, range, completion)) {
      break;
    }
    uint64_t start = static_cast<uint64_t>(range->startSector);
    uint64_t end = start + static_cast<uint64_t>(range->numSectors);
    uint32_t block = BlockOf(state, start);
    uint64_t limit = std::min(end, BlockEnd(state, start));
    // Read anew in each pass, since AddBlock further down may start an addition, and one that
    // fails at once is already over when it returns.
    VpcSparseAdding *adding = state->adding;
    // Must come before the look at the block state: the BAT entry and the loaded bitmap are
    // already there, so the block would pass for present while its data is still being written.
    // Reads wait here as well as writes.
    if (adding != nullptr && start >= adding->firstSector &&
        start < adding->firstSector + adding->sectors) {
      adding->parked.push_back(NewPiece(context, TakeFront(range, limit - start), true));
      continue;
    }
    uint32_t sectorState = EXTENT_RANGE_PARENT_MAY_HOLD;
    switch (VpcSparseBlockState(vpc, start, &sectorState)) {
      case VPC_BLOCK_ABSENT:
        if (range->read) {
          // Reads never add a block, and they need not wait for an addition to another block.
          HandBack(vpc, chain, TakeFront(range, limit - start), completion,
                   EXTENT_RANGE_PARENT_MAY_HOLD, flags);
        } else if (adding != nullptr) {
          adding->queued.push_back(NewPiece(context, TakeFront(range, limit - start), true));
        } else {
          AddBlock(vpc, TakeFront(range, limit - start), completion);
        }
        continue;
      case VPC_BITMAP_NOT_CACHED:
        LoadBitmap(vpc, block, NewPiece(context, TakeFront(range, limit - start), true));
        continue;
      case VPC_BITMAP_LOADING:
        GTCache_AddWaiter(state->bitmaps, block, ResumePiece,
                          NewPiece(context, TakeFront(range, limit - start), true));
        continue;
      default:
        break;
    }
    // Only loaded bitmaps get here. The run has one sector state throughout, so the choice below
    // holds for all of its sectors.
    uint64_t run = RunLength(BitmapOf(state, block), start % state->blockSectors, limit - start);
    IOVec *piece = TakeFront(range, run);
    if (sectorState == EXTENT_RANGE_HELD) {
      TransferInPlace(vpc, piece, completion);
    } else if (piece->read) {
      HandBack(vpc, chain, piece, completion, sectorState, flags);
    } else {
      WriteNewSectors(vpc, piece, completion);
    }
  }
  IOVec_Release(range);
}

KestorError RefuseWithoutIO(IOVec *range, KestorCompletion *completion, bool owned) {
  // The error travels through the completion and the return value is KESTOR_ASYNC, the same
  // contract as for real I/O, so the caller has one place to learn the result. `owned` is true for
  // slot 3, which consumes its range, and false for slot 4, whose caller keeps it.
  DiskLinkCompleteBytes(completion, range->numBytes, KESTOR_NOIO);
  if (owned) {
    IOVec_Release(range);
  }
  return KESTOR_ASYNC;
}

/* The bitmap of an allocated block for a synchronous walk, referenced; read at once when it is
 * not cached. */
KestorError PinBitmap(VpcSparseExtent *vpc, uint32_t block, const uint8_t **bitmap) {
  VpcSparseState *state = vpc->state;
  GTCache *cache = state->bitmaps;
  // On success the caller holds one reference and must release it, whether the bitmap was found or
  // read; on failure it holds none. No asynchronous load of this block may be under way when this
  // is called.
  if (GTCache_Contains(cache, block)) {
    if (!GTCache_IsLoaded(cache, block)) {
      NOT_REACHED();
    }
    GTCache_AddRef(cache, block);
    *bitmap = BitmapOf(state, block);
    return KESTOR_SUCCESS;
  }
  uint8_t *slot = reinterpret_cast<uint8_t *>(GTCache_Insert(cache, block));
  VERIFY(slot != nullptr);
  KestorError error = VhdReadAt(vpc->file.handle, state->bitmapBytes, false, slot,
                                static_cast<uint64_t>(VpcSparseBatEntry(state, block)) * 512);
  // The failed slot must not stay behind, or later requests would wait for a load that nobody is
  // running.
  if (error != KESTOR_SUCCESS) {
    GTCache_Release(cache, block);
    if (GTCache_Contains(cache, block)) {
      GCache_Remove(cache->cache, block);
    }
    return error;
  }
  GTCache_SetLoaded(cache, block, true);
  *bitmap = slot;
  return KESTOR_SUCCESS;
}

}  // namespace

KestorError VpcSparseExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                               KestorCompletion *completion, const DiskChainHook *hook,
                               uint32_t flags) {
  VpcSparseExtent *vpc = VpcSparseOf(extent);
  if (vpc->state == nullptr) {
    return RefuseWithoutIO(range, completion, true);
  }
  Lock guard(*vpc->lock);
  // Kept for slot 4, whose reads of sectors not held go back through this link.
  vpc->link = link;
  SplitRequest(new VpcSparsePiece{vpc, link, chain, hook, flags, range, completion, false});
  return KESTOR_ASYNC;
}

KestorError VpcSparseExtentDoRWv(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                                 KestorCompletion *completion, uint32_t flags) {
  VpcSparseExtent *vpc = VpcSparseOf(extent);
  if (vpc->state == nullptr) {
    return RefuseWithoutIO(range, completion, false);
  }
  // ProcessRuns consumes the range it gets, while the caller's range has to stay whole, so it
  // works on a clone.
  ProcessRuns(vpc, chain, IOVec_Clone(range), completion, flags);
  return KESTOR_ASYNC;
}

KestorError VpcSparseExtentGetAllocatedChunks(ExtentHeader *extent, uint64_t chunkSectors,
                                              uint64_t start, uint64_t count, uint32_t,
                                              KestorProgress *, BitVector *chunks) {
  VpcSparseExtent *vpc = VpcSparseOf(extent);
  VpcSparseState *state = vpc->state;
  if (state == nullptr || chunkSectors == 0) {
    return KESTOR_INVAL;
  }
  Lock guard(*vpc->lock);
  // The range is cut at the end of the table, so a start beyond it reports no chunks and still
  // succeeds. Only sectors in this extent count; a parent is not asked.
  uint64_t end = std::min<uint64_t>(start + count,
                                    static_cast<uint64_t>(state->batEntries) * state->blockSectors);
  for (uint64_t sector = start; sector < end; sector = BlockEnd(state, sector)) {
    uint32_t block = BlockOf(state, sector);
    if (VpcSparseBatEntry(state, block) == VHD_BAT_UNUSED) {
      continue;
    }
    const uint8_t *bitmap = nullptr;
    KestorError error = PinBitmap(vpc, block, &bitmap);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    uint64_t blockEnd = std::min(end, BlockEnd(state, sector));
    // Bits are numbered from the chunk that holds `start`: with 128-sector chunks and start 256,
    // sector 300 sets bit 300 / 128 - 2 = 0. Bits are only ever set, so the caller provides a
    // cleared vector, and after an error it holds what was found so far.
    for (uint64_t s = sector; s < blockEnd; s++) {
      if (BitOf(bitmap, s % state->blockSectors)) {
        BitVector_AssignRange(
            chunks, static_cast<uint32_t>(s / chunkSectors - start / chunkSectors), 1, true);
        // One held sector settles the whole chunk. From sector 300 this goes to 383, and the
        // loop's increment to 384, the next chunk. For a chunk larger than the block it ends the
        // inner loop; the next block may then set the same bit again, which changes nothing.
        s = (s / chunkSectors + 1) * chunkSectors - 1;
      }
    }
    GTCache_Release(state->bitmaps, block);
  }
  return KESTOR_SUCCESS;
}

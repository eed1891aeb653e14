/*
 * Copies a disk by reading the source's whole capacity as one request and letting the hook decide,
 * range by range, whether to pass it to the parent, skip it, zero it or copy it. Ranges to copy
 * wait in the job's queue, from which Pump cuts pieces. A piece is read from its extent, written
 * to the destination from the same buffer, and on finishing makes room for more. Its bytes are
 * reported to the completion that came with the range, so the request ends when all bytes are
 * accounted for. I/O is issued with the job's lock released.
 */
#include "kestor/diskChainCopy.h"

#include <cstdlib>
#include <mutex>

#include "kestor/kestorCompletion.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorZeroBuffer.h"
#include "misc/iovector.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kBufferAlignment = 4096;

/* A held source range whose pieces are still to be read. */
struct CopyRange {
  CopyRange *next;
  DiskChain *chain;
  DiskLink *link;
  ExtentHeader *extent;
  IOVec *range; /* what is left of it */
  // Is owed the bytes of the whole range; an error already recorded in it stops further pieces.
  KestorCompletion *completion;
};

/*
 * The hook record and the request of one copy. Pieces complete on the extents' threads, so the
 * queue, the window and the progress record are guarded; the record lives until the request
 * has finished and no thread is inside the issuing loop (refs).
 */
struct CopyJob {
  DiskChainHook hook;
  DiskChain *dest;
  DiskLink *destTop;
  bool collapse;
  KestorProgress progressRecord;
  KestorProgress *progress; /* NULL without a callback */
  KestorCompletionFn done;
  void *doneData;
  KestorCompletion completion;
  std::mutex lock;
  CopyRange *head;
  CopyRange *tail;
  uint64_t inFlight; /* bytes of piece buffers */
  // Set while one thread runs the loop in Pump; others return and leave the queue to it.
  bool pumping;
  // One for the request, dropped by JobDone, and one more for each thread inside PieceFinished or
  // QueueHeldRange.
  int refs;
};

// One buffer's trip from a source extent to the destination. The stage completion counts the read
// and is then set up again for the write; owner hears once, from PieceFinished.
struct CopyPiece {
  CopyJob *job;
  IOVec *vec;
  void *buffer;
  int64_t start; /* disk sectors: the same in every link and in the destination */
  uint64_t bytes;
  KestorCompletion *owner;
  KestorCompletion stage;
};

// The lock is a member of the job, so the guard's scope must end before the delete.
void Unpin(CopyJob *job) {
  bool last;
  {
    std::lock_guard<std::mutex> guard(job->lock);
    last = --job->refs == 0;
  }
  if (last) {
    delete job;
  }
}

void JobDone(void *data, KestorError result) {
  CopyJob *job = static_cast<CopyJob *>(data);
  if (job->done != nullptr) {
    job->done(job->doneData, result);
  }
  Unpin(job);
}

void AddProgress(CopyJob *job, uint64_t bytes) {
  std::lock_guard<std::mutex> guard(job->lock);
  KestorProgressUpdate(job->progress, bytes);
}

// A setting of 0 becomes 1: cutting pieces of no sectors would leave the range as long as before,
// and the loops here would not end.
uint64_t ChunkSectors() {
  uint64_t chunk = kestorSettings.combineChunkSectors;
  return chunk != 0 ? chunk : 1;
}

void Pump(CopyJob *job);

// Ends a piece after success and failure alike. Its fields are copied out before the delete, and
// its room is given back before Pump looks at the window.
void PieceFinished(CopyPiece *piece, KestorError result) {
  CopyJob *job = piece->job;
  KestorCompletion *owner = piece->owner;
  uint64_t bytes = piece->bytes;
  Aligned_Free(piece->buffer);
  IOVec_Release(piece->vec);
  delete piece;
  {
    std::lock_guard<std::mutex> guard(job->lock);
    job->inFlight -= bytes;
    // Completing the owner's last bytes can finish the request and drop its reference; this one
    // keeps the job alive for Pump below.
    job->refs++;
  }
  DiskLinkCompleteBytes(owner, bytes, result);
  Pump(job);
  Unpin(job);
}

void PieceWritten(void *data, KestorError result) {
  CopyPiece *piece = static_cast<CopyPiece *>(data);
  CopyJob *job = piece->job;
  {
    std::lock_guard<std::mutex> guard(job->lock);
    if (result == KESTOR_SUCCESS) {
      KestorProgressUpdate(job->progress, piece->bytes);
      // A cancel seen after a good write becomes the piece's result, and so reaches the range's
      // completion.
      if (job->progress != nullptr && job->progress->cancelled != 0) {
        result = KESTOR_CANCELLED;
      }
    }
  }
  PieceFinished(piece, result);
}

void PieceRead(void *data, KestorError result) {
  CopyPiece *piece = static_cast<CopyPiece *>(data);
  if (result != KESTOR_SUCCESS) {
    PieceFinished(piece, result);
    return;
  }
  piece->vec->read = false;
  // The read's vector and buffer serve for the write too, with the start put back to the disk
  // sector saved by IssuePiece.
  piece->vec->startSector = piece->start;
  KestorCompletion_Init(&piece->stage, piece->bytes, PieceWritten, piece);
  KestorError issued = DiskChainRWv(piece->job->dest, piece->vec, &piece->stage, 0);
  // Any result but ASYNC is posted to the stage here, so PieceWritten runs on both paths.
  if (issued != KESTOR_ASYNC) {
    DiskLinkCompleteBytes(&piece->stage, piece->bytes, issued);
  }
}

void IssuePiece(CopyJob *job, const CopyRange *from, IOVec *vec) {
  CopyPiece *piece = new CopyPiece;
  piece->job = job;
  piece->vec = vec;
  piece->bytes = vec->numBytes;
  piece->start = vec->startSector;
  piece->owner = from->completion;
  piece->buffer = Aligned_Malloc(piece->bytes, kBufferAlignment);
  VERIFY(piece->buffer != nullptr);
  vec->entries[0] = {piece->buffer, piece->bytes};
  vec->numEntries = 1;
  KestorCompletion_Init(&piece->stage, piece->bytes, PieceRead, piece);
  KestorError result =
      DiskLinkExtentRWv(from->link, from->chain, from->extent, vec, &piece->stage, 0);
  // After ASYNC the piece may already be freed, so it is touched only on the other results.
  if (result != KESTOR_ASYNC) {
    DiskLinkCompleteBytes(&piece->stage, vec->numBytes, result);
  }
}

/*
 * Starts pieces of the queued ranges while the window has room. One thread issues at a time; a
 * piece that completes inside the issuing call only frees its room, which the loop then sees.
 */
void Pump(CopyJob *job) {
  std::unique_lock<std::mutex> guard(job->lock);
  if (job->pumping) {
    return;
  }
  job->pumping = true;
  // Room is tested before the new piece is counted, so even a piece larger than the window can
  // start once nothing is in flight. With pieces of 2048 sectors (1 MiB), 64 of them fill the
  // window.
  while (job->head != nullptr && job->inFlight < DISKCHAIN_COPY_WINDOW_BYTES) {
    CopyRange *range = job->head;
    KestorError failed = static_cast<KestorError>(range->completion->error.load());
    bool drop = failed != KESTOR_SUCCESS || range->range->numSectors == 0;
    IOVec *piece = nullptr;
    if (!drop) {
      uint64_t left = static_cast<uint64_t>(range->range->numSectors);
      uint64_t sectors = left < ChunkSectors() ? left : ChunkSectors();
      piece = IOVec_SplitOff(range->range, static_cast<int64_t>(sectors), 512);
      job->inFlight += piece->numBytes;
      // An entry leaves the queue with its last piece: 5000 sectors cut by 2048 go out as 2048,
      // 2048 and 904, and the third cut unlinks it.
      drop = range->range->numSectors == 0;
    }
    if (drop) {
      job->head = range->next;
      job->tail = job->head != nullptr ? job->tail : nullptr;
    }
    // A piece can complete inside the issuing call, and PieceFinished takes this lock. The range
    // stays valid meanwhile, because only the pumping thread removes entries.
    guard.unlock();
    if (piece != nullptr) {
      IssuePiece(job, range, piece);
    }
    if (drop) {
      /* A failed request takes the bytes no piece will read. */
      DiskLinkCompleteBytes(range->completion, range->range->numBytes, failed);
      IOVec_Release(range->range);
      delete range;
    }
    guard.lock();
  }
  job->pumping = false;
}

void QueueHeldRange(CopyJob *job, DiskChain *chain, DiskLink *link, ExtentHeader *extent,
                    IOVec *range, KestorCompletion *completion) {
  CopyRange *entry = new CopyRange{nullptr, chain, link, extent, range, completion};
  {
    std::lock_guard<std::mutex> guard(job->lock);
    // Taken together with the insertion, because another thread's pumping could finish the request
    // before this one is done.
    job->refs++;
    if (job->tail != nullptr) {
      job->tail->next = entry;
    } else {
      job->head = entry;
    }
    job->tail = entry;
  }
  Pump(job);
  Unpin(job);
}

/* A zero write that the extent holds: pieces of the shared zero buffer, stopping on a failure. */
void WriteHeldZeros(DiskChain *chain, DiskLink *link, ExtentHeader *extent, IOVec *range,
                    KestorCompletion *completion) {
  uint64_t chunk = ChunkSectors();
  uint64_t limit = KESTOR_ZERO_BUFFER_SIZE / 512;
  // A piece must fit in the zero buffer it points to. With a chunk of 64, a range of 100 sectors
  // goes out as 64 and 36.
  chunk = chunk < limit ? chunk : limit;
  while (range->numSectors > 0 && completion->error.load() == KESTOR_SUCCESS) {
    uint64_t left = static_cast<uint64_t>(range->numSectors);
    IOVec *piece = IOVec_SplitOff(range, static_cast<int64_t>(left < chunk ? left : chunk), 512);
    piece->entries[0] = {const_cast<uint8_t *>(kestorZeroBuffer), piece->numBytes};
    piece->numEntries = 1;
    KestorError result = DiskLinkExtentRWv(link, chain, extent, piece, completion, 0);
    if (result != KESTOR_ASYNC) {
      DiskLinkCompleteBytes(completion, piece->numBytes, result);
    }
    IOVec_Release(piece);
  }
  // Bytes remain here only after a failure; reporting them lets the completion's count still run
  // out.
  if (range->numBytes != 0) {
    DiskLinkCompleteBytes(completion, range->numBytes,
                          static_cast<KestorError>(completion->error.load()));
  }
}

bool IsZeroMarker(const IOVec *range) {
  return range->numEntries > 0 &&
         reinterpret_cast<uintptr_t>(range->entries[0].base) == IOVEC_ZERO_MARKER &&
         range->entries[0].len == 0;
}

// A link's callerArea holds its chain node, whose next is the parent's node.
DiskLink *ParentLink(DiskLink *link) {
  const DiskChainNode *node = static_cast<const DiskChainNode *>(link->callerArea);
  return node != nullptr && node->next != nullptr ? node->next->link : nullptr;
}

// An incomplete destination counts as having a parent, though that link is not open.
bool DestHasParent(const CopyJob *job) {
  return ParentLink(job->destTop) != nullptr || !job->dest->complete;
}

// Reads arrive from the source's links. Writes are the zero fills sent from here to the
// destination's top link, which come back because the same hook travels with them.
KestorError DiskChainCopyHook(DiskChain *chain, DiskLink *link, ExtentHeader *extent,
                              IOVec *range, KestorCompletion *completion, uint32_t mode,
                              const DiskChainHook *hook, uint32_t flags) {
  CopyJob *job = static_cast<CopyJob *>(hook->data);
  KestorError failed = static_cast<KestorError>(completion->error.load());
  if (failed != KESTOR_SUCCESS) {
    DiskLinkCompleteBytes(completion, range->numBytes, failed);
  } else if (range->read && mode == EXTENT_RANGE_PARENT_MAY_HOLD && job->collapse &&
             ParentLink(link) != nullptr) {
    /* The parent's extents bring its ranges back here. */
    DiskLink *parent = ParentLink(link);
    parent->interface->RWv(parent, chain, range, completion, hook, flags);
  } else if (range->read && (mode == EXTENT_RANGE_PARENT_MAY_HOLD ||
                             mode == EXTENT_RANGE_NOT_HELD)) {
    // Counted although nothing is read, so the skipped parts of the disk move the progress on too.
    AddProgress(job, range->numBytes);
    if (DestHasParent(job) || !job->collapse) {
      DiskLinkCompleteBytes(completion, range->numBytes, KESTOR_SUCCESS);
    } else {
      /* No link holds it: the destination must read zeros there too. */
      range->read = false;
      range->entries[0] = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
      range->numEntries = 1;
      DiskLinkRWv(job->destTop, job->dest, range, completion, hook, DISKLINK_RW_NEW_CONTENT_ID);
    }
  } else if (range->read && mode == EXTENT_RANGE_HELD) {
    QueueHeldRange(job, chain, link, extent, range, completion);
    return KESTOR_ASYNC; /* the queue releases the range */
  } else if (!range->read && mode == EXTENT_RANGE_HELD && IsZeroMarker(range)) {
    WriteHeldZeros(chain, link, extent, range, completion);
  } else {
    return DiskChainParentRWv(chain, link, extent, range, completion, mode, nullptr, flags);
  }
  IOVec_Release(range);
  return KESTOR_ASYNC;
}

}  // namespace

KestorError DiskChainCopyData(DiskChain *source, DiskChain *dest, KestorProgressFn progress,
                              void *progressData, KestorCompletionFn done, void *doneData,
                              bool collapse) {
  uint64_t capacity = source->capacity;
  CopyJob *job = new CopyJob;
  job->hook = {job, DiskChainCopyHook};
  job->dest = dest;
  job->destTop = DiskChainTopLink(dest);
  job->collapse = collapse;
  // A thousandth of the capacity, 2097 for 2097152 sectors; below 1000 sectors the division gives
  // 0 and 1 is used.
  uint64_t step = capacity / 1000;
  job->progressRecord = {capacity, 0, step != 0 ? step : 1, progress, progressData, 0, 0};
  job->progress = progress != nullptr ? &job->progressRecord : nullptr;
  job->done = done;
  job->doneData = doneData;
  job->head = nullptr;
  job->tail = nullptr;
  job->inFlight = 0;
  job->pumping = false;
  job->refs = 1;
  KestorCompletion_Init(&job->completion, capacity * 512, JobDone, job);

  IOVec *vec = IOVec_New(1);
  vec->startSector = 0;
  vec->numSectors = static_cast<int64_t>(capacity);
  vec->numBytes = capacity * 512;
  vec->numEntries = 1;
  vec->read = true;
  // The read brings no buffer: IssuePiece supplies memory for the ranges that are really copied.
  vec->entries[0] = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
  DiskLink *top = DiskChainTopLink(source);
  KestorError result = DiskLinkRWv(top, source, vec, &job->completion, &job->hook, 0);
  IOVec_Release(vec);
  return result;
}

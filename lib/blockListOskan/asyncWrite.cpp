/* The asynchronous write pipeline of a SAN disk: records, threads, gates and start-up. */
#include "blockListOskan/asyncWriteInt.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "blockListOskan/blockList.h"
#include "oskan/oskan.h"
#include "pluginLog.h"
#include "public/memaligned.h"
#include "qiv/qiv.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kSector = 512;
constexpr int32_t kMaxBatch = 32;
constexpr size_t kBufferAlignment = 4096;

// The size is in sectors, so a caller never passes bytes. The block belongs to the caller and goes
// back through Aligned_Free, as `zeroBuffer_` does in Shutdown and a writer's bounce buffer does
// when WriteLoop ends.
void *NewAlignedBlock(int32_t sectors) {
  void *block = Aligned_Malloc(static_cast<size_t>(sectors) * kSector, kBufferAlignment);
  if (block == nullptr) {
    Tandrel::PanicVerify("block != NULL", __FILE__, __LINE__);
  }
  return block;
}

/* The thread's enter of the worker pool for the whole life of a pipeline thread. */
Tandrel::Ref<Tandrel::Service::WorkerPool> EnterPool() {
  Tandrel::Ref<Tandrel::Service::WorkerPool> pool = Tandrel::Service::GetApp()->GetWorkerPool();
  pool->Enter();
  return pool;
}

}  // namespace

// Keeps `covered` sorted, with ranges that neither overlap nor touch, which is the form
// WriteZeroFill walks. Ranges ending before the new start are skipped, then all that overlap or
// touch it melt into one. Adding 8 sectors at 8 to {0..8, 16..24} gives the single range 0..24.
void AddCovered(std::vector<CoveredRange> &covered, uint64_t startSector, int32_t sectorCount) {
  uint64_t start = startSector;
  uint64_t end = startSector + static_cast<uint64_t>(sectorCount);
  auto first = covered.begin();
  while (first != covered.end() &&
         first->startSector + static_cast<uint64_t>(first->sectorCount) < start) {
    ++first;
  }
  auto last = first;
  while (last != covered.end() && last->startSector <= end) {
    start = std::min(start, last->startSector);
    end = std::max(end, last->startSector + static_cast<uint64_t>(last->sectorCount));
    ++last;
  }
  first = covered.erase(first, last);
  covered.insert(first, CoveredRange{start, static_cast<int32_t>(end - start)});
}

// The caller holds the lock of the queue that `queue` and `pending` both describe. The oldest open
// request is the anchor, and neighbouring blocks join it, downwards first and then upwards, to at
// most 32. With 7, 5, 6 and 9 queued in that order, the batch is first 5, count 3; block 9 waits
// for the next call. A count of 0 means that nothing is open.
BlockBatch TakeBlockBatch(const std::vector<BlockRequest *> &queue,
                          const std::map<uint64_t, BlockRequest *> &pending) {
  auto isOpen = [](const BlockRequest *request) {
    return request->status == 0 && !request->inFlight && !request->done;
  };
  auto anchor = std::find_if(queue.begin(), queue.end(), isOpen);
  if (anchor == queue.end()) {
    return BlockBatch{0, 0};
  }
  (*anchor)->inFlight = true;
  BlockBatch batch{(*anchor)->block, 1};
  // Takes the open request of a block, if there is one.
  auto take = [&](uint64_t block) {
    auto at = pending.find(block);
    if (at == pending.end() || !isOpen(at->second)) {
      return false;
    }
    // Marked at once, under the caller's lock, so that no later call puts the same block into a
    // second batch.
    at->second->inFlight = true;
    return true;
  };
  while (batch.count < kMaxBatch && batch.first > 0 && take(batch.first - 1)) {
    batch.first--;
    batch.count++;
  }
  while (batch.count < kMaxBatch && take(batch.first + static_cast<uint64_t>(batch.count))) {
    batch.count++;
  }
  return batch;
}

// A waiting thread arms its gate with 1 while it holds the lock of the work it looks at, and
// whoever adds work sets 0. Only the change from positive to 0 needs to wake anyone.
void Gate::Set(int32_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  int32_t old = value_;
  value_ = value;
  if (value == 0 && old >= 1) {
    changed_.notify_all();
  }
}

// Returns at once when the value is already 0, so a Set(0) that comes between arming the gate and
// waiting on it is not lost.
void Gate::WaitForZero() {
  std::unique_lock<std::mutex> hold(lock_);
  changed_.wait(hold, [this] { return value_ == 0; });
}

Tandrel::Ref<AsyncWrite> CreateAsyncWrite(TranslationContext *context, int32_t writeThreads) {
  Tandrel::Ref<AsyncWriteImpl> pipeline(new AsyncWriteImpl(context, writeThreads));
  // Init is apart from the constructor because StartThreads makes further references to the
  // object, which needs one that already holds it.
  pipeline->Init();
  return pipeline;
}

AsyncWriteImpl::AsyncWriteImpl(TranslationContext *context, int32_t writeThreads)
    : context_(context), writeThreadCount_(writeThreads) {}

// The threads are gone once Shutdown returns, so the queues are read without their locks. The
// pending maps point at the same requests and must not delete them again.
AsyncWriteImpl::~AsyncWriteImpl() {
  Shutdown();
  for (BlockRequest *request : allocQueue_) {
    delete request;
  }
  for (BlockRequest *request : clearQueue_) {
    delete request;
  }
}

void AsyncWriteImpl::Init() {
  // Bytes to sectors: a 1 MiB block gives 2048. A block size below 512 gives 0, which Write
  // refuses before it would divide by it.
  blockSectors_ = static_cast<int32_t>(context_->blockSize) >> 9;
  lookupVector_ = IOVec_New(1);
  try {
    StartThreads();
  } catch (const Tandrel::Exception &e) {
    PluginLog(3, "An error occurred while starting the service threads: %s", e.what());
    // Some threads may already run when a later one fails to start. They are stopped and their
    // bodies dropped before the exception goes on to the creator.
    Shutdown();
    throw;
  }
}

void AsyncWriteImpl::StartThread(std::function<void()> body, const std::string &name,
                                 Tandrel::Ref<Tandrel::System::NamedThread> &thread) {
  Tandrel::Service::GetApp()->GetWorkerPool()->StartThread(std::move(body), name, thread);
}

void AsyncWriteImpl::StartCounted(const std::function<void()> &body, const char *name,
                                  Tandrel::Ref<Tandrel::System::NamedThread> &thread) {
  {
    // Counted before the start, because the new thread may end, and count itself down, before
    // StartThread even returns. StopThreads also can't see 0 while a thread is on its way up.
    std::lock_guard<std::mutex> hold(runningLock_);
    runningThreads_++;
  }
  try {
    StartThread(body, name, thread);
  } catch (...) {
    // The thread never ran, so only the count is taken back; a null pool says there is no Enter to
    // undo.
    ThreadEnded(nullptr);
    throw;
  }
}

// The pool is left before the count drops, so when StopThreads sees 0 every pipeline thread has
// already left the pool.
void AsyncWriteImpl::ThreadEnded(const Tandrel::Ref<Tandrel::Service::WorkerPool> &pool) {
  if (pool) {
    pool->Leave();
  }
  std::lock_guard<std::mutex> hold(runningLock_);
  runningThreads_--;
  runningChanged_.notify_all();
}

void AsyncWriteImpl::StartThreads() {
  // Each body holds a reference to this object, so the object outlives its threads. As the bodies
  // are members too, they keep the object alive until Shutdown clears them.
  Tandrel::Ref<AsyncWriteImpl> self(this);
  processBody_ = [self] { self->ProcessLoop(); };
  allocBody_ = [self] { self->AllocLoop(); };
  writeBody_ = [self] { self->WriteLoop(); };
  lzcBody_ = [self] { self->LzcLoop(); };
  StartCounted(processBody_, "AsyncProcessThread", processThread_);
  StartCounted(allocBody_, "AsyncAllocThread", allocThread_);
  for (int32_t n = 0; n < writeThreadCount_; n++) {
    StartCounted(writeBody_, "AsyncWriteThread", writeThreads_.emplace_back());
  }
  StartCounted(lzcBody_, "AsyncLzcThread", lzcThread_);
}

// Every loop checks `stopping_` and arms its gate under its own lock. Holding all four locks while
// the flag is set and the gates are opened means no loop can arm its gate after that and sleep on.
// The order process, alloc, write, clear is the one ReportError uses; a different order could
// deadlock.
void AsyncWriteImpl::StopThreads() {
  {
    std::lock_guard<std::recursive_mutex> process(processLock_);
    std::lock_guard<std::mutex> alloc(allocLock_);
    std::lock_guard<std::mutex> write(writeLock_);
    std::lock_guard<std::mutex> clear(clearLock_);
    stopping_ = true;
    processGate_.Set(0);
    allocGate_.Set(0);
    writeGate_.Set(0);
    clearGate_.Set(0);
  }
  // The four locks are released by now, since each loop must take its own to see `stopping_`.
  std::unique_lock<std::mutex> hold(runningLock_);
  runningChanged_.wait(hold, [this] { return runningThreads_ == 0; });
}

// Only a pass of the process thread opens `busyGate_`, once `pieces_` is empty. A completion
// callback runs on that thread and so must not call this or Shutdown while writes are outstanding.
void AsyncWriteImpl::Wait() {
  busyGate_.WaitForZero();
}

// A second caller blocks on the lock until the first has finished, then returns. Waiting comes
// before stopping: stopped threads would leave accepted writes without their completion.
void AsyncWriteImpl::Shutdown() {
  std::lock_guard<std::mutex> hold(shutdownLock_);
  if (shutDown_) {
    return;
  }
  shutDown_ = true;
  Wait();
  StopThreads();
  // Dropping the bodies releases the references to this object that StartThreads stored in them.
  processBody_ = nullptr;
  allocBody_ = nullptr;
  writeBody_ = nullptr;
  lzcBody_ = nullptr;
  if (lookupVector_ != nullptr) {
    IOVec_Release(lookupVector_);
    lookupVector_ = nullptr;
  }
  for (AsyncWriteRequest *request : freeRequests_) {
    delete request;
  }
  for (WritePiece *piece : freePieces_) {
    delete piece;
  }
  freeRequests_.clear();
  freePieces_.clear();
  Aligned_Free(zeroBuffer_);
  zeroBuffer_ = nullptr;
  writeThreads_.clear();
}

// The free lists have no lock of their own: requests and pieces are taken and given back under
// `processLock_`. A reused request is reset in full, so no status or piece count carries over.
AsyncWriteRequest *AsyncWriteImpl::NewRequest() {
  AsyncWriteRequest *request;
  if (freeRequests_.empty()) {
    request = new AsyncWriteRequest;
  } else {
    request = freeRequests_.back();
    freeRequests_.pop_back();
  }
  *request = AsyncWriteRequest{};
  return request;
}

WritePiece *AsyncWriteImpl::NewPiece() {
  WritePiece *piece;
  if (freePieces_.empty()) {
    piece = new WritePiece{};
  } else {
    piece = freePieces_.back();
    freePieces_.pop_back();
    std::vector<CoveredRange> covered = std::move(piece->covered);
    *piece = WritePiece{};
    covered.clear();
    piece->covered = std::move(covered);  // keeps the storage for reuse
  }
  return piece;
}

// Splits the request at block boundaries and returns before anything is written. Only the address
// of the data is kept, so the buffer must stay valid and unchanged until the callback runs. The
// callback gets status 0 or the first error recorded for the request.
void AsyncWriteImpl::Write(const IOVec &vector, TranslationCompletion callback,
                           void *callbackData) {
  // Such a request would make no piece (never complete) or write other bytes than the data.
  if (vector.numSectors <= 0 || vector.numSectors > INT32_MAX || vector.numEntries != 1 ||
      vector.entries[0].len < static_cast<uint64_t>(vector.numSectors) * kSector) {
    Oskan::ThrowFault(Oskan::Fault::InvalidArgument,
                      "An asynchronous write needs 1 to 2147483647 sectors in one buffer.");
  }
  if (blockSectors_ <= 0) {
    Oskan::ThrowFault(Qiv::Fault::FileNotWritable, "Cannot write to file " + context_->diskPath,
                      {{"file", Oskan::Value(context_->diskPath)}});
  }
  // The lock is recursive because a completion callback runs on the process thread with this lock
  // held and may start another write.
  std::lock_guard<std::recursive_mutex> hold(processLock_);
  AsyncWriteRequest *request = NewRequest();
  request->buffer = vector.entries[0].base;
  request->startSector = static_cast<uint64_t>(vector.startSector);
  request->sectorCount = static_cast<int32_t>(vector.numSectors);
  request->callback = callback;
  request->callbackData = callbackData;
  uint64_t sector = request->startSector;
  uint32_t offset = 0;
  const auto block = static_cast<uint64_t>(blockSectors_);
  for (int32_t left = request->sectorCount; left > 0;) {
    // Up to the end of the block or of the request, whichever comes first. With 2048-sector
    // blocks, 100 sectors from 2000 become 48 in block 0 and 52 in block 1, the second piece at
    // request offset 48.
    int32_t count = std::min<int32_t>(left, static_cast<int32_t>(block - sector % block));
    WritePiece *piece = NewPiece();
    piece->block = sector / block;
    piece->startSector = sector;
    piece->requestOffset = offset;
    piece->sectorCount = count;
    piece->needsLookup = true;
    piece->writePending = true;
    piece->request = request;
    request->piecesLeft++;
    pieces_.push_back(piece);
    sector += static_cast<uint64_t>(count);
    offset += static_cast<uint32_t>(count);
    left -= count;
  }
  // Raised before the lock is released, so a Wait that follows this call can't miss the new
  // pieces.
  busyGate_.Set(1);
  processGate_.Set(0);
}

// Fails the given blocks and everything queued for them. The flags name the locks the caller
// already holds; the rest are taken here in the fixed order. A status that is already set stays,
// so the first error wins. No thread is woken: the callers on other threads set `processGate_`
// afterwards.
void AsyncWriteImpl::ReportError(uint32_t status, uint64_t firstBlock, uint64_t blockCount,
                                 bool holdsProcess, bool holdsAlloc, bool holdsWrite,
                                 bool holdsClear) {
  if (blockCount == 0) {
    return;
  }
  std::unique_lock<std::recursive_mutex> process(processLock_, std::defer_lock);
  std::unique_lock<std::mutex> alloc(allocLock_, std::defer_lock);
  std::unique_lock<std::mutex> write(writeLock_, std::defer_lock);
  std::unique_lock<std::mutex> clear(clearLock_, std::defer_lock);
  if (!holdsProcess) {
    process.lock();
  }
  if (!holdsAlloc) {
    alloc.lock();
  }
  if (!holdsWrite) {
    write.lock();
  }
  if (!holdsClear) {
    clear.lock();
  }
  // The failed range grows to the full runs of the requests that touch the reported blocks. If
  // block 5 fails and a request spans 4 to 6, blocks 4 to 6 fail. A request over 6 to 8 doesn't
  // touch block 5, so it doesn't stretch the range to 8, but its piece in block 6 fails and so
  // does the request.
  const uint64_t last = firstBlock + blockCount - 1;
  uint64_t lo = firstBlock;
  uint64_t hi = last;
  const auto block = static_cast<uint64_t>(blockSectors_);
  for (const WritePiece *piece : pieces_) {
    // Zero fills belong to no request, so they can't widen the range; they still fail below if
    // their block lies in it.
    if (piece->request == nullptr) {
      continue;
    }
    uint64_t runFirst = piece->request->startSector / block;
    uint64_t runLast =
        (piece->request->startSector + static_cast<uint64_t>(piece->request->sectorCount) - 1) /
        block;
    if (runFirst <= last && runLast >= firstBlock) {
      lo = std::min(lo, runFirst);
      hi = std::max(hi, runLast);
    }
  }
  auto failed = [&](uint64_t b) { return b >= lo && b <= hi; };
  for (WritePiece *piece : pieces_) {
    if (!failed(piece->block)) {
      continue;
    }
    if (piece->request != nullptr && piece->request->status == 0) {
      piece->request->status = status;
    }
    if (piece->status == 0) {
      piece->status = status;
    }
  }
  for (WritePiece *piece : writeQueue_) {
    if (!failed(piece->block)) {
      continue;
    }
    if (piece->status == 0) {
      piece->status = status;
    }
    // A piece under a LUN write stays pending until its writer settles it (see asyncWriteInt.h).
    if (!piece->inFlight) {
      piece->writePending = false;
    }
  }
  for (std::vector<BlockRequest *> *queue : {&allocQueue_, &clearQueue_}) {
    for (BlockRequest *request : *queue) {
      if (failed(request->block) && request->status == 0) {
        request->status = status;
      }
    }
  }
}

// An exception from the callback is logged and goes no further, so the process thread can complete
// the other requests.
void AsyncWriteImpl::CompleteRequest(AsyncWriteRequest &request) {
  try {
    request.callback(request.callbackData, request.status);
  } catch (const Tandrel::Exception &e) {
    PluginLog(3, "An error occurred while making a completion callback: %s", e.what());
  }
}

// Each pass moves every piece as far as it can go, with `processLock_` held. Finished work is
// collected first, so that pieces it frees are retired or queued in the same pass.
void AsyncWriteImpl::ProcessLoop() {
  Tandrel::Ref<Tandrel::Service::WorkerPool> pool = EnterPool();
  for (;;) {
    {
      std::lock_guard<std::recursive_mutex> hold(processLock_);
      if (stopping_) {
        break;
      }
      // Armed before the work, not after it: a thread that finishes something during the pass sets
      // the gate back to 0, and the next pass follows without sleeping.
      processGate_.Set(1);
      ProcessCompletedAllocations();
      RetireWrites();
      ProcessCompletedClears();
      RetirePieces();
      LookupPieces();
      QueueAllocations();
      QueueWrites();
      QueueClears();
      busyGate_.Set(pieces_.empty() ? 0 : 1);
    }
    processGate_.WaitForZero();
  }
  ThreadEnded(pool);
}

// A good piece is finished when its data is written and its block needs neither a zero fill nor a
// clear. A failed one only waits until it has left the write queue and its allocation or clear
// request is settled.
void AsyncWriteImpl::RetirePieces() {
  // Indexed, because a completion may start a write that appends to `pieces_`.
  size_t kept = 0;
  for (size_t n = 0; n < pieces_.size(); n++) {
    WritePiece *piece = pieces_[n];
    // A queued piece is still the writers'; `queued` clears only once it left the queue.
    bool finished =
        !piece->queued &&
        ((piece->status != 0 && !piece->allocRequested && !piece->clearRequested) ||
         (!piece->writePending && !piece->lazyZero && !piece->needsZeroFill));
    if (!finished) {
      pieces_[kept++] = piece;
      continue;
    }
    AsyncWriteRequest *request = piece->request;
    piece->covered.clear();
    // The piece may be reused by a write that the callback starts. The request goes back only
    // after the callback, since CompleteRequest still reads it.
    freePieces_.push_back(piece);
    if (request != nullptr && --request->piecesLeft == 0) {
      CompleteRequest(*request);
      freeRequests_.push_back(request);
    }
  }
  pieces_.resize(kept);
}

void AsyncWriteImpl::LookupPieces() {
  const uint64_t capacitySectors = context_->capacity / kSector;
  bool lookedUp = false;
  for (WritePiece *piece : pieces_) {
    if (piece->status != 0 || !piece->needsLookup) {
      continue;
    }
    // Clipped at the end of the disk: with 2048-sector blocks, a piece that starts 100 sectors
    // before the end looks up only 100. The vector carries no buffer because only the mapping is
    // wanted.
    uint64_t count =
        std::min(static_cast<uint64_t>(blockSectors_), capacitySectors - piece->startSector);
    lookupVector_->read = false;
    lookupVector_->entries[0] = IOVecEntry{nullptr, count * kSector};
    lookupVector_->numBytes = count * kSector;
    lookupVector_->numSectors = static_cast<int64_t>(count);
    lookupVector_->startSector = static_cast<int64_t>(piece->startSector);
    piece->needsLookup = false;
    lookedUp = true;
    BlockExtent extent;
    try {
      extent = context_->TranslateLocked(*lookupVector_);
    } catch (const Tandrel::Exception &e) {
      // The piece fails alone; the thread goes on completing the others.
      piece->status = BlockList_FaultToStatus(e);
      if (piece->request->status == 0) {
        piece->request->status = piece->status;
      }
      continue;
    }
    // An extent without a LUN is a block not yet allocated, and it counts as lazy-zero too. A
    // write of 48 sectors into such a 2048-sector block needs the other 2000 zeroed; a write of
    // the whole block needs no fill but still needs the clear.
    piece->unallocated = !extent.lun;
    piece->lazyZero = !extent.lun || extent.lazyZero;
    piece->needsZeroFill =
        (piece->unallocated || piece->lazyZero) && piece->sectorCount < blockSectors_;
  }
  if (lookedUp) {
    // RetirePieces has already run in this pass, so a piece whose lookup just failed needs another
    // pass to complete.
    processGate_.Set(0);
  }
}

void AsyncWriteImpl::QueueWrites() {
  std::lock_guard<std::mutex> hold(writeLock_);
  bool queued = false;
  // Indexed, because AddZeroFill may append a fill to `pieces_`. Fills themselves are skipped
  // here, as AddZeroFill queues them.
  for (size_t n = 0; n < pieces_.size(); n++) {
    WritePiece *piece = pieces_[n];
    if (piece->status != 0 || piece->isZeroFill || piece->needsLookup || piece->unallocated ||
        !piece->writePending || piece->queued) {
      continue;
    }
    size_t position = writeQueue_.size();
    position = AddZeroFill(*piece, position);
    writeQueue_.insert(writeQueue_.begin() + static_cast<ptrdiff_t>(position), piece);
    piece->queued = true;
    queued = true;
  }
  if (queued) {
    writeGate_.Set(0);
  }
}

// Returns where the data piece goes in the write queue and sees to it that the block's zero fill,
// if any, leaves the piece's sectors alone. The caller holds both `processLock_` and `writeLock_`.
size_t AsyncWriteImpl::AddZeroFill(WritePiece &piece, size_t position) {
  for (size_t n = 0; n < writeQueue_.size(); n++) {
    WritePiece *fill = writeQueue_[n];
    if (!fill->isZeroFill || fill->block != piece.block) {
      continue;
    }
    if (fill->inFlight) {
      // The zero fill is being written; this piece goes behind it and needs no other.
      piece.needsZeroFill = false;
      return position;
    }
    // The fill is not in flight, so no writer is reading `covered` yet; WriteZeroFill reads it
    // without a lock. Returning `n` puts a piece that needs the fill ahead of it.
    AddCovered(fill->covered, piece.startSector, piece.sectorCount);
    return piece.needsZeroFill ? n : position;
  }
  for (WritePiece *fill : pieces_) {
    if (fill->isZeroFill && fill->block == piece.block) {
      AddCovered(fill->covered, piece.startSector, piece.sectorCount);
      return position;
    }
  }
  if (!piece.needsZeroFill) {
    return position;
  }
  // One block of zeros serves every fill, since no gap is longer than a block. It is made before
  // the first fill is queued and kept until Shutdown.
  if (zeroBuffer_ == nullptr) {
    zeroBuffer_ = NewAlignedBlock(blockSectors_);
    std::memset(zeroBuffer_, 0, static_cast<size_t>(blockSectors_) * kSector);
  }
  WritePiece *fill = NewPiece();
  fill->block = piece.block;
  fill->startSector = piece.block * static_cast<uint64_t>(blockSectors_);
  fill->sectorCount = blockSectors_;
  fill->needsLookup = piece.needsLookup;
  fill->unallocated = piece.unallocated;
  fill->allocRequested = piece.allocRequested;
  fill->lazyZero = true;
  fill->writePending = true;
  fill->isZeroFill = true;
  const uint64_t capacitySectors = context_->capacity / kSector;
  const uint64_t blockEnd = fill->startSector + static_cast<uint64_t>(blockSectors_);
  // The last block may reach past the disk's end, and that part must not be written. With
  // 2048-sector blocks and 5000 sectors, block 2 spans 4096 to 6144, so 1144 sectors from 5000
  // count as covered.
  if (blockEnd > capacitySectors) {
    AddCovered(fill->covered, capacitySectors, static_cast<int32_t>(blockEnd - capacitySectors));
  }
  // Every data piece of the block, whole-block ones included, keeps its data from the zeros.
  for (const WritePiece *data : pieces_) {
    if (!data->isZeroFill && data->block == piece.block) {
      AddCovered(fill->covered, data->startSector, data->sectorCount);
    }
  }
  // The fill goes to the back while `position` is still the old queue size, so the data piece is
  // inserted just before it. The fill joins `pieces_` as well, to be cleared and retired like the
  // others.
  writeQueue_.push_back(fill);
  fill->queued = true;
  pieces_.push_back(fill);
  return position;
}

// Takes settled and failed pieces out of the write queue. It must run before RetirePieces, which
// passes over any piece still marked as queued.
void AsyncWriteImpl::RetireWrites() {
  std::lock_guard<std::mutex> hold(writeLock_);
  size_t kept = 0;
  for (WritePiece *piece : writeQueue_) {
    if (piece->inFlight || (piece->writePending && piece->status == 0)) {
      writeQueue_[kept++] = piece;
      continue;
    }
    // A fill that was written serves the whole block, so every piece there stops waiting for one.
    if (piece->isZeroFill && piece->status == 0) {
      for (WritePiece *data : pieces_) {
        if (data->block == piece->block) {
          data->needsZeroFill = false;
        }
      }
    }
    piece->queued = false;
  }
  writeQueue_.resize(kept);
}

// Makes at most one request per block, however many pieces want it; `requested` picks the piece's
// flag for allocation or clear. The caller holds the queue's lock. The queue owns the request and
// the map only finds it. The result is true only for a new request, as joining an existing one
// needs no wake-up.
bool AsyncWriteImpl::QueueBlockRequests(std::vector<BlockRequest *> &queue,
                                        std::map<uint64_t, BlockRequest *> &pending,
                                        const std::function<bool(const WritePiece &)> &wanted,
                                        bool WritePiece::*requested) {
  bool made = false;
  for (WritePiece *piece : pieces_) {
    if (piece->status != 0 || piece->*requested || !wanted(*piece)) {
      continue;
    }
    if (pending.find(piece->block) == pending.end()) {
      auto *request = new BlockRequest{piece->block, false, false, 0};
      queue.push_back(request);
      pending.emplace(piece->block, request);
      made = true;
    }
    piece->*requested = true;
  }
  return made;
}

void AsyncWriteImpl::QueueAllocations() {
  std::lock_guard<std::mutex> hold(allocLock_);
  if (QueueBlockRequests(
          allocQueue_, pendingAllocs_,
          [](const WritePiece &piece) { return !piece.needsLookup && piece.unallocated; },
          &WritePiece::allocRequested)) {
    allocGate_.Set(0);
  }
}

void AsyncWriteImpl::QueueClears() {
  std::lock_guard<std::mutex> hold(clearLock_);
  // A block is cleared after its data and, where it needs one, its zero fill are written.
  auto written = [](const WritePiece &piece) {
    return !piece.needsLookup && !piece.unallocated && !piece.queued && !piece.writePending &&
           piece.lazyZero && (piece.isZeroFill || !piece.needsZeroFill);
  };
  if (QueueBlockRequests(clearQueue_, pendingClears_, written, &WritePiece::clearRequested)) {
    clearGate_.Set(0);
  }
}

void AsyncWriteImpl::ProcessCompletedAllocations() {
  std::lock_guard<std::mutex> hold(allocLock_);
  for (const Qiv::Host::DiskBlockInfo &result : completedAllocs_) {
    try {
      // The map takes the new extents before the pieces lose `unallocated`, because the writers
      // translate their sectors through it.
      context_->ApplyBlockInfo(result);
    } catch (const Tandrel::Exception &e) {
      PluginLog(3, "An error occurred while updating the allocation map: %s", e.what());
      uint32_t status = BlockList_FaultToStatus(e);
      const uint64_t blockSize = context_->blockSize;
      for (const Qiv::Host::DiskBlockInfo::Mapping &mapping : result.GetMap()) {
        for (const Qiv::Host::DiskBlockInfo::Extent &extent : mapping.GetExtent()) {
          ReportError(status, static_cast<uint64_t>(extent.diskOffset) / blockSize,
                      static_cast<uint64_t>(extent.length) / blockSize, true, true, false, false);
        }
      }
    }
  }
  completedAllocs_.clear();
  std::set<uint64_t> settled;
  // Failed requests leave the queue as well as done ones. Their pieces lose `allocRequested`
  // below, which lets RetirePieces finish them with their error.
  std::erase_if(allocQueue_, [&](BlockRequest *request) {
    if (request->status == 0 && !request->done) {
      return false;
    }
    settled.insert(request->block);
    pendingAllocs_.erase(request->block);
    delete request;
    return true;
  });
  if (settled.empty()) {
    return;
  }
  for (WritePiece *piece : pieces_) {
    if (settled.count(piece->block) != 0) {
      piece->unallocated = false;
      piece->allocRequested = false;
    }
  }
}

void AsyncWriteImpl::ProcessCompletedClears() {
  std::lock_guard<std::mutex> hold(clearLock_);
  std::map<uint64_t, bool> settled;  // block → cleared on the server
  std::erase_if(clearQueue_, [&](BlockRequest *request) {
    if (request->status == 0 && !request->done) {
      return false;
    }
    settled.emplace(request->block, request->status == 0);
    pendingClears_.erase(request->block);
    delete request;
    return true;
  });
  if (settled.empty()) {
    return;
  }
  // A block whose clear failed stays lazy-zero in the map, as it stays on the server.
  uint64_t runFirst = 0;
  uint64_t runCount = 0;
  for (const auto &[block, cleared] : settled) {
    if (!cleared) {
      continue;
    }
    if (runCount != 0 && runFirst + runCount == block) {
      runCount++;
      continue;
    }
    if (runCount != 0) {
      context_->ClearLazyZero(runFirst, runCount);
    }
    runFirst = block;
    runCount = 1;
  }
  if (runCount != 0) {
    context_->ClearLazyZero(runFirst, runCount);
  }
  // Pieces of a block whose clear failed are released too, or they would never finish. The map
  // still shows that block as lazy-zero, so a later write to it asks for the clear again.
  for (WritePiece *piece : pieces_) {
    if (settled.count(piece->block) != 0) {
      piece->lazyZero = false;
      piece->needsZeroFill = false;
      piece->clearRequested = false;
    }
  }
}

void AsyncWriteImpl::AllocLoop() {
  BlockLoop(allocLock_, allocGate_, allocQueue_, pendingAllocs_, true);
}

void AsyncWriteImpl::LzcLoop() {
  BlockLoop(clearLock_, clearGate_, clearQueue_, pendingClears_, false);
}

// The loop of both the allocation and the clear thread. The server call runs without the lock, so
// requests can be queued meanwhile; those in the batch are protected from a second take by
// `inFlight`.
void AsyncWriteImpl::BlockLoop(std::mutex &lock, Gate &gate, std::vector<BlockRequest *> &queue,
                               std::map<uint64_t, BlockRequest *> &pending, bool allocate) {
  Tandrel::Ref<Tandrel::Service::WorkerPool> pool = EnterPool();
  for (;;) {
    BlockBatch batch;
    {
      std::lock_guard<std::mutex> hold(lock);
      if (stopping_) {
        break;
      }
      batch = TakeBlockBatch(queue, pending);
      if (batch.count == 0) {
        gate.Set(1);
      }
    }
    if (batch.count == 0) {
      gate.WaitForZero();
      continue;
    }
    uint32_t status = 0;
    Qiv::Host::DiskBlockInfo result;
    try {
      if (allocate) {
        result = context_->RequestBlockAllocation(batch.first, batch.count);
      } else {
        context_->RequestLazyZeroClear(batch.first, batch.count);
      }
    } catch (const Tandrel::Exception &e) {
      if (allocate) {
        PluginLog(3, "An error occurred while allocating blocks: %s", e.what());
      }
      status = BlockList_FaultToStatus(e);
      // Called with no lock held, because it takes all four itself, including the one this loop
      // uses.
      ReportError(status, batch.first, static_cast<uint64_t>(batch.count), false, false, false,
                  false);
    }
    std::lock_guard<std::mutex> hold(lock);
    for (int32_t n = 0; n < batch.count; n++) {
      auto at = pending.find(batch.first + static_cast<uint64_t>(n));
      // A request made after this batch's was settled early is not this batch's.
      if (at == pending.end() || !at->second->inFlight) {
        continue;
      }
      if (status != 0) {
        if (at->second->status == 0) {
          at->second->status = status;
        }
      } else {
        at->second->done = true;
      }
      at->second->inFlight = false;
    }
    if (allocate && status == 0) {
      completedAllocs_.push_back(std::move(result));
    }
    processGate_.Set(0);
  }
  ThreadEnded(pool);
}

// The caller holds `writeLock_`. Only one write per block is in flight at a time, so a data piece
// and the zero fill of its block never overlap and go out in queue order. Null means that nothing
// can start now.
WritePiece *AsyncWriteImpl::TakeWrite() {
  for (WritePiece *piece : writeQueue_) {
    if (piece->status == 0 && piece->writePending && !piece->inFlight &&
        blocksInFlight_.count(piece->block) == 0) {
      piece->inFlight = true;
      blocksInFlight_.insert(piece->block);
      return piece;
    }
  }
  return nullptr;
}

// Each writer has its own vector and bounce buffer, so writers share no I/O state. The bounce
// buffer is made at the first unaligned request and reused until the thread ends.
void AsyncWriteImpl::WriteLoop() {
  Tandrel::Ref<Tandrel::Service::WorkerPool> pool = EnterPool();
  IOVec *vector = IOVec_New(1);
  void *bounce = nullptr;
  for (;;) {
    WritePiece *piece;
    {
      std::lock_guard<std::mutex> hold(writeLock_);
      if (stopping_) {
        break;
      }
      piece = TakeWrite();
      if (piece == nullptr) {
        writeGate_.Set(1);
      }
    }
    if (piece == nullptr) {
      writeGate_.WaitForZero();
    } else if (piece->isZeroFill) {
      WriteZeroFill(*piece, vector);
    } else {
      WriteDataPiece(*piece, vector, bounce);
    }
  }
  IOVec_Release(vector);
  Aligned_Free(bounce);
  ThreadEnded(pool);
}

// Testing the start of the buffer is enough, as a piece begins whole sectors into it. The bounce
// buffer is one block long, and a piece never crosses a block.
void AsyncWriteImpl::WriteDataPiece(WritePiece &piece, IOVec *vector, void *&bounce) {
  auto *buffer = static_cast<uint8_t *>(piece.request->buffer);
  if (reinterpret_cast<uintptr_t>(buffer) % kSector != 0) {
    if (bounce == nullptr) {
      bounce = NewAlignedBlock(blockSectors_);
    }
    std::memcpy(bounce, buffer + static_cast<uint64_t>(piece.requestOffset) * kSector,
                static_cast<size_t>(piece.sectorCount) * kSector);
    WriteBlock(bounce, 0, piece.startSector, piece.sectorCount, vector);
  } else {
    WriteBlock(buffer, piece.requestOffset, piece.startSector, piece.sectorCount, vector);
  }
  SettleWrite(piece);
}

void AsyncWriteImpl::WriteZeroFill(WritePiece &piece, IOVec *vector) {
  uint64_t cur = piece.block * static_cast<uint64_t>(blockSectors_);
  const uint64_t end = cur + static_cast<uint64_t>(blockSectors_);
  size_t next = 0;
  while (cur < end) {
    uint64_t gapEnd = end;
    uint64_t after = end;
    if (next < piece.covered.size()) {
      gapEnd = piece.covered[next].startSector;
      after = gapEnd + static_cast<uint64_t>(piece.covered[next].sectorCount);
      next++;
    }
    if (gapEnd > cur &&
        WriteBlock(zeroBuffer_, 0, cur, static_cast<int32_t>(gapEnd - cur), vector) != 0) {
      break;
    }
    cur = after;
  }
  SettleWrite(piece);
}

// `offset` counts sectors. Returns 0, or the status after failing the whole block through
// ReportError, so the caller must hold none of the four locks.
uint32_t AsyncWriteImpl::WriteBlock(const void *buffer, uint32_t offset, uint64_t firstSector,
                                    int32_t count, IOVec *vector) {
  auto *at = const_cast<uint8_t *>(static_cast<const uint8_t *>(buffer)) +
             static_cast<uint64_t>(offset) * kSector;
  uint64_t sector = firstSector;
  try {
    // A block normally lies in one extent; one that the map splits is written per extent.
    for (uint64_t left = static_cast<uint64_t>(count) * kSector; left > 0;) {
      vector->read = false;
      vector->entries[0] = IOVecEntry{at, left};
      vector->numBytes = left;
      vector->numSectors = static_cast<int64_t>(left / kSector);
      vector->startSector = static_cast<int64_t>(sector);
      BlockExtent extent = context_->TranslateLocked(*vector);
      // Cut to the extent and to whole sectors. If 2048 sectors meet an extent of 524288 bytes,
      // 1024 go out first and the rest is translated again. An extent shorter than a sector gives
      // 0, which must throw, since the loop would otherwise never advance.
      uint64_t bytes = std::min(left, extent.length - extent.length % kSector);
      if (bytes == 0) {
        throw Tandrel::Exception("The block map of " + context_->diskPath +
                                 " is not sector-aligned.");
      }
      vector->entries[0].len = bytes;
      vector->numBytes = bytes;
      vector->numSectors = static_cast<int64_t>(bytes / kSector);
      context_->PieceWrite(vector, extent);
      at += bytes;
      sector += bytes / kSector;
      left -= bytes;
    }
  } catch (const Tandrel::Exception &e) {
    uint32_t status = BlockList_FaultToStatus(e);
    ReportError(status, firstSector / static_cast<uint64_t>(blockSectors_), 1, false, false,
                false, false);
    return status;
  }
  return 0;
}

// Runs after success and failure alike. Other writers need no wake-up for the freed block, because
// the calling writer goes straight back to TakeWrite. Once the lock is released the process thread
// may retire and reuse the piece, so the writer must not touch it again.
void AsyncWriteImpl::SettleWrite(WritePiece &piece) {
  std::lock_guard<std::mutex> hold(writeLock_);
  piece.inFlight = false;
  piece.writePending = false;
  blocksInFlight_.erase(piece.block);
  processGate_.Set(0);
}

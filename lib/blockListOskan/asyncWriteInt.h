/*
 * The records and the implementation of the asynchronous write pipeline (see asyncWrite.h).
 *
 * A request is cut into pieces, one per block it touches. The processing thread owns `pieces`:
 * in passes under `processLock` it settles what the other threads finished, looks pieces up in
 * the block map and hands them to the allocation, writer and lazy-zero threads through their
 * queues, and retires finished pieces, completing a request with its last piece. Each stage
 * thread sleeps on its gate and is woken by whoever adds its work under its lock.
 *
 * Lock order: shutdownLock, then processLock, allocLock, writeLock, clearLock. processLock is
 * recursive so that a completion callback, run inside a pass, may start another write.
 *
 * A piece a writer is writing keeps its `inFlight` until that writer settles it, even when a
 * failure marks it meanwhile: it stays in `writeQueue`, so neither it, its request nor the
 * request's buffer is retired or reused under the writer.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "blockListOskan/asyncWrite.h"

struct AsyncWriteRequest {
  void *buffer;
  uint64_t startSector;
  int32_t sectorCount;
  uint32_t piecesLeft;
  uint32_t status;
  TranslationCompletion callback;
  void *callbackData;
};

/* Sectors of a block that a zero fill leaves alone. */
struct CoveredRange {
  uint64_t startSector;
  int32_t sectorCount;
};

struct WritePiece {
  uint64_t block;
  uint64_t startSector;
  uint32_t requestOffset;
  int32_t sectorCount;
  bool needsLookup;
  bool unallocated;
  bool needsZeroFill;
  bool writePending;
  bool lazyZero;
  bool allocRequested;
  bool queued;
  bool clearRequested;
  bool isZeroFill;
  bool inFlight;
  uint32_t status;
  AsyncWriteRequest *request;
  std::vector<CoveredRange> covered; /* zero fills: sorted, disjoint, not touching */
};

/* One block's allocation or lazy-zero clear. Open: no status, not in flight, not done. */
struct BlockRequest {
  uint64_t block;
  bool inFlight;
  bool done;
  uint32_t status;
};

/* Merges [start, start + count) into the list, joining every range it overlaps or touches. */
void AddCovered(std::vector<CoveredRange> &covered, uint64_t startSector, int32_t sectorCount);

/*
 * The next batch of a queue: the oldest open request, extended over consecutive open requests
 * of the map, downwards first, to at most 32 blocks; its requests become in flight. Count 0
 * when nothing is open.
 */
struct BlockBatch {
  uint64_t first;
  int32_t count;
};
BlockBatch TakeBlockBatch(const std::vector<BlockRequest *> &queue,
                          const std::map<uint64_t, BlockRequest *> &pending);

/* A monitor on one value; WaitForZero returns once the value is 0. */
class Gate {
 public:
  void Set(int32_t value);
  void WaitForZero();

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int32_t value_ = 0;
};

class AsyncWriteImpl : public Tandrel::ObjectImpl, public AsyncWrite {
 public:
  AsyncWriteImpl(TranslationContext *context, int32_t writeThreads);
  /* Reads the block size and starts the threads; on failure logs, shuts down and rethrows. */
  void Init();

  void Write(const IOVec &vector, TranslationCompletion callback, void *callbackData) override;
  void Wait() override;
  void Shutdown() override;

  /*
   * Marks blocks failed: the range widened to the blocks of every request with a piece in it,
   * then every piece, write-queue entry and block request of those blocks. The flags tell the
   * locks the caller holds.
   */
  void ReportError(uint32_t status, uint64_t firstBlock, uint64_t blockCount, bool holdsProcess,
                   bool holdsAlloc, bool holdsWrite, bool holdsClear);

 protected:
  ~AsyncWriteImpl() override;
  /* The worker pool's start of a named thread. */
  virtual void StartThread(std::function<void()> body, const std::string &name,
                           Tandrel::Ref<Tandrel::System::NamedThread> &thread);

 private:
  void StartThreads();
  void StopThreads();
  /* Starts one thread counted in runningThreads_ before it runs. */
  void StartCounted(const std::function<void()> &body, const char *name,
                    Tandrel::Ref<Tandrel::System::NamedThread> &thread);
  /* The end of a thread: counted out and left. */
  void ThreadEnded(const Tandrel::Ref<Tandrel::Service::WorkerPool> &pool);
  AsyncWriteRequest *NewRequest();
  WritePiece *NewPiece();

  void ProcessLoop();
  void AllocLoop();
  void LzcLoop();
  void WriteLoop();
  /* The allocation and lazy-zero threads: one kind's batches until stopping. */
  void BlockLoop(std::mutex &lock, Gate &gate, std::vector<BlockRequest *> &queue,
                 std::map<uint64_t, BlockRequest *> &pending, bool allocate);
  /* Settles a batch after its server call, keeping a successful allocation's result. */
  void SettleBatch(std::mutex &lock, std::map<uint64_t, BlockRequest *> &pending,
                   BlockBatch batch, uint32_t status);

  /* The steps of a processing pass, in their order. */
  void ProcessCompletedAllocations();
  void RetireWrites();
  void ProcessCompletedClears();
  void RetirePieces();
  void LookupPieces();
  void QueueAllocations();
  void QueueWrites();
  void QueueClears();
  /* One request per block for the pieces `wanted` selects, flagged through `requested`. */
  bool QueueBlockRequests(std::vector<BlockRequest *> &queue,
                          std::map<uint64_t, BlockRequest *> &pending,
                          const std::function<bool(const WritePiece &)> &wanted,
                          bool WritePiece::*requested);
  /* Gives the data piece's block a zero fill, or enters it in the one there is; returns the
   * piece's place in writeQueue. */
  size_t AddZeroFill(WritePiece &piece, size_t position);
  void CompleteRequest(AsyncWriteRequest &request);

  WritePiece *TakeWrite();
  void WriteDataPiece(WritePiece &piece, IOVec *vector, void *&bounce);
  void WriteZeroFill(WritePiece &piece, IOVec *vector);
  uint32_t WriteBlock(const void *buffer, uint32_t offset, uint64_t firstSector, int32_t count,
                      IOVec *vector);
  void SettleWrite(WritePiece &piece);

  TranslationContext *const context_;
  std::vector<AsyncWriteRequest *> freeRequests_;
  std::vector<WritePiece *> freePieces_;
  std::vector<WritePiece *> pieces_;
  std::vector<WritePiece *> writeQueue_;
  std::vector<BlockRequest *> allocQueue_;
  std::vector<BlockRequest *> clearQueue_;
  std::vector<Qiv::Host::DiskBlockInfo> completedAllocs_;
  std::map<uint64_t, BlockRequest *> pendingAllocs_;
  std::map<uint64_t, BlockRequest *> pendingClears_;
  std::set<uint64_t> blocksInFlight_;
  std::function<void()> processBody_;
  std::function<void()> allocBody_;
  std::function<void()> writeBody_;
  std::function<void()> lzcBody_;
  Tandrel::Ref<Tandrel::System::NamedThread> processThread_;
  Tandrel::Ref<Tandrel::System::NamedThread> allocThread_;
  Tandrel::Ref<Tandrel::System::NamedThread> lzcThread_;
  std::vector<Tandrel::Ref<Tandrel::System::NamedThread>> writeThreads_;
  /* Threads started and not yet ended; raised before the start so none is missed. */
  int32_t runningThreads_ = 0;
  std::mutex runningLock_;
  std::condition_variable runningChanged_;
  const int32_t writeThreadCount_;
  int32_t blockSectors_ = 0;
  bool stopping_ = false;
  bool shutDown_ = false;
  IOVec *lookupVector_ = nullptr;
  void *zeroBuffer_ = nullptr;
  std::recursive_mutex processLock_;
  std::mutex allocLock_;
  std::mutex writeLock_;
  std::mutex clearLock_;
  std::mutex shutdownLock_;
  Gate processGate_;
  Gate allocGate_;
  Gate writeGate_;
  Gate clearGate_;
  Gate busyGate_;
};

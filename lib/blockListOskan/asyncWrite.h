/*
 * The asynchronous write pipeline of a SAN disk map opened for writing. A write is accepted at
 * once and completes later through its callback with a block-list status: blocks without
 * storage are allocated by the management server, the rest of a fresh block is zero-filled, the
 * data goes to the LUNs, and the server then clears the blocks' lazy-zero state. The work runs
 * on the pipeline's own threads "AsyncProcessThread", "AsyncAllocThread", "AsyncWriteThread"
 * (one or more) and "AsyncLzcThread", started through the runtime's worker pool and stopped by
 * Shutdown. Failures are never retried; they reach the caller only as a completion status.
 */
#pragma once

#include <cstdint>

#include "blockListOskan/translationContext.h"
#include "misc/iovector.h"
#include "tandrel/tandrel.h"

class AsyncWrite : public virtual Tandrel::Object {
 public:
  /*
   * Takes the vector's sector range with the data at its first entry's base, which must stay
   * valid until the callback ran; the callback gets `callbackData` and the status exactly once,
   * on the pipeline's processing thread (it may start another write). A range of no sectors,
   * of more than a signed 32-bit count or in more than one entry is refused with
   * InvalidArgument, and on a map without a block size with FileNotWritable; a refused write
   * never calls its callback.
   */
  virtual void Write(const IOVec &vector, TranslationCompletion callback, void *callbackData) = 0;
  /* Returns once no accepted write has work left. */
  virtual void Wait() = 0;
  /* Waits, then stops the threads and frees the records; later calls do nothing. */
  virtual void Shutdown() = 0;

 protected:
  ~AsyncWrite() override = default;
};

/* Writer threads of a pipeline unless the caller asks for more. */
constexpr int32_t kAsyncWriteThreads = 1;

/*
 * The pipeline of the context, which keeps it and must outlive its Shutdown; starts its threads
 * and throws (after stopping those that started) when one cannot start.
 */
Tandrel::Ref<AsyncWrite> CreateAsyncWrite(TranslationContext *context,
                                          int32_t writeThreads = kAsyncWriteThreads);

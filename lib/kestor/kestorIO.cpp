/*
 * The front door: sector reads and writes through the handle's request pool, their trace, and
 * flushing.
 */
#include <atomic>
#include <cstdlib>
#include <new>

#include "kestor/digestLib.h"
#include "kestor/kestorBlockTrack.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

// Carries sector reads and writes from the caller to the disk chain and brings the result back.
// The sector calls wrap a buffer in a one-entry vector for KestorRWv, which copies it into a
// record from the handle's pool and passes it to the chain. A request that completes later arrives
// in RequestDone, which updates block tracking and counters before Finish traces it, returns the
// record and delivers the result. One that ends at once goes straight to Finish. A caller without
// a callback waits on an answer kept in its own stack frame.
constexpr uint32_t kStatisticsPeriod = 50000;

// Relaxed order is enough for both counters, because no other data is published through them.
std::atomic<uint32_t> requestsIssued{0};
std::atomic<uint32_t> requestsFinished{0};

void TraceSector(const uint8_t *sector, uint64_t number, uint32_t level) {
  if (level >= 4) {
    LogInfo("CHECKSUM:  sector: %I64u     :     %#08x\n", number,
            Util_XorChecksum32(sector, 512));
  }
  if (level < 5) {
    return;
  }
  for (int line = 0; line < 32; line++) {
    const uint8_t *bytes = sector + line * 16;
    // One line covers 16 bytes: three characters each in hex, one each as text, and the
    // terminator, 65 in all. A byte 0x41 appears as "41 " and later as "A"; 32 such lines make a
    // 512-byte sector.
    char text[16 * 3 + 16 + 1];
    char *p = text;
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
      *p++ = kHex[bytes[i] >> 4];
      *p++ = kHex[bytes[i] & 0xf];
      *p++ = ' ';
    }
    for (int i = 0; i < 16; i++) {
      *p++ = bytes[i] >= 32 && bytes[i] <= 126 ? static_cast<char>(bytes[i]) : '.';
    }
    *p = '\0';
    LogInfo("%s\n", text);
  }
}

/* Levels 1 to 5 of the settings' ioTraceLevel. */
void Trace(const IOVec *vec) {
  // The levels add up: 1 logs the request, 2 its entries, 3 a checksum of all data, 4 one per
  // sector, 5 the bytes. A value above 5 turns tracing off. The local copy keeps one request at
  // one level.
  uint32_t level = kestorSettings.ioTraceLevel;
  if (level < 1 || level > 5) {
    return;
  }
  const char *kind = vec->read ? "read " : "write";
  LogInfo("TRACE: %s s: %I64u    n: %I64u : %d\n", kind, vec->startSector, vec->numSectors,
          static_cast<int32_t>(vec->numEntries));
  if (level < 2) {
    return;
  }
  for (uint32_t i = 0; i < vec->numEntries; i++) {
    LogInfo("TRACE: [%d]: %p:%I64u\n", static_cast<int32_t>(i), vec->entries[i].base,
            vec->entries[i].len);
  }
  // The marker takes the place of a buffer address, so there is no data to gather. The entry count
  // is tested first because an empty vector has no entry 0.
  if (level < 3 || (vec->numEntries > 0 &&
                    reinterpret_cast<uintptr_t>(vec->entries[0].base) == IOVEC_ZERO_MARKER)) {
    return;
  }
  uint8_t *data = static_cast<uint8_t *>(Util_MustMalloc(vec->numBytes));
  IOVec_GatherToBuf(vec->entries, vec->numEntries, data, vec->numBytes);
  LogInfo("CHECKSUM: %s s: %I64u    n: %I64u : %#08x\n", kind, vec->startSector, vec->numSectors,
          Util_XorChecksum32(data, static_cast<uint32_t>(vec->numBytes)));
  for (uint64_t s = 0; s * 512 < vec->numBytes; s++) {
    TraceSector(data + s * 512, static_cast<uint64_t>(vec->startSector) + s, level);
  }
  free(data);
}

// Logs the full value and then its low byte: FILEIO with status 2 is (2 << 12) | 8, printed as
// 8200 and 8.
void LogFailure(uint32_t ioId, KestorError error) {
  if ((error & 0xff) != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : RWv failed ioId: #%d (%d) (%d) %s.\n", static_cast<int32_t>(ioId),
            static_cast<int32_t>(error), static_cast<int32_t>(error & 0xff), "");
  }
}

/* Ends a request: the result goes to its callback or to its waiting caller. The record is back
 * in the pool first, since a caller that learns the result may close the handle at once. */
void Finish(KestorIORequest *request, KestorError error) {
  // These are copied out because another request may reuse the record as soon as FreeList_Put has
  // it. For the same reason the trace and the failure log, which read the record, come before that
  // call.
  KestorIOCallback callback = request->callback;
  void *callbackData = request->callbackData;
  KestorSyncAnswer *answer = request->answer;
  Trace(&request->vec);
  requestsFinished.fetch_add(1, std::memory_order_relaxed);
  free(request->vec.allocEntries);
  LogFailure(request->ioId, error);
  FreeList_Put(request);
  if (callback != nullptr) {
    callback(callbackData, error);
  } else {
    answer->result = error;
    // The release store pairs with the acquire load in KestorRWv, so a caller that sees answered
    // also sees result. The answer belongs to the caller's stack and must not be touched after
    // this.
    answer->answered.store(true, std::memory_order_release);
  }
}

void RequestDone(void *data, KestorError error) {
  KestorIORequest *request = static_cast<KestorIORequest *>(data);
  KestorHandle *handle = request->handle;
  // Only the low byte is the code; the upper bits may hold a nested error. A write that failed in
  // another way may have changed some sectors, so it is marked too.
  KestorError code = error & 0xff;
  if (!request->vec.read && code != KESTOR_RDONLY && code != KESTOR_OUTOFRANGE) {
    KestorBlockTrackMark(handle, static_cast<uint64_t>(request->vec.startSector),
                         static_cast<uint64_t>(request->vec.numSectors));
  }
  // fetch_add returns the old value, so adding 1 gives each request its own count, and only the
  // one that reaches 50000, 100000 and so on logs the statistics.
  uint32_t count = handle->numIOs.fetch_add(1, std::memory_order_relaxed) + 1;
  if (request->split) {
    handle->numSplitIOs.fetch_add(1, std::memory_order_relaxed);
  }
  if (request->merged) {
    handle->numMergedIOs.fetch_add(1, std::memory_order_relaxed);
  }
  if (count % kStatisticsPeriod == 0) {
    LogInfo("KESTOR-LIB   : numIOs = %d numMergedIOs = %d numSplitIOs = %d\n",
            static_cast<int32_t>(count), static_cast<int32_t>(handle->numMergedIOs.load()),
            static_cast<int32_t>(handle->numSplitIOs.load()));
  }
  // Must stay last: it gives up the record, and the caller may then close the handle.
  Finish(request, error);
}

// Ends a request that has no pool record. A callback runs here, on the caller's thread and before
// the call returns, and the caller then sees KESTOR_ASYNC instead of the result.
KestorError Answer(KestorError result, KestorIOCallback callback, void *callbackData) {
  if (callback == nullptr) {
    return result;
  }
  callback(callbackData, result);
  return KESTOR_ASYNC;
}

KestorError SectorIO(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                     void *buffer, bool read, KestorIOCallback callback, void *callbackData) {
  if (buffer == nullptr) {
    return Answer(KESTOR_INVAL, callback, callbackData);
  }
  // Both live on this stack frame, which works for asynchronous calls because KestorRWv copies the
  // vector before it returns.
  IOVec vec;
  IOVecEntry entry;
  IOVec_InitSingle(&vec, &entry, static_cast<int64_t>(startSector),
                   static_cast<int64_t>(numSectors), 512, buffer, read);
  return KestorRWv(handle, &vec, callback, callbackData);
}

}  // namespace

// With a callback the return value is always KESTOR_ASYNC, even for an early failure, and the
// callback may run before this returns. Without one, the return value is the final result. vec
// must not be null.
KestorError KestorRWv(KestorHandle *handle, const IOVec *vec, KestorIOCallback callback,
                      void *callbackData) {
  uint32_t ioId = requestsIssued.fetch_add(1, std::memory_order_relaxed) + 1;
  if (!KestorIsStarted()) {
    return Answer(KESTOR_NOINIT, callback, callbackData);
  }
  // Tested before the handle, so an empty request succeeds even with a null handle.
  if (vec->numBytes == 0) {
    return Answer(KESTOR_SUCCESS, callback, callbackData);
  }
  if (handle == nullptr) {
    return Answer(KESTOR_INVAL, callback, callbackData);
  }
  /* The digest's journal records a write before it happens, so that no hash stays valid for
   * data that may have changed; a write it cannot record is not made. */
  if (!vec->read && handle->digest != nullptr &&
      DigestLib_FileMarkWritten(handle->digest, static_cast<uint64_t>(vec->startSector),
                                static_cast<uint64_t>(vec->numSectors)) != DIGESTLIB_SUCCESS) {
    return Answer(KESTOR_DIGEST, callback, callbackData);
  }
  KestorIORequest *request = new (FreeList_Get(&handle->requestPool)) KestorIORequest;
  request->callback = callback;
  request->callbackData = callbackData;
  IOVec_DuplicateInto(vec, KESTOR_REQUEST_INLINE_ENTRIES, request->inlineEntries, &request->vec);
  KestorCompletion_Init(&request->completion, vec->numBytes, RequestDone, request);
  KestorSyncAnswer answer;
  answer.result = KESTOR_SUCCESS;
  answer.answered.store(false, std::memory_order_relaxed);
  request->answer = callback == nullptr ? &answer : nullptr;
  request->ioId = ioId;
  request->split = false;
  request->merged = false;
  request->handle = handle;
  DiskChain *chain = handle->chain;
  // Every field must be set by now, since the completion may run on another thread before this
  // call returns. After KESTOR_ASYNC the record may already be back in the pool, so the code below
  // no longer touches it.
  KestorError result = chain->interface->RWv(chain, &request->vec, &request->completion, 0);
  // Any other result must mean that the completion will not run, or Finish would release the
  // record twice.
  if (result != KESTOR_ASYNC) {
    Finish(request, result);
    return callback != nullptr ? KESTOR_ASYNC : result;
  }
  if (callback != nullptr) {
    return KESTOR_ASYNC;
  }
  chain->interface->Wait(chain);
  KestorBlockTrackFlush(handle);
  // Returning without an answer would let a late completion write into a dead stack frame.
  if (!answer.answered.load(std::memory_order_acquire)) {
    LogInfo("KESTOR-LIB   : no answer. numBytes didn't reach 0. Dumping iov.\n");
    IOVec_Dump(vec);
    VERIFY(false);
  }
  return answer.result;
}

KestorError Kestor_ReadSectors(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                               void *buffer, KestorIOCallback callback, void *callbackData) {
  return SectorIO(handle, startSector, numSectors, buffer, true, callback, callbackData);
}

KestorError Kestor_WriteSectors(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                                const void *buffer, KestorIOCallback callback,
                                void *callbackData) {
  return SectorIO(handle, startSector, numSectors, const_cast<void *>(buffer), false, callback,
                  callbackData);
}

// Works only synchronously: a callback is refused with KESTOR_INVAL and is not called.
KestorError Kestor_Sync(KestorHandle *handle, KestorIOCallback callback, void *) {
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (handle == nullptr) {
    LogInfo("KESTOR-LIB   : Invalid disk handle.\n");
    return KESTOR_INVAL;
  }
  if (callback != nullptr) {
    LogInfo("KESTOR-LIB   : Asynchronous mode not implemented yet.\n");
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  KestorError error = chain->interface->Sync(chain);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB   : Failed to flush disk: %s(%d).\n", Kestor_ErrorText(error),
            static_cast<int32_t>(error));
  }
  return error;
}

// Has the shape of a completion callback, with a uint32_t as its data. The store is plain, so a
// reader on another thread needs its own way to learn that it happened.
void KestorStoreResult(void *result, KestorError error) {
  *static_cast<uint32_t *>(result) = error;
}

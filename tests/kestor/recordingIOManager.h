/*
 * A test I/O manager, "Recorder", over "Simple": it records every write (offset and bytes) in
 * the order the file received them, can fail every write from a chosen one on, and can deliver
 * the completions of queued requests later on a thread of its own, as an asynchronous manager
 * does. Tests name it through the settings' I/O manager names; RecordingIOManager_Register is
 * called after every start of the object library.
 */
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aiomgr/aioMgr.h"

struct RecordedWrite {
  uint64_t offset;
  std::string bytes;
};

// One state for the whole process, shared by every "Recorder" handle, the worker thread and the
// test; its fields are guarded by mutex_ while the worker can run.
class RecordingState {
 public:
  static RecordingState &Get() {
    static RecordingState state;
    return state;
  }
  void Reset(bool async) {
    // Drain takes mutex_ itself, so it has to run before the lock below. It also lets old
    // completions finish before the record is emptied and the mode changes.
    Drain();
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.clear();
    failFrom_ = SIZE_MAX;
    async_ = async;
  }
  /* Every write from the `count`-th on (0 based, counting from now) fails. */
  void FailWritesFrom(size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Failed writes are not recorded, so once the size reaches this limit it stays there and all
    // later writes fail too. With 3 writes recorded and a count of 2 the limit is 5: two more
    // succeed, then none.
    failFrom_ = writes_.size() + count;
  }
  std::vector<RecordedWrite> Writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  size_t NumWrites() {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_.size();
  }
  bool Async() {
    std::lock_guard<std::mutex> lock(mutex_);
    return async_;
  }
  /* Records a write about to be made; false when it is to fail instead. */
  bool Record(const IOVecEntry *entries, uint32_t count, uint64_t offset, uint64_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (writes_.size() >= failFrom_) {
      return false;
    }
    // Joins the entries into one string, cut at the request's length: entries of 512 and 1024
    // bytes with a length of 1000 give 512 and then 488 bytes.
    std::string bytes;
    for (uint32_t i = 0; i < count && bytes.size() < length; i++) {
      size_t take = std::min<uint64_t>(entries[i].len, length - bytes.size());
      bytes.append(static_cast<const char *>(entries[i].base), take);
    }
    writes_.push_back({offset, bytes});
    return true;
  }
  // Hands a completion to the worker, which is started by the first one. A completion may itself
  // call this, because Run holds no lock while it runs one.
  void Later(std::function<void()> completion) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(completion));
    outstanding_++;
    if (!worker_.joinable()) {
      worker_ = std::thread([this] { Run(); });
    }
    cv_.notify_all();
  }
  /* Waits until every delayed completion has run. */
  bool Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool waited = outstanding_ > 0;
    idle_.wait(lock, [this] { return outstanding_ == 0; });
    return waited;
  }
  // The lock is released before the join, since the worker needs it to finish. Completions still
  // queued are run first, as Run returns only on an empty queue.
  ~RecordingState() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    if (worker_.joinable()) {
      worker_.join();
    }
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [this] { return stop_ || !pending_.empty(); });
      // The wait ended with nothing queued, so stop_ is set.
      if (pending_.empty()) {
        return;
      }
      std::function<void()> next = std::move(pending_.front());
      pending_.pop_front();
      // Completions run unlocked, so they can queue further requests, which take the same mutex.
      lock.unlock();
      next();
      lock.lock();
      if (--outstanding_ == 0) {
        idle_.notify_all();
      }
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::condition_variable idle_;
  std::vector<RecordedWrite> writes_;
  std::deque<std::function<void()>> pending_;
  std::thread worker_;
  size_t failFrom_ = SIZE_MAX;
  size_t outstanding_ = 0;
  bool async_ = false;
  bool stop_ = false;
};

namespace recordingIOManager {

// Returns a reference into the handle's private bytes, so OpenFile can store the inner handle
// through it and the other functions read it back.
inline AIOHandle *&Inner(AIOHandle *handle) {
  return *static_cast<AIOHandle **>(handle->handlePrivate);
}

inline void Sizes(uint64_t *mgrPrivateSize, uint64_t *handlePrivateSize) {
  *mgrPrivateSize = 0;
  *handlePrivateSize = sizeof(AIOHandle *);
}
inline bool Init(AIOMgrInstance *) {
  return true;
}
inline void Exit(AIOMgrInstance *) {}
inline AIOMgrError OpenFile(AIOMgrInstance *, AIOHandle *handle, const char *path,
                            uint32_t access, int32_t action) {
  return AIOMgr_Open(&Inner(handle), path, access, action, AIOMGR_SIMPLE);
}
inline AIOMgrError Close(AIOHandle *handle) {
  // No delayed completion can then arrive after the file is closed.
  RecordingState::Get().Drain();
  return AIOMgr_Close(Inner(handle));
}
// Does the I/O at once through the inner manager and delays at most the callback. A write chosen
// to fail never reaches the file. Without a callback the result is returned directly; with one,
// the return value is the async code even for a failed request, and the error goes to the callback
// with a moved count of 0.
inline AIOMgrError Queue(AIOHandle *handle, const IOVecEntry *entries, uint32_t count,
                         bool write, uint64_t offset, uint64_t length, uint32_t tag,
                         AIOMgrCallback cb, void *cbData) {
  RecordingState &state = RecordingState::Get();
  AIOMgrError result = AIOMGR_SUCCESS;
  if (write && !state.Record(entries, count, offset, length)) {
    result = AIOMgr_MakeError(AIOMGR_ERROR_OS, 5);
  } else {
    result = AIOMgr_Queue(Inner(handle), entries, count, write, offset, length, tag, nullptr,
                          nullptr);
  }
  if (cb == nullptr) {
    return result;
  }
  uint64_t moved = AIOMGR_ERROR_IS_SUCCESS(result) ? length : 0;
  if (!state.Async()) {
    cb(cbData, tag, moved, result);
    return AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_ASYNC, 0);
  }
  // Captures by value, because the completion may run after this function has returned.
  state.Later([=] { cb(cbData, tag, moved, result); });
  return AIOMGR_ERROR_COMPOSE(AIOMGR_ERROR_ASYNC, 0);
}
// Ignores its arguments and waits for the completions of all handles, as they share one queue.
inline bool Wait(AIOHandle *, uint32_t, uint64_t) {
  return RecordingState::Get().Drain();
}
inline AIOMgrError GetSize(AIOHandle *handle, uint64_t *bytes) {
  return AIOMgr_GetSize(Inner(handle), bytes);
}
inline AIOMgrError SetSize(AIOHandle *handle, uint64_t bytes) {
  return AIOMgr_SetSize(Inner(handle), bytes);
}
inline AIOMgrError Sync(AIOHandle *handle) {
  return AIOMgr_Sync(Inner(handle));
}
inline bool IsAsync(AIOHandle *) {
  return RecordingState::Get().Async();
}
inline bool SizeFits(AIOHandle *handle, uint64_t size) {
  return AIOMgr_SizeFits(Inner(handle), size);
}
inline AIOMgrError GetAllocSizes(AIOHandle *handle, uint64_t *size, uint64_t *allocated) {
  return AIOMgr_GetAllocSizes(Inner(handle), size, allocated);
}
inline AIOMgrError GetOpenFlags(AIOHandle *handle, uint32_t *flags) {
  return AIOMgr_GetOpenFlags(Inner(handle), flags);
}

inline const AIOMgr kTable = {
    .name = "Recorder",
    .sizes = Sizes,
    .init = Init,
    .exit = Exit,
    .openFile = OpenFile,
    .close = Close,
    .queue = Queue,
    .ioctl = nullptr,
    .ioctl2 = nullptr,
    .wait = Wait,
    .getSize = GetSize,
    .setSize = SetSize,
    .sync = Sync,
    .isAsync = IsAsync,
    .syncMode = nullptr,
    .unused = nullptr,
    .sizeFits = SizeFits,
    .getAllocSizes = GetAllocSizes,
    .setAllocSize = nullptr,
    .getOpenFlags = GetOpenFlags,
};

}  // namespace recordingIOManager

/* Registers "Recorder" with the running object library, recording from now on. */
inline void RecordingIOManager_Register(bool async) {
  RecordingState::Get().Reset(async);
  AIOMgr_AddMgr(&recordingIOManager::kTable);
}

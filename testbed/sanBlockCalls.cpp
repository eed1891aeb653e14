/* The disk manager's block calls as tests see and shape them (see sanBlockCalls.h). */
#include "testbed/sanBlockCalls.h"

#include <algorithm>
#include <fstream>

#include "testbed/mgmtSoap.h"
#include "win32/winCrtPoison.h"

namespace Testbed {

std::vector<SanBlockCall> SanBlockCalls::Received() const {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

std::vector<std::pair<int64_t, int64_t>> SanBlockCalls::Batches(Kind kind) const {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<std::pair<int64_t, int64_t>> batches;
  for (const SanBlockCall &call : calls_) {
    if (call.kind == kind) {
      batches.emplace_back(call.firstBlock, call.count);
    }
  }
  return batches;
}

void SanBlockCalls::FailCall(Kind kind, int32_t nth, const std::string &faultType) {
  std::lock_guard<std::mutex> hold(lock_);
  // Block -1 marks a failure matched by count. Receive counts nth down; an nth of 0 is not counted
  // and fails each call of the kind until Reset.
  failures_.push_back({kind, nth, -1, faultType});
}

void SanBlockCalls::FailBlock(Kind kind, int64_t block, const std::string &faultType) {
  std::lock_guard<std::mutex> hold(lock_);
  failures_.push_back({kind, 0, block, faultType});
}

void SanBlockCalls::SetUnmergeable(bool unmergeable) {
  std::lock_guard<std::mutex> hold(lock_);
  unmergeable_ = unmergeable;
}

void SanBlockCalls::SetHook(std::function<void(const SanBlockCall &)> hook) {
  std::lock_guard<std::mutex> hold(lock_);
  hook_ = std::move(hook);
}

void SanBlockCalls::SetLunFile(const std::string &lunId, const std::string &hostPath) {
  std::lock_guard<std::mutex> hold(lock_);
  lunFiles_[lunId] = hostPath;
}

// One LUN at most is placed this way: a second call replaces the first.
void SanBlockCalls::SetAllocateInPlace(const std::string &lunId) {
  std::lock_guard<std::mutex> hold(lock_);
  inPlaceLun_ = lunId;
}

void SanBlockCalls::Reset() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
  failures_.clear();
  unmergeable_ = false;
  hook_ = nullptr;
  lunFiles_.clear();
  inPlaceLun_.clear();
}

// Records the call and settles its fault under the lock, then lets the lock go before the hook and
// the throw. The mutex is not recursive, so a hook that calls Received or SetHook would otherwise
// deadlock.
void SanBlockCalls::Receive(const SanBlockCall &call) {
  std::function<void(const SanBlockCall &)> hook;
  std::string fault;
  {
    std::lock_guard<std::mutex> hold(lock_);
    calls_.push_back(call);
    hook = hook_;
    // Goes on after a hit so that each counter of this kind sees the call. When several failures
    // are due at once, the earliest added gives the fault type.
    for (Failure &failure : failures_) {
      if (failure.kind != call.kind) {
        continue;
      }
      bool hit;
      if (failure.block >= 0) {
        // The end is exclusive: a call for block 10 with count 4 covers 10 to 13, and 14 misses.
        hit = failure.block >= call.firstBlock && failure.block < call.firstBlock + call.count;
      } else if (failure.nth == 0) {
        hit = true;
      } else {
        hit = --failure.nth == 0;
        // An nth of 2 goes to 1 on the first matching call and to 0 on the second, which hits. It
        // then becomes -1, since a left-over 0 would mean every call.
        failure.nth = hit ? -1 : failure.nth;  // used up
      }
      if (hit && fault.empty()) {
        fault = failure.faultType;
      }
    }
    std::erase_if(failures_, [](const Failure &f) { return f.block < 0 && f.nth < 0; });
  }
  // Comes before the throw, so a call the hook holds up still ends in its fault.
  if (hook) {
    hook(call);
  }
  if (!fault.empty()) {
    Soap::ThrowFault(fault, "The blocks " + std::to_string(call.firstBlock) + " to " +
                                std::to_string(call.firstBlock + call.count - 1) +
                                " cannot be changed.");
  }
}

bool SanBlockCalls::Unmergeable() const {
  std::lock_guard<std::mutex> hold(lock_);
  return unmergeable_;
}

std::string SanBlockCalls::InPlaceLun() const {
  std::lock_guard<std::mutex> hold(lock_);
  return inPlaceLun_;
}

void SanBlockCalls::FillAllocated(const std::string &lunId, int64_t lunOffset,
                                  int64_t length) const {
  std::string path;
  {
    std::lock_guard<std::mutex> hold(lock_);
    auto found = lunFiles_.find(lunId);
    if (found == lunFiles_.end()) {
      return;
    }
    // Copied so that the file is written without holding the lock.
    path = found->second;
  }
  // Opening for both reading and writing keeps the image's other bytes; out alone would truncate
  // it.
  std::fstream lun(path, std::ios::binary | std::ios::in | std::ios::out);
  lun.seekp(static_cast<std::streamoff>(lunOffset));
  std::vector<char> filler(static_cast<size_t>(length), static_cast<char>(kSanAllocatedFiller));
  lun.write(filler.data(), static_cast<std::streamsize>(length));
}

}  // namespace Testbed

/*
 * One-shot callback items on the runtime's worker pool and the keep-alive period setting.
 *
 * An item and its scheduled run meet under the owner's lock: the run tests the handle and the
 * owner cancels (drops the handle) with the lock held, so a run that already waits for the lock
 * when the owner cancels finds no handle and does nothing. The owner constructs items with its
 * lock held, so that a run due at once cannot look at the handle before it is stored.
 */
#include <atomic>
#include <memory>
#include <utility>

#include "heskSdkClient/rpcConnection.h"
#include "heskSdkClient/rwLockHold.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

constexpr int32_t kDefaultKeepAlivePeriod = 60000000;  // 60 s
constexpr int64_t kDefaultCallTimeout = 600000;         // 10 min: no healthy call takes as long

std::atomic<int32_t> keepAlivePeriod{kDefaultKeepAlivePeriod};
std::atomic<int64_t> callTimeout{kDefaultCallTimeout};

}  // namespace

void SetKeepAlivePeriod(int32_t microseconds) {
  keepAlivePeriod.store(microseconds, std::memory_order_relaxed);
}

int32_t GetKeepAlivePeriod() {
  return keepAlivePeriod.load(std::memory_order_relaxed);
}

void SetCallTimeout(int64_t milliseconds) {
  callTimeout.store(milliseconds, std::memory_order_relaxed);
}

int64_t GetCallTimeout() {
  return callTimeout.load(std::memory_order_relaxed);
}

ScheduledTimerItem::ScheduledTimerItem(Tandrel::Ref<Tandrel::System::RWLockable> lock,
                                       std::function<void()> callback, int64_t delayMicroseconds)
    : lock_(std::move(lock)), callback_(std::move(callback)) {
  /*
   * The run holds the item until it has run or been dropped. The reference sits in a holder the
   * constructor shares, so that a refused schedule can take it back without a release: the
   * failed construction frees the item itself.
   */
  auto self = std::make_shared<Tandrel::Ref<ScheduledTimerItem>>(this);
  try {
    handle_ = Tandrel::Service::GetApp()->GetWorkerPool()->RunAfter(delayMicroseconds,
                                                                    [self] { (*self)->Fire(); });
  } catch (...) {
    self->Release();
    throw;
  }
}

void ScheduledTimerItem::Cancel() {
  if (handle_) {
    handle_->Cancel();
    handle_.Reset();
  }
}

void ScheduledTimerItem::Fire() {
  RWLockHold hold(*lock_, RWLockHold::kExclusive);
  if (!handle_) {
    return;  // cancelled while this run waited
  }
  handle_.Reset();
  if (callback_) {
    callback_();
  }
}

}  // namespace HeskSdkClient

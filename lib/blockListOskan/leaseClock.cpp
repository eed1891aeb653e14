/* The runtime's clock and scheduler for lease renewal, and the slot a test's clock takes. */
#include "blockListOskan/leaseClock.h"

#include <mutex>

#include "heskSdkClient/rpcConnection.h"
#include "user/hostinfo.h"
#include "win32/winCrtPoison.h"

namespace rpcOskan {

namespace {

using Tandrel::Ref;

class RuntimeTimer : public Tandrel::ObjectImpl, public virtual LeaseTimer {
 public:
  explicit RuntimeTimer(Ref<HeskSdkClient::ScheduledTimerItem> item) : item_(std::move(item)) {}
  void Cancel() override { item_->Cancel(); }

 private:
  const Ref<HeskSdkClient::ScheduledTimerItem> item_;
};

class RuntimeClock : public Tandrel::ObjectImpl, public virtual LeaseClock {
 public:
  uint64_t NowMs() override { return Hostinfo_MonotonicNanos() / 1000000; }

  Ref<LeaseTimer> Arm(const Ref<Tandrel::System::RWLockable> &owner, std::function<void()> call,
                      int64_t delayMicroseconds) override {
    Ref<HeskSdkClient::ScheduledTimerItem> item(
        new HeskSdkClient::ScheduledTimerItem(owner, std::move(call), delayMicroseconds));
    return Ref<LeaseTimer>(new RuntimeTimer(std::move(item)));
  }
};

std::mutex gClockLock;  // guards gClock
Ref<LeaseClock> gClock;

}  // namespace

Ref<LeaseClock> GetLeaseClock() {
  std::lock_guard<std::mutex> hold(gClockLock);
  if (!gClock) {
    gClock = Ref<LeaseClock>(new RuntimeClock);
  }
  return gClock;
}

void SetLeaseClock(const Ref<LeaseClock> &clock) {
  std::lock_guard<std::mutex> hold(gClockLock);
  gClock = clock;
}

}  // namespace rpcOskan

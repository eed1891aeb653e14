/*
 * The time and the scheduler of lease renewal: a monotonic millisecond clock and one-shot runs
 * taken under their owner's lock. The runtime's scheduler serves them; tests put a clock of their
 * own in its place, so that renewal periods pass without real waits.
 *
 * An armed run takes its owner's lock for writing, does nothing when it was cancelled meanwhile,
 * and otherwise makes its call. Cancel is called with the owner's lock held.
 */
#pragma once

#include <cstdint>
#include <functional>

#include "tandrel/tandrel.h"

namespace rpcOskan {

class LeaseTimer : public virtual Tandrel::Object {
 public:
  virtual void Cancel() = 0;
};

class LeaseClock : public virtual Tandrel::Object {
 public:
  /* Milliseconds of a monotonic clock. */
  virtual uint64_t NowMs() = 0;
  virtual Tandrel::Ref<LeaseTimer> Arm(const Tandrel::Ref<Tandrel::System::RWLockable> &owner,
                                       std::function<void()> call, int64_t delayMicroseconds) = 0;
};

/* The clock in use: the one set, else the runtime's. */
Tandrel::Ref<LeaseClock> GetLeaseClock();
/* Puts a clock in place of the runtime's; null gives the runtime's back. */
void SetLeaseClock(const Tandrel::Ref<LeaseClock> &clock);

}  // namespace rpcOskan

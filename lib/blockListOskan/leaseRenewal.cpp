/*
 * Renewal of the disk leases registered with a shared session, and its watchdog (see
 * rpcConnectionCache.h). Times are milliseconds of the lease clock, which is monotonic, so a
 * change of the system time neither ends nor stretches a lease.
 */
#include <algorithm>

#include "blockListOskan/rpcConnectionCache.h"
#include "heskSdkClient/rwLockHold.h"
#include "win32/winCrtPoison.h"

namespace rpcOskan {

using HeskSdkClient::RWLockHold;
using Tandrel::Ref;

/* ---- The claims' side ---------------------------------------------------------------------- */

void CachedConnection::AddLease(const LeaseRef &lease, int32_t periodMs) {
  RWLockHold hold(*shared_, RWLockHold::kExclusive);
  shared_->AddLease(this, lease, periodMs);
}

void CachedConnection::RemoveLease(const LeaseRef &lease) {
  RWLockHold hold(*shared_, RWLockHold::kExclusive);
  shared_->RemoveLease(this, lease);
}

bool CachedConnection::RenewNow() {
  {
    RWLockHold hold(*shared_, RWLockHold::kExclusive);
    shared_->CancelRenewal();
    if (shared_->GetPeriod() > 0) {
      shared_->RenewLeases();
    }
  }
  return LeaseValid();
}

void CachedConnection::UseLegacyLeases() {
  RWLockHold hold(*shared_, RWLockHold::kExclusive);
  shared_->UseLegacyLeases();
}

/* ---- The user list ------------------------------------------------------------------------- */

void SharedConnection::CachedConnectionList::Add(CachedConnection *claim) {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  claims_.push_back(claim);
}

void SharedConnection::CachedConnectionList::RemoveAll(CachedConnection *claim) {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  std::erase(claims_, claim);
}

bool SharedConnection::CachedConnectionList::Empty() {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  return claims_.empty();
}

void SharedConnection::CachedConnectionList::InvalidateAll() {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  for (CachedConnection *claim : claims_) {
    claim->SetLeaseValid(false);
  }
}

/* ---- The watchdog -------------------------------------------------------------------------- */

SharedConnection::RenewWatchdog::RenewWatchdog(const Ref<SharedConnection> &session)
    : session_(session) {}

Ref<SharedConnection::RenewWatchdog> SharedConnection::RenewWatchdog::Start(
    const Ref<SharedConnection> &session, int64_t milliseconds) {
  Ref<RenewWatchdog> watchdog(new RenewWatchdog(session));
  RWLockHold hold(*watchdog, RWLockHold::kExclusive);
  // The armed run holds the watchdog until it runs or Cancel drops it.
  watchdog->timer_ = GetLeaseClock()->Arm(Ref<Tandrel::System::RWLockable>(watchdog.Get()),
                                          [watchdog] { watchdog->Expire(); },
                                          milliseconds * 1000);
  return watchdog;
}

SharedConnection::RenewWatchdog::~RenewWatchdog() = default;

void SharedConnection::RenewWatchdog::Expire() {
  // Runs under the watchdog's lock, while the cycle may still wait for the server.
  session_->timedOut_.store(true);
  session_->users_->InvalidateAll();
  Tandrel::Service::LogInternal(session_->session_->GetLogger(), Tandrel::Service::kLogInfo,
                                "Timeout reached renewing disk lease.");
}

void SharedConnection::RenewWatchdog::Cancel() {
  RWLockHold hold(*this, RWLockHold::kExclusive);
  if (timer_) {
    timer_->Cancel();
    timer_.Reset();
  }
}

/* ---- The session's side -------------------------------------------------------------------- */

void SharedConnection::AddLease(CachedConnection *claim, const LeaseRef &lease, int32_t periodMs) {
  users_->Add(claim);
  if (periodMs == 0) {
    CancelRenewal();
    return;
  }
  if (periodMs < 0) {
    return;
  }
  if (periodMs_ == 0 || periodMs < periodMs_) {
    periodMs_ = periodMs;
  }
  if (perLease_) {
    leases_.push_back(lease);
  }
  CancelRenewal();
  RenewLeases();
}

void SharedConnection::RemoveLease(CachedConnection *claim, const LeaseRef &lease) {
  if (perLease_) {
    std::erase_if(leases_, [&](const LeaseRef &held) { return held == lease; });
  }
  users_->RemoveAll(claim);
  if (users_->Empty()) {
    CancelRenewal();
    periodMs_ = 0;
    lastRenewalMs_ = 0;
  }
  claim->SetLeaseValid(true);
}

void SharedConnection::CancelRenewal() {
  if (renewal_) {
    renewal_->Cancel();
    renewal_.Reset();
  }
}

void SharedConnection::ScheduleRenewal(int64_t delayMs) {
  Ref<SharedConnection> self(this);
  renewal_ = GetLeaseClock()->Arm(Ref<Tandrel::System::RWLockable>(this),
                                  [self] { self->RenewLeases(); }, delayMs * 1000);
}

void SharedConnection::RenewLeases() {
  renewal_.Reset();
  Ref<LeaseClock> clock = GetLeaseClock();
  uint64_t start = clock->NowMs();
  if (lastRenewalMs_ == 0) {
    lastRenewalMs_ = start;
  }
  uint64_t deadline = lastRenewalMs_ + static_cast<uint64_t>(periodMs_);
  if (deadline < start) {
    users_->InvalidateAll();
    return;
  }
  timedOut_.store(false);
  Ref<RenewWatchdog> watchdog =
      RenewWatchdog::Start(Ref<SharedConnection>(this), static_cast<int64_t>(deadline - start));
  bool failed = false;
  try {
    if (perLease_) {
      for (const LeaseRef &lease : leases_) {
        lease->Renew();
      }
    } else {
      diskManager_->RenewAll();
    }
  } catch (const std::exception &) {
    Tandrel::Service::LogInternal(session_->GetLogger(), Tandrel::Service::kLogInfo,
                                  "Could not renew disk lease.");
    users_->InvalidateAll();
    failed = true;
  }
  watchdog->Cancel();
  uint64_t end = clock->NowMs();
  lastRenewalMs_ = end;
  if (failed || timedOut_.load()) {
    return;  // the users re-acquire; nothing renews until the next AddLease or RenewNow
  }
  uint64_t elapsed = end - start;
  uint64_t half = static_cast<uint64_t>(periodMs_) / 2;
  ScheduleRenewal(elapsed <= half ? static_cast<int64_t>(half - elapsed) : 1);
}

}  // namespace rpcOskan

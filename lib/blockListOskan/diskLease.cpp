/* Disk lease acquisition with retries and its re-acquisition during I/O (see diskLease.h). */
#include "blockListOskan/diskLease.h"

#include "blockListOskan/poolEnter.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "oskan/oskan.h"
#include "pluginLog.h"
#include "qiv/qiv.h"
#include "win32/winCrtPoison.h"

namespace rpcOskan {

namespace {

/* The file a file fault names, or "" when it names none. */
std::string FaultFile(const Oskan::MethodFaultException &e) {
  const Oskan::Value &file = e.GetFault()->Get("file");
  return file.GetKind() == Oskan::Value::Kind::kString ? file.AsString() : std::string();
}

}  // namespace

DiskLeaseKeeper::DiskLeaseKeeper(const CachedConnection &connection, std::string diskPath,
                                 MXUserExclLock *mapLock, uint32_t &state)
    : connection_(connection), diskPath_(std::move(diskPath)), state_(state), mapLock_(mapLock) {}

DiskLeaseKeeper::~DiskLeaseKeeper() = default;

void DiskLeaseKeeper::AcquireLeaseWithRetries() {
  for (uint32_t attempt = 0; attempt < LeaseAcquireAttempts; attempt++) {
    if (attempt > 0) {
      PluginLog(6, "Re-try #%d to acquire lease for %s.", static_cast<int32_t>(attempt),
                diskPath_.c_str());
    }
    try {
      AcquireLeaseAndMap();
      return;
    } catch (const Tandrel::Exception &e) {
      const Oskan::Type *fault = Oskan::FaultTypeOf(e);
      const auto *methodFault = dynamic_cast<const Oskan::MethodFaultException *>(&e);
      if (fault == &Qiv::Fault::CannotAccessFile) {
        PluginLog(6, "Cannot access LUN %s, cannot open disk %s. Giving up.",
                  FaultFile(*methodFault).c_str(), diskPath_.c_str());
        throw;
      }
      if (fault == &Qiv::Fault::FileNotWritable) {
        PluginLog(3,
                  "Cannot write to disk %s using SAN transport, it is not the base disk in the "
                  "hierarchy.",
                  FaultFile(*methodFault).c_str());
        throw;
      }
      if (HeskSdkClient::IsCancelRequested()) {
        PluginLog(6, "Disk lease acquisition was cancelled.");
        throw;
      }
      PluginLog(3, "Acquiring disk lease for %s failed with %s.", diskPath_.c_str(), e.what());
      if (attempt + 1 == LeaseAcquireAttempts) {
        PluginLog(3, "Giving up.");
        throw;
      }
    }
  }
}

bool DiskLeaseKeeper::Reacquire() {
  if (lostLeases_ == LostLeaseLimit) {
    PluginLog(3,
              "Not attempting to renew disk lease for %s anymore (have tried %d times already).",
              diskPath_.c_str(), static_cast<int32_t>(lostLeases_));
    PluginLog(3, "Too many lost disk leases.");
    leaseGivenUp_.store(true);
    return false;
  }
  lostLeases_++;
  PluginLog(4, "Need to re-acquire lease for %s after failed lease renewal (Attempt #%d).",
            diskPath_.c_str(), static_cast<int32_t>(lostLeases_));
  bool valid = false;
  try {
    // The lost lease is not released: its renewal failed already. It only leaves the renewal.
    connection_.RemoveLease(lease_);
    state_ = 0;
    AcquireLeaseWithRetries();
    valid = connection_.LeaseValid();
  } catch (const Tandrel::Exception &) {
    leaseGivenUp_.store(true);
  }
  state_ = 2;
  return valid;
}

bool DiskLeaseKeeper::EnsureLease() {
  if (leaseGivenUp_.load()) {
    return false;
  }
  if (connection_.LeaseValid()) {
    return true;
  }
  if (lostLeases_ == LostLeaseLimit) {
    return Reacquire();
  }
  PoolEnter enter;
  return Reacquire();
}

bool DiskLeaseKeeper::EnsureLeaseMapLocked() {
  if (leaseGivenUp_.load()) {
    return false;
  }
  if (connection_.LeaseValid()) {
    return true;
  }
  MXUserExclHold hold(mapLock_);
  if (connection_.LeaseValid()) {
    return true;
  }
  if (leaseGivenUp_.load()) {
    return false;  // another writer gave up while this one waited
  }
  return Reacquire();
}

}  // namespace rpcOskan

/*
 * The disk lease of one open SAN disk map: acquiring it with a bounded number of attempts, and
 * keeping it usable during I/O, re-acquiring a lost lease a limited number of times over the
 * disk's whole life.
 *
 * The map's context derives from DiskLeaseKeeper and supplies the one attempt (requesting the
 * lease, fetching the block map); the keeper owns the fields that bookkeeping touches. The
 * lease-valid flag lives in the claim (`connection`) and is cleared by the session's renewal.
 * `mapLock` is the map's own lock and `state` the map's state word (the keeper owns neither);
 * EnsureLeaseMapLocked re-acquires under the lock, so of several writers that meet a lost lease
 * exactly one re-acquires and the others then find it valid.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "blockListOskan/rpcConnectionCache.h"

namespace rpcOskan {

/* Attempts of one AcquireLeaseWithRetries. */
constexpr uint32_t LeaseAcquireAttempts = 2;
/* Re-acquisitions after lost leases, per disk, over its whole life. */
constexpr uint32_t LostLeaseLimit = 6;

class DiskLeaseKeeper {
 public:
  /* The keeper takes its own claim on the connection's session; the map lock and the state word
   * stay the map's. */
  DiskLeaseKeeper(const CachedConnection &connection, std::string diskPath,
                  MXUserExclLock *mapLock, uint32_t &state);
  virtual ~DiskLeaseKeeper();
  DiskLeaseKeeper(const DiskLeaseKeeper &) = delete;
  DiskLeaseKeeper &operator=(const DiskLeaseKeeper &) = delete;

  /* Opens the map in at most LeaseAcquireAttempts attempts; throws the last failure. */
  void AcquireLeaseWithRetries();
  /* The lease is valid, or was acquired again. */
  bool EnsureLease();
  /* As EnsureLease, re-acquiring under mapLock. */
  bool EnsureLeaseMapLocked();

  uint32_t GetLostLeases() const { return lostLeases_; }
  bool LeaseGivenUp() const { return leaseGivenUp_.load(); }
  uint32_t GetState() const { return state_; }
  CachedConnection &GetConnection() { return connection_; }
  const std::string &GetDiskPath() const { return diskPath_; }
  MXUserExclLock *MapLock() const { return mapLock_; }

 protected:
  /* One attempt: requests the lease and fills the map; throws on failure. */
  virtual void AcquireLeaseAndMap() = 0;

  CachedConnection connection_;
  const std::string diskPath_;
  LeaseRef lease_;
  /* The map's state: 0 while (re-)acquiring, 1 after a successful attempt, 2 after a
   * re-acquisition. */
  uint32_t &state_;

 private:
  /* The re-acquisition of EnsureLease's step 4; false when it gave up. */
  bool Reacquire();

  MXUserExclLock *const mapLock_;
  uint32_t lostLeases_ = 0;  // changed by one re-acquiring thread at a time
  std::atomic<bool> leaseGivenUp_{false};  // read by transfers without mapLock
};

}  // namespace rpcOskan

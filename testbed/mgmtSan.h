/*
 * The disk manager of the simulated management server: disk leases on the disks of snapshots,
 * their renewal and release, block maps answered in pieces, block allocation and lazy-zero
 * clearing, over the placement records of testbed/sanPlacement.h.
 *
 * Leases belong to the session that acquired them; a lease not renewed within its lease time
 * ends, and an ended lease answers every call with the fault LeaseFault. At most one writable
 * lease of a disk lives at a time (ConcurrentAccess). Time is read through a settable clock, so
 * tests end leases without waiting.
 *
 * Not thread-safe: the server holds its lock around every use, including the renewal hook.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mgmtInventory.h"
#include "mgmtSoap.h"
#include "testbed/sanBlockCalls.h"
#include "testbed/sanPlacement.h"

namespace Testbed {

class SanDiskManager {
 public:
  SanDiskManager();

  /* Adds or replaces the disk of the record's datastore path. */
  void SetDisk(SanDiskPlacement disk);
  /* The disk's record as it stands (allocations included); false when there is none. */
  bool GetDisk(const std::string &datastorePath, SanDiskPlacement *disk) const;

  void SetLeaseTime(int32_t seconds) { leaseTimeSeconds_ = seconds; }
  void SetNewerRequestKnown(bool known) { newerRequestKnown_ = known; }
  /* 0: the lease answer maps the whole disk; else each answer maps at most this many bytes. */
  void SetMapPieceBytes(int64_t bytes) { mapPieceBytes_ = bytes; }
  /* -1 (the default): a map query's answer gives the length it maps; else it claims this one,
   * as a faulty server might. */
  void SetQueryMappedLength(int64_t bytes) { queryMappedLength_ = bytes; }
  /* Milliseconds of a monotonic clock; the default is the steady clock. */
  void SetClock(std::function<int64_t()> nowMs) { nowMs_ = std::move(nowMs); }
  /* Runs inside every renewal call before it renews (a test's stand-in for a slow server). */
  void SetRenewHook(std::function<void()> hook) { renewHook_ = std::move(hook); }
  /* The nth renewal call from now (either kind, 1 = the next) answers a fault of the type. */
  void FailRenewal(int32_t nth, const std::string &faultType);

  /* The allocations and clears received, and their faults, hooks and LUN files. */
  SanBlockCalls &BlockCalls() { return blockCalls_; }

  /* Leases neither released nor ended. */
  int32_t LiveLeaseCount();
  /* The lease's managed object while the server knows the lease, else nullptr. */
  ManagedObject *FindLease(const std::string &id);

  /* The calls; each throws Soap::FaultError. `newer` is the request with the read-only flag. */
  bool NewerRequestKnown() const { return newerRequestKnown_; }
  Soap::Value AcquireLease(const std::string &sessionKey, const std::string &diskPath,
                           bool readOnly);
  void RenewAll(const std::string &sessionKey);
  void Renew(const std::string &leaseId);
  void Release(const std::string &leaseId);
  Soap::Value QueryMap(const std::string &leaseId, int64_t offset, int64_t length);
  Soap::Value Allocate(const std::string &leaseId, int64_t firstBlock, int64_t count);
  void ClearLazyZero(const std::string &leaseId, int64_t firstBlock, int64_t count);

 private:
  struct Lease {
    std::string sessionKey;
    std::string diskPath;
    bool readOnly = true;
    bool live = true;
    int64_t expiresMs = 0;
    std::unique_ptr<ManagedObject> object;
  };

  /* Ends every live lease whose time ran out. */
  void EndExpired();
  /* The live lease, or the fault LeaseFault (ended) / ManagedObjectNotFound (unknown). */
  Lease &LiveLease(const std::string &leaseId);
  SanDiskPlacement &DiskOf(const Lease &lease);
  /* Counts one renewal call: runs the hook and answers the fault due at this call. */
  void RenewalCall();
  Soap::Value BlockInfo(const SanDiskPlacement &disk, int64_t offset, int64_t length,
                        bool giveMapped) const;
  /* Splits the extent that contains the offset so that one begins there. */
  static void SplitAt(SanDiskPlacement &disk, int64_t offset);

  std::map<std::string, SanDiskPlacement> disks_;
  std::map<std::string, Lease> leases_;
  uint64_t nextLease_ = 1;
  int32_t leaseTimeSeconds_ = 120;
  bool newerRequestKnown_ = true;
  int64_t mapPieceBytes_ = 0;
  int64_t queryMappedLength_ = -1;
  std::function<int64_t()> nowMs_;
  std::function<void()> renewHook_;
  int32_t failInCalls_ = 0;
  std::string failType_;
  SanBlockCalls blockCalls_;
};

}  // namespace Testbed

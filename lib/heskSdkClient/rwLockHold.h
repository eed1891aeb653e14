/*
 * Holds a runtime reader-writer lock in one mode for a scope, released also when the scope is
 * left by an exception. Private to the management client.
 */
#pragma once

#include "tandrel/tandrel.h"

namespace HeskSdkClient {

class RWLockHold {
 public:
  enum Mode { kShared, kExclusive };

  RWLockHold(Tandrel::System::RWLockable &lock, Mode mode) : lock_(lock) {
    if (mode == kExclusive) {
      lock_.LockExclusive();
    } else {
      lock_.LockShared();
    }
  }
  ~RWLockHold() { lock_.Unlock(); }
  RWLockHold(const RWLockHold &) = delete;
  RWLockHold &operator=(const RWLockHold &) = delete;

 private:
  Tandrel::System::RWLockable &lock_;
};

/* Lets go of a lock the caller holds exclusively for a scope, and takes it again at its end. */
class RWLockRelease {
 public:
  explicit RWLockRelease(Tandrel::System::RWLockable &lock) : lock_(lock) { lock_.Unlock(); }
  ~RWLockRelease() { lock_.LockExclusive(); }
  RWLockRelease(const RWLockRelease &) = delete;
  RWLockRelease &operator=(const RWLockRelease &) = delete;

 private:
  Tandrel::System::RWLockable &lock_;
};

}  // namespace HeskSdkClient

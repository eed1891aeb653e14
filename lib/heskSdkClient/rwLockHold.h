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

}  // namespace HeskSdkClient

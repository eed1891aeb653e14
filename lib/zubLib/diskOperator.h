/*
 * The state of one hot-added disk in the proxy's own operating system, through the Virtual Disk
 * Service: online or offline, healthy (online, or offline only by the system's policy),
 * read-only; and the changes of those states. An operator finds its disk when it is made and
 * reads the disk's properties then only, so its answers do not follow its own changes. It is made,
 * used and released on one thread, which has initialised COM (InitializeCom). Every failing
 * service call throws HeskSdkException "<message>, error (0x<code>) : <system text>".
 */
#pragma once

#include <cstdint>
#include <string>

#include "tandrel/tandrel.h"

namespace ZubLib::HotAddWin32 {

class DiskOperator : public virtual Tandrel::Object {
 public:
  virtual bool IsOnline() = 0;
  virtual bool IsHealthy() = 0;
  virtual bool IsReadOnly() = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  virtual void SetOnline(bool online) = 0;
};

/* The operator of the device ("\\.\PhysicalDriveN"); throws when the service or disk is missing. */
Tandrel::Ref<DiskOperator> CreateDiskOperator(const Tandrel::Ref<Tandrel::Service::Logger> &logger,
                                              const std::string &deviceName);

/* COM for the calling thread, multithreaded; throws "Fail to initialize COM, ..." otherwise. */
void InitializeCom(const Tandrel::Ref<Tandrel::Service::Logger> &logger);

/* Nothing for a result of 0 or more; otherwise logs at level 4 and throws. */
void CheckHResult(const Tandrel::Ref<Tandrel::Service::Logger> &logger, const std::string &message,
                  int32_t result);

}  // namespace ZubLib::HotAddWin32

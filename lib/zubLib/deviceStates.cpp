/*
 * The state checks of freshly attached disks in the proxy's operating system: disks to be read
 * must be offline and healthy (failing the batch only with the strict check), disks to be written
 * are taken offline and made writable. Windows Server 2008 (version id 19) only has its writable
 * disks cleared of the read-only flag; older versions are left alone.
 */
#include <string>
#include <vector>

#include "user/hostinfo.h"
#include "zubLib/diskOperator.h"
#include "zubLib/hotAddMgr.h"
#include "zubLib/transportMode.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

using Tandrel::Ref;
using Tandrel::Service::LogInternal;

namespace {

constexpr int32_t kWindowsServer2008 = 19;

/* False when the disk to be read fails the strict check (its requester's bit set). */
bool CheckForRead(HotAddWin32::DiskOperator &disk, const HotAddDiskRecord &record,
                  HotAddRequester &requester, bool strict,
                  const Ref<Tandrel::Service::Logger> &logger) {
  const std::string &device = record.deviceName;
  if (disk.IsOnline()) {
    LogInternal(logger, 32, "The device %1 is not offline for read", device);
    if (strict) {
      requester.SetFaultFlag(kFaultNotOffline);
      disk.SetOnline(false);
      return false;
    }
    LogInternal(logger, 8, "Check disk status is disabled, so continue to use the device %1",
                device);
  } else if (!disk.IsHealthy()) {
    LogInternal(logger, 32, "The device %1 is not healthy for read", device);
    if (strict) {
      requester.SetFaultFlag(kFaultNotHealthy);
      disk.SetOnline(true);
      disk.SetOnline(false);
      return false;
    }
    LogInternal(logger, 8, "Check disk status is disabled.Continue to use the device %1", device);
  }
  return true;
}

void PrepareForWrite(HotAddWin32::DiskOperator &disk, const HotAddDiskRecord &record,
                     const Ref<Tandrel::Service::Logger> &logger) {
  const std::string &device = record.deviceName;
  if (disk.IsOnline()) {
    LogInternal(logger, 8, "The device %1 is not offline for write", device);
    disk.SetOnline(false);
  } else if (!disk.IsHealthy()) {
    LogInternal(logger, 8, "The device %1 is not healthy for write", device);
    LogInternal(logger, 8,
                "Please check if there is disk signature collision.Continue to use the device %1",
                device);
  }
  if (disk.IsReadOnly()) {
    LogInternal(logger, 8, "The device %1 is readonly for write", device);
    disk.SetReadOnly(false);
  }
}

}  // namespace

bool CheckDiskStates(std::vector<HotAddItem> &items, int32_t windowsVersion, bool strict,
                     const Ref<Tandrel::Service::Logger> &logger) {
  for (HotAddItem &item : items) {
    for (const HotAddDiskRecord &record : *item.records) {
      Ref<HotAddWin32::DiskOperator> disk =
          HotAddWin32::CreateDiskOperator(logger, record.deviceName);
      const std::string states = std::string(disk->IsHealthy() ? "healthy" : "unhealthy") +
                                 ", " + (disk->IsOnline() ? "online" : "offline") + ", " +
                                 (disk->IsReadOnly() ? "readonly" : "writable");
      LogInternal(logger, 32, "Device name %1 is %2 for disk %3", record.deviceName, states,
                  record.diskPath);
      if (windowsVersion == kWindowsServer2008) {
        if (!item.readOnly) {
          disk->SetReadOnly(false);
        }
      } else if (windowsVersion > kWindowsServer2008) {
        if (!item.readOnly) {
          PrepareForWrite(*disk, record, logger);
        } else if (!CheckForRead(*disk, record, *item.requester, strict, logger)) {
          return false;
        }
      }
    }
  }
  return true;
}

bool HotAddMgr::CheckDeviceStates(std::vector<HotAddItem> &items) {
  return CheckDiskStates(items, Hostinfo_WindowsVersionId(),
                         Transport::GetStrictDiskStatusCheckFlag(), logger_);
}

}  // namespace ZubLib::HotAdd

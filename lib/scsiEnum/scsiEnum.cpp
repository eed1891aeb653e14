/* The enumeration state the host sets: the device filter and the extra device names. */
#include "scsiEnum/scsiEnum.h"

#include <atomic>
#include <vector>

#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kScsiStateRank = 0xf0005060;

constinit std::atomic<MXUserExclLock *> gStateLockSlot{nullptr};
/* Guarded by the state lock. */
ScsiEnumDeviceFilter gFilter = nullptr;
constinit std::vector<std::string> gExtraDevices;  // newest first

class StateHold {
 public:
  StateHold()
      : lock_(MXUser_CreateSingletonExclLock(&gStateLockSlot, "scsiStateLock", kScsiStateRank)) {
    MXUser_AcquireExclLock(lock_);
  }
  ~StateHold() { MXUser_ReleaseExclLock(lock_); }
  StateHold(const StateHold &) = delete;
  StateHold &operator=(const StateHold &) = delete;

 private:
  MXUserExclLock *lock_;
};

}  // namespace

void ScsiEnum_SetDeviceFilter(ScsiEnumDeviceFilter filter) {
  StateHold hold;
  gFilter = filter;
}

void ScsiEnum_AddExtraDevice(const char *deviceName) {
  if (deviceName == nullptr) {
    return;
  }
  StateHold hold;
  gExtraDevices.emplace(gExtraDevices.begin(), deviceName);
}

ScsiEnumDeviceFilter ScsiEnum_GetDeviceFilter() {
  StateHold hold;
  return gFilter;
}

std::vector<std::string> ScsiEnum_GetExtraDevices() {
  StateHold hold;
  return gExtraDevices;
}

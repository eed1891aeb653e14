/*
 * The machine id. Its two parts are computed once each and published by compare-and-swap of a
 * heap copy; the loser frees its copy.
 */
#include "user/hostinfo.h"

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "win32/win32Adapters.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kHardwareAddressLength = 6;

using GetAdaptersInfoFn = ULONG (*)(IP_ADAPTER_INFO *, ULONG *);

std::atomic<uint32_t *> gHostNameHash{nullptr};
std::atomic<uint64_t *> gHardwareId{nullptr};

template <class T>
T PublishOnce(std::atomic<T *> *slot, T value) {
  T *copy = static_cast<T *>(Util_MustMalloc(sizeof(T)));
  *copy = value;
  T *expected = nullptr;
  if (!slot->compare_exchange_strong(expected, copy, std::memory_order_acq_rel)) {
    free(copy);
    return *expected;
  }
  return value;
}

/* The Windows runtime's texts of the two errors ObtainHardwareID reports. */
const char *ErrnoText(int error) {
  return error == WINCRT_ENOMEM ? "Not enough space" : "Invalid argument";
}

uint32_t HostNameHash() {
  char *name = Hostinfo_HostName();
  if (name == nullptr) {
    LogInfo("%s Hostinfo_HostName failure; providing default.\n", __func__);
    return 0;
  }
  uint32_t h = 5381;
  for (const char *p = name; *p != '\0'; p++) {
    h = h * 33 + static_cast<unsigned char>(*p);
  }
  free(name);
  return h;
}

/* Adapters made by the product itself do not identify the machine. */
bool Qualifies(const IP_ADAPTER_INFO *adapter) {
  return adapter->AddressLength == kHardwareAddressLength &&
         (adapter->Description[0] == '\0' ||
          Str_BoundedFind(adapter->Description, "Orbalt", sizeof adapter->Description) == nullptr);
}

/* The hardware id from the adapter list of GetAdaptersInfo; logs for `caller`. */
int ReadHardwareId(const char *caller, GetAdaptersInfoFn getAdaptersInfo, uint64_t *hardwareId) {
  ULONG size = 0;
  ULONG status = getAdaptersInfo(nullptr, &size);
  if (status == ERROR_NOT_SUPPORTED) {
    LogInfo("%s GetAdaptersInfo is not supported.\n", caller);
  }
  if (status == ERROR_NOT_SUPPORTED || status == ERROR_NO_DATA) {
    *hardwareId = 0;
    return 0;
  }
  if (status != ERROR_BUFFER_OVERFLOW) {
    LogInfo("%s GetAdaptersInfo failure %d: %d.\n", caller, __LINE__, status);
    return WINCRT_EINVAL;
  }
  auto *adapters = static_cast<IP_ADAPTER_INFO *>(malloc(size));
  if (adapters == nullptr) {
    return WINCRT_ENOMEM;
  }
  status = getAdaptersInfo(adapters, &size);
  if (status != ERROR_SUCCESS) {
    LogInfo("%s GetAdaptersInfo failure %d: %d.\n", caller, __LINE__, status);
    free(adapters);
    return WINCRT_EINVAL;
  }
  *hardwareId = 0;
  for (const IP_ADAPTER_INFO *a = adapters; a != nullptr; a = a->Next) {
    if (Qualifies(a)) {
      for (uint32_t i = 0; i < kHardwareAddressLength; i++) {
        *hardwareId |= static_cast<uint64_t>(a->Address[i]) << (8 * i);
      }
      break;
    }
  }
  free(adapters);
  return 0;
}

}  // namespace

/* The adapter list needs the IP helper, which needs the ICMP library present. */
int ObtainHardwareID(uint64_t *hardwareId) {
  HMODULE icmp = Win32U_LoadLibrary("icmp.dll");
  if (icmp == nullptr) {
    LogInfo("%s Failed to load icmp.dll.\n", __func__);
    return WINCRT_EINVAL;
  }
  FreeLibrary(icmp);
  HMODULE ipHelper = Win32U_LoadLibrary("IpHlpApi.dll");
  if (ipHelper == nullptr) {
    LogInfo("%s Failed to load iphlpapi.dll.\n", __func__);
    return WINCRT_EINVAL;
  }
  auto getAdaptersInfo =
      reinterpret_cast<GetAdaptersInfoFn>(GetProcAddress(ipHelper, "GetAdaptersInfo"));
  int result = WINCRT_EINVAL;
  if (getAdaptersInfo == nullptr) {
    LogInfo("%s Failed to find GetAdaptersInfo.\n", __func__);
  } else {
    result = ReadHardwareId(__func__, getAdaptersInfo, hardwareId);
  }
  FreeLibrary(ipHelper);
  return result;
}

void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hardwareId) {
  uint32_t *hash = gHostNameHash.load(std::memory_order_acquire);
  *hostNameHash = hash != nullptr ? *hash : PublishOnce(&gHostNameHash, HostNameHash());
  uint64_t *id = gHardwareId.load(std::memory_order_acquire);
  if (id != nullptr) {
    *hardwareId = *id;
    return;
  }
  uint64_t value = 0;
  int error = ObtainHardwareID(&value);
  if (error != 0) {
    LogInfo("%s ObtainHardwareID failure (%s); providing default.\n", __func__, ErrnoText(error));
    value = 0;
  }
  *hardwareId = PublishOnce(&gHardwareId, value);
}

/*
 * The machine id and the host name. The two parts of the machine id are computed once each and
 * published by compare-and-swap of a heap copy; the loser frees its copy.
 */
#include "user/hostinfo.h"

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32Adapters.h"
#include "win32/win32System.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kHardwareAddressLength = 6;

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

}  // namespace

int ObtainHardwareID(uint64_t *hardwareId) {
  ULONG size = 0;
  ULONG status = GetAdaptersInfo(nullptr, &size);
  if (status == ERROR_NOT_SUPPORTED) {
    LogInfo("%s GetAdaptersInfo is not supported.\n", __func__);
  }
  if (status == ERROR_NOT_SUPPORTED || status == ERROR_NO_DATA) {
    *hardwareId = 0;
    return 0;
  }
  if (status != ERROR_BUFFER_OVERFLOW) {
    LogInfo("%s GetAdaptersInfo failure %d: %d.\n", __func__, __LINE__, status);
    return WINCRT_EINVAL;
  }
  auto *adapters = static_cast<IP_ADAPTER_INFO *>(malloc(size));
  if (adapters == nullptr) {
    return WINCRT_ENOMEM;
  }
  status = GetAdaptersInfo(adapters, &size);
  if (status != ERROR_SUCCESS) {
    LogInfo("%s GetAdaptersInfo failure %d: %d.\n", __func__, __LINE__, status);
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

char *Hostinfo_HostName() {
  DWORD size = 0;
  GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, nullptr, &size);
  if (GetLastError() == ERROR_MORE_DATA) {
    auto *name = static_cast<char16_t *>(Util_MustMalloc(size * sizeof(char16_t)));
    if (GetComputerNameExW(ComputerNamePhysicalDnsFullyQualified, name, &size)) {
      char *utf8 = Unicode_AllocWithLength(name, -1, UNICODE_ENCODING_UTF16LE);
      free(name);
      return utf8;
    }
    free(name);
  }
  LogInfo("%s GetComputerNameEx failed: %d\n", __func__, GetLastError());
  return nullptr;
}

/*
 * The host UUID and the machine GUID.
 *
 * Each is written once into its static buffer by the first thread that claims the buffer's flag
 * (0 free, 1 being written, 2 published) and read only once published; a thread that loses the
 * claim hands back its own answer, which is the same text.
 */
#include "user/uuid.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "misc/w32util.h"
#include "string/str.h"
#include "user/hostinfo.h"
#include "user/hostinfoInt.h"
#include "win32/win32Firmware.h"
#include "win32/win32Registry.h"
#include "win32/win32Wmi.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char kCompanyName[] = "Orbalt, Inc.";
constexpr char kVolatileKey[] = "volatile";
constexpr char kHostUuidValue[] = "UUIDHost";
constexpr size_t kMachineGuidSize = 47;

struct OnceText {
  std::atomic<int> state{0};
  char text[UUID_HOST_TEXT_SIZE];
};

OnceText gHostUuid;
OnceText gMachineGuid;
std::atomic<bool> gLoggedSmbiosMissing{false};
std::atomic<bool> gLoggedSmbiosFound{false};

using GetFirmwareTableFn = UINT (*)(DWORD, DWORD, void *, DWORD);
std::atomic<FARPROC> gGetFirmwareTable{nullptr};

const char *Published(OnceText *once) {
  return once->state.load(std::memory_order_acquire) == 2 ? once->text : nullptr;
}

void Publish(OnceText *once, const char *text) {
  int expected = 0;
  if (once->state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    Str_CopyOrPanic(once->text, text, sizeof once->text);
    once->state.store(2, std::memory_order_release);
  }
}

/* Logs the line at most once per process. */
void LogOnce(std::atomic<bool> *done, const char *format, const char *text) {
  if (!done->exchange(true)) {
    LogInfo(format, text);
  }
}

char *CompanyKeyPath() {
  return Str_AllocFormatOrPanic(nullptr, "SOFTWARE\\%s", kCompanyName);
}

bool ReadRegistryCache(char uuid[UUID_HOST_TEXT_SIZE]) {
  char *company = CompanyKeyPath();
  char *path = Str_AllocFormatOrPanic(nullptr, "%s\\%s", company, kVolatileKey);
  bool found = HostinfoReadRegistryString(HKEY_LOCAL_MACHINE, path, kHostUuidValue, uuid,
                                          UUID_HOST_TEXT_SIZE);
  free(path);
  free(company);
  return found;
}

/* Keeps the UUID in the volatile key, so it is asked of WMI once per boot; failures are ignored. */
void WriteRegistryCache(const char *uuid) {
  char *company = CompanyKeyPath();
  HKEY companyKey;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, company, 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE | KEY_WOW64_64KEY, nullptr, &companyKey,
                      nullptr) == ERROR_SUCCESS) {
    HKEY volatileKey;
    if (RegCreateKeyExA(companyKey, kVolatileKey, 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_WRITE | KEY_WOW64_64KEY, nullptr, &volatileKey,
                        nullptr) == ERROR_SUCCESS) {
      RegSetValueExA(volatileKey, kHostUuidValue, 0, REG_SZ, reinterpret_cast<const BYTE *>(uuid),
                     static_cast<DWORD>(strlen(uuid) + 1));
      RegCloseKey(volatileKey);
    }
    RegCloseKey(companyKey);
  }
  free(company);
}

/* Systems before Windows Server 2003 SP1 have no GetSystemFirmwareTable: WMI answers there. */
bool ReadSmbios(char uuid[UUID_HOST_TEXT_SIZE]) {
  auto getTable = reinterpret_cast<GetFirmwareTableFn>(
      W32Util_LookUpOnce(&gGetFirmwareTable, "Kernel32.dll", "GetSystemFirmwareTable"));
  UINT size = getTable != nullptr ? getTable(FIRMWARE_PROVIDER_RSMB, 0, nullptr, 0) : 0;
  if (size == 0) {
    return false;
  }
  auto *table = static_cast<uint8_t *>(Util_MustMalloc(size));
  UINT got = getTable(FIRMWARE_PROVIDER_RSMB, 0, table, size);
  bool found = got != 0 && got <= size && Uuid_SmbiosFindSystemUuid(table, got, uuid);
  free(table);
  if (found) {
    LogOnce(&gLoggedSmbiosFound, "UUID: SMBIOS UUID is reported as '%s'.\n", uuid);
  } else {
    LogOnce(&gLoggedSmbiosMissing, "UUID: SMBIOS UUID could not be located.\n", nullptr);
  }
  return found;
}

/* WMI's text, refused when it would not fit the host UUID buffer (a cut UUID names another host).
 */
bool ReadWmi(char uuid[UUID_HOST_TEXT_SIZE]) {
  HRESULT com = CoInitialize(nullptr);
  char *text = nullptr;
  bool found = Hostinfo_WmiComputerSystemProduct(nullptr, &text, nullptr) &&
               strlen(text) < UUID_HOST_TEXT_SIZE;
  if (found) {
    Str_CopyOrPanic(uuid, text, UUID_HOST_TEXT_SIZE);
  }
  free(text);
  if (SUCCEEDED(com)) {
    CoUninitialize();
  }
  return found;
}

/* A canonical text becomes the spaced form; any other text stays as it is. */
void Normalize(char uuid[UUID_HOST_TEXT_SIZE]) {
  uint8_t bytes[16];
  if (Uuid_ParseCanonical(bytes, uuid)) {
    char *spaced = Uuid_FormatSpaced(bytes);
    Str_CopyOrPanic(uuid, spaced, UUID_HOST_TEXT_SIZE);
    free(spaced);
  }
}

}  // namespace

char *Uuid_HostUuidText() {
  if (const char *cached = Published(&gHostUuid)) {
    return Util_MustStrdup(cached);
  }
  char uuid[UUID_HOST_TEXT_SIZE];
  if (!ReadRegistryCache(uuid)) {
    if (ReadSmbios(uuid)) {
      Normalize(uuid);
    } else if (ReadWmi(uuid)) {
      Normalize(uuid);
      WriteRegistryCache(uuid);
    } else {
      LogInfo("UUID: Failed to obtain host UUID\n");
      return Uuid_MachineGuidText();
    }
  }
  Publish(&gHostUuid, uuid);
  return Util_MustStrdup(uuid);
}

char *Uuid_MachineGuidText() {
  if (const char *cached = Published(&gMachineGuid)) {
    return Util_MustStrdup(cached);
  }
  char guid[kMachineGuidSize];
  if (!HostinfoReadRegistryString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography",
                                  "MachineGuid", guid, sizeof guid)) {
    return Util_MustStrdup("");
  }
  Publish(&gMachineGuid, guid);
  return Util_MustStrdup(guid);
}

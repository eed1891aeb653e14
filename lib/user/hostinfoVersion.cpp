/*
 * The Windows version: the version record, the detailed version id and its family, and the access
 * masks that the family allows. The record is published by compare-and-swap; the id under a spin
 * flag, so that detection runs once.
 */
#include "user/hostinfo.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "user/hostinfoInt.h"
#include "win32/win32Process.h"
#include "win32/win32System.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

/* The first families that know the limited query rights (Vista and Server 2008). */
constexpr int32_t kFamilyVista = 8;

struct OSVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t servicePack;
  uint32_t platform;
};

std::atomic<OSVersion *> gOSVersion{nullptr};
std::atomic<int32_t> gVersionId{0};
std::atomic<bool> gVersionIdLock{false};
std::atomic<bool> gLoggedProcessBits{false};

/* The extended record when Windows gives it, else the basic one; false when neither. */
bool ReadVersion(OSVERSIONINFOEXA *info, bool *extended) {
  memset(info, 0, sizeof *info);
  info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  *extended = GetVersionExA(info) != FALSE;
  if (!*extended) {
    memset(info, 0, sizeof *info);
    info->dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
    return GetVersionExA(info) != FALSE;
  }
  return true;
}

const OSVersion *VersionRecord() {
  if (OSVersion *known = gOSVersion.load(std::memory_order_acquire)) {
    return known;
  }
  OSVERSIONINFOEXA info;
  bool extended;
  if (!ReadVersion(&info, &extended)) {
    LogWarning("Unable to get OS version.\n");
    NOT_IMPLEMENTED();
  }
  auto *record = static_cast<OSVersion *>(Util_MustMalloc(sizeof(OSVersion)));
  *record = {info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber,
             extended ? info.wServicePackMajor : 0u, info.dwPlatformId};
  OSVersion *expected = nullptr;
  if (!gOSVersion.compare_exchange_strong(expected, record, std::memory_order_acq_rel)) {
    free(record);
    return expected;
  }
  return record;
}

/* The product type of an NT system that gives only the basic record; 0 when unreadable. */
uint32_t RegistryProductType() {
  static const struct {
    const char *text;
    uint32_t type;
  } kTypes[] = {{"WinNT", VER_NT_WORKSTATION},
                {"LanmanNT", VER_NT_DOMAIN_CONTROLLER},
                {"ServerNT", VER_NT_SERVER}};
  char text[64];
  if (!HostinfoReadRegistryString(HKEY_LOCAL_MACHINE,
                                  "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                                  "ProductType", text, sizeof text)) {
    return 0;
  }
  for (const auto &entry : kTypes) {
    if (WinCrt_stricmp(text, entry.text) == 0) {
      return entry.type;
    }
  }
  return VER_NT_SERVER;
}

/* Windows 2000, XP and Server 2003 by edition. */
int32_t Windows5Edition(const OSVERSIONINFOEXA &info, int32_t id) {
  WORD suite = info.wSuiteMask;
  if (info.wProductType == VER_NT_WORKSTATION) {
    switch (info.dwMinorVersion) {
      case 0:
        return HOSTINFO_OS_WIN2K_PRO;
      case 1:
        return (suite & VER_SUITE_PERSONAL) != 0 ? HOSTINFO_OS_WINXP_HOME : HOSTINFO_OS_WINXP_PRO;
      case 2:
        return HOSTINFO_OS_WINXP_PRO_X64;
      default:
        return id;
    }
  }
  if (info.dwMinorVersion == 0) {
    return (suite & VER_SUITE_DATACENTER) == 0 && (suite & VER_SUITE_ENTERPRISE) != 0
               ? HOSTINFO_OS_WIN2K_ADV_SERVER
               : HOSTINFO_OS_WIN2K_SERVER;
  }
  if (info.dwMinorVersion == 2) {
    if ((suite & VER_SUITE_DATACENTER) != 0) {
      return HOSTINFO_OS_WIN2003_DATACENTER;
    }
    if ((suite & VER_SUITE_ENTERPRISE) != 0) {
      return HOSTINFO_OS_WIN2003_ENTERPRISE;
    }
    return (suite & VER_SUITE_BLADE) != 0 ? HOSTINFO_OS_WIN2003_WEB : HOSTINFO_OS_WIN2003_STANDARD;
  }
  return id;
}

int32_t NtVersionId(uint32_t major, uint32_t minor, bool client) {
  if (major <= 4) {
    return HOSTINFO_OS_WINNT;
  }
  if (major == 5) {
    static const int32_t kIds[] = {HOSTINFO_OS_WIN2K, HOSTINFO_OS_WINXP, HOSTINFO_OS_WIN2003};
    return minor <= 2 ? kIds[minor] : HOSTINFO_OS_UNKNOWN;
  }
  if (major == 6 && minor == 0) {
    return client ? HOSTINFO_OS_VISTA : HOSTINFO_OS_WIN2008;
  }
  if (major == 6 && minor == 1) {
    return client ? HOSTINFO_OS_WIN7 : HOSTINFO_OS_WIN2008R2;
  }
  if (major == 6 && (minor == 2 || minor == 3)) {
    return client ? HOSTINFO_OS_WIN8 : HOSTINFO_OS_WIN2012;
  }
  if ((major == 6 && minor == 4) || (major == 10 && minor == 0)) {
    return client ? HOSTINFO_OS_WIN10 : HOSTINFO_OS_WIN2016;
  }
  return HOSTINFO_OS_UNKNOWN;
}

int32_t DetectVersionId() {
  OSVERSIONINFOEXA info;
  bool extended;
  if (!ReadVersion(&info, &extended)) {
    return HOSTINFO_OS_UNKNOWN;
  }
  if (info.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
    if (info.dwMajorVersion != 4) {
      return HOSTINFO_OS_UNKNOWN;
    }
    switch (info.dwMinorVersion) {
      case 0:
        return HOSTINFO_OS_WIN95;
      case 10:
        return HOSTINFO_OS_WIN98;
      case 90:
        return HOSTINFO_OS_WINME;
      default:
        return HOSTINFO_OS_UNKNOWN;
    }
  }
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT) {
    return HOSTINFO_OS_UNKNOWN;
  }
  uint32_t productType = extended ? info.wProductType : RegistryProductType();
  if (productType == 0) {
    return HOSTINFO_OS_UNKNOWN;
  }
  int32_t id =
      NtVersionId(info.dwMajorVersion, info.dwMinorVersion, productType == VER_NT_WORKSTATION);
  return extended && info.dwMajorVersion == 5 ? Windows5Edition(info, id) : id;
}

int32_t VersionFamily(int32_t id) {
  static const struct {
    int32_t lastId;
    int32_t family;
  } kFamilies[] = {
      {HOSTINFO_OS_WIN95, 1},
      {HOSTINFO_OS_WIN98, 2},
      {HOSTINFO_OS_WINME, 3},
      {HOSTINFO_OS_WINNT, 4},
      {HOSTINFO_OS_WIN2K_ADV_SERVER, 5},
      {HOSTINFO_OS_WINXP_PRO_X64, 6},
      {HOSTINFO_OS_WIN2003_DATACENTER, 7},
      {HOSTINFO_OS_WIN2008, kFamilyVista},
      {HOSTINFO_OS_WIN2008R2, 9},
      {HOSTINFO_OS_WIN2012, 10},
      {HOSTINFO_OS_WIN2016, 11},
  };
  for (const auto &entry : kFamilies) {
    if (id <= entry.lastId) {
      return entry.family;
    }
  }
  return HOSTINFO_OS_UNKNOWN;
}

bool BeforeVista() {
  return VersionFamily(Hostinfo_WindowsVersionId()) < kFamilyVista;
}

}  // namespace

int32_t Hostinfo_WindowsVersionId() {
  int32_t id = gVersionId.load(std::memory_order_acquire);
  if (id != 0) {
    return id;
  }
  while (gVersionIdLock.exchange(true, std::memory_order_acquire)) {
    std::this_thread::yield();
  }
  id = gVersionId.load(std::memory_order_relaxed);
  if (id == 0) {
    id = DetectVersionId();
    gVersionId.store(id, std::memory_order_release);
  }
  gVersionIdLock.store(false, std::memory_order_release);
  return id;
}

uint32_t Hostinfo_OSVersionField(int32_t index) {
  const OSVersion *version = VersionRecord();
  switch (index) {
    case 0:
      return version->major;
    case 1:
      return version->minor;
    case 2:
      return version->build;
    case 3:
      return version->servicePack;
    default:
      return 0;
  }
}

uint32_t Hostinfo_OpenProcessBits() {
  // Before Vista only the full query right exists; later, the limited one suffices.
  uint32_t bits = BeforeVista() ? PROCESS_QUERY_INFORMATION : PROCESS_QUERY_LIMITED_INFORMATION;
  if (!gLoggedProcessBits.exchange(true)) {
    LogInfo("%s: OpenProcess access bits are %x.\n", __func__, bits);
  }
  return bits;
}

uint32_t Hostinfo_ThreadAccessBits() {
  return BeforeVista() ? THREAD_QUERY_INFORMATION : THREAD_QUERY_LIMITED_INFORMATION;
}

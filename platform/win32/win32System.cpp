/* System facts and clocks of the Win32 stand-in. */
#include "win32/win32System.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <unistd.h>

namespace {

DWORD Setting(const std::map<std::string, std::string> &settings, const char *key, DWORD fallback) {
  auto it = settings.find(key);
  return it == settings.end() ? fallback
                              : static_cast<DWORD>(std::strtoul(it->second.c_str(), nullptr, 0));
}

std::string FullComputerName() {
  std::string name;
  if (StandIn_ReadState("computername", &name)) {
    return name.substr(0, name.find('\n'));
  }
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    return std::string();
  }
  return host;
}

std::string NameInFormat(const std::string &full, COMPUTER_NAME_FORMAT format) {
  size_t dot = full.find('.');
  std::string label = full.substr(0, dot);
  switch (format) {
    case ComputerNameNetBIOS:
    case ComputerNamePhysicalNetBIOS:
      label.resize(std::min<size_t>(label.size(), 15));
      for (char &c : label) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      return label;
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
      return label;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
      return dot == std::string::npos ? std::string() : full.substr(dot + 1);
    default:
      return full;
  }
}

uint64_t ClockNanos(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000000ULL + static_cast<uint64_t>(now.tv_nsec);
}

}  // namespace

BOOL GetVersionExA(OSVERSIONINFOA *info) {
  std::map<std::string, std::string> settings;
  StandIn_ReadSettings("version", &settings);
  bool extended = info != nullptr && info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA);
  if (info == nullptr || (!extended && info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOA)) ||
      Setting(settings, "fail", 0) != 0 || (extended && Setting(settings, "extended", 1) == 0)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  info->dwMajorVersion = Setting(settings, "major", 10);
  info->dwMinorVersion = Setting(settings, "minor", 0);
  info->dwBuildNumber = Setting(settings, "build", 19045);
  info->dwPlatformId = Setting(settings, "platform", VER_PLATFORM_WIN32_NT);
  auto csd = settings.find("csd");
  std::string text = csd == settings.end() ? std::string() : csd->second;
  std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  std::memcpy(info->szCSDVersion, text.data(),
              std::min(text.size(), sizeof info->szCSDVersion - 1));
  if (extended) {
    auto *ex = static_cast<OSVERSIONINFOEXA *>(info);
    ex->wServicePackMajor = static_cast<WORD>(Setting(settings, "servicePack", 0));
    ex->wServicePackMinor = 0;
    ex->wSuiteMask = static_cast<WORD>(Setting(settings, "suite", 0x100));
    ex->wProductType = static_cast<BYTE>(Setting(settings, "productType", VER_NT_WORKSTATION));
    ex->wReserved = 0;
  }
  return TRUE;
}

BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, char16_t *buffer, DWORD *size) {
  std::string full = FullComputerName();
  if (size == nullptr || format < ComputerNameNetBIOS ||
      format > ComputerNamePhysicalDnsFullyQualified) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (full.empty() || full == "fail") {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::u16string name = StandIn_Widen(NameInFormat(full, format));
  if (buffer == nullptr || *size <= name.size()) {
    *size = static_cast<DWORD>(name.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(buffer, name.c_str(), (name.size() + 1) * sizeof(char16_t));
  *size = static_cast<DWORD>(name.size());
  return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency) {
  frequency->QuadPart = 10000000;
  return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER *counter) {
  counter->QuadPart = static_cast<LONGLONG>(ClockNanos(CLOCK_MONOTONIC) / 100);
  return TRUE;
}

ULONGLONG GetTickCount64() {
  return ClockNanos(CLOCK_BOOTTIME) / 1000000;
}

void QueryInterruptTime(ULONGLONG *interruptTime) {
  *interruptTime = ClockNanos(CLOCK_BOOTTIME) / 100;
}

/*
 * System facts and clocks of the Win32 stand-in: the Windows version (Windows 10 unless the state
 * file "version" says otherwise), the computer name (the state file "computername", else this
 * machine's host name), the performance counter (10 MHz over the monotonic clock), the tick count
 * and the interrupt time (both since boot, sleep included).
 */
#pragma once

#include "win32/win32.h"

constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
constexpr DWORD VER_PLATFORM_WIN32_NT = 2;

constexpr BYTE VER_NT_WORKSTATION = 1;
constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
constexpr BYTE VER_NT_SERVER = 3;

constexpr WORD VER_SUITE_ENTERPRISE = 0x0002;
constexpr WORD VER_SUITE_DATACENTER = 0x0080;
constexpr WORD VER_SUITE_PERSONAL = 0x0200;
constexpr WORD VER_SUITE_BLADE = 0x0400;

struct OSVERSIONINFOA {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  char szCSDVersion[128];
};

/* The extended record; its size in dwOSVersionInfoSize asks GetVersionExA for the extra fields. */
struct OSVERSIONINFOEXA : OSVERSIONINFOA {
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};

/*
 * Fills the basic or the extended record, chosen by dwOSVersionInfoSize (any other size fails
 * with ERROR_INSUFFICIENT_BUFFER). The state's "version" settings: major, minor, build, platform,
 * servicePack, suite, productType, csd; "extended=0" refuses the extended record and "fail=1"
 * refuses both, as very old systems did.
 */
BOOL GetVersionExA(OSVERSIONINFOA *info);

enum COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS,
  ComputerNameDnsHostname,
  ComputerNameDnsDomain,
  ComputerNameDnsFullyQualified,
  ComputerNamePhysicalNetBIOS,
  ComputerNamePhysicalDnsHostname,
  ComputerNamePhysicalDnsDomain,
  ComputerNamePhysicalDnsFullyQualified,
};

/*
 * The name in the asked form: the fully qualified name, its first label (NetBIOS forms upper-cased
 * and cut to 15 characters) or the rest after it. `*size` is in UTF-16 units: in, the buffer's
 * size; out, the length without the NUL, or with too small a buffer ERROR_MORE_DATA and the size
 * needed with the NUL. The state file "computername" holding "fail" makes every call fail with
 * ERROR_NOT_SUPPORTED.
 */
BOOL GetComputerNameExW(COMPUTER_NAME_FORMAT format, char16_t *buffer, DWORD *size);

BOOL QueryPerformanceFrequency(LARGE_INTEGER *frequency);
BOOL QueryPerformanceCounter(LARGE_INTEGER *counter);
/* Milliseconds since boot. */
ULONGLONG GetTickCount64();
/* 100 ns units since boot, what Windows keeps in its shared user data page. */
void QueryInterruptTime(ULONGLONG *interruptTime);

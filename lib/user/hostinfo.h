/*
 * Host information: what the system asks of the machine it runs on. The host's name and machine
 * id, the Windows version as a small number and the access masks that fit it, process liveness,
 * three clocks and WMI's computer-system product.
 *
 * Every answer that cannot change while the process runs (version, machine id parts, clock
 * scale, uptime source) is computed on first use and kept for the process, published without
 * locks; the monotonic clock's state is guarded by a process-wide lock. Returned texts are new
 * heap blocks the caller frees with free().
 */
#pragma once

#include <cstdint>

/* Hostinfo_WindowsVersionId: the detailed Windows version. */
enum : int32_t {
  HOSTINFO_OS_WIN95 = 1,
  HOSTINFO_OS_WIN98 = 2,
  HOSTINFO_OS_WINME = 3,
  HOSTINFO_OS_WINNT = 4,
  HOSTINFO_OS_WIN2K = 5,
  HOSTINFO_OS_WIN2K_PRO = 6,
  HOSTINFO_OS_WIN2K_SERVER = 7,
  HOSTINFO_OS_WIN2K_ADV_SERVER = 8,
  HOSTINFO_OS_WINXP = 9,
  HOSTINFO_OS_WINXP_HOME = 10,
  HOSTINFO_OS_WINXP_PRO = 11,
  HOSTINFO_OS_WINXP_PRO_X64 = 12,
  HOSTINFO_OS_WIN2003 = 13,
  HOSTINFO_OS_WIN2003_WEB = 14,
  HOSTINFO_OS_WIN2003_STANDARD = 15,
  HOSTINFO_OS_WIN2003_ENTERPRISE = 16,
  HOSTINFO_OS_WIN2003_DATACENTER = 17,
  HOSTINFO_OS_VISTA = 18,
  HOSTINFO_OS_WIN2008 = 19,
  HOSTINFO_OS_WIN7 = 20,
  HOSTINFO_OS_WIN2008R2 = 21,
  HOSTINFO_OS_WIN8 = 22,
  HOSTINFO_OS_WIN2012 = 23,
  HOSTINFO_OS_WIN10 = 24,
  HOSTINFO_OS_WIN2016 = 25,
  HOSTINFO_OS_UNKNOWN = 99999,
};

/* The djb2 hash of the host name (0 without one) and the hardware id (0 without an adapter). */
void Hostinfo_MachineID(uint32_t *hostNameHash, uint64_t *hardwareId);
/* The first qualifying adapter's six-byte hardware address, first byte lowest; 0 without one.
 * Returns 0, or 22 (EINVAL) or 12 (ENOMEM) on failure. */
int ObtainHardwareID(uint64_t *hardwareId);
/* The fully qualified host name in UTF-8, or NULL. */
char *Hostinfo_HostName();

/* Detected once; HOSTINFO_OS_UNKNOWN when the version cannot be told. */
int32_t Hostinfo_WindowsVersionId();
/* Major, minor, build or service-pack number for index 0 to 3; 0 for any other index. */
uint32_t Hostinfo_OSVersionField(int32_t index);
/* The access masks for opening another process or a thread to query it. */
uint32_t Hostinfo_OpenProcessBits();
uint32_t Hostinfo_ThreadAccessBits();

/* 1 when the process runs, 0 when it does not, 2 when that cannot be told. */
int32_t Hostinfo_QueryProcessExistence(uint32_t processId);

/* Nanoseconds that never decrease. */
uint64_t Hostinfo_MonotonicNanos();
/* Microseconds since boot. */
uint64_t Hostinfo_UptimeMicros();
/* Microseconds since 1970 at millisecond resolution. */
void Hostinfo_TimeOfDayMicros(uint64_t *micros);

/* The requested properties ("Name", "UUID", "Vendor") of WMI's first computer-system product as
 * new UTF-8 texts; false (and nothing returned) unless every requested one was read. */
bool Hostinfo_WmiComputerSystemProduct(char **name, char **uuid, char **vendor);

/* The path of the program's executable (privilege 0 or 1); other selectors log and give NULL. */
char *Hostinfo_GetModulePath(uint32_t privilege);
/* The path of the module that contains a code address, or NULL. */
char *Hostinfo_GetModulePathOfAddress(const void *address);

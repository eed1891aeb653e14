/* Clock functions of the Win32 stand-in: FILETIME counts 100 ns units since 1601-01-01 UTC. */
#include "win32/win32.h"

#include <ctime>

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000ULL;
constexpr uint64_t kEpochDelta = 11644473600ULL;  // seconds from 1601-01-01 to 1970-01-01

uint64_t ToUnits(const FILETIME *t) {
  return (static_cast<uint64_t>(t->dwHighDateTime) << 32) | t->dwLowDateTime;
}

void FromUnits(uint64_t units, FILETIME *t) {
  t->dwLowDateTime = static_cast<DWORD>(units);
  t->dwHighDateTime = static_cast<DWORD>(units >> 32);
}

}  // namespace

void GetSystemTimeAsFileTime(FILETIME *time) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  FromUnits((static_cast<uint64_t>(now.tv_sec) + kEpochDelta) * kUnitsPerSecond +
                static_cast<uint64_t>(now.tv_nsec) / 100,
            time);
}

BOOL FileTimeToLocalFileTime(const FILETIME *utc, FILETIME *local) {
  if (utc == nullptr || local == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t units = ToUnits(utc);
  time_t seconds = static_cast<time_t>(units / kUnitsPerSecond) - static_cast<time_t>(kEpochDelta);
  struct tm tm;
  if (localtime_r(&seconds, &tm) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int64_t offset = static_cast<int64_t>(tm.tm_gmtoff) * static_cast<int64_t>(kUnitsPerSecond);
  FromUnits(static_cast<uint64_t>(static_cast<int64_t>(units) + offset), local);
  return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME *time, SYSTEMTIME *st) {
  if (time == nullptr || st == nullptr || (time->dwHighDateTime & 0x80000000u) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t units = ToUnits(time);
  time_t seconds = static_cast<time_t>(units / kUnitsPerSecond) - static_cast<time_t>(kEpochDelta);
  struct tm tm;
  if (gmtime_r(&seconds, &tm) == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  st->wYear = static_cast<WORD>(tm.tm_year + 1900);
  st->wMonth = static_cast<WORD>(tm.tm_mon + 1);
  st->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  st->wDay = static_cast<WORD>(tm.tm_mday);
  st->wHour = static_cast<WORD>(tm.tm_hour);
  st->wMinute = static_cast<WORD>(tm.tm_min);
  st->wSecond = static_cast<WORD>(tm.tm_sec);
  st->wMilliseconds = static_cast<WORD>((units / 10000) % 1000);
  return TRUE;
}

/* Sleeping for at least a given time, measured on the monotonic clock. */
#include "misc/util.h"

#include "user/hostinfo.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

void Util_SleepMicros(uint32_t micros) {
  uint64_t start = Hostinfo_MonotonicNanos() / 1000;
  // Sleep works in whole milliseconds and may wake early: round up and check the clock again.
  for (uint64_t elapsed = 0; elapsed < micros; elapsed = Hostinfo_MonotonicNanos() / 1000 - start) {
    Sleep(static_cast<DWORD>((micros - elapsed + 999) / 1000));
  }
}

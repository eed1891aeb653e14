/*
 * A stand-in for Util_SleepMicros until the Win32 wrappers provide it; weak, so their definition
 * wins. Remove this file when they land.
 */
#include <cstdint>

#include "win32/win32.h"
#include "win32/winCrtPoison.h"

__attribute__((weak)) void Util_SleepMicros(uint32_t micros) {
  Sleep((micros + 999) / 1000);
}

/* The calling thread's id as the operating system knows it. */
#include "misc/util.h"

#include "win32/win32.h"
#include "win32/winCrtPoison.h"

uint32_t Util_CurrentThreadId() {
  return GetCurrentThreadId();
}

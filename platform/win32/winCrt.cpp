/* The Windows C runtime functions of winCrt.h. */
#include "win32/winCrt.h"

namespace {
thread_local int tlsErrno = 0;
}

int *WinCrt_errno() {
  return &tlsErrno;
}

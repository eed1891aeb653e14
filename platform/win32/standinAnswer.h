/*
 * How the stand-in's calls answer: a failure with its Windows error, and a device request's
 * fixed-size answer, copied only when the caller's buffer holds it.
 */
#pragma once

#include <cstring>

#include "win32/win32.h"

inline BOOL StandIn_Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

template <class T>
BOOL StandIn_Answer(const T &value, void *out, DWORD outSize, DWORD *returned) {
  if (out == nullptr || outSize < sizeof(T)) {
    return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(out, &value, sizeof(T));
  *returned = sizeof(T);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

/* Local memory of the Win32 stand-in: blocks Windows allocates for the caller (messages, security
 * descriptors, explicit entries), released with LocalFree. */
#pragma once

#include "win32/win32.h"

#include <cstddef>

using HLOCAL = void *;

constexpr DWORD LMEM_FIXED = 0x0;
constexpr DWORD LMEM_ZEROINIT = 0x40;

HLOCAL LocalAlloc(DWORD flags, size_t bytes);
/* NULL on success, as on Windows. */
HLOCAL LocalFree(HLOCAL block);

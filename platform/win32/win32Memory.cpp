/* Local memory of the Win32 stand-in. */
#include "win32/win32Memory.h"

#include <cstdlib>
#include <cstring>

HLOCAL LocalAlloc(DWORD flags, size_t bytes) {
  void *block = (flags & LMEM_ZEROINIT) != 0 ? calloc(1, bytes != 0 ? bytes : 1)
                                             : malloc(bytes != 0 ? bytes : 1);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return block;
}

HLOCAL LocalFree(HLOCAL block) {
  free(block);
  return nullptr;
}

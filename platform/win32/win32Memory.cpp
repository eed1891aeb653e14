/* Memory of the Win32 stand-in. */
#include "win32/win32Memory.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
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

void *SecureZeroMemory(void *block, size_t length) {
  if (length == 0) {
    return block;  // memset's block must not be NULL, even for no bytes
  }
  std::memset(block, 0, length);
  // The empty statement claims to read all memory through the block, so the stores stay live
  // even where the compiler sees that the block is freed next.
  __asm__ __volatile__("" : : "r"(block) : "memory");
  return block;
}

size_t VirtualQuery(const void *address, MEMORY_BASIC_INFORMATION *info, size_t length) {
  if (info == nullptr || length < sizeof *info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  std::memset(info, 0, sizeof *info);
  info->BaseAddress = reinterpret_cast<void *>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
  info->RegionSize = page;
  Dl_info module;
  if (dladdr(address, &module) != 0 && module.dli_fbase != nullptr) {
    info->AllocationBase = module.dli_fbase;
    info->State = MEM_COMMIT;
    info->Type = MEM_IMAGE;
  } else {
    info->State = MEM_FREE;
  }
  return sizeof *info;
}

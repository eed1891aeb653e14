/* Memory of the Win32 stand-in: blocks Windows allocates for the caller (messages, security
 * descriptors, explicit entries), released with LocalFree, and the query of the region holding an
 * address. */
#pragma once

#include "win32/win32.h"

#include <cstddef>

using HLOCAL = void *;

constexpr DWORD LMEM_FIXED = 0x0;
constexpr DWORD LMEM_ZEROINIT = 0x40;

HLOCAL LocalAlloc(DWORD flags, size_t bytes);
/* NULL on success, as on Windows. */
HLOCAL LocalFree(HLOCAL block);

/* Fills the block with zeros, also when the block is never read again: the stores are not
 * dropped by the optimiser, inlined or not. Returns the block. */
void *SecureZeroMemory(void *block, size_t length);

constexpr DWORD MEM_COMMIT = 0x1000;
constexpr DWORD MEM_FREE = 0x10000;
constexpr DWORD MEM_IMAGE = 0x1000000;

struct MEMORY_BASIC_INFORMATION {
  void *BaseAddress;
  void *AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  size_t RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};

/*
 * The page holding the address. Only what tells the module of an address is served: a page of a
 * loaded module is a committed image page whose allocation base is the module's load base (its
 * handle, as on Windows); any other address reports a free page without an allocation base.
 * Protections are not reported. Returns the bytes filled, or 0 (ERROR_INVALID_PARAMETER) when the
 * record is too small.
 */
size_t VirtualQuery(const void *address, MEMORY_BASIC_INFORMATION *info, size_t length);

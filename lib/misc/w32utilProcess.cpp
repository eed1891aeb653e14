/* The process-wide singleton critical sections, the module of an address and looked-up functions
 * of system DLLs. */
#include "misc/w32util.h"

#include <atomic>
#include <cstdlib>

#include "misc/util.h"
#include "misc/win32u.h"
#include "tandrel/tandrel.h"
#include "win32/win32Memory.h"
#include "win32/winCrtPoison.h"

CRITICAL_SECTION *W32Util_GetSingletonCriticalSection(CRITICAL_SECTION **slot) {
  std::atomic_ref<CRITICAL_SECTION *> published(*slot);
  CRITICAL_SECTION *section = published.load(std::memory_order_acquire);
  if (section != nullptr) {
    return section;
  }
  auto *mine = static_cast<CRITICAL_SECTION *>(Util_MustMalloc(sizeof(CRITICAL_SECTION)));
  if (!InitializeCriticalSectionAndSpinCount(mine, 0x80000400)) {
    Panic("%s: InitializeCriticalSectionAndSpinCount failure: %u\n", __func__, GetLastError());
  }
  if (published.compare_exchange_strong(section, mine, std::memory_order_acq_rel)) {
    return mine;
  }
  DeleteCriticalSection(mine);  // another thread published first
  free(mine);
  return section;
}

HMODULE W32Util_ModuleFromAddress(const void *address) {
  using GetModuleHandleExFn = BOOL (*)(DWORD, const char16_t *, HMODULE *);
  static std::atomic<FARPROC> getModuleHandleEx{nullptr};
  auto fn = reinterpret_cast<GetModuleHandleExFn>(
      W32Util_LookUpOnce(&getModuleHandleEx, "kernel32.dll", "GetModuleHandleExW"));
  HMODULE module = nullptr;
  if (fn != nullptr) {
    return fn(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
              static_cast<const char16_t *>(address), &module)
               ? module
               : nullptr;
  }
  MEMORY_BASIC_INFORMATION region;
  return VirtualQuery(address, &region, sizeof region) != 0
             ? static_cast<HMODULE>(region.AllocationBase)
             : nullptr;
}

FARPROC W32Util_LookUpOnce(std::atomic<FARPROC> *slot, const char *dll, const char *name) {
  FARPROC fn = slot->load(std::memory_order_acquire);
  if (fn == nullptr) {
    HMODULE module = Win32U_GetModuleHandle(dll);
    fn = module != nullptr ? GetProcAddress(module, name) : nullptr;
    slot->store(fn, std::memory_order_release);
  }
  return fn;
}

/* The process-wide singleton critical sections and the module of an address. */
#include "misc/w32util.h"

#include <atomic>
#include <cstdlib>

#include "misc/util.h"
#include "tandrel/tandrel.h"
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
  HMODULE module = nullptr;
  return GetModuleHandleExW(
             GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
             static_cast<const char16_t *>(address), &module)
             ? module
             : nullptr;
}

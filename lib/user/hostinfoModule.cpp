/* Host information: the paths of the executable and of the module holding an address. */
#include "user/hostinfo.h"

#include "log/log.h"
#include "misc/win32u.h"

#include "win32/winCrtPoison.h"

char *Hostinfo_GetModulePath(uint32_t privilege) {
  if (privilege > 1) {
    LogWarning("%s: invalid privilege parameter\n", "Hostinfo_GetModulePath");
    return nullptr;
  }
  return Win32U_GetModuleFileName(nullptr);
}

char *Hostinfo_GetModulePathOfAddress(const void *address) {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<const char16_t *>(address), &module)) {
    return nullptr;
  }
  return Win32U_GetModuleFileName(module);
}

/* The paths of the program and of the module holding a code address, in Windows form. */
#include "user/hostinfo.h"

#include "log/log.h"
#include "misc/w32util.h"
#include "misc/win32u.h"
#include "win32/winCrtPoison.h"

char *Hostinfo_GetModulePath(int32_t privilege) {
  if (privilege != 0 && privilege != 1) {
    LogInfo("%s: invalid privilege parameter\n", __func__);
    return nullptr;
  }
  return Win32U_GetModuleFileName(nullptr);
}

char *Hostinfo_GetModulePathOfAddress(const void *address) {
  HMODULE module = W32Util_ModuleFromAddress(address);
  // A NULL module would name the executable, whatever the address.
  return module != nullptr ? Win32U_GetModuleFileName(module) : nullptr;
}

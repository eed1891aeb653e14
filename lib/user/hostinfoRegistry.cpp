/* Registry strings of the host-information sources. */
#include "user/hostinfoInt.h"

#include "win32/winCrtPoison.h"

bool HostinfoReadRegistryString(HKEY root, const char *keyPath, const char *name, char *buffer,
                                DWORD size) {
  HKEY key;
  if (RegOpenKeyExA(root, keyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD type;
  LSTATUS status =
      RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    return false;
  }
  // An empty value has no byte before its size to terminate at.
  buffer[size == 0 ? 0 : size - 1] = '\0';
  return true;
}

/* The maker's application-data folders. */
#include "misc/appData.h"

#include <cstdlib>

#include "file/file.h"
#include "misc/util.h"
#include "misc/w32util.h"
#include "misc/win32u.h"
#include "productState/productState.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/winCrtPoison.h"

namespace {

/* The REG_SZ value "AppDataPath" of the product's key, or NULL. */
char *RegistryAppDataPath() {
  HKEY key;
  if (Win32U_RegOpenKeyEx(HKEY_LOCAL_MACHINE, ProductState_RegistryKey(), 0,
                          KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
    return nullptr;
  }
  DWORD size = 520;
  BYTE *data = nullptr;
  DWORD type = REG_NONE;
  LSTATUS status;
  do {
    // Room for a terminator the stored value may lack.
    data = static_cast<BYTE *>(Util_MustRealloc(data, size + sizeof(char16_t)));
    status = RegQueryValueExW(key, u"AppDataPath", nullptr, &type, data, &size);
  } while (status == ERROR_MORE_DATA);
  RegCloseKey(key);
  char *path = nullptr;
  if (status == ERROR_SUCCESS && type == REG_SZ) {
    data[size] = 0;
    data[size + 1] = 0;
    path = Unicode_AllocWithLength(data, -1, UNICODE_ENCODING_UTF16LE);
  }
  free(data);
  return path;
}

/* `dir`, "\" and `name` (the folder itself for a NULL name); frees `dir`. */
char *InFolder(char *dir, const char *name) {
  if (dir == nullptr || name == nullptr) {
    return dir;
  }
  char *path = Str_AllocFormatOrPanic(nullptr, "%s\\%s", dir, name);
  free(dir);
  return path;
}

/* `path` once it exists as a directory, else NULL (and `path` freed). */
char *Made(char *path) {
  if (path != nullptr && !File_MakeDirIfAbsent(path)) {
    free(path);
    return nullptr;
  }
  return path;
}

}  // namespace

char *AppData_GetCommonDir() {
  char *base = RegistryAppDataPath();
  if (base == nullptr) {
    Win32U_SHGetFolderPath(nullptr, CSIDL_COMMON_APPDATA | CSIDL_FLAG_CREATE, nullptr,
                           SHGFP_TYPE_CURRENT, &base);
  }
  return Made(InFolder(base, "Orbalt"));
}

char *AppData_GetProductDir() {
  return Made(InFolder(AppData_GetCommonDir(), ProductState_ShortProductName()));
}

char *AppData_CommonFilePath(const char *fileName) {
  return InFolder(AppData_GetCommonDir(), fileName);
}

char *AppData_ProductFilePath(const char *fileName) {
  return InFolder(AppData_GetProductDir(), fileName);
}

char *AppData_UserFilePath(const char *fileName) {
  char *dir = W32Util_GetAppDataPath();
  if (dir == nullptr || fileName == nullptr) {
    return dir;
  }
  char *path = File_JoinPath(dir, fileName);
  free(dir);
  return path;
}

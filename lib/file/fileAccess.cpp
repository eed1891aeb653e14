/* What the calling thread may do in a directory, and whether a volume keeps ACLs. */
#include "file/file.h"
#include "file/fileInt.h"

#include <cstdlib>

#include "log/log.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "unicode/unicode.h"
#include "win32/win32AccessCheck.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr GENERIC_MAPPING kFileMapping = {0x120089, 0x120116, 0x1200A0, 0x1201BF};

/* The thread's token, else (without one) its process's taken while impersonating self; NULL
 * after logging. `unavailable` tells that token functions are not implemented. */
HANDLE ThreadToken(bool *unavailable) {
  HANDLE token = nullptr;
  *unavailable = false;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    return token;
  }
  DWORD error = GetLastError();
  if (error == ERROR_CALL_NOT_IMPLEMENTED) {
    *unavailable = true;
    return nullptr;
  }
  if (error != ERROR_NO_TOKEN) {
    LogInfo("FILE: %s: Cannot get the thread access token (error %d).\n", "FileIsWritableDir",
            error);
    return nullptr;
  }
  if (!ImpersonateSelf(SecurityImpersonation)) {
    LogInfo("FILE: %s: Unable to impersonate self (error %d).\n", "FileIsWritableDir",
            GetLastError());
    return nullptr;
  }
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    LogInfo("FILE: %s: Cannot get the process access token (error %d).\n", "FileIsWritableDir",
            GetLastError());
    token = nullptr;
  }
  RevertToSelf();
  return token;
}

/* The directory's owner, group and DACL in a new block, or NULL after logging. */
PSECURITY_DESCRIPTOR DirectorySecurity(const char16_t *dirName) {
  constexpr SECURITY_INFORMATION kWanted =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD size = 256;
  void *block = Util_MustMalloc(size);
  DWORD needed = 0;
  while (!GetFileSecurityW(dirName, kWanted, block, size, &needed)) {
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      LogInfo(
          "FILE: %s: Cannot get the directory's security descriptor.Directory is \"%S\", error "
          "is %d.\n",
          "FileIsWritableDir", dirName, error);
      free(block);
      return nullptr;
    }
    size = needed;
    void *grown = realloc(block, size);
    if (grown == nullptr) {
      LogInfo("FILE: %s: Couldn't realloc\n", "FileIsWritableDir");
      free(block);
      return nullptr;
    }
    block = grown;
  }
  return block;
}

}  // namespace

bool FileIsWritableDir(const char *dirName) {
  if (!File_IsDir(dirName)) {
    return false;
  }
  bool unavailable = false;
  HANDLE token = ThreadToken(&unavailable);
  if (token == nullptr) {
    return unavailable;
  }
  char16_t *wide = Unicode_ToUtf16(dirName);
  PSECURITY_DESCRIPTOR security = DirectorySecurity(wide);
  free(wide);
  bool writable = false;
  if (security != nullptr) {
    DWORD desired = FILE_GENERIC_WRITE;
    MapGenericMask(&desired, &kFileMapping);
    PRIVILEGE_SET privileges;
    DWORD privilegesLength = sizeof privileges;
    DWORD granted = 0;
    BOOL status = FALSE;
    if (AccessCheck(security, token, desired, &kFileMapping, &privileges, &privilegesLength,
                    &granted, &status)) {
      writable = status != FALSE;
    } else {
      LogInfo("FILE: %s: Unable to check access rights (error %d).\n", "FileIsWritableDir",
              GetLastError());
    }
    free(security);
  }
  CloseHandle(token);
  return writable;
}

bool File_DoesVolumeSupportAcls(const char *pathName) {
  char *volume = nullptr;
  File_SplitVolDirBase(pathName, &volume, nullptr, nullptr);
  char *root = Unicode_Format("%s\\", volume);
  free(volume);
  DWORD flags = 0;
  bool supported = Win32U_GetVolumeInformation(root, nullptr, nullptr, nullptr, &flags, nullptr);
  free(root);
  if (!supported) {
    LogInfo("FILE: %s: GetVolumeInformation failed: %d\n", "File_DoesVolumeSupportAcls",
            GetLastError());
    return false;
  }
  return (flags & FILE_PERSISTENT_ACLS) != 0;
}

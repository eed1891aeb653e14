/* UTF-8 wrappers of wide Windows functions. */
#include "misc/win32u.h"

#include <cstdlib>

#include "public/verify.h"
#include "misc/util.h"
#include "unicode/unicode.h"
#include "win32/win32Memory.h"
#include "win32/win32Message.h"
#include "win32/win32Path.h"
#include "win32/winCrtPoison.h"

namespace {

/* The UTF-16 copy of an argument that may be NULL. */
char16_t *Wide(const char *text) {
  return text != nullptr ? Unicode_ToUtf16(text) : nullptr;
}

char *Narrow(const char16_t *text) {
  return Unicode_AllocWithLength(text, -1, UNICODE_ENCODING_UTF16LE);
}

/* Runs `call` on the UTF-16 copy of `path`, freeing the copy and keeping the last error. */
template <class Call>
auto WithWide(const char *path, Call call) {
  char16_t *wide = Wide(path);
  auto result = call(wide);
  DWORD error = GetLastError();
  free(wide);
  SetLastError(error);
  return result;
}

}  // namespace

char *Win32U_FormatMessage(DWORD flags, const void *source, DWORD messageId, DWORD languageId,
                           va_list *arguments) {
  VERIFY((flags & (FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_STRING)) == 0);
  VERIFY(arguments == nullptr);
  VERIFY(languageId == 0 || languageId == 0x400 || languageId == 1033);
  char16_t *text = nullptr;
  DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER, source, messageId, languageId,
                           reinterpret_cast<char16_t *>(&text), 0, nullptr);
  if (n == 0) {
    return nullptr;
  }
  char *result = Narrow(text);
  LocalFree(text);
  return result;
}

char *Win32U_GetFullPathName(const char *path, int32_t *filePartIndex) {
  char16_t *wide = Wide(path);
  DWORD size = MAX_PATH;
  char16_t *buffer = nullptr;
  char16_t *filePart = nullptr;
  DWORD n;
  for (;;) {
    buffer = static_cast<char16_t *>(Util_MustRealloc(buffer, size * sizeof(char16_t)));
    n = GetFullPathNameW(wide, size, buffer, &filePart);
    if (n < size) {
      break;
    }
    size = n;  // the reported need, NUL included
  }
  char *result = nullptr;
  if (n != 0) {
    result = Narrow(buffer);
    if (filePartIndex != nullptr) {
      *filePartIndex = filePart != nullptr ? static_cast<int32_t>(filePart - buffer) : -1;
    }
  }
  DWORD error = GetLastError();
  free(buffer);
  free(wide);
  SetLastError(error);
  return result;
}

HANDLE Win32U_FindFirstFile(const char *pattern, WIN32_FIND_DATAW *findData) {
  return WithWide(pattern, [&](char16_t *w) { return FindFirstFileW(w, findData); });
}

DWORD Win32U_GetDriveType(const char *rootPath) {
  return WithWide(rootPath, [](char16_t *w) { return GetDriveTypeW(w); });
}

BOOL Win32U_GetVolumeInformation(const char *rootPath, char **volumeName, DWORD *serialNumber,
                                 DWORD *maxComponentLength, DWORD *fileSystemFlags,
                                 char **fileSystemName) {
  constexpr DWORD kNameLength = MAX_PATH + 1;
  char16_t volume[kNameLength];
  char16_t fs[kNameLength];
  BOOL ok = WithWide(rootPath, [&](char16_t *w) {
    return GetVolumeInformationW(w, volume, kNameLength, serialNumber, maxComponentLength,
                                 fileSystemFlags, fs, kNameLength);
  });
  if (ok && volumeName != nullptr) {
    *volumeName = Narrow(volume);
  }
  if (ok && fileSystemName != nullptr) {
    *fileSystemName = Narrow(fs);
  }
  return ok;
}

BOOL Win32U_CreateDirectory(const char *path, SECURITY_ATTRIBUTES *security) {
  return WithWide(path, [&](char16_t *w) { return CreateDirectoryW(w, security); });
}

DWORD Win32U_GetFileAttributes(const char *path) {
  return WithWide(path, [](char16_t *w) { return GetFileAttributesW(w); });
}

BOOL Win32U_SetFileAttributes(const char *path, DWORD attributes) {
  return WithWide(path, [&](char16_t *w) { return SetFileAttributesW(w, attributes); });
}

BOOL Win32U_GetDiskFreeSpace(const char *rootPath, DWORD *sectorsPerCluster, DWORD *bytesPerSector,
                             DWORD *freeClusters, DWORD *totalClusters) {
  return WithWide(rootPath, [&](char16_t *w) {
    return GetDiskFreeSpaceW(w, sectorsPerCluster, bytesPerSector, freeClusters, totalClusters);
  });
}

DWORD Win32U_GetCompressedFileSize(const char *path, DWORD *fileSizeHigh) {
  return WithWide(path, [&](char16_t *w) { return GetCompressedFileSizeW(w, fileSizeHigh); });
}

LSTATUS Win32U_RegOpenKeyEx(HKEY key, const char *subKey, DWORD options, REGSAM desired,
                            HKEY *result) {
  return WithWide(subKey,
                  [&](char16_t *w) { return RegOpenKeyExW(key, w, options, desired, result); });
}

LSTATUS Win32U_RegCreateKeyEx(HKEY key, const char *subKey, DWORD reserved, const char *keyClass,
                              DWORD options, REGSAM desired, SECURITY_ATTRIBUTES *security,
                              HKEY *result, DWORD *disposition) {
  char16_t *wideClass = Wide(keyClass);
  LSTATUS status = WithWide(subKey, [&](char16_t *w) {
    return RegCreateKeyExW(key, w, reserved, wideClass, options, desired, security, result,
                           disposition);
  });
  free(wideClass);
  return status;
}

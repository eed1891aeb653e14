/* UTF-8 wrappers of wide Windows functions. */
#include "misc/win32u.h"

#include <cstdlib>
#include <cstring>

#include "public/verify.h"
#include "misc/codeset.h"
#include "misc/hexEscape.h"
#include "misc/util.h"
#include "string/str.h"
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

/*
 * Calls `fill(buffer, size)` with a buffer of `size` units, growing it while `grow(result, size)`
 * asks for a new size (0: done); returns the UTF-8 form of what `fill` left, or NULL when its
 * last result was 0.
 */
template <class Fill, class Grow>
char *GrowAndNarrow(DWORD size, Fill fill, Grow grow) {
  char16_t *buffer = nullptr;
  char *result = nullptr;
  for (;;) {
    buffer = static_cast<char16_t *>(Util_MustRealloc(buffer, size * sizeof(char16_t)));
    DWORD filled = fill(buffer, size);
    DWORD next = grow(filled, size);
    if (next == 0) {
      result = filled != 0 ? Narrow(buffer) : nullptr;
      break;
    }
    size = next;
  }
  DWORD error = GetLastError();
  free(buffer);
  SetLastError(error);
  return result;
}

bool IsPlainAscii(const char *text) {
  for (const char *p = text; *p != '\0'; p++) {
    if (static_cast<unsigned char>(*p) >= 0x80) {
      return false;
    }
  }
  return true;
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

HRESULT Win32U_SHGetFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, char **path) {
  char16_t buffer[MAX_PATH];
  HRESULT result = SHGetFolderPathW(owner, folder, token, flags, buffer);
  *path = result == S_OK ? Narrow(buffer) : nullptr;
  return result;
}

char *Win32U_GetModuleFileName(HMODULE module) {
  return GrowAndNarrow(
      MAX_PATH,
      [&](char16_t *buffer, DWORD size) { return GetModuleFileNameW(module, buffer, size); },
      [](DWORD n, DWORD size) { return n == size ? 2 * size : 0; });
}

char *Win32U_GetComputerNameEx(COMPUTER_NAME_FORMAT format) {
  DWORD needed = 0;
  if (GetComputerNameExW(format, nullptr, &needed) || GetLastError() != ERROR_MORE_DATA) {
    return nullptr;
  }
  return GrowAndNarrow(
      needed,
      [&](char16_t *buffer, DWORD size) {
        DWORD length = size;
        return GetComputerNameExW(format, buffer, &length) ? DWORD{1} : DWORD{0};
      },
      [](DWORD, DWORD) { return DWORD{0}; });
}

HMODULE Win32U_GetModuleHandle(const char *moduleName) {
  return WithWide(moduleName, [](char16_t *w) { return GetModuleHandleW(w); });
}

void Win32U_OutputDebugString(const char *text) {
  if (IsPlainAscii(text)) {
    OutputDebugStringA(text);
    return;
  }
  uint32_t escape[256] = {};
  for (int byte = 0x80; byte < 256; byte++) {
    escape[byte] = 1;
  }
  escape[static_cast<unsigned char>('\\')] = 1;
  char *escaped = HexEscape_Encode('\\', escape, text, strlen(text), nullptr);
  char *line = Str_AllocFormatOrPanic(nullptr, "%s: String with invalid encoding: %s", __func__,
                                      escaped != nullptr ? escaped : "");
  OutputDebugStringA(line);
  free(line);
  free(escaped);
}

int Win32U_MessageBox(HWND owner, const char *text, const char *caption, DWORD type) {
  char16_t *wideCaption = Wide(caption);
  int answer =
      WithWide(text, [&](char16_t *w) { return MessageBoxW(owner, w, wideCaption, type); });
  free(wideCaption);
  return answer;
}

char *Win32U_GetTempPath() {
  return GrowAndNarrow(
      MAX_PATH, [](char16_t *buffer, DWORD size) { return GetTempPathW(size, buffer); },
      [](DWORD n, DWORD size) { return n >= size ? n : 0; });
}

DWORD Win32U_GetTempPathInto(DWORD size, char *buffer) {
  char *path = Win32U_GetTempPath();
  if (path == nullptr) {
    return 0;
  }
  DWORD needed = static_cast<DWORD>(strlen(path) + 1);
  DWORD result = needed;
  if (buffer != nullptr && size != 0) {
    // A path that does not fit is reported, not cut: a cut directory name names another place.
    result = needed <= size ? needed - 1 : 0;
    if (needed <= size) {
      Str_CopyOrPanic(buffer, path, size);
    } else {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
    }
  }
  free(path);
  return result;
}

char *Win32U_GetUserName() {
  return GrowAndNarrow(
      MAX_PATH,
      [](char16_t *buffer, DWORD size) {
        DWORD length = size;
        return GetUserNameW(buffer, &length) ? DWORD{1} : DWORD{0};
      },
      [](DWORD ok, DWORD size) {
        return ok == 0 && GetLastError() == ERROR_INSUFFICIENT_BUFFER ? 2 * size : 0;
      });
}

BOOL Win32U_GetUserNameInto(char *buffer, DWORD *size) {
  char *name = Win32U_GetUserName();
  if (name == nullptr) {
    return FALSE;
  }
  DWORD needed = static_cast<DWORD>(strlen(name) + 1);
  BOOL fits = buffer != nullptr && *size >= needed;
  if (fits) {
    Str_CopyOrPanic(buffer, name, *size);
  } else {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
  }
  *size = needed;
  free(name);
  return fits;
}

BOOL Win32U_GetVersionEx(OSVERSIONINFOA *info) {
  VERIFY(info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOA) ||
         info->dwOSVersionInfoSize == sizeof(OSVERSIONINFOEXA));
  if (!GetVersionExA(info)) {
    return FALSE;
  }
  // The narrow call gives the text in the ANSI code page.
  char *utf8 = nullptr;
  size_t length = 0;
  const size_t room = sizeof info->szCSDVersion - 1;
  if (Codeset_Convert(Codeset_CurrentCodeSetName(), info->szCSDVersion,
                      strnlen(info->szCSDVersion, room), "UTF-8", CODESET_POLICY_STRICT, &utf8,
                      &length)) {
    while (length > room) {
      length--;
      while (length > 0 && (static_cast<unsigned char>(utf8[length]) & 0xC0) == 0x80) {
        length--;  // a character is cut whole
      }
    }
    memcpy(info->szCSDVersion, utf8, length);
    memset(info->szCSDVersion + length, 0, sizeof info->szCSDVersion - length);
  } else {
    memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
  }
  free(utf8);
  return TRUE;
}

HMODULE Win32U_LoadLibrary(const char *path) {
  // A bare name must not be found in the current directory or on PATH, where anyone who can
  // write there could plant a library of that name.
  bool hasDirectory = path != nullptr && strpbrk(path, "\\/:") != nullptr;
  DWORD flags = hasDirectory ? LOAD_WITH_ALTERED_SEARCH_PATH : LOAD_LIBRARY_SEARCH_SYSTEM32;
  return WithWide(path, [&](char16_t *w) { return LoadLibraryExW(w, nullptr, flags); });
}

/* Path-level file operations. */
#include "file/file.h"

#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "log/log.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32Path.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

struct ErrorMapping {
  uint32_t windowsError;
  int errorNumber;
};

const ErrorMapping kErrorMap[] = {
    {0, 0},
    {1, WINCRT_EINVAL},
    {12, WINCRT_EINVAL},
    {87, WINCRT_EINVAL},
    {123, WINCRT_EINVAL},
    {160, WINCRT_EINVAL},
    {2, WINCRT_ENOENT},
    {3, WINCRT_ENOENT},
    {303, WINCRT_ENOENT},
    {4, 24},
    {5, WINCRT_EACCES},
    {32, WINCRT_EACCES},
    {82, WINCRT_EACCES},
    {6, 9},
    {8, WINCRT_ENOMEM},
    {14, WINCRT_ENOMEM},
    {16, 16},
    {148, 16},
    {19, 30},
    {27, WINCRT_EIO},
    {29, WINCRT_EIO},
    {30, WINCRT_EIO},
    {31, WINCRT_EIO},
    {50, WINCRT_ENOSYS},
    {80, WINCRT_EEXIST},
    {183, WINCRT_EEXIST},
    {112, WINCRT_ENOSPC},
    {145, WINCRT_ENOTEMPTY},
    {206, WINCRT_ENAMETOOLONG},
    {267, 20},
    {487, 14},
};

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

/* The standard errno value of a Windows error; the thread's last error becomes that error. */
int FileMapErrorToErrno(const char *operation, uint32_t windowsError) {
  SetLastError(windowsError);
  for (const ErrorMapping &m : kErrorMap) {
    if (m.windowsError == windowsError) {
      return m.errorNumber;
    }
  }
  LogInfo("FILE: %s unmapped error code %d\n", operation, windowsError);
  return WINCRT_EACCES;
}

/*
 * One attempt at CreateDirectoryW. Unless the path begins with "\\?\", a path of MAX_PATH or more
 * UTF-16 units fails before any call with ENAMETOOLONG (ERROR_FILENAME_EXCED_RANGE).
 */
int FileCreateDirectory(const char *path) {
  if (path == nullptr) {
    return FileMapErrorToErrno("FileCreateDirectoryRetry", ERROR_INVALID_ADDRESS);
  }
  char16_t *wide = Unicode_ToUtf16(path);
  size_t units = 0;
  while (wide[units] != 0) {
    units++;
  }
  free(wide);
  if (strncmp(path, "\\\\?\\", 4) != 0 && units >= MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return WINCRT_ENAMETOOLONG;
  }
  uint32_t error = Win32U_CreateDirectory(path, nullptr) ? 0 : GetLastError();
  if (error != 0) {
    LogInfo("FILE: %s: Non-retriable error encountered (%s): %s (%d)\n", "FileCreateDirectoryRetry",
            path, Err_CodeToText(error), error);
  }
  return FileMapErrorToErrno("FileCreateDirectoryRetry", error);
}

}  // namespace

char *File_JoinPath(const char *dirName, const char *baseName) {
  size_t length = strlen(dirName);
  size_t volume = length >= 2 && dirName[1] == ':' ? 2 : 0;
  while (length > volume + 1 && IsSeparator(dirName[length - 1])) {
    length--;
  }
  while (IsSeparator(*baseName)) {
    baseName++;
  }
  return Str_AllocFormatOrPanic(nullptr, "%.*s\\%s", static_cast<int32_t>(length), dirName,
                                baseName);
}

bool File_MakeDir(const char *path) {
  return FileCreateDirectory(path) == 0;
}

bool File_MakeDirIfAbsent(const char *path) {
  int error = FileCreateDirectory(path);
  return error == 0 || error == WINCRT_EEXIST;
}

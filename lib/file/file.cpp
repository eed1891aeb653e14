/*
 * Path-level file operations: existence, deletes, directories, listings, walks and trees,
 * permissions, file identity, write access to a directory and the current directory.
 */
#include "file/file.h"

#include <cstdlib>
#include <cstring>

#include "file/fileIO.h"
#include "file/fileInt.h"
#include "log/log.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32File.h"
#include "win32/win32Security.h"
#include "win32/winCrt.h"
#include "win32/winCrtFile.h"
#include "win32/winCrtPoison.h"

struct WalkDirContext {
  char *pattern; /* the directory followed by "\*" */
  uint32_t msecMaxWaitTime;
  HANDLE search; /* INVALID_HANDLE_VALUE before the first entry */
  bool started;
  WIN32_FIND_DATAW findData;
};

namespace {

bool IsDotOrDotDot(const char16_t *name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

/* Tries an operation once more after clearing the path's read-only attribute. */
template <class Operation>
bool RetryWritable(const char *pathName, Operation operation) {
  if (operation()) {
    return true;
  }
  DWORD attributes = Win32U_GetFileAttributes(pathName);
  return attributes != INVALID_FILE_ATTRIBUTES &&
         Win32U_SetFileAttributes(pathName, attributes & ~FILE_ATTRIBUTE_READONLY) && operation();
}

/* Whether a status error leaves a tree nothing to remove: the path is gone, or a component on
 * its way is not a directory (20). */
bool RemoveTreeFindsNothing(int err) {
  return err == WINCRT_ENOENT || err == 20;
}

/* Opens a path for its identity only: no access, no sharing. */
HANDLE OpenForIdentity(const char *pathName, bool isDir) {
  char16_t *wide = Unicode_ToUtf16(pathName);
  HANDLE handle = CreateFileW(wide, 0, 0, nullptr, OPEN_EXISTING,
                              isDir ? FILE_FLAG_BACKUP_SEMANTICS : 0, nullptr);
  free(wide);
  return handle;
}

bool Identity(const char *pathName, bool isDir, BY_HANDLE_FILE_INFORMATION *info) {
  HANDLE handle = OpenForIdentity(pathName, isDir);
  if (handle == INVALID_HANDLE_VALUE) {
    return false;
  }
  bool ok = GetFileInformationByHandle(handle, info);
  CloseHandle(handle);
  return ok;
}

/*
 * The calling thread's token for an access check, impersonating itself when it has none; false
 * after logging. `writable` is set when the system has no tokens at all.
 */
bool ThreadToken(HANDLE *token, bool *writable) {
  constexpr DWORD kAccess = TOKEN_QUERY;
  *writable = false;
  if (OpenThreadToken(GetCurrentThread(), kAccess, TRUE, token)) {
    return true;
  }
  DWORD error = GetLastError();
  if (error == ERROR_CALL_NOT_IMPLEMENTED) {
    *writable = true;
    return false;
  }
  if (error != ERROR_NO_TOKEN) {
    LogInfo("FILE: %s: Cannot get the thread access token (error %d).\n", "FileIsWritableDir",
            error);
    return false;
  }
  if (!ImpersonateSelf(SecurityImpersonation)) {
    LogInfo("FILE: %s: Unable to impersonate self (error %d).\n", "FileIsWritableDir",
            GetLastError());
    return false;
  }
  bool opened = OpenThreadToken(GetCurrentThread(), kAccess, TRUE, token);
  error = GetLastError();
  RevertToSelf();
  if (!opened) {
    LogInfo("FILE: %s: Cannot get the process access token (error %d).\n", "FileIsWritableDir",
            error);
  }
  return opened;
}

/* The directory's owner, group and DACL in a new block, or NULL after logging. */
void *DirectorySecurity(const char16_t *dirName) {
  constexpr SECURITY_INFORMATION kInfo =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  void *descriptor = nullptr;
  DWORD size = 0;
  DWORD needed = 0;
  while (!GetFileSecurityW(dirName, kInfo, descriptor, size, &needed)) {
    DWORD error = GetLastError();
    if (error != ERROR_INSUFFICIENT_BUFFER) {
      LogInfo(
          "FILE: %s: Cannot get the directory's security descriptor.Directory is \"%S\", "
          "error is %d.\n",
          "FileIsWritableDir", dirName, error);
      free(descriptor);
      return nullptr;
    }
    void *grown = realloc(descriptor, needed);
    if (grown == nullptr) {
      LogInfo("FILE: %s: Couldn't realloc\n", "FileIsWritableDir");
      free(descriptor);
      return nullptr;
    }
    descriptor = grown;
    size = needed;
  }
  return descriptor;
}

}  // namespace

int File_RenameNow(const char *fromPath, const char *toPath) {
  return File_RenameRetry(fromPath, toPath, 0);
}

bool File_PathExists(const char *pathName) {
  return FileIO_CheckAccess(pathName, 0) == FILEIO_SUCCESS;
}

bool File_IsDir(const char *pathName) {
  FileStatData data;
  return FileAttributesRetry(pathName, 0, &data) == 0 && data.type == 1;
}

bool File_IsRegular(const char *pathName) {
  FileStatData data;
  return FileAttributesRetry(pathName, 0, &data) == 0 && data.type == 0;
}

int File_RemoveFile(const char *pathName) {
  return FileDeletionRetry(pathName, false, 0) == 0 ? 0 : -1;
}

int File_RemoveFileIfPresent(const char *pathName) {
  int err = FileDeletionRetry(pathName, false, 0);
  return err == 0 || err == WINCRT_ENOENT ? 0 : -1;
}

bool File_MakeDir(const char *path) {
  return FileCreateDirectoryRetry(path, 0777, 0) == 0;
}

bool File_MakeDirIfAbsent(const char *path) {
  int err = FileCreateDirectoryRetry(path, 0777, 0);
  return err == 0 || err == WINCRT_EEXIST;
}

bool File_RemoveEmptyDir(const char *pathName) {
  return RetryWritable(pathName, [&] { return FileRemoveDirectoryRetry(pathName, 0) == 0; });
}

bool File_MakeDirTree(const char *pathName, char **topMostCreated) {
  return File_MakeDirTreeMode(pathName, 0777, topMostCreated);
}

bool File_MakeDirTreeMode(const char *pathName, int mode, char **topMostCreated) {
  if (topMostCreated != nullptr) {
    *topMostCreated = nullptr;
  }
  if (pathName == nullptr || *pathName == '\0') {
    return true;
  }
  char *volume = nullptr;
  File_SplitVolDirBase(pathName, &volume, nullptr, nullptr);
  size_t volumeLength = strlen(volume);
  free(volume);
  size_t length = strlen(pathName);
  if (length <= volumeLength) {
    return File_IsDir(pathName);
  }
  // Each prefix up to a separator after the volume, then the whole path.
  for (size_t end = volumeLength + 1; end <= length; end++) {
    if (end < length && pathName[end] != '\\' && pathName[end] != '/') {
      continue;
    }
    char *prefix = Util_MustStrndup(pathName, end);
    bool created = FileCreateDirectoryRetry(prefix, mode, 0) == 0;
    if (!created && !File_IsDir(prefix)) {
      free(prefix);
      return false;
    }
    if (created && topMostCreated != nullptr && *topMostCreated == nullptr) {
      *topMostCreated = prefix;
    } else {
      free(prefix);
    }
  }
  return true;
}

bool File_RemoveTree(const char *pathName) {
  if (RemoveTreeFindsNothing(FileAttributesRetry(pathName, 0, nullptr))) {
    return true;
  }
  // A link to a directory is removed as itself: the tree below it belongs to its target.
  DWORD attributes = Win32U_GetFileAttributes(pathName);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    // Removed since the status read (a failed read has every bit set, the link bit too).
    return RemoveTreeFindsNothing(FileMapErrorToErrno("File_RemoveTree", GetLastError()));
  }
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? File_RemoveEmptyDir(pathName)
                                                        : File_RemoveFile(pathName) == 0;
  }
  char **names = nullptr;
  int count = File_EnumerateDir(pathName, &names);
  if (count < 0) {
    return false;
  }
  bool failed = false;
  for (int i = 0; i < count; i++) {
    char *entry = Str_AllocFormatOrPanic(nullptr, "%s\\%s", pathName, names[i]);
    FileStatData data;
    if (FileAttributesRetry(entry, 0, &data) != 0) {
      failed = true;
    } else if (data.type == 1) {
      failed |= !File_RemoveTree(entry);  // which removes a link to a directory as itself
    } else {
      failed |= !RetryWritable(entry, [&] { return FileDeletionRetry(entry, false, 0) == 0; });
    }
    free(entry);
  }
  Util_FreeStringList(names, count);
  return !failed && File_RemoveEmptyDir(pathName);
}

int File_EnumerateDir(const char *dirName, char ***ids) {
  return FileListDirectoryRetry(dirName, 0, ids);
}

int FileListDirectoryRetry(const char *dirName, uint32_t msecMaxWaitTime, char ***ids) {
  WalkDirContext *context = File_WalkDirectoryStart(dirName, msecMaxWaitTime);
  if (context == nullptr) {
    return -1;
  }
  GrowBuf names;
  GrowBuf_Init(&names);
  int count = 0;
  char *name = nullptr;
  while (File_WalkDirectoryNext(context, &name)) {
    count++;
    if (ids != nullptr) {
      GrowBuf_Append(&names, &name, sizeof name);
    } else {
      free(name);
    }
  }
  DWORD error = GetLastError();
  File_WalkDirectoryEnd(context);
  if (error != ERROR_NO_MORE_FILES) {
    LogInfo("FILE: %s: FindNextFile failure (%d) on (%s)\n", "FileListDirectoryRetry", error,
            dirName);
    Util_FreeStringList(static_cast<char **>(GrowBuf_Detach(&names)), ids != nullptr ? count : 0);
    SetLastError(error);
    return -1;
  }
  if (ids != nullptr) {
    *ids = static_cast<char **>(GrowBuf_Detach(&names));
  }
  GrowBuf_Destroy(&names);
  SetLastError(error);
  return count;
}

WalkDirContext *File_WalkDirectoryStart(const char *dirName, uint32_t msecMaxWaitTime) {
  if (!File_IsDir(dirName)) {
    return nullptr;
  }
  auto *context = static_cast<WalkDirContext *>(Util_MustCalloc(1, sizeof(WalkDirContext)));
  context->pattern = Str_AllocFormatOrPanic(nullptr, "%s\\*", dirName);
  context->msecMaxWaitTime = msecMaxWaitTime;
  context->search = INVALID_HANDLE_VALUE;
  SetLastError(ERROR_SUCCESS);
  return context;
}

bool File_WalkDirectoryNext(WalkDirContext *context, char **fileName) {
  for (;;) {
    if (!context->started) {
      DWORD error = ERROR_SUCCESS;
      context->started = true;
      context->search =
          FileBeginSearch(context->pattern, context->msecMaxWaitTime, &context->findData, &error);
      if (context->search == INVALID_HANDLE_VALUE) {
        if (error == ERROR_FILE_NOT_FOUND) {
          error = ERROR_NO_MORE_FILES;
        } else {
          LogInfo("FILE: %s: Failed to find file. Error: %d\n", "File_WalkDirectoryNext", error);
        }
        SetLastError(error);
        return false;
      }
    } else if (context->search == INVALID_HANDLE_VALUE) {
      SetLastError(ERROR_NO_MORE_FILES);
      return false;
    } else if (!FindNextFileW(context->search, &context->findData)) {
      DWORD error = GetLastError();
      if (error != ERROR_NO_MORE_FILES) {
        LogInfo("FILE: %s: FindNextFile failed. Error code: %d\n", "File_WalkDirectoryNext", error);
      }
      SetLastError(error);
      return false;
    }
    if (!IsDotOrDotDot(context->findData.cFileName)) {
      *fileName =
          Unicode_AllocWithLength(context->findData.cFileName, -1, UNICODE_ENCODING_UTF16LE);
      return true;
    }
  }
}

void File_WalkDirectoryEnd(WalkDirContext *context) {
  DWORD error = GetLastError();
  if (context->search != INVALID_HANDLE_VALUE && !FindClose(context->search)) {
    LogInfo("FILE: %s: FindClose failure (%d) on (%s)\n", "FileListDirectoryRetry", GetLastError(),
            context->pattern);
  }
  free(context->pattern);
  free(context);
  SetLastError(error);
}

void Util_FreeStringList(char **list, int count) {
  if (list == nullptr) {
    return;
  }
  for (int i = 0; count < 0 ? list[i] != nullptr : i < count; i++) {
    free(list[i]);
  }
  free(list);
}

int64_t File_Length(const char *pathName) {
  return pathName == nullptr ? -1 : FileIO_LengthByPath(pathName);
}

bool File_SetFilePermissions(const char *pathName, int mode) {
  DWORD attributes = Win32U_GetFileAttributes(pathName);
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    LogInfo("FILE: %s: failed to get file attributes, error %u\n", "File_SetFilePermissions",
            GetLastError());
    return false;
  }
  attributes = (mode & 0x80) != 0 ? attributes & ~FILE_ATTRIBUTE_READONLY
                                  : attributes | FILE_ATTRIBUTE_READONLY;
  if (!Win32U_SetFileAttributes(pathName, attributes)) {
    LogInfo("FILE: %s: failed to modify file attributes, error %u\n", "File_SetFilePermissions",
            GetLastError());
    return false;
  }
  return true;
}

bool File_PathsAreSameFile(const char *path1, const char *path2) {
  if (strcmp(path1, path2) == 0) {
    return true;
  }
  FileStatData data1;
  FileStatData data2;
  if (FileAttributesRetry(path1, 0, &data1) != 0 || FileAttributesRetry(path2, 0, &data2) != 0 ||
      data1.type != data2.type) {
    return false;
  }
  // Both stay open while compared, as two names of one file must then be one file.
  bool isDir = data1.type == 1;
  HANDLE handle1 = OpenForIdentity(path1, isDir);
  if (handle1 == INVALID_HANDLE_VALUE) {
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info1;
  BY_HANDLE_FILE_INFORMATION info2;
  bool same = GetFileInformationByHandle(handle1, &info1) && Identity(path2, isDir, &info2) &&
              info1.dwVolumeSerialNumber == info2.dwVolumeSerialNumber &&
              info1.nFileIndexHigh == info2.nFileIndexHigh &&
              info1.nFileIndexLow == info2.nFileIndexLow;
  CloseHandle(handle1);
  return same;
}

bool FileIsWritableDir(const char *dirName) {
  if (!File_IsDir(dirName)) {
    return false;
  }
  HANDLE token = nullptr;
  bool writable = false;
  if (!ThreadToken(&token, &writable)) {
    return writable;
  }
  char16_t *wide = Unicode_ToUtf16(dirName);
  void *descriptor = DirectorySecurity(wide);
  if (descriptor != nullptr) {
    GENERIC_MAPPING mapping = {FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE,
                               FILE_ALL_ACCESS};
    DWORD desired = FILE_GENERIC_WRITE;
    MapGenericMask(&desired, &mapping);
    PRIVILEGE_SET privileges;
    DWORD privilegesLength = sizeof privileges;
    DWORD granted = 0;
    BOOL status = FALSE;
    if (AccessCheck(descriptor, token, desired, &mapping, &privileges, &privilegesLength, &granted,
                    &status)) {
      writable = status != FALSE;
    } else {
      LogInfo("FILE: %s: Unable to check access rights (error %d).\n", "FileIsWritableDir",
              GetLastError());
    }
  }
  free(descriptor);
  free(wide);
  CloseHandle(token);
  return writable;
}

char *File_Cwd(const char *drive) {
  int driveNumber = File_DriveNumber(drive);
  int size = 256;
  char16_t *buffer = nullptr;
  char *cwd = nullptr;
  for (;;) {
    buffer = static_cast<char16_t *>(Util_MustRealloc(buffer, size * sizeof(char16_t)));
    if (WinCrt_wgetdcwd(driveNumber, buffer, size) != nullptr) {
      cwd = Unicode_AllocWithLength(buffer, -1, UNICODE_ENCODING_UTF16LE);
      break;
    }
    if (*WinCrt_errno() != WINCRT_ERANGE) {
      LogInfo("FILE: %s failed for drive %d\n", "File_Cwd", driveNumber);
      break;
    }
    size += 256;
  }
  free(buffer);
  return cwd != nullptr ? cwd : File_FullPath(nullptr);
}

bool File_ErrorInList(int error, int count, const int *list) {
  for (int i = 0; i < count; i++) {
    if (list[i] == error) {
      return true;
    }
  }
  return false;
}

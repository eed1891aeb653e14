/* Path-level file operations: existence, deletes, directories, listings, walks and trees. */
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
#include "win32/winCrt.h"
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
  int err = FileAttributesRetry(pathName, 0, nullptr);
  if (err == WINCRT_ENOENT || err == 20) {
    return true;
  }
  // A link to a directory is removed as itself: the tree below it belongs to its target.
  DWORD attributes = Win32U_GetFileAttributes(pathName);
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
    DWORD entryAttributes = Win32U_GetFileAttributes(entry);
    if (FileAttributesRetry(entry, 0, &data) != 0) {
      failed = true;
    } else if (data.type == 1 && (entryAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      failed |= !File_RemoveTree(entry);
    } else if (data.type == 1) {
      failed |= !File_RemoveEmptyDir(entry);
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

bool File_ErrorInList(int error, int count, const int *list) {
  for (int i = 0; i < count; i++) {
    if (list[i] == error) {
      return true;
    }
  }
  return false;
}

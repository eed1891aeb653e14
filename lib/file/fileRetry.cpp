/* Bounded retries, the random sleep behind them and the Windows error to errno mapping. */
#include "file/fileInt.h"

#include "file/file.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "log/log.h"
#include "misc/random.h"
#include "misc/util.h"
#include "tandrel/tandrel.h"
#include "unicode/unicode.h"
#include "win32/win32File.h"
#include "win32/win32Path.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

struct ErrorMapping {
  DWORD windowsError;
  int errorNumber;
};

const ErrorMapping kErrorMap[] = {
    {0, 0},
    {ERROR_INVALID_FUNCTION, WINCRT_EINVAL},
    {ERROR_INVALID_ACCESS, WINCRT_EINVAL},
    {ERROR_INVALID_PARAMETER, WINCRT_EINVAL},
    {ERROR_INVALID_NAME, WINCRT_EINVAL},
    {160, WINCRT_EINVAL}, /* ERROR_BAD_ARGUMENTS */
    {ERROR_FILE_NOT_FOUND, WINCRT_ENOENT},
    {ERROR_PATH_NOT_FOUND, WINCRT_ENOENT},
    {303, WINCRT_ENOENT}, /* ERROR_DELETE_PENDING */
    {4, 24},              /* ERROR_TOO_MANY_OPEN_FILES, EMFILE */
    {ERROR_ACCESS_DENIED, WINCRT_EACCES},
    {ERROR_SHARING_VIOLATION, WINCRT_EACCES},
    {82, WINCRT_EACCES}, /* ERROR_CANNOT_MAKE */
    {ERROR_INVALID_HANDLE, 9},
    {ERROR_NOT_ENOUGH_MEMORY, WINCRT_ENOMEM},
    {ERROR_OUTOFMEMORY, WINCRT_ENOMEM},
    {16, 16},  /* ERROR_CURRENT_DIRECTORY, EBUSY */
    {148, 16}, /* ERROR_PATH_BUSY */
    {ERROR_WRITE_PROTECT, 30},
    {27, WINCRT_EIO}, /* ERROR_SECTOR_NOT_FOUND */
    {29, WINCRT_EIO}, /* ERROR_WRITE_FAULT */
    {30, WINCRT_EIO}, /* ERROR_READ_FAULT */
    {31, WINCRT_EIO}, /* ERROR_GEN_FAILURE */
    {ERROR_NOT_SUPPORTED, WINCRT_ENOSYS},
    {ERROR_FILE_EXISTS, WINCRT_EEXIST},
    {ERROR_ALREADY_EXISTS, WINCRT_EEXIST},
    {ERROR_DISK_FULL, WINCRT_ENOSPC},
    {ERROR_DIR_NOT_EMPTY, WINCRT_ENOTEMPTY},
    {ERROR_FILENAME_EXCED_RANGE, WINCRT_ENAMETOOLONG},
    {ERROR_DIRECTORY, 20},
    {ERROR_INVALID_ADDRESS, 14},
};

/* Runs the retry of one path operation and logs its final error; returns the errno value. */
template <class Attempt>
int RetryPathOperation(const char *functionName, const char *path, const char *path2,
                       uint32_t budgetMs, bool logs, Attempt attempt) {
  uint32_t slept = 0;
  DWORD error = FileRetry(budgetMs, &slept, attempt);
  if (error != ERROR_SUCCESS && logs) {
    FileRetryLog(functionName, budgetMs, slept, path, path2, error);
  }
  return FileMapErrorToErrno(functionName, error);
}

/* The result of a BOOL-returning wide call on a path: 0 or its last error. */
template <class Call>
DWORD WideCall(const char *path, Call call) {
  char16_t *wide = Unicode_ToUtf16(path);
  DWORD error = call(wide) ? ERROR_SUCCESS : GetLastError();
  free(wide);
  return error;
}

uint64_t JoinTime(const FILETIME &t) {
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

std::atomic<MXUserExclLock *> randomLock;
TT800State *randomState;  // guarded by randomLock

}  // namespace

int FileMapErrorToErrno(const char *functionName, DWORD status) {
  SetLastError(status);
  for (const ErrorMapping &m : kErrorMap) {
    if (m.windowsError == status) {
      return m.errorNumber;
    }
  }
  LogInfo("FILE: %s unmapped error code %d\n", functionName, status);
  return WINCRT_EIO;
}

uint32_t FileSimpleRandom() {
  MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&randomLock, "fileSimpleRandomLock", 0xff000000);
  MXUser_AcquireExclLock(lock);
  if (randomState == nullptr) {
    randomState = TT800_Create(GetCurrentProcessId());
  }
  uint32_t r = TT800_Next(randomState);
  MXUser_ReleaseExclLock(lock);
  return r;
}

uint32_t FileSleepRandom(uint32_t msecMin, uint32_t msecMax) {
  uint32_t msecs = msecMin;
  if (msecMin != msecMax) {
    float fraction = static_cast<float>(FileSimpleRandom()) * (1.0f / 4294967296.0f);
    msecs = msecMin + static_cast<uint32_t>(fraction * static_cast<float>(msecMax - msecMin));
    // Single precision rounds the largest outputs up to 1.0; keep the maximum out of the range.
    if (msecs >= msecMax) {
      msecs = msecMax - 1;
    }
  }
  Util_SleepMicros(msecs * 1000);
  return msecs;
}

void FileRetryLog(const char *functionName, uint32_t budgetMs, uint32_t sleptMs, const char *path,
                  const char *path2, DWORD error) {
  const char *text = Err_CodeToText(error);
  bool expired = budgetMs != 0 && sleptMs >= budgetMs;
  if (path2 == nullptr && expired) {
    LogInfo("FILE: %s: Retry time expired (%u, %s); last error %s (%d)\n", functionName, budgetMs,
            path, text, error);
  } else if (path2 == nullptr) {
    LogInfo("FILE: %s: Non-retriable error encountered (%s): %s (%d)\n", functionName, path, text,
            error);
  } else if (expired) {
    LogInfo("FILE: %s: Retry time expired (%u, %s, %s); last error %s (%d)\n", functionName,
            budgetMs, path, path2, text, error);
  } else {
    LogInfo("FILE: %s: Non-retriable error encountered (%s, %s): %s (%d)\n", functionName, path,
            path2, text, error);
  }
}

bool FilePathTooLong(const char *path) {
  char16_t *wide = Unicode_ToUtf16(path);
  size_t units = 0;
  while (wide[units] != 0) {
    units++;
  }
  free(wide);
  return strncmp(path, "\\\\?\\", 4) != 0 && units >= MAX_PATH;
}

int FileAttributesRetry(const char *pathName, uint32_t msecMaxWaitTime, FileStatData *fileData) {
  if (pathName == nullptr) {
    return FileMapErrorToErrno("FileAttributesRetry", ERROR_INVALID_ADDRESS);
  }
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  int err =
      RetryPathOperation("FileAttributesRetry", pathName, nullptr, msecMaxWaitTime, false, [&] {
        return WideCall(pathName, [&](const char16_t *w) {
          return GetFileAttributesExW(w, GetFileExInfoStandard, &data);
        });
      });
  if (err == 0 && fileData != nullptr) {
    bool dir = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    bool readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
    *fileData = FileStatData{};
    fileData->accessTime = JoinTime(data.ftLastAccessTime);
    fileData->creationTime = JoinTime(data.ftCreationTime);
    fileData->modificationTime = JoinTime(data.ftLastWriteTime);
    fileData->size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    fileData->type = dir ? 1 : 0;
    fileData->mode = dir ? (readOnly ? 0555 : 0777) : (readOnly ? 0444 : 0666);
  }
  return err;
}

int FileDeletionRetry(const char *pathName, bool, uint32_t msecMaxWaitTime) {
  if (pathName == nullptr) {
    return FileMapErrorToErrno("FileDeletionRetry", ERROR_INVALID_ADDRESS);
  }
  return RetryPathOperation("FileDeletionRetry", pathName, nullptr, msecMaxWaitTime, true,
                            [&] { return WideCall(pathName, DeleteFileW); });
}

int FileCreateDirectoryRetry(const char *pathName, int, uint32_t msecMaxWaitTime) {
  if (pathName == nullptr) {
    return FileMapErrorToErrno("FileCreateDirectoryRetry", ERROR_INVALID_ADDRESS);
  }
  if (FilePathTooLong(pathName)) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return WINCRT_ENAMETOOLONG;
  }
  return RetryPathOperation(
      "FileCreateDirectoryRetry", pathName, nullptr, msecMaxWaitTime, true, [&] {
        return WideCall(pathName, [](const char16_t *w) { return CreateDirectoryW(w, nullptr); });
      });
}

int FileRemoveDirectoryRetry(const char *pathName, uint32_t msecMaxWaitTime) {
  if (pathName == nullptr) {
    return FileMapErrorToErrno("FileRemoveDirectoryRetry", ERROR_INVALID_ADDRESS);
  }
  return RetryPathOperation("FileRemoveDirectoryRetry", pathName, nullptr, msecMaxWaitTime, true,
                            [&] { return WideCall(pathName, RemoveDirectoryW); });
}

int File_RenameRetry(const char *fromPath, const char *toPath, uint32_t msecMaxWaitTime) {
  if (fromPath == nullptr || toPath == nullptr) {
    return FileMapErrorToErrno("File_RenameRetry", ERROR_INVALID_ADDRESS);
  }
  char16_t *to = Unicode_ToUtf16(toPath);
  int err = RetryPathOperation("File_RenameRetry", fromPath, toPath, msecMaxWaitTime, true, [&] {
    return WideCall(fromPath, [&](const char16_t *from) {
      return MoveFileExW(from, to, MOVEFILE_REPLACE_EXISTING);
    });
  });
  free(to);
  return err;
}

HANDLE FileBeginSearch(const char *pattern, uint32_t msecMaxWaitTime, WIN32_FIND_DATAW *findData,
                       DWORD *error) {
  char *trimmed = File_TrimTrailingSeparators(pattern);
  char16_t *wide = Unicode_ToUtf16(trimmed);
  HANDLE search = INVALID_HANDLE_VALUE;
  uint32_t slept = 0;
  *error = FileRetry(msecMaxWaitTime, &slept, [&] {
    search = FindFirstFileW(wide, findData);
    return search != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
  });
  if (*error != ERROR_SUCCESS) {
    FileRetryLog("FileBeginSearch", msecMaxWaitTime, slept, trimmed, nullptr, *error);
  }
  free(wide);
  free(trimmed);
  SetLastError(*error);
  return search;
}

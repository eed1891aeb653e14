/* FileIO descriptors: status texts, opening and closing, names and the advisory lock. */
#include "file/fileIO.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "file/fileInt.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "unicode/unicode.h"
#include "win32/win32File.h"
#include "win32/win32Path.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

const char *const kStatusTexts[] = {
    "@&!*@*@(msg.fileio.success)Success",
    "@&!*@*@(msg.fileio.cancel)The operation was cancelled by the user",
    "@&!*@*@(msg.fileio.generic)Error",
    "@&!*@*@(msg.fileio.exists)The file already exists",
    "@&!*@*@(msg.fileio.lock)Failed to lock the file",
    "@&!*@*@(msg.fileio.eof)Tried to read beyond the end of the file",
    "@&!*@*@(msg.fileio.notfound)Could not find the file",
    "@&!*@*@(msg.fileio.noPerm)Insufficient permission to access the file",
    "@&!*@*@(msg.fileio.namelong)The file name is too long",
    "@&!*@*@(msg.fileio.fBig)The file is too large",
    "@&!*@*@(msg.fileio.noSpc)There is no space left on the device",
    "@&!*@*@(msg.fileio.dQuot)There is no space left on the device",
};

/* The creation dispositions, indexed by FileIOOpenAction. */
const DWORD kDispositions[] = {OPEN_EXISTING, TRUNCATE_EXISTING, OPEN_ALWAYS, CREATE_NEW,
                               CREATE_ALWAYS};

/* Write rights without write-data, for append. */
constexpr DWORD kAppendAccess = 0x120114;
constexpr DWORD kDeleteOnCloseAttributes =
    FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL;

uint32_t FileIO_NormalizeLockFlags(uint32_t access) {
  if ((access & FILEIO_OPEN_LOCK_MANDATORY) != 0) {
    access = (access & ~FILEIO_OPEN_LOCK_MANDATORY) | FILEIO_OPEN_LOCK_MANDATORY_NORMALIZED;
  }
  if ((access & FILEIO_OPEN_LOCKED) != 0) {
    access = (access & ~FILEIO_OPEN_LOCKED) | FILEIO_OPEN_LOCK_ADVISORY;
  }
  return access;
}

DWORD DesiredAccessOf(uint32_t access) {
  DWORD desired = (access & FILEIO_OPEN_ACCESS_READ) != 0 ? GENERIC_READ : 0;
  if ((access & FILEIO_OPEN_ACCESS_WRITE) != 0) {
    desired |= (access & FILEIO_OPEN_APPEND) != 0 ? kAppendAccess : GENERIC_WRITE;
  }
  return desired;
}

DWORD ShareModeOf(uint32_t access) {
  DWORD share = 0;
  share |= (access & FILEIO_OPEN_EXCLUSIVE_READ) == 0 ? FILE_SHARE_READ : 0;
  share |= (access & FILEIO_OPEN_EXCLUSIVE_WRITE) == 0 ? FILE_SHARE_WRITE : 0;
  share |= (access & FILEIO_OPEN_SHARE_DELETE) != 0 ? FILE_SHARE_DELETE : 0;
  return share;
}

DWORD FlagsOf(uint32_t access) {
  DWORD flags =
      (access & FILEIO_OPEN_DELETE_ASAP) != 0 ? kDeleteOnCloseAttributes : FILE_ATTRIBUTE_NORMAL;
  flags |= (access & FILEIO_OPEN_SYNC) != 0 ? FILE_FLAG_WRITE_THROUGH : 0;
  flags |= (access & FILEIO_OPEN_UNBUFFERED) != 0 ? FILE_FLAG_NO_BUFFERING : 0;
  flags |= (access & FILEIO_ASYNCHRONOUS) != 0 ? FILE_FLAG_OVERLAPPED | FILE_FLAG_NO_BUFFERING : 0;
  flags |= (access & FILEIO_OPEN_SEQUENTIAL) != 0 ? FILE_FLAG_SEQUENTIAL_SCAN : 0;
  return flags;
}

/* The status of a failed CreateFileW. */
FileIOStatus CreateErrorToStatus(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return FILEIO_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
    case ERROR_INVALID_ACCESS:
    case ERROR_WRITE_PROTECT:
      return FILEIO_NO_PERMISSION;
    case ERROR_SHARING_VIOLATION:
      LogInfo(
          "%s: CreateFileW() returned ERROR_SHARING_VIOLATION, failing with "
          "FILEIO_CANCELLED.\n",
          "FileIOCreateRetry");
      return FILEIO_CANCELLED;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return FILEIO_EXISTS;
    default:
      LogWarning("%s: Unrecognized error code: %u\n", "FileIOCreateRetry", error);
      return FILEIO_ERROR;
  }
}

/* Undoes a failed open: lock, name, reset; the last error is kept. */
void AbandonOpen(FileIODesc *fd) {
  DWORD error = GetLastError();
  FileIO_Unlock(fd);
  FileIO_DropName(fd);
  FileIO_ResetDesc(fd);
  SetLastError(error);
}

}  // namespace

void FileIO_ResetDesc(FileIODesc *fd) {
  *fd = FileIODesc{};
  fd->handle = INVALID_HANDLE_VALUE;
}

bool FileIO_DescIsOpen(const FileIODesc *fd) {
  return fd->handle != INVALID_HANDLE_VALUE;
}

void FileIO_AttachHandle(FileIODesc *fd, HANDLE handle, DWORD desiredAccess, DWORD flagsAndAttrs) {
  FileIO_ResetDesc(fd);
  fd->handle = handle;
  fd->flags |= (desiredAccess & GENERIC_READ) != 0 ? FILEIO_OPEN_ACCESS_READ : 0;
  fd->flags |= (desiredAccess & GENERIC_WRITE) != 0 ? FILEIO_OPEN_ACCESS_WRITE : 0;
  fd->flags |= (flagsAndAttrs & FILE_FLAG_WRITE_THROUGH) != 0 ? FILEIO_OPEN_SYNC : 0;
  constexpr DWORD kDeleteOnClose = FILE_FLAG_DELETE_ON_CLOSE | FILE_ATTRIBUTE_HIDDEN;
  fd->flags |= (flagsAndAttrs & kDeleteOnClose) == kDeleteOnClose ? FILEIO_OPEN_DELETE_ASAP : 0;
  fd->flags |= (flagsAndAttrs & FILE_FLAG_NO_BUFFERING) != 0 ? FILEIO_OPEN_UNBUFFERED : 0;
}

FileIOStatus FileIO_OpenPath(FileIODesc *fd, const char *pathName, uint32_t access,
                             FileIOOpenAction action) {
  constexpr uint32_t kRetried =
      FILEIO_OPEN_EXCLUSIVE_READ | FILEIO_OPEN_EXCLUSIVE_WRITE | FILEIO_OPEN_LOCKED;
  return FileIOCreateRetry(fd, pathName, access, action, 0, (access & kRetried) != 0 ? 2000 : 0);
}

FileIOStatus FileIOCreateRetry(FileIODesc *fd, const char *pathName, uint32_t access,
                               FileIOOpenAction action, int, uint32_t retryMs) {
  if (pathName == nullptr) {
    SetLastError(ERROR_INVALID_ADDRESS);
    return FILEIO_ERROR;
  }
  VERIFY(action >= FILEIO_OPEN && action <= FILEIO_OPEN_CREATE_EMPTY);
  fd->fileName = Util_MustStrdup(pathName);
  access = FileIO_NormalizeLockFlags(access);
  FileIOStatus status = FileIO_Lock(fd, access);
  if (status != FILEIO_SUCCESS) {
    AbandonOpen(fd);
    return status;
  }
  fd->flags = access;
  if (FilePathTooLong(pathName)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    AbandonOpen(fd);
    return FILEIO_NAME_TOO_LONG;
  }
  char16_t *wide = Unicode_ToUtf16(pathName);
  HANDLE handle = INVALID_HANDLE_VALUE;
  uint32_t slept = 0;
  DWORD error = FileRetry(retryMs, &slept, [&] {
    handle = CreateFileW(wide, DesiredAccessOf(access), ShareModeOf(access), nullptr,
                         kDispositions[action], FlagsOf(access), nullptr);
    return handle != INVALID_HANDLE_VALUE ? ERROR_SUCCESS : GetLastError();
  });
  free(wide);
  if (handle != INVALID_HANDLE_VALUE) {
    fd->handle = handle;
    return FILEIO_SUCCESS;
  }
  SetLastError(error);
  AbandonOpen(fd);
  return CreateErrorToStatus(error);
}

FileIOStatus FileIO_CloseDesc(FileIODesc *fd) {
  bool closed = CloseHandle(fd->handle) != 0;
  DWORD error = GetLastError();
  FileIO_Unlock(fd);
  FileIO_DropName(fd);
  FileIO_ResetDesc(fd);
  if (!closed) {
    SetLastError(error);
    return FILEIO_ERROR;
  }
  return FILEIO_SUCCESS;
}

FileIOStatus FileIO_CloseAndRemove(FileIODesc *fd) {
  char *name = Util_MustStrdup(fd->fileName);
  FileIOStatus status = FileIO_CloseDesc(fd);
  if (status == FILEIO_SUCCESS && File_RemoveFileIfPresent(name) != 0) {
    status = FILEIO_ERROR;
  }
  free(name);
  return status;
}

void FileIO_SetName(FileIODesc *fd, const char *pathName) {
  char *earlier = fd->fileName;
  fd->fileName = Util_MustStrdup(pathName);
  free(earlier);
}

void FileIO_DropName(FileIODesc *fd) {
  free(fd->fileName);
  fd->fileName = nullptr;
}

const char *FileIO_MsgError(FileIOStatus status) {
  if (status == FILEIO_ERROR_LAST) {
    NOT_IMPLEMENTED();
  }
  if (status < FILEIO_SUCCESS || status > FILEIO_ERROR_LAST) {
    LogWarning("%s: bad code %d\n", "FileIO_MsgError", status);
    return "@&!*@*@(msg.fileio.unknown)Unknown error";
  }
  return kStatusTexts[status];
}

const char *FileIO_ResultText(FileIOStatus status) {
  const char *text = FileIO_MsgError(status);
  if (strncmp(text, "@&!*@*@(", 8) == 0) {
    const char *close = strchr(text, ')');
    if (close != nullptr) {
      return close + 1;
    }
  }
  return text;
}

FileIOStatus FileIO_Lock(FileIODesc *fd, uint32_t access) {
  access = FileIO_NormalizeLockFlags(access);
  if ((access & FILEIO_OPEN_LOCK_MANDATORY_NORMALIZED) != 0) {
    return FILEIO_LOCK_FAILED;  // mandatory locks are not offered on this platform
  }
  if ((access & FILEIO_OPEN_LOCK_ADVISORY) == 0) {
    return FILEIO_SUCCESS;
  }
  int err = 0;
  bool exclusive = (access & FILEIO_OPEN_ACCESS_WRITE) != 0;
  fd->lockTicket = FileLock_Acquire(fd->fileName, !exclusive, 2500, &err, nullptr);
  if (fd->lockTicket != nullptr) {
    return FILEIO_SUCCESS;
  }
  LogWarning("FILE: %s on '%s' failed: %s\n", "FileIO_Lock", fd->fileName,
             err == 0 ? "Lock timed out" : WinCrt_strerror(err));
  switch (err) {
    case 0:
    case 30:
      return FILEIO_LOCK_FAILED;
    case WINCRT_ENOENT:
      return FILEIO_NOT_FOUND;
    case WINCRT_EACCES:
      return FILEIO_NO_PERMISSION;
    case WINCRT_ENAMETOOLONG:
      return FILEIO_NAME_TOO_LONG;
    default:
      return FILEIO_ERROR;
  }
}

FileIOStatus FileIO_Unlock(FileIODesc *fd) {
  if (fd->lockTicket == nullptr) {
    return FILEIO_SUCCESS;
  }
  int err = 0;
  bool released = FileLock_Release(fd->lockTicket, &err, nullptr);
  if (!released) {
    LogWarning("FILE: %s on '%s' failed: %s\n", "FileIO_Unlock", fd->fileName,
               WinCrt_strerror(err));
  }
  fd->lockTicket = nullptr;
  return released ? FILEIO_SUCCESS : FILEIO_ERROR;
}

FileIOStatus FileIOErrorToStatus(DWORD error) {
  switch (error) {
    case ERROR_SUCCESS:
      return FILEIO_SUCCESS;
    case ERROR_FILE_NOT_FOUND:
      return FILEIO_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return FILEIO_NO_PERMISSION;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_INVALID_USER_BUFFER:
      return FILEIO_NO_SPACE;
    case ERROR_LOCK_VIOLATION:
    case ERROR_LOCK_FAILED:
      return FILEIO_LOCK_FAILED;
    case ERROR_HANDLE_EOF:
      return FILEIO_EOF;
    case ERROR_FILE_EXISTS:
      return FILEIO_EXISTS;
    case ERROR_FILENAME_EXCED_RANGE:
      return FILEIO_NAME_TOO_LONG;
    case ERROR_FILE_TOO_LARGE:
      return FILEIO_FILE_TOO_BIG;
    case ERROR_OPERATION_ABORTED:
      return FILEIO_CANCELLED;
    case ERROR_NOT_ENOUGH_QUOTA:
      return FILEIO_QUOTA_EXCEEDED;
    default:
      return FILEIO_ERROR;
  }
}

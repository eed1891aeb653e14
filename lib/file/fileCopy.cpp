/*
 * Copies and moves by path. Failures travel as messages of the calling thread (Msg_Append); the
 * thread's last error stays what it was at the failure.
 */
#include "file/file.h"

#include "err/err.h"
#include "file/fileIO.h"
#include "misc/msg.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kCopyBlock = 8192;

/* Posts a message of one failure without disturbing the last error the failure left. */
template <class... Args>
void AppendKeepingError(const char *format, Args... args) {
  DWORD error = GetLastError();
  Msg_Append(format, args...);
  SetLastError(error);
}

/* Opens the file for the copy; a failure posts `format` with the path and the status text. */
bool OpenForCopy(FileIODesc *fd, const char *pathName, uint32_t access, FileIOOpenAction action,
                 const char *format) {
  FileIO_ResetDesc(fd);
  FileIOStatus status = FileIO_OpenPath(fd, pathName, access, action);
  if (status != FILEIO_SUCCESS) {
    AppendKeepingError(format, pathName, FileIO_MsgError(status));
    return false;
  }
  return true;
}

/* Closes the file; a failure posts `format` with the path and the text of the last error. */
bool CloseAfterCopy(FileIODesc *fd, const char *pathName, const char *format) {
  if (FileIO_CloseDesc(fd) != FILEIO_SUCCESS) {
    AppendKeepingError(format, pathName, Err_CodeToText(GetLastError()));
    return false;
  }
  return true;
}

}  // namespace

bool File_Copy(const char *srcName, const char *dstName, bool overwriteExisting) {
  FileIODesc src;
  if (!OpenForCopy(&src, srcName, FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                   MSG_MAGIC "(msg.File.Copy.open.failure)"
                             "Unable to open the '%s' file for read access: %s.\n\n")) {
    return false;
  }
  bool copied = File_CopyFromFdToName(&src, dstName, overwriteExisting);
  return CloseAfterCopy(&src, srcName,
                        MSG_MAGIC
                        "(msg.File.Copy.close.failure)"
                        "Unable to close the '%s' file: %s.\n\n") &&
         copied;
}

bool File_CopyFromFdToName(FileIODesc *src, const char *dstName, bool overwriteExisting) {
  FileIODesc dst;
  FileIOOpenAction action = overwriteExisting ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE;
  if (!OpenForCopy(&dst, dstName, FILEIO_OPEN_ACCESS_WRITE, action,
                   MSG_MAGIC "(msg.File.CopyFromFdToName.create.failure)"
                             "Unable to create a new '%s' file: %s.\n\n")) {
    return false;
  }
  bool copied = File_CopyFromFdToFd(src, &dst);
  bool closed = CloseAfterCopy(&dst, dstName,
                               MSG_MAGIC
                               "(msg.File.CopyFromFdToName.close.failure)"
                               "Unable to close the '%s' file: %s.\n\n");
  if (!copied || !closed) {
    // A partial copy is no copy; the delete must not hide the error behind it.
    DWORD error = GetLastError();
    File_RemoveFile(dstName);
    SetLastError(error);
    return false;
  }
  return true;
}

bool File_CopyFromFdToFd(FileIODesc *src, FileIODesc *dst) {
  char buffer[kCopyBlock];
  for (;;) {
    size_t read = 0;
    FileIOStatus status = FileIO_ReadBytes(src, buffer, sizeof buffer, &read);
    if (status != FILEIO_SUCCESS && status != FILEIO_EOF) {
      AppendKeepingError(MSG_MAGIC "(msg.File.CopyFromFdToFd.read.failure)Read error: %s.\n\n",
                         FileIO_MsgError(status));
      return false;
    }
    size_t written = 0;
    FileIOStatus writeStatus = FileIO_WriteBytes(dst, buffer, read, &written);
    if (writeStatus != FILEIO_SUCCESS) {
      AppendKeepingError(MSG_MAGIC "(msg.File.CopyFromFdToFd.write.failure)Write error: %s.\n\n",
                         FileIO_MsgError(writeStatus));
      return false;
    }
    if (status == FILEIO_EOF) {
      return true;
    }
  }
}

bool File_MoveOrCopy(const char *srcName, const char *dstName, bool *asRename) {
  bool renamed = File_RenameNow(srcName, dstName) == 0;
  if (asRename != nullptr) {
    *asRename = renamed;
  }
  if (!renamed && (!File_Copy(srcName, dstName, true) || File_RemoveFile(srcName) != 0)) {
    return false;
  }
  SetLastError(ERROR_SUCCESS);
  return true;
}

/*
 * The raw NFC file type: binary files through the file library, streamed as they are. Composite
 * errors carry the file library's status in bits 8 and up above NFC_FILE_ERROR.
 */
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "file/fileIO.h"
#include "misc/util.h"
#include "nfclib/nfcFile.h"

#include "win32/winCrtPoison.h"

namespace {

struct NfcFileRaw {
  FileIODesc fd;
  char *name;
  uint64_t size;
  uint64_t moved;
  FileIOStatus lastStatus;
};

NfcFileRaw *RawOf(void *handle) {
  return static_cast<NfcFileRaw *>(handle);
}

uint64_t Composite(FileIOStatus status) {
  if (status == FILEIO_SUCCESS) {
    return NFC_SUCCESS;
  }
  return (static_cast<uint64_t>(static_cast<uint32_t>(status)) << 8) | NFC_FILE_ERROR;
}

/* The raw type's reading of a status: its own few codes, else NFC_FILE_ERROR. */
NfcErr RawToNfc(FileIOStatus status) {
  switch (status) {
    case FILEIO_SUCCESS:
      return NFC_SUCCESS;
    case FILEIO_EXISTS:
      return NFC_WOULD_OVERWRITE;
    case FILEIO_NOT_FOUND:
      return NFC_FILE_MISSING;
    case FILEIO_NO_PERMISSION:
      return NFC_NO_PERMISSION;
    case FILEIO_NAME_TOO_LONG:
      return NFC_INVALID_ARGUMENT;
    case FILEIO_NO_SPACE:
      return NFC_NO_DISKSPACE;
    default:
      return NFC_FILE_ERROR;
  }
}

NfcErr Fail(NfcFileRaw *raw, FileIOStatus status, uint64_t *error) {
  raw->lastStatus = status;
  NfcFileSetError(error, Composite(status));
  return RawToNfc(status);
}

NfcErr NfcFileRawOpen(const char *name, NfcFileOpenParams *params, void **handle,
                      char **storedName, uint64_t *error) {
  static const char kFn[] = "NfcFileRawOpen";
  uint32_t access = FILEIO_OPEN_ACCESS_READ;
  FileIOOpenAction action = FILEIO_OPEN;
  if (params->openArg != nullptr) {
    uint64_t raw = *static_cast<const uint64_t *>(params->openArg);
    access = static_cast<uint32_t>(raw);
    action = static_cast<FileIOOpenAction>(raw >> 32);
  } else if (!params->writeSide) {
    access |= (params->flags & NFC_CONV_RAW_WRITE_LOCK) != 0 ? FILEIO_OPEN_LOCKED : 0;
  } else {
    access |= FILEIO_OPEN_ACCESS_WRITE;
    action = (params->flags & NFC_CONV_OVERWRITE) != 0 ? FILEIO_OPEN_CREATE_EMPTY
                                                        : FILEIO_OPEN_CREATE_SAFE;
  }
  auto *raw = static_cast<NfcFileRaw *>(Util_MustCalloc(1, sizeof(NfcFileRaw)));
  FileIO_ResetDesc(&raw->fd);
  FileIOStatus status = FileIO_OpenPath(&raw->fd, name, access, action);
  if (status != FILEIO_SUCCESS) {
    NfcLog_Error("%s: failed to open: %s.\n", kFn, FileIO_MsgError(status));
    NfcErr result = Fail(raw, status, error);
    free(raw);
    return result;
  }
  if (!params->writeSide) {
    int64_t length = FileIO_LengthOf(&raw->fd);
    if (length < 0) {
      NfcLog_Error("%s: Failed to get file size", kFn);
      FileIO_CloseDesc(&raw->fd);
      free(raw);
      NfcFileSetError(error, NFC_FILE_ERROR);
      return NFC_FILE_ERROR;
    }
    raw->size = static_cast<uint64_t>(length);
  } else {
    raw->size = params->size;
  }
  raw->name = Util_MustStrdup(name);
  if (storedName != nullptr) {
    *storedName = params->writeSide ? Util_MustStrdup(name) : nullptr;
  }
  *handle = raw;
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

NfcErr NfcFileRawClose(void *handle, uint64_t *error) {
  NfcFileRaw *raw = RawOf(handle);
  FileIOStatus status = FileIO_CloseDesc(&raw->fd);
  free(raw->name);
  free(raw);
  if (status != FILEIO_SUCCESS) {
    NfcLog_Error("NfcFileRawClose: Close error.\n");
    NfcFileSetError(error, Composite(status));
    return NFC_FILE_ERROR;
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

int64_t NfcFileRawRead(void *handle, void *buffer, size_t size) {
  NfcFileRaw *raw = RawOf(handle);
  size_t actual = 0;
  FileIOStatus status = FileIO_ReadBytes(&raw->fd, buffer, size, &actual);
  raw->moved += actual;
  if (status == FILEIO_EOF) {
    NfcLog_Debug("%s: got eof! bytes left = %I64u\n", "NfcFileRawRead",
                 static_cast<uint64_t>(size - actual));
    return static_cast<int64_t>(actual);
  }
  if (status != FILEIO_SUCCESS) {
    NfcLog_Error("%s: read error %s.\n", "NfcFileRawRead", FileIO_MsgError(status));
    raw->lastStatus = status;
    return -1;
  }
  return static_cast<int64_t>(actual);
}

int64_t NfcFileRawWrite(void *handle, const void *buffer, size_t size,
                        const NfcProgressCallback *) {
  NfcFileRaw *raw = RawOf(handle);
  size_t actual = 0;
  FileIOStatus status = FileIO_WriteBytes(&raw->fd, buffer, size, &actual);
  raw->moved += actual;
  if (status != FILEIO_SUCCESS) {
    NfcLog_Error("%s: write error %s.\n", "NfcFileRawWrite", FileIO_MsgError(status));
    raw->lastStatus = status;
    return -1;
  }
  return static_cast<int64_t>(actual);
}

void NfcFileRawPread(void *handle, void *buffer, size_t length, uint64_t offset,
                     NfcFileDoneFn done, void *data) {
  NfcFileRaw *raw = RawOf(handle);
  FileIOStatus status = FileIO_ReadAt(&raw->fd, buffer, length, offset);
  if (status != FILEIO_SUCCESS) {
    NfcLog_Error("NfcFileRawPread: pread error %s.\n", FileIO_MsgError(status));
    raw->lastStatus = status;
  }
  done(data, RawToNfc(status), Composite(status));
}

void NfcFileRawPwrite(void *handle, const void *buffer, size_t length, uint64_t offset,
                      NfcFileDoneFn done, void *data) {
  NfcFileRaw *raw = RawOf(handle);
  FileIOStatus status = FileIO_WriteAt(&raw->fd, buffer, length, offset);
  if (status != FILEIO_SUCCESS) {
    NfcLog_Error("NfcFileRawPwrite: pwrite error %s.\n", FileIO_MsgError(status));
    raw->lastStatus = status;
  }
  done(data, RawToNfc(status), Composite(status));
}

NfcErr NfcFileRawSync(void *handle, uint64_t *error) {
  NfcFileRaw *raw = RawOf(handle);
  if (raw == nullptr || !FileIO_DescIsOpen(&raw->fd)) {
    NfcLog_Error("%s: File sync failed because handle was invalid.\n", "NfcFileRawSync");
    NfcFileSetError(error, NFC_INVALID_ARGUMENT);
    return NFC_INVALID_ARGUMENT;
  }
  FileIOStatus status = FileIO_FlushToDisk(&raw->fd);
  if (status != FILEIO_SUCCESS) {
    NfcLog_Error("%s: Raw file sync failed: %d\n", "NfcFileRawSync", static_cast<int32_t>(status));
    return Fail(raw, status, error);
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

NfcErr NfcFileRawSize(void *handle, uint64_t *size, uint64_t *stored, uint64_t *error) {
  int64_t length = FileIO_LengthOf(&RawOf(handle)->fd);
  if (length < 0) {
    NfcLog_Error("%s: Failed to get file size", "NfcFileRawSize");
    NfcFileSetError(error, NFC_FILE_ERROR);
    return NFC_FILE_ERROR;
  }
  *size = static_cast<uint64_t>(length);
  if (stored != nullptr) {
    *stored = static_cast<uint64_t>(length);
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

int32_t NfcFileRawProgress(void *handle) {
  NfcFileRaw *raw = RawOf(handle);
  return NfcFile_Percent(raw->moved, raw->size);
}

const char *NfcFileRawLastErrorText(void *handle, uint64_t *error) {
  if (handle == nullptr) {
    return "File not open";
  }
  FileIOStatus status = RawOf(handle)->lastStatus;
  NfcFileSetError(error, Composite(status));
  return FileIO_ResultText(status);
}

NfcErr NfcFileRawRemove(const char *name, uint64_t *error) {
  if (File_RemoveFile(name) != 0) {
    NfcLog_Error("Failed to delete binary file '%s'\n", name);
    NfcFileSetError(error, NFC_FILE_ERROR);
    return NFC_FILE_ERROR;
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

NfcErr NfcFileRawFileInfo(void *handle, NfcFileInfo *info) {
  return NfcFileRawSize(handle, &info->size, nullptr, nullptr);
}

NfcErr NfcFileRawClone(void *handle, const char *target, const NfcFileOpenParams *params,
                       const NfcProgressCallback *progress, uint64_t *error) {
  return NfcFile_CopyThrough(&nfcFileRawOps, handle, target, params, progress, error);
}

void *NfcFileRawNativeHandle(void *handle) {
  return &RawOf(handle)->fd;
}

const char *NfcFileRawErrorText(uint64_t error) {
  uint32_t status = static_cast<uint32_t>(error >> 8) & 0xff;
  return FileIO_ResultText(status < FILEIO_ERROR_LAST ? static_cast<FileIOStatus>(status)
                                                      : FILEIO_ERROR);
}

NfcErr NfcFileRawLastError(void *handle) {
  return RawToNfc(RawOf(handle)->lastStatus);
}

NfcErr NfcFileRawAllocatedChunks(void *, uint64_t, uint64_t, uint64_t, BitVector **, uint64_t *) {
  NfcLog_Info("%s: Get allocated chunks (not supported)\n", "NfcFileRawAllocatedChunks");
  return NFC_NOT_SUPPORTED;
}

NfcErr NfcFileRawDiffChunks(void *, const char *parent, uint64_t, uint64_t length,
                            uint64_t chunkSize, BitVector **bits, uint64_t *) {
  return NfcFile_AllChunksChanged(parent, length, chunkSize, bits);
}

}  // namespace

const NfcFileOps nfcFileRawOps = {
    .openFile = NfcFileRawOpen,
    .close = NfcFileRawClose,
    .read = NfcFileRawRead,
    .write = NfcFileRawWrite,
    .pread = NfcFileRawPread,
    .pwrite = NfcFileRawPwrite,
    .sync = NfcFileRawSync,
    .size = NfcFileRawSize,
    .progress = NfcFileRawProgress,
    .lastErrorText = NfcFileRawLastErrorText,
    .remove = NfcFileRawRemove,
    .fileInfo = NfcFileRawFileInfo,
    .clone = NfcFileRawClone,
    .nativeHandle = NfcFileRawNativeHandle,
    .errorText = NfcFileRawErrorText,
    .lastError = NfcFileRawLastError,
    .finish = NfcFileNothingToDo,
    .prepareBindingChange = NfcFileNothingToDo,
    .create = NfcFileNotSupported,
    .unused19 = NfcFileNotSupported,
    .unused20 = NfcFileNotSupported,
    .unused21 = NfcFileNotSupported,
    .allocatedChunks = NfcFileRawAllocatedChunks,
    .dbSet = NfcFileNotSupported,
    .dbGet = NfcFileNotSupported,
    .dbEnum = NfcFileNotSupported,
    .diffChunks = NfcFileRawDiffChunks,
};

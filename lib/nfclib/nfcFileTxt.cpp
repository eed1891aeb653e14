/*
 * The text NFC file type: stdio streams read one line per call (delivered with one LF) and
 * written one line per call with the line end the flag word chooses (CR LF or LF).
 */
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "misc/growBuf.h"
#include "misc/utf8Posix.h"
#include "misc/util.h"
#include "nfclib/nfcFile.h"
#include "public/verify.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

struct NfcFileTxt {
  FILE *stream;
  uint64_t size;
  uint64_t moved;
  const char *lineEnd;
  NfcErr lastError;
};

/* The C runtime's text of the thread's host errno. */
const char *ErrnoText() {
  return WinCrt_strerror(WinCrt_ErrnoFromHost(errno));
}

NfcFileTxt *TxtOf(void *handle) {
  return static_cast<NfcFileTxt *>(handle);
}

/* The size by seeking to the end and back; false (logged) when a step fails. */
bool MeasureSize(FILE *stream, uint64_t *size) {
  off_t here = ftello(stream);
  if (here < 0) {
    NfcLog_Error("Failed to get current position: %s", ErrnoText());
    return false;
  }
  if (fseeko(stream, 0, SEEK_END) != 0) {
    NfcLog_Error("Failed to seek to end: %s", ErrnoText());
    return false;
  }
  off_t end = ftello(stream);
  if (end < 0) {
    NfcLog_Error("Failed to get filesize: %s", ErrnoText());
    return false;
  }
  if (fseeko(stream, here, SEEK_SET) != 0) {
    NfcLog_Error("Failed to restore file position: %s", ErrnoText());
    return false;
  }
  *size = static_cast<uint64_t>(end);
  NfcLog_Debug("Filesize = %I64d\n", static_cast<int64_t>(end));
  return true;
}

NfcErr NfcFileTxtOpen(const char *name, NfcFileOpenParams *params, void **handle,
                      char **storedName, uint64_t *error) {
  static const char kFn[] = "NfcFileTxtOpen";
  const char *mode = params->openArg != nullptr ? static_cast<const char *>(params->openArg)
                     : params->writeSide        ? "wb"
                                                : "rb";
  bool crlf = (params->flags & NFC_CONV_CRLF) != 0;
  NfcLog_Debug("%s: Converting to %s\n", kFn, crlf ? "windows" : "unix");
  FILE *stream = Utf8Posix_Fopen(name, mode);
  uint64_t size = params->size;
  if (stream == nullptr || (!params->writeSide && !MeasureSize(stream, &size))) {
    NfcLog_Error("%s: failed to open: %s\n", kFn, name);
    if (stream != nullptr) {
      fclose(stream);
    }
    NfcFileSetError(error, NFC_FILE_ERROR);
    return NFC_FILE_ERROR;
  }
  auto *txt = static_cast<NfcFileTxt *>(Util_MustCalloc(1, sizeof(NfcFileTxt)));
  txt->stream = stream;
  txt->size = size;
  txt->lineEnd = crlf ? "\r\n" : "\n";
  if (storedName != nullptr) {
    *storedName = params->writeSide ? Util_MustStrdup(name) : nullptr;
  }
  *handle = txt;
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

NfcErr NfcFileTxtClose(void *handle, uint64_t *error) {
  NfcFileTxt *txt = TxtOf(handle);
  bool closed = fclose(txt->stream) == 0;
  free(txt);
  NfcErr result = closed ? NFC_SUCCESS : NFC_FILE_ERROR;
  NfcFileSetError(error, result);
  return result;
}

int64_t NfcFileTxtRead(void *handle, void *buffer, size_t size) {
  static const char kFn[] = "NfcFileTxtRead";
  NfcFileTxt *txt = TxtOf(handle);
  char *line = nullptr;
  size_t length = 0;
  int got = Util_ReadLineFromFile(txt->stream, &line, 0, &length);
  if (got == UTIL_READLINE_EOF) {
    NfcLog_Debug("%s: got eof!\n", kFn);
    return 0;
  }
  if (got != UTIL_READLINE_LINE) {
    NfcLog_Error("%s: read failed!\n", kFn);
    txt->lastError = NFC_FILE_ERROR;
    return -1;
  }
  if (length + 1 > size) {
    NfcLog_Error("%s: line too long (not a text file?)!\n", kFn);
    free(line);
    txt->lastError = NFC_FILE_ERROR;
    return -1;
  }
  memcpy(buffer, line, length);
  static_cast<char *>(buffer)[length] = '\n';
  free(line);
  /* Progress counts the file's bytes: the line and the end it had. */
  txt->moved = static_cast<uint64_t>(ftello(txt->stream));
  return static_cast<int64_t>(length + 1);
}

int64_t NfcFileTxtWrite(void *handle, const void *buffer, size_t size,
                        const NfcProgressCallback *) {
  static const char kFn[] = "NfcFileTxtWrite";
  NfcFileTxt *txt = TxtOf(handle);
  size_t text = size > 0 && static_cast<const char *>(buffer)[size - 1] == '\n' ? size - 1 : size;
  size_t wrote = fwrite(buffer, 1, text, txt->stream);
  if (wrote != text) {
    NfcLog_Error("%s: only wrote %I64d of %I64d\n", kFn, static_cast<int64_t>(wrote),
                 static_cast<int64_t>(text));
    txt->lastError = NFC_FILE_ERROR;
    return -1;
  }
  if (fputs(txt->lineEnd, txt->stream) < 0) {
    NfcLog_Error("%s: error writing eol: %s\n", kFn, ErrnoText());
    txt->lastError = NFC_FILE_ERROR;
    return -1;
  }
  txt->moved += size;
  return static_cast<int64_t>(size);
}

/* Text streams have no positions to read or write at. */
void NfcFileTxtPread(void *, void *, size_t, uint64_t, NfcFileDoneFn, void *) {
  NOT_IMPLEMENTED();
}

void NfcFileTxtPwrite(void *, const void *, size_t, uint64_t, NfcFileDoneFn, void *) {
  NOT_IMPLEMENTED();
}

NfcErr NfcFileTxtSync(void *handle, uint64_t *error) {
  NfcErr result = fflush(TxtOf(handle)->stream) == 0 ? NFC_SUCCESS : NFC_FILE_ERROR;
  NfcFileSetError(error, result);
  return result;
}

NfcErr NfcFileTxtSize(void *handle, uint64_t *size, uint64_t *stored, uint64_t *error) {
  *size = TxtOf(handle)->size;
  if (stored != nullptr) {
    *stored = *size;
  }
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

int32_t NfcFileTxtProgress(void *handle) {
  NfcFileTxt *txt = TxtOf(handle);
  return NfcFile_Percent(txt->moved, txt->size);
}

const char *NfcFileTxtErrorText(uint64_t error) {
  switch (error & 0xff) {
    case NFC_SUCCESS:
      return "Success";
    case NFC_FILE_ERROR:
      return "Generic file IO error";
    default:
      return "End of file";
  }
}

const char *NfcFileTxtLastErrorText(void *handle, uint64_t *error) {
  if (handle == nullptr) {
    return "File not open";
  }
  NfcErr last = TxtOf(handle)->lastError;
  NfcFileSetError(error, last);
  return NfcFileTxtErrorText(last);
}

NfcErr NfcFileTxtRemove(const char *name, uint64_t *error) {
  NfcErr result = NFC_SUCCESS;
  if (File_RemoveFile(name) != 0) {
    NfcLog_Error("Failed to delete text file '%s'\n", name);
    result = NFC_FILE_ERROR;
  }
  NfcFileSetError(error, result);
  return result;
}

NfcErr NfcFileTxtFileInfo(void *handle, NfcFileInfo *info) {
  info->size = TxtOf(handle)->size;
  return NFC_SUCCESS;
}

NfcErr NfcFileTxtClone(void *handle, const char *target, const NfcFileOpenParams *params,
                       const NfcProgressCallback *progress, uint64_t *error) {
  return NfcFile_CopyThrough(&nfcFileTxtOps, handle, target, params, progress, error);
}

void *NfcFileTxtNativeHandle(void *handle) {
  return TxtOf(handle)->stream;
}

NfcErr NfcFileTxtLastError(void *handle) {
  return TxtOf(handle)->lastError;
}

NfcErr NfcFileTxtAllocatedChunks(void *, uint64_t, uint64_t, uint64_t, BitVector **, uint64_t *) {
  NfcLog_Info("%s: Get allocated chunks (not supported)\n", "NfcFileTxtAllocatedChunks");
  return NFC_NOT_SUPPORTED;
}

NfcErr NfcFileTxtDiffChunks(void *, const char *parent, uint64_t, uint64_t length,
                            uint64_t chunkSize, BitVector **bits, uint64_t *) {
  return NfcFile_AllChunksChanged(parent, length, chunkSize, bits);
}

}  // namespace

const NfcFileOps nfcFileTxtOps = {
    .openFile = NfcFileTxtOpen,
    .close = NfcFileTxtClose,
    .read = NfcFileTxtRead,
    .write = NfcFileTxtWrite,
    .pread = NfcFileTxtPread,
    .pwrite = NfcFileTxtPwrite,
    .sync = NfcFileTxtSync,
    .size = NfcFileTxtSize,
    .progress = NfcFileTxtProgress,
    .lastErrorText = NfcFileTxtLastErrorText,
    .remove = NfcFileTxtRemove,
    .fileInfo = NfcFileTxtFileInfo,
    .clone = NfcFileTxtClone,
    .nativeHandle = NfcFileTxtNativeHandle,
    .errorText = NfcFileTxtErrorText,
    .lastError = NfcFileTxtLastError,
    .finish = NfcFileNothingToDo,
    .prepareBindingChange = NfcFileNothingToDo,
    .create = NfcFileNotSupported,
    .unused19 = NfcFileNotSupported,
    .unused20 = NfcFileNotSupported,
    .unused21 = NfcFileNotSupported,
    .allocatedChunks = NfcFileTxtAllocatedChunks,
    .dbSet = NfcFileNotSupported,
    .dbGet = NfcFileNotSupported,
    .dbEnum = NfcFileNotSupported,
    .diffChunks = NfcFileTxtDiffChunks,
};

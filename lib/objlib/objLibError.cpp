/* The object library's results: composing and normalising nested errors. */
#include <cstdint>

#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

/* Codes of the I/O managers' results that fold into the object library's own. */
constexpr uint32_t kAioSuccess = 0;
constexpr uint32_t kAioSystem = 2;
constexpr uint32_t kAioFileIO = 3;
constexpr uint32_t kAioEndOfFile = 9;
constexpr uint32_t kAioUnsupported = 14;

ObjLibError Compose(uint32_t code, uint64_t detail) { return (detail << 16) | code; }

/* An operating-system error number: 0 success, the end of file folds into "read beyond end". */
ObjLibError FromSystemError(uint64_t error) {
  if (error == 0) {
    return OBJLIB_SUCCESS;
  }
  if (error == ERROR_HANDLE_EOF) {
    return OBJLIB_READEOF;
  }
  return Compose(OBJLIB_SYSTEM, error);
}

}  // namespace

ObjLibError ObjLib_MakeError(uint32_t code, uint64_t detail) {
  switch (code) {
    case OBJLIB_AIOMGR: {
      uint32_t aioCode = static_cast<uint32_t>(detail & 0xff);
      uint64_t aioDetail = detail >> 16;
      switch (aioCode) {
        case kAioSuccess:
          return OBJLIB_SUCCESS;
        case kAioSystem:
          return FromSystemError(aioDetail);
        case kAioFileIO:
          return ObjLib_MakeErrorFromFileIO(static_cast<int32_t>(aioDetail));
        case kAioEndOfFile:
          return OBJLIB_READEOF;
        case kAioUnsupported:
          return OBJLIB_UNSUPPORTED;
        default:
          return Compose(OBJLIB_AIOMGR, detail);
      }
    }
    case OBJLIB_FILEIO:
      return ObjLib_MakeErrorFromFileIO(static_cast<int32_t>(detail));
    case OBJLIB_SYSTEM:
      return FromSystemError(detail);
    default:
      return Compose(code, detail);
  }
}

ObjLibError ObjLib_MakeErrorFromFileIO(int32_t status) {
  switch (status) {
    case FILEIO_SUCCESS:
      return OBJLIB_SUCCESS;
    case FILEIO_EOF:
      return OBJLIB_READEOF;
    case FILEIO_ERROR: {
      /* A failure that left no operating-system error is still a failure: the generic status. */
      DWORD error = GetLastError();
      return error == 0 ? Compose(OBJLIB_FILEIO, FILEIO_ERROR) : FromSystemError(error);
    }
    default:
      return Compose(OBJLIB_FILEIO, static_cast<uint32_t>(status));
  }
}

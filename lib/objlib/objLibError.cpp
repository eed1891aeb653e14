/* The object library's results: composing and normalising nested errors. */
#include <cstdint>
#include <cstring>

#include "aiomgr/aioMgr.h"
#include "err/err.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr const char kMsgMarker[] = "@&!*@*@(";
constexpr const char kUnknownText[] = "@&!*@*@(msg.objlib.unknown)Invalid object library error";

/* The texts of the codes the object library words itself; NULL where another library speaks. */
const char *const kCodeTexts[] = {
    "@&!*@*@(msg.objlib.success)Success",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "@&!*@*@(msg.objlib.readeof)Read beyond end of object",
    "@&!*@*@(msg.objlib.writeeof)Write beyond end of object",
    "@&!*@*@(msg.objlib.readonly)Read only object",
    "@&!*@*@(msg.objlib.invalObjID)Invalid object ID",
    "@&!*@*@(msg.objlib.invalid)One of the parameters supplied is invalid",
    "@&!*@*@(msg.objlib.invalidBE)Invalid object backend",
    "@&!*@*@(msg.objlib.unsupp)Operation not supported",
    "@&!*@*@(msg.objlib.unsupportedversion)The version of the object is different than the "
    "version supported by this program",
    "@&!*@*@(msg.objlib.uninit)Object library has not been initialized",
    "@&!*@*@(msg.objlib.cancelled)Cancelled",
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    "@&!*@*@(msg.objlib.toomanySnapshots)The number of snapshots for this object has exceeded "
    "supported limits",
    "@&!*@*@(msg.objlib.incompatibleObject)The operation is not supported on this type of object",
    "@&!*@*@(msg.objlib.invalidPolicy)Invalid policy specified for the given object",
    "@&!*@*@(msg.objlib.managed)Trying to delete an unmanaged object when the object is managed",
    "@&!*@*@(msg.objlib.unknownerr)Unknown object error",
};

ObjLibError Compose(uint32_t code, uint64_t detail) {
  return (detail << 16) | code;
}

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
      uint64_t aioDetail = AIOMGR_ERROR_DETAIL(detail);
      switch (AIOMGR_ERROR_CODE(detail)) {
        case AIOMGR_ERROR_SUCCESS:
          return OBJLIB_SUCCESS;
        case AIOMGR_ERROR_OS:
          return FromSystemError(aioDetail);
        case AIOMGR_ERROR_FILEIO:
          return ObjLib_MakeErrorFromFileIO(static_cast<int32_t>(aioDetail));
        case AIOMGR_ERROR_EOF:
          return OBJLIB_READEOF;
        case AIOMGR_ERROR_UNSUPPORTED:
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

uint32_t ObjLib_ErrCode(ObjLibError error) {
  uint32_t code = ObjLibError_Code(error);
  if (ObjLibIsInitialized() && code >= OBJLIB_FIRST_COUNTED_TYPE && code < ObjLibNextErrorType()) {
    return OBJLIB_DYNAMIC_BE;
  }
  return code;
}

const char *ObjLib_Err2MsgString(ObjLibError error) {
  uint32_t code = ObjLibError_Code(error);
  uint64_t detail = ObjLibError_Detail(error);
  switch (code) {
    case OBJLIB_AIOMGR:
      return AIOMgr_Err2MsgString(detail);
    case OBJLIB_FILEIO:
      return FileIO_MsgError(static_cast<FileIOStatus>(detail));
    case OBJLIB_SYSTEM:
      return Err_CodeToText(static_cast<uint32_t>(detail));
    default:
      break;
  }
  if (code < sizeof kCodeTexts / sizeof kCodeTexts[0] && kCodeTexts[code] != nullptr) {
    return kCodeTexts[code];
  }
  if (ObjLibIsInitialized() && code < ObjLibNextErrorType()) {
    const ObjLibBEDesc *desc = ObjLibBEByErrorType(code);
    if (desc != nullptr && desc->ops->err2MsgString != nullptr) {
      return desc->ops->err2MsgString(static_cast<uint32_t>(detail));
    }
  }
  return kUnknownText;
}

const char *ObjLib_Err2String(ObjLibError error) {
  const char *text = ObjLib_Err2MsgString(error);
  if (strncmp(text, kMsgMarker, sizeof kMsgMarker - 1) == 0) {
    const char *close = strchr(text, ')');
    if (close != nullptr) {
      return close + 1;
    }
  }
  return text;
}

/*
 * The encrypted-file back end ("encfile", type 4): an object is an encrypted data file whose key
 * is key 0 of the caller's key ring. Identifiers are "encfile://" and the file's path; the front
 * end also sends plain paths created or opened with a key ring. All I/O is synchronous.
 *
 * A failed seek, truncate, close or unlink is always reported as a failure: the generic file
 * status reads the last operating-system error and stays a failure when that is 0.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "encFile/encFile.h"
#include "err/err.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "keySafe/keySafe.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "string/str.h"
#include "win32/win32.h"
#include "win32/win32Volume.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr const char kPrefix[] = "encfile://";
constexpr size_t kPrefixLength = sizeof kPrefix - 1;
constexpr uint32_t kOptionCompress = 0x1;
constexpr uint32_t kOptionNoSha = 0x2;

struct EncFileBEObject {
  ObjLibBEObject head;
  EncFile *file; /* NULL when opened without I/O */
  char *path;
};

EncFileBEObject *AsEncFile(ObjLibBEObject *object) {
  return reinterpret_cast<EncFileBEObject *>(object);
}

/* The path of an identifier with the prefix, or NULL. */
const char *PathOf(const char *objectID) {
  return strncmp(objectID, kPrefix, kPrefixLength) == 0 ? objectID + kPrefixLength : nullptr;
}

/* The path, with or without the prefix. */
const char *PathOrSelf(const char *objectID) {
  const char *path = PathOf(objectID);
  return path != nullptr ? path : objectID;
}

/* An error number of the encrypted data file: its own as code 3, the file library's converted. */
ObjLibError FromEncFile(int32_t err) {
  return err >= ENCFILE_ERROR_BAD_MAGIC ? ObjLib_MakeError(OBJLIB_ENCFILE, static_cast<uint32_t>(err))
                                        : ObjLib_MakeErrorFromFileIO(err);
}

/* A failure of a call that reports only false: the last operating-system error, never success. */
ObjLibError FromLastError() {
  return ObjLib_MakeErrorFromFileIO(FILEIO_ERROR);
}

/* A clone of key 0 of the ring; NULL after the log line (`format`) when there is none. */
CryptoKey *RingKey(const KeySafeUserRing *ring, const char *format, const char *func) {
  CryptoKey *key = nullptr;
  KeySafeError err =
      ring != nullptr ? KeySafeUserRing_GetKey(ring, 0, &key) : KEYSAFE_ERROR_PARAM;
  if (err != KEYSAFE_SUCCESS) {
    LogInfo(format, func, KeySafeError_ToString(err), static_cast<int32_t>(err));
    return nullptr;
  }
  return key;
}

bool OptionOn(const DDB *options, const char *name) {
  char *value = DDB_Lookup(options, name);
  bool on = value != nullptr && WinCrt_stricmp(value, "true") == 0;
  free(value);
  return on;
}

ObjLibError EncFileBECreate(ObjLibCreateParams *params) {
  const ObjLibExtParams *ext = params->extParams;
  if (ext->extText != nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  if (params->objectID == nullptr) {
    return OBJLIB_INVALID;
  }
  uint32_t options = (OptionOn(ext->options, "encfile.compress") ? kOptionCompress : 0) |
                     (OptionOn(ext->options, "encfile.nosha") ? kOptionNoSha : 0);
  CryptoKey *key =
      RingKey(ext->keyRing, "OBJLIB-ENCFILEBE : %s: Failed to get key: %s (%d).\n", __func__);
  if (key == nullptr) {
    return ObjLib_MakeError(OBJLIB_ENCFILE, ENCFILE_ERROR_CRYPTO);
  }
  /* A given prefix is stripped as open strips it, so the file's name never holds it. */
  const char *path = PathOrSelf(params->objectID);
  EncFile *file = nullptr;
  int32_t err = EncFile_Open(&file, path, params->access, params->openAction, params->mode,
                             options, key);
  CryptoKey_Free(key);
  if (err != ENCFILE_SUCCESS) {
    return FromEncFile(err);
  }
  if (EncFile_Close(file) != 0) {
    return FromLastError();
  }
  char *objectID = Str_AllocFormatOrPanic(nullptr, "%s%s", kPrefix, path);
  free(params->objectID);
  params->objectID = objectID;
  return OBJLIB_SUCCESS;
}

ObjLibError EncFileBEOpen(const ObjLibOpenParams *params, uint32_t recordSize,
                          ObjLibBEObject **object) {
  const char *path = PathOrSelf(params->objectID);
  EncFile *file = nullptr;
  if ((params->flags & OBJLIB_OPEN_NO_IO) == 0) {
    CryptoKey *key = RingKey(params->keyRing, "OBJLIB-ENCFILEBE :%s: Failed to get key: %s (%d).\n",
                             __func__);
    if (key == nullptr) {
      return ObjLib_MakeError(OBJLIB_ENCFILE, ENCFILE_ERROR_CRYPTO);
    }
    int32_t err = EncFile_OpenDefault(&file, path, params->flags, params->openAction, key);
    CryptoKey_Free(key);
    if (err != ENCFILE_SUCCESS) {
      ObjLibError result = FromEncFile(err);
      LogInfo("OBJLIB-ENCFILEBE : %s: can't open '%s' : %s (%I64u).\n", __func__, path,
              ObjLib_Err2String(result), result);
      return result;
    }
  }
  EncFileBEObject *encFile = reinterpret_cast<EncFileBEObject *>(
      ObjLibBENewObject(&objLibEncFileBE, sizeof(EncFileBEObject), recordSize, params->flags));
  encFile->file = file;
  encFile->path = Util_MustStrdup(path);
  *object = &encFile->head;
  return OBJLIB_SUCCESS;
}

/* Writes the file's changes; a failure is logged with `func`. */
ObjLibError Commit(EncFileBEObject *encFile, const char *func) {
  int32_t err = EncFile_Flush(encFile->file);
  if (err == ENCFILE_SUCCESS) {
    return OBJLIB_SUCCESS;
  }
  LogInfo("OBJLIB-ENCFILEBE : %s: could not commit changes to encrypted file '%s' : (%u)\n", func,
          encFile->path, static_cast<uint32_t>(err));
  return FromEncFile(err);
}

ObjLibError EncFileBEClose(ObjLibBEObject *object) {
  EncFileBEObject *encFile = AsEncFile(object);
  ObjLibError result = OBJLIB_SUCCESS;
  if (encFile->file != nullptr) {
    result = Commit(encFile, __func__);
    if (EncFile_Close(encFile->file) != 0) {
      result = FromLastError();
      LogInfo("OBJLIB-ENCFILEBE : %s: could not close handle: %I64u\n", __func__, result);
    }
  }
  free(encFile->path);
  free(encFile);
  return result;
}

void LogParseFailure(const char *func, const char *objectID) {
  LogInfo("OBJLIB-ENCFILEBE : %s: Could not parse the object uri '%s'.\n", func, objectID);
}

ObjLibError EncFileBEUnlink(const char *objectID, uint32_t, const char *) {
  const char *path = PathOf(objectID);
  if (path == nullptr) {
    LogParseFailure(__func__, objectID);
    return OBJLIB_INVALID;
  }
  if (File_RemoveFile(path) == 0) {
    return OBJLIB_SUCCESS;
  }
  ObjLibError err = FromLastError();
  LogInfo("OBJLIB-ENCFILEBE :%s : Failed to unlink the file '%s' : %I64u\n", __func__, path, err);
  return err;
}

/* Only one synchronous entry covering the whole request is served. */
bool IsSimpleRequest(const ObjLibIORequest *request) {
  return request->callback == nullptr && request->numEntries == 1 &&
         request->entries[0].len == request->length;
}

ObjLibError EncFileBEQueue(ObjLibBEObject *object, const ObjLibIORequest *request) {
  EncFileBEObject *encFile = AsEncFile(object);
  if (!IsSimpleRequest(request)) {
    LogInfo("OBJLIB-ENCFILEBE : %s: EncFile backend does not support asynchronous operations\n",
            __func__);
    return OBJLIB_INVALID;
  }
  if (encFile->file == nullptr) {
    return OBJLIB_INVALID;
  }
  if (EncFile_Seek(encFile->file, static_cast<int64_t>(request->offset), 0) !=
      static_cast<int64_t>(request->offset)) {
    DWORD error = GetLastError();
    LogInfo("OBJLIB-ENCFILEBE : %s: Could not seek to %I64u in the file '%s' : %s/%d)\n", __func__,
            request->offset, encFile->path, Err_CodeToText(error),
            static_cast<int32_t>(error));
    return FromLastError();
  }
  uint64_t moved = 0;
  int32_t err = request->write != 0
                    ? EncFile_Write(encFile->file, request->entries[0].base, request->length, &moved)
                    : EncFile_Read(encFile->file, request->entries[0].base, request->length, &moved);
  if (err != ENCFILE_SUCCESS) {
    ObjLibError result = FromEncFile(err);
    LogInfo(request->write != 0
                ? "OBJLIB-ENCFILEBE : %s: Could not write %I64u bytes to file '%s': %s (%I64u).\n"
                : "OBJLIB-ENCFILEBE : %s: Could not read %I64u bytes from file '%s': %s (%I64u).\n",
            __func__, request->length, encFile->path, ObjLib_Err2String(result), result);
    return result;
  }
  return moved < request->length ? OBJLIB_READEOF : OBJLIB_SUCCESS;
}

ObjLibError EncFileBEIoctl(ObjLibBEObject *object, const ObjLibIoctlRequest *request) {
  EncFileBEObject *encFile = AsEncFile(object);
  if (request->callback != nullptr) {
    LogInfo("OBJLIB-ENCFILEBE : %s: EncFile backend does not support asynchronous operations\n",
            __func__);
    return OBJLIB_INVALID;
  }
  if (encFile->file == nullptr) {
    return OBJLIB_INVALID;
  }
  DWORD returned = 0;
  if (DeviceIoControl(EncFile_GetDesc(encFile->file)->handle, request->code, request->inBuf,
                      request->inSize, request->outBuf, request->outSize, &returned, nullptr)) {
    if (request->bytesReturned != nullptr) {
      *request->bytesReturned = returned;
    }
    return OBJLIB_SUCCESS;
  }
  DWORD error = GetLastError();
  LogInfo("OBJLIB-ENCFILEBE : %s: ioctl operation failed on '%s' : %s/%d)\n", __func__,
          encFile->path, Err_CodeToText(error), static_cast<int32_t>(error));
  return FromLastError();
}

uint8_t EncFileBEWait(ObjLibBEObject *, uint32_t, uint64_t) {
  return static_cast<uint8_t>(OBJLIB_UNSUPPORTED);
}

ObjLibError EncFileBETruncate(ObjLibBEObject *object, uint64_t size, void *) {
  EncFileBEObject *encFile = AsEncFile(object);
  if (encFile->file == nullptr) {
    return OBJLIB_INVALID;
  }
  if (EncFile_Truncate(encFile->file, size)) {
    return OBJLIB_SUCCESS;
  }
  LogInfo("OBJLIB-ENCFILEBE : %s: could not truncate the file '%s'.\n", __func__, encFile->path);
  return FromLastError();
}

ObjLibError EncFileBEGetAllocSize(ObjLibBEObject *object, uint32_t, ObjLibSizeInfo *sizeInfo) {
  EncFileBEObject *encFile = AsEncFile(object);
  *sizeInfo = {};
  if (encFile->file == nullptr) {
    return OBJLIB_INVALID;
  }
  uint64_t logical = 0;
  FileIOStatus status =
      FileIO_QuerySizes(EncFile_GetDesc(encFile->file), &logical, &sizeInfo->allocatedSize);
  if (status != FILEIO_SUCCESS) {
    LogInfo("OBJLIB-ENCFILEBE : %s: could not get size for '%s' : (%u)\n", __func__,
            encFile->path, static_cast<uint32_t>(status));
    return ObjLib_MakeErrorFromFileIO(status);
  }
  sizeInfo->logicalSize = EncFile_GetLength(encFile->file);
  return OBJLIB_SUCCESS;
}

ObjLibError EncFileBEGetAllocSizeByPath(const char *objectID, uint32_t, ObjLibSizeInfo *sizeInfo) {
  *sizeInfo = {};
  const char *path = PathOf(objectID);
  if (path == nullptr) {
    LogParseFailure(__func__, objectID);
    return OBJLIB_INVALID;
  }
  uint64_t logical = 0;
  FileIOStatus status = FileIO_QuerySizesByPath(path, &logical, &sizeInfo->allocatedSize);
  if (status != FILEIO_SUCCESS) {
    LogInfo("OBJLIB-ENCFILEBE : %s: could not get size for '%s' : %d\n", __func__, path, status);
    return ObjLib_MakeErrorFromFileIO(status);
  }
  /* Without opening the file the stream length is not known: the allocated bytes stand in. */
  sizeInfo->logicalSize = sizeInfo->allocatedSize;
  return OBJLIB_SUCCESS;
}

ObjLibError EncFileBESupportsSize(const char *objectID, uint64_t size) {
  return File_SupportsFileSize(PathOrSelf(objectID), size) ? OBJLIB_SUCCESS : OBJLIB_UNSUPPORTED;
}

ObjLibError EncFileBEIsAsync(ObjLibBEObject *, bool *isAsync) {
  *isAsync = false;
  return OBJLIB_SUCCESS;
}

ObjLibError EncFileBESync(ObjLibBEObject *object) {
  EncFileBEObject *encFile = AsEncFile(object);
  if (encFile->file == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError err = Commit(encFile, __func__);
  if (!ObjLib_IsSuccess(err)) {
    return err;
  }
  FileIOStatus status = FileIO_FlushToDisk(EncFile_GetDesc(encFile->file));
  if (status != FILEIO_SUCCESS) {
    err = ObjLib_MakeErrorFromFileIO(status);
    LogInfo("OBJLIB-ENCFILEBE :Failed to sync '%s': %s (%I64u).\n", encFile->path,
            ObjLib_Err2String(err), err);
  }
  return err;
}

ObjLibError EncFileBEForceSyncMode(ObjLibBEObject *, uint8_t on) {
  return on != 0 ? OBJLIB_SUCCESS : OBJLIB_INVALID;
}

bool EncFileBEExists(const char *objectID) {
  const char *path = PathOf(objectID);
  if (path == nullptr) {
    LogParseFailure(__func__, objectID);
    return false;
  }
  return File_PathExists(path);
}

ObjLibError EncFileBEAcceptParamKind(const void *, int32_t kind, char **text) {
  return kind == 1 && (text == nullptr || *text == nullptr || **text == '\0') ? OBJLIB_SUCCESS
                                                                              : OBJLIB_UNSUPPORTED;
}

const char *EncFileBEErr2MsgString(uint32_t detail) {
  return EncFile_Err2MsgString(static_cast<int32_t>(detail));
}

const ObjLibBEOps kEncFileOps = {
    .init = nullptr,
    .exit = nullptr,
    .create = EncFileBECreate,
    .openObject = EncFileBEOpen,
    .close = EncFileBEClose,
    .getOpenFlags = ObjLibBEGetOpenFlags,
    .fullPath = nullptr,
    .unlinkObject = EncFileBEUnlink,
    .queue = EncFileBEQueue,
    .ioctl = EncFileBEIoctl,
    .wait = EncFileBEWait,
    .truncate = EncFileBETruncate,
    .truncateByObjID = nullptr,
    .getAllocSize = EncFileBEGetAllocSize,
    .getAllocSizeByPath = EncFileBEGetAllocSizeByPath,
    .setAllocSize = nullptr,
    .supportsSize = EncFileBESupportsSize,
    .unused17 = nullptr,
    .isAsync = EncFileBEIsAsync,
    .sync = EncFileBESync,
    .forceSyncMode = EncFileBEForceSyncMode,
    .exists = EncFileBEExists,
    .getRenameFileSet = nullptr,
    .createExtParams = nullptr,
    .getExtParams = nullptr,
    .copyExtParams = nullptr,
    .cloneExtParams = nullptr,
    .acceptParamKind = EncFileBEAcceptParamKind,
    .freeExtParams = nullptr,
    .prepareSnapshot = nullptr,
    .snapshot = nullptr,
    .revertSnapshot = nullptr,
    .unused32 = nullptr,
    .unused33 = nullptr,
    .getAllocatedChunks = nullptr,
    .diffAllocatedChunks = nullptr,
    .unused36 = nullptr,
    .unused37 = nullptr,
    .clone = nullptr,
    .objectIDForPath = nullptr,
    .slot40 = nullptr,
    .unused41 = nullptr,
    .getBlockSize = nullptr,
    .getMaxSize = nullptr,
    .slot44 = nullptr,
    .slot45 = nullptr,
    .setOpenFlags = nullptr,
    .uriForName = nullptr,
    .finalizeCreate = nullptr,
    .glidraHintBegin = nullptr,
    .unused50 = nullptr,
    .glidraHintComplete = nullptr,
    .err2MsgString = EncFileBEErr2MsgString,
    .slot53 = nullptr,
    .unused54 = {},
    .setInnerHandle = nullptr,
    .getInnerHandle = nullptr,
    .unused61 = nullptr,
};

const char *const kEncFileCaps[] = {"namespaceFileNeeded", nullptr};

}  // namespace

const ObjLibBEDesc objLibEncFileBE = {
    .name = "encfile",
    .ops = &kEncFileOps,
    .capabilities = kEncFileCaps,
    .unused = nullptr,
    .classes = nullptr,
};

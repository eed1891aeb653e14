/*
 * The plain-file back end ("file", type 1): an object is a host file named by its path, and all
 * I/O goes through the I/O manager its opener names ("Simple" by default). An object opened
 * without I/O holds no manager handle and serves only close; the calls that need the open file
 * refuse it with 9 instead of handing the manager a NULL handle.
 */
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "aiomgr/aioMgr.h"
#include "file/file.h"
#include "file/fileIO.h"
#include "log/log.h"
#include "misc/spareBlock.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "objlib/objLibBackend.h"
#include "objlib/objLibInt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kTwoTiB = 2199023255552ull;
constexpr uint64_t kLargestObject = kTwoTiB - 512;

struct FileBEObject {
  ObjLibBEObject head;
  AIOHandle *aio; /* NULL when opened without I/O */
  char *path;
};

FileBEObject *AsFile(ObjLibBEObject *object) {
  return reinterpret_cast<FileBEObject *>(object);
}

/* A plain success, every transfer's usual answer, needs no call. */
ObjLibError FromAio(AIOMgrError err) {
  return err == AIOMGR_SUCCESS ? OBJLIB_SUCCESS : ObjLib_MakeError(OBJLIB_AIOMGR, err);
}

/* What a request with a callback keeps while its manager holds it (a spare block). */
struct KeptCallback {
  ObjLibCompletionFn callback;
  void *callbackData;
};

void KeptCallbackDone(void *data, uint32_t tag, uint64_t bytes, AIOMgrError result) {
  KeptCallback kept = *static_cast<KeptCallback *>(data);
  SpareBlock_Free(data);
  kept.callback(kept.callbackData, tag, bytes, FromAio(result));
}

/*
 * Hands a request to the manager through `submit`(routine, data), wrapping the caller's callback
 * when there is one. OBJLIB_ASYNC when the manager completed it through the callback; otherwise
 * the converted result, and the kept record is freed. `failed` logs a failure.
 */
template <typename Submit, typename Failed>
ObjLibError SubmitToManager(ObjLibCompletionFn callback, void *callbackData, Submit submit,
                            Failed failed) {
  KeptCallback *kept = nullptr;
  if (callback != nullptr) {
    kept = static_cast<KeptCallback *>(SpareBlock_Alloc(sizeof(KeptCallback)));
    *kept = {callback, callbackData};
  }
  AIOMgrError result = submit(kept != nullptr ? KeptCallbackDone : nullptr, kept);
  if (kept != nullptr) {
    if (result == AIOMGR_ERROR_ASYNC) {
      return OBJLIB_ASYNC;
    }
    SpareBlock_Free(kept);
  }
  if (!AIOMGR_ERROR_IS_SUCCESS(result)) {
    failed(result);
  }
  return FromAio(result);
}

ObjLibError FileBECreate(ObjLibCreateParams *params) {
  if (params->extParams->extText != nullptr) {
    return OBJLIB_UNSUPPORTED;
  }
  if (params->objectID == nullptr) {
    return OBJLIB_INVALID;
  }
  /* The requested size is not applied: a new plain file is empty. The mode has no effect on
   * this platform's files. */
  FileIODesc fd;
  FileIO_ResetDesc(&fd);
  FileIOStatus status = FileIO_OpenPath(&fd, params->objectID, params->access,
                                        static_cast<FileIOOpenAction>(params->openAction));
  if (status != FILEIO_SUCCESS) {
    LogInfo("OBJLIB-FILEBE : Error creating file '%s': %d (%s).\n", params->objectID, status,
            FileIO_ResultText(status));
    return ObjLib_MakeErrorFromFileIO(status);
  }
  status = FileIO_CloseDesc(&fd);
  if (status != FILEIO_SUCCESS) {
    LogInfo("OBJLIB-FILEBE : Failed to close the file '%s' (%d)", params->objectID, status);
    return ObjLib_MakeErrorFromFileIO(status);
  }
  return OBJLIB_SUCCESS;
}

ObjLibError FileBEOpen(const ObjLibOpenParams *params, uint32_t recordSize,
                       ObjLibBEObject **object) {
  AIOHandle *aio = nullptr;
  uint32_t openFlags = params->flags;
  if ((params->flags & OBJLIB_OPEN_NO_IO) == 0) {
    AIOMgrError err = AIOMgr_OpenWithRetry(&aio, params->objectID, params->flags,
                                           static_cast<int32_t>(params->openAction),
                                           params->ioMgrName, params->lockRetries);
    if (!AIOMGR_ERROR_IS_SUCCESS(err)) {
      LogInfo("OBJLIB-FILEBE : %s: can't open '%s' : %s (%I64u).\n", __func__, params->objectID,
              AIOMgr_Err2String(err), err);
      return FromAio(err);
    }
    uint32_t reported = 0;
    err = AIOMgr_GetOpenFlags(aio, &reported);
    if (!AIOMGR_ERROR_IS_SUCCESS(err)) {
      LogInfo("OBJLIB-FILEBE : %s: can't get the open flags '%s' : %s (%I64u).\n", __func__,
              params->objectID, AIOMgr_Err2String(err), err);
      AIOMgr_Close(aio);
      return FromAio(err);
    }
    if (reported != 0) {
      openFlags = reported;
    }
  }
  FileBEObject *file = reinterpret_cast<FileBEObject *>(
      ObjLibBENewObject(&objLibFileBE, sizeof(FileBEObject), recordSize, openFlags));
  file->aio = aio;
  file->path = Util_MustStrdup(params->objectID);
  *object = &file->head;
  return OBJLIB_SUCCESS;
}

ObjLibError FileBEClose(ObjLibBEObject *object) {
  FileBEObject *file = AsFile(object);
  AIOMgrError err = AIOMGR_ERROR_SUCCESS;
  if (file->aio != nullptr) {
    err = AIOMgr_Close(file->aio);
    if (!AIOMGR_ERROR_IS_SUCCESS(err)) {
      LogInfo("OBJLIB-FILEBE : %s: could not close handle: %I64u\n", __func__, err);
    }
  }
  free(file->path);
  free(file);
  return FromAio(err);
}

ObjLibError FileBEFullPath(const char *objectID, char **path) {
  *path = File_FullPath(objectID);
  return *path != nullptr ? OBJLIB_SUCCESS : OBJLIB_INVALID;
}

ObjLibError FileBEUnlink(const char *objectID, uint32_t, const char *) {
  if (File_RemoveFile(objectID) == 0) {
    return OBJLIB_SUCCESS;
  }
  /* The generic status reads the last error and stays a failure when it is 0. */
  ObjLibError err = ObjLib_MakeErrorFromFileIO(FILEIO_ERROR);
  LogInfo("OBJLIB-FILEBE :%s : Failed to unlink the file '%s' : %I64u\n", __func__, objectID, err);
  return err;
}

ObjLibError FileBEQueue(ObjLibBEObject *object, const ObjLibIORequest *request) {
  FileBEObject *file = AsFile(object);
  if (file->aio == nullptr) {
    return OBJLIB_INVALID;
  }
  return SubmitToManager(
      request->callback, request->callbackData,
      [&](AIOMgrCallback routine, void *kept) {
        return AIOMgr_Queue(file->aio, request->entries, request->numEntries, request->write != 0,
                            request->offset, request->length, request->tag, routine, kept);
      },
      [&](AIOMgrError err) {
        LogInfo("OBJLIB-FILEBE : %s: could not queue the operation on '%s' : %s (%I64u)\n",
                "FileBEQueue", file->path, AIOMgr_Err2String(err), err);
      });
}

ObjLibError FileBEIoctl(ObjLibBEObject *object, const ObjLibIoctlRequest *request) {
  FileBEObject *file = AsFile(object);
  if (file->aio == nullptr) {
    return OBJLIB_INVALID;
  }
  return SubmitToManager(
      request->callback, request->callbackData,
      [&](AIOMgrCallback routine, void *kept) {
        return AIOMgr_IoctlWithCallback(file->aio, request->code, request->inBuf, request->inSize,
                                        request->outBuf, request->outSize, request->bytesReturned,
                                        request->tag, routine, kept);
      },
      [&](AIOMgrError err) {
        LogInfo("OBJLIB-FILEBE : %s: ioctl operation failed on '%s' : %s (%I64u)\n", "FileBEIoctl",
                file->path, AIOMgr_Err2String(err), err);
      });
}

uint8_t FileBEWait(ObjLibBEObject *object, uint32_t arg1, uint64_t arg2) {
  FileBEObject *file = AsFile(object);
  return file->aio != nullptr && AIOMgr_Wait(file->aio, arg1, arg2) ? 1 : 0;
}

ObjLibError FileBETruncate(ObjLibBEObject *object, uint64_t size, void *) {
  FileBEObject *file = AsFile(object);
  if (file->aio == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError err = FromAio(AIOMgr_SetSize(file->aio, size));
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-FILEBE : %s: could not truncate the file '%s' : (%I64u)\n", __func__,
            file->path, err);
  }
  return err;
}

ObjLibError FileBEGetAllocSize(ObjLibBEObject *object, uint32_t, ObjLibSizeInfo *sizeInfo) {
  FileBEObject *file = AsFile(object);
  *sizeInfo = {};
  if (file->aio == nullptr) {
    return OBJLIB_INVALID;
  }
  ObjLibError err =
      FromAio(AIOMgr_GetAllocSizes(file->aio, &sizeInfo->logicalSize, &sizeInfo->allocatedSize));
  if (!ObjLib_IsSuccess(err)) {
    LogInfo("OBJLIB-FILEBE : %s: could not get size for '%s' : (%I64u)\n", __func__, file->path,
            err);
  }
  return err;
}

ObjLibError FileBEGetAllocSizeByPath(const char *objectID, uint32_t, ObjLibSizeInfo *sizeInfo) {
  *sizeInfo = {};
  FileIOStatus status =
      FileIO_QuerySizesByPath(objectID, &sizeInfo->logicalSize, &sizeInfo->allocatedSize);
  if (status != FILEIO_SUCCESS) {
    LogInfo("OBJLIB-FILEBE : %s: could not get size for '%s' : %d\n", __func__, objectID, status);
    return ObjLib_MakeErrorFromFileIO(status);
  }
  return OBJLIB_SUCCESS;
}

ObjLibError FileBESetAllocSize(ObjLibBEObject *object, uint64_t size, ObjLibCompletionFn callback,
                               void *callbackData) {
  FileBEObject *file = AsFile(object);
  if (file->aio == nullptr) {
    return OBJLIB_INVALID;
  }
  return SubmitToManager(
      callback, callbackData,
      [&](AIOMgrCallback routine, void *kept) {
        return AIOMgr_SetAllocSize(file->aio, size, routine, kept);
      },
      [&](AIOMgrError err) {
        LogInfo("OBJLIB-FILEBE : %s: could not set alloc size (%I64u)\n", "FileBESetAllocSize",
                err);
      });
}

ObjLibError FileBESupportsSize(const char *objectID, uint64_t size) {
  return File_SupportsFileSize(objectID, size) ? OBJLIB_SUCCESS : OBJLIB_UNSUPPORTED;
}

ObjLibError FileBEIsAsync(ObjLibBEObject *object, bool *isAsync) {
  FileBEObject *file = AsFile(object);
  if (file->aio == nullptr) {
    return OBJLIB_INVALID;
  }
  *isAsync = AIOMgr_IsAsync(file->aio);
  return OBJLIB_SUCCESS;
}

ObjLibError FileBESync(ObjLibBEObject *object) {
  FileBEObject *file = AsFile(object);
  if (file->aio == nullptr) {
    return OBJLIB_INVALID;
  }
  AIOMgrError result = AIOMgr_Sync(file->aio);
  if (!AIOMGR_ERROR_IS_SUCCESS(result)) {
    LogInfo("OBJLIB-FILEBE :Failed to sync '%s': %s (%I64u).\n", file->path,
            AIOMgr_Err2String(result), result);
  }
  return FromAio(result);
}

ObjLibError FileBEForceSyncMode(ObjLibBEObject *object, uint8_t on) {
  FileBEObject *file = AsFile(object);
  if (file->aio == nullptr) {
    return OBJLIB_INVALID;
  }
  AIOMgr_SetSyncMode(file->aio, on != 0);
  return OBJLIB_SUCCESS;
}

bool FileBEExists(const char *objectID) {
  return File_PathExists(objectID);
}

ObjLibError FileBEAcceptParamKind(const void *, int32_t kind, char **) {
  return kind == 1 ? OBJLIB_SUCCESS : OBJLIB_UNSUPPORTED;
}

ObjLibError FileBEObjectIDForPath(const char *objectID, void *, char **out) {
  *out = Util_MustStrdup(objectID);
  return OBJLIB_SUCCESS;
}

ObjLibError FileBESlot40() {
  return OBJLIB_SUCCESS;
}

ObjLibError FileBEGetBlockSize(ObjLibBEObject *, uint64_t *) {
  return OBJLIB_UNSUPPORTED;
}

ObjLibError FileBEGetMaxSize(const char *objectID, uint64_t *storageMax, uint64_t *objectMax) {
  /* The file library answers true even when it knows no limit for the file system; it then
   * leaves the maximum untouched, and 0 must not pass for a limit. */
  uint64_t fsMax = 0;
  if (!File_GetMaxFileSize(objectID, &fsMax) || fsMax == 0) {
    return OBJLIB_UNKNOWN;
  }
  *storageMax = fsMax;
  if (fsMax > kTwoTiB) {
    /* 100/101 of the limit without overflowing 64 bits. */
    uint64_t share = fsMax / 101 * 100 + fsMax % 101 * 100 / 101;
    *objectMax = share > kLargestObject ? share : kLargestObject;
  } else {
    *objectMax = fsMax < kLargestObject ? fsMax : kLargestObject;
  }
  return OBJLIB_SUCCESS;
}

const char *const kFileCaps[] = {"namespaceFileNeeded", nullptr};

const ObjLibBEOps kFileOps = {
    .init = nullptr,
    .exit = nullptr,
    .create = FileBECreate,
    .openObject = FileBEOpen,
    .close = FileBEClose,
    .getOpenFlags = ObjLibBEGetOpenFlags,
    .fullPath = FileBEFullPath,
    .unlinkObject = FileBEUnlink,
    .queue = FileBEQueue,
    .ioctl = FileBEIoctl,
    .wait = FileBEWait,
    .truncate = FileBETruncate,
    .truncateByObjID = nullptr,
    .getAllocSize = FileBEGetAllocSize,
    .getAllocSizeByPath = FileBEGetAllocSizeByPath,
    .setAllocSize = FileBESetAllocSize,
    .supportsSize = FileBESupportsSize,
    .unused17 = nullptr,
    .isAsync = FileBEIsAsync,
    .sync = FileBESync,
    .forceSyncMode = FileBEForceSyncMode,
    .exists = FileBEExists,
    .getRenameFileSet = nullptr,
    .createExtParams = nullptr,
    .getExtParams = nullptr,
    .copyExtParams = nullptr,
    .cloneExtParams = nullptr,
    .acceptParamKind = FileBEAcceptParamKind,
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
    .objectIDForPath = FileBEObjectIDForPath,
    .slot40 = FileBESlot40,
    .unused41 = nullptr,
    .getBlockSize = FileBEGetBlockSize,
    .getMaxSize = FileBEGetMaxSize,
    .slot44 = nullptr,
    .slot45 = nullptr,
    .setOpenFlags = nullptr,
    .uriForName = nullptr,
    .finalizeCreate = nullptr,
    .glidraHintBegin = nullptr,
    .unused50 = nullptr,
    .glidraHintComplete = nullptr,
    .err2MsgString = nullptr,
    .slot53 = nullptr,
    .unused54 = {},
    .setInnerHandle = nullptr,
    .getInnerHandle = nullptr,
    .unused61 = nullptr,
};

}  // namespace

const ObjLibBEDesc objLibFileBE = {
    .name = "file",
    .ops = &kFileOps,
    .capabilities = kFileCaps,
    .unused = nullptr,
    .classes = nullptr,
};

/*
 * The object-descriptor NFC file type: objects of the object library, named by plain paths,
 * object URIs or object descriptor files (which are created, opened and deleted as descriptors),
 * streamed as their bytes. Composite errors carry the object library's error above
 * NFC_OBJECT_ERROR: its code in bits 8-15, its detail from bit 16.
 */
#include <cstdlib>
#include <cstring>

#include "file/fileIO.h"
#include "misc/util.h"
#include "nfclib/nfcFile.h"
#include "objlib/objDescLib.h"
#include "objlib/objLib.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kCreateMode = 0600;
constexpr uint32_t kWriteAccess = 0x2;
constexpr uint32_t kOverwriteAction = 0x4;
constexpr uint64_t kBadAllocationError = 2333;

struct NfcFileObjDesc {
  ObjLibHandle object;
  char *name;
  uint64_t size;
  uint64_t offset; /* of the stream */
  ObjLibError lastError;
};

NfcFileObjDesc *ObjOf(void *handle) {
  return static_cast<NfcFileObjDesc *>(handle);
}

uint64_t Composite(ObjLibError error) {
  if (ObjLib_IsSuccess(error)) {
    return NFC_SUCCESS;
  }
  return (uint64_t{ObjLibError_Code(error)} << 8) | (error & ~uint64_t{0xffff}) |
         NFC_OBJECT_ERROR;
}

NfcErr SystemToNfc(uint64_t osError) {
  switch (osError) {
    case 2:
    case 3:
      return NFC_FILE_MISSING;
    case 5:
      return NFC_NO_PERMISSION;
    case 80:
      return NFC_PATH_EXISTS;
    case 112:
      return NFC_NO_DISKSPACE;
    case 160:
      return NFC_INVALID_ARGUMENT;
    default:
      return NFC_OBJDESC_ERROR;
  }
}

NfcErr ObjLibToNfc(ObjLibError error) {
  uint64_t detail = ObjLibError_Detail(error);
  switch (ObjLib_ErrCode(error)) {
    case 0:
      return NFC_SUCCESS;
    case 1:
      switch (detail) {
        case 0:
          return NFC_SUCCESS;
        case 2:
        case 3:
        case 11:
          return NFC_NO_PERMISSION;
        case 9:
          return NFC_INVALID_REQUEST;
        default:
          return NFC_OBJDESC_ERROR;
      }
    case 2:
    case 3:
      return NfcFile_FileIOToNfc(static_cast<uint32_t>(detail));
    case 4:
      return SystemToNfc(detail);
    case 5:
    case 6:
    case 11:
    case 13:
    case 25:
      return NFC_INVALID_REQUEST;
    case 7:
      return NFC_NO_PERMISSION;
    case 9:
      return NFC_INVALID_ARGUMENT;
    case 12:
      return NFC_NOT_SUPPORTED;
    case 14:
      return NFC_CANCELLED;
    default:
      return NFC_OBJDESC_ERROR;
  }
}

NfcErr Fail(NfcFileObjDesc *obj, ObjLibError error, uint64_t *out) {
  if (obj != nullptr) {
    obj->lastError = error;
  }
  NfcFileSetError(out, Composite(error));
  return ObjLibToNfc(error);
}

/* The object library's allocation kind of an allocation choice (1, 3, 4, 5); 0 for any other. */
uint32_t AllocationKind(uint32_t allocType) {
  switch (allocType) {
    case 1:
      return 4;
    case 3:
      return 3;
    case 4:
      return 2;
    case 5:
      return 1;
    default:
      return 0;
  }
}

NfcErr CreateObject(const char *name, const NfcFileOpenParams *params, bool overwrite,
                    uint64_t *error) {
  static const char kFn[] = "NfcFileObjDescCreate";
  if (AllocationKind(params->allocType) == 0) {
    NfcLog_Error("%s: Invalid allocation type specified\n", kFn);
    NfcFileSetError(error, kBadAllocationError);
    return NFC_INVALID_ARGUMENT;
  }
  ObjLibError result = OBJLIB_SUCCESS;
  if (ObjDescLib_IsObjDescPath(name)) {
    uint32_t objClass = ObjDescLib_GetObjClassFromPath(name);
    result = ObjDescLib_Create(name, params->policy, objClass, 0, params->size);
    if (result == ObjLib_MakeErrorFromFileIO(FILEIO_EXISTS) && overwrite) {
      ObjDescLib_Unlink(name, true, nullptr);
      result = ObjDescLib_Create(name, params->policy, objClass, 0, params->size);
    }
    if (!ObjLib_IsSuccess(result)) {
      NfcLog_Error("%s: Failed to create descriptor '%s': %s (%I64x)\n", kFn, name,
                   ObjLib_Err2String(result), result);
    }
    return Fail(nullptr, result, error);
  }
  /* The object library takes no allocation kind yet: the choice is only checked. */
  ObjLibExtParams *ext = nullptr;
  result = ObjLib_CreateExtParams(nullptr, ObjLib_GetBETypeOfURI(name), 0, 0, params->policy,
                                  nullptr, &ext);
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to set create params for '%s': %s (%I64x)\n", kFn, name,
                 ObjLib_Err2String(result), result);
    return Fail(nullptr, result, error);
  }
  ObjLibCreateParams create = {};
  create.objectID = Util_MustStrdup(name);
  create.size = params->size;
  create.openAction = overwrite ? FILEIO_OPEN_CREATE_EMPTY : FILEIO_OPEN_CREATE_SAFE;
  create.access = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
  create.mode = kCreateMode;
  create.extParams = ext;
  result = ObjLib_Create(&create);
  free(create.objectID);
  ObjLib_FreeExtParams(&ext);
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to create file '%s': %s (%I64x)\n", kFn, name,
                 ObjLib_Err2String(result), result);
  }
  return Fail(nullptr, result, error);
}

NfcErr NfcFileObjDescOpen(const char *name, NfcFileOpenParams *params, void **handle,
                          char **storedName, uint64_t *error) {
  static const char kFn[] = "NfcFileObjDescOpen";
  uint32_t access = FILEIO_OPEN_ACCESS_READ | (params->writeSide ? FILEIO_OPEN_ACCESS_WRITE : 0);
  bool create = params->writeSide || params->size != 0;
  bool overwrite = (params->flags & NFC_CONV_OVERWRITE) != 0;
  if (params->openArg != nullptr) {
    uint64_t raw = *static_cast<const uint64_t *>(params->openArg);
    uint32_t rawAccess = static_cast<uint32_t>(raw);
    uint32_t action = static_cast<uint32_t>(raw >> 32);
    NfcLog_Debug("%s: Using RAW file open flags (access=%x action=%x).\n", kFn, rawAccess, action);
    access = (rawAccess & kWriteAccess) != 0 ? rawAccess : rawAccess & ~FILEIO_OPEN_ACCESS_WRITE;
    create = action != 0;
    overwrite = overwrite || (action & kOverwriteAction) != 0;
  }
  if (create) {
    NfcErr made = CreateObject(name, params, overwrite, error);
    if (made != NFC_SUCCESS) {
      return made;
    }
  }
  ObjLibHandle object = 0;
  ObjLibError result;
  if (ObjDescLib_IsObjDescPath(name)) {
    result = ObjDescLib_Open(name, access, &object);
  } else {
    ObjLibOpenParams request = {};
    request.objectID = name;
    request.flags = access;
    request.openAction = FILEIO_OPEN;
    result = ObjLib_Open(&request, &object);
  }
  uint64_t size = params->size;
  if (ObjLib_IsSuccess(result) && !params->writeSide) {
    result = ObjLib_GetSize(object, &size);
    if (!ObjLib_IsSuccess(result)) {
      ObjLib_Close(&object);
    }
  }
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to open object '%s': %s (%I64x)\n", kFn, name,
                 ObjLib_Err2String(result), result);
    return Fail(nullptr, result, error);
  }
  auto *obj = static_cast<NfcFileObjDesc *>(Util_MustCalloc(1, sizeof(NfcFileObjDesc)));
  obj->object = object;
  obj->name = Util_MustStrdup(name);
  obj->size = size;
  if (storedName != nullptr) {
    *storedName = params->writeSide ? Util_MustStrdup(name) : nullptr;
  }
  *handle = obj;
  NfcFileSetError(error, NFC_SUCCESS);
  return NFC_SUCCESS;
}

NfcErr NfcFileObjDescClose(void *handle, uint64_t *error) {
  NfcFileObjDesc *obj = ObjOf(handle);
  ObjLibError result = ObjLib_Close(&obj->object);
  free(obj->name);
  free(obj);
  return Fail(nullptr, result, error);
}

int64_t NfcFileObjDescRead(void *handle, void *buffer, size_t size) {
  NfcFileObjDesc *obj = ObjOf(handle);
  uint64_t length = obj->size - obj->offset < size ? obj->size - obj->offset : size;
  if (length == 0) {
    return 0;
  }
  ObjLibError result = ObjLib_Read(obj->object, buffer, length, obj->offset);
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to read object '%s' @%I64u, %I64u bytes: %s (%I64x)\n",
                 "NfcFileObjDescRead", obj->name, obj->offset, length, ObjLib_Err2String(result),
                 result);
    obj->lastError = result;
    return -1;
  }
  obj->offset += length;
  return static_cast<int64_t>(length);
}

int64_t NfcFileObjDescWrite(void *handle, const void *buffer, size_t size,
                            const NfcProgressCallback *) {
  NfcFileObjDesc *obj = ObjOf(handle);
  ObjLibError result = ObjLib_Write(obj->object, buffer, size, obj->offset);
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to write object '%s' @%I64u, %I64u bytes: %s (%I64x)\n",
                 "NfcFileObjDescWrite", obj->name, obj->offset, static_cast<uint64_t>(size),
                 ObjLib_Err2String(result), result);
    obj->lastError = result;
    return -1;
  }
  obj->offset += size;
  return static_cast<int64_t>(size);
}

/* A positioned transfer in flight. */
struct ObjDescIO {
  NfcFileObjDesc *obj;
  bool read;
  uint64_t offset;
  uint64_t length;
  IOVecEntry entry;
  NfcFileDoneFn done;
  void *data;
};

void NfcFileObjDescIOCompl(void *data, uint32_t, uint64_t, ObjLibError result) {
  auto *io = static_cast<ObjDescIO *>(data);
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to %s object @%I64u, %I64u bytes: %s (%I64x)\n",
                 "NfcFileObjDescIOCompl", io->read ? "read" : "write", io->offset, io->length,
                 ObjLib_Err2String(result), result);
    io->obj->lastError = result;
  }
  NfcFileDoneFn done = io->done;
  void *doneData = io->data;
  free(io);
  done(doneData, ObjLibToNfc(result), Composite(result));
}

void Positioned(NfcFileObjDesc *obj, bool read, void *buffer, size_t length, uint64_t offset,
                NfcFileDoneFn done, void *data) {
  auto *io = static_cast<ObjDescIO *>(Util_MustMalloc(sizeof(ObjDescIO)));
  *io = {obj, read, offset, length, {buffer, length}, done, data};
  ObjLibIORequest request = {};
  request.entries = &io->entry;
  request.numEntries = 1;
  request.write = read ? 0 : 1;
  request.offset = offset;
  request.length = length;
  request.callback = NfcFileObjDescIOCompl;
  request.callbackData = io;
  ObjLibError result = ObjLib_Queue(obj->object, &request);
  if (result != OBJLIB_ASYNC) {
    NfcFileObjDescIOCompl(io, 0, 0, result);
  }
}

void NfcFileObjDescPread(void *handle, void *buffer, size_t length, uint64_t offset,
                         NfcFileDoneFn done, void *data) {
  Positioned(ObjOf(handle), true, buffer, length, offset, done, data);
}

void NfcFileObjDescPwrite(void *handle, const void *buffer, size_t length, uint64_t offset,
                          NfcFileDoneFn done, void *data) {
  Positioned(ObjOf(handle), false, const_cast<void *>(buffer), length, offset, done, data);
}

NfcErr NfcFileObjDescSync(void *handle, uint64_t *error) {
  NfcFileObjDesc *obj = ObjOf(handle);
  ObjLibError result = ObjLib_Sync(obj->object);
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to sync file '%s': %s (%I64x)", "NfcFileObjDescSync", obj->name,
                 ObjLib_Err2String(result), result);
    return Fail(obj, result, error);
  }
  return Fail(nullptr, result, error);
}

NfcErr NfcFileObjDescSize(void *handle, uint64_t *size, uint64_t *stored, uint64_t *error) {
  NfcFileObjDesc *obj = ObjOf(handle);
  ObjLibError result = ObjLib_GetSize(obj->object, size);
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to get object size '%s': %s (%I64x)", "NfcFileObjDescSize",
                 obj->name, ObjLib_Err2String(result), result);
    return Fail(obj, result, error);
  }
  if (stored != nullptr) {
    *stored = *size;
  }
  return Fail(nullptr, result, error);
}

int32_t NfcFileObjDescProgress(void *handle) {
  NfcFileObjDesc *obj = ObjOf(handle);
  return NfcFile_Percent(obj->offset, obj->size);
}

const char *NfcFileObjDescErrorText(uint64_t error) {
  return ObjLib_Err2String((error >> 8 & 0xff) | (error & ~uint64_t{0xffff}));
}

const char *NfcFileObjDescLastErrorText(void *handle, uint64_t *error) {
  if (handle == nullptr) {
    return "File not open";
  }
  ObjLibError last = ObjOf(handle)->lastError;
  NfcFileSetError(error, Composite(last));
  return ObjLib_Err2String(last);
}

NfcErr NfcFileObjDescRemove(const char *name, uint64_t *error) {
  ObjLibError result = ObjDescLib_IsObjDescPath(name) ? ObjDescLib_Unlink(name, false, nullptr)
                                                      : ObjLib_Unlink(name, 0, nullptr);
  if (!ObjLib_IsSuccess(result)) {
    NfcLog_Error("%s: Failed to unlink object '%s': '%s' (%I64x)\n", "NfcFileObjDescRemove", name,
                 ObjLib_Err2String(result), result);
  }
  return Fail(nullptr, result, error);
}

NfcErr NfcFileObjDescFileInfo(void *handle, NfcFileInfo *info) {
  return NfcFileObjDescSize(handle, &info->size, nullptr, nullptr);
}

NfcErr NfcFileObjDescClone(void *handle, const char *target, const NfcFileOpenParams *params,
                           const NfcProgressCallback *progress, uint64_t *error) {
  return NfcFile_CopyThrough(&nfcFileObjDescOps, handle, target, params, progress, error);
}

void *NfcFileObjDescNativeHandle(void *handle) {
  return &ObjOf(handle)->object;
}

NfcErr NfcFileObjDescLastError(void *handle) {
  return ObjLibToNfc(ObjOf(handle)->lastError);
}

NfcErr NfcFileObjDescCreate(const char *name, const NfcFileOpenParams *params, uint64_t *error) {
  return CreateObject(name, params, (params->flags & NFC_CONV_OVERWRITE) != 0, error);
}

}  // namespace

/* The allocation maps, their difference and the migration hints are not reached yet. */
const NfcFileOps nfcFileObjDescOps = {
    .openFile = NfcFileObjDescOpen,
    .close = NfcFileObjDescClose,
    .read = NfcFileObjDescRead,
    .write = NfcFileObjDescWrite,
    .pread = NfcFileObjDescPread,
    .pwrite = NfcFileObjDescPwrite,
    .sync = NfcFileObjDescSync,
    .size = NfcFileObjDescSize,
    .progress = NfcFileObjDescProgress,
    .lastErrorText = NfcFileObjDescLastErrorText,
    .remove = NfcFileObjDescRemove,
    .fileInfo = NfcFileObjDescFileInfo,
    .clone = NfcFileObjDescClone,
    .nativeHandle = NfcFileObjDescNativeHandle,
    .errorText = NfcFileObjDescErrorText,
    .lastError = NfcFileObjDescLastError,
    .finish = NfcFileNothingToDo,
    .prepareBindingChange = NfcFileNotSupported,
    .create = NfcFileObjDescCreate,
    .unused19 = NfcFileNotSupported,
    .unused20 = NfcFileNotSupported,
    .unused21 = NfcFileNotSupported,
    .allocatedChunks = NfcFileNotSupported,
    .dbSet = NfcFileNotSupported,
    .dbGet = NfcFileNotSupported,
    .dbEnum = NfcFileNotSupported,
    .diffChunks = NfcFileNotSupported,
};

/*
 * Flat extents: open, close, I/O and information, and the "flat" table. A physical drive's
 * volumes that meet the extent stay locked and dismounted from open to close.
 */
#include "kestor/flatExtentInt.h"

#include <cstdlib>
#include <cstring>

#include "crypto/cryptoDataKey.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorEncryptedIO.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kNoLengthCheck = 0x400;

FlatExtent *FlatOf(ExtentHeader *extent) {
  return reinterpret_cast<FlatExtent *>(extent);
}

uint16_t DriveNumberOf(const char *name) {
  size_t digits = strlen(name);
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') {
    digits--;
  }
  return static_cast<uint16_t>(WinCrt_strtoul(name + digits, nullptr, 10));
}

/* Whether the object says it is not asynchronous; an open handle that cannot say is taken as
 * asynchronous. */
bool IsSynchronous(ObjLibHandle handle) {
  bool async = true;
  return handle != 0 && ObjLib_IsSuccess(ObjLib_IsHandleAsync(handle, &async)) && !async;
}

/* Opens the object, falling back once from the unbuffered manager to the buffered one. */
KestorError OpenObject(const char *name, uint32_t objFlags, uint32_t openFlags, const char *dir,
                       ObjLibHandle *handle, const char **reason) {
  const char *manager = (openFlags & OPEN_BUFFERED) != 0 ? kestorSettings.bufferedIOManager
                                                         : kestorSettings.unbufferedIOManager;
  for (;;) {
    ObjLibOpenParams params = {};
    params.objectID = name;
    params.flags = objFlags;
    params.openAction = FILEIO_OPEN;
    params.lockRetries = FlatExtentLockRetries(openFlags);
    params.ioMgrName = manager;
    params.baseDir = dir;
    ObjLibError error = ObjLib_Open(&params, handle);
    if (ObjLib_IsSuccess(error)) {
      return KESTOR_SUCCESS;
    }
    uint32_t code = ObjLibError_Code(error);
    uint64_t detail = ObjLibError_Detail(error);
    if (code == OBJLIB_AIOMGR && detail == 5) {
      LogInfo("KESTOR-FLAT  : aiomgr '%s' not registered\n", manager);
      *reason = "aiomgr not registered";
      return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
    }
    if ((code == OBJLIB_FILEIO && detail == 7) ||
        strcmp(manager, kestorSettings.bufferedIOManager) == 0) {
      *reason = "ObjLib_Open failed";
      return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
    }
    LogInfo("KESTOR-FLAT  : Opening unbuffered failed; trying Simple\n");
    manager = kestorSettings.bufferedIOManager;
  }
}

KestorError FlatExtentOpen(const ExtentOpenParams *params, const char *extentText,
                           const char *descBasePath, size_t callerAreaSize, CryptoDataKey *dataKey,
                           ExtentHeader **out) {
  char *fileName = nullptr;
  uint64_t offset = 0;
  KestorError error =
      FlatExtentParseExtentLine(extentText, descBasePath, &fileName, &offset, params->flags);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-FLAT  : %s: FlatExtentParseExtentLine failed: extentLine \"%s\", "
            "descBasePath \"%s\": %s.\n",
            "FlatExtentOpen", extentText, descBasePath, Kestor_ErrorText(error));
    LogInfo("KESTOR-FLAT  : \"%s\" : failed to %s (%d): %s.\n", extentText, "parse",
            static_cast<int32_t>(error), "");
    return error;
  }
  uint64_t numSectors = params->numSectors;
  bool isDrive = Kestor_IsPhysicalDrivePath(fileName);
  ObjLibHandle handle = 0;
  W32UtilDismountHandle *dismount = nullptr;
  const char *reason = "";
  if (!isDrive || (params->flags & OPEN_NOIO) == 0) {
    uint32_t objFlags = KestorOpenFlagsToObjFlags(params->flags) | FILEIO_OPEN_ACCESS_READ;
    if (params->access == DESCRIPTOR_ACCESS_RDONLY) {
      objFlags &= ~FILEIO_OPEN_ACCESS_WRITE;
    }
    objFlags &= ~OBJLIB_OPEN_NO_IO;
    if (isDrive &&
        !W32Util_DismountVolumes(DriveNumberOf(fileName), offset * 512, numSectors * 512,
                                 &dismount)) {
      LogWarning("KESTOR-FLAT  : Open: Failed to dismount physical drive %u. Perhaps its volumes "
                 "have open files on them?\n",
                 static_cast<uint32_t>(DriveNumberOf(fileName)));
      error = KESTOR_RAWDISKINUSE;
    }
    if (error == KESTOR_SUCCESS) {
      error = OpenObject(fileName, objFlags, params->flags, descBasePath, &handle, &reason);
    }
    uint64_t size = 0;
    if (error == KESTOR_SUCCESS && isDrive) {
      uint32_t logical = 0;
      uint32_t physical = 0;
      error = DeviceCreateHost_GetDriveFacts(handle, &size, &logical, &physical);
      if (error != KESTOR_SUCCESS) {
        reason = "Couldn't get device facts";
      }
    } else if (error == KESTOR_SUCCESS) {
      ObjLibError sizeError = ObjLib_GetSize(handle, &size);
      if (!ObjLib_IsSuccess(sizeError)) {
        error = Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(sizeError));
        reason = "Failed to get file size";
      }
    }
    if (error == KESTOR_SUCCESS && (params->flags & kNoLengthCheck) == 0 && size != 0 &&
        offset * 512 + numSectors * 512 > size) {
      error = KESTOR_INVALIDDISK;
      reason = "Size of extent in descriptor file larger than real size";
    }
    if (error != KESTOR_SUCCESS) {
      if (handle != 0) {
        ObjLib_Close(&handle);
      }
      if (dismount != nullptr) {
        W32Util_CloseDismountHandle(dismount);
      }
      LogInfo("KESTOR-FLAT  : \"%s\" : failed to %s (%d): %s.\n", fileName, "open",
              static_cast<int32_t>(error), reason);
      free(fileName);
      return error;
    }
    /* A line without a sector count takes the rest of the file behind the extent's offset. */
    if (numSectors == 0 && size / 512 >= offset) {
      numSectors = size / 512 - offset;
    }
  }
  ExtentHeader *extent =
      ExtentAllocRecord(sizeof(FlatExtent), callerAreaSize, &FlatExtentInterface, params);
  extent->params.numSectors = numSectors;
  FlatExtent *flat = FlatOf(extent);
  flat->handle = handle;
  flat->synchronous = IsSynchronous(handle);
  flat->dataKey = dataKey != nullptr ? CryptoDataKey_Ref(dataKey) : nullptr;
  flat->fileName = fileName;
  flat->descBasePath = Util_MustStrdup(descBasePath != nullptr ? descBasePath : "");
  flat->offset = offset;
  flat->length = numSectors * 512;
  flat->dismountHandle = dismount;
  *out = extent;
  return KESTOR_SUCCESS;
}

KestorError FlatExtentClose(ExtentHeader *extent) {
  FlatExtent *flat = FlatOf(extent);
  KestorError result = KESTOR_SUCCESS;
  if (flat->handle != 0) {
    ObjLibHandle handle = flat->handle;
    ObjLibError error = ObjLib_Close(&flat->handle);
    bool badHandleOnly =
        ObjLibError_Code(error) == OBJLIB_SYSTEM && ObjLibError_Detail(error) == 9;
    if (!ObjLib_IsSuccess(error) && !badHandleOnly) {
      LogInfo("KESTOR-FLAT  :%s: Failed to close objhandle %d: %s (%d)\n", "FlatExtentClose",
              static_cast<int32_t>(handle), ObjLib_Err2String(error),
              static_cast<int32_t>(ObjLibError_Detail(error)));
      result = Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
    }
  }
  CryptoDataKey_Release(flat->dataKey);
  if (flat->dismountHandle != nullptr) {
    W32Util_CloseDismountHandle(flat->dismountHandle);
  }
  free(flat->fileName);
  free(flat->descBasePath);
  ExtentFreeRecord(extent);
  return result;
}

KestorError FlatExtentDoRWv(ExtentHeader *extent, DiskChain *, IOVec *range,
                            KestorCompletion *completion, uint32_t) {
  FlatExtent *flat = FlatOf(extent);
  uint64_t start = static_cast<uint64_t>(range->startSector);
  /* Without a cipher a synchronous handle calls back before the queue call returns, so the
   * sub-request can live here. */
  bool inPlace = flat->synchronous && flat->dataKey == nullptr;
  DiskLinkInPlaceSubRequest here = {{range->numBytes, completion}, false};
  ObjLibCompletionFn done = inPlace ? DiskLinkInPlaceSubRequestDone : DiskLinkSubRequestDone;
  void *sub = inPlace ? static_cast<void *>(&here)
                      : static_cast<void *>(DiskLinkNewSubRequest(completion, range->numBytes));
  ObjLibError error = Kestor_EncryptedRWv(
      flat->dataKey, flat->handle, range->entries, range->numEntries, !range->read,
      (flat->offset + start) * 512, range->numBytes, done, sub,
      extent->params.firstSector + start);
  if (error != OBJLIB_ASYNC) {
    done(sub, 0, 0, error);
  }
  VERIFY(!inPlace || here.done);
  return KESTOR_ASYNC;
}

KestorError FlatExtentComposeExtentLine(const ExtentCreateParam *entry, const char *descBasePath,
                                        char **line) {
  const char *name = entry->objectName != nullptr ? entry->objectName : entry->backingFile;
  *line = FlatExtentComposeLine("FLAT ", name, descBasePath, entry->backingFileOffset, "\n");
  return KESTOR_SUCCESS;
}

char *FlatExtentComposeFileName(ExtentHeader *extent) {
  FlatExtent *flat = FlatOf(extent);
  return FlatExtentComposeLine("", flat->fileName, flat->descBasePath, flat->offset, "");
}

KestorError FlatExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  return ExtentNewFileInfo(extent, FlatOf(extent)->fileName, EXTENT_TYPE_FLAT, out);
}

KestorError FlatExtentSetFileName(ExtentHeader *extent, const ExtentInfo *info) {
  return ExtentTakeFileName(&FlatOf(extent)->fileName, info);
}

bool FlatExtentFlush(ExtentHeader *extent) {
  FlatExtent *flat = FlatOf(extent);
  return flat->handle != 0 && !flat->synchronous && ObjLib_Wait(flat->handle, 0, 0) != 0;
}

KestorError FlatExtentSetPerformanceHint(ExtentHeader *extent, uint32_t hint) {
  static const char kFn[] = "FlatExtentSetPerformanceHint";
  FlatExtent *flat = FlatOf(extent);
  ObjLibError error = OBJLIB_SUCCESS;
  if (hint == 2 || hint == 3) {
    error = ObjLib_ForceSyncMode(flat->handle, hint == 3 ? 1 : 0);
    flat->synchronous = IsSynchronous(flat->handle);
  } else if (hint == 5 && !Kestor_IsPhysicalDrivePath(flat->fileName)) {
    uint64_t size = 0;
    error = ObjLib_GetSize(flat->handle, &size);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-FLAT  : %s: failed to get size: %s (%I64u).\n", kFn,
              ObjLib_Err2String(error), error);
    } else if (size == 0) {
      error = ObjLib_Truncate(flat->handle, flat->length, nullptr);
      if (!ObjLib_IsSuccess(error)) {
        LogInfo("KESTOR-FLAT  : %s: failed to truncate: %s (%I64u).\n", kFn,
                ObjLib_Err2String(error), error);
      }
    }
  }
  return ObjLib_IsSuccess(error) ? KESTOR_SUCCESS
                                 : Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
}

KestorError FlatExtentSync(ExtentHeader *extent) {
  FlatExtent *flat = FlatOf(extent);
  if (flat->handle == 0) {
    return KESTOR_SUCCESS;
  }
  return Kestor_ObjLibErrorToKestor(ObjLib_Sync(flat->handle));
}

KestorError FlatExtentGetExtentSizes(ExtentHeader *extent, ExtentSizes *sizes) {
  uint64_t length = FlatOf(extent)->length;
  *sizes = {{length, length, length, 0}, 0};
  return KESTOR_SUCCESS;
}

KestorError FlatExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  FlatExtent *flat = FlatOf(extent);
  used->fileName = Util_MustStrdup(flat->fileName);
  used->bytes = flat->length;
  return KESTOR_SUCCESS;
}

}  // namespace

const ExtentInterface FlatExtentInterface = {
    .name = "flat",
    .Open = FlatExtentOpen,
    .Close = FlatExtentClose,
    .RWv = DefaultExtentRWv,
    .DoRWv = FlatExtentDoRWv,
    .CheckCreateParams = FlatExtentCheckCreateParams,
    .CheckSpace = FlatExtentAddSpaceNeeded,
    .Create = FlatCommonExtentCreate,
    .ComposeExtentLine = FlatExtentComposeExtentLine,
    .ComposeFileName = FlatExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = FlatExtentGetInfo,
    .SetInfo = FlatExtentSetFileName,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = DefaultExtentCheck,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = ExtentGetLegacyInfoNotReached,
    .SetLegacyInfo = ExtentSetLegacyInfoNotReached,
    .Wait = FlatExtentFlush,
    .SetPerformanceHint = FlatExtentSetPerformanceHint,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = DefaultExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = FlatExtentSync,
    .GetSizes = FlatExtentGetExtentSizes,
    .GetSpaceUsed = FlatExtentGetSpaceUsed,
    .CloneFileCopy = ExtentCloneFileCopyNotImplemented,
    .AsyncOp = DefaultExtentAsyncOp,
    .Unmap = DefaultExtentUnmap,
    .NativeClone = nullptr,
    .NativeSnap = nullptr,
    .PrepareNativeSnap = nullptr,
    .Revert = nullptr,
    .CopyDiffs = nullptr,
    .Query = DefaultExtentQuery,
    .NativeSnapNeedsPrepare = nullptr,
    .unused41 = nullptr,
};

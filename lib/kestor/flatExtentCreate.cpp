/*
 * Creation of flat extents: the create check, the space a new extent needs, the creation of its
 * file (sized on demand or filled with zeros) and the zero-fill. A file that a failed creation
 * made is deleted again.
 */
#include "kestor/flatExtentInt.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "file/fileIO.h"
#include "kestor/kestorCreateObject.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorEncryptedIO.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorProgress.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorZeroBuffer.h"
#include "kestor/nasPluginInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kFsctlSetSparse = 0x900C4;
constexpr uint64_t kDigestPadding = 1024 * 1024;

int32_t ObjectKind(const ExtentCreateParam *entry) {
  return entry->extParams != nullptr ? entry->extParams->beType : OBJLIB_BE_FILE;
}

/* Back ends whose create makes the whole object at once. */
bool IsWholeObjectKind(int32_t kind) {
  return kind == OBJLIB_BE_NIMBO || kind == OBJLIB_BE_DROVA || kind == OBJLIB_BE_OSTRA ||
         kind == OBJLIB_BE_PMEM;
}

/* Allocation types that the creation can carry out for the entry's back end. */
bool AllocationIsValid(const ExtentCreateParam *entry) {
  return IsWholeObjectKind(ObjectKind(entry)) ? KestorAllocTypeHasObjAllocType(entry->allocate)
                                              : entry->allocate <= KESTOR_ALLOC_ZERO;
}

/* The whole object of a back end that sizes it at creation. */
KestorError CreateWholeObject(ExtentCreateParam *entry) {
  ObjLibExtParams *copy = nullptr;
  ObjLibError error = ObjLib_CopyExtParams(entry->extParams, &copy);
  if (ObjLib_IsSuccess(error)) {
    ObjLibCreateParams params = {};
    params.objectID = Util_MustStrdup(entry->backingFile);
    params.size = entry->length * 512;
    params.openAction = FILEIO_OPEN_CREATE;
    params.access = FILEIO_OPEN_ACCESS_WRITE;
    params.mode = 0600;
    params.extParams = copy;
    error = ObjLib_Create(&params);
    if (ObjLib_IsSuccess(error) && strcmp(params.objectID, entry->backingFile) != 0) {
      free(entry->objectName);
      entry->objectName = params.objectID;
      params.objectID = nullptr;
    }
    free(params.objectID);
    ObjLib_FreeExtParams(&copy);
  }
  return ObjLib_IsSuccess(error) ? KESTOR_SUCCESS : Kestor_ObjLibErrorToKestor(error);
}

/*
 * A file this creation made reads zeros already: where a NAS plug-in reserves its space, the
 * zeros need not be written. The reservation is of the file's length, so the file is sized
 * first. Any answer but a reservation leaves the zero-fill to do the work.
 */
bool ReservedOnNas(const ExtentCreateParam *entry, ObjLibHandle handle, KestorProgress *progress) {
  if (!ObjLib_IsSuccess(ObjLib_Truncate(handle, entry->length * 512, nullptr))) {
    return false;
  }
  bool reserved = false;
  KestorError error = NasPlugin_ReserveSpace(entry->backingFile, 100, progress, &reserved);
  if (error != KESTOR_SUCCESS && error != KESTOR_NOTSUPPORTED) {
    LogInfo("KESTOR-FLAT  : Could not reserve space for '%s': %s; writing zeros.\n",
            entry->backingFile, Kestor_ErrorText(error));
  }
  return reserved;
}

/* Sizes or fills an open new object as its allocation type asks; *progressBytes is what the
 * progress record is advanced by at the end. `created`: the file is this creation's. */
KestorError FillObject(ExtentCreateParam *entry, ObjLibHandle handle, CryptoDataKey *dataKey,
                       uint64_t firstSector, KestorProgress *progress, bool created,
                       uint64_t *progressBytes) {
  uint64_t start = entry->backingFileOffset * 512;
  uint64_t end = entry->length * 512;
  uint64_t rest = (entry->length - entry->backingFileOffset) * 512;
  int32_t kind = ObjectKind(entry);
  if (kind != OBJLIB_BE_FILE) {
    if ((kind == OBJLIB_BE_NIMBO || kind == OBJLIB_BE_PMEM) && entry->extParams != nullptr &&
        entry->extParams->objClass == OBJLIB_CLASS_DIGEST && end % kDigestPadding != 0) {
      uint64_t padding = kDigestPadding - end % kDigestPadding;
      LogInfo("KESTOR-FLAT  : %s: Adding %I64u bytes of padding to resize of digest Nimbo\n",
              "FlatCommonExtentCreate", padding);
      end += padding;
      entry->length = end / 512;
      ObjLibError error = ObjLib_TruncateByObjID(entry->backingFile, end,
                                                 entry->extParams->objClass, nullptr);
      if (!ObjLib_IsSuccess(error)) {
        LogInfo("KESTOR-FLAT  : ObjLib_TruncateByObjID failed: %s (%I64u)\n",
                ObjLib_Err2String(error), error);
        return ExtentObjLibFailure(error);
      }
    }
    *progressBytes = rest;
    return KESTOR_SUCCESS;
  }
  uint64_t formerSize = 0;
  ObjLib_GetSize(handle, &formerSize);
  KestorError result = KESTOR_SUCCESS;
  switch (entry->allocate) {
    case KESTOR_ALLOC_ON_DEMAND: {
      if (!entry->skipSparseSetup) {
        ObjLibIoctlRequest request = {};
        request.code = kFsctlSetSparse;
        ObjLibError error = ObjLib_Ioctl(handle, &request);
        if (!ObjLib_IsSuccess(error)) {
          LogInfo("KESTOR-FLAT  : Unable to set file to sparse: %s.\n", ObjLib_Err2String(error));
        }
      }
      /* Only a file short of its full size gets the zero sector: over an existing file's last
       * sector it would destroy data. */
      if (end >= 512 && formerSize < end) {
        ObjLibError error = ObjLib_Write(handle, kestorZeroBuffer, 512, end - 512);
        if (!ObjLib_IsSuccess(error)) {
          return ExtentObjLibFailure(error);
        }
      }
      *progressBytes = rest;
      return KESTOR_SUCCESS;
    }
    case 3:
    case 4:
    case KESTOR_ALLOC_ZERO:
      VERIFY(entry->allocate != 4 || progress == nullptr || progress->done == 0);
      if (created && ReservedOnNas(entry, handle, progress)) {
        return KESTOR_SUCCESS;
      }
      result = FlatCommonZeroFill(handle, dataKey, start, end, 100, progress,
                                  firstSector - entry->backingFileOffset);
      break;
    default:
      return KESTOR_SUCCESS;
  }
  if (result != KESTOR_SUCCESS) {
    ObjLibError error = ObjLib_Truncate(handle, formerSize, nullptr);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-FLAT  : Unable to truncate extent: %s (%I64u)\n", ObjLib_Err2String(error),
              error);
    }
  }
  return result;
}

}  // namespace

KestorError FlatExtentCheckCreateParams(const ExtentCreateParam *entry) {
  if (!entry->create && entry->allocate == KESTOR_ALLOC_ZERO) {
    return KESTOR_INVAL;
  }
  return AllocationIsValid(entry) ? KESTOR_SUCCESS : KESTOR_INVAL;
}

void FlatExtentAddSpaceNeeded(const ExtentCreateParam *entry, KestorSpaceNeeded **tally,
                              bool *enough) {
  if (Kestor_IsPhysicalDrivePath(entry->backingFile)) {
    *enough = true;
    return;
  }
  uint64_t sectors = 1;
  if (entry->allocate == KESTOR_ALLOC_ZERO) {
    sectors = entry->length;
    if (!entry->create) {
      int64_t size = File_Length(entry->backingFile);
      uint64_t have = size > 0 ? static_cast<uint64_t>(size) / 512 : 0;
      sectors = have < sectors ? sectors - have : 0;
    }
  }
  KestorAddSpaceNeeded(tally, entry->backingFile, sectors);
  *enough = KestorFileSizeSupported(entry->backingFile, entry->length * 512, entry->create);
}

KestorError FlatCommonExtentCreate(ExtentCreateParam *entry, CryptoDataKey *dataKey,
                                   uint64_t firstSector, KestorProgress *progress, uint32_t) {
  if (Kestor_IsPhysicalDrivePath(entry->backingFile)) {
    return KESTOR_SUCCESS;
  }
  if (!AllocationIsValid(entry)) {
    return KESTOR_INVAL;
  }
  int32_t kind = ObjectKind(entry);
  if (entry->create && IsWholeObjectKind(kind)) {
    KestorError result = CreateWholeObject(entry);
    if (result == KESTOR_SUCCESS && kind != OBJLIB_BE_NIMBO) {
      KestorProgressUpdate(progress, (entry->length - entry->backingFileOffset) * 512);
    }
    return result;
  }
  bool created = false;
  if (entry->create) {
    KestorError result = KestorCreateObjectWithHint(entry->backingFile, entry->hintFile, false);
    if (result != KESTOR_SUCCESS) {
      return result;
    }
    created = true;
  }
  uint32_t sectorSize = 0;
  ObjLibOpenParams params = {};
  params.objectID = entry->backingFile;
  params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
  params.openAction = FILEIO_OPEN;
  params.lockRetries = FlatExtentLockRetries(0);
  params.ioMgrName = File_VolumeSectorSize(entry->backingFile, &sectorSize) && sectorSize <= 512
                         ? kestorSettings.unbufferedIOManager
                         : kestorSettings.bufferedIOManager;
  ObjLibHandle handle = 0;
  ObjLibError error = ObjLib_Open(&params, &handle);
  KestorError result = KESTOR_SUCCESS;
  uint64_t progressBytes = 0;
  if (!ObjLib_IsSuccess(error)) {
    LogInfo("KESTOR-FLAT  : Failed to open '%s'\n", entry->backingFile);
    result = ExtentObjLibFailure(error);
  } else {
    result = FillObject(entry, handle, dataKey, firstSector, progress, created, &progressBytes);
    ObjLibHandle closing = handle;
    error = ObjLib_Close(&handle);
    if (!ObjLib_IsSuccess(error)) {
      LogInfo("KESTOR-FLAT  :%s: Failed to close objhandle %d: %s (%d)\n",
              "FlatCommonExtentCreate", static_cast<int32_t>(closing), ObjLib_Err2String(error),
              static_cast<int32_t>(ObjLibError_Detail(error)));
      if (result == KESTOR_SUCCESS) {
        result = ExtentObjLibFailure(error);
      }
    }
  }
  if (result == KESTOR_SUCCESS && progress != nullptr) {
    KestorProgressUpdate(progress, progressBytes);
    if (progress->cancelled != 0) {
      result = KESTOR_CANCELLED;
    }
  }
  if (result != KESTOR_SUCCESS && created) {
    ObjLib_Unlink(entry->backingFile, 0, nullptr);
  }
  return result;
}

KestorError FlatCommonZeroFill(ObjLibHandle handle, CryptoDataKey *dataKey, uint64_t start,
                               uint64_t end, uint32_t weight, KestorProgress *progress,
                               uint64_t sectorBase) {
  uint64_t chunk = kestorSettings.flatCreateChunkSectors * 512;
  bool shared = chunk <= KESTOR_ZERO_BUFFER_SIZE;
  void *zeros = shared ? const_cast<uint8_t *>(kestorZeroBuffer) : Util_MustCalloc(1, chunk);
  KestorError result = KESTOR_SUCCESS;
  for (uint64_t position = start; position < end && result == KESTOR_SUCCESS;) {
    uint64_t bytes = end - position < chunk ? end - position : chunk;
    IOVecEntry entry = {zeros, bytes};
    ObjLibError error = Kestor_EncryptedRWv(dataKey, handle, &entry, 1, true, position, bytes,
                                            nullptr, nullptr, position / 512 + sectorBase);
    if (!ObjLib_IsSuccess(error)) {
      result = ExtentObjLibFailure(error);
      break;
    }
    position += bytes;
    if (progress != nullptr) {
      uint64_t weighted = (weight * bytes / 100 + 511) / 512 * 512;
      KestorProgressUpdate(progress, weighted);
      if (progress->cancelled != 0) {
        result = KESTOR_CANCELLED;
      }
    }
  }
  if (!shared) {
    free(zeros);
  }
  return result;
}

/* The NFC binding to the disk library: its operations, result readings and stream buffers. */
#include "nfcKestor/nfcKestor.h"

#include <cstdlib>

#include "kestor/createType.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorMisc.h"
#include "nfcKestor/kestorWrap.h"
#include "nfcKestor/nfcKestorInt.h"
#include "nfclib/nfcFile.h"
#include "nfclib/nfcSession.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kDefaultStreamBuffer = 262144;
constexpr uint32_t kSector = 512;
constexpr uint32_t kSparseGrain = 128;
/* The parent of a new child: OPEN_NOIO, OPEN_LOCK and the content ID kept as it is. */
constexpr uint32_t kParentOpenFlags = 0x209;
/* Create flags of children and zrfs disks. */
constexpr uint32_t kChildNativeFlags = 0x202;
constexpr uint32_t kChildFlag20 = 0x20;
constexpr uint32_t kZrfsChildFlags = 0x100;
constexpr uint32_t kAllocFlatPreallocated = 0;
constexpr uint32_t kAllocZrfsEager = 4;

bool Has(const NfcFileOpenParams *request, uint64_t flag) {
  return (request->flags & flag) != 0;
}

bool NonEmpty(const char *text) {
  return text != nullptr && *text != '\0';
}

/* seSparse: allocated on demand, in grains of the request's size. */
void SeSparse(const NfcFileOpenParams *request, KestorCreateParam *param) {
  param->createType = CREATETYPE_SE_SPARSE;
  param->allocation = KESTOR_ALLOC_ON_DEMAND;
  param->cowGranularity = request->grainSize;
}

/* What every clone record starts from: buslogic, the path and the capacity. */
void CloneBase(uint64_t capacity, const char *path, KestorCreateParam *param) {
  *param = {};
  param->adapterType = 2;
  param->descriptorPath = path;
  param->capacity = capacity;
}

/* A child of the request's parent, which the request may keep from deletion. */
KestorError CreateChild(const NfcFileOpenParams *request, const char *path, uint32_t adapterType) {
  static const char kFn[] = "Nfc_Kestor_Create";
  KestorHandle *parent = nullptr;
  KestorError error = Nfc_Kestor_Open(request->parentPath, kParentOpenFlags, 0, &parent);
  if (!Nfc_Kestor_IsSuccess(error)) {
    NfcLog_Error("%s: Failed to open parent disk %s (errno=%d)\n", kFn, request->parentPath,
                 static_cast<int32_t>(error));
    return error;
  }
  NfcLog_Info("%s: Creating child disk (%s) with parent path (%s)\n", kFn, path,
              request->parentPath);
  error = KestorWrap_CreateChild(parent, path, adapterType, request);
  if (!Nfc_Kestor_IsSuccess(error)) {
    NfcLog_Error("%s: Failed to create child disk %s (errno=%d)\n", kFn, path,
                 static_cast<int32_t>(error));
  } else if (Has(request, NFC_CONV_KEEP_PARENT)) {
    error = Nfc_Kestor_DBSet(parent, "deletable", "false");
    if (!Nfc_Kestor_IsSuccess(error)) {
      NfcLog_Error("%s: Failed to set deletable flag for disk %s (errno=%d)\n", kFn,
                   request->parentPath, static_cast<int32_t>(error));
    }
  }
  /* A failed create stays the result whatever the close gives. */
  KestorError closed = Nfc_Kestor_Close(parent);
  return Nfc_Kestor_IsSuccess(error) ? closed : error;
}

/* Runs `clone` with the target's object parameters, made from the source's top link for the
 * record's type and create flags with the request's policy; they are freed after the clone. */
template <typename Clone>
KestorError CloneWithObjParams(KestorHandle *source, const NfcFileOpenParams *request,
                               KestorCreateParam *param, Clone clone) {
  ObjLibExtParams *objParams = nullptr;
  KestorError error = KestorWrap_CloneObjExtParams(source, param->descriptorPath, param->createType,
                                                   param->childFlags, request->policy, &objParams);
  if (!Nfc_Kestor_IsSuccess(error)) {
    return error;
  }
  param->objParams = objParams;
  error = clone(param);
  KestorWrap_FreeObjExtParams(&objParams);
  return error;
}

/* One field of the disk information; the record is freed before the return. */
template <typename Take>
KestorError WithInfo(KestorHandle *handle, Take take) {
  KestorInfo *info = nullptr;
  KestorError error = KestorWrap_GetInfo(handle, &info);
  if (Nfc_Kestor_IsSuccess(error)) {
    take(info);
  }
  KestorWrap_FreeInfo(info);
  return error;
}

}  // namespace

uint32_t nfcKestorExtraOpenFlags = 0;

KestorError Nfc_Kestor_Open(const char *path, uint32_t flags, uint64_t openParam,
                            KestorHandle **handle) {
  if ((flags & NFC_KESTOR_OPEN_BUFFERED) == 0 && nfcKestorExtraOpenFlags != 0) {
    NfcLog_Info("Added force-direct flag (%#x) to open flags (%#x)", nfcKestorExtraOpenFlags,
                flags);
    flags |= nfcKestorExtraOpenFlags;
  }
  return KestorWrap_OpenByPath(path, flags, openParam, handle);
}

KestorError Nfc_Kestor_Close(KestorHandle *handle) {
  return KestorWrap_CloseHandle(handle);
}

KestorError Nfc_Kestor_GetInfo(KestorHandle *handle, KestorInfo **info) {
  return KestorWrap_GetInfo(handle, info);
}

void Nfc_Kestor_FreeInfo(KestorInfo *info) {
  KestorWrap_FreeInfo(info);
}

KestorError Nfc_Kestor_GetCapacity(KestorHandle *handle, uint64_t *capacity, uint64_t *spaceUsed) {
  KestorError error = WithInfo(handle, [&](const KestorInfo *info) { *capacity = info->capacity; });
  if (Nfc_Kestor_IsSuccess(error) && spaceUsed != nullptr) {
    error = KestorWrap_BottomLinkSpaceUsed(handle, spaceUsed);
  }
  return error;
}

KestorError Nfc_Kestor_GetCreateType(KestorHandle *handle, uint32_t *nfcType) {
  return WithInfo(handle, [&](const KestorInfo *info) {
    *nfcType = Nfc_Kestor_CreateTypeToNfc(info->createType);
  });
}

KestorError Nfc_Kestor_GetSparseDiskInfo(KestorHandle *handle, bool *sparse) {
  return KestorWrap_GetSparseDiskInfo(handle, sparse);
}

KestorError Nfc_Kestor_GetContentID(KestorHandle *handle, uint32_t *cid) {
  return KestorWrap_GetContentID(handle, cid);
}

KestorError Nfc_Kestor_GetParentContentID(KestorHandle *handle, uint32_t *parentCid) {
  return WithInfo(handle, [&](const KestorInfo *info) { *parentCid = info->parentCid; });
}

KestorError Nfc_Kestor_SetContentID(KestorHandle *handle, uint32_t cid) {
  KestorInfo *info = nullptr;
  KestorError error = KestorWrap_GetInfo(handle, &info);
  if (Nfc_Kestor_IsSuccess(error)) {
    info->cid = cid;
    error = KestorWrap_UpdateInfo(handle, info);
  }
  KestorWrap_FreeInfo(info);
  return error;
}

KestorError Nfc_Kestor_Read(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                            void *buffer, KestorIOCallback callback, void *callbackData) {
  return KestorWrap_ReadSectors(handle, startSector, numSectors, buffer, callback, callbackData);
}

KestorError Nfc_Kestor_Write(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                             const void *buffer, KestorIOCallback callback, void *callbackData) {
  return KestorWrap_WriteSectors(handle, startSector, numSectors, buffer, callback, callbackData);
}

KestorError Nfc_Kestor_Sync(KestorHandle *handle) {
  return KestorWrap_Sync(handle);
}

KestorError Nfc_Kestor_Unlink(const char *path, const KeySafeUserRing *ring) {
  return KestorWrap_UnlinkDisk(path, ring);
}

KestorError Nfc_Kestor_DBGet(KestorHandle *handle, const char *key, char **value) {
  return KestorWrap_DBGetValue(handle, key, value);
}

KestorError Nfc_Kestor_DBSet(KestorHandle *handle, const char *key, const char *value) {
  return KestorWrap_DBSetValue(handle, key, value);
}

char **Nfc_Kestor_DBListKeys(KestorHandle *handle) {
  return KestorWrap_DBListKeys(handle);
}

KestorError Nfc_Kestor_GetChunkSize(KestorHandle *handle, uint32_t firstLink, uint32_t linkCount,
                                    uint64_t *sectors) {
  return KestorWrap_GetChunkSize(handle, firstLink, linkCount, sectors);
}

KestorError Nfc_Kestor_GetAllocatedSectorChunksInRange(KestorHandle *handle, uint32_t firstLink,
                                                       uint32_t linkCount, uint64_t chunkSectors,
                                                       uint64_t offset, KestorProgressFn progress,
                                                       void *progressData, uint64_t *bits,
                                                       BitVector **chunks) {
  return KestorWrap_GetAllocatedSectorChunksInRange(handle, firstLink, linkCount, chunkSectors,
                                                    offset, progress, progressData, bits, chunks);
}

char *Nfc_Kestor_BlockTrackFileName(KestorHandle *handle) {
  return KestorWrap_BlockTrackFileName(handle);
}

KestorError Nfc_Kestor_BlockTrackSetFileName(KestorHandle *handle) {
  return KestorWrap_BlockTrackSetFileName(handle);
}

KestorError Nfc_Kestor_BlockTrackRdmClone(const char *sourceCtkPath, KestorHandle *handle) {
  return KestorWrap_BlockTrackRdmClone(sourceCtkPath, handle);
}

KestorError Nfc_Kestor_SidecarUpdateDDB(KestorHandle *handle) {
  return KestorWrap_SidecarUpdateDDB(handle);
}

KestorError Nfc_Kestor_PostCloneRDM(const char *sourcePath, const char *destPath,
                                    KestorSidecarProgressFn progress, void *progressData) {
  return KestorWrap_PostCloneRDM(sourcePath, destPath, progress, progressData);
}

KestorError Nfc_Kestor_FinalizeCopiedChild(KestorHandle *handle, KestorProgressFn progress,
                                           void *progressData) {
  return KestorWrap_FinalizeCopiedChild(handle, progress, progressData);
}

KestorError Nfc_Kestor_GlidraHintBegin(const char *path, void *arg1, void *arg2) {
  return KestorWrap_GlidraHintBegin(path, arg1, arg2);
}

KestorError Nfc_Kestor_GlidraHintComplete(const char *path) {
  return KestorWrap_GlidraHintComplete(path);
}

KestorError Nfc_Kestor_GetEncryptionKey(KestorHandle *handle, char **keySafeText, uint32_t *keyId) {
  return KestorWrap_GetEncryptionKey(handle, keySafeText, keyId);
}

KestorError Nfc_Kestor_SetEncryptionKey(KestorHandle *handle, const char *keySafeText,
                                        uint32_t keyId) {
  return KestorWrap_SetEncryptionKey(handle, keySafeText, keyId);
}

KestorError Nfc_Kestor_Create(const NfcFileOpenParams *request, const char *path) {
  KestorCreateParam param;
  if (NfcKestorCreateParams(request, path, &param) == NFC_KESTOR_CREATE_CHILD) {
    return CreateChild(request, path, param.adapterType);
  }
  ObjLibExtParams *objParams = nullptr;
  if (param.createType == CREATETYPE_ZRFS) {
    KestorError made =
        request->digest
            ? KestorWrap_CreateDigestObjExtParams(path, param.createType, &objParams)
            : KestorWrap_CreateObjExtParams(path, param.createType, request->policy, &objParams);
    if (!Nfc_Kestor_IsSuccess(made)) {
      return made;
    }
    param.objParams = objParams;
  }
  KestorError error = KestorWrap_Create(&param);
  KestorWrap_FreeObjExtParams(&objParams);
  return error;
}

KestorError Nfc_Kestor_Clone(KestorHandle *source, uint64_t capacity, const char *path,
                             const NfcFileOpenParams *request, KestorProgressFn progress,
                             void *progressData) {
  KestorCreateParam param;
  NfcKestorCloneParams(request, capacity, path, &param);
  if (!Has(request, NFC_CONV_ZRFS)) {
    return KestorWrap_CloneDiskDefault(source, &param, progress, progressData);
  }
  return CloneWithObjParams(source, request, &param, [&](const KestorCreateParam *made) {
    return KestorWrap_CloneDiskDefault(source, made, progress, progressData);
  });
}

KestorError Nfc_Kestor_CloneToZrfs(KestorHandle *source, uint64_t capacity, const char *path,
                                   const NfcFileOpenParams *request, KestorProgressFn progress,
                                   void *progressData) {
  if (!Has(request, NFC_CONV_ZRFS)) {
    return KESTOR_NOTSUPPORTED;
  }
  KestorCreateParam param;
  NfcKestorCloneToZrfsParams(request, capacity, path, &param);
  const char *parent = NonEmpty(request->parentPath) ? request->parentPath : nullptr;
  return CloneWithObjParams(source, request, &param, [&](const KestorCreateParam *made) {
    return KestorWrap_CloneDisk(source, parent, made, progress, progressData);
  });
}

bool Nfc_Kestor_IsSuccess(KestorError error) {
  return (error & 0xff) == KESTOR_SUCCESS;
}

uint32_t Nfc_Kestor_ErrorCode(KestorError error) {
  return error & 0xff;
}

uint32_t Nfc_Kestor_FileIOError(KestorError error) {
  return (error >> 12) & 0xf;
}

uint32_t Nfc_Kestor_SystemError(KestorError error) {
  return error >> 16;
}

NfcErr Nfc_Kestor_ToNfcError(uint32_t code) {
  switch (code) {
    case KESTOR_SUCCESS:
      return NFC_SUCCESS;
    case KESTOR_TOOBIGFORFS:
    case KESTOR_NOSPACE:
      return NFC_NO_DISKSPACE;
    case KESTOR_INVALIDDISK:
    case KESTOR_NOTZRFS:
      return NFC_NOT_VDISK;
    case KESTOR_PERMISSIONS:
    case KESTOR_FILENOPERMISSION:
      return NFC_NO_PERMISSION;
    case KESTOR_OPENPARENT:
      return NFC_FILE_LOCKED;
    case KESTOR_FILENOTFOUND:
      return NFC_FILE_MISSING;
    case KESTOR_FILEEXISTS:
      return NFC_WOULD_OVERWRITE;
    default:
      return NFC_KESTOR_ERROR;
  }
}

uint32_t Nfc_Kestor_CreateTypeToNfc(uint32_t createType) {
  if ((createType >= 1 && createType <= 6) || createType == 21 || createType == 22 ||
      createType == 23 || createType == 27) {
    return createType;
  }
  if ((createType >= 7 && createType <= 11) || (createType >= 13 && createType <= 17) ||
      createType == 19) {
    return createType + 1;
  }
  if (createType == 12 || createType == 28) {
    return 13;
  }
  return 0;
}

void *NfcAllocStreamBuffer(uint32_t size, uint32_t *outSize) {
  uint32_t bytes = size != 0 ? size : kDefaultStreamBuffer;
  if (NfcReserveStreamMem(bytes) != NFC_SUCCESS) {
    return nullptr;
  }
  void *buffer = calloc(1, bytes);
  if (buffer == nullptr) {
    NfcUnreserveStreamMem(bytes);
    return nullptr;
  }
  if (outSize != nullptr) {
    *outSize = bytes;
  }
  return buffer;
}

void NfcFreeStreamBuffer(void *buffer, uint32_t size) {
  if (buffer == nullptr) {
    return;
  }
  free(buffer);
  NfcUnreserveStreamMem(size);
}

uint32_t NfcKestorAdapterType(uint64_t flags) {
  if ((flags & NFC_CONV_ADAPTER_LSILOGIC) != 0) {
    return 3;
  }
  return (flags & NFC_CONV_ADAPTER_IDE) != 0 ? 1 : 2;
}

bool NfcKestorIsRdmRequest(const NfcFileOpenParams *request) {
  return Has(request, NFC_CONV_ZRFS) && Has(request, NFC_CONV_RDM) && NonEmpty(request->devicePath);
}

NfcKestorCreateKind NfcKestorCreateParams(const NfcFileOpenParams *request, const char *path,
                                          KestorCreateParam *param) {
  static const char kFn[] = "Nfc_Kestor_Create";
  *param = {};
  param->adapterType = NfcKestorAdapterType(request->flags);
  param->descriptorPath = path;
  param->capacity = request->size / kSector;
  bool thin = Has(request, NFC_CONV_THIN);
  bool preallocated = Has(request, NFC_CONV_PREALLOCATED);
  if (Has(request, NFC_CONV_ZRFS)) {
    if (NfcKestorIsRdmRequest(request)) {
      param->createType =
          request->passThrough ? CREATETYPE_ZRFS_PASSTHROUGH_RDM : CREATETYPE_ZRFS_RDM;
      param->devicePath = request->devicePath;
    } else if (NonEmpty(request->parentPath)) {
      return NFC_KESTOR_CREATE_CHILD;
    } else if (Has(request, NFC_CONV_SE_SPARSE)) {
      NfcLog_Info("%s: seSparse type is enabled: grainSize=%d\n", kFn,
                  static_cast<int32_t>(request->grainSize));
      SeSparse(request, param);
    } else {
      param->createType = CREATETYPE_ZRFS;
      param->childFlags = kZrfsChildFlags;
      param->cowGranularity = kSparseGrain;
      bool scrubbed = Has(request, NFC_CONV_SCRUB) || !preallocated;
      NfcLog_Info(scrubbed ? "%s: scrubbedPreallocated is enabled\n"
                           : "%s: scrubbedPreallocated is disabled\n",
                  kFn);
      param->allocation = thin       ? KESTOR_ALLOC_ON_DEMAND
                          : scrubbed ? KESTOR_ALLOC_ZRFS_SCRUBBED
                                     : KESTOR_ALLOC_ZERO;
    }
  } else if (Has(request, NFC_CONV_STREAM_OPTIMIZED)) {
    param->createType = CREATETYPE_STREAM_OPTIMIZED;
    param->grain = kSparseGrain;
  } else if (preallocated && Has(request, NFC_CONV_ONE_FILE)) {
    param->createType = CREATETYPE_MONOLITHIC_FLAT;
    param->allocation = thin ? KESTOR_ALLOC_ON_DEMAND : KESTOR_ALLOC_ZERO;
  } else if (preallocated) {
    param->createType = CREATETYPE_2GB_FLAT;
    param->allocation = thin ? kAllocFlatPreallocated : KESTOR_ALLOC_ON_DEMAND;
  } else {
    param->createType =
        Has(request, NFC_CONV_ONE_FILE) ? CREATETYPE_MONOLITHIC_SPARSE : CREATETYPE_2GB_SPARSE;
    param->grain = kSparseGrain;
  }
  return NFC_KESTOR_CREATE_BASE;
}

void NfcKestorChildParams(const NfcFileOpenParams *request, KestorCreateParam *param) {
  if (Has(request, NFC_CONV_SE_SPARSE)) {
    SeSparse(request, param);
  }
  if (Has(request, NFC_CONV_NATIVE)) {
    param->childFlags = kChildNativeFlags;
  }
  param->childFlags |= kZrfsChildFlags;
  param->childFlags |= Has(request, NFC_CONV_NO_DIGEST) ? KESTOR_CHILD_NO_DIGEST : 0;
  param->childFlags |= Has(request, NFC_CONV_CHILD_FLAG_20) ? kChildFlag20 : 0;
}

void NfcKestorCloneParams(const NfcFileOpenParams *request, uint64_t capacity, const char *path,
                          KestorCreateParam *param) {
  CloneBase(capacity, path, param);
  bool thin = Has(request, NFC_CONV_THIN);
  bool preallocated = Has(request, NFC_CONV_PREALLOCATED);
  if (!Has(request, NFC_CONV_ZRFS)) {
    if (preallocated) {
      param->createType = CREATETYPE_2GB_FLAT;
      param->allocation = thin ? kAllocFlatPreallocated : KESTOR_ALLOC_ON_DEMAND;
    } else {
      param->createType = CREATETYPE_2GB_SPARSE;
      param->grain = kSparseGrain;
    }
    return;
  }
  if (Has(request, NFC_CONV_SE_SPARSE)) {
    SeSparse(request, param);
  } else {
    param->createType = CREATETYPE_ZRFS;
    param->allocation = thin           ? KESTOR_ALLOC_ON_DEMAND
                        : preallocated ? kAllocZrfsEager
                                       : KESTOR_ALLOC_ZRFS_SCRUBBED;
  }
  param->copyMask = Has(request, NFC_CONV_IDENTITY_KEYS) ? KESTOR_DBCOPY_UUID : 0;
  param->childFlags = Has(request, NFC_CONV_NO_DIGEST) ? KESTOR_CHILD_NO_DIGEST : 0;
}

void NfcKestorCloneToZrfsParams(const NfcFileOpenParams *request, uint64_t capacity,
                                const char *path, KestorCreateParam *param) {
  CloneBase(capacity, path, param);
  if (Has(request, NFC_CONV_SE_SPARSE)) {
    SeSparse(request, param);
  } else {
    param->createType = CREATETYPE_ZRFS_SPARSE;
  }
  param->childFlags = Has(request, NFC_CONV_NATIVE)      ? KESTOR_CHILD_NATIVE
                      : Has(request, NFC_CONV_NO_DIGEST) ? KESTOR_CHILD_NO_DIGEST
                                                         : 0;
  param->childFlags |= Has(request, NFC_CONV_CHILD_FLAG_20) ? kChildFlag20 : 0;
}

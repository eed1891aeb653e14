/* The disk-library wrappers of the NFC binding. */
#include "nfcKestor/kestorWrap.h"

#include "kestor/kestorBlockTrack.h"
#include "kestor/kestorClone.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorDigest.h"
#include "kestor/kestorMiscDisk.h"
#include "kestor/kestorSidecar.h"
#include "kestor/kestorSpace.h"
#include "kestor/kestorUnlink.h"
#include "nfcKestor/nfcKestorInt.h"

#include "win32/winCrtPoison.h"

namespace {

/* Object parameters made for a new disk take the back end of its path. */
constexpr int32_t kPathBackEnd = -1;

}  // namespace

KestorError KestorWrap_OpenByPath(const char *path, uint32_t flags, uint64_t openParam,
                                  KestorHandle **handle) {
  return Kestor_OpenByPath(path, flags, openParam, handle);
}

KestorError KestorWrap_CloseHandle(KestorHandle *handle) {
  return Kestor_CloseHandle(handle);
}

KestorError KestorWrap_GetInfo(KestorHandle *handle, KestorInfo **info) {
  return Kestor_GetInfo(handle, info);
}

void KestorWrap_FreeInfo(KestorInfo *info) {
  Kestor_FreeInfo(info);
}

KestorError KestorWrap_UpdateInfo(KestorHandle *handle, const KestorInfo *info) {
  return Kestor_UpdateInfo(handle, info);
}

KestorError KestorWrap_BottomLinkSpaceUsed(KestorHandle *handle, uint64_t *bytes) {
  return Kestor_BottomLinkSpaceUsed(handle, false, bytes);
}

KestorError KestorWrap_GetSparseDiskInfo(KestorHandle *handle, bool *sparse) {
  return Kestor_GetSparseDiskInfo(handle, sparse);
}

KestorError KestorWrap_GetContentID(KestorHandle *handle, uint32_t *cid) {
  return Kestor_GetContentID(handle, cid);
}

KestorError KestorWrap_ReadSectors(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                                   void *buffer, KestorIOCallback callback, void *callbackData) {
  return Kestor_ReadSectors(handle, startSector, numSectors, buffer, callback, callbackData);
}

KestorError KestorWrap_WriteSectors(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                                    const void *buffer, KestorIOCallback callback,
                                    void *callbackData) {
  return Kestor_WriteSectors(handle, startSector, numSectors, buffer, callback, callbackData);
}

KestorError KestorWrap_Sync(KestorHandle *handle) {
  return Kestor_Sync(handle, nullptr, nullptr);
}

KestorError KestorWrap_UnlinkDisk(const char *path, const KeySafeUserRing *ring) {
  return Kestor_UnlinkDisk(path, ring);
}

KestorError KestorWrap_DBGetValue(KestorHandle *handle, const char *key, char **value) {
  return Kestor_DBGetValue(handle, key, value);
}

KestorError KestorWrap_DBSetValue(KestorHandle *handle, const char *key, const char *value) {
  return Kestor_DBSetValue(handle, key, value);
}

char **KestorWrap_DBListKeys(KestorHandle *handle) {
  return Kestor_DBListKeys(handle);
}

KestorError KestorWrap_GetChunkSize(KestorHandle *handle, uint32_t firstLink, uint32_t linkCount,
                                    uint64_t *sectors) {
  return Kestor_GetChunkSize(handle, firstLink, linkCount, sectors);
}

KestorError KestorWrap_GetAllocatedSectorChunksInRange(KestorHandle *handle, uint32_t firstLink,
                                                       uint32_t linkCount, uint64_t chunkSectors,
                                                       uint64_t offset, KestorProgressFn progress,
                                                       void *progressData, uint64_t *bits,
                                                       BitVector **chunks) {
  return Kestor_GetAllocatedSectorChunksInRange(handle, firstLink, linkCount, chunkSectors, offset,
                                                progress, progressData, bits, chunks);
}

char *KestorWrap_BlockTrackFileName(KestorHandle *handle) {
  return Kestor_BlockTrackFileName(handle);
}

KestorError KestorWrap_BlockTrackSetFileName(KestorHandle *handle) {
  return Kestor_BlockTrackSetFileName(handle);
}

KestorError KestorWrap_BlockTrackRdmClone(const char *sourceCtkPath, KestorHandle *handle) {
  return Kestor_BlockTrackRdmClone(sourceCtkPath, handle);
}

KestorError KestorWrap_SidecarUpdateDDB(KestorHandle *handle) {
  return Kestor_SidecarUpdateDDB(handle);
}

KestorError KestorWrap_PostCloneRDM(const char *sourcePath, const char *destPath,
                                    KestorSidecarProgressFn progress, void *progressData) {
  return Kestor_PostCloneRDM(sourcePath, destPath, progress, progressData);
}

KestorError KestorWrap_FinalizeCopiedChild(KestorHandle *handle, KestorProgressFn progress,
                                           void *progressData) {
  return Kestor_FinalizeCopiedChild(handle, progress, progressData);
}

KestorError KestorWrap_GlidraHintBegin(const char *path, void *arg1, void *arg2) {
  return Kestor_GlidraHintBegin(path, arg1, arg2);
}

KestorError KestorWrap_GlidraHintComplete(const char *path) {
  return Kestor_GlidraHintComplete(path);
}

KestorError KestorWrap_GetEncryptionKey(KestorHandle *handle, char **keySafeText, uint32_t *keyId) {
  return Kestor_GetEncryptionKey(handle, keySafeText, keyId);
}

KestorError KestorWrap_SetEncryptionKey(KestorHandle *handle, const char *keySafeText,
                                        uint32_t keyId) {
  return Kestor_SetEncryptionKey(handle, keySafeText, keyId);
}

KestorError KestorWrap_Create(const KestorCreateParam *param) {
  return Kestor_Create(param, nullptr, nullptr);
}

KestorError KestorWrap_CreateChild(KestorHandle *parent, const char *path, uint32_t adapterType,
                                   const NfcFileOpenParams *request) {
  KestorCreateParam param = {};
  KestorError error = KestorDefaultChildParams(parent, path, &param);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  param.adapterType = adapterType;
  NfcKestorChildParams(request, &param);
  return Kestor_CreateChild(parent, &param, nullptr, nullptr);
}

KestorError KestorWrap_CreateObjExtParams(const char *path, uint32_t createType, const char *policy,
                                          ObjLibExtParams **params) {
  return Kestor_CreateObjExtParams(path, createType, kPathBackEnd, nullptr, policy, params);
}

KestorError KestorWrap_CreateDigestObjExtParams(const char *path, uint32_t createType,
                                                ObjLibExtParams **params) {
  return Kestor_CreateDigestObjExtParams(path, createType, kPathBackEnd, nullptr, nullptr, params);
}

KestorError KestorWrap_CloneObjExtParams(KestorHandle *source, const char *path,
                                         uint32_t createType, uint32_t childFlags,
                                         const char *policy, ObjLibExtParams **params) {
  KestorInfo *info = nullptr;
  DiskChainInfo *chain = nullptr;
  KestorError error = KestorGetInfoInt(source, &info, false, false, &chain);
  if (error == KESTOR_SUCCESS) {
    error = Kestor_CloneObjExtParams(chain, path, createType, kPathBackEnd, OBJLIB_CLASS_VDISK,
                                     policy, childFlags, params);
  }
  DiskChainFreeInfo(chain);
  Kestor_FreeInfo(info);
  return error;
}

void KestorWrap_FreeObjExtParams(ObjLibExtParams **params) {
  Kestor_FreeObjExtParams(params);
}

KestorError KestorWrap_CloneDiskDefault(KestorHandle *source, const KestorCreateParam *params,
                                        KestorProgressFn progress, void *progressData) {
  return Kestor_CloneDiskDefault(source, params, progress, progressData);
}

KestorError KestorWrap_CloneDisk(KestorHandle *source, const char *parentPath,
                                 const KestorCreateParam *params, KestorProgressFn progress,
                                 void *progressData) {
  return Kestor_CloneDisk(source, parentPath, params, progress, progressData, 0);
}

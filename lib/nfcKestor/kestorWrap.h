/*
 * The wrappers through which the NFC binding calls the disk library: one per disk-library call,
 * named KestorWrap_ and the call's name, each passing its arguments and result through unchanged
 * but for the arguments the binding never varies (no progress routine for creates, the path's
 * back end for object parameters); the child create alone builds its record from the parent's
 * defaults first. They are the only place where the NFC side names the disk library's front
 * door.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorProgress.h"
#include "kestor/kestorSidecar.h"

struct BitVector;
struct NfcFileOpenParams;

KestorError KestorWrap_OpenByPath(const char *path, uint32_t flags, uint64_t openParam,
                                  KestorHandle **handle);
KestorError KestorWrap_CloseHandle(KestorHandle *handle);
KestorError KestorWrap_GetInfo(KestorHandle *handle, KestorInfo **info);
void KestorWrap_FreeInfo(KestorInfo *info);
KestorError KestorWrap_UpdateInfo(KestorHandle *handle, const KestorInfo *info);
KestorError KestorWrap_BottomLinkSpaceUsed(KestorHandle *handle, uint64_t *bytes);
KestorError KestorWrap_GetSparseDiskInfo(KestorHandle *handle, bool *sparse);
KestorError KestorWrap_GetContentID(KestorHandle *handle, uint32_t *cid);
KestorError KestorWrap_ReadSectors(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                                   void *buffer, KestorIOCallback callback, void *callbackData);
KestorError KestorWrap_WriteSectors(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                                    const void *buffer, KestorIOCallback callback,
                                    void *callbackData);
KestorError KestorWrap_Sync(KestorHandle *handle);
KestorError KestorWrap_UnlinkDisk(const char *path, const KeySafeUserRing *ring);
KestorError KestorWrap_DBGetValue(KestorHandle *handle, const char *key, char **value);
KestorError KestorWrap_DBSetValue(KestorHandle *handle, const char *key, const char *value);
char **KestorWrap_DBListKeys(KestorHandle *handle);
KestorError KestorWrap_GetChunkSize(KestorHandle *handle, uint32_t firstLink, uint32_t linkCount,
                                    uint64_t *sectors);
KestorError KestorWrap_GetAllocatedSectorChunksInRange(KestorHandle *handle, uint32_t firstLink,
                                                       uint32_t linkCount, uint64_t chunkSectors,
                                                       uint64_t offset, KestorProgressFn progress,
                                                       void *progressData, uint64_t *bits,
                                                       BitVector **chunks);
char *KestorWrap_BlockTrackFileName(KestorHandle *handle);
KestorError KestorWrap_BlockTrackSetFileName(KestorHandle *handle);
KestorError KestorWrap_BlockTrackRdmClone(const char *sourceCtkPath, KestorHandle *handle);
KestorError KestorWrap_SidecarUpdateDDB(KestorHandle *handle);
KestorError KestorWrap_PostCloneRDM(const char *sourcePath, const char *destPath,
                                    KestorSidecarProgressFn progress, void *progressData);
KestorError KestorWrap_FinalizeCopiedChild(KestorHandle *handle, KestorProgressFn progress,
                                           void *progressData);
KestorError KestorWrap_GlidraHintBegin(const char *path, void *arg1, void *arg2);
KestorError KestorWrap_GlidraHintComplete(const char *path);
KestorError KestorWrap_GetEncryptionKey(KestorHandle *handle, char **keySafeText, uint32_t *keyId);
KestorError KestorWrap_SetEncryptionKey(KestorHandle *handle, const char *keySafeText,
                                        uint32_t keyId);
KestorError KestorWrap_Create(const KestorCreateParam *param);
/* A child of `parent` at `path`: the parent's default child record (KestorDefaultChildParams)
 * with the adapter and the request's changes (NfcKestorChildParams), without progress. */
KestorError KestorWrap_CreateChild(KestorHandle *parent, const char *path, uint32_t adapterType,
                                   const NfcFileOpenParams *request);
KestorError KestorWrap_CreateObjExtParams(const char *path, uint32_t createType, const char *policy,
                                          ObjLibExtParams **params);
KestorError KestorWrap_CreateDigestObjExtParams(const char *path, uint32_t createType,
                                                ObjLibExtParams **params);
/* The object parameters of a clone target at `path` for a virtual disk of `createType`, from
 * the source's top link: the path's back end, the target's create flags and the policy. */
KestorError KestorWrap_CloneObjExtParams(KestorHandle *source, const char *path,
                                         uint32_t createType, uint32_t childFlags,
                                         const char *policy, ObjLibExtParams **params);
void KestorWrap_FreeObjExtParams(ObjLibExtParams **params);
KestorError KestorWrap_CloneDiskDefault(KestorHandle *source, const KestorCreateParam *params,
                                        KestorProgressFn progress, void *progressData);
/* A linked clone without clone flags. */
KestorError KestorWrap_CloneDisk(KestorHandle *source, const char *parentPath,
                                 const KestorCreateParam *params, KestorProgressFn progress,
                                 void *progressData);

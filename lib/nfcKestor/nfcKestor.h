/*
 * The NFC library's binding to the disk library: one operation per disk-library call that the
 * NFC local disk file types need (Nfc_Kestor_ and the call's name), each through its wrapper
 * (kestorWrap.h), and the readings of disk-library results that NFC code makes. This library
 * sits above both the NFC library and the disk library so that neither links upward; the one
 * operation that the NFC client itself uses, Nfc_Kestor_GetErrorText, stays in the NFC library,
 * as it needs only the disk library's error model below it.
 *
 * Results are the disk library's KestorError unchanged unless an operation says otherwise.
 */
#pragma once

#include <cstdint>

#include "kestor/kestor.h"
#include "kestor/kestorProgress.h"
#include "kestor/kestorSidecar.h"
#include "nfclib/nfcMessage.h"

struct BitVector;
struct NfcFileOpenParams;

/* Buffered I/O: an open asking for it gets no extra flags. */
constexpr uint32_t NFC_KESTOR_OPEN_BUFFERED = 0x10;

/*
 * Flags that Nfc_Kestor_Open adds to every open that is not buffered; nothing sets it in this
 * system (0), so opens pass through unchanged.
 */
extern uint32_t nfcKestorExtraOpenFlags;

KestorError Nfc_Kestor_Open(const char *path, uint32_t flags, uint64_t openParam,
                            KestorHandle **handle);
KestorError Nfc_Kestor_Close(KestorHandle *handle);
KestorError Nfc_Kestor_GetInfo(KestorHandle *handle, KestorInfo **info);
void Nfc_Kestor_FreeInfo(KestorInfo *info);
/* The capacity in sectors and, when spaceUsed is not NULL, the bytes of the bottom link's files. */
KestorError Nfc_Kestor_GetCapacity(KestorHandle *handle, uint64_t *capacity, uint64_t *spaceUsed);
/* The NFC disk type of the disk's create type (Nfc_Kestor_CreateTypeToNfc). */
KestorError Nfc_Kestor_GetCreateType(KestorHandle *handle, uint32_t *nfcType);
KestorError Nfc_Kestor_GetSparseDiskInfo(KestorHandle *handle, bool *sparse);
KestorError Nfc_Kestor_GetContentID(KestorHandle *handle, uint32_t *cid);
KestorError Nfc_Kestor_GetParentContentID(KestorHandle *handle, uint32_t *parentCid);
/* Sets the top link's content ID and writes the information back. */
KestorError Nfc_Kestor_SetContentID(KestorHandle *handle, uint32_t cid);
KestorError Nfc_Kestor_Read(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                            void *buffer, KestorIOCallback callback, void *callbackData);
KestorError Nfc_Kestor_Write(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                             const void *buffer, KestorIOCallback callback, void *callbackData);
KestorError Nfc_Kestor_Sync(KestorHandle *handle);
KestorError Nfc_Kestor_Unlink(const char *path, const KeySafeUserRing *ring);
/* A value got is a new text (NULL when no link holds the key); the keys are a NULL-terminated
 * array of new texts, NULL on failure. */
KestorError Nfc_Kestor_DBGet(KestorHandle *handle, const char *key, char **value);
KestorError Nfc_Kestor_DBSet(KestorHandle *handle, const char *key, const char *value);
char **Nfc_Kestor_DBListKeys(KestorHandle *handle);
/* Links [firstLink, firstLink + linkCount), linkCount 0 to the last. */
KestorError Nfc_Kestor_GetChunkSize(KestorHandle *handle, uint32_t firstLink, uint32_t linkCount,
                                    uint64_t *sectors);
KestorError Nfc_Kestor_GetAllocatedSectorChunksInRange(KestorHandle *handle, uint32_t firstLink,
                                                       uint32_t linkCount, uint64_t chunkSectors,
                                                       uint64_t offset, KestorProgressFn progress,
                                                       void *progressData, uint64_t *bits,
                                                       BitVector **chunks);
/* The tracking file's full path (a new text), NULL for an untracked disk. */
char *Nfc_Kestor_BlockTrackFileName(KestorHandle *handle);
KestorError Nfc_Kestor_BlockTrackSetFileName(KestorHandle *handle);
KestorError Nfc_Kestor_BlockTrackRdmClone(const char *sourceCtkPath, KestorHandle *handle);
KestorError Nfc_Kestor_SidecarUpdateDDB(KestorHandle *handle);
/* After a raw-device mapping was cloned: the target at destPath takes the source's identity
 * keys, filter keys and copies of its sidecars. */
KestorError Nfc_Kestor_PostCloneRDM(const char *sourcePath, const char *destPath,
                                    KestorSidecarProgressFn progress, void *progressData);
KestorError Nfc_Kestor_FinalizeCopiedChild(KestorHandle *handle, KestorProgressFn progress,
                                           void *progressData);
KestorError Nfc_Kestor_GlidraHintBegin(const char *path, void *arg1, void *arg2);
KestorError Nfc_Kestor_GlidraHintComplete(const char *path);
KestorError Nfc_Kestor_GetEncryptionKey(KestorHandle *handle, char **keySafeText, uint32_t *keyId);
KestorError Nfc_Kestor_SetEncryptionKey(KestorHandle *handle, const char *keySafeText,
                                        uint32_t keyId);
/*
 * A new disk at `path` as the request asks (its size, flag word, parent and device paths, grain
 * size, object-library policy and digest byte), without progress: a base disk through
 * Kestor_Create, or with NFC_CONV_ZRFS and a parent path a child of the parent, which the
 * request may make undeletable (NFC_CONV_KEEP_PARENT). The last result is returned.
 */
KestorError Nfc_Kestor_Create(const NfcFileOpenParams *request, const char *path);
/* A full clone of `source` with `capacity` sectors to `path`, of the type the request's flag
 * word chooses; on the cluster file system the target's object parameters follow the source's
 * and the request's policy. */
KestorError Nfc_Kestor_Clone(KestorHandle *source, uint64_t capacity, const char *path,
                             const NfcFileOpenParams *request, KestorProgressFn progress,
                             void *progressData);
/* A linked clone of `source` onto the cluster file system (NOTSUPPORTED without NFC_CONV_ZRFS):
 * a child of the request's parent path, or a sibling of the source when it names none, with
 * object parameters as for Nfc_Kestor_Clone. */
KestorError Nfc_Kestor_CloneToZrfs(KestorHandle *source, uint64_t capacity, const char *path,
                                   const NfcFileOpenParams *request, KestorProgressFn progress,
                                   void *progressData);

/* Readings of a KestorError: success (low byte 0); the low byte; the nested file status (bits
 * 12-15); the nested operating-system error (bits 16 and up). */
bool Nfc_Kestor_IsSuccess(KestorError error);
uint32_t Nfc_Kestor_ErrorCode(KestorError error);
uint32_t Nfc_Kestor_FileIOError(KestorError error);
uint32_t Nfc_Kestor_SystemError(KestorError error);
/* The NFC result of a disk-library code (the low byte of a KestorError). */
NfcErr Nfc_Kestor_ToNfcError(uint32_t code);
/* Create types 1-6 unchanged, 7-11 one up, 12 and 28 to 13, 13-17 one up, 19 to 20, 21, 22, 23
 * and 27 unchanged, any other 0. */
uint32_t Nfc_Kestor_CreateTypeToNfc(uint32_t createType);

/* A zeroed stream buffer (262,144 bytes for a size of 0) charged against the stream-memory limit;
 * NULL when the charge or the allocation fails. The size used goes to *outSize. */
void *NfcAllocStreamBuffer(uint32_t size, uint32_t *outSize);
void NfcFreeStreamBuffer(void *buffer, uint32_t size);

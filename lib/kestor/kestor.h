/*
 * The disk library's front door: the counted start and stop of the library, opening and
 * closing disks (chains of links), sector reads and writes (synchronous, or finished through the
 * caller's callback), flushing, the disk information record with its write-back, and the
 * check-and-repair open.
 *
 * State: one per process. kestorLock (recursive, a process singleton) guards the start count and
 * the list of open disks; the I/O counters are atomic; kestorShrinkLock exists while the library
 * is started. A handle lives from a successful open to Kestor_CloseHandle or the last stop;
 * callers serialise operations on one handle, while its requests may complete on any thread.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "misc/iovector.h"
#include "objlib/objLib.h"

struct CryptoCipher;
struct DiskChainCheckResult;
struct DiskChainInfo;
struct KestorHandle;
struct KestorPartitionList;
struct KeySafeUserRing;
struct MXUserExclLock;

/* Open flags with a rule of the front door (kestorOpenFlags.h names the others). */
constexpr uint32_t OPEN_HOSTED_IO = 0x100;
constexpr uint32_t OPEN_CHECK = 0x800;
constexpr uint32_t OPEN_FORCE_REAPIR = 0x1000;
constexpr uint32_t OPEN_NO_PARTITION_LIST = 0x10000;
constexpr uint32_t OPEN_SESSION_LOCK = 0x400000;
/* The public opens accept no higher flag. */
constexpr uint32_t KESTOR_PUBLIC_OPEN_FLAGS = 0xFFFFFF;

/* Of a request given to the public I/O calls: (data, result). */
using KestorIOCallback = void (*)(void *data, KestorError result);

/* Made by the get-info calls, freed by Kestor_FreeInfo. Link 0 is the top (opened) link. */
struct KestorInfo {
  uint64_t capacity; /* sectors */
  uint32_t createType;
  ObjLibExtParams *objParams; /* NULL when skipped */
  uint8_t encodingInHeader;
  uint32_t encoding;
  char *parentFileNameHint;
  char **linkFileNames;
  uint32_t cid;
  uint32_t parentCid;
  uint8_t hasNativeParentHint;
  uint32_t keyId;
  int32_t numLinks;
  uint8_t contentUnchanged;
  KestorPartitionList *partitions; /* partitioned devices, unless skipped (0x10000) */
  char *devicePath;
  char *spare;
  uint32_t openFlags;
  const CryptoCipher *cipher;
  uint32_t extentFacts[2];
  uint64_t extentFactWords[2];
  uint32_t extentFactLast;
  uint32_t numIOs;
  uint32_t numMergedIOs;
  uint32_t numSplitIOs;
  uint8_t sealedDescriptor;
  uint8_t hasKeySafe;
  uint32_t compressAlgorithm;
  char *nativeParentHint;
  char *digestFilename;
  char *digestType;
  char **ioFilters;
  uint32_t numIOFilters;
  uint32_t logicalSectorSize;
  uint32_t physicalSectorSize;
  uint64_t immutableLength;
  uint8_t deletable;
  uint32_t digestExtentFact;
  uint32_t nativeParentCid;
  uint32_t topCreateType;
};

/* From the check open; Kestor_FreeCheckResult frees it. */
struct KestorCheckResult {
  uint8_t hasErrors;
  uint8_t unrepairable;
  uint8_t needsRiskyRepair;
  uint64_t riskyRepairs[2];
  DiskChainCheckResult *checks;
};

/* The shrink of sparse extents takes it; it exists while the library is started. */
extern MXUserExclLock *kestorShrinkLock;

bool Kestor_InitLibrary();
void Kestor_Exit();

/* openParam is the user ring (a KeySafeUserRing pointer, mostly 0) that every link open gets. */
KestorError Kestor_OpenByPath(const char *path, uint32_t flags, uint64_t openParam,
                              KestorHandle **handle);
KestorError Kestor_OpenByPathAndInfo(const char *path, uint32_t flags, uint64_t openParam,
                                     KestorHandle **handle, KestorInfo **info);
/* The open all others use; info and chainInfo may be NULL. */
KestorError KestorOpenInt(const char *path, bool ioCheck, bool skipObjParams, uint32_t flags,
                          uint64_t openParam, KestorHandle **handle, KestorInfo **info,
                          DiskChainInfo **chainInfo);
/* Opens through checks and repairs: at most one repair per call, each parent visited once. */
KestorError KestorOpenForRepair(const char *path, uint32_t flags, uint64_t openParam,
                                KestorHandle **handle, KestorInfo **info,
                                DiskChainInfo **chainInfo);
/* INVAL, and nothing touched, for a handle that is not open. */
KestorError Kestor_CloseHandle(KestorHandle *handle);

/* Sectors are 512 bytes. Without a callback the call waits; with one it returns ASYNC and the
 * callback gets the result, also of a refused request. */
KestorError Kestor_ReadSectors(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                               void *buffer, KestorIOCallback callback, void *callbackData);
KestorError Kestor_WriteSectors(KestorHandle *handle, uint64_t startSector, uint64_t numSectors,
                                const void *buffer, KestorIOCallback callback,
                                void *callbackData);
KestorError KestorRWv(KestorHandle *handle, const IOVec *vec, KestorIOCallback callback,
                      void *callbackData);
/* Synchronous only: a callback gives INVAL. */
KestorError Kestor_Sync(KestorHandle *handle, KestorIOCallback callback, void *callbackData);

KestorError Kestor_GetInfo(KestorHandle *handle, KestorInfo **info);
KestorError KestorGetInfoInt(KestorHandle *handle, KestorInfo **info, bool withPartitions,
                             bool skipObjParams, DiskChainInfo **chainInfo);
/* NULL is allowed. */
void Kestor_FreeInfo(KestorInfo *info);
/* Writes createType, the hints, parentCid, nativeParentCid and immutableLength into the bottom
 * link, cid and keyId into the top link. */
KestorError Kestor_UpdateInfo(KestorHandle *handle, const KestorInfo *info);
KestorError Kestor_ReencryptDescriptor(KestorHandle *handle, const KeySafeUserRing *ring);
/* An open disk's key safe as sealed text: *keySafeText is the caller's to free (NULL, and keyId 0,
 * for a disk without one) and *keyId the top link's data-key identifier. Setting one replaces the
 * top link's key safe and keyId and writes its descriptor back at once (RDONLY on a read-only
 * disk); an empty text or keyId 0 give INVAL. Neither takes a ring: the caller unlocks the text
 * with its own. */
KestorError Kestor_GetEncryptionKey(KestorHandle *handle, char **keySafeText, uint32_t *keyId);
KestorError Kestor_SetEncryptionKey(KestorHandle *handle, const char *keySafeText,
                                    uint32_t keyId);
/* geometry: cylinders, heads, sectors; the first two writes are deferred, the last as asked.
 * With completeChain, a chain opened without its parents refuses (PARTIALCHAIN). */
KestorError KestorSetGeometry(KestorHandle *handle, const uint32_t geometry[3], bool bios,
                              bool completeChain, bool defer);
/* A disk data base write on the open disk's chain (the chain's DB set, completeChain as its
 * partial-chain flag); INVAL before the start or without a handle, key or value. The rest of the
 * data base front is in kestorDB.h. */
KestorError KestorDBSet(KestorHandle *handle, const char *key, const char *value,
                        bool completeChain, bool defer);
/* A completion callback that stores the result where its data points. */
void KestorStoreResult(void *result, KestorError error);

KestorError KestorCheckDisk(const char *path, uint64_t openParam, KestorCheckResult **result);
KestorError KestorRepairDisk(const char *path, uint64_t openParam, KestorCheckResult *result);
/* NULL is allowed. */
void Kestor_FreeCheckResult(KestorCheckResult *result);

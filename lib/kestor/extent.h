/*
 * Extents: the operation table that every extent format fills (ExtentInterface), the common head
 * of every extent record, the records that cross the table, the default operations that formats
 * put in the slots they leave to the library, and the table of each extent type.
 *
 * Every slot of every table is filled: the format's own operation, the library's default for the
 * slot, or KestorNotSupportedStub (false for Wait) where the format has nothing, so no caller
 * ever meets an empty slot. Only the slots that callers test for NULL may be NULL: GetSizes (29),
 * the native operations (34-38), NativeSnapNeedsPrepare (40) and slot 41, which always is.
 *
 * An extent record starts with an ExtentHeader and is followed, in the same allocation, by the
 * caller area that the opener asked for; the area's first word points back to the record. A
 * record belongs to its opener until its table's Close frees it. The tables are constant and
 * shared; extents take no locks and are used by one thread at a time, though their I/O may
 * complete on the object library's threads through the completion record.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestor/kestorCompletion.h"
#include "kestor/kestorError.h"
#include "kestor/linkCreateParam.h"
#include "misc/iovector.h"
#include "objlib/objLib.h"

struct BitVector;
struct CryptoDataKey;
struct DiskChain;
struct DiskChainHook;
struct DiskLink;
struct ExtentCheckOptions;
struct ExtentCheckResult;
struct ExtentInterface;
struct KestorProgress;
struct KestorSpaceNeeded;
struct LegacyInfo;

/* What the opener gives an extent; every extent keeps a copy in its head. */
struct ExtentOpenParams {
  uint32_t flags;       /* the link's open flags */
  uint32_t access;      /* DescriptorAccess: 1 read-only, 2 read-write, 3 no access */
  uint64_t firstSector; /* of the extent within its link */
  uint64_t numSectors;  /* 0: the format takes it from its storage */
  uint32_t type;        /* DescriptorExtentType */
};

struct ExtentHeader {
  const ExtentInterface *interface;
  void *callerArea;
  ExtentOpenParams params;
  void *context; /* the format's own word (network and plug-in contexts) */
};

/* Made by GetInfo; freed with ExtentFreeInfo. */
struct ExtentInfo {
  char *fileName;
  uint64_t sectors;  /* the link overwrites it with the extent's sector count */
  uint32_t access;   /* the link overwrites it with the extent's access */
  uint32_t type;     /* the format's type: 0 sparse, 1 flat, 2 zero, ... */
  ObjLibExtParams *objectParams;
  uint32_t grainSize; /* sectors; 0 when the format has none */
  uint64_t word;      /* 0 in every format of this system */
  uint32_t cid;       /* content ID of formats that keep it in the extent */
  char *extraText[2];
};

/* GetSizes: four byte sizes and a mask of the valid ones. */
struct ExtentSizes {
  uint64_t sizes[4];
  uint32_t mask;
};

/* GetSpaceUsed. */
struct ExtentSpaceUsed {
  char *fileName; /* owned, may be NULL */
  uint64_t bytes;
};

/* The native clone and snapshot operations, whose requests the native-snapshot code defines. */
using ExtentNativeOpFn = KestorError (*)(ExtentHeader *extent, void *request);

struct ExtentInterface {
  const char *name;
  /* 1 */ KestorError (*Open)(const ExtentOpenParams *params, const char *text, const char *dir,
                               size_t callerAreaSize, CryptoDataKey *dataKey, ExtentHeader **out);
  /* 2 */ KestorError (*Close)(ExtentHeader *extent);
  /* 3: hands each part of the range (owned by the callee) back through DiskLinkParentRWv. */
  KestorError (*RWv)(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                     KestorCompletion *completion, const DiskChainHook *hook, uint32_t flags);
  /* 4: performs the range (kept by the caller) and completes its bytes. */
  KestorError (*DoRWv)(ExtentHeader *extent, DiskChain *chain, IOVec *range,
                       KestorCompletion *completion, uint32_t flags);
  /* 5 */ KestorError (*CheckCreateParams)(const ExtentCreateParam *entry);
  /* 6: adds what the extent needs to the tally and says whether its volume has room. */
  void (*CheckSpace)(const ExtentCreateParam *entry, KestorSpaceNeeded **tally, bool *fits);
  /* 7 */ KestorError (*Create)(ExtentCreateParam *entry, CryptoDataKey *dataKey,
                                 uint64_t firstSector, KestorProgress *progress, uint32_t unused);
  /* 8: a new text in *line. */
  KestorError (*ComposeExtentLine)(const ExtentCreateParam *entry, const char *dir, char **line);
  /* 9: a new text of the file part of the extent line. */
  char *(*ComposeFileName)(ExtentHeader *extent);
  /* 10 */ uint64_t (*EmbeddedDescriptorSector)(const ExtentCreateParam *entry);
  /* 11 */ KestorError (*GetInfo)(ExtentHeader *extent, ExtentInfo **info);
  /* 12: takes over a changed file name or content ID. */
  KestorError (*SetInfo)(ExtentHeader *extent, const ExtentInfo *info);
  /* 13 */ KestorError (*GetFragmentation)(ExtentHeader *extent, uint32_t *fragmented,
                                           uint32_t *allocated);
  /* 14, 15: complete the extent's bytes on the record, or return a result other than ASYNC. */
  KestorError (*Defragment)(ExtentHeader *extent, KestorCompletion *completion,
                            KestorProgress *progress, const char *option);
  KestorError (*Shrink)(ExtentHeader *extent, KestorCompletion *completion,
                        KestorProgress *progress, bool hasParent, uint32_t mode, const char *dir);
  /* 16 */ bool (*EstimateWork)(uint32_t kind, ExtentHeader *extent, uint64_t start,
                                 uint64_t count, uint64_t *sectors);
  /* 17 */ KestorError (*Check)(ExtentHeader *extent, const ExtentCheckOptions *options,
                                ExtentCheckResult **result);
  /* 18 */ KestorError (*Repair)(ExtentHeader *extent, ExtentCheckResult *result);
  /* 19 */ void (*FreeCheckResult)(ExtentCheckResult *result);
  /* 20 */ KestorError (*GetLegacyInfo)(ExtentHeader *extent, LegacyInfo **info);
  /* 21 */ KestorError (*SetLegacyInfo)(ExtentHeader *extent, const LegacyInfo *info);
  /* 22: true when it waited for outstanding I/O. */
  bool (*Wait)(ExtentHeader *extent);
  /* 23 */ KestorError (*SetPerformanceHint)(ExtentHeader *extent, uint32_t hint);
  /* 24 */ void (*FlushMetadata)(ExtentHeader *extent);
  /* 25 */ KestorError (*InvalidateChunks)(ExtentHeader *extent, uint64_t chunkSectors,
                                           KestorProgress *progress, BitVector *chunks);
  /* 26 */ KestorError (*GetAllocatedChunks)(ExtentHeader *extent, uint64_t chunkSectors,
                                             uint64_t start, uint64_t count, uint32_t linkIndex,
                                             KestorProgress *progress, BitVector *chunks);
  /* 27: NOTSUPPORTED makes the caller fall back to slot 26. */
  KestorError (*GetAllocatedChunksDelta)(ExtentHeader *extent, ExtentHeader *parentExtent,
                                         uint64_t chunkSectors, uint64_t start, uint64_t count,
                                         BitVector *chunks);
  /* 28 */ KestorError (*Sync)(ExtentHeader *extent);
  /* 29: may be NULL (the extent is skipped). */
  KestorError (*GetSizes)(ExtentHeader *extent, ExtentSizes *sizes);
  /* 30 */ KestorError (*GetSpaceUsed)(ExtentHeader *extent, ExtentSpaceUsed *used);
  /* 31 */ KestorError (*CloneFileCopy)(ExtentHeader *extent, ExtentHeader *target, uint32_t one,
                                        uint32_t flag, void *arg1, void *arg2, void *arg3);
  /* 32 */ KestorError (*AsyncOp)(ExtentHeader *extent, KestorCompletion *completion);
  /* 33: ASYNC means the callee completes the range's bytes. */
  KestorError (*Unmap)(ExtentHeader *extent, uint64_t start, uint64_t count,
                       KestorProgress *progress, KestorCompletion *completion);
  /* 34-38: may be NULL (not supported). */
  ExtentNativeOpFn NativeClone;
  ExtentNativeOpFn NativeSnap;
  ExtentNativeOpFn PrepareNativeSnap;
  ExtentNativeOpFn Revert;
  ExtentNativeOpFn CopyDiffs;
  /* 39 */ KestorError (*Query)(ExtentHeader *extent, uint64_t record[4]);
  /* 40: may be NULL. */
  bool (*NativeSnapNeedsPrepare)(const ExtentCreateParam *entry);
  /* 41 */ void (*unused41)();
};

/* The table of an extent type; types without one (10, 13, 18, others) stop the process. The
 * "plugin" table is reached through the plug-in glue (extentTables.h). */
const ExtentInterface *ExtentTypeToInterface(int32_t type);

/* Frees an information record with its strings and object parameters; NULL is allowed. */
void ExtentFreeInfo(ExtentInfo *info);
/* A new record of `bytes` bytes with a zeroed caller area of `callerAreaSize` behind it whose
 * first word points back; the head holds the table and a copy of the parameters. */
ExtentHeader *ExtentAllocRecord(size_t bytes, size_t callerAreaSize,
                                const ExtentInterface *interface, const ExtentOpenParams *params);
/* Frees a record made by ExtentAllocRecord. */
void ExtentFreeRecord(ExtentHeader *extent);
/* The text between the first and the last double quote, a new text; NULL without such a pair. */
char *ExtentQuotedName(const char *text);
/* A new information record of a file-backed extent: the name, the head's sector count, the type
 * and the object's extended parameters; the object library's error when they cannot be had. */
KestorError ExtentNewFileInfo(const ExtentHeader *extent, const char *fileName, uint32_t type,
                              ExtentInfo **info);
/* Slot 12 of a file-backed extent: takes over a changed file name into *fileName. */
KestorError ExtentTakeFileName(char **fileName, const ExtentInfo *info);

/* ---- Defaults --------------------------------------------------------------------------------
 * The stubs are templates so that one definition fills every slot of its shape. */

template <typename... Args>
KestorError KestorSuccessStub(Args...) {
  return KESTOR_SUCCESS;
}
template <typename... Args>
KestorError KestorNotSupportedStub(Args...) {
  return KESTOR_NOTSUPPORTED;
}
/* The default of slot 25, and slots 29 and 30 of the server-side family. */
template <typename... Args>
KestorError KestorInvalStub(Args...) {
  return KESTOR_INVAL;
}
template <typename... Args>
void NoOpStub(Args...) {}
/* Wait of a format that has no I/O of its own to wait for. */
bool ExtentNotSupportedWait(ExtentHeader *extent);

/* Slot 1 of formats never opened through a descriptor; slots 8, 10, 20, 21 (these stop the
 * process); slot 31 (refuses with NOTSUPPORTED). */
KestorError ExtentOpenNotReached(const ExtentOpenParams *params, const char *text, const char *dir,
                                 size_t callerAreaSize, CryptoDataKey *dataKey, ExtentHeader **out);
KestorError ExtentComposeExtentLineNotReached(const ExtentCreateParam *entry, const char *dir,
                                              char **line);
uint64_t ExtentEmbeddedDescriptorSectorNotReached(const ExtentCreateParam *entry);
KestorError ExtentGetLegacyInfoNotReached(ExtentHeader *extent, LegacyInfo **info);
KestorError ExtentSetLegacyInfoNotReached(ExtentHeader *extent, const LegacyInfo *info);
KestorError ExtentCloneFileCopyNotImplemented(ExtentHeader *extent, ExtentHeader *target,
                                              uint32_t one, uint32_t flag, void *arg1, void *arg2,
                                              void *arg3);

/* 3: the whole range back to the chain with mode 0. */
KestorError DefaultExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                             KestorCompletion *completion, const DiskChainHook *hook,
                             uint32_t flags);
/* 6: fits. */
void DefaultExtentCheckSpace(const ExtentCreateParam *entry, KestorSpaceNeeded **tally,
                             bool *fits);
/* 9: a new empty text. */
char *DefaultExtentComposeFileName(ExtentHeader *extent);
/* 13: both 0. */
KestorError DefaultExtentGetFragmentation(ExtentHeader *extent, uint32_t *fragmented,
                                          uint32_t *allocated);
/* 14, 15: completes the extent's bytes (its sectors × 512, or 0 when GetInfo failed) with
 * GetInfo's result and returns ASYNC. */
KestorError DefaultFinishExtentOp(ExtentHeader *extent, KestorCompletion *completion);
KestorError DefaultExtentDefragment(ExtentHeader *extent, KestorCompletion *completion,
                                    KestorProgress *progress, const char *option);
KestorError DefaultExtentShrink(ExtentHeader *extent, KestorCompletion *completion,
                                KestorProgress *progress, bool hasParent, uint32_t mode,
                                const char *dir);
/* 16: no work. */
bool DefaultExtentEstimateWork(uint32_t kind, ExtentHeader *extent, uint64_t start,
                               uint64_t count, uint64_t *sectors);
/* 17: success, no result. */
KestorError DefaultExtentCheck(ExtentHeader *extent, const ExtentCheckOptions *options,
                               ExtentCheckResult **result);
/* 26, 27: every chunk of the range allocated. */
KestorError DefaultExtentGetAllocatedChunks(ExtentHeader *extent, uint64_t chunkSectors,
                                            uint64_t start, uint64_t count, uint32_t linkIndex,
                                            KestorProgress *progress, BitVector *chunks);
KestorError DefaultExtentGetAllocatedChunksDelta(ExtentHeader *extent, ExtentHeader *parentExtent,
                                                 uint64_t chunkSectors, uint64_t start,
                                                 uint64_t count, BitVector *chunks);
/* 32: completes 0 bytes with success. */
KestorError DefaultExtentAsyncOp(ExtentHeader *extent, KestorCompletion *completion);
/* 33: completes count × 512 bytes with success. */
KestorError DefaultExtentUnmap(ExtentHeader *extent, uint64_t start, uint64_t count,
                               KestorProgress *progress, KestorCompletion *completion);
/* 39: zeroes the record. */
KestorError DefaultExtentQuery(ExtentHeader *extent, uint64_t record[4]);

/* The disk library's error for a failure of the object library. */
inline KestorError ExtentObjLibFailure(ObjLibError error) {
  return Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(error));
}

/* A completed transfer that moved fewer bytes than asked for is a failure. */
inline ObjLibError ExtentTransferResult(uint64_t requested, uint64_t moved, ObjLibError error,
                                        bool write) {
  if (ObjLib_IsSuccess(error) && moved != requested) {
    return ObjLib_MakeError(write ? OBJLIB_WRITEEOF : OBJLIB_READEOF, 0);
  }
  return error;
}

/*
 * Links: one member of a disk chain, a descriptor with the extents its lines name, and the
 * operation table (LinkInterface) through which the chain reaches it. A link maps its sector
 * space onto its extents, splits vectored I/O across them, builds and writes back its
 * information record and keeps its disk data base, whether that lives in the descriptor or with
 * the extent's network or plug-in context.
 *
 * Ownership: a DiskLink owns its descriptor record, its extents, its data-key reference and its
 * pool of entry blocks; DiskLinkClose frees all of it, the caller area included. A read-only
 * link never writes its descriptor. No locks: a link is used by one thread at a time, though
 * its extents' I/O completes on the object library's threads through the completion record.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestor/descriptor.h"
#include "kestor/extent.h"
#include "kestor/kestorProgress.h"
#include "misc/freeList.h"

struct BitVector;
struct DiskChain;
struct DiskLinkCheckResult;
struct DiskLinkSpaceUsedInfo;
struct KestorDataKeyList;
struct KeySafe;
struct KeySafeUserRing;

/* What an extent says of a range it hands back (DiskLinkParentRWv). */
constexpr uint32_t EXTENT_RANGE_HELD = 0;            /* the extent holds it */
constexpr uint32_t EXTENT_RANGE_PARENT_MAY_HOLD = 1; /* not held; the parent may hold it */
constexpr uint32_t EXTENT_RANGE_NOT_HELD = 2;        /* not held; the parent must not be asked */

/* DiskLinkRWv flag: the link takes a new content ID on its first write of this open. */
constexpr uint32_t DISKLINK_RW_NEW_CONTENT_ID = 0x1;

/* Open flag 0x40: parents opened with the caller's flags; such a link may reload its descriptor. */
constexpr uint32_t DISKLINK_OPEN_PARENTS_AS_GIVEN = 0x40;
/* Open flag 0x100000: a metadata open; the information skips the object parameters. */
constexpr uint32_t DISKLINK_OPEN_METADATA = 0x100000;
/* Open flag 0x1000000: the descriptor is only probed. */
constexpr uint32_t DISKLINK_OPEN_PROBE = 0x1000000;

/*
 * A hook that sees every range an extent hands back instead of the chain's rule; the copy and
 * combine operations install one. Its function gets every argument of DiskChainParentRWv.
 */
struct DiskChainHook;
using DiskChainHookFn = KestorError (*)(DiskChain *chain, DiskLink *link, ExtentHeader *extent,
                                        IOVec *range, KestorCompletion *completion, uint32_t mode,
                                        const DiskChainHook *hook, uint32_t flags);
struct DiskChainHook {
  void *data;
  DiskChainHookFn fn;
};

struct LinkInterface;

struct DiskLink {
  const LinkInterface *interface;
  void *callerArea; /* behind the record; its first word points back */
  ExtentHeader *extents; /* in extent-line order (DescriptorNextExtent) */
  uint64_t capacity;     /* sectors */
  DescriptorInfo *descriptor;
  char *changeTrackPath;
  uint32_t openFlags;
  bool contentIdUpdated;
  CryptoDataKey *dataKey;
  void *nbdContext;    /* kind 11: the first extent's network context */
  void *pluginContext; /* kind 17: the first extent's plug-in context */
  FreeList entryPool;  /* 2,048-byte blocks for copies of entry arrays */
  uint64_t resumeSector;
};

/* Made by DiskLinkGetInfo, freed by DiskLinkFreeInfo. */
struct DiskLinkInfo {
  char *fileName;
  char *changeTrackPath;
  bool encodingInHeader;
  uint32_t encoding;
  uint64_t capacity;
  int32_t createType;
  char *parentFileNameHint; /* NULL when the descriptor's is empty */
  ObjLibExtParams *objectParams;
  char *nativeParentHint;
  char *digestFilename;
  char *digestType;
  uint32_t cid;
  uint32_t parentCid; /* DESCRIPTOR_NO_PARENT_CID: no parent */
  uint32_t nativeParentCid;
  bool hasNativeParent;
  bool deletable;
  uint64_t immutableLength;
  uint32_t keyId;
  int32_t extentCount;
  ExtentInfo **extentInfos;
  CryptoDataKey *dataKey; /* a reference of its own */
  uint64_t firstExtentWord;
  bool sealedDescriptor;
  bool hasKeySafe;
};

/* Four sums and a mask of what a link's delta holds; copy is the low word of the third sum as
 * the extents gave it. */
struct DiskLinkDeltaInfo {
  uint64_t sums[4];
  uint32_t mask;
  uint32_t copy;
};

struct LinkInterface {
  const char *name; /* "link" */
  /* 1 */ KestorError (*Open)(const char *path, uint32_t flags, size_t callerAreaSize,
                               const KeySafeUserRing *ring, KestorDataKeyList *keyList,
                               DiskLink **out);
  /* 2 */ KestorError (*Close)(DiskLink *link);
  /* 3 */ KestorError (*ParentRWv)(DiskLink *link, DiskChain *chain, ExtentHeader *extent,
                                    IOVec *range, KestorCompletion *completion, uint32_t mode,
                                    const DiskChainHook *hook, uint32_t flags);
  /* 4 */ KestorError (*RWv)(DiskLink *link, DiskChain *chain, const IOVec *request,
                              KestorCompletion *completion, const DiskChainHook *hook,
                              uint32_t flags);
  /* 5 */ KestorError (*ExtentRWv)(DiskLink *link, DiskChain *chain, ExtentHeader *extent,
                                    IOVec *range, KestorCompletion *completion, uint32_t flags);
  /* 6 */ KestorError (*CheckCreateParams)(const DiskLinkCreateParam *params);
  /* 7 */ void (*CheckSpace)(const DiskLinkCreateParam *params, KestorSpaceNeeded **tally,
                             bool *fits);
  /* 8 */ KestorError (*Create)(DiskLinkCreateParam *params, KestorProgressFn progress,
                                void *progressData);
  /* 9 */ KestorError (*Grow)(DiskLink *link, const KeySafeUserRing *ring,
                              ExtentCreateParam *entries, uint32_t numEntries, uint32_t firstField,
                              bool extendLast, KestorProgressFn progress, void *progressData);
  /* 10 */ void (*LogName)(DiskLink *link);
  /* 11 */ KestorError (*IsAttachPossible)(DiskLink *parent, DiskLink *child);
  /* 12 */ KestorError (*GetInfo)(DiskLink *link, DiskLinkInfo **info);
  /* 13 */ KestorError (*SetInfo)(DiskLink *link, const DiskLinkInfo *info);
  /* 14 */ void (*FreeInfo)(DiskLinkInfo *info);
  /* 15 */ KestorError (*DBGet)(DiskLink *link, const char *key, char **value);
  /* 16 */ KestorError (*DBSet)(DiskLink *link, const char *key, const char *value, bool defer);
  /* 17 */ KestorError (*DBRemoveKey)(DiskLink *link, const char *key, bool defer);
  /* 18 */ KestorError (*GetFragmentation)(DiskLink *link, uint32_t *fragmented,
                                           uint32_t *allocated);
  /* 19 */ KestorError (*Defragment)(DiskLink *link, KestorProgress *progress,
                                     KestorCompletionFn done, void *doneData, const char *option);
  /* 20 */ KestorError (*Shrink)(DiskLink *link, KestorProgressFn progress, void *progressData,
                                 KestorCompletionFn done, void *doneData, uint32_t mode,
                                 const char *dir);
  /* 21 */ KestorError (*Rekey)(DiskLink *link, DiskChain *chain, KestorDataKeyList *keyList,
                                const KeySafeUserRing *ring);
  /* 22 */ KestorError (*ReencryptDescriptor)(DiskLink *link, const KeySafeUserRing *ring);
  /* 23 */ bool (*EstimateWork)(uint32_t kind, DiskLink *link, uint64_t start, uint64_t count,
                                uint64_t *sectors);
  /* 24 */ char **(*DBListKeys)(DiskLink *link);
  /* 25 */ KestorError (*Check)(DiskLink *link, const ExtentCheckOptions *options,
                                DiskLinkCheckResult **result);
  /* 26 */ KestorError (*Repair)(DiskLink *link, DiskLinkCheckResult *result);
  /* 27 */ void (*FreeCheckResult)(DiskLinkCheckResult *result);
  /* 28 */ bool (*Wait)(DiskLink *link);
  /* 29 */ KestorError (*SetPerformanceHint)(DiskLink *link, uint32_t hint);
  /* 30 */ void (*FlushMetadata)(DiskLink *link);
  /* 31 */ KestorError (*InvalidateChunks)(DiskLink *link, uint64_t chunkSectors,
                                           KestorProgress *progress, BitVector *chunks);
  /* 32 */ KestorError (*GetAllocatedSectorChunks)(DiskLink *link, uint64_t chunkSectors,
                                                   uint64_t start, uint64_t count,
                                                   uint32_t linkIndex, uint32_t flags,
                                                   KestorProgress *progress, BitVector *chunks);
  /* 33 */ KestorError (*NativeZrfsClone)(DiskLink *source, DiskLink *target,
                                          const char *targetPath, uint32_t flags,
                                          const DiskLinkEncryption *encryption,
                                          KestorProgressFn progress, void *progressData);
  /* 34 */ KestorError (*SetChangeTrackPath)(DiskLink *link, const char *path);
  /* 35 */ KestorError (*ReloadDescriptor)(DiskLink *link);
  /* 36 */ KestorError (*Sync)(DiskLink *link);
  /* 37 */ KestorError (*UpdateConsolidateInfo)(DiskLink *link, const char *destFileName);
  /* 38 */ void (*GetResumeSector)(DiskLink *link, uint64_t *sector);
  /* 39 */ void (*SetResumeSector)(DiskLink *link, uint64_t sector);
  /* 40 */ KestorError (*GetDeltaInfo)(DiskLink *link, DiskLinkDeltaInfo *info);
  /* 41 */ KestorError (*GetSpaceUsedInfo)(DiskLink *link, DiskLinkSpaceUsedInfo **info);
  /* 42 */ void (*FreeSpaceUsedInfo)(DiskLinkSpaceUsedInfo *info);
  /* 43 */ KestorError (*CloneFileCopy)(DiskLink *source, DiskLink *target, uint32_t flag,
                                        void *arg1, void *arg2, void *arg3);
  /* 44 */ KestorError (*AsyncExtentOp)(DiskLink *link, KestorCompletionFn done, void *doneData);
  /* 45 */ KestorError (*Unmap)(DiskLink *link, uint64_t start, uint64_t count,
                                KestorProgressFn progress, void *progressData,
                                KestorCompletionFn done, void *doneData);
  /* 46 */ KestorError (*NativeClone)(DiskLink *link, DiskLinkCreateParam *params,
                                      KestorProgressFn progress, void *progressData);
  /* 47 */ KestorError (*NativeSnap)(DiskLink *link, DiskLinkCreateParam *params,
                                     KestorProgressFn progress, void *progressData);
  /* 48 */ KestorError (*PrepareNativeSnap)(DiskLink *link, DiskLinkCreateParam *params,
                                            KestorCompletionFn done, void *doneData,
                                            KestorProgressFn progress, void *progressData);
  /* 49 */ KestorError (*Revert)(DiskLink *link, DiskLink *other, KestorProgressFn progress,
                                 void *progressData, uint32_t flags);
  /* 50 */ KestorError (*CopyDiffs)(DiskLink *link, DiskLink *target, KestorProgressFn progress,
                                    void *progressData);
  /* 51 */ KestorError (*QueryExtent)(DiskLink *link, uint64_t record[4]);
  /* 52 */ KestorError (*FinalizeCopiedChild)(DiskLink *link, KestorProgressFn progress,
                                              void *progressData);
  /* 53 */ KestorError (*GetKeySafe)(DiskLink *link, KeySafe **safe);
  /* 54 */ KestorError (*SetKeySafe)(DiskLink *link, const char *text, uint32_t keyId);
};

/* The one link table. */
extern const LinkInterface linkInterface;

/* ---- The operations of the link layer (slots of the table) -------------------------------- */

/* Opens the descriptor with its extents. A probe (DISKLINK_OPEN_PROBE) makes no link: it only
 * refuses the legacy descriptor kinds 2 to 6. */
KestorError DiskLinkOpen(const char *path, uint32_t flags, size_t callerAreaSize,
                         const KeySafeUserRing *ring, KestorDataKeyList *keyList, DiskLink **out);
/* Writes the descriptor back unless read-only, closes every extent and frees the link. The
 * extents' failure wins over the write's. */
KestorError DiskLinkClose(DiskLink *link);
/*
 * Takes over `range` (released before it returns), moves it from the extent's sector space into
 * the link's and hands it to the chain's rule; a NULL link and chain behave as a link without
 * parent and without hook. Always ASYNC.
 */
KestorError DiskLinkParentRWv(DiskLink *link, DiskChain *chain, ExtentHeader *extent, IOVec *range,
                              KestorCompletion *completion, uint32_t mode,
                              const DiskChainHook *hook, uint32_t flags);
/* Always ASYNC: every outcome, refusals included, arrives through the completion record. The
 * caller keeps its vector. */
KestorError DiskLinkRWv(DiskLink *link, DiskChain *chain, const IOVec *request,
                        KestorCompletion *completion, const DiskChainHook *hook, uint32_t flags);
/* Moves the range (kept by the caller) into the extent's sector space and performs it there. */
KestorError DiskLinkExtentRWv(DiskLink *link, DiskChain *chain, ExtentHeader *extent, IOVec *range,
                              KestorCompletion *completion, uint32_t flags);
void DiskLinkLogName(DiskLink *link);
KestorError DiskLinkIsAttachPossible(DiskLink *parent, DiskLink *child);
KestorError DiskLinkGetInfo(DiskLink *link, DiskLinkInfo **info);
/* Writes nothing unless something differs; a read-only link keeps a change in memory and
 * answers RDONLY. */
KestorError DiskLinkSetInfo(DiskLink *link, const DiskLinkInfo *info);
/* NULL is allowed. */
void DiskLinkFreeInfo(DiskLinkInfo *info);
/* Always success; *value is a new text or NULL. */
KestorError DiskLinkDBGet(DiskLink *link, const char *key, char **value);
KestorError DiskLinkDBSet(DiskLink *link, const char *key, const char *value, bool defer);
KestorError DiskLinkDBRemoveKey(DiskLink *link, const char *key, bool defer);
KestorError DiskLinkGetFragmentation(DiskLink *link, uint32_t *fragmented, uint32_t *allocated);
KestorError DiskLinkRekey(DiskLink *link, DiskChain *chain, KestorDataKeyList *keyList,
                          const KeySafeUserRing *ring);
KestorError DiskLinkReencryptDescriptor(DiskLink *link, const KeySafeUserRing *ring);
/* A NULL-terminated array of new texts (free each and the array), or NULL. */
char **DiskLinkDBListKeys(DiskLink *link);
bool DiskLinkWait(DiskLink *link);
KestorError DiskLinkSetPerformanceHint(DiskLink *link, uint32_t hint);
void DiskLinkFlushMetadata(DiskLink *link);
KestorError DiskLinkSetChangeTrackPath(DiskLink *link, const char *path);
KestorError DiskLinkReloadDescriptor(DiskLink *link);
KestorError DiskLinkSync(DiskLink *link);
void DiskLinkGetResumeSector(DiskLink *link, uint64_t *sector);
void DiskLinkSetResumeSector(DiskLink *link, uint64_t sector);
KestorError DiskLinkQueryExtent(DiskLink *link, uint64_t record[4]);
KestorError DiskLinkGetKeySafe(DiskLink *link, KeySafe **safe);
KestorError DiskLinkSetKeySafe(DiskLink *link, const char *text, uint32_t keyId);

/* ---- Shared by the link's sources --------------------------------------------------------- */

/* Whether the link was opened read-only. */
bool DiskLinkIsReadOnly(const DiskLink *link);
/* The key's value read as "%08x"; 0 when absent or not a number. */
uint32_t DiskLinkDBGetHex32(DiskLink *link, const char *key);
/* Marks the descriptor dirty and writes it back (DescriptorWriteForce); RDONLY, writing
 * nothing, on a read-only link. */
KestorError DiskLinkWriteBack(DiskLink *link);

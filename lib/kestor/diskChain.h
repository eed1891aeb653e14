/*
 * Chains: the open links of one disk, top (the opened file) to bottom (the base), and the one
 * operation table (ChainInterface) through which the disk library reaches an open disk. The
 * chain decides how links are opened and joined, which link answers each sector of a read, and
 * how the disk data base of the chain is read and written; most other slots forward to the top
 * link or to every link.
 *
 * Ownership: a DiskChain owns its links (each link's caller area holds its node) and the caller
 * area behind the record, whose first word points back to the chain and whose second holds the
 * opener's open flags (the disk library's handle is that area). DiskChainClose frees all of it.
 * No locks: callers serialise operations on one chain; requests complete on any thread.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestor/diskLink.h"

struct DiskChainCheckResult;
struct DiskChainCombineState;

/* The start of every caller area. */
struct DiskChainCallerHead {
  DiskChain *chain;
  uint32_t openFlags; /* bit 0x200: writes keep the top link's content ID */
};

/* Open flags the chain reads. */
constexpr uint32_t DISKCHAIN_OPEN_PARENTS = 0x2;
constexpr uint32_t DISKCHAIN_OPEN_KEEP_CONTENT_ID = 0x200;
constexpr uint32_t DISKCHAIN_OPEN_WRITABLE_PARENT = 0x2000;

/* Lives in the link's caller area: next leads towards the bottom, previous towards the top. */
struct DiskChainNode {
  DiskLink *link;
  DiskChainNode *next;
  DiskChainNode *previous;
};

struct ChainInterface;

struct DiskChain {
  const ChainInterface *interface;
  void *callerArea;
  DiskChainNode *links; /* the top link's node; NULL in a shell emptied by an attach */
  uint64_t capacity;    /* sectors */
  bool complete;        /* the bottom link has no parent */
  DiskChainCombineState *combineState;
  bool waiting;
};

/* Made by DiskChainGetInfo, freed by DiskChainFreeInfo. */
struct DiskChainInfo {
  int32_t count;
  bool complete;
  DiskLinkInfo **records; /* top first */
};

/* Made by DiskChainGetSpaceUsedInfo. */
struct DiskChainSpaceUsedInfo {
  int32_t count;
  DiskLinkSpaceUsedInfo **records; /* top first */
};

/* One element per link that gave a check result. */
struct DiskChainCheckResult {
  DiskChainCheckResult *next;
  DiskLinkCheckResult *result;
};

struct ChainInterface {
  const char *name; /* "chain" */
  /* 1 */ KestorError (*Open)(const char *path, uint32_t flags, size_t callerAreaSize,
                               const KeySafeUserRing *ring, DiskChain **out);
  /* 2 */ KestorError (*Close)(DiskChain *chain);
  /* 3 */ KestorError (*RWv)(DiskChain *chain, const IOVec *request, KestorCompletion *completion,
                              uint32_t flags);
  /* 4 */ KestorError (*ParentRWv)(DiskChain *chain, DiskLink *link, ExtentHeader *extent,
                                    IOVec *range, KestorCompletion *completion, uint32_t mode,
                                    const DiskChainHook *hook, uint32_t flags);
  /* 5 */ KestorError (*CheckCreateParams)(const DiskLinkCreateParam *params);
  /* 6 */ void (*CheckSpace)(const DiskLinkCreateParam *params, KestorSpaceNeeded **tally,
                             bool *fits);
  /* 7 */ KestorError (*Create)(DiskLinkCreateParam *params, KestorProgressFn progress,
                                void *progressData);
  /* 8 */ KestorError (*Grow)(DiskChain *chain, const KeySafeUserRing *ring,
                              ExtentCreateParam *entries, uint32_t numEntries, uint32_t firstField,
                              bool extendLast, KestorProgressFn progress, void *progressData);
  /* 9 */ KestorError (*IsAttachPossible)(DiskChain *parent, DiskChain *child);
  /* 10 */ KestorError (*Attach)(DiskChain *parent, DiskChain *child);
  /* 11 */ KestorError (*Combine)(DiskChain *chain, uint32_t linkOffset, uint32_t linkCount,
                                  void *unused, KestorProgressFn progress, void *progressData,
                                  KestorCompletionFn done, void *doneData,
                                  KestorCompletionFn step, void *stepData, bool chunkOption,
                                  bool intoChild);
  /* 12 */ KestorError (*CombineNext)(DiskChain *chain);
  /* 13 */ KestorError (*CombineCancel)(DiskChain *chain);
  /* 14 */ KestorError (*CopyData)(DiskChain *source, DiskChain *dest, KestorProgressFn progress,
                                   void *progressData, KestorCompletionFn done, void *doneData,
                                   bool collapse);
  /* 15 */ KestorError (*NativeZrfsClone)(DiskChain *source, DiskChain *target,
                                          const char *targetPath, uint32_t flags,
                                          const DiskLinkEncryption *encryption,
                                          KestorProgressFn progress, void *progressData);
  /* 16 */ KestorError (*GetInfo)(DiskChain *chain, DiskChainInfo **info);
  /* 17 */ KestorError (*SetInfo)(DiskChain *chain, const DiskChainInfo *info);
  /* 18 */ void (*FreeInfo)(DiskChainInfo *info);
  /* 19 */ KestorError (*DBGet)(DiskChain *chain, const char *key, bool partialChain,
                                char **value);
  /* 20 */ KestorError (*DBSet)(DiskChain *chain, const char *key, const char *value,
                                bool partialChain, bool defer);
  /* 21 */ KestorError (*DBRemoveKey)(DiskChain *chain, const char *key, bool defer);
  /* 22 */ KestorError (*GetFragmentation)(DiskChain *chain, uint32_t *percent);
  /* 23 */ KestorError (*Defragment)(DiskChain *chain, KestorProgressFn progress,
                                     void *progressData, KestorCompletionFn done, void *doneData,
                                     const char *option);
  /* 24 */ KestorError (*Shrink)(DiskChain *chain, KestorProgressFn progress, void *progressData,
                                 KestorCompletionFn done, void *doneData, uint32_t mode,
                                 const char *dir);
  /* 25 */ KestorError (*Rekey)(DiskChain *chain, KestorDataKeyList *keyList,
                                const KeySafeUserRing *ring);
  /* 26 */ KestorError (*ReencryptDescriptor)(DiskChain *chain, const KeySafeUserRing *ring);
  /* 27 */ char **(*DBListKeys)(DiskChain *chain);
  /* 28 */ KestorError (*Check)(DiskChain *chain, const ExtentCheckOptions *options,
                                DiskChainCheckResult **result);
  /* 29 */ KestorError (*Repair)(DiskChain *chain, DiskChainCheckResult *result);
  /* 30 */ void (*FreeCheckResult)(DiskChainCheckResult *result);
  /* 31 */ void (*Wait)(DiskChain *chain);
  /* 32 */ KestorError (*SetPerformanceHint)(DiskChain *chain, uint32_t hint);
  /* 33 */ void (*Poll)(DiskChain *chain);
  /* 34 */ KestorError (*UpdateContentID)(DiskChain *chain);
  /* 35 */ KestorError (*InvalidateChunks)(DiskChain *chain, uint32_t firstLink,
                                           uint32_t linkCount, uint64_t chunkSectors,
                                           KestorProgressFn progress, void *progressData,
                                           BitVector *chunks);
  /* 36 */ KestorError (*GetAllocatedSectorChunks)(DiskChain *chain, uint32_t firstLink,
                                                   uint32_t linkCount, uint64_t chunkSectors,
                                                   uint64_t start, uint64_t count, uint32_t flags,
                                                   KestorProgressFn progress, void *progressData,
                                                   BitVector *chunks);
  /* 37 */ KestorError (*SetChangeTrackPath)(DiskChain *chain, uint32_t linkIndex,
                                             const char *path);
  /* 38 */ KestorError (*ReloadDescriptor)(DiskChain *chain);
  /* 39 */ KestorError (*GetDeltaInfo)(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                                       DiskLinkDeltaInfo *info);
  /* 40 */ KestorError (*Sync)(DiskChain *chain);
  /* 41 */ KestorError (*GetSpaceUsedInfo)(DiskChain *chain, DiskChainSpaceUsedInfo **info);
  /* 42 */ void (*FreeSpaceUsedInfo)(DiskChainSpaceUsedInfo *info);
  /* 43 */ KestorError (*CloneFileCopy)(DiskChain *source, DiskChain *target, uint32_t flag,
                                        void *arg1, void *arg2, void *arg3);
  /* 44 */ KestorError (*AsyncExtentOp)(DiskChain *chain, KestorCompletionFn done,
                                        void *doneData);
  /* 45 */ KestorError (*Unmap)(DiskChain *chain, uint64_t start, uint64_t count,
                                KestorProgressFn progress, void *progressData,
                                KestorCompletionFn done, void *doneData);
  /* 46 */ KestorError (*NativeClone)(DiskChain *chain, DiskLinkCreateParam *params,
                                      KestorProgressFn progress, void *progressData);
  /* 47 */ KestorError (*NativeSnap)(DiskChain *chain, DiskLinkCreateParam *params,
                                     KestorProgressFn progress, void *progressData);
  /* 48 */ KestorError (*PrepareNativeSnap)(DiskChain *chain, DiskLinkCreateParam *params,
                                            KestorCompletionFn done, void *doneData,
                                            KestorProgressFn progress, void *progressData);
  /* 49 */ KestorError (*Revert)(DiskChain *chain, DiskChain *other, KestorProgressFn progress,
                                 void *progressData, uint32_t flags);
  /* 50 */ KestorError (*CopyDiffs)(DiskChain *chain, DiskChain *target,
                                    KestorProgressFn progress, void *progressData);
  /* 51 */ KestorError (*QueryExtent)(DiskChain *chain, uint64_t record[4]);
  /* 52 */ KestorError (*Reserved52)();
  /* 53 */ KestorError (*FixDescriptorAfterCombine)(DiskChain *chain, uint32_t linkOffset,
                                                    uint32_t linkCount);
  /* 54 */ KestorError (*FinalizeCopiedChild)(DiskChain *chain, KestorProgressFn progress,
                                              void *progressData);
  /* 55 */ KestorError (*GetKeySafe)(DiskChain *chain, KeySafe **safe);
  /* 56 */ KestorError (*SetKeySafe)(DiskChain *chain, const char *text, uint32_t keyId);
};

/* The one chain table. */
extern const ChainInterface chainInterface;

/* The callerAreaSize bytes behind the chain start with a DiskChainCallerHead. */
KestorError DiskChainOpen(const char *path, uint32_t flags, size_t callerAreaSize,
                          const KeySafeUserRing *ring, DiskChain **out);
/* Closes every link, whatever each returns: the last failure, else success. */
KestorError DiskChainClose(DiskChain *chain);
/* ASYNC once the request is under way; the result comes through the completion record. */
KestorError DiskChainRWv(DiskChain *chain, const IOVec *request, KestorCompletion *completion,
                         uint32_t flags);
/*
 * The decision for a range an extent hands back: the hook's, or the chain's rule (a held range
 * goes to the extent, a read falls through to the parent or reads zeros, a write of zeros over a
 * parent is stored from the zero buffer, one without a parent writes nothing). Takes over the
 * range; a NULL chain or link behaves as a link without parent. Always ASYNC.
 */
KestorError DiskChainParentRWv(DiskChain *chain, DiskLink *link, ExtentHeader *extent,
                               IOVec *range, KestorCompletion *completion, uint32_t mode,
                               const DiskChainHook *hook, uint32_t flags);
KestorError DiskChainAttach(DiskChain *parent, DiskChain *child);
KestorError DiskChainIsAttachPossible(DiskChain *parent, DiskChain *child);
/* *value is a new text or NULL. */
KestorError DiskChainDBGet(DiskChain *chain, const char *key, bool partialChain, char **value);
KestorError DiskChainDBSet(DiskChain *chain, const char *key, const char *value,
                           bool partialChain, bool defer);
KestorError DiskChainGetInfo(DiskChain *chain, DiskChainInfo **info);
KestorError DiskChainSetInfo(DiskChain *chain, const DiskChainInfo *info);
/* NULL is allowed. */
void DiskChainFreeInfo(DiskChainInfo *info);
KestorError DiskChainUpdateContentID(DiskChain *chain);
void DiskChainWait(DiskChain *chain);
KestorError DiskChainSync(DiskChain *chain);
KestorError DiskChainCheck(DiskChain *chain, const ExtentCheckOptions *options,
                           DiskChainCheckResult **result);
KestorError DiskChainRepair(DiskChain *chain, DiskChainCheckResult *result);
void DiskChainFreeCheckResult(DiskChainCheckResult *result);
KestorError DiskChainReencryptDescriptor(DiskChain *chain, const KeySafeUserRing *ring);
/* With a key list, re-seals the top link's keys with it; without, with the parents' keys. */
KestorError DiskChainRekey(DiskChain *chain, KestorDataKeyList *keyList,
                           const KeySafeUserRing *ring);
/* ASYNC: `done` gets the result once every link is done (RDONLY when no link has work). */
KestorError DiskChainDefragment(DiskChain *chain, KestorProgressFn progress, void *progressData,
                                KestorCompletionFn done, void *doneData, const char *option);

/* The top and the bottom link; NULL for an empty shell. */
DiskLink *DiskChainTopLink(const DiskChain *chain);
DiskLink *DiskChainBottomLink(const DiskChain *chain);

/* A new content ID: the two halves of the processor's time-stamp counter XORed. */
uint32_t KestorNewContentID();
/* 32 lowercase hexadecimal digits: three random words and the seed; a new text. */
char *KestorGenerateLongContentID(uint32_t seed);

/*
 * SEAM (link creation and maintenance, native clones and snapshots, chain combine and data
 * copy): the link and chain slots whose operations are not built yet. Each gives NOTSUPPORTED
 * (false for EstimateWork, nothing for the frees); replaced, with this header's .cpp, when those
 * operations arrive.
 */
#pragma once

#include "kestor/diskChain.h"
#include "kestor/diskLink.h"

/* Link slots 6-9, 19, 20, 23, 25-27, 31-33, 37, 40-50 and 52. */
KestorError DiskLinkCheckCreateParams(const DiskLinkCreateParam *params);
void DiskLinkCheckSpace(const DiskLinkCreateParam *params, KestorSpaceNeeded **tally, bool *fits);
KestorError DiskLinkCreate(DiskLinkCreateParam *params, KestorProgressFn progress,
                           void *progressData);
KestorError DiskLinkGrow(DiskLink *link, const KeySafeUserRing *ring, ExtentCreateParam *entries,
                         uint32_t numEntries, uint32_t firstField, bool extendLast,
                         KestorProgressFn progress, void *progressData);
KestorError DiskLinkDefragment(DiskLink *link, KestorProgress *progress, KestorCompletionFn done,
                               void *doneData, const char *option);
KestorError DiskLinkShrink(DiskLink *link, KestorProgressFn progress, void *progressData,
                           KestorCompletionFn done, void *doneData, uint32_t mode,
                           const char *dir);
bool DiskLinkEstimateWork(uint32_t kind, DiskLink *link, uint64_t start, uint64_t count,
                          uint64_t *sectors);
KestorError DiskLinkCheck(DiskLink *link, const ExtentCheckOptions *options,
                          DiskLinkCheckResult **result);
KestorError DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *result);
void DiskLinkFreeCheckResult(DiskLinkCheckResult *result);
KestorError DiskLinkInvalidateChunks(DiskLink *link, uint64_t chunkSectors,
                                     KestorProgress *progress, BitVector *chunks);
KestorError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunkSectors,
                                             uint64_t start, uint64_t count, uint32_t linkIndex,
                                             uint32_t flags, KestorProgress *progress,
                                             BitVector *chunks);
KestorError DiskLinkNativeZrfsClone(DiskLink *source, DiskLink *target, const char *targetPath,
                                    uint32_t flags, const DiskLinkEncryption *encryption,
                                    KestorProgressFn progress, void *progressData);
KestorError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName);
KestorError DiskLinkGetDeltaInfo(DiskLink *link, DiskLinkDeltaInfo *info);
KestorError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsedInfo **info);
void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsedInfo *info);
KestorError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *target, uint32_t flag, void *arg1,
                                  void *arg2, void *arg3);
KestorError DiskLinkAsyncExtentOp(DiskLink *link, KestorCompletionFn done, void *doneData);
KestorError DiskLinkUnmap(DiskLink *link, uint64_t start, uint64_t count,
                          KestorProgressFn progress, void *progressData, KestorCompletionFn done,
                          void *doneData);
KestorError DiskLinkNativeClone(DiskLink *link, DiskLinkCreateParam *params,
                                KestorProgressFn progress, void *progressData);
KestorError DiskLinkNativeSnap(DiskLink *link, DiskLinkCreateParam *params,
                               KestorProgressFn progress, void *progressData);
KestorError DiskLinkPrepareNativeSnap(DiskLink *link, DiskLinkCreateParam *params,
                                      KestorCompletionFn done, void *doneData,
                                      KestorProgressFn progress, void *progressData);
KestorError DiskLinkRevert(DiskLink *link, DiskLink *other, KestorProgressFn progress,
                           void *progressData, uint32_t flags);
KestorError DiskLinkCopyDiffs(DiskLink *link, DiskLink *target, KestorProgressFn progress,
                              void *progressData);
KestorError DiskLinkFinalizeCopiedChild(DiskLink *link, KestorProgressFn progress,
                                        void *progressData);

/* Chain slots 11-14 and 53, and the combine's part of closing and polling a chain. */
KestorError DiskChainCombine(DiskChain *chain, uint32_t linkOffset, uint32_t linkCount,
                             void *unused, KestorProgressFn progress, void *progressData,
                             KestorCompletionFn done, void *doneData, KestorCompletionFn step,
                             void *stepData, bool chunkOption, bool intoChild);
KestorError DiskChainCombineNext(DiskChain *chain);
KestorError DiskChainCombineCancel(DiskChain *chain);
KestorError DiskChainCopyData(DiskChain *source, DiskChain *dest, KestorProgressFn progress,
                              void *progressData, KestorCompletionFn done, void *doneData,
                              bool collapse);
KestorError DiskChainFixDescriptorAfterCombine(DiskChain *chain, uint32_t linkOffset,
                                               uint32_t linkCount);
/* Whether the running combine has a deferred step, taking it when it has. */
bool DiskChainCombineTakeDeferredStep(DiskChain *chain);

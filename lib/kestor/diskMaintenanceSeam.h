/*
 * SEAM (native clones and snapshots and chain combine): the link and chain slots
 * whose operations are not built yet. Each gives NOTSUPPORTED (false for the deferred step);
 * replaced, with this header's .cpp, when those operations arrive.
 */
#pragma once

#include "kestor/diskChain.h"
#include "kestor/diskChainCopy.h"
#include "kestor/diskLink.h"

/* Link slots 33, 37, 46-50 and 52. */
KestorError DiskLinkNativeZrfsClone(DiskLink *source, DiskLink *target, const char *targetPath,
                                    uint32_t flags, const DiskLinkEncryption *encryption,
                                    KestorProgressFn progress, void *progressData);
KestorError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName);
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

/* Chain slots 11-13 and 53, and the combine's part of closing and polling a chain. */
KestorError DiskChainCombine(DiskChain *chain, uint32_t linkOffset, uint32_t linkCount,
                             void *unused, KestorProgressFn progress, void *progressData,
                             KestorCompletionFn done, void *doneData, KestorCompletionFn step,
                             void *stepData, bool chunkOption, bool intoChild);
KestorError DiskChainCombineNext(DiskChain *chain);
KestorError DiskChainCombineCancel(DiskChain *chain);
KestorError DiskChainFixDescriptorAfterCombine(DiskChain *chain, uint32_t linkOffset,
                                               uint32_t linkCount);
/* Whether the running combine has a deferred step, taking it when it has. */
bool DiskChainCombineTakeDeferredStep(DiskChain *chain);

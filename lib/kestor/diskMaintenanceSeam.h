/*
 * SEAM (native clones and snapshots): the link and chain slots
 * whose operations are not built yet. Each gives NOTSUPPORTED (false for the deferred step);
 * replaced, with this header's .cpp, when those operations arrive.
 */
#pragma once

#include "kestor/diskChain.h"
#include "kestor/diskChainCombine.h"
#include "kestor/diskChainCopy.h"
#include "kestor/diskLink.h"

/* Link slots 33, 46-50 and 52. */
KestorError DiskLinkNativeZrfsClone(DiskLink *source, DiskLink *target, const char *targetPath,
                                    uint32_t flags, const DiskLinkEncryption *encryption,
                                    KestorProgressFn progress, void *progressData);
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

/*
 * Combining adjacent links of a chain into one of them (chain slots 11-13 and 53, link slot
 * 37). A combine runs in chunks, driven by its own loop or by the caller's step calls, records a
 * resume point in the merged links ("resumeConsolidateSector", "consolidateDestFileName") when
 * it is cancelled, and afterwards gives the destination the range's top content ID.
 */
#pragma once

#include "kestor/diskChain.h"

/* Links [linkOffset, linkOffset + linkCount), at least two, into the bottom one (or, with
 * intoChild, into the top one). Success once the first chunk is issued; `done` gets the end. */
KestorError DiskChainCombine(DiskChain *chain, uint32_t linkOffset, uint32_t linkCount,
                             void *unused, KestorProgressFn progress, void *progressData,
                             KestorCompletionFn done, void *doneData, KestorCompletionFn step,
                             void *stepData, bool chunkOption, bool intoChild);
/* Issues the next chunk (ASYNC, deferred, while the chain waits). */
KestorError DiskChainCombineNext(DiskChain *chain);
/* Waits for the chain's I/O and ends the combine with CANCELLED. */
KestorError DiskChainCombineCancel(DiskChain *chain);
/* The data base and content ID fix-up of a combine made elsewhere. */
KestorError DiskChainFixDescriptorAfterCombine(DiskChain *chain, uint32_t linkOffset,
                                               uint32_t linkCount);
/* Loads the link's resume point, dropping it when it was recorded for another destination. */
KestorError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName);
/* Whether the running combine has a deferred step, taking it when it has. */
bool DiskChainCombineTakeDeferredStep(DiskChain *chain);

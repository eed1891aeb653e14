/*
 * Links: creating a link's files and the long maintenance jobs over its extents (slots of the
 * link table). Every asynchronous job shares one completion record among the extents: an extent
 * completes its share itself (it returned ASYNC) or the link completes that share with the
 * extent's result, so the caller's callback runs once, after the last byte. The job owns its
 * record from the call to that callback. Creation leaves the whole set of files and the
 * descriptor, or, after a rollback, none of the files it made.
 */
#pragma once

#include "kestor/diskLink.h"

struct ExtentSpaceUsed;

/* Made by DiskLinkGetSpaceUsedInfo: one record per extent and the bytes by volume. */
struct DiskLinkSpaceUsedInfo {
  int32_t count;
  ExtentSpaceUsed *records;
  KestorSpaceNeeded *byVolume; /* bytes (in the sectors field) by volume or device */
};

/* One element per extent that gave a check result. */
struct DiskLinkCheckResult {
  DiskLinkCheckResult *next;
  const ExtentInterface *table;
  ExtentCheckResult *result;
};

KestorError DiskLinkCheckCreateParams(const DiskLinkCreateParam *params);
/* The directory of the disk: of the descriptor, or of the first extent for an embedded one; a
 * new text. */
KestorError DiskLinkGetBasePath(const DiskLinkCreateParam *params, char **dir);
/* *fits is false when any extent's volume cannot hold its file; every extent adds to the tally. */
void DiskLinkCheckSpace(const DiskLinkCreateParam *params, KestorSpaceNeeded **tally, bool *fits);
/* Relative extent names are taken in the disk's directory. */
KestorError DiskLinkCreate(DiskLinkCreateParam *params, KestorProgressFn progress,
                           void *progressData);
KestorError DiskLinkGrow(DiskLink *link, const KeySafeUserRing *ring, ExtentCreateParam *entries,
                         uint32_t numEntries, uint32_t firstField, bool extendLast,
                         KestorProgressFn progress, void *progressData);
/* ASYNC; refusals too reach the callback. */
KestorError DiskLinkDefragment(DiskLink *link, KestorProgress *progress, KestorCompletionFn done,
                               void *doneData, const char *option);
KestorError DiskLinkShrink(DiskLink *link, KestorProgressFn progress, void *progressData,
                           KestorCompletionFn done, void *doneData, uint32_t mode,
                           const char *dir);
/* ASYNC, or RDONLY and INVAL without calling back. */
KestorError DiskLinkUnmap(DiskLink *link, uint64_t start, uint64_t count,
                          KestorProgressFn progress, void *progressData, KestorCompletionFn done,
                          void *doneData);
/* ASYNC; the callback runs once, with the first failure or success. */
KestorError DiskLinkAsyncExtentOp(DiskLink *link, KestorCompletionFn done, void *doneData);
/* Kinds 0 defragment, 1 shrink, 4 unmap. */
bool DiskLinkEstimateWork(uint32_t kind, DiskLink *link, uint64_t start, uint64_t count,
                          uint64_t *sectors);
KestorError DiskLinkInvalidateChunks(DiskLink *link, uint64_t chunkSectors,
                                     KestorProgress *progress, BitVector *chunks);
/* Bit k of `chunks` covers sectors [start + k × chunk, start + (k + 1) × chunk); flag 0x1
 * skips the comparison with a native parent. */
KestorError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunkSectors,
                                             uint64_t start, uint64_t count, uint32_t linkIndex,
                                             uint32_t flags, KestorProgress *progress,
                                             BitVector *chunks);
KestorError DiskLinkGetDeltaInfo(DiskLink *link, DiskLinkDeltaInfo *info);
KestorError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsedInfo **info);
/* NULL is allowed. */
void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsedInfo *info);
KestorError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *target, uint32_t flag, void *arg1,
                                  void *arg2, void *arg3);
/* *result is NULL when no extent gave a result. */
KestorError DiskLinkCheck(DiskLink *link, const ExtentCheckOptions *options,
                          DiskLinkCheckResult **result);
KestorError DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *result);
/* NULL is allowed. */
void DiskLinkFreeCheckResult(DiskLinkCheckResult *result);

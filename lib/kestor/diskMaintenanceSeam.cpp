/*
 * SEAM (link creation and maintenance, native clones and snapshots, chain combine and data
 * copy): every slot answers NOTSUPPORTED, so nothing is created, changed or copied.
 */
#include "kestor/diskMaintenanceSeam.h"

#include "win32/winCrtPoison.h"

KestorError DiskLinkCheckCreateParams(const DiskLinkCreateParam *) {
  return KESTOR_NOTSUPPORTED;
}

void DiskLinkCheckSpace(const DiskLinkCreateParam *, KestorSpaceNeeded **, bool *fits) {
  *fits = false;
}

KestorError DiskLinkCreate(DiskLinkCreateParam *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkGrow(DiskLink *, const KeySafeUserRing *, ExtentCreateParam *, uint32_t,
                         uint32_t, bool, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkDefragment(DiskLink *, KestorProgress *, KestorCompletionFn, void *,
                               const char *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkShrink(DiskLink *, KestorProgressFn, void *, KestorCompletionFn, void *,
                           uint32_t, const char *) {
  return KESTOR_NOTSUPPORTED;
}

bool DiskLinkEstimateWork(uint32_t, DiskLink *, uint64_t, uint64_t, uint64_t *sectors) {
  *sectors = 0;
  return false;
}

KestorError DiskLinkCheck(DiskLink *, const ExtentCheckOptions *, DiskLinkCheckResult **result) {
  *result = nullptr;
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkRepair(DiskLink *, DiskLinkCheckResult *) {
  return KESTOR_NOTSUPPORTED;
}

void DiskLinkFreeCheckResult(DiskLinkCheckResult *) {}

KestorError DiskLinkInvalidateChunks(DiskLink *, uint64_t, KestorProgress *, BitVector *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkGetAllocatedSectorChunks(DiskLink *, uint64_t, uint64_t, uint64_t, uint32_t,
                                             uint32_t, KestorProgress *, BitVector *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkNativeZrfsClone(DiskLink *, DiskLink *, const char *, uint32_t,
                                    const DiskLinkEncryption *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkUpdateConsolidateInfo(DiskLink *, const char *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkGetDeltaInfo(DiskLink *, DiskLinkDeltaInfo *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkGetSpaceUsedInfo(DiskLink *, DiskLinkSpaceUsedInfo **info) {
  *info = nullptr;
  return KESTOR_NOTSUPPORTED;
}

void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsedInfo *) {}

KestorError DiskLinkCloneFileCopy(DiskLink *, DiskLink *, uint32_t, void *, void *, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkAsyncExtentOp(DiskLink *, KestorCompletionFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkUnmap(DiskLink *, uint64_t, uint64_t, KestorProgressFn, void *,
                          KestorCompletionFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkNativeClone(DiskLink *, DiskLinkCreateParam *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkNativeSnap(DiskLink *, DiskLinkCreateParam *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkPrepareNativeSnap(DiskLink *, DiskLinkCreateParam *, KestorCompletionFn,
                                      void *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkRevert(DiskLink *, DiskLink *, KestorProgressFn, void *, uint32_t) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkCopyDiffs(DiskLink *, DiskLink *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskLinkFinalizeCopiedChild(DiskLink *, KestorProgressFn, void *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskChainCombine(DiskChain *, uint32_t, uint32_t, void *, KestorProgressFn, void *,
                             KestorCompletionFn, void *, KestorCompletionFn, void *, bool, bool) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskChainCombineNext(DiskChain *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskChainCombineCancel(DiskChain *) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskChainCopyData(DiskChain *, DiskChain *, KestorProgressFn, void *,
                              KestorCompletionFn, void *, bool) {
  return KESTOR_NOTSUPPORTED;
}

KestorError DiskChainFixDescriptorAfterCombine(DiskChain *, uint32_t, uint32_t) {
  return KESTOR_NOTSUPPORTED;
}

bool DiskChainCombineTakeDeferredStep(DiskChain *) {
  return false;
}

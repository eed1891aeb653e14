/*
 * Chains: the slots that forward to the top link, to every link or to a chain's single link,
 * and the chain table.
 */
#include <cstdlib>

#include "kestor/diskChain.h"
#include "kestor/diskChainCombine.h"
#include "kestor/diskChainCopy.h"
#include "misc/bitVector.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

DiskLink *Top(DiskChain *chain) {
  return DiskChainTopLink(chain);
}

/* The chain's one link, or NULL when it holds more or fewer. */
DiskLink *Single(DiskChain *chain) {
  return chain->links != nullptr && chain->links->next == nullptr ? chain->links->link : nullptr;
}

/* The node of link `index`, or NULL past the bottom. */
DiskChainNode *NodeAt(DiskChain *chain, uint32_t index) {
  // Index 0 is the top link. In a chain of three, index 2 is the bottom and index 3 gives NULL.
  DiskChainNode *node = chain->links;
  for (uint32_t i = 0; i < index && node != nullptr; i++) {
    node = node->next;
  }
  return node;
}

// The creation slots have no open chain to work on, so they go straight to the link table.
KestorError ChainCheckCreateParams(const DiskLinkCreateParam *params) {
  return linkInterface.CheckCreateParams(params);
}

void ChainCheckSpace(const DiskLinkCreateParam *params, KestorSpaceNeeded **tally, bool *fits) {
  linkInterface.CheckSpace(params, tally, fits);
}

KestorError ChainCreate(DiskLinkCreateParam *params, KestorProgressFn progress,
                        void *progressData) {
  return linkInterface.Create(params, progress, progressData);
}

// Growing concerns the top link only; the parents keep their size.
KestorError ChainGrow(DiskChain *chain, const KeySafeUserRing *ring, ExtentCreateParam *entries,
                      uint32_t numEntries, uint32_t firstField, bool extendLast,
                      KestorProgressFn progress, void *progressData) {
  DiskLink *top = Top(chain);
  return top->interface->Grow(top, ring, entries, numEntries, firstField, extendLast, progress,
                              progressData);
}

// The target may be NULL here, and the link slot then gets NULL for it as well.
KestorError ChainNativeZrfsClone(DiskChain *source, DiskChain *target, const char *targetPath,
                                 uint32_t flags, const DiskLinkEncryption *encryption,
                                 KestorProgressFn progress, void *progressData) {
  DiskLink *top = Top(source);
  return top->interface->NativeZrfsClone(top, target != nullptr ? Top(target) : nullptr,
                                         targetPath, flags, encryption, progress, progressData);
}

// Removes the key from the top link alone, so a later DiskChainDBGet can still find a parent's
// value for it.
KestorError ChainDBRemoveKey(DiskChain *chain, const char *key, bool defer) {
  DiskLink *top = Top(chain);
  return top->interface->DBRemoveKey(top, key, defer);
}

// Adds up both numbers over the links before dividing, so larger links weigh more. Links with 10
// of 100 and 50 of 300 give 60 * 100 / 400 = 15 percent, not the average of their own percentages.
KestorError ChainGetFragmentation(DiskChain *chain, uint32_t *percent) {
  // The sums are 64 bits wide so that adding 32-bit counts and multiplying by 100 does not
  // overflow.
  uint64_t fragmented = 0;
  uint64_t allocated = 0;
  *percent = 0;
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    uint32_t one = 0;
    uint32_t two = 0;
    KestorError error = node->link->interface->GetFragmentation(node->link, &one, &two);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    fragmented += one;
    allocated += two;
  }
  // With nothing allocated the percentage stays at the 0 set above, which also avoids a division
  // by zero.
  if (allocated != 0) {
    *percent = static_cast<uint32_t>(fragmented * 100 / allocated);
  }
  return KESTOR_SUCCESS;
}

KestorError ChainShrink(DiskChain *chain, KestorProgressFn progress, void *progressData,
                        KestorCompletionFn done, void *doneData, uint32_t mode, const char *dir) {
  DiskLink *top = Top(chain);
  return top->interface->Shrink(top, progress, progressData, done, doneData, mode, dir);
}

// Joins the links' key lists, top link first, into one array that ends in NULL. A key present in
// several links is listed once for each of them. The result is NULL when no link contributes a
// key.
char **ChainDBListKeys(DiskChain *chain) {
  char **all = nullptr;
  size_t count = 0;
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    char **keys = node->link->interface->DBListKeys(node->link);
    if (keys == nullptr) {
      continue;
    }
    for (char **key = keys; *key != nullptr; key++) {
      // Two more than the count: one slot for this key and one for the closing NULL, so the first
      // key allocates two.
      all = static_cast<char **>(Util_MustRealloc(all, sizeof(char *) * (count + 2)));
      all[count++] = *key;
    }
    // Only the link's array is freed; its strings now belong to the joined list.
    free(keys);
  }
  if (all != nullptr) {
    all[count] = nullptr;
  }
  return all;
}

void ChainWaitSlot(DiskChain *chain) {
  DiskChainWait(chain);
}

// Stops at the first link that refuses, leaving the hint set on the links above it.
KestorError ChainSetPerformanceHint(DiskChain *chain, uint32_t hint) {
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    KestorError error = node->link->interface->SetPerformanceHint(node->link, hint);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

// Flushes the links' metadata and then issues the combine steps that were put off while the chain
// was waiting.
void ChainPoll(DiskChain *chain) {
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    node->link->interface->FlushMetadata(node->link);
  }
  // Taking the step must be the last test, because it uses the step up; tested earlier, a step
  // could be taken and then not issued. All the tests are repeated before each further step.
  while (!chain->waiting && chain->combineState != nullptr &&
         DiskChainCombineTakeDeferredStep(chain)) {
    DiskChainCombineNext(chain);
  }
}

// Runs over links firstLink up to firstLink + linkCount. A range reaching past the bottom simply
// ends there and still returns SUCCESS.
KestorError ChainInvalidateChunks(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                                  uint64_t chunkSectors, KestorProgressFn progress,
                                  void *progressData, BitVector *chunks) {
  // The total is in sectors: 3 set chunks of 128 sectors make 384. The record is a local shared by
  // the links, so a link may use it only until its call returns.
  KestorProgress record = {BitVector_CountSet(chunks) * chunkSectors, 0, 0, progress,
                           progressData, 0, 0};
  DiskChainNode *node = NodeAt(chain, firstLink);
  for (uint32_t i = 0; i < linkCount && node != nullptr; i++, node = node->next) {
    KestorError error =
        node->link->interface->InvalidateChunks(node->link, chunkSectors, &record, chunks);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

KestorError ChainGetAllocatedSectorChunks(DiskChain *chain, uint32_t firstLink,
                                          uint32_t linkCount, uint64_t chunkSectors,
                                          uint64_t start, uint64_t count, uint32_t flags,
                                          KestorProgressFn progress, void *progressData,
                                          BitVector *chunks) {
  // Counts the sector range once for each requested link: 3 links and 2048 sectors make 6144.
  KestorProgress record = {static_cast<uint64_t>(linkCount) * count, 0, 1, progress,
                           progressData, 0, 0};
  KestorProgress *tracked = progress != nullptr ? &record : nullptr;
  DiskChainNode *node = NodeAt(chain, firstLink);
  for (uint32_t i = 0; i < linkCount && node != nullptr; i++, node = node->next) {
    // All links work on the same bit vector. They are also told their index in the whole chain, so
    // with firstLink 2 the second call passes 3.
    KestorError error = node->link->interface->GetAllocatedSectorChunks(
        node->link, chunkSectors, start, count, firstLink + i, flags, tracked, chunks);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

KestorError ChainSetChangeTrackPath(DiskChain *chain, uint32_t linkIndex, const char *path) {
  DiskChainNode *node = NodeAt(chain, linkIndex);
  // An index past the bottom is a caller error, while a link kind without this slot reports
  // NOTSUPPORTED; the slot may be NULL, so it is tested before the call.
  if (node == nullptr) {
    return KESTOR_INVAL;
  }
  if (node->link->interface->SetChangeTrackPath == nullptr) {
    return KESTOR_NOTSUPPORTED;
  }
  return node->link->interface->SetChangeTrackPath(node->link, path);
}

// Goes from the top down and stops at the first failure, with the links above it already reloaded.
KestorError ChainReloadDescriptor(DiskChain *chain) {
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    KestorError error = node->link->interface->ReloadDescriptor(node->link);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

// Combines the links' delta records in place. After a failure the output holds the part gathered
// so far, so callers should use it only on SUCCESS.
KestorError ChainGetDeltaInfo(DiskChain *chain, uint32_t firstLink, uint32_t linkCount,
                              DiskLinkDeltaInfo *info) {
  *info = {{0, 0, 0, 0}, 0xFFFFFFFF, 0};
  DiskChainNode *node = NodeAt(chain, firstLink);
  for (uint32_t i = 0; i < linkCount && node != nullptr; i++, node = node->next) {
    DiskLinkDeltaInfo one = {};
    KestorError error = node->link->interface->GetDeltaInfo(node->link, &one);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    for (int k = 0; k < 4; k++) {
      info->sums[k] += one.sums[k];
    }
    // The mask starts with all bits set and keeps those that all links share: 0x7 and 0x5 leave
    // 0x5. If the range holds no link, it stays 0xFFFFFFFF.
    info->mask &= one.mask;
  }
  return KESTOR_SUCCESS;
}

// Accepts NULL and a partly filled list. The records are released through the link table, so the
// chain itself is not needed for this.
void ChainFreeSpaceUsedInfo(DiskChainSpaceUsedInfo *info) {
  if (info == nullptr) {
    return;
  }
  for (int32_t i = 0; i < info->count; i++) {
    linkInterface.FreeSpaceUsedInfo(info->records[i]);
  }
  free(info->records);
  free(info);
}

// Collects one record per link, top first. On failure the records gathered so far are freed and
// the output pointer is not written.
KestorError ChainGetSpaceUsedInfo(DiskChain *chain, DiskChainSpaceUsedInfo **out) {
  DiskChainSpaceUsedInfo *info =
      static_cast<DiskChainSpaceUsedInfo *>(Util_MustCalloc(1, sizeof *info));
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    DiskLinkSpaceUsedInfo *record = nullptr;
    KestorError error = node->link->interface->GetSpaceUsedInfo(node->link, &record);
    if (error != KESTOR_SUCCESS) {
      ChainFreeSpaceUsedInfo(info);
      return error;
    }
    info->records = static_cast<DiskLinkSpaceUsedInfo **>(Util_MustRealloc(
        info->records, sizeof(DiskLinkSpaceUsedInfo *) * static_cast<size_t>(info->count + 1)));
    // The count goes up only once the record is stored, so the clean-up function finds just filled
    // entries.
    info->records[info->count++] = record;
  }
  *out = info;
  return KESTOR_SUCCESS;
}

// Unlike the clone slot above, this one needs a target chain, since its top link is looked up
// without a test.
KestorError ChainCloneFileCopy(DiskChain *source, DiskChain *target, uint32_t flag, void *arg1,
                               void *arg2, void *arg3) {
  DiskLink *top = Top(source);
  return top->interface->CloneFileCopy(top, Top(target), flag, arg1, arg2, arg3);
}

KestorError ChainAsyncExtentOp(DiskChain *chain, KestorCompletionFn done, void *doneData) {
  DiskLink *top = Top(chain);
  return top->interface->AsyncExtentOp(top, done, doneData);
}

// Passes the request to the top link alone, which gets the callback directly.
KestorError ChainUnmap(DiskChain *chain, uint64_t start, uint64_t count,
                       KestorProgressFn progress, void *progressData, KestorCompletionFn done,
                       void *doneData) {
  DiskLink *top = Top(chain);
  return top->interface->Unmap(top, start, count, progress, progressData, done, doneData);
}

// The native slots act on a chain of exactly one link; others get INVAL before any link is called.
KestorError ChainNativeClone(DiskChain *chain, DiskLinkCreateParam *params,
                             KestorProgressFn progress, void *progressData) {
  DiskLink *link = Single(chain);
  return link == nullptr ? KESTOR_INVAL
                         : link->interface->NativeClone(link, params, progress, progressData);
}

KestorError ChainNativeSnap(DiskChain *chain, DiskLinkCreateParam *params,
                            KestorProgressFn progress, void *progressData) {
  DiskLink *link = Single(chain);
  return link == nullptr ? KESTOR_INVAL
                         : link->interface->NativeSnap(link, params, progress, progressData);
}

// With more or fewer links than one, INVAL is just returned and done is not called, so the caller
// must handle both ways of ending.
KestorError ChainPrepareNativeSnap(DiskChain *chain, DiskLinkCreateParam *params,
                                   KestorCompletionFn done, void *doneData,
                                   KestorProgressFn progress, void *progressData) {
  DiskLink *link = Single(chain);
  return link == nullptr ? KESTOR_INVAL
                         : link->interface->PrepareNativeSnap(link, params, done, doneData,
                                                              progress, progressData);
}

// Only the chain being reverted must have a single link; the other one takes part through its top
// link, however long it is.
KestorError ChainRevert(DiskChain *chain, DiskChain *other, KestorProgressFn progress,
                        void *progressData, uint32_t flags) {
  DiskLink *link = Single(chain);
  return link == nullptr ? KESTOR_INVAL
                         : link->interface->Revert(link, Top(other), progress, progressData,
                                                   flags);
}

// Compares nothing itself: the source's top link is handed the target's top link and does the
// work.
KestorError ChainCopyDiffs(DiskChain *chain, DiskChain *target, KestorProgressFn progress,
                           void *progressData) {
  DiskLink *top = Top(chain);
  return top->interface->CopyDiffs(top, Top(target), progress, progressData);
}

KestorError ChainQueryExtent(DiskChain *chain, uint64_t record[4]) {
  DiskLink *top = Top(chain);
  return top->interface->QueryExtent(top, record);
}

// Finishes the links from the top down, giving them the same progress callback, and stops at the
// first failure.
KestorError ChainFinalizeCopiedChild(DiskChain *chain, KestorProgressFn progress,
                                     void *progressData) {
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    KestorError error =
        node->link->interface->FinalizeCopiedChild(node->link, progress, progressData);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

// Gives the top link's key safe; the parents may have their own, which DiskChainRekey looks at
// through GetInfo.
KestorError ChainGetKeySafe(DiskChain *chain, KeySafe **safe) {
  DiskLink *top = Top(chain);
  return top->interface->GetKeySafe(top, safe);
}

KestorError ChainSetKeySafe(DiskChain *chain, const char *text, uint32_t keyId) {
  DiskLink *top = Top(chain);
  return top->interface->SetKeySafe(top, text, keyId);
}

}  // namespace

// Repeats whole passes until one finds no link that had to wait, because I/O ending on one link
// can start I/O on a link already passed. A single busy link thus takes at least two passes.
void DiskChainWait(DiskChain *chain) {
  // Makes the combine put its next chunk off; otherwise it could go on issuing I/O and the wait
  // might not end.
  chain->waiting = true;
  for (bool waited = true; waited;) {
    waited = false;
    for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
      // The |= calls Wait on the remaining links even when an earlier one has already waited.
      waited |= node->link->interface->Wait(node->link);
    }
  }
  chain->waiting = false;
}

// Goes on after a failure so that the other links are still synced. If several fail, the error of
// the lowest one is returned.
KestorError DiskChainSync(DiskChain *chain) {
  KestorError result = KESTOR_SUCCESS;
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    KestorError error = node->link->interface->Sync(node->link);
    if (error != KESTOR_SUCCESS) {
      result = error;
    }
  }
  return result;
}

// Reads the next pointer before freeing the element. NULL is an empty list and does nothing.
void DiskChainFreeCheckResult(DiskChainCheckResult *result) {
  while (result != nullptr) {
    DiskChainCheckResult *next = result->next;
    linkInterface.FreeCheckResult(result->result);
    free(result);
    result = next;
  }
}

// Builds a list with one element per link, in chain order, even for links without findings;
// DiskChainRepair pairs elements and links by position. If no link reports anything, the list is
// dropped and the output stays NULL with SUCCESS.
KestorError DiskChainCheck(DiskChain *chain, const ExtentCheckOptions *options,
                           DiskChainCheckResult **out) {
  *out = nullptr;
  DiskChainCheckResult *head = nullptr;
  DiskChainCheckResult **tail = &head;
  bool any = false;
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    DiskChainCheckResult *element =
        static_cast<DiskChainCheckResult *>(Util_MustCalloc(1, sizeof *element));
    *tail = element;
    // The element is linked in before its link is checked, so freeing from the head on failure
    // covers it too.
    tail = &element->next;
    KestorError error = node->link->interface->Check(node->link, options, &element->result);
    if (error != KESTOR_SUCCESS) {
      DiskChainFreeCheckResult(head);
      return error;
    }
    any |= element->result != nullptr;
  }
  if (any) {
    *out = head;
  } else {
    DiskChainFreeCheckResult(head);
  }
  return KESTOR_SUCCESS;
}

// Expects the list from DiskChainCheck on the same chain, with its links unchanged since. It stops
// at the first link that cannot be repaired.
KestorError DiskChainRepair(DiskChain *chain, DiskChainCheckResult *result) {
  DiskChainNode *node = chain->links;
  for (; result != nullptr && node != nullptr; result = result->next, node = node->next) {
    // An element without findings is passed over, but the loop still moves both list and chain on,
    // which keeps them in step.
    if (result->result == nullptr) {
      continue;
    }
    KestorError error = node->link->interface->Repair(node->link, result->result);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

// The slots callers use to work on a chain. Designated initializers must follow the order in which
// ChainInterface declares its members, so a new slot goes in at the matching place.
const ChainInterface chainInterface = {
    .name = "chain",
    .Open = DiskChainOpen,
    .Close = DiskChainClose,
    .RWv = DiskChainRWv,
    .ParentRWv = DiskChainParentRWv,
    .CheckCreateParams = ChainCheckCreateParams,
    .CheckSpace = ChainCheckSpace,
    .Create = ChainCreate,
    .Grow = ChainGrow,
    .IsAttachPossible = DiskChainIsAttachPossible,
    .Attach = DiskChainAttach,
    .Combine = DiskChainCombine,
    .CombineNext = DiskChainCombineNext,
    .CombineCancel = DiskChainCombineCancel,
    .CopyData = DiskChainCopyData,
    .NativeZrfsClone = ChainNativeZrfsClone,
    .GetInfo = DiskChainGetInfo,
    .SetInfo = DiskChainSetInfo,
    .FreeInfo = DiskChainFreeInfo,
    .DBGet = DiskChainDBGet,
    .DBSet = DiskChainDBSet,
    .DBRemoveKey = ChainDBRemoveKey,
    .GetFragmentation = ChainGetFragmentation,
    .Defragment = DiskChainDefragment,
    .Shrink = ChainShrink,
    .Rekey = DiskChainRekey,
    .ReencryptDescriptor = DiskChainReencryptDescriptor,
    .DBListKeys = ChainDBListKeys,
    .Check = DiskChainCheck,
    .Repair = DiskChainRepair,
    .FreeCheckResult = DiskChainFreeCheckResult,
    .Wait = ChainWaitSlot,
    .SetPerformanceHint = ChainSetPerformanceHint,
    .Poll = ChainPoll,
    .UpdateContentID = DiskChainUpdateContentID,
    .InvalidateChunks = ChainInvalidateChunks,
    .GetAllocatedSectorChunks = ChainGetAllocatedSectorChunks,
    .SetChangeTrackPath = ChainSetChangeTrackPath,
    .ReloadDescriptor = ChainReloadDescriptor,
    .GetDeltaInfo = ChainGetDeltaInfo,
    .Sync = DiskChainSync,
    .GetSpaceUsedInfo = ChainGetSpaceUsedInfo,
    .FreeSpaceUsedInfo = ChainFreeSpaceUsedInfo,
    .CloneFileCopy = ChainCloneFileCopy,
    .AsyncExtentOp = ChainAsyncExtentOp,
    .Unmap = ChainUnmap,
    .NativeClone = ChainNativeClone,
    .NativeSnap = ChainNativeSnap,
    .PrepareNativeSnap = ChainPrepareNativeSnap,
    .Revert = ChainRevert,
    .CopyDiffs = ChainCopyDiffs,
    .QueryExtent = ChainQueryExtent,
    .Reserved52 = KestorNotSupportedStub,
    .FixDescriptorAfterCombine = DiskChainFixDescriptorAfterCombine,
    .FinalizeCopiedChild = ChainFinalizeCopiedChild,
    .GetKeySafe = ChainGetKeySafe,
    .SetKeySafe = ChainSetKeySafe,
};

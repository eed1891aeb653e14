/*
 * Chains: the disk data base of the chain, new content IDs, re-sealing keys and defragmenting
 * link by link.
 */
#include <x86intrin.h>

#include <cstdlib>
#include <cstring>

#include "kestor/diskChain.h"
#include "kestor/kestorDataKeyList.h"
#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"
#include "user/random.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

/* Keys that belong to the top link alone: the walk never asks a parent for them. */
const char *const kLinkLocalKeys[] = {
    "resumeConsolidateSector", "consolidateDestFileName", "KMFilters", "sidecars", "iofilters",
    "iofilters.dirty", "iofilters.copy", "isNativeLinkedClone",
};

/* Keys a chain opened without its parents still answers for. */
const char *const kPartialReadKeys[] = {"deletable", "longContentID", "isDigest"};

/* Keys a chain opened without its parents may still write. */
const char *const kPartialWriteKeys[] = {
    "deletable", "longContentID", "grain", "digestFilename", "digestType", "isDigest",
    "objectParentUri", "KMFilters", "sidecars", "nativeParentHint", "iofilters",
    "iofilters.dirty", "iofilters.copy", "abandonedNativeParentUri", "fcd.uuid",
};

// The array's length is deduced from the argument, so a list can grow without a count to update.
// The match is exact, including case.
template <size_t N>
bool IsOneOf(const char *key, const char *const (&keys)[N]) {
  for (const char *candidate : keys) {
    if (strcmp(key, candidate) == 0) {
      return true;
    }
  }
  return false;
}

// Folds both halves of the time stamp counter into one word: 0x0000001200000034 gives 0x34 ^ 0x12
// = 0x26.
uint32_t TimeStampWord() {
  uint64_t tsc = __rdtsc();
  return static_cast<uint32_t>(tsc) ^ static_cast<uint32_t>(tsc >> 32);
}

// State of one defragmentation across all links. The node is the link being worked on, and the one
// progress record is NULL without a callback.
struct DefragStep {
  DiskChainNode *node;
  KestorProgress *progress;
  KestorCompletionFn done;
  void *doneData;
  char *option;
};

void FinishDefrag(DefragStep *step, KestorError error) {
  // The callback is copied out first so that the step is gone before it runs; callers must not
  // touch the step after this function.
  KestorCompletionFn done = step->done;
  void *doneData = step->doneData;
  free(step->progress);
  free(step->option);
  free(step);
  done(doneData, error);
}

/* Each link's completion starts the next link; the last, or a failure, ends the operation. */
void DefragStepDone(void *data, KestorError error) {
  DefragStep *step = static_cast<DefragStep *>(data);
  step->node = step->node->next;
  // Only the low byte decides whether the link failed, but the whole value is handed on to the
  // caller.
  if ((error & 0xff) != KESTOR_SUCCESS || step->node == nullptr) {
    FinishDefrag(step, error);
    return;
  }
  DiskLink *link = step->node->link;
  KestorError result = link->interface->Defragment(link, step->progress, DefragStepDone, step,
                                                   step->option);
  // Without ASYNC no completion call will follow, so the operation has to be ended here.
  if (result != KESTOR_ASYNC) {
    FinishDefrag(step, result);
  }
}

}  // namespace

// Asks the links from the top down and takes the first value found, so a child's value hides its
// parents'. A link that fails does not stop the walk. When no link has the key, the value stays
// NULL and the last link's result is returned.
KestorError DiskChainDBGet(DiskChain *chain, const char *key, bool partialChain, char **value) {
  *value = nullptr;
  KestorError result = KESTOR_SUCCESS;
  bool local = IsOneOf(key, kLinkLocalKeys);
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    result = node->link->interface->DBGet(node->link, key, value);
    // For a link-local key the top link's answer is final, even if it is an error or no value.
    if ((result == KESTOR_SUCCESS && *value != nullptr) || local) {
      return result;
    }
  }
  // The key may exist in a parent that is not open, so "not found" would be misleading; the listed
  // keys are exempt.
  if (partialChain && !chain->complete && !IsOneOf(key, kPartialReadKeys)) {
    return KESTOR_PARTIALCHAIN;
  }
  return result;
}

// Writes to the top link alone; DiskChainDBGet then finds this value before any in the parents.
KestorError DiskChainDBSet(DiskChain *chain, const char *key, const char *value,
                           bool partialChain, bool defer) {
  if (partialChain && !chain->complete && !IsOneOf(key, kPartialWriteKeys)) {
    return KESTOR_PARTIALCHAIN;
  }
  DiskLink *top = DiskChainTopLink(chain);
  return top->interface->DBSet(top, key, value, defer);
}

uint32_t KestorNewContentID() {
  return TimeStampWord();
}

// Makes 32 hex digits: three random words, then the seed as the last eight. Seed 0x1a2b gives an
// ID ending in 00001a2b.
char *KestorGenerateLongContentID(uint32_t seed) {
  uint32_t words[3];
  if (!Random_Crypto(sizeof words, words)) {
    LogWarning("%s: Random_Crypto() failed\n", "KestorGenerateLongContentID");
    for (uint32_t &word : words) {
      word = TimeStampWord();
    }
  }
  return Str_AllocFormatOrPanic(nullptr, "%08x%08x%08x%08x", words[0], words[1], words[2], seed);
}

// Gives the top link a new short and long content ID and clears a resume point left by a cancelled
// combine. SetInfo comes last and runs only if the earlier steps succeeded.
KestorError DiskChainUpdateContentID(DiskChain *chain) {
  static const char kFn[] = "DiskChainUpdateContentID";
  DiskLink *top = DiskChainTopLink(chain);
  const LinkInterface *ops = top->interface;
  DiskLinkInfo *info = nullptr;
  KestorError error = ops->GetInfo(top, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CHAIN : %s: failed: %s (%d)\n", kFn, Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    return error;
  }
  uint32_t oldId = info->cid;
  uint32_t newId = KestorNewContentID();
  // The short ID is the seed, so the long ID ends in the same eight digits.
  char *longId = KestorGenerateLongContentID(newId);
  error = ops->DBSet(top, "longContentID", longId, true);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CHAIN : %s: Failed to DBSet long content id: %s (0x%x)\n", kFn,
            Kestor_ErrorText(error), error);
  } else {
    info->cid = newId;
    char *resume = nullptr;
    error = ops->DBGet(top, "resumeConsolidateSector", &resume);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: Get Resume Consolidate fields Failed %s (%d)\n", kFn,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
    } else if (resume != nullptr) {
      uint64_t sector = WinCrt_strtoull(resume, nullptr, 10);
      // A stored "0" is already clear and needs no write. With no key at all, the resume sector is
      // left alone and the error stays SUCCESS.
      if (sector != 0) {
        error = ops->DBSet(top, "resumeConsolidateSector", "0", true);
        if (error != KESTOR_SUCCESS) {
          LogInfo("KESTOR-CHAIN : %s: Update Resume Consolidate fields Falied %s (%d)\n", kFn,
                  Kestor_ErrorText(error), static_cast<int32_t>(error));
        }
      }
      if (error == KESTOR_SUCCESS) {
        ops->SetResumeSector(top, 0);
      }
    }
    free(resume);
  }
  if (error == KESTOR_SUCCESS) {
    error = ops->SetInfo(top, info);
    if (error == KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: old=0x%x, new=0x%x (%s)\n", kFn, oldId, newId, longId);
    } else {
      LogInfo("KESTOR-CHAIN : %s: failed: %s (%d)\n", kFn, Kestor_ErrorText(error),
              static_cast<int32_t>(error));
    }
  }
  free(longId);
  DiskLinkFreeInfo(info);
  return error;
}

// Re-seals the top link. A given key list is used as it is; without one, the list is gathered from
// the open parents.
KestorError DiskChainRekey(DiskChain *chain, KestorDataKeyList *keyList,
                           const KeySafeUserRing *ring) {
  DiskLink *top = DiskChainTopLink(chain);
  if (keyList != nullptr) {
    return top->interface->Rekey(top, chain, keyList, ring);
  }
  // Parents that are not open could not add their keys, so an incomplete chain is refused before
  // anything is changed.
  if (!chain->complete) {
    return KESTOR_PARTIALCHAIN;
  }
  KestorDataKeyList *parents = KestorDataKeyListCreate();
  KestorError error = KESTOR_SUCCESS;
  // Starts below the top link, whose own keys are not part of the parents' list.
  for (DiskChainNode *node = chain->links->next; node != nullptr && error == KESTOR_SUCCESS;
       node = node->next) {
    DiskLinkInfo *info = nullptr;
    /* A parent whose keys cannot be read would leave its data unreadable after the re-seal. */
    error = node->link->interface->GetInfo(node->link, &info);
    if (error != KESTOR_SUCCESS) {
      break;
    }
    // A key safe without a data key means the parent is still locked. A parent with neither adds
    // nothing to the list.
    if (info->hasKeySafe && info->dataKey == nullptr) {
      error = KESTOR_NOIO;
    } else if (info->dataKey != nullptr) {
      KestorDataKeyListAdd(parents, info->keyId, info->dataKey);
    }
    DiskLinkFreeInfo(info);
  }
  if (error == KESTOR_SUCCESS) {
    error = top->interface->Rekey(top, chain, parents, ring);
  }
  KestorDataKeyListDestroy(parents);
  return error;
}

// Works from the top down and stops at the first failure; links above that one have already been
// done.
KestorError DiskChainReencryptDescriptor(DiskChain *chain, const KeySafeUserRing *ring) {
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    KestorError error = node->link->interface->ReencryptDescriptor(node->link, ring);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN :%s: link ReencryptDescriptor failed\n",
              "DiskChainReencryptDescriptor");
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

// Runs the links one after another, top first, with one progress total. Results reach the caller
// through done, which must not be NULL; the return value is ASYNC on every path.
KestorError DiskChainDefragment(DiskChain *chain, KestorProgressFn progress, void *progressData,
                                KestorCompletionFn done, void *doneData, const char *option) {
  uint64_t total = 0;
  bool any = false;
  // Links that give an estimate add to the total: 1000 and 500 sectors make 1500. If none does,
  // the caller hears RDONLY.
  for (DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    uint64_t sectors = 0;
    if (node->link->interface->EstimateWork(0, node->link, 0, 0, &sectors)) {
      total += sectors;
      any = true;
    }
  }
  if (!any) {
    done(doneData, KESTOR_RDONLY);
    return KESTOR_ASYNC;
  }
  DefragStep *step = static_cast<DefragStep *>(Util_MustCalloc(1, sizeof *step));
  step->node = chain->links;
  if (progress != nullptr) {
    step->progress = static_cast<KestorProgress *>(Util_MustCalloc(1, sizeof(KestorProgress)));
    *step->progress = {total, 0, 0, progress, progressData, 0, 0};
  }
  step->done = done;
  step->doneData = doneData;
  // Copied because the operation can outlive this call and later links are given the same option.
  step->option = option != nullptr ? Util_MustStrdup(option) : nullptr;
  DiskLink *top = step->node->link;
  KestorError result =
      top->interface->Defragment(top, step->progress, DefragStepDone, step, step->option);
  if (result != KESTOR_ASYNC) {
    FinishDefrag(step, result);
  }
  return KESTOR_ASYNC;
}

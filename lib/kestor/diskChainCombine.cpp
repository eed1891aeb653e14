/*
 * The combine of adjacent links of one chain into one of them: a whole-disk read of the range's
 * top link in chunks, through a hook that writes every range a link of the range holds into the
 * destination link, with a resume point recorded in the merged links.
 */
#include "kestor/diskChainCombine.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "kestor/kestorCompletion.h"
#include "kestor/kestorError.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/iovector.h"
#include "misc/util.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

// Two keys kept in the data base of the links being merged away when merging downwards. They
// belong together: DiskLinkUpdateConsolidateInfo accepts a resume sector when the name stored
// beside it equals the present destination's file name.
constexpr char kResumeKey[] = "resumeConsolidateSector";
constexpr char kDestNameKey[] = "consolidateDestFileName";
constexpr char kAlternateParentKey[] = "alternateParentCID";
// Counted in 512-byte sectors: 0x200000 * 512 bytes is the 1 GiB.
constexpr uint64_t kSectorsBetweenInfo = 0x200000; /* 1 GiB */
constexpr size_t kBufferAlignment = 4096;

// The hook is handed a link, not its place in the chain. This works as long as callerArea holds
// the link's chain node.
DiskChainNode *NodeOf(DiskLink *link) {
  return static_cast<DiskChainNode *>(link->callerArea);
}

// Index 0 is the top link and next leads towards the parents. An index past the end gives null, so
// callers check the range against ChainLength first.
DiskChainNode *NodeAt(DiskChain *chain, uint32_t index) {
  DiskChainNode *node = chain->links;
  for (uint32_t i = 0; node != nullptr && i < index; i++) {
    node = node->next;
  }
  return node;
}

uint32_t ChainLength(const DiskChain *chain) {
  uint32_t length = 0;
  for (const DiskChainNode *node = chain->links; node != nullptr; node = node->next) {
    length++;
  }
  return length;
}

}  // namespace

// One running combine, owned by chain->combineState from DiskChainCombine until Finish deletes it.
// DiskChainCombineNext issues one chunk at a time against the top link. The hook turns the chunk
// into ranges, and CopyRange, RangeRead and RangeWritten carry a range through its read and write.
// DiskChainCombineNextChunkDone then ends the combine or lets the next chunk start.
struct DiskChainCombineState {
  DiskChainHook hook; /* data: this record */
  DiskChain *chain;
  DiskChainNode *top;
  DiskChainNode *bottom;
  DiskChainNode *dest;
  // True when the destination is the top link of the range, false when it is the bottom one.
  // Resume points and content ID updates apply to the false case.
  bool intoChild;
  char *destName; /* merging downwards only */
  uint64_t sectorsSinceInfo;
  KestorProgress progressRecord;
  KestorProgress *progress;
  // First sector not yet issued. Once it reaches the chain's capacity, the chunk then outstanding
  // is the last one.
  uint64_t next;
  uint64_t chunk;
  KestorCompletionFn done;
  void *doneData;
  KestorCompletionFn step;
  void *stepData;
  // Read before any data moves and given to the destination on success; stays 0 when merging into
  // the child.
  uint32_t topCid;
  KestorCompletion chunkCompletion;
  // Steps asked for while the chain was waiting, handed back one by one through
  // DiskChainCombineTakeDeferredStep.
  uint32_t deferredSteps;
  // True while DiskChainCombineNext is inside the read call for a chunk and that chunk has not
  // completed. Whichever of the two sides finds it set clears it, which decides who moves on to
  // the next chunk.
  bool issuing;
  bool cancelled;
  /*
   * Ranges complete out of order: the resume point is the lowest start of a range still in
   * flight or not written, else the end of what the hook has seen.
   */
  std::mutex lock;
  // Start sectors of ranges between CopyRange and RangeWritten. A multiset keeps the count right
  // if two live ranges share a start.
  std::multiset<uint64_t> inFlight;
  uint64_t lowestUnwritten;
  uint64_t seen;
};

namespace {

using State = DiskChainCombineState;

// Carries one range through two stages, read from the source and then write to the destination.
// The buffer, the clone and the request itself are freed in RangeWritten, whichever stage fails.
struct RangeRequest {
  State *state;
  IOVec *clone;
  void *buffer;
  int64_t start; /* link sectors, the same in every link */
  uint64_t bytes;
  KestorCompletion *owner;
  KestorCompletion stage;
};

// Takes the smallest of three values. With seen at 300, ranges in flight from 100 and 200 and no
// failure, the answer is 100; once both are written it becomes 300. After a failure at 50 it
// cannot rise above 50 again.
uint64_t ResumePoint(State *state) {
  std::lock_guard<std::mutex> guard(state->lock);
  uint64_t point = state->seen < state->lowestUnwritten ? state->seen : state->lowestUnwritten;
  if (!state->inFlight.empty() && *state->inFlight.begin() < point) {
    point = *state->inFlight.begin();
  }
  return point;
}

void Unwritten(State *state, uint64_t start) {
  std::lock_guard<std::mutex> guard(state->lock);
  state->lowestUnwritten = start < state->lowestUnwritten ? start : state->lowestUnwritten;
}

void Seen(State *state, uint64_t end) {
  std::lock_guard<std::mutex> guard(state->lock);
  state->seen = end > state->seen ? end : state->seen;
}

void DiskChainWriteConsolidateInfo(State *state) {
  static const char kName[] = "DiskChainWriteConsolidateInfo";
  DiskLink *dest = state->dest->link;
  // The destination is waited for and synced before the point is stored, because a later run skips
  // whatever lies below it. A stored point ahead of the data on disk would leave those sectors
  // unmerged.
  dest->interface->Wait(dest);
  dest->interface->Sync(dest);
  uint64_t resume = ResumePoint(state);
  char *text = Str_AllocFormatOrPanic(nullptr, "%I64u", resume);
  // The links from the top down to the one above the destination get the point, since they are the
  // sources that a later run reads again.
  for (DiskChainNode *node = state->top; node != nullptr && node != state->dest;
       node = node->next) {
    DiskLink *link = node->link;
    link->resumeSector = resume;
    // A point of 0 means there is nothing to skip, so the data base is left alone. Failures to
    // store the keys are logged and do not stop the combine.
    if (resume == 0) {
      continue;
    }
    KestorError error = link->interface->DBSet(link, kResumeKey, text, true);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n", kName,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
    error = link->interface->DBSet(link, kDestNameKey, state->destName, false);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: DDB_CONSOLIDATE_DEST_FILENAME set failed:%s (%d)\n", kName,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
    }
  }
  free(text);
}

/* Sets one content ID field (0 cid, 1 parentCid) of the node's link. */
KestorError DiskChainSetLinkCID(DiskChainNode *node, DiskLinkInfo *given, int field,
                                uint32_t value) {
  DiskLink *link = node->link;
  DiskLinkInfo *info = given;
  if (info == nullptr) {
    KestorError error = link->interface->GetInfo(link, &info);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  (field == 0 ? info->cid : info->parentCid) = value;
  KestorError error = link->interface->SetInfo(link, info);
  if (given == nullptr) {
    link->interface->FreeInfo(info);
  }
  return error;
}

// Gives the destination the top link's content ID, then makes the link above it name that ID as
// its parent's. If the ID already matches, nothing is written. A failed step stops the steps after
// it.
KestorError UpdateCIDs(DiskChainNode *dest, uint32_t topCid) {
  static const char kName[] = "DiskChainUpdateCIDsAfterCombine";
  DiskChainNode *child = dest->previous;
  DiskLinkInfo *destInfo = nullptr;
  KestorError error = dest->link->interface->GetInfo(dest->link, &destInfo);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  bool differs = destInfo->cid != topCid;
  // The child records the coming ID before the destination changes. If setting the destination's
  // ID then fails, the child holds both its old parentCid and the new value. The text is eight hex
  // digits: 0x1a2b is stored as "00001a2b".
  if (differs && child != nullptr) {
    char *text = Str_AllocFormatOrPanic(nullptr, "%08x", topCid);
    error = child->link->interface->DBSet(child->link, kAlternateParentKey, text, false);
    free(text);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: Failed to update alternateParentCID of destinations child"
              "to DDB.\n",
              kName);
    }
  }
  if (differs && error == KESTOR_SUCCESS) {
    error = DiskChainSetLinkCID(dest, destInfo, 0, topCid);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: Failed to update cid of the destination.", kName);
    }
  }
  if (differs && error == KESTOR_SUCCESS && child != nullptr) {
    error = child->link->interface->DBRemoveKey(child->link, kAlternateParentKey, true);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: Failed to remove alternateParentCID from DDB of"
              "destination's child.\n",
              kName);
    }
  }
  if (differs && error == KESTOR_SUCCESS && child != nullptr) {
    error = DiskChainSetLinkCID(child, nullptr, 1, topCid);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: Failed to update parentCID of the destination's child.",
              kName);
    }
  }
  dest->link->interface->FreeInfo(destInfo);
  return error;
}

// The single end of a combine, which frees the state, so a caller must not touch the state
// afterwards. Cancelling stores a resume point and success updates the IDs; other errors do
// neither here. A failed ID update replaces the success that is reported.
void Finish(State *state, KestorError result) {
  if (!state->intoChild && result == KESTOR_CANCELLED) {
    DiskChainWriteConsolidateInfo(state);
  }
  if (!state->intoChild && result == KESTOR_SUCCESS) {
    result = UpdateCIDs(state->dest, state->topCid);
  }
  // Cleared before the callback runs, so that the callback finds the chain free and can start
  // another combine on it.
  state->chain->combineState = nullptr;
  if (state->done != nullptr) {
    state->done(state->doneData, result);
  }
  free(state->destName);
  delete state;
}

// Accounts for a range that needs no copying. The range itself stays with the hook, which releases
// it.
void Skip(State *state, IOVec *range, KestorCompletion *completion) {
  {
    // The inner block drops the lock before the completion: completing the last bytes can lead to
    // Finish, which deletes the state together with its mutex.
    std::lock_guard<std::mutex> guard(state->lock);
    KestorProgressUpdate(state->progress, range->numBytes);
  }
  DiskLinkCompleteBytes(completion, range->numBytes, KESTOR_SUCCESS);
}

// Last stage of a copied range, reached after the write or straight from a failed read.
void RangeWritten(void *data, KestorError result) {
  RangeRequest *request = static_cast<RangeRequest *>(data);
  State *state = request->state;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    // Erasing through find removes one entry; erasing by value would also drop another live range
    // with the same start. The failure mark is set under the same lock, so ResumePoint cannot see
    // a failed range as neither in flight nor unwritten.
    state->inFlight.erase(state->inFlight.find(static_cast<uint64_t>(request->start)));
    if (result != KESTOR_SUCCESS) {
      uint64_t start = static_cast<uint64_t>(request->start);
      state->lowestUnwritten = start < state->lowestUnwritten ? start : state->lowestUnwritten;
    } else {
      KestorProgressUpdate(state->progress, request->bytes);
      // A cancel flagged in the progress record becomes the range's result. The range is already
      // written, so it does not lower the resume point.
      if (state->progress != nullptr && state->progress->cancelled != 0) {
        result = KESTOR_CANCELLED;
      }
    }
  }
  // Copied out because the request is deleted before the owner is completed. The completion comes
  // last, as it may end the combine and free the state.
  KestorCompletion *owner = request->owner;
  uint64_t bytes = request->bytes;
  Aligned_Free(request->buffer);
  IOVec_Release(request->clone);
  delete request;
  DiskLinkCompleteBytes(owner, bytes, result);
}

void RangeRead(void *data, KestorError result) {
  RangeRequest *request = static_cast<RangeRequest *>(data);
  if (result != KESTOR_SUCCESS) {
    // RangeWritten also does the clean-up for a failed read, and its start then caps the resume
    // point.
    RangeWritten(request, result);
    return;
  }
  // The same clone and buffer now serve as the write. The start is set again from the request, and
  // the stage is armed anew for the full byte count. The write goes out with a null hook, so it
  // does not come back into DiskChainCombineHook.
  request->clone->read = false;
  request->clone->startSector = request->start;
  KestorCompletion_Init(&request->stage, request->bytes, RangeWritten, request);
  DiskLink *dest = request->state->dest->link;
  dest->interface->RWv(dest, request->state->chain, request->clone, &request->stage, nullptr, 0);
}

// Copies through a buffer and clone of its own, so the hook can release the original range as soon
// as this returns, while the I/O is still running.
void CopyRange(State *state, DiskLink *link, DiskChain *chain, ExtentHeader *extent, IOVec *range,
               KestorCompletion *completion, uint32_t mode) {
  RangeRequest *request = new RangeRequest;
  request->state = state;
  request->bytes = range->numBytes;
  request->start = range->startSector;
  request->owner = completion;
  request->buffer = Aligned_Malloc(request->bytes, kBufferAlignment);
  VERIFY(request->buffer != nullptr);
  request->clone = IOVec_New(1);
  request->clone->startSector = range->startSector;
  request->clone->numSectors = range->numSectors;
  request->clone->numBytes = range->numBytes;
  request->clone->numEntries = 1;
  request->clone->read = true;
  request->clone->entries[0] = {request->buffer, request->bytes};
  {
    std::lock_guard<std::mutex> guard(state->lock);
    // Must come before any I/O: the stages may complete within the calls below, and RangeWritten
    // expects to find this entry.
    state->inFlight.insert(static_cast<uint64_t>(range->startSector));
  }
  KestorCompletion_Init(&request->stage, request->bytes, RangeRead, request);
  // There is nothing to read, so zeros are written to the destination in place of whatever it
  // showed for these sectors. Completing the stage by hand leads into RangeRead, just as a real
  // read would.
  if (mode == EXTENT_RANGE_NOT_HELD) {
    IOVec_ZeroFill(request->clone);
    DiskLinkCompleteBytes(&request->stage, request->bytes, KESTOR_SUCCESS);
    return;
  }
  KestorError result = DiskLinkExtentRWv(link, chain, extent, request->clone, &request->stage, 0);
  // A result other than KESTOR_ASYNC means the stage has not been completed yet, so it is done
  // here. The request may be gone after that call.
  if (result != KESTOR_ASYNC) {
    DiskLinkCompleteBytes(&request->stage, request->clone->numBytes, result);
  }
}

// Decides for each range a link reports whether to copy it, skip it or look in the parent. It
// accounts for the bytes itself and returns KESTOR_ASYNC, except when it hands over to
// DiskChainParentRWv; that is also the one path that does not release the range here.
KestorError DiskChainCombineHook(DiskChain *chain, DiskLink *link, ExtentHeader *extent,
                                 IOVec *range, KestorCompletion *completion, uint32_t mode,
                                 const DiskChainHook *hook, uint32_t flags) {
  State *state = static_cast<State *>(hook->data);
  uint64_t start = static_cast<uint64_t>(range->startSector);
  uint64_t end = start + static_cast<uint64_t>(range->numSectors);
  KestorError failed = static_cast<KestorError>(completion->error.load());
  // Another part of the chunk has already failed, so no new copy is started. The start is noted as
  // unwritten, which keeps the resume point from passing it.
  if (failed != KESTOR_SUCCESS) {
    Unwritten(state, start);
    DiskLinkCompleteBytes(completion, range->numBytes, failed);
    IOVec_Release(range);
    return KESTOR_ASYNC;
  }
  if (!state->intoChild) {
    // Checked before the present range is added. With ranges of 0x100000 sectors, the third call
    // stores a point for the first two and begins counting again from its own.
    if (state->sectorsSinceInfo >= kSectorsBetweenInfo) {
      DiskChainWriteConsolidateInfo(state);
      state->sectorsSinceInfo = 0;
    }
    state->sectorsSinceInfo += static_cast<uint64_t>(range->numSectors);
  }
  DiskChainNode *node = NodeOf(link);
  bool read = range->read;
  if (read) {
    /* Before any completion: the last one may end the combine. */
    Seen(state, end);
  }
  if (read && (mode == EXTENT_RANGE_HELD || mode == EXTENT_RANGE_NOT_HELD)) {
    // Merging upwards, what the destination already holds overrides its parents and stays. Merging
    // downwards, a range is skipped when it lies wholly below the resume sector: with 4096,
    // sectors 4000 to 4096 are skipped but 4000 to 4200 are copied in full.
    if ((state->intoChild && node == state->dest) ||
        (!state->intoChild && end <= link->resumeSector)) {
      Skip(state, range, completion);
    } else {
      CopyRange(state, link, chain, extent, range, completion, mode);
    }
  } else if (read && mode == EXTENT_RANGE_PARENT_MAY_HOLD) {
    // The search stops at the edge of the range. Downwards, what no upper link holds is already in
    // the destination; upwards, links below the bottom one are not being merged. A missing parent
    // ends it too.
    if ((!state->intoChild && node->next == state->dest) ||
        (state->intoChild && node == state->bottom) || node->next == nullptr) {
      Skip(state, range, completion);
    } else {
      /* The parent's extents bring its ranges back here. */
      DiskLink *parent = node->next->link;
      parent->interface->RWv(parent, chain, range, completion, hook, flags);
    }
  } else {
    return DiskChainParentRWv(chain, link, extent, range, completion, mode, nullptr, flags);
  }
  IOVec_Release(range);
  return KESTOR_ASYNC;
}

// Receives the chain rather than the state, since the state may already be deleted; a null
// combineState shows that.
void DiskChainCombineNextChunkDone(void *data, KestorError result) {
  DiskChain *chain = static_cast<DiskChain *>(data);
  State *state = chain->combineState;
  if (state == nullptr) {
    LogInfo("KESTOR-CHAIN : %s: Combine state has already been torn apart.\n",
            "DiskChainCombineNextChunkDone");
    return;
  }
  if (result != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CHAIN : Combine failed due to %s (0x%x). Aborting.\n",
            Kestor_ErrorText(result), result);
    Finish(state, result);
    return;
  }
  // One chunk runs at a time, so when nothing is left to issue, this completion was the last.
  if (state->next >= chain->capacity) {
    Finish(state, KESTOR_SUCCESS);
    return;
  }
  bool issuing;
  {
    std::lock_guard<std::mutex> guard(state->lock);
    issuing = state->issuing;
    state->issuing = false;
  }
  // If the flag was still set, DiskChainCombineNext is still in its loop and issues the next chunk
  // itself, which avoids recursion. Otherwise it has returned, and the step callback tells the
  // caller that another chunk can be started.
  if (!issuing && !state->cancelled && state->step != nullptr) {
    state->step(state->stepData, result);
  }
}

/* Copies the range's data base keys, the top's last, into the destination. */
KestorError DiskChainCombineCopyDDB(DiskChainNode *bottom, DiskChainNode *top, bool intoChild) {
  static const char *const kSkipped[] = {kResumeKey,   kDestNameKey, "digestFilename",
                                         "digestType", "grain",      "sidecars"};
  DiskChainNode *dest = intoChild ? top : bottom;
  DiskChainNode *first = intoChild ? bottom : bottom->previous;
  DiskChainNode *last = intoChild ? top->next : top;
  KestorError result = KESTOR_SUCCESS;
  for (DiskChainNode *node = first; result == KESTOR_SUCCESS && node != nullptr;
       node = node->previous) {
    char **keys = node->link->interface->DBListKeys(node->link);
    for (char **key = keys; key != nullptr && *key != nullptr; key++) {
      bool skipped = false;
      for (const char *name : kSkipped) {
        skipped |= strcmp(*key, name) == 0;
      }
      char *value = nullptr;
      // After a failed set the loop goes on without copying, so that the remaining key strings are
      // still freed. A key whose value cannot be read is passed over.
      if (!skipped && result == KESTOR_SUCCESS) {
        node->link->interface->DBGet(node->link, *key, &value);
      }
      if (value != nullptr) {
        result = dest->link->interface->DBSet(dest->link, *key, value, false);
        if (result != KESTOR_SUCCESS) {
          LogInfo("KESTOR-CHAIN : %s: Failed to set DDB entry: %s (%d).\n",
                  "DiskChainCombineCopyDDB", Kestor_ErrorText(result),
                  static_cast<int32_t>(result));
        }
      }
      free(value);
      free(*key);
    }
    free(keys);
    if (node == last) {
      break;
    }
  }
  return result;
}

KestorError TopCid(DiskChainNode *top, const char *name, uint32_t *cid) {
  DiskLinkInfo *info = nullptr;
  KestorError error = top->link->interface->GetInfo(top->link, &info);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CHAIN : %s: Failed to get link info of bottommost link.\n", name);
    return error;
  }
  *cid = info->cid;
  top->link->interface->FreeInfo(info);
  return KESTOR_SUCCESS;
}

}  // namespace

// Loads the resume sector for a merge into the named file. If "4096" was stored for another
// destination, those sectors went there and skipping them now would lose them, so the point is
// reset to 0 in memory and in the data base. A missing key or name also means starting from 0.
KestorError DiskLinkUpdateConsolidateInfo(DiskLink *link, const char *destFileName) {
  char *text = nullptr;
  link->interface->DBGet(link, kResumeKey, &text);
  link->resumeSector = text != nullptr ? WinCrt_strtoull(text, nullptr, 10) : 0;
  free(text);
  if (link->resumeSector == 0) {
    return KESTOR_SUCCESS;
  }
  char *name = nullptr;
  link->interface->DBGet(link, kDestNameKey, &name);
  bool same = name != nullptr && destFileName != nullptr && strcmp(name, destFileName) == 0;
  free(name);
  if (same) {
    return KESTOR_SUCCESS;
  }
  link->resumeSector = 0;
  KestorError error = link->interface->DBSet(link, kResumeKey, "0", false);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : %s: DDB_RESUME_CONSOLIDATE_SECTOR set failed:%s (%d)\n",
            "DiskLinkUpdateConsolidateInfo", Kestor_ErrorText(error),
            static_cast<int32_t>(error));
  }
  return error;
}

// Checks the range, prepares the descriptors and starts the first chunk. An error returned from
// here comes without a call to done; after success the outcome goes to done, which may already
// have run by the time this returns.
KestorError DiskChainCombine(DiskChain *chain, uint32_t linkOffset, uint32_t linkCount, void *,
                             KestorProgressFn progress, void *progressData,
                             KestorCompletionFn done, void *doneData, KestorCompletionFn step,
                             void *stepData, bool chunkOption, bool intoChild) {
  static const char kName[] = "DiskChainCombine";
  if (chain->combineState != nullptr) {
    LogInfo("KESTOR-CHAIN : combine is already in progress.\n");
    return KESTOR_INVAL;
  }
  uint32_t length = ChainLength(chain);
  /* A combine merges at least two links. */
  if (linkCount < 2 || linkCount > length || linkOffset + linkCount > length) {
    return KESTOR_INVAL;
  }
  // With offset 1 and count 3 in a chain of four links, the top is index 1 and the bottom index 3.
  DiskChainNode *top = NodeAt(chain, linkOffset);
  DiskChainNode *bottom = NodeAt(chain, linkOffset + linkCount - 1);
  DiskChainNode *dest = intoChild ? top : bottom;
  uint32_t topCid = 0;
  KestorError error = intoChild ? KESTOR_SUCCESS : TopCid(top, kName, &topCid);
  if (error == KESTOR_SUCCESS) {
    error = DiskChainCombineCopyDDB(bottom, top, intoChild);
  }
  char *destName = nullptr;
  if (error == KESTOR_SUCCESS && !intoChild) {
    DiskLinkInfo *info = nullptr;
    error = dest->link->interface->GetInfo(dest->link, &info);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-CHAIN : %s: Failed to get link info of destination link.\n", kName);
    } else {
      destName = Util_MustStrdup(info->fileName);
      dest->link->interface->FreeInfo(info);
      for (DiskChainNode *node = top; error == KESTOR_SUCCESS && node != bottom;
           node = node->next) {
        error = DiskLinkUpdateConsolidateInfo(node->link, destName);
      }
    }
  }
  if (error != KESTOR_SUCCESS) {
    free(destName);
    return error;
  }
  State *state = new State;
  state->hook = {state, DiskChainCombineHook};
  state->chain = chain;
  state->top = top;
  state->bottom = bottom;
  state->dest = dest;
  state->intoChild = intoChild;
  state->destName = destName;
  state->sectorsSinceInfo = 0;
  // A thousandth of the capacity, but at least 1: a chain of 500 sectors would otherwise get a
  // step of 0.
  uint64_t stepSectors = chain->capacity / 1000;
  state->progressRecord = {chain->capacity, 0, stepSectors != 0 ? stepSectors : 1, progress,
                           progressData, 0, 0};
  state->progress = progress != nullptr ? &state->progressRecord : nullptr;
  state->next = 0;
  // Without the option the whole chain is one chunk and the step callback is not used. With a
  // setting of 300000 and a capacity of 1000000 sectors, there are three chunks of 300000 and one
  // of 100000.
  state->chunk = chunkOption && kestorSettings.combineAltChunkSectors != 0
                     ? kestorSettings.combineAltChunkSectors
                     : chain->capacity;
  state->done = done;
  state->doneData = doneData;
  state->step = step;
  state->stepData = stepData;
  state->topCid = topCid;
  state->deferredSteps = 0;
  state->issuing = false;
  state->cancelled = false;
  // The highest value stands for no failure, so it does not win the minimum in ResumePoint.
  state->lowestUnwritten = UINT64_MAX;
  state->seen = 0;
  chain->combineState = state;
  DiskChainCombineNext(chain);
  return KESTOR_SUCCESS;
}

// Issues chunks for as long as they complete within the read call, and returns once one is left in
// flight. That chunk's completion then calls the step callback, if there is one.
KestorError DiskChainCombineNext(DiskChain *chain) {
  State *state = chain->combineState;
  if (state == nullptr) {
    LogInfo("KESTOR-CHAIN : either combine is not set-up for asynchronous mode or hasbeen "
            "completed or aborted or cancelled.\n");
    return KESTOR_INVAL;
  }
  // No new I/O is started while the chain is being waited on; the request is counted for later.
  if (chain->waiting) {
    state->deferredSteps++;
    return KESTOR_ASYNC;
  }
  if (state->next >= chain->capacity) {
    LogInfo("KESTOR-CHAIN : either combine has already been completed or enough workhas been "
            "started to complete the operation.\n ");
    return KESTOR_INVAL;
  }
  for (;;) {
    uint64_t left = chain->capacity - state->next;
    uint64_t n = state->chunk < left ? state->chunk : left;
    IOVec *vec = IOVec_New(1);
    vec->startSector = static_cast<int64_t>(state->next);
    vec->numSectors = static_cast<int64_t>(n);
    vec->numBytes = n * 512;
    vec->numEntries = 1;
    vec->read = true;
    // A marker with length 0 takes the place of a buffer, because the data lands in the buffers
    // that CopyRange allocates.
    vec->entries[0] = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
    // Advanced before the read is issued, since the chunk may complete inside that call and its
    // completion compares next with the capacity.
    state->next += n;
    bool last = state->next >= chain->capacity;
    KestorCompletion_Init(&state->chunkCompletion, n * 512, DiskChainCombineNextChunkDone, chain);
    {
      std::lock_guard<std::mutex> guard(state->lock);
      state->issuing = true;
    }
    DiskLink *top = state->top->link;
    KestorError result = top->interface->RWv(top, chain, vec, &state->chunkCompletion,
                                             &state->hook, DISKLINK_RW_NEW_CONTENT_ID);
    IOVec_Release(vec);
    // The state may have been deleted during the call. The test therefore uses a local flag and
    // compares the pointer without following it.
    if (last || chain->combineState != state) {
      return result;
    }
    bool inFlight;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      inFlight = state->issuing;
      state->issuing = false;
    }
    if (inFlight || state->cancelled) {
      return result;
    }
  }
}

// The flag is set before the wait, so no further chunk is begun while the outstanding one drains.
// If that chunk ended the combine by itself, Finish has already run and the state no longer
// matches; success is returned either way.
KestorError DiskChainCombineCancel(DiskChain *chain) {
  State *state = chain->combineState;
  if (state == nullptr) {
    LogInfo("KESTOR-CHAIN : Either combine has already completed or been aborted or is not "
            "cancellable.\n");
    return KESTOR_INVAL;
  }
  state->cancelled = true;
  DiskChainWait(chain);
  if (chain->combineState == state) {
    Finish(state, KESTOR_CANCELLED);
  }
  return KESTOR_SUCCESS;
}

// Does the descriptor part of a downward combine without moving data: the keys are copied to the
// bottom link, then the IDs are updated. The top's ID is read first, and a failed copy leaves the
// IDs unchanged.
KestorError DiskChainFixDescriptorAfterCombine(DiskChain *chain, uint32_t linkOffset,
                                               uint32_t linkCount) {
  static const char kName[] = "DiskChainFixDescriptorAfterCombine";
  uint32_t length = ChainLength(chain);
  if (linkCount < 2 || linkOffset + linkCount > length) {
    LogInfo("KESTOR-CHAIN : %s: Invalid numLinks(%d) or linkOffset(%d), chainLen = %d\n", kName,
            linkCount, linkOffset, length);
    return KESTOR_INVAL;
  }
  DiskChainNode *top = NodeAt(chain, linkOffset);
  DiskChainNode *bottom = NodeAt(chain, linkOffset + linkCount - 1);
  uint32_t topCid = 0;
  KestorError error = TopCid(top, kName, &topCid);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  error = DiskChainCombineCopyDDB(bottom, top, false);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CHAIN : %s: Failed to copy DDB entries from source link(s) todestination "
            "link.\n",
            kName);
    return error;
  }
  error = UpdateCIDs(bottom, topCid);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-CHAIN : %s: Failed to update content ID after combine.\n", kName);
  }
  return error;
}

// Returns true once for each step that was put off, telling the caller that a step is still owed;
// it does not start the step itself.
bool DiskChainCombineTakeDeferredStep(DiskChain *chain) {
  State *state = chain->combineState;
  if (state == nullptr || state->deferredSteps == 0) {
    return false;
  }
  state->deferredSteps--;
  return true;
}

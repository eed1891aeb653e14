/* Completion records: atomic counting, so that pieces of one request may finish on any thread. */
#include "kestor/kestorCompletion.h"

#include <cstdlib>
#include <new>

#include "misc/spareBlock.h"
#include "misc/util.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

void Fire(KestorCompletion *completion) {
  if (completion->fired.exchange(true)) {
    return;
  }
  /* A callback may hand the record's memory back to its owner: read it all first. */
  bool freeAfter = completion->freeWhenDone != 0;
  if (completion->callback != nullptr) {
    completion->callback(completion->callbackData, completion->error.load());
  }
  if (freeAfter) {
    completion->~KestorCompletion();
    free(completion);
  }
}

void CompleteSubRequest(const DiskLinkSubRequest &sub, ObjLibError error) {
  DiskLinkCompleteBytes(sub.parent, sub.bytes, Kestor_ObjLibErrorToKestor(error));
}

}  // namespace

KestorCompletion *KestorCompletion_New(uint64_t bytes, KestorCompletionFn callback, void *data,
                                       bool freeWhenDone) {
  void *memory = Util_MustMalloc(sizeof(KestorCompletion));
  KestorCompletion *completion = new (memory) KestorCompletion;
  KestorCompletion_Init(completion, bytes, callback, data);
  completion->freeWhenDone = freeWhenDone ? 1 : 0;
  return completion;
}

void KestorCompletion_Init(KestorCompletion *completion, uint64_t bytes,
                           KestorCompletionFn callback, void *data) {
  completion->remaining.store(bytes);
  completion->error.store(KESTOR_SUCCESS);
  completion->callback = callback;
  completion->callbackData = data;
  completion->freeWhenDone = 0;
  completion->fired.store(false);
}

void DiskLinkCompleteBytes(KestorCompletion *completion, uint64_t bytes, KestorError error) {
  if ((error & 0xff) != KESTOR_SUCCESS) {
    completion->error.store(error);
  }
  if (bytes == 0) {
    if (completion->remaining.load() == 0) {
      Fire(completion);
    }
    return;
  }
  uint64_t before = completion->remaining.fetch_sub(bytes);
  VERIFY(before >= bytes);
  if (before == bytes) {
    Fire(completion);
  }
}

DiskLinkSubRequest *DiskLinkNewSubRequest(KestorCompletion *parent, uint64_t bytes) {
  DiskLinkSubRequest *sub = static_cast<DiskLinkSubRequest *>(SpareBlock_Alloc(sizeof *sub));
  sub->bytes = bytes;
  sub->parent = parent;
  return sub;
}

void DiskLinkSubRequestDone(void *subRequest, uint32_t, uint64_t, ObjLibError error) {
  DiskLinkSubRequest *sub = static_cast<DiskLinkSubRequest *>(subRequest);
  DiskLinkSubRequest taken = *sub;
  SpareBlock_Free(sub);
  CompleteSubRequest(taken, error);
}

void DiskLinkInPlaceSubRequestDone(void *subRequest, uint32_t, uint64_t, ObjLibError error) {
  DiskLinkInPlaceSubRequest *inPlace = static_cast<DiskLinkInPlaceSubRequest *>(subRequest);
  inPlace->done = true;
  CompleteSubRequest(inPlace->sub, error);
}

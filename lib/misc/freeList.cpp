/* The lock-free free list of fixed-size blocks. */
#include "misc/freeList.h"

#include <cstdlib>

#include "misc/util.h"
#include "win32/winCrtPoison.h"

struct FreeListBlock {
  union {
    FreeList *owner;     /* in use: where it returns, or NULL */
    FreeListBlock *next; /* on the list */
  };
};

namespace {

inline void *PayloadOf(FreeListBlock *block) {
  return block + 1;
}

inline FreeListBlock *BlockOf(void *payload) {
  return static_cast<FreeListBlock *>(payload) - 1;
}

/*
 * Puts a chain we own back on the list. When blocks were pushed meanwhile, takes them over, puts
 * our chain after them and tries again.
 */
void ReturnChain(FreeList *list, FreeListBlock *chain) {
  FreeListBlock *expected = nullptr;
  while (!list->head.compare_exchange_weak(expected, chain, std::memory_order_acq_rel,
                                           std::memory_order_relaxed)) {
    FreeListBlock *pushed = list->head.exchange(nullptr, std::memory_order_acq_rel);
    if (pushed != nullptr) {
      FreeListBlock *last = pushed;
      while (last->next != nullptr) {
        last = last->next;
      }
      last->next = chain;
      chain = pushed;
    }
    expected = nullptr;
  }
}

}  // namespace

void FreeList_Init(FreeList *list, size_t blockSize) {
  list->blockSize = blockSize;
  list->freeCount.store(0, std::memory_order_relaxed);
  list->head.store(nullptr, std::memory_order_relaxed);
}

void *FreeList_Get(FreeList *list) {
  FreeListBlock *first = list->head.exchange(nullptr, std::memory_order_acq_rel);
  if (first == nullptr) {
    auto *block =
        static_cast<FreeListBlock *>(Util_MustMalloc(sizeof(FreeListBlock) + list->blockSize));
    // Free blocks exist but another thread holds them for a moment: this extra block is not kept,
    // so the list does not grow beyond what is really in use.
    block->owner = list->freeCount.load(std::memory_order_relaxed) == 0 ? list : nullptr;
    return PayloadOf(block);
  }
  list->freeCount.fetch_sub(1, std::memory_order_relaxed);
  FreeListBlock *rest = first->next;
  first->owner = list;
  if (rest != nullptr) {
    ReturnChain(list, rest);
  }
  return PayloadOf(first);
}

void FreeList_Put(void *payload) {
  if (payload == nullptr) {
    return;
  }
  FreeListBlock *block = BlockOf(payload);
  FreeList *list = block->owner;
  if (list == nullptr) {
    free(block);
    return;
  }
  list->freeCount.fetch_add(1, std::memory_order_relaxed);
  FreeListBlock *top = list->head.load(std::memory_order_relaxed);
  do {
    block->next = top;
  } while (!list->head.compare_exchange_weak(top, block, std::memory_order_acq_rel,
                                             std::memory_order_relaxed));
}

void FreeList_Drain(FreeList *list) {
  FreeListBlock *block = list->head.exchange(nullptr, std::memory_order_acq_rel);
  while (block != nullptr) {
    FreeListBlock *next = block->next;
    free(block);
    list->freeCount.fetch_sub(1, std::memory_order_relaxed);
    block = next;
  }
}

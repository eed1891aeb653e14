/*
 * A lock-free list of fixed-size blocks that recycles request records.
 *
 * Each block is one heap allocation: a pointer-sized header followed by the payload handed out.
 * While a block is in use its header names the list it returns to, or is NULL when the block is
 * released on return; while it lies on the list the header links to the next free block.
 * Get and Put run concurrently from any threads. Get takes the whole chain by exchange, never by
 * compare-and-swap on a link it read earlier, so a block recycled meanwhile (ABA) cannot corrupt
 * the list. Drain belongs to the list's destruction, when no thread uses the list any more.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct FreeListBlock;

struct FreeList {
  size_t blockSize;
  std::atomic<int32_t> freeCount;
  std::atomic<FreeListBlock *> head;
};

void FreeList_Init(FreeList *list, size_t blockSize);
/* A payload of `blockSize` bytes: a free block, else a new one. */
void *FreeList_Get(FreeList *list);
/* Returns a payload from FreeList_Get to its list, or releases it; NULL does nothing. */
void FreeList_Put(void *payload);
/* Releases every block on the list. */
void FreeList_Drain(FreeList *list);

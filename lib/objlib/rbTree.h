/*
 * A red-black tree keyed by 32-bit numbers whose links are offsets from its memory pool's base,
 * so the same code can work in any region a pool hands out, and the memory pool itself. This
 * system uses one pool, the standard heap pool, whose base is 0 and whose allocations stop the
 * process when memory runs out.
 *
 * Key order: a sorts before b when the 32-bit difference a - b, taken as signed, is negative.
 * That is numeric order as long as every key in the tree lies within 2^31 of every other; the
 * caller keeps that true (the object library's handle ids do).
 *
 * Nodes come from the pool (owned, freed on removal) or from the caller (not owned). Empty child
 * positions and the root's parent point at the tree's black sentinel. The tree has no lock; its
 * user serialises every call.
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct MemPool {
  void *(*alloc)(MemPool *pool, size_t size);
  void *(*calloc)(MemPool *pool, size_t count, size_t size);
  void *(*realloc)(MemPool *pool, void *block, size_t size);
  void (*free)(MemPool *pool, void *block);
  uintptr_t base;  /* links are stored relative to it */
  uintptr_t spare; /* 0 in the standard pool */
};

/* The standard heap pool: malloc, calloc, realloc and free that stop the process on failure. */
void MemPool_InitStdHeap(MemPool *pool);

using RbLink = uintptr_t;

struct RbNode {
  RbLink parent;
  RbLink left;
  RbLink right;
  uint32_t key;
  uint8_t color; /* 1 red, 0 black */
  uint8_t owned; /* allocated by the tree, freed on removal */
  void *payload;
};

struct RbRoot {
  RbLink root;
  RbLink nil;
  uint32_t nilOwned;
  uint32_t count;
};

struct RbTree;
/* Called with (payload, node) when a node is removed. */
using RbNodePayloadFn = void (*)(void *payload, RbNode *node);
/* Called with (tree, payload) when a node is removed and the first callback is not set. */
using RbTreePayloadFn = void (*)(RbTree *tree, void *payload);

struct RbTree {
  MemPool pool;
  RbNodePayloadFn nodePayloadFn;
  RbTreePayloadFn treePayloadFn;
  bool selfAllocated;
  RbRoot *root;
};

/* A tree on the standard heap pool, or NULL. */
RbTree *RbTree_Create();
/* A new node owned by the tree, or NULL when the pool has no memory. */
RbNode *RbTree_Insert(RbTree *tree, uint32_t key, void *payload);
/* The same with the caller's node memory (not owned), or a new owned node for NULL. */
RbNode *RbTree_InsertNode(RbTree *tree, RbNode *node, uint32_t key, void *payload);
RbNode *RbTree_Find(const RbTree *tree, uint32_t key);
RbNode *RbTree_First(const RbTree *tree);
RbNode *RbTree_Next(const RbTree *tree, const RbNode *node);
/* Unlinks, calls the payload callback, frees an owned node, lowers the count. */
void RbTree_Remove(RbTree *tree, RbNode *node);
/* Removes from `first` up to, not including, `stop` (NULL: to the end). */
void RbTree_RemoveRange(RbTree *tree, RbNode *first, RbNode *stop);
void RbTree_Destroy(RbTree *tree);

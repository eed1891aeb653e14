/*
 * A set of bits over the whole 32-bit index space, as a three-level tree of 512-slot nodes.
 * Bits 31-23 of an index choose the root's slot, bits 22-14 the middle node's, bits 13-5 the leaf
 * node's, and bits 4-0 the bit within the low 32 bits of that leaf slot. A root or middle slot
 * holds 0 (the whole subtree is clear), SPARSEBITMAP_FULL (the whole subtree is set) or a
 * pointer to the node below; a leaf slot holds one 32-bit word. Each node counts its wholly
 * clear and wholly set slots, and a middle or leaf node whose slots are all clear or all set is
 * released and replaced by the uniform slot, so uniform subtrees cost nothing. The root stays.
 *
 * No lock: a bitmap belongs to one owner at a time.
 */
#pragma once

#include <cstdint>

constexpr uint32_t SPARSEBITMAP_SLOTS = 512;
constexpr uint64_t SPARSEBITMAP_FULL = ~uint64_t{0};

struct SparseBitmapNode {
  uint16_t clearCount;  // slots that are wholly clear
  uint16_t setCount;    // slots that are wholly set
  uint64_t slots[SPARSEBITMAP_SLOTS];
};
using SparseBitmap = SparseBitmapNode *;

/* A new root node, every bit clear. */
SparseBitmap SparseBitmap_New();
/* Releases every node and sets *root to NULL. */
void SparseBitmap_Destroy(SparseBitmap *root);
bool SparseBitmap_Test(const SparseBitmapNode *root, uint32_t index);
/* Sets or clears the bit; returns its previous value. */
bool SparseBitmap_Assign(SparseBitmapNode *root, uint32_t index, bool value);
/*
 * The first index after `index` whose bit equals `value`, searching up to 0xFFFFFFFF (after
 * 0xFFFFFFFF the search starts at 0 and covers the whole space); `index` itself when none.
 */
uint32_t SparseBitmap_FindNext(const SparseBitmapNode *root, uint32_t index, bool value);

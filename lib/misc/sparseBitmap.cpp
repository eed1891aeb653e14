/* Sparse bitmaps over the 32-bit index space: a three-level tree with collapsed uniform slots. */
#include "misc/sparseBitmap.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <optional>

#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr int kLeafLevel = 2;
/* log2 of the indices one slot covers, per level. */
constexpr uint32_t kSlotShift[] = {23, 14, 5};
/* A leaf slot holds a 32-bit word; this is the wholly set one. */
constexpr uint64_t kFullWord = 0xFFFFFFFF;
constexpr int kBugRootClearCount = 22264;

uint32_t SlotIndex(uint64_t pos, int level) {
  return static_cast<uint32_t>(pos >> kSlotShift[level]) & (SPARSEBITMAP_SLOTS - 1);
}

/* The first position of the next slot of `level`. */
uint64_t NextSlot(uint64_t pos, int level) {
  return (pos | ((uint64_t{1} << kSlotShift[level]) - 1)) + 1;
}

uint64_t FullSlot(int level) {
  return level == kLeafLevel ? kFullWord : SPARSEBITMAP_FULL;
}

bool IsNode(uint64_t slot) {
  return slot != 0 && slot != SPARSEBITMAP_FULL;
}

SparseBitmapNode *Child(uint64_t slot) {
  return reinterpret_cast<SparseBitmapNode *>(static_cast<uintptr_t>(slot));
}

/* Keeps a node's counts of wholly clear and wholly set slots as one slot changes. */
void Recount(SparseBitmapNode *node, uint64_t before, uint64_t after, uint64_t full) {
  node->clearCount = static_cast<uint16_t>(node->clearCount - (before == 0) + (after == 0));
  node->setCount = static_cast<uint16_t>(node->setCount - (before == full) + (after == full));
}

/* A node of `level` whose every slot is clear, or wholly set when `full`. */
SparseBitmapNode *NewNode(int level, bool full) {
  auto *node = static_cast<SparseBitmapNode *>(Util_MustMalloc(sizeof(SparseBitmapNode)));
  node->clearCount = full ? 0 : SPARSEBITMAP_SLOTS;
  node->setCount = full ? SPARSEBITMAP_SLOTS : 0;
  std::fill(std::begin(node->slots), std::end(node->slots), full ? FullSlot(level) : 0);
  return node;
}

void DestroyNode(SparseBitmapNode *node, int level) {
  if (level < kLeafLevel) {
    for (uint64_t slot : node->slots) {
      if (IsNode(slot)) {
        DestroyNode(Child(slot), level + 1);
      }
    }
  }
  free(node);
}

/*
 * After a leaf word changed: a leaf or middle node on the path that became uniform is released
 * and its parent's slot takes the uniform value, bottom up.
 */
void Collapse(SparseBitmapNode *const path[], uint32_t index) {
  for (int level = kLeafLevel; level > 0; level--) {
    SparseBitmapNode *node = path[level];
    bool clear = node->clearCount == SPARSEBITMAP_SLOTS;
    if (!clear && node->setCount != SPARSEBITMAP_SLOTS) {
      return;
    }
    SparseBitmapNode *parent = path[level - 1];
    if (level == 1 && clear && parent->clearCount >= SPARSEBITMAP_SLOTS) {
      Panic("VERIFY %.*s:%d bugNr=%d\n", SourceStemLength(__FILE__), __FILE__, __LINE__,
            kBugRootClearCount);
    }
    free(node);
    uint64_t &slot = parent->slots[SlotIndex(index, level - 1)];
    uint64_t uniform = clear ? 0 : SPARSEBITMAP_FULL;
    Recount(parent, slot, uniform, SPARSEBITMAP_FULL);
    slot = uniform;
  }
}

/* The first index in the leaf at or after `pos` whose bit is `value`. */
std::optional<uint64_t> FindInLeaf(const SparseBitmapNode *leaf, uint64_t pos, bool value) {
  const uint64_t *slots = leaf->slots;
  uint32_t i = SlotIndex(pos, kLeafLevel);
  uint32_t invert = value ? 0 : ~0u;
  uint32_t word = (static_cast<uint32_t>(slots[i]) ^ invert) & (~0u << (pos % 32));
  // Words that hold no match are skipped four at a time: all clear (or all set) together.
  while (word == 0 && ++i < SPARSEBITMAP_SLOTS) {
    while (i + 4 <= SPARSEBITMAP_SLOTS &&
           (value ? (slots[i] | slots[i + 1] | slots[i + 2] | slots[i + 3]) == 0
                  : (slots[i] & slots[i + 1] & slots[i + 2] & slots[i + 3]) == kFullWord)) {
      i += 4;
    }
    if (i == SPARSEBITMAP_SLOTS) {
      break;
    }
    word = static_cast<uint32_t>(slots[i]) ^ invert;
  }
  if (word == 0) {
    return std::nullopt;
  }
  uint64_t leafStart = pos & ~((uint64_t{1} << kSlotShift[1]) - 1);
  return leafStart + i * 32 + static_cast<uint32_t>(std::countr_zero(word));
}

/*
 * The first index at or after `pos`, inside the subtree of `node` at `level`, whose bit is
 * `value`. Each node is scanned from its slot onwards, so an empty stretch is passed in one walk
 * instead of a descent from the root for every slot.
 */
std::optional<uint64_t> FindFrom(const SparseBitmapNode *node, int level, uint64_t pos,
                                 bool value) {
  if (level == kLeafLevel) {
    return FindInLeaf(node, pos, value);
  }
  uint64_t end = level == 0 ? uint64_t{UINT32_MAX} + 1 : NextSlot(pos, level - 1);
  for (; pos < end; pos = NextSlot(pos, level)) {
    uint64_t slot = node->slots[SlotIndex(pos, level)];
    if (IsNode(slot)) {
      if (std::optional<uint64_t> found = FindFrom(Child(slot), level + 1, pos, value)) {
        return found;
      }
    } else if ((slot != 0) == value) {
      return pos;  // a uniform subtree answers at once
    }
  }
  return std::nullopt;
}

}  // namespace

SparseBitmap SparseBitmap_New() {
  return NewNode(0, false);
}

void SparseBitmap_Destroy(SparseBitmap *root) {
  DestroyNode(*root, 0);
  *root = nullptr;
}

bool SparseBitmap_Test(const SparseBitmapNode *root, uint32_t index) {
  const SparseBitmapNode *node = root;
  for (int level = 0; level < kLeafLevel; level++) {
    uint64_t slot = node->slots[SlotIndex(index, level)];
    if (!IsNode(slot)) {
      return slot != 0;
    }
    node = Child(slot);
  }
  return (node->slots[SlotIndex(index, kLeafLevel)] >> (index % 32)) & 1;
}

bool SparseBitmap_Assign(SparseBitmapNode *root, uint32_t index, bool value) {
  SparseBitmapNode *path[kLeafLevel + 1] = {root};
  for (int level = 0; level < kLeafLevel; level++) {
    uint64_t &slot = path[level]->slots[SlotIndex(index, level)];
    if (!IsNode(slot)) {
      bool uniform = slot != 0;
      if (uniform == value) {
        return uniform;
      }
      uint64_t below = reinterpret_cast<uintptr_t>(NewNode(level + 1, uniform));
      Recount(path[level], slot, below, SPARSEBITMAP_FULL);
      slot = below;
    }
    path[level + 1] = Child(slot);
  }
  SparseBitmapNode *leaf = path[kLeafLevel];
  uint64_t &slot = leaf->slots[SlotIndex(index, kLeafLevel)];
  uint64_t bit = uint64_t{1} << (index % 32);
  bool previous = (slot & bit) != 0;
  if (previous == value) {
    return previous;
  }
  Recount(leaf, slot, slot ^ bit, kFullWord);
  slot ^= bit;
  Collapse(path, index);
  return previous;
}

uint32_t SparseBitmap_FindNext(const SparseBitmapNode *root, uint32_t index, bool value) {
  uint64_t from = index == UINT32_MAX ? 0 : uint64_t{index} + 1;
  std::optional<uint64_t> found = FindFrom(root, 0, from, value);
  return found ? static_cast<uint32_t>(*found) : index;
}

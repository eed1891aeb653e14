#include "misc/sparseBitmap.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <vector>

namespace {

constexpr uint32_t kLeafSpan = 1u << 14;    // indices under one middle slot
constexpr uint32_t kMiddleSpan = 1u << 23;  // indices under one root slot

class Bitmap {
 public:
  Bitmap() : root_(SparseBitmap_New()) {}
  ~Bitmap() { SparseBitmap_Destroy(&root_); }
  SparseBitmapNode *root() const { return root_; }
  SparseBitmapNode *Below(const SparseBitmapNode *node, uint32_t index, unsigned shift) const {
    return reinterpret_cast<SparseBitmapNode *>(
        static_cast<uintptr_t>(node->slots[(index >> shift) & 511]));
  }
  void AssignRange(uint32_t first, uint32_t count, bool value) {
    for (uint32_t i = 0; i < count; i++) {
      SparseBitmap_Assign(root_, first + i, value);
    }
  }

 private:
  SparseBitmap root_;
};

TEST(SparseBitmap, NewAndDestroy) {
  SparseBitmap root = SparseBitmap_New();
  EXPECT_EQ(root->clearCount, 512);
  EXPECT_EQ(root->setCount, 0);
  SparseBitmap_Assign(root, 123456789, true);
  SparseBitmap_Destroy(&root);
  EXPECT_EQ(root, nullptr);
}

TEST(SparseBitmap, AssignCreatesAndReleasesNodesOnThePath) {
  Bitmap bm;
  constexpr uint32_t kIndex = 0x12345678;
  EXPECT_FALSE(SparseBitmap_Assign(bm.root(), kIndex, true));
  EXPECT_EQ(bm.root()->clearCount, 511);
  SparseBitmapNode *middle = bm.Below(bm.root(), kIndex, 23);
  SparseBitmapNode *leaf = bm.Below(middle, kIndex, 14);
  EXPECT_EQ(middle->clearCount, 511);
  EXPECT_EQ(leaf->clearCount, 511);
  EXPECT_EQ(leaf->slots[(kIndex >> 5) & 511], 1u << (kIndex % 32));
  EXPECT_TRUE(SparseBitmap_Test(bm.root(), kIndex));

  EXPECT_TRUE(SparseBitmap_Assign(bm.root(), kIndex, false));
  EXPECT_EQ(bm.root()->clearCount, 512);
  EXPECT_EQ(bm.root()->slots[kIndex >> 23], 0u);
  EXPECT_FALSE(SparseBitmap_Test(bm.root(), kIndex));
}

TEST(SparseBitmap, AssignReturnsThePreviousValue) {
  struct Case {
    uint32_t index;
    bool value;
    bool previous;
  };
  const Case kCases[] = {
      {5, false, false},         {5, true, false},          {5, true, true},
      {6, true, false},          {5, false, true},          {5, false, false},
      {6, true, true},           {0xFFFFFFFF, true, false}, {0xFFFFFFFF, true, true},
      {0xFFFFFFFF, false, true}, {kLeafSpan, true, false},  {kLeafSpan - 1, false, false},
  };
  Bitmap bm;
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.index << " = " << c.value);
    EXPECT_EQ(SparseBitmap_Assign(bm.root(), c.index, c.value), c.previous);
    EXPECT_EQ(SparseBitmap_Test(bm.root(), c.index), c.value);
  }
}

TEST(SparseBitmap, FindNextSearchesUpToTheEndAndWrapsOnlyAfterTheLastIndex) {
  struct Case {
    std::vector<uint32_t> set;
    uint32_t after;
    bool value;
    uint32_t expected;
  };
  const Case kCases[] = {
      {{6, 7}, 5, false, 8},
      {{6, 7}, 7, true, 7},  // none: the given index
      {{6, 7}, 5, true, 6},
      {{6, 7}, 6, true, 7},
      {{6, 7}, 0xFFFFFFFF, true, 6},
      {{6, 7}, 0xFFFFFFFF, false, 0},
      {{3}, 5, true, 5},  // no wrap to lower indices
      {{3}, 0xFFFFFFFF, true, 3},
      {{}, 0, true, 0},
      {{}, 0xFFFFFFFF, true, 0xFFFFFFFF},
      {{}, 0xFFFFFFFE, false, 0xFFFFFFFF},
      {{0xFFFFFFFF}, 0xFFFFFFFE, true, 0xFFFFFFFF},
      {{0xFFFFFFFF}, 0xFFFFFFFE, false, 0xFFFFFFFE},
      {{0xFFFFFFFF}, 0, true, 0xFFFFFFFF},
      {{31, 32}, 30, false, 30 + 3},
      {{kLeafSpan + 1}, kLeafSpan - 1, true, kLeafSpan + 1},
      {{3 * kMiddleSpan}, 7, true, 3 * kMiddleSpan},
      {{0x80000000, 0x80000001}, 0x7FFFFFFF, false, 0x80000002},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << "after " << c.after << " value " << c.value);
    Bitmap bm;
    for (uint32_t i : c.set) {
      SparseBitmap_Assign(bm.root(), i, true);
    }
    EXPECT_EQ(SparseBitmap_FindNext(bm.root(), c.after, c.value), c.expected);
  }
}

/* Wholly set leaf and middle regions collapse into one slot and split again when cleared. */
TEST(SparseBitmap, WhollySetRegionsCollapseAndSplit) {
  struct Case {
    uint32_t first;
    uint32_t span;
    unsigned parentShift;  // the slot of the parent node that takes the region
  };
  const Case kCases[] = {
      {5 * kLeafSpan, kLeafSpan, 14},
      {2 * kMiddleSpan, kMiddleSpan, 23},
      {0xFFFFFFFF - kLeafSpan + 1, kLeafSpan, 14},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.first << " + " << c.span);
    Bitmap bm;
    bm.AssignRange(c.first, c.span, true);
    const SparseBitmapNode *parent =
        c.parentShift == 23 ? bm.root() : bm.Below(bm.root(), c.first, 23);
    EXPECT_EQ(parent->slots[(c.first >> c.parentShift) & 511], SPARSEBITMAP_FULL);
    EXPECT_EQ(parent->setCount, 1);
    EXPECT_EQ(parent->clearCount, 511);
    uint32_t last = c.first + (c.span - 1);
    EXPECT_TRUE(SparseBitmap_Test(bm.root(), c.first + c.span / 2));
    EXPECT_TRUE(SparseBitmap_Assign(bm.root(), last, true));
    EXPECT_EQ(SparseBitmap_FindNext(bm.root(), c.first - 1, true), c.first);
    EXPECT_EQ(SparseBitmap_FindNext(bm.root(), c.first + 7, true), c.first + 8);
    uint32_t noneClear = last == 0xFFFFFFFF ? c.first : last + 1;
    EXPECT_EQ(SparseBitmap_FindNext(bm.root(), c.first, false), noneClear);

    uint32_t hole = c.first + c.span / 2 + 3;
    EXPECT_TRUE(SparseBitmap_Assign(bm.root(), hole, false));
    EXPECT_EQ(parent->setCount, 0);
    EXPECT_FALSE(SparseBitmap_Test(bm.root(), hole));
    EXPECT_TRUE(SparseBitmap_Test(bm.root(), hole - 1));
    EXPECT_TRUE(SparseBitmap_Test(bm.root(), hole + 1));
    EXPECT_EQ(SparseBitmap_FindNext(bm.root(), c.first, false), hole);
    EXPECT_EQ(SparseBitmap_FindNext(bm.root(), hole - 1, true), hole + 1);
    EXPECT_FALSE(SparseBitmap_Assign(bm.root(), hole, true));
    EXPECT_EQ(parent->slots[(c.first >> c.parentShift) & 511], SPARSEBITMAP_FULL);
  }
}

/* Assignments and searches against a std::set, clustered around the boundaries of words,
 * leaves, middle nodes and the end of the index space, with whole leaves set and cleared. */
TEST(SparseBitmap, MatchesASetUnderRandomAssignmentsAndSearches) {
  const uint32_t kHotSpots[] = {0,           32,         kLeafSpan,  3 * kLeafSpan,
                                kMiddleSpan, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF - kLeafSpan,
                                0xFFFFFFFF,  0xFFFFFFE0};
  std::mt19937 rng(20240613);
  auto pick = [&] {
    uint32_t base = kHotSpots[rng() % std::size(kHotSpots)];
    return base + static_cast<uint32_t>(static_cast<int32_t>(rng() % 97) - 48);
  };
  Bitmap bm;
  std::set<uint32_t> reference;
  auto expectedNext = [&](uint32_t after, bool value) -> uint32_t {
    uint64_t start = after == 0xFFFFFFFF ? 0 : uint64_t{after} + 1;
    if (value) {
      auto it = reference.lower_bound(static_cast<uint32_t>(start));
      return it == reference.end() || start > 0xFFFFFFFF ? after : *it;
    }
    for (uint64_t i = start; i <= 0xFFFFFFFF; i++) {
      if (reference.count(static_cast<uint32_t>(i)) == 0) {
        return static_cast<uint32_t>(i);
      }
    }
    return after;
  };
  for (int step = 0; step < 20000; step++) {
    uint32_t r = rng() % 1000;
    if (r < 3) {
      // A whole leaf near a hot spot, to collapse it and split it again.
      uint32_t first = pick() & ~(kLeafSpan - 1);
      bool value = r != 0;
      bm.AssignRange(first, kLeafSpan, value);
      for (uint32_t i = 0; i < kLeafSpan; i++) {
        value ? (void)reference.insert(first + i) : (void)reference.erase(first + i);
      }
    } else if (r < 600) {
      uint32_t index = pick();
      bool value = rng() % 3 != 0;
      bool previous = reference.count(index) != 0;
      value ? (void)reference.insert(index) : (void)reference.erase(index);
      ASSERT_EQ(SparseBitmap_Assign(bm.root(), index, value), previous) << index;
    } else {
      uint32_t after = r < 610 ? 0xFFFFFFFF : pick();
      bool value = rng() % 2 != 0;
      ASSERT_EQ(SparseBitmap_Test(bm.root(), after), reference.count(after) != 0) << after;
      ASSERT_EQ(SparseBitmap_FindNext(bm.root(), after, value), expectedNext(after, value))
          << "after " << after << " value " << value;
    }
  }
}

TEST(SparseBitmapDeathTest, RootClearCountBeyondItsSlotsStops) {
  Bitmap bm;
  SparseBitmap_Assign(bm.root(), 77, true);
  bm.root()->clearCount = 512;  // a broken count, as from a stray write
  EXPECT_DEATH(SparseBitmap_Assign(bm.root(), 77, false),
               "VERIFY lib/misc/sparseBitmap:[0-9]+ bugNr=22264");
}

}  // namespace

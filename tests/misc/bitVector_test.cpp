/*
 * Tests a bit vector stored as 32-bit words, where the last word may hold spare bits above
 * numBits. Helpers build vectors by writing the words directly and read every stored bit back, so
 * the tests can plant spare bits and see stray changes that the counting and searching functions
 * would hide. Counting, searching and merging must ignore spare bits, whereas the range functions
 * treat them as ordinary bits. Ranges outside the words and failed mandatory allocations must stop
 * the program.
 */
#include "misc/bitVector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

// Lets unique_ptr release the vector through its own free function, also when a fatal assertion
// leaves a test early.
struct Free {
  void operator()(BitVector *bv) const { BitVector_Free(bv); }
};
using Vector = std::unique_ptr<BitVector, Free>;

// Sets bits without checking numBits, which is how spare bits get planted. Each index must still
// lie in an allocated word: with numBits 40 that means below 64. A vector of 0 bits has numWords 0
// but one allocated word, so indexes 0 to 31 work there too.
Vector Make(uint32_t numBits, const std::vector<uint32_t> &set = {}) {
  Vector bv(BitVector_MustAlloc(numBits));
  for (uint32_t i : set) {
    bv->words[i / 32] |= 1u << (i % 32);
  }
  return bv;
}

/* Every set bit of the allocated words, spare bits included. */
std::vector<uint32_t> SetBits(const BitVector *bv) {
  std::vector<uint32_t> set;
  for (uint32_t i = 0; i < bv->numWords * 32; i++) {
    if ((bv->words[i / 32] >> (i % 32)) & 1) {
      set.push_back(i);
    }
  }
  return set;
}

// The word count rounds up: 33 bits need (33 + 31) / 32 = 2 words. For 0 bits, numWords is 0 and
// yet words[0] must be readable.
TEST(BitVectorAlloc, SizesWordsAndAlwaysHasAWord) {
  struct Case {
    uint32_t numBits;
    uint32_t numWords;
  };
  const Case kCases[] = {{0, 0}, {1, 1}, {32, 1}, {33, 2}, {64, 2}, {65, 3}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.numBits);
    Vector bv(BitVector_Alloc(c.numBits));
    ASSERT_NE(bv, nullptr);
    EXPECT_EQ(bv->numBits, c.numBits);
    EXPECT_EQ(bv->numWords, c.numWords);
    EXPECT_EQ(bv->words[0], 0u);
    EXPECT_EQ(BitVector_CountSet(bv.get()), 0u);
  }
}

TEST(BitVectorAlloc, RefusesMoreThanMaxBits) {
  EXPECT_EQ(BitVector_MaxBits(), 0x7FFFFFFFu);
  EXPECT_EQ(BitVector_Alloc(0x80000000u), nullptr);
  EXPECT_EQ(BitVector_Alloc(0xFFFFFFFFu), nullptr);  // (n + 31) / 32 would wrap to 0 words
}

TEST(BitVectorAllocDeathTest, MustAllocStopsOnFailure) {
  EXPECT_DEATH(BitVector_MustAlloc(0x80000000u), "VERIFY lib/misc/bitVector:");
}

// With 40 bits, only the low 8 bits of the second word count, so 40 and 63 are left out.
TEST(BitVectorCountSet, IgnoresSpareBits) {
  struct Case {
    uint32_t numBits;
    std::vector<uint32_t> set;
    uint32_t count;
  };
  const Case kCases[] = {
      {40, {0, 39}, 2}, {40, {0, 39, 40, 63}, 2},       {32, {0, 31}, 2},
      {0, {0, 5}, 0},   {100, {31, 32, 63, 64, 99}, 5},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.numBits);
    EXPECT_EQ(BitVector_CountSet(Make(c.numBits, c.set).get()), c.count);
  }
}

// A search that finds nothing stores numBits as the index and 0 as the length, even when the start
// lies beyond the end. Looking for clear bits from 3 with 3, 4 and 5 set gives index 6 and a run
// of 40 - 6 = 34.
TEST(BitVectorFind, FirstMatchAndItsRunBelowNumBits) {
  struct Case {
    uint32_t numBits;
    std::vector<uint32_t> set;
    uint32_t start;
    bool value;
    bool found;
    uint32_t first;   // FindFrom's index and FindRun's first index
    uint32_t length;  // FindRun's length
  };
  // With all 40 bits set, the next clear bit is spare bit 40, which a search for false must not
  // report.
  std::vector<uint32_t> all40;
  for (uint32_t i = 0; i < 40; i++) {
    all40.push_back(i);
  }
  const Case kCases[] = {
      {40, {3, 4, 5}, 0, true, true, 3, 3},
      {40, {3, 4, 5}, 4, true, true, 4, 2},
      {40, {3, 4, 5}, 6, true, false, 40, 0},
      {40, {3, 4, 5}, 3, false, true, 6, 34},
      {40, {3, 4, 5}, 0, false, true, 0, 3},
      {70, {31, 32, 33, 69}, 0, true, true, 31, 3},
      {100, {70}, 1, true, true, 70, 1},
      {100, {99}, 99, true, true, 99, 1},
      {40, all40, 0, false, false, 40, 0},
      {40, {39, 40, 41}, 0, true, true, 39, 1},  // a run stops at numBits
      {40, {45}, 0, true, false, 40, 0},         // a spare bit is never an answer
      {40, {}, 40, false, false, 40, 0},         // start at numBits
      {40, {}, 1000, false, false, 40, 0},       // start beyond the words
      {0, {}, 0, false, false, 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.numBits << " from " << c.start << " value " << c.value);
    Vector bv = Make(c.numBits, c.set);
    // A marker no case expects, so an output left unwritten shows up.
    uint32_t index = 12345;
    EXPECT_EQ(BitVector_FindFrom(bv.get(), c.start, c.value, &index), c.found);
    EXPECT_EQ(index, c.first);
    uint32_t first = 12345;
    uint32_t length = 12345;
    EXPECT_EQ(BitVector_FindRun(bv.get(), c.start, c.value, &first, &length), c.found);
    EXPECT_EQ(first, c.first);
    EXPECT_EQ(length, c.length);
  }
}

// The result counts only bits whose value changes, signed by direction. Setting [30, 70) with 31
// and 64 already set gives 40 - 2 = 38, and clearing it gives -2.
TEST(BitVectorAssignRange, ReturnsNetChangeAndTouchesOnlyTheRange) {
  struct Case {
    uint32_t numBits;
    std::vector<uint32_t> set;
    uint32_t first;
    uint32_t count;
    bool value;
    int32_t change;
  };
  const Case kCases[] = {
      {40, {2, 3}, 0, 10, true, 8},      {40, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 0, 10, false, -10},
      {40, {2, 3}, 5, 0, true, 0},       {40, {2, 3}, 0, 0, false, 0},
      {100, {31, 64}, 30, 40, true, 38}, {100, {31, 64}, 30, 40, false, -2},
      {100, {}, 0, 96, true, 96},         // reaches into the spare bits of the last word
      {40, {39, 40}, 33, 31, false, -2},  // a spare bit counts as any bit of the range
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << "[" << c.first << ", +" << c.count << ") = " << c.value);
    Vector bv = Make(c.numBits, c.set);
    // A plain model of all stored bits, including those outside the range, so a wrong mask at
    // either end of the range is caught.
    std::vector<bool> expected(bv->numWords * 32);
    for (uint32_t i : c.set) {
      expected[i] = true;
    }
    for (uint32_t i = c.first; i < c.first + c.count; i++) {
      expected[i] = c.value;
    }
    EXPECT_EQ(BitVector_AssignRange(bv.get(), c.first, c.count, c.value), c.change);
    std::vector<uint32_t> expectedSet;
    for (uint32_t i = 0; i < expected.size(); i++) {
      if (expected[i]) {
        expectedSet.push_back(i);
      }
    }
    EXPECT_EQ(SetBits(bv.get()), expectedSet);
  }
}

// 150 bits take 5 words, so valid ranges run up to 160. The cases stay within a word, cross a
// border, cover whole words and mix these. Bits 1 and 100 are set beforehand and must survive.
TEST(BitVectorFillRange, SetsPartialAndWholeWords) {
  struct Case {
    uint32_t first;
    uint32_t count;
  };
  const Case kCases[] = {{0, 0}, {0, 1}, {5, 3}, {31, 2}, {0, 32}, {32, 64}, {7, 150}, {0, 160}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << "[" << c.first << ", +" << c.count << ")");
    Vector bv = Make(150, {1, 100});
    BitVector_FillRange(bv.get(), c.first, c.count);
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < 160; i++) {
      if (i == 1 || i == 100 || (i >= c.first && i < c.first + c.count)) {
        expected.push_back(i);
      }
    }
    EXPECT_EQ(SetBits(bv.get()), expected);
  }
}

// 60 + 5 = 65 passes the 64 stored bits. 0xFFFFFFF0 + 0x20 wraps to 0x10 in 32 bits, so a check on
// the plain sum would let it through. The empty vector refuses even one bit, because numWords
// rather than the allocated word sets the limit.
TEST(BitVectorRangeDeathTest, RangeBeyondTheWordsStops) {
  Vector bv = Make(40);
  EXPECT_DEATH(BitVector_FillRange(bv.get(), 60, 5), "VERIFY lib/misc/bitVector:");
  EXPECT_DEATH(BitVector_AssignRange(bv.get(), 0xFFFFFFF0u, 0x20, true),
               "VERIFY lib/misc/bitVector:");
  EXPECT_DEATH(BitVector_AssignRange(Make(0).get(), 0, 1, true), "VERIFY lib/misc/bitVector:");
}

// Only bits below both numBits values are merged, and only those not yet set are counted. From 100
// bits into 40, bit 40 falls in a word both vectors have but is still dropped.
TEST(BitVectorMergeFrom, OrsTheCommonWordsAndCountsNewBits) {
  struct Case {
    uint32_t srcBits;
    std::vector<uint32_t> srcSet;
    uint32_t dstBits;
    std::vector<uint32_t> dstSet;
    uint32_t newlySet;
    std::vector<uint32_t> result;
  };
  const Case kCases[] = {
      {40, {1, 2}, 40, {2}, 1, {1, 2}},
      {40, {1, 2}, 40, {1, 2}, 0, {1, 2}},
      {100, {5, 40, 99}, 40, {}, 1, {5}},  // only the destination's words
      {40, {5, 39}, 100, {}, 2, {5, 39}},  // only the source's words
      {40, {5, 45}, 64, {}, 1, {5}},       // a spare source bit is masked off
      {64, {5, 45}, 40, {}, 1, {5}},       // as is a bit above the destination's numBits
      {0, {0}, 40, {}, 0, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.srcBits << " into " << c.dstBits);
    Vector src = Make(c.srcBits, c.srcSet);
    Vector dst = Make(c.dstBits, c.dstSet);
    EXPECT_EQ(BitVector_MergeFrom(src.get(), dst.get()), c.newlySet);
    EXPECT_EQ(SetBits(dst.get()), c.result);
  }
}

TEST(BitVectorOrShifted, PlacesEachSourceBitThatFallsWithinTheDestination) {
  struct Case {
    uint32_t srcBits;
    std::vector<uint32_t> srcSet;
    uint32_t dstBits;
    uint32_t offset;
  };
  const Case kCases[] = {
      {32, {0}, 64, 33},
      {32, {0, 31}, 64, 33},
      {64, {0, 31, 32, 63}, 128, 0},
      {64, {0, 31, 32, 63}, 128, 32},
      {64, {0, 31, 32, 63}, 128, 5},
      {64, {0, 31, 32, 63}, 64, 5},  // the source reaches past the destination
      {96, {0, 1, 40, 95}, 64, 31},
      {96, {0, 1, 40, 95}, 64, 32},
      {32, {0, 31}, 64, 63},  // fewer than 32 bits fit
      {32, {0}, 64, 64},      // nothing fits
      {32, {0}, 64, 0xFFFFFFFFu},
      {0, {}, 64, 3},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.srcBits << " into " << c.dstBits << " at " << c.offset);
    Vector src = Make(c.srcBits, c.srcSet);
    Vector dst = Make(c.dstBits, {2});
    std::vector<uint32_t> expected = {2};
    for (uint32_t i : c.srcSet) {
      // Added in 64 bits so that a huge offset cannot wrap round to a low index.
      uint64_t to = uint64_t{c.offset} + i;
      if (to < uint64_t{dst->numWords} * 32 && to != 2) {
        expected.push_back(static_cast<uint32_t>(to));
      }
    }
    // Offset 0 puts source bit 0 after the initial 2, while SetBits returns ascending order.
    std::sort(expected.begin(), expected.end());
    BitVector_OrShifted(src.get(), dst.get(), c.offset);
    EXPECT_EQ(SetBits(dst.get()), expected);
  }
}

}  // namespace

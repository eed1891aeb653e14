#include "diskgeo/diskGeo.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

struct GuessCase {
  uint32_t adapter;
  uint64_t capacity;
  bool wideTracks;
  bool result;
  DiskGeometry expected;
};

void ExpectGeometry(const DiskGeometry &expected, const DiskGeometry &actual) {
  EXPECT_EQ(expected.cylinders, actual.cylinders);
  EXPECT_EQ(expected.heads, actual.heads);
  EXPECT_EQ(expected.sectors, actual.sectors);
}

TEST(DiskGeo, GuessFollowsTheAdapterRuleAtEveryBoundary) {
  const GuessCase kCases[] = {
      {1, 0, false, false, {0, 1, 1}},
      {3, 0, false, false, {0, 1, 1}},
      {1, 50, false, true, {1, 1, 50}},
      {1, 62, false, true, {1, 1, 62}},
      {1, 63, false, true, {1, 1, 63}},
      {1, 1007, false, true, {1, 15, 63}},
      {1, 1008, false, true, {1, 16, 63}},
      {1, 1000000, false, true, {992, 16, 63}},
      {1, 16383ull * 16 * 63, false, true, {16383, 16, 63}},
      {1, 1ull << 40, false, true, {16383, 16, 63}},
      {3, 31, false, true, {1, 1, 31}},
      {3, 32, false, true, {1, 1, 32}},
      {3, 100, false, true, {1, 3, 32}},
      {3, 2047, false, true, {1, 63, 32}},
      {3, 2048, false, true, {1, 64, 32}},
      {3, 1000000, false, true, {488, 64, 32}},
      {3, 2097151, false, true, {1023, 64, 32}},
      {3, 2097152, false, true, {512, 128, 32}},
      {3, 3000000, false, true, {732, 128, 32}},
      {3, 4194303, false, true, {1023, 128, 32}},
      {3, 4194304, false, true, {261, 255, 63}},
      {3, 41943040, false, true, {2610, 255, 63}},
      {2, 41943040, false, true, {2610, 255, 63}},
      {0x100, 41943040, false, true, {2610, 255, 63}},
      {3, 41943040, true, true, {2937, 255, 56}},
      /* Wide tracks end where their cylinder count would reach 2^31. */
      {3, (14280ull << 31) - 1, true, true, {2147483647, 255, 56}},
      {3, 14280ull << 31, true, true, {1908874353, 255, 63}},
      /* The cylinder count stops at 2^31 - 1. */
      {3, (16065ull << 31) - 1, false, true, {2147483647, 255, 63}},
      {3, 16065ull << 31, false, true, {2147483647, 255, 63}},
      {3, UINT64_MAX, false, true, {2147483647, 255, 63}},
  };
  for (const GuessCase &c : kCases) {
    SCOPED_TRACE(::testing::Message() << "adapter " << c.adapter << " capacity " << c.capacity
                                      << " wide " << c.wideTracks);
    DiskGeometry geometry{};
    EXPECT_EQ(c.result, DiskGeo_Guess(c.adapter, c.capacity, c.wideTracks, &geometry));
    ExpectGeometry(c.expected, geometry);
  }
}

TEST(DiskGeo, LegacyGuessReportsTheCapacityItCoversInSixtyFourBits) {
  struct Case {
    uint32_t adapter;
    uint64_t capacity;
    bool result;
    DiskGeometry expected;
    uint64_t covered;
  };
  const Case kCases[] = {
      {1, 20000000, true, {16383, 16, 63}, 20000000},
      {1, 16383ull * 16 * 63, true, {16383, 16, 63}, 16383ull * 16 * 63},
      {1, 16383ull * 16 * 63 - 1, true, {16382, 16, 63}, 16382ull * 16 * 63},
      {1, 1000000, true, {992, 16, 63}, 992ull * 16 * 63},
      {1, 1007, false, {0, 16, 63}, 0},
      /* The whole capacity of a disk past 4 G-sectors is covered, not its low 32 bits. */
      {1, 1ull << 33, true, {16383, 16, 63}, 1ull << 33},
      {2, 3000000, true, {732, 128, 32}, 2998272},
      {2, 2097151, true, {1023, 64, 32}, 1023ull * 64 * 32},
      {2, 2097152, true, {512, 128, 32}, 2097152},
      {2, 4194304, true, {261, 255, 63}, 261ull * 255 * 63},
      {2, 2047, false, {0, 64, 32}, 0},
      /* 2^32 sectors and more: the product needs 64 bits. */
      {2, 1ull << 33, true, {534698, 255, 63}, 534698ull * 255 * 63},
      /* The cylinder count stops at 2^31 - 1 and the covered capacity follows it. */
      {2, UINT64_MAX, true, {2147483647, 255, 63}, 2147483647ull * 255 * 63},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << "adapter " << c.adapter << " capacity " << c.capacity);
    DiskGeometry geometry{};
    uint64_t covered = 1;
    EXPECT_EQ(c.result, DiskGeo_GuessLegacy(c.adapter, c.capacity, &covered, &geometry));
    ExpectGeometry(c.expected, geometry);
    EXPECT_EQ(c.covered, covered);
  }
}

TEST(DiskGeoDeathTest, LegacyGuessStopsForAnAdapterOtherThanIdeAndBusLogic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  DiskGeometry geometry{};
  uint64_t covered = 0;
  EXPECT_DEATH(DiskGeo_GuessLegacy(3, 1000000, &covered, &geometry),
               "NOT_REACHED lib/diskgeo/diskGeo:");
  EXPECT_DEATH(DiskGeo_GuessLegacy(0x100, 1000000, &covered, &geometry), "NOT_REACHED");
}

}  // namespace

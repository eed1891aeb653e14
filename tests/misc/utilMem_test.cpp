#include "misc/util.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr const char *kAllocFailure = "Unrecoverable memory allocation failure";

TEST(UtilMustDeathTest, ImpossibleSizesStopTheProcess) {
  EXPECT_DEATH(Util_MustMalloc(SIZE_MAX / 2), kAllocFailure);
  EXPECT_DEATH(Util_MustCalloc(SIZE_MAX / 4, 4), kAllocFailure);
  EXPECT_DEATH(Util_MustRealloc(nullptr, SIZE_MAX / 2), kAllocFailure);
}

TEST(UtilMust, NullOnlyWhereNothingWasAsked) {
  EXPECT_EQ(Util_MustStrdup(nullptr), nullptr);
  EXPECT_EQ(Util_MustStrndup(nullptr, 5), nullptr);
  free(Util_MustMalloc(0));
  free(Util_MustCalloc(0, 8));
  void *block = Util_MustMalloc(16);
  EXPECT_EQ(Util_MustRealloc(block, 0), nullptr);  // frees the block
}

TEST(UtilMust, StrndupStopsAtNulOrBound) {
  struct Case {
    const char *text;
    size_t n;
    const char *expected;
  };
  const Case kCases[] = {
      {"abcdef", 3, "abc"}, {"ab", 10, "ab"}, {"", 4, ""}, {"abc", 0, ""}, {"ab\0cd", 5, "ab"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    char *copy = Util_MustStrndup(c.text, c.n);
    EXPECT_STREQ(copy, c.expected);
    free(copy);
  }
}

TEST(UtilMust, DupBytesKeepsInnerNuls) {
  const char bytes[] = {'a', '\0', 'b'};
  char *copy = Util_MustDupBytes(bytes, 3);
  EXPECT_EQ(std::memcmp(copy, bytes, 3), 0);
  EXPECT_EQ(copy[3], '\0');
  free(copy);
}

TEST(UtilAlignedCopy, CopiesEveryByteAtEveryAlignment) {
  std::vector<uint8_t> src(96);
  for (size_t i = 0; i < src.size(); i++) {
    src[i] = static_cast<uint8_t>(i * 7 + 1);
  }
  alignas(8) uint8_t dest[96];
  for (size_t destOffset : {0, 1, 4, 8}) {
    for (size_t srcOffset : {0, 2, 4, 8}) {
      for (size_t length : {0, 3, 4, 8, 12, 16, 40, 64}) {
        SCOPED_TRACE(testing::Message() << destOffset << "/" << srcOffset << "/" << length);
        std::memset(dest, 0xEE, sizeof dest);
        EXPECT_EQ(Util_AlignedCopy(dest + destOffset, src.data() + srcOffset, length),
                  dest + destOffset);
        EXPECT_EQ(std::memcmp(dest + destOffset, src.data() + srcOffset, length), 0);
        EXPECT_EQ(dest[destOffset + length], 0xEE);  // nothing beyond the length
      }
    }
  }
}

TEST(UtilZero, ZeroesExactlyTheRange) {
  for (size_t offset : {0, 1, 7}) {
    for (size_t length : {0, 1, 5, 32, 100}) {
      SCOPED_TRACE(testing::Message() << offset << "/" << length);
      std::vector<uint8_t> bytes(offset + length + 1, 0xA5);
      Util_Zero(bytes.data() + offset, length);
      for (size_t i = 0; i < bytes.size(); i++) {
        EXPECT_EQ(bytes[i], i >= offset && i < offset + length ? 0 : 0xA5) << i;
      }
    }
  }
  Util_Zero(nullptr, 0);  // nothing to wipe is not an error
  Util_ZeroFreeString(nullptr);
}

}  // namespace

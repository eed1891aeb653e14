#include <gtest/gtest.h>

#include <vector>

#include "misc/util.h"

namespace {

TEST(UtilChecksumTest, XorOfLittleEndianWordsAndTrailingBytes) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t sum;
  };
  const Case kCases[] = {
      {{}, 0},
      {{0x01, 0x00, 0x00, 0x00, 0x02}, 3},
      {{0x78, 0x56, 0x34, 0x12}, 0x12345678},
      {{0x78, 0x56, 0x34, 0x12, 0x78, 0x56, 0x34, 0x12}, 0},
      {{0x01, 0x02, 0x03}, 0x030201},
      {{0x00, 0x00, 0x00, 0x00, 0xAA, 0xBB, 0xCC}, 0xCCBBAA},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.bytes.size());
    EXPECT_EQ(Util_XorChecksum32(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.sum);
  }
}

}  // namespace

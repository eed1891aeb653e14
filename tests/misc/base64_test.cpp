/*
 * Exercises Base64 encoding and decoding, both into a caller's buffer and into newly allocated
 * memory that the caller frees. Fixed tables pin down padding, skipped blanks, exact buffer sizes
 * and the reset of the output length on failure. A final round trip joins the two allocating
 * functions over many lengths.
 */
#include "misc/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The bound counts the terminator: 4 bytes of input make two quads, so it is 8 + 1 = 9, and empty
// input still needs 1. The last input has a zero byte inside, hence its explicit length.
TEST(Base64, EncodeGivesPaddedQuads) {
  struct Case {
    std::string input;
    const char *expected;
  };
  const Case kCases[] = {
      {"abc", "YWJj"},
      {"ab", "YWI="},
      {"a", "YQ=="},
      {"", ""},
      {std::string("\xff\xfe\x00\x10", 4), "//4AEA=="},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(Base64_EncodeBound(c.input.data(), c.input.size()), std::strlen(c.expected) + 1);
    char *text = nullptr;
    ASSERT_TRUE(Base64_EncodeAlloc(c.input.data(), c.input.size(), &text));
    EXPECT_STREQ(text, c.expected);
    free(text);
  }
}

TEST(Base64, EncodeIntoNeedsRoomForTheTerminator) {
  struct Case {
    size_t size;
    bool ok;
    size_t length;
  };
  const Case kCases[] = {{4, false, 0}, {5, true, 4}, {0, false, 0}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.size);
    char out[8];
    std::memset(out, '#', sizeof out);
    // 99 is a marker that no case expects, so a failed call has to write the 0 itself.
    size_t length = 99;
    EXPECT_EQ(Base64_EncodeInto("abc", 3, out, c.size, &length), c.ok);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(out[c.size], '#');  // nothing past the given size
  }
}

// Missing padding is accepted when there is room: "YWI" carries 18 bits, which give two whole
// bytes. Room is needed even for a lone character, so "Y" fails with size 0 while empty text
// succeeds.
TEST(Base64, DecodeIntoSkipsBlanksAndStopsAtPadding) {
  struct Case {
    const char *text;
    size_t size;
    bool ok;
    std::string expected;
  };
  const Case kCases[] = {
      {"YWI=", 16, true, "ab"},
      {"YW Jj\n", 16, true, "abc"},
      {"\tY W\rJ\fj\v", 16, true, "abc"},
      {"YW*j", 16, false, ""},
      {"YWI", 16, true, "ab"},
      {"YWI=garbage!", 16, true, "ab"},
      {"YWJj", 3, true, "abc"},
      {"YWJjYQ==", 3, false, ""},  // no room before the fifth character
      {"", 0, true, ""},
      {"Y", 0, false, ""},
      {"//4AEA==", 16, true, std::string("\xff\xfe\x00\x10", 4)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    size_t length = 99;
    EXPECT_EQ(Base64_DecodeInto(c.text, out, c.size, &length), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), length), c.expected);
    } else {
      EXPECT_EQ(length, 0u);
    }
  }
}

// The bound is 3 bytes for each whole quad, less the padding: "YQ==" gives 3 - 2 = 1. Unpadded
// "YWI" has no whole quad, so its bound is 0 and the allocating call fails, although DecodeInto
// takes the same text when given room.
TEST(Base64, DecodeAllocSizesFromTheTextLength) {
  struct Case {
    const char *text;
    size_t bound;
    bool ok;
    std::string expected;
  };
  const Case kCases[] = {
      {"YWI=", 2, true, "ab"}, {"YQ==", 1, true, "a"}, {"YWJj", 3, true, "abc"},
      {"YWI", 0, false, ""},   {"", 0, true, ""},      {"YW*j", 3, false, ""},
      {"==", 0, true, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64_DecodeBound(c.text, std::strlen(c.text)), c.bound);
    // A non-null marker shows that a failure really stores NULL; otherwise the free below would
    // get a bad pointer.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t length = 99;
    EXPECT_EQ(Base64_DecodeAlloc(c.text, &out, &length), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(out), length), c.expected);
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(length, 0u);
    }
    free(out);
  }
}

TEST(Base64, DecodeUndoesEncodeAtEveryLength) {
  std::string bytes;
  for (int n = 0; n < 64; n++) {
    SCOPED_TRACE(n);
    char *text = nullptr;
    ASSERT_TRUE(Base64_EncodeAlloc(bytes.data(), bytes.size(), &text));
    uint8_t *out = nullptr;
    size_t length = 0;
    ASSERT_TRUE(Base64_DecodeAlloc(text, &out, &length));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out), length), bytes);
    free(out);
    free(text);
    // Appending after the check makes pass n test exactly n bytes, so every remainder modulo 3
    // occurs. The cast keeps the low eight bits: 200, 237, then 274 becomes 18.
    bytes += static_cast<char>(n * 37 + 200);
  }
}

}  // namespace

#include "misc/growBuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "win32/winCrt.h"

namespace {

/* A buffer whose capacity is `allocated`, as a run of earlier enlargements would leave it. */
GrowBuf BufferOfCapacity(size_t allocated) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  if (allocated != 0) {
    GrowBuf_Adopt(&buf, allocated, malloc(allocated));
  }
  return buf;
}

TEST(GrowBuf, EnlargeFollowsTheGrowthRule) {
  struct Case {
    size_t allocated;
    size_t minSize;
    size_t expected;
  };
  const Case kCases[] = {
      {0, 0, 1024},        {0, 1, 1024},         {0, 5000, 5000},
      {1024, 100, 2048},   {1024, 10000, 10000}, {131072, 0, 262144},
      {262144, 0, 524288}, {524288, 0, 786432},  {524288, 2000000, 2000000},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.allocated << " to at least " << c.minSize);
    GrowBuf buf = BufferOfCapacity(c.allocated);
    size_t size = buf.size;
    ASSERT_TRUE(GrowBuf_Enlarge(&buf, c.minSize));
    EXPECT_EQ(buf.allocated, c.expected);
    EXPECT_EQ(buf.size, size);
    EXPECT_NE(buf.data, nullptr);
    GrowBuf_Destroy(&buf);
    EXPECT_EQ(buf.data, nullptr);
    EXPECT_EQ(buf.allocated, 0u);
  }
}

TEST(GrowBuf, FailuresLeaveTheBufferAsItWas) {
  void *block = malloc(16);  // the fields below only claim its sizes; nothing reaches them
  struct Case {
    const char *what;
    size_t size;
    size_t allocated;
    size_t append;  // 0: enlarge to `enlargeTo` instead
    size_t enlargeTo;
  };
  const Case kCases[] = {
      {"capacity wraps", 8, SIZE_MAX - 8, 0, 0},
      {"append wraps the size", SIZE_MAX - 2, SIZE_MAX - 2, 4, 0},
      {"reallocation fails", 8, 16, 0, SIZE_MAX / 2},
      {"append's reallocation fails", 8, 16, SIZE_MAX / 2, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    GrowBuf buf{block, c.size, c.allocated};
    bool ok =
        c.append != 0 ? GrowBuf_Append(&buf, block, c.append) : GrowBuf_Enlarge(&buf, c.enlargeTo);
    EXPECT_FALSE(ok);
    EXPECT_EQ(buf.data, block);
    EXPECT_EQ(buf.size, c.size);
    EXPECT_EQ(buf.allocated, c.allocated);
  }
  free(block);
}

TEST(GrowBuf, AppendCopiesAndGrowsOnlyWhenFull) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  EXPECT_TRUE(GrowBuf_Append(&buf, "x", 0));
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.size, 0u);

  std::string expected;
  for (int i = 0; i < 300; i++) {
    std::string piece = std::to_string(i) + ",";
    ASSERT_TRUE(GrowBuf_Append(&buf, piece.data(), piece.size()));
    expected += piece;
  }
  EXPECT_EQ(buf.allocated, 2048u);  // 1024, then doubled once
  ASSERT_EQ(buf.size, expected.size());
  EXPECT_EQ(std::string(static_cast<char *>(buf.data), buf.size), expected);

  void *copy = GrowBuf_CopyOut(&buf);
  EXPECT_EQ(std::memcmp(copy, expected.data(), expected.size()), 0);
  EXPECT_NE(copy, buf.data);
  free(copy);

  ASSERT_TRUE(GrowBuf_Shrink(&buf));
  EXPECT_EQ(buf.allocated, expected.size());

  void *data = GrowBuf_Detach(&buf);
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.allocated, 0u);
  EXPECT_EQ(buf.size, expected.size());  // still readable after detaching
  EXPECT_EQ(std::memcmp(data, expected.data(), expected.size()), 0);
  free(data);
}

TEST(GrowBuf, ShrinkOfAnEmptyBufferReleasesTheBlock) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  ASSERT_TRUE(GrowBuf_Enlarge(&buf, 0));
  ASSERT_TRUE(GrowBuf_Shrink(&buf));
  EXPECT_EQ(buf.data, nullptr);
  EXPECT_EQ(buf.allocated, 0u);
}

TEST(GrowBuf, AdoptReplacesTheBlock) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  ASSERT_TRUE(GrowBuf_Append(&buf, "old", 3));
  char *block = static_cast<char *>(malloc(5));
  std::memcpy(block, "fresh", 5);
  GrowBuf_Adopt(&buf, 5, block);  // the old block is released, or the sanitizer says
  EXPECT_EQ(buf.data, block);
  EXPECT_EQ(buf.size, 5u);
  EXPECT_EQ(buf.allocated, 5u);
  ASSERT_TRUE(GrowBuf_Append(&buf, "!", 1));
  EXPECT_EQ(std::string(static_cast<char *>(buf.data), buf.size), "fresh!");
  GrowBuf_Destroy(&buf);
}

int CompareUint32(const void *a, const void *b) {
  uint32_t x = *static_cast<const uint32_t *>(a);
  uint32_t y = *static_cast<const uint32_t *>(b);
  return x < y ? -1 : x > y;
}

TEST(GrowArray, CountFollowsSizeAndWidth) {
  GrowArray array;
  ASSERT_TRUE(GrowArray_Init(&array, 3, sizeof(uint32_t)));
  EXPECT_EQ(array.buf.size, 12u);
  auto *elements = static_cast<uint32_t *>(array.buf.data);
  elements[0] = 30;
  elements[1] = 10;
  elements[2] = 20;

  ASSERT_TRUE(GrowArray_SetCount(&array, 1000));
  EXPECT_EQ(array.buf.size, 4000u);
  elements = static_cast<uint32_t *>(array.buf.data);
  EXPECT_EQ(elements[0], 30u);  // kept across the enlargement
  size_t allocated = array.buf.allocated;
  ASSERT_TRUE(GrowArray_SetCount(&array, 3));
  EXPECT_EQ(array.buf.allocated, allocated);

  GrowArray_Sort(&array, CompareUint32);
  elements = static_cast<uint32_t *>(array.buf.data);
  EXPECT_EQ(elements[0], 10u);
  EXPECT_EQ(elements[1], 20u);
  EXPECT_EQ(elements[2], 30u);
  GrowArray_Destroy(&array);
  EXPECT_EQ(array.buf.data, nullptr);
}

TEST(GrowArray, ByteSizeOverflowFailsAndLeavesTheArray) {
  GrowArray array;
  EXPECT_FALSE(GrowArray_Init(&array, UINT32_MAX, SIZE_MAX / 16));
  EXPECT_EQ(array.buf.data, nullptr);  // initialised, so destroying it is fine
  EXPECT_EQ(array.buf.size, 0u);
  GrowArray_Destroy(&array);

  ASSERT_TRUE(GrowArray_Init(&array, 0, SIZE_MAX / 16));
  ASSERT_TRUE(GrowBuf_Enlarge(&array.buf, 0));
  void *data = array.buf.data;
  EXPECT_FALSE(GrowArray_SetCount(&array, 17));
  EXPECT_EQ(array.buf.data, data);
  EXPECT_EQ(array.buf.size, 0u);
  EXPECT_EQ(array.buf.allocated, 1024u);
  GrowArray_Destroy(&array);
}

struct Read {
  int result;
  std::string line;
};

std::vector<Read> ReadAll(FILE *stream, size_t maxLength) {
  std::vector<Read> reads;
  for (;;) {
    char *line = nullptr;
    size_t length = SIZE_MAX;
    int result = Util_ReadLineFromFile(stream, &line, maxLength, &length);
    reads.push_back({result, line != nullptr ? std::string(line, length) : ""});
    if (result != UTIL_READLINE_LINE) {
      EXPECT_EQ(line, nullptr);
      return reads;
    }
    EXPECT_EQ(std::strlen(line), length);
    free(line);
  }
}

TEST(UtilReadLineFromFile, SplitsAtLineEnds) {
  struct Case {
    const char *what;
    std::string input;
    size_t maxLength;
    std::vector<Read> expected;
  };
  const std::string k1024(1024, 'a');
  const std::string k10000(10000, 'b');
  const Case kCases[] = {
      {"CR LF gives an empty line after each line",
       "ab\r\ncd",
       0,
       {{2, "ab"}, {2, ""}, {2, "cd"}, {1, ""}}},
      {"final line without an end", "x\nlast", 0, {{2, "x"}, {2, "last"}, {1, ""}}},
      {"empty stream", "", 0, {{1, ""}}},
      {"empty lines", "\n\r", 0, {{2, ""}, {2, ""}, {1, ""}}},
      {"a line that fills the first capacity", k1024 + "\n", 0, {{2, k1024}, {1, ""}}},
      {"limit checked only when a full buffer grows",
       k10000 + "\nnext",
       8192,
       {{2, k10000}, {2, "next"}, {1, ""}}},
      {"line past the limit", std::string(20000, 'c'), 8192, {{0, ""}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::string input = c.input;
    FILE *stream =
        input.empty() ? fopen("/dev/null", "r") : fmemopen(input.data(), input.size(), "r");
    ASSERT_NE(stream, nullptr);
    std::vector<Read> reads = ReadAll(stream, c.maxLength);
    ASSERT_EQ(reads.size(), c.expected.size());
    for (size_t i = 0; i < reads.size(); i++) {
      EXPECT_EQ(reads[i].result, c.expected[i].result) << "read " << i;
      EXPECT_EQ(reads[i].line, c.expected[i].line) << "read " << i;
    }
    if (reads.back().result == UTIL_READLINE_FAILED) {
      EXPECT_EQ(*WinCrt_errno(), WINCRT_E2BIG);
    } else {
      EXPECT_EQ(*WinCrt_errno(), 0);
    }
    fclose(stream);
  }
}

TEST(UtilReadLineFromFile, ReadErrorFailsWithItsErrno) {
  FILE *stream = fopen("/", "r");  // a directory opens, but reading it fails (EISDIR)
  ASSERT_NE(stream, nullptr);
  char *line = nullptr;
  EXPECT_EQ(Util_ReadLineFromFile(stream, &line, 0, nullptr), UTIL_READLINE_FAILED);
  EXPECT_EQ(line, nullptr);
  EXPECT_EQ(*WinCrt_errno(), 21);  // EISDIR has the same number on Windows
  fclose(stream);
}

TEST(Atomic8, ExchangesReturnTheByteFound) {
  struct Case {
    uint8_t initial;
    uint8_t newValue;
    uint8_t expected;  // for the compare-exchange
    uint8_t afterCompareExchange;
  };
  const Case kCases[] = {
      {0x00, 0xFF, 0x00, 0xFF},
      {0x12, 0x34, 0x12, 0x34},
      {0x12, 0x34, 0x13, 0x12},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << int{c.initial} << "->" << int{c.newValue});
    uint8_t var = c.initial;
    EXPECT_EQ(Atomic_CompareExchange8(&var, c.newValue, c.expected), c.initial);
    EXPECT_EQ(var, c.afterCompareExchange);
    var = c.initial;
    EXPECT_EQ(Atomic_Exchange8(&var, c.newValue), c.initial);
    EXPECT_EQ(var, c.newValue);
  }
}

}  // namespace

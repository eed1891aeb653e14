#include "misc/util.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

std::string Take(char *text) {
  EXPECT_NE(text, nullptr);
  std::string result = text != nullptr ? text : "";
  free(text);
  return result;
}

TEST(UtilText, FormatByteSizeUsesPowersOf1024AndOneDecimal) {
  struct Case {
    uint64_t bytes;
    const char *expected;
  };
  const Case kCases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {2, "2 bytes"},
      {1023, "1023 bytes"},
      {1024, "1 KB"},
      {1034, "1 KB"},  // 1.0098: within 0.01 of a whole number
      {1035, "1.0 KB"},
      {1100, "1.1 KB"},
      {1536, "1.5 KB"},
      {2097152, "2 MB"},
      {3ull << 29, "1.5 GB"},
      {1ull << 40, "1 TB"},
      {UINT64_MAX, "16777216 TB"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Take(Util_FormatByteSize(c.bytes)), c.expected);
  }
}

TEST(UtilText, NextTokenSkipsDelimitersAndLeavesIndexOnTheNext) {
  const char *text = ",,a,,b";
  int32_t index = 0;
  EXPECT_EQ(Take(Util_NextToken(&index, text, ",")), "a");
  EXPECT_EQ(index, 3);
  EXPECT_EQ(Take(Util_NextToken(&index, text, ",")), "b");
  EXPECT_EQ(index, 6);
  EXPECT_EQ(Util_NextToken(&index, text, ","), nullptr);

  struct Case {
    const char *text;
    const char *delimiters;
    const char *first;  // NULL: no token
  };
  const Case kCases[] = {
      {"", ",", nullptr},
      {",,,", ",", nullptr},
      {"key = value", " =", "key"},
      {"one", "", "one"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    index = 0;
    char *token = Util_NextToken(&index, c.text, c.delimiters);
    if (c.first == nullptr) {
      EXPECT_EQ(token, nullptr);
    } else {
      EXPECT_EQ(Take(token), c.first);
    }
  }
}

TEST(UtilText, ScanUint32ReadsADecimalPrefixOrChangesNothing) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t value;  // 7 (the value before) when refused
    size_t used;
  };
  const Case kCases[] = {
      {"42 rest", true, 42, 2},
      {"  +7x", true, 7, 4},
      {"0x10", true, 0, 1},  // base 10: the "x" is trailing text
      {"4294967295", true, 4294967295u, 10},
      {"-1", true, 4294967295u, 2},  // a sign as the runtime's strtoul takes it
      {"4294967296", false, 7, 0},
      {"abc", false, 7, 0},
      {"", false, 7, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    uint32_t value = 7;
    const char *cursor = c.text;
    EXPECT_EQ(Util_ScanUint32(&value, &cursor), c.ok);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(cursor, c.text + c.used);
  }
}

TEST(UtilText, ParseUint32NeedsTheWholeTextInRange) {
  struct Case {
    const char *text;
    bool ok;
    uint32_t value;
  };
  const Case kCases[] = {
      {"12", true, 12},
      {"0x10", true, 16},
      {"010", true, 8},
      {" 5", true, 5},
      {"4294967295", true, 4294967295u},
      {"-0", true, 0},
      {"12x", false, 12},  // the value is stored even when refused
      {"5 ", false, 5},
      {"08", false, 0},
      {"4294967296", false, 4294967295u},
      {"0x100000000", false, 4294967295u},
      {"-1", false, 4294967295u},
      {"", false, 0},
      {"x", false, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    uint32_t value = 99;
    EXPECT_EQ(Util_ParseUint32(&value, c.text), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(UtilText, LongestLineCountsTheLineFeed) {
  struct Case {
    std::string buffer;
    size_t expected;
  };
  const Case kCases[] = {
      {"", 0},           {"abc", 3},      {"\n\n", 1},
      {"ab\ncde\nf", 4}, {"a\nbcdef", 5}, {std::string("a\0b\n", 4), 4},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.buffer);
    EXPECT_EQ(Util_LongestLine(c.buffer.data(), c.buffer.size()), c.expected);
  }
}

TEST(UtilText, PrefixTests) {
  struct Case {
    const char *text;
    const char *prefix;
    bool exact;
    bool noCase;
  };
  const Case kCases[] = {
      {"abc", "", true, true},      {"", "", true, true},           {"abc", "abc", true, true},
      {"ab", "abc", false, false},  {"ABCdef", "abc", false, true}, {"", "a", false, false},
      {"a[c", "A{C", false, false},  // only letters fold
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.prefix);
    EXPECT_EQ(Util_HasPrefix(c.text, c.prefix), c.exact);
    EXPECT_EQ(Util_HasPrefixNoCase(c.text, c.prefix), c.noCase);
  }
}

TEST(UtilText, TrimDupDropsWhiteSpaceOnBothSides) {
  struct Case {
    const char *text;
    const char *expected;
  };
  const Case kCases[] = {
      {"  a b  ", "a b"}, {" \t\r\n ", ""}, {"", ""}, {"x", "x"}, {"\va\f", "a"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Take(Util_TrimDup(c.text)), c.expected);
  }
}

TEST(UtilText, CurrentThreadIdIsTheKernelsIdOfTheCaller) {
  EXPECT_EQ(Util_CurrentThreadId(), static_cast<uint32_t>(syscall(SYS_gettid)));
  uint32_t other = 0;
  std::thread([&] { other = Util_CurrentThreadId(); }).join();
  EXPECT_NE(other, Util_CurrentThreadId());
}

}  // namespace

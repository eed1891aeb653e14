#include "win32/winCrt.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <iterator>

namespace {

struct Case {
  const char *text;
  int base;
  uint64_t value;  // the result, as the function's own type widened
  int consumed;    // characters taken by *end
  int error;       // errno afterwards (set to 0 before the call)
};

template <typename Parse>
void RunCases(const Case *cases, size_t count, Parse parse) {
  for (size_t i = 0; i < count; i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(testing::Message() << '"' << c.text << "\" base " << c.base);
    *WinCrt_errno() = 0;
    char *end = nullptr;
    EXPECT_EQ(parse(c.text, &end, c.base), c.value);
    EXPECT_EQ(end - c.text, c.consumed);
    EXPECT_EQ(*WinCrt_errno(), c.error);
  }
}

TEST(WinCrtStrtol, ThirtyTwoBitLongWithRangeErrors) {
  const Case kCases[] = {
      {"12abc", 10, 12, 2, 0},
      {"  \t-42", 10, static_cast<uint64_t>(int64_t{-42}), 6, 0},
      {"+7", 10, 7, 2, 0},
      {"2147483647", 10, INT32_MAX, 10, 0},
      {"2147483648", 10, INT32_MAX, 10, WINCRT_ERANGE},
      {"-2147483648", 10, static_cast<uint64_t>(int64_t{INT32_MIN}), 11, 0},
      {"-2147483649", 10, static_cast<uint64_t>(int64_t{INT32_MIN}), 11, WINCRT_ERANGE},
      {"99999999999999999999999", 10, INT32_MAX, 23, WINCRT_ERANGE},
      {"0x10", 0, 16, 4, 0},
      {"0X1f", 16, 31, 4, 0},
      {"010", 0, 8, 3, 0},
      {"z", 36, 35, 1, 0},
      {"abc", 10, 0, 0, 0},
      {"", 10, 0, 0, 0},
      {"-", 10, 0, 0, 0},
      {" +", 10, 0, 0, 0},
      {"5", 1, 0, 0, WINCRT_EINVAL},
      {"5", 37, 0, 0, WINCRT_EINVAL},
  };
  RunCases(kCases, std::size(kCases), [](const char *t, char **e, int b) {
    return static_cast<uint64_t>(static_cast<int64_t>(WinCrt_strtol(t, e, b)));
  });
}

TEST(WinCrtStrtoul, ThirtyTwoBitUnsignedLongAcceptsSign) {
  const Case kCases[] = {
      {"4294967295", 10, UINT32_MAX, 10, 0},
      {"4294967296", 10, UINT32_MAX, 10, WINCRT_ERANGE},
      {"-1", 10, UINT32_MAX, 2, 0},
      {"-4294967295", 10, 1, 11, 0},
      {"-4294967296", 10, UINT32_MAX, 11, WINCRT_ERANGE},
      {"+12", 10, 12, 3, 0},
      {"ffffffff", 16, UINT32_MAX, 8, 0},
      {"0x100000000", 0, UINT32_MAX, 11, WINCRT_ERANGE},
      {"18446744073709551616", 10, UINT32_MAX, 20, WINCRT_ERANGE},
      {"\n 3 4", 10, 3, 3, 0},
      {"x", 10, 0, 0, 0},
  };
  RunCases(kCases, std::size(kCases), [](const char *t, char **e, int b) {
    return static_cast<uint64_t>(WinCrt_strtoul(t, e, b));
  });
}

TEST(WinCrtStrtoull, SixtyFourBitsWithRangeErrors) {
  const Case kCases[] = {
      {"18446744073709551615", 10, UINT64_MAX, 20, 0},
      {"18446744073709551616", 10, UINT64_MAX, 20, WINCRT_ERANGE},
      {"-1", 10, UINT64_MAX, 2, 0},
      {"-18446744073709551615", 10, 1, 21, 0},
      {"4294967296", 10, uint64_t{1} << 32, 10, 0},
      {"0xFFFFFFFFFFFFFFFF", 0, UINT64_MAX, 18, 0},
      {"12xyz", 10, 12, 2, 0},
      {"", 10, 0, 0, 0},
  };
  RunCases(kCases, std::size(kCases), WinCrt_strtoull);
}

TEST(WinCrtStrtoul, SuccessNeverClearsErrno) {
  *WinCrt_errno() = WINCRT_ENOENT;
  EXPECT_EQ(WinCrt_strtoul("7", nullptr, 10), 7u);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_ENOENT);
}

TEST(WinCrtStrtod, CLocaleNumbersAndRangeErrors) {
  struct DoubleCase {
    const char *text;
    double value;
    int consumed;
    int error;
  };
  const DoubleCase kCases[] = {
      {" -2.5e1x", -25.0, 7, 0},
      {"1,5", 1.0, 1, 0},
      {"0x10", 16.0, 4, 0},
      {"INF", HUGE_VAL, 3, 0},
      {"1e999", HUGE_VAL, 5, WINCRT_ERANGE},
      {"-1e999", -HUGE_VAL, 6, WINCRT_ERANGE},
      {"", 0.0, 0, 0},
      {"abc", 0.0, 0, 0},
  };
  setlocale(LC_NUMERIC, "de_DE.UTF-8");  // the host locale never changes the decimal point
  for (const DoubleCase &c : kCases) {
    SCOPED_TRACE(c.text);
    *WinCrt_errno() = 0;
    char *end = nullptr;
    EXPECT_EQ(WinCrt_strtod(c.text, &end), c.value);
    EXPECT_EQ(end - c.text, c.consumed);
    EXPECT_EQ(*WinCrt_errno(), c.error);
  }
}

}  // namespace

/* The Windows C runtime functions of the stand-in: digit conversions, wcrtomb, localeconv. */
#include "win32/winCrt.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct CvtCase {
  double value;
  int count;
  const char *digits;
  int decimalPos;
  int sign;
};

using Cvt = int (*)(char *, size_t, double, int, int *, int *);

void ExpectDigits(Cvt cvt, const CvtCase &c) {
  SCOPED_TRACE(std::to_string(c.value) + " count " + std::to_string(c.count));
  char buf[349];
  int dec = -12345;
  int sign = -1;
  ASSERT_EQ(cvt(buf, sizeof buf, c.value, c.count, &dec, &sign), 0);
  EXPECT_STREQ(buf, c.digits);
  EXPECT_EQ(dec, c.decimalPos);
  EXPECT_EQ(sign, c.sign);
}

TEST(WinCrtEcvt, SignificantDigits) {
  const CvtCase kCases[] = {
      {3.14159265, 5, "31416", 1, 0},
      {-3.14159265, 3, "314", 1, 1},
      {100000.0, 3, "100", 6, 0},
      {0.000123456, 4, "1235", -3, 0},
      {9.9999, 3, "100", 2, 0},  // rounding carries into a new digit
      {2.5, 1, "2", 1, 0},       // exact ties go to even
      {3.5, 1, "4", 1, 0},
      {1.0, 20, "10000000000000000000", 1, 0},
      {0.1, 20, "10000000000000000555", 0, 0},  // the exact binary value
      {0.0, 4, "0000", 0, 0},
      {-0.0, 2, "00", 0, 1},
      {DBL_MAX, 3, "180", 309, 0},
      {5e-324, 2, "49", -323, 0},
      {kInf, 6, "inf", 9999, 0},
      {-kInf, 6, "inf", 9999, 1},
      {std::nan(""), 6, "nan", 9999, 0},
  };
  for (const CvtCase &c : kCases) {
    ExpectDigits(WinCrt_ecvt_s, c);
  }
}

TEST(WinCrtFcvt, DigitsAfterThePoint) {
  const CvtCase kCases[] = {
      {3.14159265, 3, "3142", 1, 0},
      {1234.5678, 2, "123457", 4, 0},
      {-1234.5678, 0, "1235", 4, 1},
      {0.0123, 3, "12", -1, 0},  // leading zeros only move the point
      {0.006, 2, "1", -1, 0},
      {0.0001, 2, "", -3, 0},  // rounds to nothing: the point of the value itself
      {0.004, 2, "", -2, 0},
      {0.4, 0, "", 0, 0},
      {0.5, 0, "", 0, 0},  // a tie goes to even
      {1.5, 0, "2", 1, 0},
      {0.0, 3, "000", 0, 0},
      {1e20, 1, "1000000000000000000000", 21, 0},
      {kInf, 2, "inf", 9999, 0},
  };
  for (const CvtCase &c : kCases) {
    ExpectDigits(WinCrt_fcvt_s, c);
  }
}

TEST(WinCrtCvt, BufferTooSmallFailsWithEinval) {
  struct Case {
    const char *what;
    Cvt cvt;
    size_t size;
    double value;
    int count;
  };
  const Case kCases[] = {
      {"ecvt digits and NUL", WinCrt_ecvt_s, 5, 1.5, 5},
      {"ecvt of zero", WinCrt_ecvt_s, 5, 0.0, 5},
      {"ecvt of infinity", WinCrt_ecvt_s, 3, kInf, 1},
      {"fcvt integer digits", WinCrt_fcvt_s, 8, 12345.0, 3},
      {"fcvt of zero", WinCrt_fcvt_s, 3, 0.0, 3},
      {"fcvt far beyond", WinCrt_fcvt_s, 349, 1e-300, 100000},
      {"fcvt of a huge value", WinCrt_fcvt_s, 349, DBL_MAX, 40},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    char buf[349];
    buf[0] = 'x';
    int dec;
    int sign;
    *WinCrt_errno() = 0;
    EXPECT_EQ(c.cvt(buf, c.size, c.value, c.count, &dec, &sign), WINCRT_EINVAL);
    EXPECT_EQ(*WinCrt_errno(), WINCRT_EINVAL);
    EXPECT_STREQ(buf, "");
  }
}

TEST(WinCrtCvt, ExactFitSucceeds) {
  char buf[6];
  int dec;
  int sign;
  EXPECT_EQ(WinCrt_ecvt_s(buf, sizeof buf, 1.5, 5, &dec, &sign), 0);
  EXPECT_STREQ(buf, "15000");
  EXPECT_EQ(WinCrt_fcvt_s(buf, sizeof buf, 12.5, 3, &dec, &sign), 0);
  EXPECT_STREQ(buf, "12500");
}

TEST(WinCrtCvt, MissingOutputsFail) {
  char buf[16];
  int dec;
  EXPECT_EQ(WinCrt_ecvt_s(nullptr, 16, 1.0, 2, &dec, &dec), WINCRT_EINVAL);
  EXPECT_EQ(WinCrt_ecvt_s(buf, 0, 1.0, 2, &dec, &dec), WINCRT_EINVAL);
  EXPECT_EQ(WinCrt_fcvt_s(buf, sizeof buf, 1.0, 2, nullptr, &dec), WINCRT_EINVAL);
  EXPECT_EQ(WinCrt_fcvt_s(buf, sizeof buf, 1.0, 2, &dec, nullptr), WINCRT_EINVAL);
}

TEST(WinCrtWcrtomb, OnlyUnitsOfTheCLocale) {
  struct Case {
    char16_t unit;
    size_t result;
    char byte;
  };
  const Case kCases[] = {{u'A', 1, 'A'},
                         {0, 1, '\0'},
                         {0xE9, 1, '\xE9'},
                         {0xFF, 1, '\xFF'},
                         {0x100, static_cast<size_t>(-1), '#'},
                         {0x20AC, static_cast<size_t>(-1), '#'},
                         {0xD800, static_cast<size_t>(-1), '#'}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.unit));
    char out = '#';
    *WinCrt_errno() = 0;
    EXPECT_EQ(WinCrt_wcrtomb(&out, c.unit, nullptr), c.result);
    EXPECT_EQ(out, c.byte);
    EXPECT_EQ(*WinCrt_errno(), c.result == 1 ? 0 : WINCRT_EILSEQ);
  }
}

TEST(WinCrtLocaleconv, IsTheCLocale) {
  const WinCrt_lconv *lc = WinCrt_localeconv();
  EXPECT_STREQ(lc->decimal_point, ".");
  EXPECT_STREQ(lc->thousands_sep, "");
  EXPECT_STREQ(lc->grouping, "");
}

}  // namespace

TEST(WinCrtStrnicmp, ComparesAtMostCountBytesIgnoringAsciiCase) {
  struct Case {
    const char *a;
    const char *b;
    size_t count;
    int sign;
  };
  const Case kCases[] = {
      {"AB:CD", "ab:cd", 61, 0}, {"abc", "abd", 2, 0},  {"abc", "abd", 3, -1},
      {"ab", "abc", 61, -1},     {"b", "A", 1, 1},      {"", "x", 0, 0},
      {"\xc4", "\xe4", 1, -1},   {"ab", "ab", 100, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " / " + c.b);
    int result = WinCrt_strnicmp(c.a, c.b, c.count);
    EXPECT_EQ((result > 0) - (result < 0), c.sign);
  }
}

/* The printf engine: glibc's results where both define them, the system's own rules elsewhere. */
#include "string/strfmt.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "string/strfmtInt.h"

namespace {

// Stands for a negative result on both sides, so a failure cannot be mistaken for empty output.
constexpr char kFailed[] = "<failed>";

std::string Engine(const char *format, ...) {
  char buf[1024];
  char *out = buf;
  va_list ap;
  va_start(ap, format);
  // A non-null out makes the engine write into buf. The result is the full length of the text even
  // if it was cut, so the check below against the buffer size is what proves that the text is
  // complete.
  int32_t n = StrFmt_VFormat(&out, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) {
    return kFailed;
  }
  EXPECT_LT(static_cast<size_t>(n), sizeof buf);
  EXPECT_EQ(buf[n], '\0');
  // Built from the length rather than up to the first NUL, since "%c" of 0 puts a NUL inside the
  // text.
  return std::string(buf, static_cast<size_t>(n));
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
// A template rather than a C variadic function, so that the arguments can be handed on to snprintf
// with their types. The format is not a literal here, hence the silenced warnings.
template <typename... Args>
std::string Glibc(const char *format, Args... args) {
  char buf[1024];
  int n = snprintf(buf, sizeof buf, format, args...);
  return n < 0 ? kFailed : std::string(buf, static_cast<size_t>(n));
}
#pragma GCC diagnostic pop

/* A format for the engine and the glibc format with the same meaning (nullptr: the same text). */
struct FormatPair {
  const char *ours;
  const char *glibc;
};

// Preferred over the template for strings, for which std::to_string has no overload.
std::string Show(const char *value) {
  return value;
}
template <typename T>
std::string Show(T value) {
  return std::to_string(value);
}

// Taking both arrays by reference lets the compiler deduce their sizes. Each format meets each
// value, so a format in a list must suit the type T of the values, or one of the two engines would
// read the argument with the wrong width.
template <typename T, size_t F, size_t V>
void ExpectAsGlibc(const FormatPair (&formats)[F], const T (&values)[V]) {
  for (const FormatPair &f : formats) {
    for (T value : values) {
      SCOPED_TRACE(std::string(f.ours) + " of " + Show(value));
      EXPECT_EQ(Engine(f.ours, value), Glibc(f.glibc != nullptr ? f.glibc : f.ours, value));
    }
  }
}

TEST(StrFmtAsGlibc, Int32Conversions) {
  // In this engine l means 32 bits, while glibc's long may have 64. The "%ld" family is therefore
  // compared with the plain int formats, as is the I32 prefix.
  const FormatPair kFormats[] = {
      {"%d", nullptr},     {"%i", nullptr},     {"%5d", nullptr},   {"%-5d|", nullptr},
      {"%05d", nullptr},   {"%+d", nullptr},    {"% d", nullptr},   {"%+ d", nullptr},
      {"%.3d", nullptr},   {"%.0d", nullptr},   {"%8.3d", nullptr}, {"%-+8.3d|", nullptr},
      {"%08.3d", nullptr}, {"%u", nullptr},     {"%o", nullptr},    {"%#o", nullptr},
      {"%#.0o", nullptr},  {"%x", nullptr},     {"%X", nullptr},    {"%#x", nullptr},
      {"%#X", nullptr},    {"%#010x", nullptr}, {"%+u", nullptr},   {"%hd", nullptr},
      {"%hu", nullptr},    {"%hhd", nullptr},   {"%hhx", nullptr},  {"%'d", nullptr},
      {"%ld", "%d"},       {"%lu", "%u"},       {"%lx", "%x"},      {"%I32d", "%d"},
      {"%I32u", "%u"},     {"%c", nullptr},     {"%3c|", nullptr},  {"%-3c|", nullptr},
      {"[%d%%]", nullptr}, {"%.0u", nullptr},   {"%#.0x", nullptr}, {"%-#8o|", nullptr},
  };
  // Picked for the edges: 0 prints nothing under "%.0d", -129 becomes 127 under "%hhd", 70000
  // becomes 4464 under "%hd", and INT32_MIN has no positive counterpart in 32 bits.
  const int32_t kValues[] = {0, 1, -1, 7, 42, 255, -129, 70000, INT32_MIN, INT32_MAX};
  ExpectAsGlibc(kFormats, kValues);
}

TEST(StrFmtAsGlibc, Int64Conversions) {
  const FormatPair kFormats[] = {
      {"%lld", nullptr},       {"%I64d", "%lld"},     {"%qd", "%lld"},    {"%Ld", "%lld"},
      {"%jd", nullptr},        {"%td", nullptr},      {"%zd", nullptr},   {"%Zd", "%zd"},
      {"%Id", "%zd"},          {"%llu", nullptr},     {"%I64u", "%llu"},  {"%Iu", "%zu"},
      {"%llx", nullptr},       {"%I64X", "%llX"},     {"%#llx", nullptr}, {"%#llo", nullptr},
      {"%020lld", nullptr},    {"%-25lld|", nullptr}, {"%+lld", nullptr}, {"%.25lld", nullptr},
      {"% 30.22lld", nullptr},
  };
  // UINT32_MAX + 1 has 32 zero bits at the bottom, so an engine that read half of the argument
  // would print 0.
  const int64_t kValues[] = {
      0, 1, -1, INT64_MIN, INT64_MAX, int64_t{UINT32_MAX} + 1, 1234567890123, -1000000000000000000};
  ExpectAsGlibc(kFormats, kValues);
}

TEST(StrFmtAsGlibc, FloatConversions) {
  // "%Lf" is paired with "%f" because the engine reads an ordinary double for it, whereas glibc
  // would expect a long double.
  const FormatPair kFormats[] = {
      {"%f", nullptr},     {"%F", nullptr},       {"%e", nullptr},      {"%E", nullptr},
      {"%g", nullptr},     {"%G", nullptr},       {"%.0f", nullptr},    {"%.1f", nullptr},
      {"%.2f", nullptr},   {"%.10f", nullptr},    {"%.0e", nullptr},    {"%.3e", nullptr},
      {"%.0g", nullptr},   {"%.1g", nullptr},     {"%.15g", nullptr},   {"%.17g", nullptr},
      {"%#g", nullptr},    {"%#.0f", nullptr},    {"%#.0e", nullptr},   {"%#.3g", nullptr},
      {"%+f", nullptr},    {"% e", nullptr},      {"%012.3f", nullptr}, {"%-12.3e|", nullptr},
      {"%10.4g", nullptr}, {"%+015.4e", nullptr}, {"%Lf", "%f"},        {"%'.2f", nullptr},
      {"%lf", nullptr},    {"%.30f", nullptr},
  };
  // The halves test ties: "%.0f" gives 0, 2 and 2 for 0.5, 1.5 and 2.5. 9.9999999 carries into a
  // new digit, as "%.3e" gives 1.000e+01. 0.0001234 and 0.00009999 lie on either side of the point
  // where "%g" turns to exponent form. DBL_MAX and 5e-324 are the ends of the range. NaN is left
  // to the own-rules test, because the engine prints it without a sign.
  const double kValues[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.5,
                            1.5,
                            2.5,
                            0.125,
                            0.001,
                            0.0001234,
                            1e-5,
                            9.9999999,
                            0.00009999,
                            99999.95,
                            123456789.0,
                            3.14159265358979,
                            -2.718281828459045,
                            1e100,
                            1e-300,
                            DBL_MAX,
                            DBL_MIN,
                            5e-324,
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  ExpectAsGlibc(kFormats, kValues);
}

TEST(StrFmtAsGlibc, Strings) {
  const FormatPair kFormats[] = {
      {"%s", nullptr},    {"%10s|", nullptr},   {"%-10s|", nullptr}, {"%.2s", nullptr},
      {"%.0s|", nullptr}, {"%10.3s|", nullptr}, {"<%s>", nullptr},   {"%.20s", nullptr},
  };
  // ASCII texts, for which a precision in bytes cannot split a character. Multi-byte texts follow
  // the engine's own rule and are tested further down.
  const char *const kValues[] = {"", "abc", "hello world"};
  ExpectAsGlibc(kFormats, kValues);
}

TEST(StrFmtAsGlibc, ArgumentsFromStarsAndPositions) {
  struct Case {
    std::string ours;
    std::string glibc;
  };
  // A negative width from a star means left-aligned with the positive width, and a negative
  // precision counts as none given. In "%3$*1$.*2$d|" the width 8, the precision 3 and the value
  // 42 come from numbered arguments and print five spaces and 042. "%9$d %1$d %8$f" names neither
  // of arguments 2 to 7, which still have to be stepped over to reach the later ones.
  const Case kCases[] = {
      {Engine("%*d|", 6, 42), Glibc("%*d|", 6, 42)},
      {Engine("%*d|", -6, 42), Glibc("%*d|", -6, 42)},
      {Engine("%.*d", 4, 42), Glibc("%.*d", 4, 42)},
      {Engine("%.*d", -4, 42), Glibc("%.*d", -4, 42)},
      {Engine("%*.*f", 10, 2, 3.14159), Glibc("%*.*f", 10, 2, 3.14159)},
      {Engine("%.*s", 3, "abcdef"), Glibc("%.*s", 3, "abcdef")},
      {Engine("%1$d %1$d", 5), Glibc("%1$d %1$d", 5)},
      {Engine("%2$s %1$s", "a", "b"), Glibc("%2$s %1$s", "a", "b")},
      {Engine("%3$*1$.*2$d|", 8, 3, 42), Glibc("%3$*1$.*2$d|", 8, 3, 42)},
      {Engine("%2$lld %1$f %3$s", 1.5, int64_t{-7}, "x"),
       Glibc("%2$lld %1$f %3$s", 1.5, int64_t{-7}, "x")},
      {Engine("%d %s %f %lld %c %u %x", 1, "two", 3.0, int64_t{4}, '5', 6u, 7),
       Glibc("%d %s %f %lld %c %u %x", 1, "two", 3.0, int64_t{4}, '5', 6u, 7)},
      {Engine("%d%d%d%d%d%d%d%d%d%d%s", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "!"),
       Glibc("%d%d%d%d%d%d%d%d%d%d%s", 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, "!")},
      {Engine("%9$d %1$d %8$f", 1, 2, 3, 4, 5, 6, 7, 8.5, 9),
       Glibc("%9$d %1$d %8$f", 1, 2, 3, 4, 5, 6, 7, 8.5, 9)},
      {Engine("%%|%5s|%-5d|%s", "ab", 3, "end"), Glibc("%%|%5s|%-5d|%s", "ab", 3, "end")},
  };
  for (size_t i = 0; i < std::size(kCases); i++) {
    // The texts were already formatted while the table was built, so the index is what identifies
    // a failing row.
    SCOPED_TRACE(i);
    EXPECT_EQ(kCases[i].ours, kCases[i].glibc);
  }
}

TEST(StrFmtOwnRules, Conversions) {
  const double inf = std::numeric_limits<double>::infinity();
  // Its sign is dropped: both nan and -nan print as "nan", and a plus flag adds nothing either.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    // Names the rule under test and serves as the trace, since a row holds finished text and no
    // longer its format.
    const char *what;
    std::string got;
    std::string want;
  };
  // Values are cut to their size first: 0x1FF under "%hhd" is 0xFF, so -1, and 0x18000 under "%hd"
  // is 0x8000, so -32768. Precision on strings counts UTF-8 bytes but keeps characters whole: two
  // letters and a 4-byte character need 6, so 5 leaves "ab". "%c" takes the low byte of 0x141,
  // giving "A", while "%C" converts the whole value and fails. Some literals are split because a
  // hex escape would swallow a following letter such as "b".
  const Case kCases[] = {
      {"I64 and ll read 64 bits", Engine("%I64d %lld", int64_t{-1}, int64_t{-1}), "-1 -1"},
      {"l reads 32 bits", Engine("%lx %lu %ld", int32_t{-1}, int32_t{-1}, int32_t{-1}),
       "ffffffff 4294967295 -1"},
      {"D O U are ld lo lu", Engine("%D %O %U", int32_t{-2}, int32_t{8}, int32_t{-1}),
       "-2 10 4294967295"},
      {"64-bit D", Engine("%lldD", int64_t{-1}), "-1D"},
      {"qD is 64-bit", Engine("%qD", INT64_MIN), "-9223372036854775808"},
      {"z is 64 bits", Engine("%zu", SIZE_MAX), "18446744073709551615"},
      {"I alone is size", Engine("%Ix", SIZE_MAX), "ffffffffffffffff"},
      {"p upper hex without 0x", Engine("%p", reinterpret_cast<void *>(0x1A2B)), "1A2B"},
      {"p of NULL", Engine("%p", static_cast<void *>(nullptr)), "0"},
      {"p width and precision",
       Engine("%8p|%.6p", reinterpret_cast<void *>(0x1A2B), reinterpret_cast<void *>(0x1A2B)),
       "    1A2B|001A2B"},
      {"p 64 bits", Engine("%p", reinterpret_cast<void *>(UINTPTR_MAX)), "FFFFFFFFFFFFFFFF"},
      {"ls UTF-16", Engine("%ls", u"h\u00e9\u20ac\U0001F600"),
       "h\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"S is ls", Engine("%S|%5S|%-5S|", u"ab", u"ab", u"ab"), "ab|   ab|ab   |"},
      {"lone high surrogate inside",
       Engine("%ls",
              u"a\xD800"
              u"b"),
       "a\xED\xA0\x80"
       "b"},
      {"high surrogate at the end dropped", Engine("%ls|", u"a\xD800"), "a|"},
      {"lone low surrogate", Engine("%ls", u"\xDC00"), "\xED\xB0\x80"},
      {"ls precision keeps whole characters", Engine("%.5ls|", u"ab\U0001F600"), "ab|"},
      {"ls precision fits a pair", Engine("%.6ls|", u"ab\U0001F600"), "ab\xF0\x9F\x98\x80|"},
      {"ls precision in ASCII", Engine("%.3ls|%.0ls|", u"abcdef", u"abc"), "abc||"},
      {"ls long text with precision",
       Engine("%.20ls", u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"),
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"},
      {"ls of NULL",
       Engine("%ls %S", static_cast<const char16_t *>(nullptr),
              static_cast<const char16_t *>(nullptr)),
       "(null) (null)"},
      {"s of NULL", Engine("%s", static_cast<const char *>(nullptr)), "(null)"},
      {"s precision keeps a whole 2-byte character",
       Engine("%.3s|",
              "\xC3\xA9"
              "ab"),
       "\xC3\xA9"
       "a|"},
      {"s precision drops a cut character", Engine("%.2s|", "a\xC3\xA9"), "a|"},
      {"s precision drops a cut 3-byte character",
       Engine("%.2s|%.3s|", "\xE2\x82\xAC", "\xE2\x82\xAC"), "|\xE2\x82\xAC|"},
      {"s precision stops at the NUL", Engine("%.10s|", "ab"), "ab|"},
      {"positional", Engine("%2$s %1$s", "a", "b"), "b a"},
      {"after a position comes the next", Engine("%2$s %s", "a", "b", "c"), "b c"},
      {"unknown conversion prints its letter", Engine("%qk|%y|%5k|", 1), "k|y|    k|"},
      {"NUL after % ends the format", Engine("ab%"), "ab"},
      {"NUL after flags ends the format", Engine("ab%-5"), "ab"},
      {"c is the low byte", Engine("%c", 0x141), "A"},
      {"C and lc through wcrtomb", Engine("%C%lc", 0x41, 0xE9), "A\xE9"},
      {"C above 255 fails", Engine("%C", 0x141), kFailed},
      {"lc above 255 fails", Engine("ab%lc", 0x20AC), kFailed},
      {"f beyond the digit buffer fails", Engine("%.400f", 1.0), kFailed},
      {"e beyond the digit buffer fails", Engine("%.400e", 1.0), kFailed},
      {"f filling the digit buffer", Engine("%.347f", 1.0).substr(0, 4), "1.00"},
      {"f one digit beyond the buffer", Engine("%.348f", 1.0), kFailed},
      {"inf and nan", Engine("%f %F %e %E %g %G", inf, inf, -inf, nan, nan, -inf),
       "inf INF -inf NAN nan -INF"},
      {"nan carries no sign", Engine("%f %+f", -nan, nan), "nan nan"},
      {"inf is not zero-padded", Engine("%06f|%-6e|%+6g", inf, -inf, inf), "   inf|-inf  |  +inf"},
      {"grouping in the C locale", Engine("%'d %'.2f", 1234567, 1234567.5), "1234567 1234567.50"},
      {"%% takes no argument", Engine("%%%d", 5), "%5"},
      {"hh and h values", Engine("%hhd %hd %hhu %hu", 0x1FF, 0x18000, -1, -1),
       "-1 -32768 255 65535"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(StrFmtOwnRules, CountStoredBySize) {
  signed char hh = 0;
  short h = 0;
  int plain = 0;
  int32_t l = 0;
  int64_t ll = 0;
  int64_t i64 = 0;
  size_t z = 0;
  // The stored count covers the output so far: 2 after "ab", then 4 after "cd" for the remaining
  // conversions, as storing a count prints nothing. The pointer types must match the prefixes,
  // with l meaning a 32-bit target.
  EXPECT_EQ(Engine("ab%hhn%s%hn%n%ln%lln%I64n%zn|", &hh, "cd", &h, &plain, &l, &ll, &i64, &z),
            "abcd|");
  EXPECT_EQ(hh, 2);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(plain, 4);
  EXPECT_EQ(l, 4);
  EXPECT_EQ(ll, 4);
  EXPECT_EQ(i64, 4);
  EXPECT_EQ(z, 4u);

  // Each store has the width of its size: the bytes beyond stay untouched.
  int64_t wide = -1;
  EXPECT_EQ(Engine("abc%n", &wide), "abc");
  EXPECT_EQ(wide, static_cast<int64_t>(0xFFFFFFFF00000003ull));
}

// Gives the tests direct access to out, which selects the mode: a pointer to a buffer means fixed
// mode within size, a null pointer means that the engine allocates and hands the block back
// through it.
int32_t FormatInto(char **out, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int32_t n = StrFmt_VFormat(out, size, format, ap);
  va_end(ap);
  return n;
}

TEST(StrFmtOutput, FixedMode) {
  struct Case {
    size_t size;
    const char *format;
    const char *arg;
    int32_t result;
    const char *stored;
  };
  // The result is the length the text would have had, while the stored part leaves one byte for
  // the terminator. "ab%sgh" with "cdef" is 8 long, of which size 4 keeps "abc". In the last row
  // the padding fills the 39 usable bytes and the "x" at the end is lost.
  const Case kCases[] = {
      {5, "%s", "0123456789", 10, "0123"},
      {11, "%s", "0123456789", 10, "0123456789"},
      {10, "%s", "0123456789", 10, "012345678"},
      {1, "%s", "0123456789", 10, ""},
      {4, "ab%sgh", "cdef", 8, "abc"},
      {40, "%40s", "x", 40, "                                       "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.format) + " size " + std::to_string(c.size));
    char buf[64];
    memset(buf, '#', sizeof buf);
    char *out = buf;
    EXPECT_EQ(FormatInto(&out, c.size, c.format, c.arg), c.result);
    // Fixed mode leaves the caller's pointer at the start of the buffer instead of moving it along
    // with the output.
    EXPECT_EQ(out, buf);
    EXPECT_STREQ(buf, c.stored);
    EXPECT_EQ(buf[c.size], '#');  // nothing beyond the size
  }
}

TEST(StrFmtOutput, FixedModeFailureKeepsWhatWasStored) {
  char buf[16];
  char *out = buf;
  EXPECT_EQ(FormatInto(&out, sizeof buf, "%s|%C", "abc", 0x141), -1);
  // The pieces before the failing conversion stay in the buffer and are terminated, so callers
  // that get -1 still hold a valid string.
  EXPECT_STREQ(buf, "abc|");
}

TEST(StrFmtOutput, FixedModeOfSizeZeroStoresNothing) {
  char buf[4] = {'#', '#', '#', '#'};
  char *out = buf;
  // A non-null out keeps this in fixed mode although the size is 0. Not even a terminator is
  // written, yet the length 3 + 5 is still counted, which allows measuring a text.
  EXPECT_EQ(FormatInto(&out, 0, "%s%d", "abc", 12345), 8);
  EXPECT_EQ(buf[0], '#');
}

TEST(StrFmtOutput, AllocateMode) {
  struct Case {
    const char *what;
    size_t argLength;
    int repeat;
  };
  // Lengths around the first buffer (64 bytes for "%s") and several growths.
  const Case kCases[] = {{"empty", 0, 1},
                         {"fits first buffer", 62, 1},
                         {"one over", 63, 1},
                         {"1000 bytes", 1000, 1},
                         {"many pieces", 37, 40}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::string arg(c.argLength, 'x');
    std::string format;
    // One "%s" for each repetition. The last row joins 40 pieces of 37 bytes into 1480, so the
    // block has to grow while pieces are being added.
    for (int i = 0; i < c.repeat; i++) {
      format += "%s";
    }
    std::string want;
    for (int i = 0; i < c.repeat; i++) {
      want += arg;
    }
    char *out = nullptr;
    int32_t n;
    if (c.repeat == 1) {
      n = FormatInto(&out, 0, format.c_str(), arg.c_str());
    } else {
      // 40 arguments: the argument table lives on the heap.
      const char *a = arg.c_str();
      // The arguments are written out by hand while the format grows with repeat, so a row must
      // not ask for more conversions than there are arguments here.
      n = FormatInto(&out, 0, format.c_str(), a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a,
                     a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a);
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(n, static_cast<int32_t>(want.size()));
    EXPECT_EQ(out, want);
    // Checks the real size of the block, because a missing byte for the terminator might not show
    // in the text itself.
    EXPECT_GE(malloc_usable_size(out), want.size() + 1);
    free(out);
  }
}

TEST(StrFmtOutput, AllocateModeOfEmptyFormat) {
  char *out = nullptr;
  EXPECT_EQ(FormatInto(&out, 0, ""), 0);
  // Even an empty text comes as a block of its own, so a null pointer can be read as failure and
  // the caller frees in the same way.
  ASSERT_NE(out, nullptr);
  EXPECT_STREQ(out, "");
  free(out);
}

TEST(StrFmtOutput, AllocateModeFailureHandsBackNothing) {
  char *out = nullptr;
  EXPECT_EQ(FormatInto(&out, 0, "abc%C", 0x141), -1);
  // The failure comes after "abc" was formatted. out must still be null, which leaves the caller
  // with nothing to free.
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(FormatInto(&out, 0, "%s%.400f", "abc", 1.0), -1);
  EXPECT_EQ(out, nullptr);
}

TEST(StrFmtOutput, LengthLimit) {
  struct Case {
    const char *format;
    int32_t result;
  };
  // The total may reach INT32_MAX but not pass it. 2147483646 plus the single digit of the second
  // number is exactly the limit, while a full-width field with one more character before or after
  // it fails. A position too large for an int fails as well.
  const Case kCases[] = {
      {"%2147483647d", INT32_MAX}, {"%2147483646d%d", INT32_MAX}, {"%2147483647d%d", -1},
      {"x%2147483647d", -1},       {"%2147483648d", -1},  // the width itself overflows
      {"%99999999999$d", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.format);
    // Eight bytes suffice for these huge widths, since fixed mode counts what does not fit without
    // storing it.
    char buf[8];
    char *out = buf;
    EXPECT_EQ(FormatInto(&out, sizeof buf, c.format, 1, 2), c.result);
  }
}

TEST(StrFmtConversionHelpers, NumberToText) {
  struct Case {
    uint64_t value;
    int base;
    bool octalZero;
    bool group;
    // Group sizes from the right, as in localeconv: the last size repeats, and \177 (CHAR_MAX
    // where char is signed) stops grouping. With "\3\2" the number 1234567 splits into 567, then
    // 34, then 12, giving "12,34,567".
    const char *grouping;
    const char *want;
  };
  // The octal zero is not doubled: 8 becomes "010", but 0 stays "0". A separator appears just
  // between groups, so 123 gets none.
  const Case kCases[] = {
      {0, 10, false, false, "\177", "0"},
      {UINT64_MAX, 10, false, false, "\177", "18446744073709551615"},
      {UINT32_MAX, 10, false, false, "\177", "4294967295"},
      {1234567, 10, false, true, "\3", "1,234,567"},
      {123, 10, false, true, "\3", "123"},
      {1234567, 10, false, true, "\3\2", "12,34,567"},
      {1234567, 10, false, true, "\177", "1234567"},
      {UINT64_MAX, 10, false, true, "\3", "18,446,744,073,709,551,615"},
      {8, 8, true, false, "\177", "010"},
      {0, 8, true, false, "\177", "0"},
      {UINT64_MAX, 16, false, false, "\177", "FFFFFFFFFFFFFFFF"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.want);
    // Must hold the longest result, here the 26 characters of UINT64_MAX with its six separators.
    char buf[STRFMT_NUMBER_BUF_SIZE];
    char *end = buf + sizeof buf;
    // The digits are produced from the last to the first, filling the buffer backwards from end.
    // The returned pointer is the first character, and the text is the range up to end with no
    // terminator relied upon.
    char *start = StrFmtUlongToText(c.value, end, c.base, c.octalZero, "0123456789ABCDEF", c.group,
                                    ',', c.grouping);
    EXPECT_EQ(std::string(start, end), c.want);
  }
}

TEST(StrFmtConversionHelpers, Exponent) {
  struct Case {
    int exponent;
    char letter;
    const char *want;
  };
  // The sign is written even for 0 and positive values, and the number is padded to two digits but
  // may take three: 5 gives "+05", 100 gives "+100". -324 belongs to the smallest positive double.
  const Case kCases[] = {{0, 'e', "e+00"},
                         {5, 'e', "e+05"},
                         {-7, 'E', "E-07"},
                         {100, 'e', "e+100"},
                         {-324, 'e', "e-324"}};
  for (const Case &c : kCases) {
    char buf[STRFMT_EXPONENT_BUF_SIZE];
    int n = StrFmtExponent(buf, c.exponent, c.letter);
    // The returned length bounds the text, so the check does not depend on a terminator in the
    // buffer.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), c.want);
  }
}

}  // namespace

/*
 * Checks code page lookup and conversion between bytes and UTF-16 for code page 1252 and UTF-8,
 * covering malformed input, buffer sizes and refused arguments. Two helpers make the size query
 * followed by the filling call and compare the two counts, so tests using them exercise both
 * modes. Tests that depend on the active code page share a fixture, which points STANDIN_STATE_DIR
 * at a fresh directory; the others name their code page explicitly. Failures are read as a zero
 * return plus GetLastError.
 */
#include "win32/win32CodePage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "win32/standinState.h"

namespace {

// The first call passes no buffer and gets the length in UTF-16 units; the second must report the
// same count. A zero length skips the second call and gives an empty string, so failure and empty
// output look alike here.
std::u16string ToWide(UINT codePage, DWORD flags, const std::string &in) {
  int n = MultiByteToWideChar(codePage, flags, in.data(), int(in.size()), nullptr, 0);
  std::u16string out(size_t(n), u'\0');
  if (n > 0) {
    EXPECT_EQ(n, MultiByteToWideChar(codePage, flags, in.data(), int(in.size()), out.data(), n));
  }
  return out;
}

// Pass a null usedDefault for CP_UTF8: a non-null pointer is refused there with
// ERROR_INVALID_PARAMETER. With 1252 the pointer goes to both calls, so the caller sees the value
// after the last one made.
std::string ToMultiByte(UINT codePage, DWORD flags, const std::u16string &in, BOOL *usedDefault) {
  int n = WideCharToMultiByte(codePage, flags, in.data(), int(in.size()), nullptr, 0, nullptr,
                              usedDefault);
  std::string out(size_t(n), '\0');
  if (n > 0) {
    EXPECT_EQ(n, WideCharToMultiByte(codePage, flags, in.data(), int(in.size()), out.data(), n,
                                     nullptr, usedDefault));
  }
  return out;
}

class StateDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X characters in place, so this must be a writable array rather
    // than a pointer to a literal.
    char dir[] = "/tmp/win32CodePageXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    dir_ = dir;
    setenv("STANDIN_STATE_DIR", dir, 1);
  }
  void TearDown() override {
    // The state entry has to go first, because rmdir removes only an empty directory.
    StandIn_RemoveState("codepage");
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

}  // namespace

TEST_F(StateDirTest, GetACPReadsTheStateAndDefaultsTo1252) {
  struct Case {
    const char *state;  // NULL: no state file
    UINT expected;
  };
  // A trailing newline after the digits is accepted, while text that does not start as a number,
  // an empty state and an absent one all fall back to 1252.
  const Case kCases[] = {
      {nullptr, 1252}, {"65001", 65001}, {"932\n", 932}, {"x12", 1252}, {"", 1252},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.state != nullptr ? c.state : "(none)");
    if (c.state != nullptr) {
      ASSERT_TRUE(StandIn_WriteState("codepage", c.state));
    } else {
      StandIn_RemoveState("codepage");
    }
    EXPECT_EQ(c.expected, GetACP());
  }
}

// CP_ACP is resolved at call time, so a state written between two calls changes the next
// conversion. Page 932 can be reported by GetACP, yet converting with it is refused.
TEST_F(StateDirTest, AnsiCodePageFollowsTheState) {
  ASSERT_TRUE(StandIn_WriteState("codepage", "65001"));
  EXPECT_EQ(u"\u00e9", ToWide(CP_ACP, 0, "\xC3\xA9"));
  ASSERT_TRUE(StandIn_WriteState("codepage", "932"));
  EXPECT_EQ(0, MultiByteToWideChar(CP_ACP, 0, "a", 1, nullptr, 0));
  EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
}

TEST(Win32CodePage, Cp1252RoundTripsEveryByte) {
  std::string all;
  for (int b = 0; b < 256; b++) {
    all.push_back(static_cast<char>(b));
  }
  // Strict mode must still accept all 256 bytes. The five positions 81, 8D, 8F, 90 and 9D map to
  // the control characters of the same value instead of failing.
  std::u16string wide = ToWide(1252, MB_ERR_INVALID_CHARS, all);
  // One unit per byte lets the byte value serve as the index below, so a wrong size has to stop
  // the test here.
  ASSERT_EQ(256u, wide.size());
  EXPECT_EQ(u'\u20AC', wide[0x80]);
  EXPECT_EQ(u'\u0081', wide[0x81]);
  EXPECT_EQ(u'\u008D', wide[0x8D]);
  EXPECT_EQ(u'\u008F', wide[0x8F]);
  EXPECT_EQ(u'\u0090', wide[0x90]);
  EXPECT_EQ(u'\u009D', wide[0x9D]);
  EXPECT_EQ(u'\u0178', wide[0x9F]);
  EXPECT_EQ(u'\u00FF', wide[0xFF]);
  // Starts as TRUE so that the final check proves the conversion cleared it.
  BOOL usedDefault = TRUE;
  EXPECT_EQ(all, ToMultiByte(1252, WC_NO_BEST_FIT_CHARS, wide, &usedDefault));
  EXPECT_FALSE(usedDefault);
}

TEST(Win32CodePage, Cp1252UnitsWithoutExactMappingUseTheDefaultChar) {
  struct Case {
    std::u16string in;
    const char *defaultChar;
    std::string expected;
  };
  // Substitution works per UTF-16 unit, not per character: U+1F600 is a surrogate pair and gives
  // two question marks. A null defaultChar means '?'.
  const Case kCases[] = {
      {u"a\u4E2Db", nullptr, "a?b"},
      {u"\u0100", "*", "*"},
      {std::u16string(1, char16_t(0xD800)), nullptr, "?"},
      {u"\U0001F600", nullptr, "??"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.expected);
    char out[8];
    BOOL usedDefault = FALSE;
    int n = WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, c.in.data(), int(c.in.size()), out,
                                sizeof out, c.defaultChar, &usedDefault);
    // The output carries no terminator because the input length is explicit, so the string is
    // built from the returned count.
    EXPECT_EQ(c.expected, std::string(out, size_t(n)));
    EXPECT_TRUE(usedDefault);
  }
}

TEST(Win32CodePage, Utf8ToWide) {
  struct Case {
    const char *name;
    std::string in;
    std::u16string replaced;  // without MB_ERR_INVALID_CHARS
    bool valid;
  };
  // Each rejected byte sequence yields one U+FFFD per maximal valid prefix. E2 82 could still
  // begin a character, so a truncated pair gives one; 80 can never follow E0, so E0 80 AF gives
  // three. The split literal keeps the hex escape from swallowing the letter A.
  const Case kCases[] = {
      {"ascii", "Ab", u"Ab", true},
      {"two bytes", "\xC3\xA9", u"\u00E9", true},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC", true},
      {"supplementary", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"largest", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
      {"overlong", std::string("\xC0\x80", 2), u"\uFFFD\uFFFD", false},
      {"overlong three", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
      {"surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"truncated at end", "a\xE2\x82", u"a\uFFFD", false},
      {"truncated inside",
       "\xE2\x82"
       "A",
       u"\uFFFDA", false},
      {"lone continuation", "\x80", u"\uFFFD", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.replaced, ToWide(CP_UTF8, 0, c.in));
    // The size query alone already validates: in strict mode malformed input returns 0 instead of
    // a length that counts replacements.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, c.in.data(), int(c.in.size()),
                                nullptr, 0);
    if (c.valid) {
      EXPECT_EQ(int(c.replaced.size()), n);
    } else {
      EXPECT_EQ(0, n);
      EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    }
  }
}

TEST(Win32CodePage, WideToUtf8) {
  struct Case {
    const char *name;
    std::u16string in;
    std::string replaced;  // without WC_ERR_INVALID_CHARS
    bool valid;
  };
  // D83D DE00 combines as 10000 + (3D << 10) + 200 = 1F600, four bytes in UTF-8. An unpaired half
  // becomes EF BF BD, the encoding of U+FFFD, and the unit after a lone high half is kept.
  const Case kCases[] = {
      {"bmp", u"A\u00E9\u20AC", "A\xC3\xA9\xE2\x82\xAC", true},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80", true},
      {"lone high", std::u16string{char16_t(0xD83D), u'x'}, "\xEF\xBF\xBDx", false},
      {"lone high at end", std::u16string{char16_t(0xD83D)}, "\xEF\xBF\xBD", false},
      {"lone low", std::u16string{char16_t(0xDE00)}, "\xEF\xBF\xBD", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.replaced, ToMultiByte(CP_UTF8, 0, c.in, nullptr));
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, c.in.data(), int(c.in.size()),
                                nullptr, 0, nullptr, nullptr);
    if (c.valid) {
      EXPECT_EQ(int(c.replaced.size()), n);
    } else {
      EXPECT_EQ(0, n);
      EXPECT_EQ(ERROR_NO_UNICODE_TRANSLATION, GetLastError());
    }
  }
}

TEST(Win32CodePage, LengthsAndOutputSizes) {
  char16_t wide[4];
  EXPECT_EQ(3, MultiByteToWideChar(CP_UTF8, 0, "ab", -1, wide, 4));  // the terminator counts
  EXPECT_EQ(u'\0', wide[2]);
  // Five units are needed and four are available; the call fails rather than reporting a truncated
  // count.
  EXPECT_EQ(0, MultiByteToWideChar(CP_UTF8, 0, "abcde", 5, wide, 4));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());

  char bytes[4];
  EXPECT_EQ(3, WideCharToMultiByte(1252, 0, u"ab", -1, bytes, 4, nullptr, nullptr));
  EXPECT_STREQ("ab", bytes);
  // Capacity counts bytes, not characters: two euro signs take 3 bytes each, so 6 do not fit in 4.
  EXPECT_EQ(0, WideCharToMultiByte(CP_UTF8, 0, u"\u20AC\u20AC", 2, bytes, 4, nullptr, nullptr));
  EXPECT_EQ(ERROR_INSUFFICIENT_BUFFER, GetLastError());
}

TEST(Win32CodePage, RefusesBadArguments) {
  // Static storage lets the lambdas below use these buffers without capturing, which they need in
  // order to convert to plain function pointers.
  static char16_t wide[4];
  static char bytes[4];
  static BOOL usedDefault;
  struct Case {
    const char *name;
    int (*call)();
    DWORD error;
  };
  const Case kCases[] = {
      {"empty input", [] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 4); },
       ERROR_INVALID_PARAMETER},
      {"null output with size", [] { return MultiByteToWideChar(CP_UTF8, 0, "a", 1, nullptr, 4); },
       ERROR_INVALID_PARAMETER},
      {"unknown code page", [] { return MultiByteToWideChar(932, 0, "a", 1, wide, 4); },
       ERROR_INVALID_PARAMETER},
      {"unknown flags", [] { return MultiByteToWideChar(1252, 0x100, "a", 1, wide, 4); },
       ERROR_INVALID_FLAGS},
      {"empty wide input",
       [] { return WideCharToMultiByte(1252, 0, u"a", 0, bytes, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"unknown wide code page",
       [] { return WideCharToMultiByte(437, 0, u"a", 1, bytes, 4, nullptr, nullptr); },
       ERROR_INVALID_PARAMETER},
      {"best fit flag on UTF-8",
       [] {
         return WideCharToMultiByte(CP_UTF8, WC_NO_BEST_FIT_CHARS, u"a", 1, bytes, 4, nullptr,
                                    nullptr);
       },
       ERROR_INVALID_FLAGS},
      {"used-default flag on UTF-8",
       [] { return WideCharToMultiByte(CP_UTF8, 0, u"a", 1, bytes, 4, nullptr, &usedDefault); },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Neighbouring cases expect the same code, so without this reset a value left by the previous
    // case could satisfy the check.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(0, c.call());
    EXPECT_EQ(c.error, GetLastError());
  }
}

/* Bounded strings: cutting at UTF-8 boundaries, the fit-or-stop functions, heap formatting. */
#include "string/str.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

TEST(StrCutAtUtf8Boundary, DropsOnlyAnIncompleteLastCharacter) {
  struct Case {
    const char *text;
    // Number of bytes looked at, which may be less than the text holds. In "a\xE2\x82\xAC" with
    // end 3 the lead byte announces three bytes but two are present, so the character goes and 1
    // byte is kept.
    size_t end;
    size_t kept;
  };
  const Case kCases[] = {
      {"", 0, 0},
      {"abc", 3, 3},
      {"a\xC3\xA9", 3, 3},      // complete 2-byte character
      {"a\xC3\xA9", 2, 1},      // lead byte alone
      {"a\xE2\x82\xAC", 3, 1},  // 3-byte character cut after its 2nd byte
      {"a\xE2\x82\xAC", 4, 4},
      {"\xF0\x9F\x98\x80", 4, 4},
      {"\xF0\x9F\x98\x80", 3, 0},
      {"\xC3\xA9\xE2\x82\xAC", 4, 2},  // only the last character is looked at
      {"ab\x80", 3, 3},                // an ASCII byte before continuations: kept
      {"\x80\x80", 2, 0},              // continuation bytes only: walk stops at 0
      {"a\xC3\xA9\xA9", 4, 1},         // too many continuation bytes
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.text, c.end));
    EXPECT_EQ(Str_Utf8BoundaryLength(c.text, c.end), c.kept);
    char buf[16];
    memcpy(buf, c.text, c.end);
    // Overwrites the place of the terminator, so the check for a NUL at kept passes only if the
    // function wrote it, even when nothing was dropped.
    buf[c.end] = 'x';
    EXPECT_EQ(Str_CutAtUtf8Boundary(buf, c.end), c.kept);
    EXPECT_EQ(buf[c.kept], '\0');
  }
}

TEST(StrFormatV, FitsOrCutsAtACharacter) {
  struct Case {
    const char *text;
    size_t size;
    int32_t result;
    const char *stored;
  };
  // One byte of size goes to the terminator. With size 5, "ab\xE2\x82\xAC" has room for 4 bytes,
  // which would split the last character, so "ab" is stored and the result is -1.
  const Case kCases[] = {
      {"abcdef", 7, 6, "abcdef"},  // exact fit returns the length
      {"abcdef", 6, -1, "abcde"},  // one byte less drops the last byte
      {"ab\xE2\x82\xAC", 6, 5, "ab\xE2\x82\xAC"},
      {"ab\xE2\x82\xAC", 5, -1, "ab"},       // cut after the 2nd byte loses the character
      {"ab\xC3\xA9x", 5, -1, "ab\xC3\xA9"},  // cut right after a character keeps it
      {"abc", 1, -1, ""},
      {"", 1, 0, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
    char buf[16];
    // The filler shows at buf[size] whether a byte was written past the given size. Sizes in the
    // table must stay below 16 for that check.
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(Str_FormatTruncated(buf, c.size, "%s", c.text), c.result);
    EXPECT_STREQ(buf, c.stored);
    EXPECT_EQ(buf[c.size], '#');
  }
}

TEST(StrFormatV, EngineFailureIsMinusOne) {
  char buf[16];
  EXPECT_EQ(Str_FormatTruncated(buf, sizeof buf, "%C", 0x141), -1);
  EXPECT_EQ(Str_FormatTruncated(buf, sizeof buf, "%.400f", 1.0), -1);
  // A cut returns -1 just like an engine failure, so the result alone does not tell them apart.
  // Here the first three digits are stored.
  EXPECT_EQ(Str_FormatTruncated(buf, 4, "%d", 123456), -1);
  EXPECT_STREQ(buf, "123");
}

TEST(StrAllocFormat, HandsOverTheTextAndItsLength) {
  size_t length = 0;
  char *text =
      Str_AllocFormat(&length, "%s-%I64u-%ls", "a", uint64_t{18446744073709551615u}, u"\u00e9");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "a-18446744073709551615-\xC3\xA9");
  // The length is in bytes, not characters: 2 for "a-", 20 digits, 1 dash and 2 for the accented
  // letter make 25.
  EXPECT_EQ(length, strlen(text));
  free(text);

  text = Str_AllocFormat(nullptr, "%s", "no length");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "no length");
  free(text);

  // An arbitrary marker: a failed call must leave the caller's length as it was.
  length = 77;
  EXPECT_EQ(Str_AllocFormat(&length, "%C", 0x141), nullptr);
  EXPECT_EQ(length, 77u);

  text = Str_AllocFormatOrPanic(&length, "%d", 5);
  EXPECT_STREQ(text, "5");
  free(text);
}

TEST(StrBounded, LenAndFindStayInsideTheBound) {
  EXPECT_EQ(Str_BoundedLen("abcdef", 3), 3u);
  EXPECT_EQ(Str_BoundedLen("ab", 10), 2u);
  // No terminator here, so the bound has to be tested before the byte is read.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(Str_BoundedLen(unterminated, sizeof unterminated), 4u);

  struct Case {
    const char *text;
    const char *needle;
    size_t n;
    int at;  // -1: not found
  };
  // The match must lie wholly inside the bound: "world" takes bytes 6 to 10, so 11 finds it and 10
  // does not. A NUL ends the search before the bound does, and "aaab" needs a restart one byte
  // after a partial match.
  const Case kCases[] = {
      {"hello world", "world", 11, 6},
      {"hello world", "world", 10, -1},
      {"hello", "", 0, 0},
      {"ab\0cd", "cd", 5, -1},
      {"aaab", "aab", 4, 1},
      {"ab", "abc", 10, -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    const char *found = Str_BoundedFind(c.text, c.needle, c.n);
    EXPECT_EQ(found == nullptr ? -1 : static_cast<int>(found - c.text), c.at);
  }
}

TEST(StrOrPanic, SucceedsWhenTheTextFits) {
  char buf[10];
  EXPECT_STREQ(Str_CopyOrPanic(buf, "123456789", sizeof buf), "123456789");
  Str_CopyOrPanic(buf, "abc", sizeof buf);
  // The size is that of the whole destination, not of the space left: 3 + 6 characters and the
  // terminator fill the 10 bytes exactly.
  EXPECT_STREQ(Str_AppendOrPanic(buf, "defghi", sizeof buf), "abcdefghi");
  Str_CopyOrPanic(buf, "ab", sizeof buf);
  EXPECT_STREQ(Str_AppendNOrPanic(buf, sizeof buf, "cdefghijkl", 3), "abcde");
  // The count is an upper limit, so a shorter source ends at its NUL.
  EXPECT_STREQ(Str_AppendNOrPanic(buf, sizeof buf, "fg", 100), "abcdefg");
  EXPECT_EQ(Str_FormatOrPanic(buf, sizeof buf, "%d-%s", 42, "abcd"), 7);
  EXPECT_STREQ(buf, "42-abcd");
}

// The digits stand for a source line number, left open so that edits to the string code do not
// break the pattern.
constexpr char kTooSmall[] = "lib/string/str:[0-9]+ Buffer too small";

TEST(StrOrPanicDeathTest, StopsWhenTheTextDoesNotFit) {
  char buf[16];
  EXPECT_DEATH(Str_CopyOrPanic(buf, "123456789", 9), kTooSmall);
  // The set-up copy sits inside the statement because that runs in the child process. "abcdef"
  // needs 7 bytes and gets 6.
  EXPECT_DEATH(
      {
        Str_CopyOrPanic(buf, "abc", sizeof buf);
        Str_AppendOrPanic(buf, "def", 6);
      },
      kTooSmall);
  EXPECT_DEATH(
      {
        Str_CopyOrPanic(buf, "ab", sizeof buf);
        Str_AppendNOrPanic(buf, 5, "cdef", 3);
      },
      kTooSmall);
  EXPECT_DEATH(Str_FormatOrPanic(buf, 4, "%s", "abcd"), kTooSmall);
  // An engine failure stops with the same message as a full buffer. The allocating variant below
  // has no buffer to overflow and stops at a VERIFY instead.
  EXPECT_DEATH(Str_FormatOrPanic(buf, sizeof buf, "%C", 0x141), kTooSmall);
  EXPECT_DEATH(Str_AllocFormatOrPanic(nullptr, "%C", 0x141), "VERIFY lib/string/str:[0-9]+");
}

TEST(StrOrPanicDeathTest, UnterminatedDestinationIsMeasuredWithinItsSize) {
  char buf[8];
  memset(buf, 'x', sizeof buf);
  // Nothing is read past the buffer: the length counts as the size, so even "" does not fit.
  EXPECT_DEATH(Str_AppendNOrPanic(buf, sizeof buf, "", 0), kTooSmall);
  EXPECT_DEATH(Str_AppendOrPanic(buf, "", sizeof buf), kTooSmall);
}

}  // namespace

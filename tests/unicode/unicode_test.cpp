/*
 * Checks the text functions: finding an encoding by name, validating and converting bytes, then
 * counting, cutting, searching, comparing and joining UTF-8 text. Encodings are passed as numbers,
 * among them 0 for UTF-8, 1 for UTF-16LE, 7 for US-ASCII, 8 for Latin-1 and 35 for windows-1252,
 * which the lookup test ties to their names; -1 stands for the current code page. Positions and
 * lengths in the string functions count code points, and a length of -1 runs to the end. Malformed
 * UTF-8 or UTF-16 ends the process in the converting calls, so those cases are death tests.
 */
#include "unicode/unicode.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log.h"

namespace {

using namespace std::string_literals;

/* Every test runs with the default code page, 1252. */
class UnicodeTest : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("STANDIN_STATE_DIR"); }
};

// Takes over a string the library allocated and frees it. Null becomes "(null)", so a missing
// result fails a comparison instead of crashing it.
std::string Take(char *text) {
  std::string s = text != nullptr ? text : "(null)";
  free(text);
  return s;
}

}  // namespace

TEST_F(UnicodeTest, LooksUpEncodingNames) {
  struct Case {
    const char *name;
    UnicodeEncoding expected;
  };
  // Case does not matter and several names may share a number, as latin1 and latin-1 do. Names
  // that give no encoding yield -2, including the bare prefix "windows-".
  const Case kCases[] = {
      {"utf8", 0},          {"UTF-8", 0},         {"Utf-8", 0},           {"UTF-16LE", 1},
      {"windows-1252", 35}, {"Windows-1252", 35}, {"latin1", 8},          {"latin-1", 8},
      {"US-ASCII", 7},      {"TIS-620", 323},     {"KS_C_5601-1987", 62}, {"ISO-2022-JP", 29},
      {"csISO2022JP", 29},  {"ASMO-708", 13},     {"Windows-720", 256},   {"EUC-JP", -2},
      {"ISO-8859-16", -2},  {"no-such-set", -2},  {"windows-", -2},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.expected, Unicode_LookupEncoding(c.name));
    EXPECT_EQ(c.expected, Unicode_LookupEncoding(c.name));  // again, from the name cache
  }
  // The lower-level lookup reports an unknown name as -1, not as the -2 of Unicode_LookupEncoding.
  EXPECT_EQ(-1, UnicodeIANALookup("no-such-set"));
  EXPECT_EQ(35, Unicode_LocalEncoding());
  EXPECT_EQ(35, Unicode_ResolveEncoding(UNICODE_ENCODING_DEFAULT));
  EXPECT_EQ(8, Unicode_ResolveEncoding(8));
}

TEST_F(UnicodeTest, NamesEncodingsAndRanges) {
  // The name returned need not be the one looked up: ASMO-708 also gives 13 above, yet 13 is named
  // ISO-8859-6.
  EXPECT_STREQ("ISO-8859-6", Unicode_EncodingEnumToName(13));
  EXPECT_STREQ("ASCII", Unicode_EncodingEnumToName(7));
  EXPECT_STREQ("UTF-16LE", Unicode_EncodingEnumToName(1));
  EXPECT_STREQ("windows-1252", Unicode_EncodingEnumToName(UNICODE_ENCODING_DEFAULT));
  // -1 is outside the range although the conversions accept it for the current code page. The
  // range ends at 323, TIS-620 above.
  EXPECT_FALSE(Unicode_EncodingInRange(-1));
  EXPECT_TRUE(Unicode_EncodingInRange(0));
  EXPECT_TRUE(Unicode_EncodingInRange(323));
  EXPECT_FALSE(Unicode_EncodingInRange(324));
  EXPECT_DEATH(Unicode_EncodingEnumToName(9999), "NOT_REACHED lib/unicode/unicodeIANA");
}

TEST_F(UnicodeTest, ChecksBuffers) {
  struct Case {
    // A std::string, because the literals with the s suffix keep the bytes behind an embedded
    // zero, where a plain const char * would end at it.
    std::string bytes;
    ptrdiff_t length;  // -1: up to the terminator
    UnicodeEncoding encoding;
    bool valid;
  };
  // F4 90 80 80 would be U+110000, one past the last code point. In UTF-16LE, length -1 stops at
  // the zero unit after 'A', so the lone surrogate DC00 behind it is not seen; with a length of 4
  // bytes it is, and the buffer is refused.
  const Case kCases[] = {
      {"a\xC3\xA9\xF0\x9F\x98\x80", -1, 0, true},
      {"\xED\xA0\x80", -1, 0, false},  // encoded surrogate
      {"\xC0\x80", -1, 0, false},      // overlong
      {"\xF4\x90\x80\x80", -1, 0, false},
      {"a\xE2\x82", -1, 0, false},  // truncated
      {"a\0\xFF"s, 2, 0, true},     // counted: the zero byte is checked too
      {"a\0\xFF"s, 3, 0, false},
      {"a\0\xFF"s, -1, 0, true},
      {"\x7F", -1, 7, true},
      {"\x80", -1, 7, false},
      {"A\0\0\0\x00\xDC"s, -1, 1, true},  // up to the 16-bit zero
      {"A\0\x00\xDC\0\0"s, 4, 1, false},  // lone low surrogate
      {"\x80\x81", 2, -1, true},          // current code page
      {"\xE9", 1, 8, true},
      {"a", 1, 9, false},  // ISO-8859-2: no converter
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes) + " in " + std::to_string(c.encoding));
    EXPECT_EQ(c.valid, Unicode_CheckBuffer(c.bytes.data(), c.length, c.encoding));
  }
  // A null buffer passes whatever its length.
  EXPECT_TRUE(Unicode_CheckBuffer(nullptr, 5, 0));
}

TEST_F(UnicodeTest, AllocatesUtf8FromEncodings) {
  struct Case {
    std::string bytes;
    ptrdiff_t length;
    UnicodeEncoding encoding;
    std::string text;
  };
  // Bytes outside US-ASCII become U+FFFD here, although the check above refuses them. Encoding 2
  // takes the high byte first: 00 41 20 AC is 'A' and the euro sign. The literal is split before
  // "B" because B would be read as another digit of the hex escape.
  const Case kCases[] = {
      {"\x41\xC3\x42", 3, 7,
       "A\xEF\xBF\xBD"
       "B"},  // US-ASCII substitutes
      {"a\xC3\xA9", -1, 0, "a\xC3\xA9"},
      {"A\0\xAC\x20\0\0"s, -1, 1, "A\xE2\x82\xAC"},
      {"\0A\x20\xAC"s, 4, 2, "A\xE2\x82\xAC"},
      {"\xE9", 1, 8, "\xC3\xA9"},
      {"\x80", -1, -1, "\xE2\x82\xAC"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, Take(Unicode_AllocWithLength(c.bytes.data(), c.length, c.encoding)));
  }
  EXPECT_EQ(nullptr, Unicode_AllocWithLength(nullptr, 3, 0));
  // With length -1 the array runs up to its null entry. The result ends in null as well, and the
  // caller frees the strings and then the array.
  const void *buffers[] = {"a", "b\xC3\xA9", nullptr};
  char **texts = Unicode_AllocArray(buffers, -1, 0);
  EXPECT_STREQ("a", texts[0]);
  EXPECT_STREQ("b\xC3\xA9", texts[1]);
  EXPECT_EQ(nullptr, texts[2]);
  free(texts[0]);
  free(texts[1]);
  free(texts);
}

TEST_F(UnicodeTest, InvalidInputToAConversionStopsTheProcess) {
  // The sink is attached inside the statement, which runs in the child process, so it sends the
  // log to the stderr that the pattern is matched against and leaves the parent's log as it was.
  EXPECT_DEATH(
      {
        Log_AddCallbackSink([](int32_t, const char *line) { fputs(line, stderr); }, 150);
        Unicode_AllocWithLength("a\xED\xA0\x80", -1, 0);
      },
      "Couldn't convert invalid buffer \\[a\\\\xED\\\\xA0\\\\x80\\] from UTF-8");
  EXPECT_DEATH(Unicode_AllocWithLength("\x00\xDC", 2, 1), "PANIC lib/unicode/unicodeBase");
  EXPECT_DEATH(Unicode_ToUtf16("\xC0\x80"), "NOT_IMPLEMENTED lib/unicode/unicodeBase");
  char buf[8];
  EXPECT_DEATH(Unicode_CopyToBuffer(buf, "\xFF", sizeof buf, nullptr, 1), "NOT_IMPLEMENTED");
  EXPECT_DEATH(Unicode_Substr("\xC0\x80", 0, 1), "Unicode_Substr: invalid UTF8 string @ 0x");
  // The malformed bytes are in the search string here; the text itself is valid.
  EXPECT_DEATH(Unicode_FindSubstrInRange("ab", 0, -1, "\xFF", 0, -1),
               "Unicode_FindSubstrInRange: invalid UTF8 string");
}

TEST_F(UnicodeTest, EncodesText) {
  char16_t *wide = Unicode_ToUtf16("A\xF0\x9F\x98\x80");
  EXPECT_EQ(u"A\U0001F600", std::u16string(wide));
  free(wide);
  EXPECT_EQ(nullptr, Unicode_ToUtf16(nullptr));
  struct Case {
    const char *text;
    UnicodeEncoding encoding;
    bool ok;
  };
  // The euro sign exists in windows-1252, the Chinese character does not. Being able to read an
  // encoding does not mean being able to write it: \xE9 is read from encoding 8 above, but the
  // same letter is refused for it here.
  const Case kCases[] = {
      {"abc", 7, true},           {"\xC3\xA9", 7, false},
      {"\xE2\x82\xAC", -1, true}, {"\xE4\xB8\xAD", -1, false},
      {"\xC3\xA9", 8, false},     {"\xC3\xA9", 0, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " in " + std::to_string(c.encoding));
    EXPECT_EQ(c.ok, Unicode_CanEncode(c.text, c.encoding));
  }
  size_t length;
  char *local = static_cast<char *>(Unicode_EncodeAlloc("\xE2\x82\xAC", -1, -1, &length));
  EXPECT_STREQ("\x80", local);
  // The length leaves out the terminator, which is nevertheless written.
  EXPECT_EQ(1u, length);
  free(local);
  char16_t *copy = Unicode_CopyWide(u"xy");
  EXPECT_EQ(u"xy", std::u16string(copy));
  free(copy);
}

TEST_F(UnicodeTest, CopiesIntoFixedBuffers) {
  struct Case {
    const char *text;
    size_t size;
    UnicodeEncoding encoding;
    bool complete;
    std::string out;  // without the terminator
  };
  // The size includes the terminator. "ab" and the euro sign need 5 + 1 = 6 bytes; with 5 the
  // character is dropped whole. In UTF-16, 'a' and a surrogate pair need 6 + 2 = 8 bytes; with 6
  // the first half of the pair would fit but is left out.
  const Case kCases[] = {
      {"ab\xE2\x82\xAC", 6, 0, true, "ab\xE2\x82\xAC"},
      {"ab\xE2\x82\xAC", 5, 0, false, "ab"},  // room for two bytes of the last character
      {"abc", 3, 0, false, "ab"},
      {"ab\xC3\xA9", 5, 7, false, ""},
      {"abc", 3, 7, false, "ab"},
      {"a\xF0\x9F\x98\x80", 6, 1, false, "a\0"s},  // a surrogate pair is not split
      {"a\xF0\x9F\x98\x80", 8, 1, true, "a\0\x3D\xD8\x00\xDE"s},
      {"\xE2\x82\xAC\xC3\xA9", 2, -1, false, "\x80"},
      {"\xE2\x82\xAC\xC3\xA9", 3, -1, true, "\x80\xE9"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)) + " size " + std::to_string(c.size));
    char buf[16];
    // The filler and the length of 99 make it visible that the call itself wrote the terminator
    // and the length.
    memset(buf, 'Z', sizeof buf);
    size_t length = 99;
    EXPECT_EQ(c.complete, Unicode_CopyToBuffer(buf, c.text, c.size, &length, c.encoding));
    EXPECT_EQ(c.out.size(), length);
    EXPECT_EQ(c.out, std::string(buf, length));
    // When nothing was copied in US-ASCII, no terminator is expected.
    if (length > 0 || c.encoding != 7) {
      EXPECT_EQ(0, buf[length]);
    }
  }
}

TEST_F(UnicodeTest, CountsAndCutsCodePoints) {
  // An encoded surrogate counts as one code point, although Unicode_CheckBuffer refuses it; an
  // overlong form gives -1.
  EXPECT_EQ(1, Unicode_CodePointCount("\xED\xA0\x80"));
  EXPECT_EQ(-1, Unicode_CodePointCount("\xC0\x80"));
  // Five code points in 1 + 2 + 3 + 1 + 4 = 11 bytes. A start past the end or below zero gives an
  // empty string, and a length that is too large is cut to what is left.
  const char *five =
      "a\xC3\xA9\xE2\x82\xAC"
      "d\xF0\x9F\x98\x80";
  struct Case {
    UnicodeIndex start;
    UnicodeIndex length;
    const char *expected;
  };
  const Case kCases[] = {
      {7, 1, ""},
      {2, -1,
       "\xE2\x82\xAC"
       "d\xF0\x9F\x98\x80"},
      {1, 2, "\xC3\xA9\xE2\x82\xAC"},
      {-3, 2, ""},
      {4, 100, "\xF0\x9F\x98\x80"},
      {0, 0, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::to_string(c.start) + "," + std::to_string(c.length));
    EXPECT_EQ(c.expected, Take(Unicode_Substr(five, c.start, c.length)));
  }
}

TEST_F(UnicodeTest, FindsSubstrings) {
  const char *text = "\xC3\xA9xy\xC3\xA9xy";  // éxyéxy
  struct Case {
    UnicodeIndex start, length;
    const char *search;
    UnicodeIndex searchStart, searchLength;
    UnicodeIndex first, last;
  };
  // The second "xy" begins at byte 6 but has index 4. In the "qxyq" row the search range 1, 2
  // picks out "xy". An empty search string matches at both ends of the range: first at its start,
  // 2, last at its end, 6.
  const Case kCases[] = {
      {0, -1, "xy", 0, -1, 1, 4},        {2, -1, "xy", 0, -1, 4, 4},   {0, 3, "xy", 0, -1, 1, 1},
      {0, -1, "\xC3\xA9x", 0, -1, 0, 3}, {0, -1, "zz", 0, -1, -1, -1}, {0, -1, "qxyq", 1, 2, 1, 4},
      {2, -1, "", 0, -1, 2, 6},          {5, -1, "xy", 0, -1, -1, -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.search) + " from " + std::to_string(c.start));
    EXPECT_EQ(c.first, Unicode_FindSubstrInRange(text, c.start, c.length, c.search, c.searchStart,
                                                 c.searchLength));
    EXPECT_EQ(c.last, Unicode_FindLastSubstrInRange(text, c.start, c.length, c.search,
                                                    c.searchStart, c.searchLength));
  }
}

TEST_F(UnicodeTest, ComparesInCodePointOrder) {
  struct Case {
    const char *a;
    const char *b;
    bool ignoreCase;
    int expected;
  };
  // In UTF-16 units the first row would come out the other way round, since U+1F600 begins with
  // D83D, which is below FF5E.
  const Case kCases[] = {
      {"\xEF\xBD\x9E", "\xF0\x9F\x98\x80", false, -1},  // U+FF5E before U+1F600
      {"\xF0\x9F\x98\x80", "\xEF\xBD\x9E", false, 1},
      {"ABC", "abc", true, 0},
      {"ABC", "abc", false, -1},
      {"\xCE\xA3", "\xCF\x82", true, 0},  // capital sigma and final sigma fold alike
      {"ab", "abc", false, -1},
      {"same", "same", false, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(c.expected, Unicode_CompareSpans(c.a, 0, -1, c.b, 0, -1, c.ignoreCase));
  }
  // Start 1 and length 2 pick "ab" out of "xabc".
  EXPECT_EQ(0, Unicode_CompareSpans("xabc", 1, 2, "ab", 0, -1, false));
  EXPECT_EQ(u'a', Unicode_SimpleFold(u'A'));
  EXPECT_EQ(u'\u1E9E', Unicode_SimpleFold(u'\u1E9E'));  // added after 5.0
  EXPECT_EQ(u'\uFF41', Unicode_SimpleFold(u'\uFF21'));
  // Folding works on single 16-bit units, so half of a surrogate pair comes back unchanged.
  EXPECT_EQ(char16_t(0xD801), Unicode_SimpleFold(char16_t(0xD801)));
}

TEST_F(UnicodeTest, JoinsAndSplices) {
  // The argument list ends at the first null pointer, so a null in first place leaves nothing to
  // join and gives null.
  EXPECT_EQ("ab\xC3\xA9", Take(Unicode_ConcatList("a", "b", "\xC3\xA9", nullptr)));
  EXPECT_EQ(nullptr, Unicode_ConcatList(nullptr, "b", nullptr));
  // Replaces two code points from index 2, "bc", with the middle letter of "QXQ".
  EXPECT_EQ("a\xC3\xA9Xd", Take(Unicode_SpliceRange("a\xC3\xA9"
                                                    "bcd",
                                                    2, 2, "QXQ", 1, 1)));
  EXPECT_EQ("aZ", Take(Unicode_SpliceRange("abcd", 1, -1, "Z", 0, -1)));
  EXPECT_EQ("x=7", Take(Unicode_Format("%s=%d", "x", 7)));
  EXPECT_EQ("dup", Take(Unicode_Duplicate("dup")));
}

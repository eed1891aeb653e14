/*
 * Checks conversion between character encodings: which pairs are supported, how malformed or
 * unmappable input is treated under each policy, and what the output looks like in memory. Most
 * cases go through one helper that converts into a growable buffer and returns the bytes as a
 * string. Further tests cover the allocating wrappers, validation, and the UTF-8 and UTF-32 code
 * point functions. Expected values are raw bytes, so UTF-16 text appears in its stored byte order.
 */
#include "misc/codeset.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "misc/growBuf.h"

namespace {

using namespace std::string_literals;

/* Every test runs with the default code page, 1252. */
class CodesetTest : public ::testing::Test {
 protected:
  // A value left in the environment could select other settings, so it is cleared before each
  // test.
  void SetUp() override { unsetenv("STANDIN_STATE_DIR"); }
};

// Runs one conversion on a fresh buffer and copies the bytes out before the buffer is destroyed.
// The copy happens on failure as well, so callers should look at the text only when the result is
// true.
bool Convert(const char *from, const std::string &in, const char *to, CodesetPolicy policy,
             std::string *out) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = Codeset_ConvertToBuf(from, in.data(), in.size(), to, policy, &buf);
  *out = std::string(static_cast<const char *>(buf.data), buf.size);
  GrowBuf_Destroy(&buf);
  return ok;
}

// Leaves out byte 0 and covers 1 to 255, including bytes such as 0x81 that map to the control code
// of the same value.
std::string All1252Bytes() {
  std::string all;
  for (int b = 1; b < 256; b++) {
    all.push_back(static_cast<char>(b));
  }
  return all;
}

}  // namespace

// The strings with an s suffix keep their embedded zero bytes, which a plain literal would cut off
// at the first one. U+1F600 becomes the surrogates D83D DE00, stored low byte first as 3D D8 00
// DE. Substitution writes U+FFFD into UTF-8 but 0x1A into US-ASCII, once per character: the two
// bytes of U+00E9 give one 0x1A. An odd trailing byte fails from UTF-16LE to UTF-8 but is ignored
// towards windows-1252. Two different unknown names count as the same encoding, so their bytes are
// copied unchecked.
TEST_F(CodesetTest, ConvertsTheSupportedPairs) {
  struct Case {
    const char *from;
    const char *to;
    std::string in;
    CodesetPolicy policy;
    bool ok;
    std::string out;
  };
  const CodesetPolicy S = CODESET_POLICY_STRICT;
  const Case kCases[] = {
      {"UTF-8", "UTF-16LE", "A\xC3\xA9", S, true, "A\0\xE9\0"s},
      {"UTF-8", "UTF-16LE", "\xF0\x9F\x98\x80", S, true, "\x3D\xD8\x00\xDE"s},
      {"UTF-8", "UTF-16LE", "\xED\xA0\x80", S, false, ""},
      {"UTF-8", "UTF-16LE", "\xF4\x90\x80\x80", S, false, ""},
      {"UTF-8", "UTF-16LE", "\xC0\x80"s, S, false, ""},
      {"UTF-8", "UTF-16LE", "\xE0\x82\xAC", S, false, ""},
      {"UTF-8", "UTF-16LE", "ab\xE2\x82", S, false, ""},
      {"UTF-16LE", "UTF-8", "A\0\xAC\x20\x3D\xD8\x00\xDE"s, S, true,
       "A\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UTF-16LE", "UTF-8", "\x00\xDC"s, S, false, ""},
      {"UTF-16LE", "UTF-8", "\x3D\xD8"s, S, false, ""},
      {"UTF-16LE", "UTF-8", "\x3D\xD8\x41\x00"s, S, false, ""},
      {"UTF-16LE", "UTF-8", "A\0B"s, S, false, ""},
      {"UTF-16BE", "UTF-8", "\x20\xAC\xD8\x3D\xDE\x00"s, S, true, "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"UTF-16BE", "UTF-8", "\xDC\x00"s, S, false, ""},
      {"UTF-16BE", "windows-1252", "\x20\xAC\x00\xE9"s, S, true, "\x80\xE9"},
      {"ISO-8859-1", "UTF-8", "a\xE9\xFF", S, true, "a\xC3\xA9\xC3\xBF"},
      {"US-ASCII", "UTF-8", "a\xE9", S, false, ""},
      {"US-ASCII", "UTF-8", "a\xE9", CODESET_POLICY_SUBSTITUTE, true, "a\xEF\xBF\xBD"},
      {"US-ASCII", "UTF-8", "a\xE9", CODESET_POLICY_SKIP, true, "a"},
      {"UTF-8", "US-ASCII", "a\xC3\xA9z", S, false, ""},
      {"UTF-8", "US-ASCII", "a\xC3\xA9z", CODESET_POLICY_SUBSTITUTE, true, "a\x1Az"},
      {"UTF-8", "US-ASCII", "a\xC3\xA9z", CODESET_POLICY_SKIP, true, "az"},
      {"UTF-8", "windows-1252", "\xE2\x82\xAC\xC3\xA9", S, true, "\x80\xE9"},
      {"UTF-8", "windows-1252", "\xE4\xB8\xAD", S, false, ""},  // U+4E2D: no exact mapping
      {"UTF-8", "windows-1252", "\xC2\x81", S, true, "\x81"},
      {"windows-1252", "UTF-8", "\x80\x81\x9F", S, true, "\xE2\x82\xAC\xC2\x81\xC5\xB8"},
      {"windows-1252", "UTF-16LE", "\x80z", S, true, "\xAC\x20z\0"s},
      {"UTF-16LE", "windows-1252", "\xAC\x20z\0"s, S, true, "\x80z"},
      {"UTF-16LE", "windows-1252", "\x2D\x4E"s, S, false, ""},
      {"UTF-16LE", "windows-1252", "z\0\x01"s, S, true, "z"},  // the odd byte is ignored
      // The same encoding on both sides: checked, then copied.
      {"UTF-8", "UTF-8", "\xC3\xA9", S, true, "\xC3\xA9"},
      {"UTF-8", "UTF-8", "\xED\xA0\x80", S, false, ""},
      {"UTF-16LE", "UTF-16LE", "\x00\xDC"s, S, false, ""},
      {"UTF-16BE", "UTF-16BE", "\x00\x41"s, S, true, "\x00\x41"s},
      {"US-ASCII", "US-ASCII", "\x80", S, false, ""},
      {"windows-1252", "windows-1252", "\x81\x9D", S, true, "\x81\x9D"},
      {"ISO-8859-2", "ISO-8859-2", "\xFF", S, true, "\xFF"},
      {"no-such-set", "nor-this", "\xFF\xFE", S, true, "\xFF\xFE"},
      // No converter for these.
      {"ISO-8859-2", "UTF-8", "a", S, false, ""},
      {"UTF-8", "ISO-8859-1", "a", S, false, ""},
      {"UTF-8", "UTF-16BE", "a", S, false, ""},
      {"UTF-8", "UTF-32LE", "a", S, false, ""},
      {"UTF-16LE", "US-ASCII", "a\0"s, S, false, ""},
      {"US-ASCII", "UTF-16LE", "a", S, false, ""},
      {"windows-1252", "US-ASCII", "a", S, false, ""},
      {"UTF-32LE", "UTF-8", "a\0\0\0"s, S, false, ""},
      {"no-such-set", "UTF-8", "a", S, false, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + " policy " + std::to_string(c.policy));
    std::string out;
    EXPECT_EQ(c.ok, Convert(c.from, c.in, c.to, c.policy, &out));
    // The output after a failure is not pinned down, so the empty strings in the failing rows are
    // never compared.
    if (c.ok) {
      EXPECT_EQ(c.out, out);
    }
  }
}

// Needs a converter in each direction, and every character must exist in both encodings. The first
// text ends with U+10FFFF, the highest code point, and so also passes through a surrogate pair.
TEST_F(CodesetTest, RoundTripsWhereBothDirectionsExist) {
  struct Case {
    const char *a;
    const char *b;
    std::string text;  // in a
  };
  const Case kCases[] = {
      {"UTF-8", "UTF-16LE", "plain \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
      {"UTF-8", "UTF-16LE", std::string(100, 'x') + "\xC3\xA9" + std::string(37, 'y')},
      {"UTF-8", "US-ASCII", "just ascii ~\x7F"},
      {"windows-1252", "UTF-8", All1252Bytes()},
      {"windows-1252", "UTF-16LE", All1252Bytes()},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " <-> " + c.b);
    std::string there;
    std::string back;
    ASSERT_TRUE(Convert(c.a, c.text, c.b, CODESET_POLICY_STRICT, &there));
    ASSERT_TRUE(Convert(c.b, there, c.a, CODESET_POLICY_STRICT, &back));
    EXPECT_EQ(c.text, back);
  }
}

// Earlier content must stay in front, whichever converter is used. For UTF-16LE the result is
// "xyz" followed by E9 00, five bytes in all.
TEST_F(CodesetTest, ConvertToBufAppendsAfterExistingContent) {
  for (const char *to : {"UTF-16LE", "windows-1252"}) {
    SCOPED_TRACE(to);
    GrowBuf buf;
    GrowBuf_Init(&buf);
    ASSERT_TRUE(GrowBuf_Append(&buf, "xyz", 3));
    ASSERT_TRUE(Codeset_ConvertToBuf("UTF-8", "\xC3\xA9", 2, to, CODESET_POLICY_STRICT, &buf));
    std::string expected = std::string(to) == "UTF-16LE" ? "xyz\xE9\0"s : "xyz\xE9";
    EXPECT_EQ(expected, std::string(static_cast<const char *>(buf.data), buf.size));
    // Null input counts as empty whatever its length says: the call succeeds and adds nothing.
    EXPECT_TRUE(Codeset_ConvertToBuf("UTF-8", nullptr, 5, to, CODESET_POLICY_STRICT, &buf));
    EXPECT_EQ(expected.size(), buf.size);
    GrowBuf_Destroy(&buf);
  }
}

// All lengths are in bytes, for wide text too: "a" and U+00E9 are two units, hence 4. The
// terminator is not counted, but at least four zero bytes follow the empty result. Each successful
// call hands over a buffer that the caller frees.
TEST_F(CodesetTest, NewBuffersEndWithZeroBytes) {
  char *out;
  size_t length = 99;
  ASSERT_TRUE(Codeset_Convert("UTF-8", "", 0, "UTF-16LE", CODESET_POLICY_STRICT, &out, &length));
  EXPECT_EQ(0u, length);
  EXPECT_EQ(0, memcmp(out, "\0\0\0\0", 4));
  free(out);
  EXPECT_FALSE(
      Codeset_Convert("UTF-8", "\xFF", 1, "UTF-16LE", CODESET_POLICY_STRICT, &out, &length));
  // A failed call overwrites the old, already freed pointer with NULL.
  EXPECT_EQ(nullptr, out);

  char16_t *wide;
  ASSERT_TRUE(Codeset_Utf8ToWide("a\xC3\xA9", 3, &wide, &length));
  EXPECT_EQ(4u, length);
  EXPECT_EQ(u"a\u00E9", std::u16string(wide));
  free(wide);
  char *narrow;
  ASSERT_TRUE(Codeset_WideToUtf8(u"a\u20AC", 4, &narrow, &length));
  EXPECT_STREQ("a\xE2\x82\xAC", narrow);
  EXPECT_EQ(4u, length);
  free(narrow);
  ASSERT_TRUE(Codeset_Utf8ToLocal("\xE2\x82\xAC", 3, &narrow, &length));
  EXPECT_STREQ("\x80", narrow);
  free(narrow);
  ASSERT_TRUE(Codeset_WideToLocal(u"\u00E9", 2, &narrow, &length));
  EXPECT_STREQ("\xE9", narrow);
  free(narrow);
  // A character outside the code page makes the call fail instead of being replaced.
  EXPECT_FALSE(Codeset_WideToLocal(u"\u4E2D", 2, &narrow, &length));
  EXPECT_STREQ("windows-1252", Codeset_CurrentCodeSetName());
}

// Zero length is valid whatever the bytes are. ISO-8859-2 is reported invalid because it has no
// converter, although converting it to itself copies the bytes. A length of 0x80000000 stops the
// program.
TEST_F(CodesetTest, IsValidIn) {
  EXPECT_TRUE(Codeset_IsValidIn("\xC3\xA9", 2, "UTF-8"));
  EXPECT_FALSE(Codeset_IsValidIn("\xC3", 1, "UTF-8"));
  EXPECT_TRUE(Codeset_IsValidIn("\xFF", 0, "UTF-8"));
  EXPECT_FALSE(Codeset_IsValidIn("a", 1, "ISO-8859-2"));
  EXPECT_DEATH(Codeset_IsValidIn("a", size_t(0x80000000), "UTF-8"), "VERIFY lib/misc/codeset");
}

// Returns the number of bytes used, or 0 for a bad or truncated sequence. ED A0 80 gives 0xD000 +
// 0x800 = 0xD800, which the strict conversions above refuse.
TEST_F(CodesetTest, DecodesUtf8Characters) {
  struct Case {
    std::string in;
    int length;
    char32_t value;
  };
  const Case kCases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, 0xE9},
      {"\xE2\x82\xAC", 3, 0x20AC},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xED\xA0\x80", 3, 0xD800},        // this decoder lets surrogates pass
      {"\xF4\x90\x80\x80", 4, 0x110000},  // and values up to 0x13FFFF
      {"\xC1\xBF", 0, 0},                 // bad lead byte
      {"\xE0\x80\x80", 0, 0},             // overlong
      {"\xE2\x82", 0, 0},                 // truncated
      {"\xE2\x41\x80", 0, 0},             // not a continuation byte
      {"\xF5\x80\x80\x80", 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    char32_t value = 0;
    EXPECT_EQ(c.length, Codeset_DecodeUtf8Char(c.in.data(), c.in.data() + c.in.size(), &value));
    // The value carries meaning only when a character was decoded.
    if (c.length > 0) {
      EXPECT_EQ(c.value, value);
    }
  }
}

// Invalid text gives -1 as the count and a NULL array. The array ends with a zero element, which
// is what stops the conversion back.
TEST_F(CodesetTest, Utf32CodePointArrays) {
  EXPECT_EQ(3, Codeset_Utf8CodePointCount("a\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_EQ(-1, Codeset_Utf8CodePointCount("a\xC3"));
  char32_t *codePoints;
  ASSERT_TRUE(Codeset_Utf8ToUtf32("a\xC3\xA9\xF0\x9F\x98\x80", &codePoints));
  EXPECT_EQ(std::u32string(U"a\u00E9\U0001F600"), std::u32string(codePoints));
  char *text;
  ASSERT_TRUE(Codeset_Utf32ToUtf8(codePoints, &text));
  EXPECT_STREQ("a\xC3\xA9\xF0\x9F\x98\x80", text);
  free(text);
  free(codePoints);
  EXPECT_FALSE(Codeset_Utf8ToUtf32("\xC0\x80x", &codePoints));
  EXPECT_EQ(nullptr, codePoints);
  // Encoding is stricter than the single-character decoder: 0x110000 is refused here, and the "a"
  // before it is not returned.
  const char32_t tooLarge[] = {U'a', 0x110000, 0};
  EXPECT_FALSE(Codeset_Utf32ToUtf8(tooLarge, &text));
  EXPECT_EQ(nullptr, text);
  // NULL text is no error: the call succeeds and stores NULL.
  EXPECT_TRUE(Codeset_Utf8ToUtf32(nullptr, &codePoints));
  EXPECT_EQ(nullptr, codePoints);
}

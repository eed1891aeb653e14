/*
 * Checks that flagged bytes are escaped as a prefix and two hexadecimal digits, and that decoding
 * reverses this. A table indexed by byte value selects what is escaped, so the same encoding
 * serves dictionary lines and messages. Results are heap buffers with a separate length, because
 * the data may hold NUL bytes; Take turns them into strings and frees them.
 */
#include "misc/hexEscape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

struct FlagTable {
  uint32_t flags[256] = {};
};

/* The escapes of dictionary lines: control bytes but tab, '"', '|' and DEL. */
FlagTable DictionaryFlags() {
  FlagTable table;
  for (int c = 0x00; c <= 0x1F; c++) {
    table.flags[c] = c != '\t';
  }
  // The prefix '|' has to be flagged too: a plain "|41" left as it is in the output would decode
  // to "A".
  table.flags['"'] = table.flags['|'] = table.flags[0x7F] = 1;
  return table;
}

/* The escapes of undecodable input in messages: control bytes, '\' and everything from DEL. */
FlagTable MessageFlags() {
  FlagTable table;
  for (int c = 0; c < 256; c++) {
    table.flags[c] = c <= 0x1F || c == '\\' || c >= 0x7F;
  }
  return table;
}

// Takes ownership of `text`. The explicit length keeps embedded NULs, and a null pointer records a
// failure but still yields an empty string.
std::string Take(char *text, size_t length) {
  EXPECT_NE(text, nullptr);
  std::string result = text != nullptr ? std::string(text, length) : "";
  free(text);
  return result;
}

TEST(HexEscape, EncodeWritesFlaggedBytesAsPrefixAndUpperCaseDigits) {
  const FlagTable dictionary = DictionaryFlags();
  const FlagTable message = MessageFlags();
  struct Case {
    const char *prefix;
    const FlagTable *table;
    std::string input;
    std::string expected;
  };
  const Case kCases[] = {
      {"|", &dictionary, "a\"b", "a|22b"},
      {"|", &dictionary, "", ""},
      {"|", &dictionary, "plain\ttext", "plain\ttext"},
      {"|", &dictionary, std::string("|\0\n\x7f", 4), "|7C|00|0A|7F"},
      {"\\x", &message, "a\xff\\z\xc3", "a\\xFF\\x5Cz\\xC3"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.expected);
    size_t length = 0;
    char *text =
        c.prefix[1] == '\0'
            ? HexEscape_Encode(c.prefix[0], c.table->flags, c.input.data(), c.input.size(), &length)
            : HexEscape_EncodePrefixed(c.prefix, c.table->flags, c.input.data(), c.input.size(),
                                       &length);
    ASSERT_NE(text, nullptr);
    // The terminator is not counted in `length`. It has to be checked before Take frees the
    // buffer.
    EXPECT_EQ(text[length], '\0');
    EXPECT_EQ(Take(text, length), c.expected);
  }
}

TEST(HexEscape, DecodeReplacesWholeEscapesAndCopiesTheRest) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // A '|' that starts no escape is copied together with what follows it: "||41" stays whole
  // instead of becoming "|A". Digits of either case are accepted.
  const Case kCases[] = {
      {"a|41b", "aAb"}, {"a|4", "a|4"},     {"a|G1", "a|G1"},
      {"|7c", "|"},     {"|7C|7c", "||"},   {"|", "|"},
      {"||41", "||41"}, {"|4|41", "|4|41"}, {"|00x", std::string("\0x", 2)},
      {"|ff", "\xff"},  {"", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.input);
    size_t length = 0;
    char *bytes = HexEscape_Decode('|', c.input.data(), c.input.size(), &length);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[length], '\0');
    EXPECT_EQ(Take(bytes, length), c.expected);
  }
}

TEST(HexEscape, DecodeUndoesEncodeOfEveryByte) {
  std::string all;
  for (int c = 0; c < 256; c++) {
    all += static_cast<char>(c);
  }
  const FlagTable dictionary = DictionaryFlags();
  size_t encodedLength = 0;
  // The 31 control bytes, '"', '|' and DEL each grow by two bytes, so 256 bytes become 324.
  char *encoded = HexEscape_Encode('|', dictionary.flags, all.data(), all.size(), &encodedLength);
  size_t length = 0;
  char *decoded = HexEscape_Decode('|', encoded, encodedLength, &length);
  EXPECT_EQ(Take(decoded, length), all);
  free(encoded);
}

}  // namespace

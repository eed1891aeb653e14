/*
 * Checks percent-encoding of URL text, the test for reserved characters and the texts for HTTP
 * error codes. Encoding has two modes, one that escapes reserved characters and one that keeps
 * them along with escapes already present. The error text test also reads the captured log,
 * because an unknown code has to leave a warning as well as return a text.
 */
#include "misc/http.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "log/log.h"
#include "support/logLines.h"

namespace {

std::string Encode(const char *text, bool encodeAll) {
  char *encoded = Http_PercentEncode(text, encodeAll);
  std::string result(encoded);
  free(encoded);
  return result;
}

TEST(Http, PercentEncodeKeepsOrEscapesEachByte) {
  struct Case {
    const char *text;
    bool encodeAll;
    const char *expected;
  };
  // With `encodeAll` the "%" of "%2F" is itself escaped, giving "%252F", so encoding twice is not
  // the same as encoding once. Without it a complete escape such as "%af" passes through with its
  // digits unchanged.
  const Case kCases[] = {
      {"a b/c%2F", true, "a%20b%2Fc%252F"},
      {"a b/c%2F", false, "a%20b/c%2F"},
      {"", true, ""},
      {"AZaz09-._~", true, "AZaz09-._~"},
      {"!#$&'()*+,/:;=?@[]", false, "!#$&'()*+,/:;=?@[]"},
      {"!#$&'()*+,/:;=?@[]", true, "%21%23%24%26%27%28%29%2A%2B%2C%2F%3A%3B%3D%3F%40%5B%5D"},
      // A "%" that does not start an escape is encoded, also at the very end of the text.
      {"50%", false, "50%25"},
      {"%2", false, "%252"},
      {"%zz%af", false, "%25zz%af"},
      {"\"<>\\^`{|}", false, "%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"\xc3\xa9\x7f", false, "%C3%A9%7F"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.text) + (c.encodeAll ? " (all)" : ""));
    EXPECT_EQ(Encode(c.text, c.encodeAll), c.expected);
  }
}

TEST(Http, ReservedCharsArePunctuationAndPercent) {
  const std::string reserved = "!#$&'()*+,/:;=?@[]%";
  for (int c = 0; c < 256; c++) {
    SCOPED_TRACE(c);
    bool expected = c != 0 && reserved.find(static_cast<char>(c)) != std::string::npos;
    EXPECT_EQ(Http_IsReservedChar(static_cast<unsigned char>(c)), expected);
  }
}

TEST(Http, ErrorTextsAndTheWarningForUnknownCodes) {
  LogLines_Attach();
  struct Case {
    int32_t code;
    const char *expected;
  };
  const Case kCases[] = {
      {HTTP_SUCCESS, "@&!*@*@(msg.http.success)Success"},
      {HTTP_FILE_NOT_FOUND, "@&!*@*@(msg.http.fileNotFound)HTTP file not found error"},
      {HTTP_GENERIC, "@&!*@*@(msg.http.generic)HTTP error"},
      {12, "@&!*@*@(msg.http.unknown)Unknown error"},
      {-1, "@&!*@*@(msg.http.unknown)Unknown error"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    // Drops the lines of the previous case, so that the count below belongs to this code alone.
    LogLines_Clear();
    EXPECT_STREQ(Http_Err2MsgString(c.code), c.expected);
    std::vector<LogLine> lines = LogLines_Take();
    // Relies on the known codes lying between HTTP_SUCCESS and HTTP_GENERIC; 12 and -1 fall
    // outside on either side.
    if (c.code >= HTTP_SUCCESS && c.code <= HTTP_GENERIC) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      std::string tail = "Http_Err2MsgString: unknown error code: " + std::to_string(c.code) + "\n";
      EXPECT_EQ(lines[0].level, LOG_WARNING);
      // Compares the end of the line only, which leaves whatever the log writes in front of the
      // message out of the test.
      EXPECT_TRUE(lines[0].text.ends_with(tail)) << lines[0].text;
    }
  }
}

}  // namespace

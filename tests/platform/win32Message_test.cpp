#include "win32/win32Message.h"

#include <gtest/gtest.h>

#include "win32/standinObject.h"
#include "win32/win32Memory.h"

namespace {

std::string Format(DWORD code, DWORD language, DWORD *error) {
  char16_t *text = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, language, reinterpret_cast<char16_t *>(&text), 0, nullptr);
  *error = n == 0 ? GetLastError() : 0;
  std::string out = n == 0 ? "" : StandIn_Narrow(text);
  LocalFree(text);
  return out;
}

TEST(Win32Message, SystemTextsAndFailures) {
  struct Case {
    DWORD code;
    DWORD language;
    const char *text;
    DWORD error;
  };
  const Case kCases[] = {
      {2, LANG_EN_US, "The system cannot find the file specified.\r\n", 0},
      {5, LANG_NEUTRAL, "Access is denied.\r\n", 0},
      {206, LANG_USER_DEFAULT, "The filename or extension is too long.\r\n", 0},
      {258, LANG_EN_US, "The wait operation timed out.\r\n", 0},
      {0x12345, LANG_EN_US, "", ERROR_MR_MID_NOT_FOUND},
      {2, 1031, "", ERROR_RESOURCE_LANG_NOT_FOUND},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    DWORD error = 0;
    EXPECT_EQ(Format(c.code, c.language, &error), c.text);
    EXPECT_EQ(error, c.error);
  }
}

TEST(Win32Message, CallerBufferMustHoldTheText) {
  char16_t buf[8];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, 0, buf, 8, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  char16_t big[64];
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 5, 0, big, 64, nullptr), 19u);
}

}  // namespace

/*
 * Checks that an error code gets a text whose address stays the same, so that the address alone
 * leads back to the code, even when threads ask for it at once. It also checks that asking for the
 * last error's text leaves that error set.
 */
#include "err/err.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "win32/win32.h"

namespace {

TEST(Err, TextsComeFromTheSystemWithoutTheirEnding) {
  struct Case {
    uint32_t code;
    const char *text;
  };
  const Case kCases[] = {
      {2, "The system cannot find the file specified"},
      {5, "Access is denied"},
      {0x12345, "Unknown error 74565 (0x12345)"},
      {0xFFFFFFFF, "Unknown error -1 (0xffffffff)"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(Err_CodeToText(c.code), c.text);
  }
}

TEST(Err, SameAddressForACodeAndItsCodeFromTheAddress) {
  const char *text = Err_CodeToText(5);
  EXPECT_EQ(Err_CodeToText(5), text);
  EXPECT_EQ(Err_TextToCode(text), 5);
  // Equal characters at another address are not recognised; only the returned pointer itself maps
  // back.
  std::string copy = text;
  EXPECT_EQ(Err_TextToCode(copy.c_str()), -1);
  EXPECT_EQ(Err_TextToCode(text + 1), -1);
}

TEST(Err, LastErrorIsKept) {
  SetLastError(3);
  EXPECT_STREQ(Err_LastErrorText(), "The system cannot find the path specified");
  EXPECT_EQ(GetLastError(), 3u);
}

TEST(Err, ConcurrentFirstUseAgreesOnOneText) {
  std::vector<const char *> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); i++) {
    // Code 32 appears in no other test here, so the threads compete to create its text.
    threads.emplace_back([&, i] { seen[i] = Err_CodeToText(32); });
  }
  for (auto &t : threads) {
    t.join();
  }
  for (const char *text : seen) {
    EXPECT_EQ(text, seen[0]);
  }
  EXPECT_EQ(Err_TextToCode(seen[0]), 32);
}

}  // namespace

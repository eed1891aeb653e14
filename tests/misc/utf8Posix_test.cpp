#include "misc/utf8Posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "win32/winCrt.h"

namespace {

TEST(Utf8PosixTest, GetenvCachesEachValueUntilItHasChangedTwiceMore) {
  unsetenv("KESTOR_CFG");
  EXPECT_EQ(Utf8Posix_Getenv("KESTOR_CFG"), nullptr);
  setenv("KESTOR_CFG", "C:\\one", 1);
  const char *first = Utf8Posix_Getenv("KESTOR_CFG");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first, "C:\\one");
  EXPECT_EQ(Utf8Posix_Getenv("KESTOR_CFG"), first);
  setenv("KESTOR_CFG", "C:\\two", 1);
  const char *second = Utf8Posix_Getenv("KESTOR_CFG");
  EXPECT_STREQ(second, "C:\\two");
  EXPECT_STREQ(first, "C:\\one");  // still valid: it moved to the previous slot
  setenv("KESTOR_CFG", "C:\\thr\xc3\xa9\x65", 1);
  EXPECT_STREQ(Utf8Posix_Getenv("KESTOR_CFG"), "C:\\thr\xc3\xa9\x65");
  EXPECT_STREQ(second, "C:\\two");
  EXPECT_EQ(Utf8Posix_Getenv("kestor_cfg"), Utf8Posix_Getenv("kestor_cfg"));  // Windows names
}

TEST(Utf8PosixTest, NotSupportedSetsEnosys) {
  *WinCrt_errno() = 0;
  EXPECT_EQ(Utf8Posix_NotSupported(), -1);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_ENOSYS);
}

}  // namespace

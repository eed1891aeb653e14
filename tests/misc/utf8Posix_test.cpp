#include "misc/utf8Posix.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/stateDir.h"
#include "win32/win32.h"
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

TEST(Utf8PosixTest, GetenvGivesNullOnlyForAnUnsetVariable) {
  setenv("KESTOR_EMPTY", "", 1);
  const char *value = Utf8Posix_Getenv("KESTOR_EMPTY");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "");
  unsetenv("KESTOR_EMPTY");
  EXPECT_EQ(Utf8Posix_Getenv("KESTOR_EMPTY"), nullptr);
}

TEST(Utf8PosixTest, NotSupportedSetsEnosys) {
  *WinCrt_errno() = 0;
  EXPECT_EQ(Utf8Posix_NotSupported(), -1);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_ENOSYS);
}

}  // namespace

namespace {

class Utf8PosixPathTest : public StateDirTest {};

TEST_F(Utf8PosixPathTest, PathsOf260UnitsFailBeforeAnyCallUnlessPrefixed) {
  std::string dir = WinScratch() + "\\";
  auto pathOf = [&](size_t units) { return dir + std::string(units - dir.size(), 'a'); };
  struct Case {
    const char *name;
    std::string path;
    bool tooLong;
  };
  const Case kCases[] = {
      {"259 units", pathOf(259), false},
      {"260 units", pathOf(260), true},
      {"300 units", pathOf(300), true},
      {"300 units with the prefix", "\\\\?\\" + pathOf(296), false},
      // "é" is one UTF-16 unit for two bytes: 259 units stay allowed.
      {"259 units, the last of two bytes", pathOf(258) + "\xc3\xa9", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    auto check = [&](bool failed) {
      if (c.tooLong) {
        EXPECT_TRUE(failed);
        EXPECT_EQ(*WinCrt_errno(), WINCRT_ENAMETOOLONG);
        EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
      } else {
        // The call reached the runtime, which finds no such file.
        EXPECT_TRUE(failed);
        EXPECT_NE(*WinCrt_errno(), WINCRT_ENAMETOOLONG);
      }
    };
    WinCrt_stat64 st;
    check(Utf8Posix_Fopen(c.path.c_str(), "r") == nullptr);
    check(Utf8Posix_Open(c.path.c_str(), WINCRT_O_RDONLY) == -1);
    check(Utf8Posix_Stat(c.path.c_str(), &st) == -1);
    check(Utf8Posix_Lstat(c.path.c_str(), &st) == -1);
    check(Utf8Posix_Unlink(c.path.c_str()) == -1);
  }
}

TEST_F(Utf8PosixPathTest, MainPathsByUtf8Name) {
  std::string path = WinScratch() + "\\caf\xc3\xa9.txt";
  FILE *file = Utf8Posix_Fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  fputs("line\n", file);
  ASSERT_EQ(fclose(file), 0);
  WinCrt_stat64 st;
  ASSERT_EQ(Utf8Posix_Stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 6);  // CR LF on disk
  int fd = Utf8Posix_Open(path.c_str(), WINCRT_O_RDWR | WINCRT_O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WinCrt_close(fd), 0);
  EXPECT_EQ(Utf8Posix_Unlink(path.c_str()), 0);
  EXPECT_EQ(Utf8Posix_Stat(path.c_str(), &st), -1);
  EXPECT_EQ(*WinCrt_errno(), WINCRT_ENOENT);
}

}  // namespace

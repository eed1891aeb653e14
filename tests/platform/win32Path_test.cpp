#include "win32/win32Path.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/stateDir.h"
#include "win32/standinObject.h"

namespace {

class Win32PathTest : public StateDirTest {};

std::u16string Full(const std::u16string &path) {
  char16_t buf[600];
  char16_t *filePart = nullptr;
  DWORD n = GetFullPathNameW(path.c_str(), 600, buf, &filePart);
  return n == 0 ? u"<fail>" : std::u16string(buf, n);
}

TEST_F(Win32PathTest, FullPathIsLexicalAsOnWindows) {
  struct Case {
    std::u16string in;
    std::u16string out;
  };
  const Case kCases[] = {
      {u"c:\\a\\b\\..\\c", u"C:\\a\\c"},
      {u"C:/a//b/./c", u"C:\\a\\b\\c"},
      {u"C:\\a\\..\\..\\b", u"C:\\b"},
      {u"C:\\a\\b. . ", u"C:\\a\\b"},
      {u"C:\\a.\\b", u"C:\\a\\b"},
      {u"C:\\a...\\b", u"C:\\a...\\b"},
      {u"C:\\a\\", u"C:\\a\\"},
      {u"C:\\", u"C:\\"},
      {u"D:x", u"D:\\x"},
      {u"\\\\server\\share\\x\\..\\y", u"\\\\server\\share\\y"},
      {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(StandIn_Narrow(c.in));
    EXPECT_EQ(Full(c.in), c.out);
  }
}

TEST_F(Win32PathTest, RelativePathStartsFromTheCurrentDirectory) {
  std::filesystem::current_path(Scratch());
  EXPECT_EQ(StandIn_Narrow(Full(u"x\\y")), WinScratch() + "\\x\\y");
  EXPECT_EQ(StandIn_Narrow(Full(u"\\x")), "C:\\x");
}

TEST_F(Win32PathTest, SmallBufferReportsTheSizeNeeded) {
  char16_t buf[4];
  char16_t *filePart = nullptr;
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\d", 4, buf, &filePart), 9u);
  char16_t big[16];
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\d", 16, big, &filePart), 8u);
  EXPECT_EQ(filePart, big + 7);
  EXPECT_EQ(GetFullPathNameW(u"C:\\abc\\", 16, big, &filePart), 7u);
  EXPECT_EQ(filePart, nullptr);
}

TEST_F(Win32PathTest, DrivesMapToTheirRootsAndBack) {
  ASSERT_TRUE(
      StandIn_WriteState("drives", "D: " + Scratch() + "\n\\\\srv\\share " + Scratch() + "/unc\n"));
  std::filesystem::create_directories(Scratch() + "/Mixed/Case");
  struct Case {
    std::u16string windows;
    std::string host;  // relative to the scratch directory, or "!" and the error
    DWORD error;
  };
  const Case kCases[] = {
      {u"D:\\a\\b", "/a/b", 0},
      {u"d:/mixed/CASE/new", "/Mixed/Case/new", 0},
      {u"\\\\srv\\share\\f", "/unc/f", 0},
      {u"\\\\?\\D:\\p", "/p", 0},
      {u"E:\\x", "!", ERROR_PATH_NOT_FOUND},
      {u"\\\\other\\share\\x", "!", ERROR_BAD_NETPATH},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(StandIn_Narrow(c.windows));
    std::string host;
    bool ok = StandIn_HostPath(c.windows.c_str(), &host);
    if (c.error != 0) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), c.error);
    } else {
      ASSERT_TRUE(ok);
      EXPECT_EQ(host, Scratch() + c.host);
    }
  }
  EXPECT_EQ(StandIn_WindowsPath(Scratch() + "/x/y"), u"D:\\x\\y");
  EXPECT_EQ(StandIn_WindowsPath(Scratch()), u"D:\\");
  EXPECT_EQ(StandIn_WindowsPath("/usr/lib"), u"C:\\usr\\lib");
}

TEST_F(Win32PathTest, ShortNameAliasesResolveAndLongPathsNeedThePrefix) {
  std::filesystem::create_directories(Scratch() + "/Program Files");
  ASSERT_TRUE(StandIn_WriteState("shortnames", WinScratch() + "\\Program Files\tPROGRA~1\n"));
  std::string host;
  ASSERT_TRUE(StandIn_HostPath(StandIn_Widen(WinScratch() + "\\progra~1\\x").c_str(), &host));
  EXPECT_EQ(host, Scratch() + "/Program Files/x");

  std::u16string longPath = u"C:\\" + std::u16string(300, u'a');
  EXPECT_FALSE(StandIn_HostPath(longPath.c_str(), &host));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_TRUE(StandIn_HostPath((u"\\\\?\\" + longPath).c_str(), &host));
}

}  // namespace

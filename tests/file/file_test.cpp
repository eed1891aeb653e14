/*
 * Checks path joining, directory creation and the Windows path length limit, comparing the
 * functions' results with what appears on the host file system.
 */
#include "file/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/stateDir.h"
#include "win32/win32.h"
#include "win32/winCrt.h"

namespace {

class FileTest : public StateDirTest {};

TEST_F(FileTest, JoinPathTrimsOneSideEach) {
  struct Case {
    const char *dir;
    const char *name;
    const char *joined;
  };
  // Trailing separators of the directory and leading ones of the name are dropped, then one
  // backslash is put between. An empty name still gets it, so a joins to a\, and separators inside
  // either part stay as they are.
  const Case kCases[] = {
      {"C:\\a", "b", "C:\\a\\b"},
      {"C:\\a\\\\", "\\/b", "C:\\a\\b"},
      {"C:/a/", "b", "C:/a\\b"},
      {"a", "", "a\\"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.joined);
    char *joined = File_JoinPath(c.dir, c.name);
    EXPECT_STREQ(joined, c.joined);
    free(joined);
  }
}

TEST_F(FileTest, MakeDirIfAbsentAcceptsAnExistingDirectory) {
  std::string dir = WinScratch() + "\\d";
  EXPECT_TRUE(File_MakeDir(dir.c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(Scratch() + "/d"));
  EXPECT_FALSE(File_MakeDir(dir.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_TRUE(File_MakeDirIfAbsent(dir.c_str()));
  // Only the last directory is made: with the parent none missing, the call fails.
  EXPECT_FALSE(File_MakeDirIfAbsent((WinScratch() + "\\none\\d").c_str()));
}

TEST_F(FileTest, LongPathFailsBeforeTouchingTheDiskUnlessPrefixed) {
  // The 1 is for the separator. With a scratch path of 40 characters the name gets 219, and 40 + 1
  // + 219 = 260.
  std::string name(260 - WinScratch().size() - 1, 'x');
  std::string path = WinScratch() + "\\" + name;  // exactly 260 UTF-16 units
  EXPECT_FALSE(File_MakeDir(path.c_str()));
  EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/" + name));
  EXPECT_TRUE(File_MakeDir(("\\\\?\\" + path).c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(Scratch() + "/" + name));
  std::string shorter = path.substr(0, path.size() - 1);  // 259 units
  EXPECT_TRUE(File_MakeDir(shorter.c_str()));
}

}  // namespace

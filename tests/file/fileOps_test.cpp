/*
 * Runs the path, directory, deletion and attribute helpers against a scratch directory that each
 * side names in its own way. The functions under test get the Windows spelling from Win() or
 * WinScratch(), while std::filesystem prepares and checks the same entries through the host path
 * from Scratch(). A wrapped attribute read lets one test remove a directory in the middle of
 * File_RemoveTree; two global strings arm it and are shared with that wrapper. Volume and drive
 * properties come from state files, which have to be written before the call that depends on them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "file/file.h"
#include "file/fileIO.h"
#include "file/fileInt.h"
#include "support/stateDir.h"
#include "win32/win32.h"
#include "win32/win32File.h"
#include "win32/winCrt.h"

namespace {

/* The directory that vanishes just before its attributes are read, as it does when another
 * process removes it between File_RemoveTree's status and attribute reads. */
std::string gVanishingWin;
// The same directory as gVanishingWin in host spelling, because the removal goes through
// std::filesystem. Both strings must be set together.
std::string gVanishingHost;

}  // namespace

extern "C" {
// Under the linker's symbol wrapping, the __real_ prefix reaches the original function. The rest
// is its mangled C++ name, so extern "C" is needed to keep the compiler from mangling it again.
DWORD __real__Z24Win32U_GetFileAttributesPKc(const char *path);

// Receives the wrapped calls in place of the original. It removes the directory first and then
// does the genuine read, so the caller sees a real failure and not an invented return value.
DWORD __wrap__Z24Win32U_GetFileAttributesPKc(const char *path) {
  // An empty string means disarmed, and it is tested first so that path is not compared at all in
  // the other tests. The match is on the exact spelling: a different case or separator would not
  // trigger the removal.
  if (!gVanishingWin.empty() && gVanishingWin == path) {
    std::filesystem::remove_all(gVanishingHost);
  }
  return __real__Z24Win32U_GetFileAttributesPKc(path);
}
}

namespace {

class FileOpsTest : public StateDirTest {
 protected:
  // The name is appended as it stands, so nested names must already use backslashes.
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }
  // The parent directory must exist. The file holds exactly one byte, which the size checks in
  // AttributesReportTypeAndMode rely on.
  void Make(const std::string &name) const { std::ofstream(Scratch() + "/" + name) << "x"; }
};

// The open descriptor blocks deletion and renaming until it is closed, so the same rename is
// expected to fail before FileIO_CloseDesc and to succeed after it.
TEST_F(FileOpsTest, DeleteAgainstASharingViolationRetriesOnlyWithABudget) {
  Make("held");
  FileIODesc held;
  FileIO_ResetDesc(&held);
  ASSERT_EQ(FileIO_OpenPath(&held, Win("held").c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN),
            FILEIO_SUCCESS);
  EXPECT_EQ(FileDeletionRetry(Win("held").c_str(), false, 0), WINCRT_EACCES);
  // Has to follow the failing call directly, since later calls may overwrite the thread's last
  // error.
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  EXPECT_EQ(File_RemoveFileIfPresent(Win("held").c_str()), -1);
  EXPECT_EQ(File_RenameRetry(Win("held").c_str(), Win("moved").c_str(), 1), WINCRT_EACCES);
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/held"));
  FileIO_CloseDesc(&held);
  EXPECT_EQ(File_RenameNow(Win("held").c_str(), Win("moved").c_str()), 0);
  EXPECT_EQ(File_RemoveFileIfPresent(Win("moved").c_str()), 0);
  // The file is already gone here. Absence counts as success for File_RemoveFileIfPresent, while
  // File_RemoveFile on the next line reports -1 for the same path.
  EXPECT_EQ(File_RemoveFileIfPresent(Win("moved").c_str()), 0);
  EXPECT_EQ(File_RemoveFile(Win("moved").c_str()), -1);
  EXPECT_EQ(FileDeletionRetry(nullptr, false, 0), 14);
}

TEST_F(FileOpsTest, RandomSleepStaysInItsRange) {
  // The upper bound is exclusive, so (0, 2) may give 0 or 1. The empty range (0, 0) must still
  // return 0.
  EXPECT_EQ(FileSleepRandom(0, 0), 0u);
  for (int i = 0; i < 50; i++) {
    uint32_t slept = FileSleepRandom(0, 2);
    EXPECT_LT(slept, 2u);
  }
}

TEST_F(FileOpsTest, MakeDirTreeReportsTheFirstDirectoryCreated) {
  std::filesystem::create_directories(Scratch() + "/x");
  char *first = nullptr;
  ASSERT_TRUE(File_MakeDirTree(Win("x\\y\\z").c_str(), &first));
  // x exists already, so the first directory made is x\y and not x\y\z. A caller can use this to
  // undo just what the call added. The returned string belongs to the caller.
  EXPECT_STREQ(first, Win("x\\y").c_str());
  free(first);
  EXPECT_TRUE(File_IsDir(Win("x\\y\\z").c_str()));
  EXPECT_TRUE(File_MakeDirTree(Win("x\\y\\z").c_str(), &first));
  // With nothing to create, the call succeeds and overwrites the pointer with null, so the string
  // freed above is not seen again.
  EXPECT_EQ(first, nullptr);
  Make("file");
  EXPECT_FALSE(File_MakeDirTree(Win("file\\sub").c_str(), nullptr));
  EXPECT_TRUE(File_MakeDirTree("", nullptr));
}

TEST_F(FileOpsTest, ListingCountsEntriesAndRefusesFiles) {
  std::filesystem::create_directories(Scratch() + "/empty");
  char **names = nullptr;
  EXPECT_EQ(File_EnumerateDir(Win("empty").c_str(), &names), 0);
  // The list is released with its count, also when that count is 0.
  Util_FreeStringList(names, 0);
  Make("empty/a");
  Make("empty/b");
  ASSERT_EQ(File_EnumerateDir(Win("empty").c_str(), &names), 2);
  // The order of directory entries is not fixed, so both orders are accepted.
  std::string both = std::string(names[0]) + names[1];
  EXPECT_TRUE(both == "ab" || both == "ba");
  Util_FreeStringList(names, 2);
  EXPECT_EQ(File_EnumerateDir(Win("empty\\a").c_str(), &names), -1);
  EXPECT_EQ(File_EnumerateDir(Win("missing").c_str(), nullptr), -1);
}

TEST_F(FileOpsTest, RemoveTreeDeletesReadOnlyFilesAndNeverFollowsLinks) {
  std::filesystem::create_directories(Scratch() + "/keep");
  Make("keep/precious");
  std::filesystem::create_directories(Scratch() + "/tree/sub");
  Make("tree/sub/ro");
  // Windows refuses to delete a read-only file, so the tree removal has to deal with that before
  // it can empty sub.
  std::filesystem::permissions(Scratch() + "/tree/sub/ro", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::remove);
  // Deleting through this link would destroy keep/precious. The link itself must go and its target
  // must stay.
  std::filesystem::create_directory_symlink(Scratch() + "/keep", Scratch() + "/tree/link");
  EXPECT_TRUE(File_RemoveTree(Win("tree").c_str()));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/tree"));
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/keep/precious"));
  std::filesystem::create_directory_symlink(Scratch() + "/keep", Scratch() + "/rootlink");
  EXPECT_TRUE(File_RemoveTree(Win("rootlink").c_str()));
  // Asks about the link itself; exists() would follow it to keep and be true for the wrong reason.
  EXPECT_FALSE(std::filesystem::is_symlink(Scratch() + "/rootlink"));
  EXPECT_TRUE(std::filesystem::exists(Scratch() + "/keep/precious"));
  EXPECT_TRUE(File_RemoveTree(Win("missing").c_str()));
}

// A failed read returns INVALID_FILE_ATTRIBUTES, which has all bits set, the reparse point bit
// included. Testing that bit without first checking for failure would make a vanished directory
// look like a link.
TEST_F(FileOpsTest, RemoveTreeOfADirectoryRemovedMeanwhileSucceeds) {
  std::filesystem::create_directories(Scratch() + "/going/sub");
  gVanishingWin = Win("going");
  gVanishingHost = Scratch() + "/going";
  bool removed = File_RemoveTree(Win("going").c_str());
  // Disarmed before the checks, so that later tests read attributes undisturbed.
  gVanishingWin.clear();
  EXPECT_TRUE(removed);  // its failed attribute read is not taken for a link
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/going"));
}

TEST_F(FileOpsTest, RemoveEmptyDirFailsWhileAHandleWithoutDeleteSharingIsOpen) {
  std::filesystem::create_directories(Scratch() + "/d");
  std::u16string wide;
  // Widening char by char is right for ASCII alone, so the scratch path must be ASCII.
  for (char ch : Win("d")) {
    wide += static_cast<char16_t>(ch);
  }
  // Windows opens a directory handle only with FILE_FLAG_BACKUP_SEMANTICS. Leaving out
  // FILE_SHARE_DELETE is what makes the removal fail while the handle is open.
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(FileRemoveDirectoryRetry(Win("d").c_str(), 0), WINCRT_EACCES);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  CloseHandle(h);
  EXPECT_TRUE(File_RemoveEmptyDir(Win("d").c_str()));
}

TEST_F(FileOpsTest, PathPartsFollowTheVolumeRules) {
  struct Case {
    const char *path;
    const char *volume;
    const char *dir;
    const char *base;
  };
  const Case kCases[] = {
      {"C:\\a\\b.txt", "C:", "\\a\\", "b.txt"},
      {"a\\b", "", "a\\", "b"},
      {"C:\\", "C:", "\\", ""},
      {"C:x", "C:", "", ""},
      {"x", "", "", "x"},
      {"\\\\srv\\share\\d\\f", "\\\\srv\\share", "\\d\\", "f"},
      {"\\\\srv\\share", "\\\\srv\\share", "", ""},
      {"\\\\srv", "", "\\\\", "srv"},
      {"//srv/share/f", "//srv/share", "/", "f"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    char *volume = nullptr;
    char *dir = nullptr;
    char *base = nullptr;
    File_SplitVolDirBase(c.path, &volume, &dir, &base);
    EXPECT_STREQ(volume, c.volume);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(base, c.base);
    free(volume);
    free(dir);
    free(base);
  }
  char *dir = nullptr;
  char *base = nullptr;
  // Here the directory includes the volume and loses its trailing separators, both of them in this
  // path.
  File_DirAndBase("C:\\a\\\\b", &dir, &base);
  EXPECT_STREQ(dir, "C:\\a");
  EXPECT_STREQ(base, "b");
  free(dir);
  free(base);
  // A directory ending in bytes that are not valid UTF-8 keeps them all.
  File_DirAndBase("C:\\a\xd9\x8c\x8f\\b", &dir, &base);
  EXPECT_STREQ(dir, "C:\\a\xd9\x8c\x8f");
  EXPECT_STREQ(base, "b");
  free(dir);
  free(base);
}

TEST_F(FileOpsTest, DrivesSeparatorsAndAbsolutePaths) {
  struct Case {
    const char *path;
    int drive;
    bool absolute;
    int firstSeparator;
    int lastSeparator;
  };
  // Drives count from 1 for a, so q gives 17 and data\x gives 4: the first letter decides, with no
  // colon needed. Other first characters give -1, an empty or null path 0. Separator positions
  // count characters, not bytes: in the last path they are 1 and 3, where bytes would give 2 and
  // 5.
  const Case kCases[] = {
      {"q:\\", 17, true, 2, 2},    {"\\\\srv\\x", -1, true, 0, 5},
      {"", 0, false, -1, -1},      {"/a/b", -1, false, 0, 2},
      {"data\\x", 4, false, 4, 4}, {"\xc3\xa9\\\xc3\xa9\\", -1, false, 1, 3},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(File_DriveNumber(c.path), c.drive);
    EXPECT_EQ(File_PathIsAbsolute(c.path), c.absolute);
    EXPECT_EQ(File_FindFirstSeparator(c.path, 0), c.firstSeparator);
    EXPECT_EQ(File_FindLastSeparator(c.path, 0), c.lastSeparator);
  }
  EXPECT_EQ(File_DriveNumber(nullptr), 0);
  char *trimmed = File_TrimTrailingSeparators("C:\\a\\\\");
  EXPECT_STREQ(trimmed, "C:\\a");
  free(trimmed);
}

TEST_F(FileOpsTest, MaxFileSizeFollowsTheFileSystem) {
  std::filesystem::create_directories(Scratch() + "/vol");
  ASSERT_TRUE(StandIn_WriteState("drives", "D: " + Scratch() + "/vol\n"));
  struct Case {
    const char *volumeState;
    uint64_t maximum;
    bool supports5GiB;
  };
  // 5 GiB is 5368709120 bytes, above the FAT32 limit of 4294967295 and below the other two limits.
  // For an unknown file system the query still succeeds with a maximum of 0, and the size check
  // then refuses.
  const Case kCases[] = {
      {"", 0xFFFFFFF0000, true},
      {"fs FAT32\n", 4294967295, false},
      {"fs exfat\n", 0x400000000000, true},
      {"fs odd\n", 0, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.volumeState);
    ASSERT_TRUE(StandIn_WriteState("volumes/d", c.volumeState));
    uint64_t maximum = 0;
    EXPECT_TRUE(File_GetMaxFileSize("D:\\f", &maximum));
    EXPECT_EQ(maximum, c.maximum);
    EXPECT_EQ(File_SupportsFileSize("D:\\f", 5ULL << 30), c.supports5GiB);
  }
}

TEST_F(FileOpsTest, AttributesReportTypeAndMode) {
  Make("f");
  FileStatData data;
  ASSERT_EQ(FileAttributesRetry(Win("f").c_str(), 0, &data), 0);
  EXPECT_EQ(data.type, 0u);
  EXPECT_EQ(data.mode, 0666u);
  EXPECT_EQ(data.size, 1u);
  ASSERT_EQ(FileAttributesRetry(WinScratch().c_str(), 0, &data), 0);
  EXPECT_EQ(data.type, 1u);
  // This function returns an error code and not -1, so callers compare it with 0 or a WINCRT_
  // value.
  EXPECT_EQ(FileAttributesRetry(Win("none").c_str(), 0, &data), WINCRT_ENOENT);
  EXPECT_TRUE(File_PathExists(Win("f").c_str()));
  EXPECT_TRUE(File_IsRegular(Win("f").c_str()));
  EXPECT_EQ(File_Length(Win("f").c_str()), 1);
  EXPECT_EQ(File_Length(nullptr), -1);
}

}  // namespace

/*
 * Checks file questions asked with Windows paths against real files on the host: whether two paths
 * name one file, whether a directory can be written to, how permission modes are applied, and what
 * the current directory is for a drive. The tests set up links, owners, modes or drive mappings on
 * the host side, then compare the library's answer or the resulting host mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "file/file.h"
#include "support/stateDir.h"
#include "win32/win32.h"
#include "win32/win32File.h"

namespace {

class FileAccessTest : public StateDirTest {
 protected:
  std::string Win(const std::string &name) const { return WinScratch() + "\\" + name; }
  std::string Host(const std::string &name) const { return Scratch() + "/" + name; }
  void Make(const std::string &name) const { std::ofstream(Host(name)) << "x"; }
};

TEST_F(FileAccessTest, SameFileByTwoPaths) {
  Make("a.txt");
  Make("b.txt");
  std::filesystem::create_directories(Host("dir"));
  std::filesystem::create_hard_link(Host("a.txt"), Host("hard.txt"));
  struct Case {
    const char *name;
    std::string path1;
    std::string path2;
    bool same;
  };
  // Equal strings count as the same file even when nothing exists there, so that answer cannot
  // come from opening the file. The hard link shows that otherwise the file's identity decides,
  // not its name.
  const Case kCases[] = {
      {"equal strings, even missing", Win("missing"), Win("missing"), true},
      {"case differs", Win("a.txt"), Win("A.TXT"), true},
      {"other separators and dots", Win("a.txt"), WinScratch() + "/dir/../a.txt", true},
      {"hard link", Win("a.txt"), Win("hard.txt"), true},
      {"directory twice", Win("dir"), Win("DIR"), true},
      {"two files", Win("a.txt"), Win("b.txt"), false},
      {"file and directory", Win("a.txt"), Win("dir"), false},
      {"one missing", Win("a.txt"), Win("missing"), false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(File_PathsAreSameFile(c.path1.c_str(), c.path2.c_str()), c.same);
  }
}

TEST_F(FileAccessTest, WritableDirFollowsTheEmulatedAccessList) {
  Make("file");
  std::filesystem::create_directories(Host("mine"));
  std::filesystem::create_directories(Host("others"));
  // Giving a directory to another owner needs root on the host, and root could write there anyway.
  // The refusal for this directory therefore has to come from the emulated access list.
  ASSERT_EQ(chown(Host("others").c_str(), 4321, 4321), 0);  // read and list only for us
  chmod(Host("others").c_str(), 0755);
  std::filesystem::create_directories(Host("open"));
  ASSERT_EQ(chown(Host("open").c_str(), 4321, 4321), 0);
  chmod(Host("open").c_str(), 0777);
  struct Case {
    const char *name;
    std::string path;
    bool writable;
  };
  const Case kCases[] = {
      {"own directory", Win("mine"), true},
      {"another owner's directory", Win("others"), false},
      {"another owner's directory open to all", Win("open"), true},
      {"a file", Win("file"), false},
      {"missing", Win("missing"), false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FileIsWritableDir(c.path.c_str()), c.writable);
  }
}

// Mode 0444 lacks the owner's write bit and makes the file read-only; 0600 has it and lifts that
// again. A missing file fails and leaves the reason in the last error.
TEST_F(FileAccessTest, PermissionsSetTheReadOnlyAttribute) {
  Make("f");
  ASSERT_TRUE(File_SetFilePermissions(Win("f").c_str(), 0444));
  struct stat st;
  ASSERT_EQ(stat(Host("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
  ASSERT_TRUE(File_SetFilePermissions(Win("f").c_str(), 0600));
  ASSERT_EQ(stat(Host("f").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_FALSE(File_SetFilePermissions(Win("missing").c_str(), 0666));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FileAccessTest, CurrentDirectoryByDrive) {
  // The current directory belongs to the whole process, so it is saved here and put back at the
  // end.
  std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(Scratch());
  std::filesystem::create_directories(Host("d"));
  std::ofstream(root_ + "/state/drives") << "D: " << Host("d") << "\n";
  struct Case {
    const char *drive;
    std::string cwd;
  };
  // Only the drive at the start of the argument counts. D: is mapped to the host directory "d" and
  // answers with its root, while the other rows give the process's directory.
  const Case kCases[] = {
      {nullptr, WinScratch()},
      {"", WinScratch()},
      {"c:\\anything", WinScratch()},
      {"D:", "D:\\"},
      {"Q:", WinScratch()},                 // not mapped: the process's current directory
      {"\\\\server\\share", WinScratch()},  // no drive letter: the same
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.drive != nullptr ? c.drive : "NULL");
    char *cwd = File_Cwd(c.drive);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), c.cwd);
    free(cwd);
  }
  // The "." part is dropped, and so is the dot ending the last name; neither "sub" nor "x" has to
  // exist.
  char *full = File_FullPath("sub\\.\\x.");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(std::string(full), WinScratch() + "\\sub\\x");
  free(full);
  std::filesystem::current_path(saved);
}

}  // namespace

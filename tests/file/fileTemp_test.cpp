/*
 * Checks how a temporary directory is chosen and how a protected one for the user is derived from
 * it. The fixture builds temp, roaming and preference locations below the scratch directory and
 * publishes them through state files, which the functions under test then consult. FileGetTmpDir
 * is driven through its candidates in order, and File_GetSafeTmpDir through a fresh, a deleted, an
 * unsafe and an ACL-less starting point. Preferences are loaded state, so they are unloaded before
 * each reload and again at tear-down.
 */
#include "file/fileTemp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "misc/w32util.h"
#include "preferences/preferences.h"
#include "support/stateDir.h"
#include "support/takeText.h"

namespace {

namespace fs = std::filesystem;

class FileTempTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    fs::create_directories(Scratch() + "/tmp");
    fs::create_directories(Scratch() + "/roaming/Orbalt");
    // The user name becomes part of the safe directory's name, orbalt-tester.
    ASSERT_TRUE(StandIn_WriteState("username", "tester"));
    SetFolders(Scratch() + "/tmp");
  }
  void TearDown() override {
    // Unloaded before the base class tears down, so that settings from this test's preferences
    // file do not reach the next test.
    Preference_Unload();
    StateDirTest::TearDown();
  }
  // Rewrites all three folders at once. The local folder is named here but not created, which the
  // last candidate case depends on.
  void SetFolders(const std::string &temp) {
    ASSERT_TRUE(StandIn_WriteState("folders", "temp " + temp + "\nappdata " + Scratch() +
                                                  "/roaming\nlocalappdata " + Scratch() +
                                                  "/local\n"));
  }
  std::string Win(const std::string &relative) const {
    std::string out = WinScratch() + "\\" + relative;
    // Converts the whole path, so callers may write nested names with either separator.
    for (char &c : out) {
      c = c == '/' ? '\\' : c;
    }
    return out;
  }
  /* A directory other users may only read, owned by another user. */
  void MakeForeignDir(const std::string &relative) const {
    std::string host = Scratch() + "/" + relative;
    fs::create_directories(host);
    // Giving a directory to another user needs root privileges; without them the test stops in
    // this helper's assertion.
    ASSERT_EQ(chown(host.c_str(), 54321, 54321), 0);
    fs::permissions(host, fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }
};

TEST_F(FileTempTest, TheTemporaryDirectoryIsTheFirstWritableCandidate) {
  fs::create_directories(Scratch() + "/pref");
  MakeForeignDir("foreign");
  struct Case {
    const char *what;
    const char *preference;  // NULL: none set
    bool usePreference;
    const char *temp;  // the Windows temporary path, below the scratch directory
    const char *expected;
  };
  // The order tested is preference, Windows temporary path, then local\Temp. The trailing
  // backslash in the first case must be gone from the result.
  const Case kCases[] = {
      {"preference", "pref\\", true, "tmp", "pref"},
      {"preference not asked for", "pref", false, "tmp", "tmp"},
      {"missing preferred directory", "missing", true, "tmp", "tmp"},
      {"preferred directory not writable", "foreign", true, "tmp", "tmp"},
      {"no preference", nullptr, true, "tmp", "tmp"},
      {"Windows temporary path not writable", nullptr, true, "foreign", "local\\Temp"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // Drops the previous case's settings, so that the load below takes in the file written for
    // this one.
    Preference_Unload();
    std::ofstream prefs(Scratch() + "/roaming/Orbalt/preferences.ini", std::ios::trunc);
    if (c.preference != nullptr) {
      prefs << "tmpDirectory = \"" << Win(c.preference) << "\"\n";
    }
    // Closing flushes the text to disk; Preference_Load would otherwise read an empty or partial
    // file.
    prefs.close();
    Preference_Load();
    SetFolders(Scratch() + "/" + c.temp);
    EXPECT_EQ(TakeText(FileGetTmpDir(c.usePreference)), Win(c.expected));
  }
  // Nothing in the fixture makes this directory, so the last case must have created it.
  EXPECT_TRUE(fs::is_directory(Scratch() + "/local/Temp"));
}

TEST_F(FileTempTest, SafeDirectoryIsThePreferredOneMadeSafe) {
  std::string safe = TakeText(File_GetSafeTmpDir(false));
  EXPECT_EQ(safe, Win("tmp\\orbalt-tester"));
  EXPECT_TRUE(W32Util_IsDirectorySafe(safe.c_str()));

  // Deleted meanwhile: the cached name is made safe again.
  fs::remove_all(Scratch() + "/tmp/orbalt-tester");
  EXPECT_EQ(TakeText(File_GetSafeTmpDir(false)), safe);
  EXPECT_TRUE(W32Util_IsDirectorySafe(safe.c_str()));
}

TEST_F(FileTempTest, AnUnsafePreferredDirectoryGivesWayToASafeAlternative) {
  fs::create_directories(Scratch() + "/tmp/orbalt-tester");       // not protected: unsafe
  fs::create_directories(Scratch() + "/tmp/orbalt-tester-5");     // unsafe too
  std::ofstream(Scratch() + "/tmp/orbalt-tester-6") << "a file";  // not a directory
  // The one usable alternative: number 5 exists without protection and 6 is a file, so the search
  // has to pass over both and settle on 77.
  ASSERT_TRUE(W32Util_MakeSafeDirectory(Win("tmp\\orbalt-tester-77").c_str()));
  EXPECT_EQ(TakeText(File_GetSafeTmpDir(false)), Win("tmp\\orbalt-tester-77"));
}

TEST_F(FileTempTest, WithoutASafeAlternativeANewNumberedOneIsMade) {
  fs::create_directories(Scratch() + "/tmp/orbalt-tester");
  fs::create_directories(Scratch() + "/tmp/orbalt-tester-5");
  std::string made = TakeText(File_GetSafeTmpDir(false));
  std::string prefix = Win("tmp\\orbalt-tester-");
  // rfind with position 0 is a starts-with test. The number itself is not fixed, so the test
  // requires digits only and excludes 5, which is taken by an unsafe directory.
  ASSERT_EQ(made.rfind(prefix, 0), 0u) << made;
  std::string number = made.substr(prefix.size());
  EXPECT_FALSE(number.empty());
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_NE(number, "5");
  EXPECT_TRUE(W32Util_IsDirectorySafe(made.c_str()));
}

TEST_F(FileTempTest, OnAVolumeWithoutAclsAnExistingPreferredDirectoryIsUsedAsItIs) {
  fs::create_directories(Scratch() + "/fat/tmp/orbalt-tester");
  ASSERT_TRUE(StandIn_WriteState("drives", "F: " + Scratch() + "/fat\n"));
  ASSERT_TRUE(StandIn_WriteState("volumes/f", "fs FAT32\nnoacls\n"));
  SetFolders(Scratch() + "/fat/tmp");
  EXPECT_EQ(TakeText(File_GetSafeTmpDir(false)), "F:\\tmp\\orbalt-tester");
  // The directory fails the safety test and is still returned above, because a volume without ACLs
  // could never pass it.
  EXPECT_FALSE(W32Util_IsDirectorySafe("F:\\tmp\\orbalt-tester"));
}

}  // namespace

/*
 * Checks what is reported about the volume behind a path: ACL support, serial number and free
 * space. The fixture maps D: to a directory through a state file, and a second state file sets
 * that volume's properties. Q: stays unmapped and serves as the failing case throughout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "file/file.h"
#include "misc/util.h"
#include "support/stateDir.h"
#include "win32/win32.h"

namespace {

class FileVolumeTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    std::filesystem::create_directories(Scratch() + "/d");
    std::ofstream(root_ + "/state/drives") << "D: " << Scratch() << "/d\n";
  }
  // Opening the stream truncates the file, so each call replaces the earlier settings, and an
  // empty string restores the defaults.
  void VolumeSettings(const std::string &lines) const {
    std::filesystem::create_directories(root_ + "/state/volumes");
    std::ofstream(root_ + "/state/volumes/d") << lines;
  }
};

TEST_F(FileVolumeTest, AclSupportFollowsTheVolumesState) {
  struct Case {
    const char *name;
    const char *settings;
    const char *path;
    bool supported;
  };
  const Case kCases[] = {
      {"default NTFS", "", "D:\\some\\file", true},
      {"volume without ACLs", "fs FAT32\nnoacls\n", "D:\\some\\file", false},
      {"unmapped drive", "", "Q:\\file", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    VolumeSettings(c.settings);
    EXPECT_EQ(File_DoesVolumeSupportAcls(c.path), c.supported);
  }
}

TEST_F(FileVolumeTest, VolumeIdIsTheSerialInDecimal) {
  struct stat st;
  ASSERT_EQ(stat((Scratch() + "/d").c_str(), &st), 0);
  char *id = File_VolumeIdText("D:\\not\\yet\\there.sprx");
  ASSERT_NE(id, nullptr);
  // The path does not exist, yet its volume is found. The expected serial is the host device
  // number cut to 32 bits and printed as signed, so it can be negative.
  EXPECT_STREQ(id, std::to_string(static_cast<int32_t>(st.st_dev)).c_str());
  free(id);
  EXPECT_EQ(File_VolumeIdText("Q:\\file"), nullptr);
}

TEST_F(FileVolumeTest, FreeBytesOfAPathToBeCreated) {
  EXPECT_GT(File_FreeBytes("D:\\not\\yet\\there.sprx"), 0);
  EXPECT_EQ(File_FreeBytes("Q:\\file"), -1);
  // Without any output to fill, the query is refused even though the volume exists.
  EXPECT_EQ(File_QueryFsAttributes("D:\\", nullptr, nullptr, nullptr, nullptr), -1);
}

}  // namespace

/* Deleting and renaming disks: the refusals of a delete that keep every file, extents named by
 * absolute paths and physical drives, renames of each file-set rule, a failure injected at each
 * rename step with its roll-back, and a rename to another volume. */
#include "kestor/kestorUnlink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "encryptedDiskSupport.h"
#include "kestor/createType.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorOpenFlags.h"
#include "win32/standinState.h"

namespace {

class KestorUnlinkTest : public DiskTest {
 protected:
  /* disk.sprx of `type` over a.img, with extra DDB lines. */
  void OneFileDisk(const std::string &type, const std::string &ddb) {
    WriteFlat("a.img", 'a', 16);
    DescriptorSpec spec;
    spec.createType = type;
    spec.extents = "RW 16 FLAT \"a.img\" 0\n";
    spec.ddb = ddb;
    WriteDescriptor("disk.sprx", spec);
  }
  /* A "twoGbMaxExtentFlat" disk of three extents made by the library. */
  void ThreeExtentDisk() {
    path_ = Path("disk.sprx");
    KestorCreateParam param = {};
    param.adapterType = 3;
    param.createType = CREATETYPE_2GB_FLAT;
    param.descriptorPath = path_.c_str();
    param.capacity = 30;
    param.extentSizeLimit = 10;
    param.allocation = 5;
    ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Kestor_OpenByPath(path_.c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
    std::string data = Pattern('d', 0, 30);
    ASSERT_EQ(Kestor_WriteSectors(handle, 0, 30, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
    ASSERT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  std::string ReadDisk(const std::string &name) {
    KestorHandle *handle = nullptr;
    std::string data(30 * 512, '?');
    EXPECT_EQ(Kestor_OpenByPath(Path(name).c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
    if (handle != nullptr) {
      EXPECT_EQ(Kestor_ReadSectors(handle, 0, 30, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    return data;
  }
  std::string path_;
};

TEST_F(KestorUnlinkTest, RefusedDeletesKeepEveryFile) {
  struct Case {
    const char *what;
    std::string type;
    std::string ddb;
    KestorError result;
  };
  const Case kCases[] = {
      {"not deletable", "monolithicFlat", "ddb.deletable = \"FALSE\"\n", KESTOR_MARKEDASNODELETE},
      {"a bad mark", "monolithicFlat", "ddb.deletable = \"maybe\"\n", KESTOR_INVALIDDISK},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    OneFileDisk(c.type, c.ddb);
    EXPECT_EQ(Kestor_UnlinkDisk(Path("disk.sprx").c_str(), nullptr), c.result);
    EXPECT_EQ(Files(), (std::vector<std::string>{"a.img", "disk.sprx"}));
  }
  OneFileDisk("monolithicFlat", "ddb.deletable = \"true\"\n");
  EXPECT_EQ(Kestor_UnlinkDisk(Path("disk.sprx").c_str(), nullptr), KESTOR_SUCCESS);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Kestor_UnlinkDisk(nullptr, nullptr), KESTOR_INVAL);
}

TEST_F(KestorUnlinkTest, ATwoLinkChainIsNotDeletedByItsTop) {
  WriteFlat("b.img", 'b', 16);
  WriteFlat("t.img", 't', 16);
  DescriptorSpec base;
  base.cid = 0xb0;
  base.extents = "RW 16 FLAT \"b.img\" 0\n";
  WriteDescriptor("base.sprx", base);
  DescriptorSpec top;
  top.parentCid = 0xb0;
  top.parentHint = "base.sprx";
  top.extents = "RW 16 FLAT \"t.img\" 0\n";
  WriteDescriptor("top.sprx", top);
  EXPECT_EQ(Kestor_UnlinkDisk(Path("top.sprx").c_str(), nullptr), KESTOR_INVAL);
  EXPECT_EQ(Files().size(), 4u);
}

TEST_F(KestorUnlinkTest, ADriveExtentStopsTheDeleteAndAbsoluteNamesAreDeleted) {
  std::filesystem::create_directories(Scratch() + "/elsewhere");
  WriteFlat("elsewhere/far.img", 'f', 8);
  std::filesystem::create_directories(root_ + "/luns");
  std::ofstream(root_ + "/luns/lun", std::ios::binary) << Pattern('L', 0, 8);
  ASSERT_TRUE(StandIn_WriteState("devices", "0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000300 drive=3 "
                                            "file=" + root_ + "/luns/lun\n"));
  WriteFlat("a.img", 'a', 8);
  DescriptorSpec spec;
  spec.extents = "RW 8 FLAT \"a.img\" 0\nRW 8 FLAT \"\\\\.\\PhysicalDrive3\" 0\n";
  WriteDescriptor("disk.sprx", spec);
  EXPECT_EQ(Kestor_UnlinkDisk(Path("disk.sprx").c_str(), nullptr), KESTOR_INVAL);
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.img", "disk.sprx", "elsewhere"}))
      << "not even the file before the drive is removed";
  EXPECT_TRUE(std::filesystem::exists(root_ + "/luns/lun"));

  spec.extents = "RW 8 FLAT \"" + Path("elsewhere\\far.img") + "\" 0\n";
  WriteDescriptor("disk.sprx", spec);
  ASSERT_EQ(Kestor_UnlinkDisk(Path("disk.sprx").c_str(), nullptr), KESTOR_SUCCESS);
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/elsewhere/far.img"));
  EXPECT_EQ(Files(), (std::vector<std::string>{"a.img", "elsewhere"}));
}

TEST_F(KestorUnlinkTest, RenameMovesEveryFileAndTheNames) {
  ThreeExtentDisk();
  std::string before = ReadDisk("disk.sprx");
  ASSERT_EQ(Kestor_RenameDisk(path_.c_str(), Path("moved.sprx").c_str(), nullptr),
            KESTOR_SUCCESS);
  EXPECT_EQ(Files(), (std::vector<std::string>{"moved-f001.sprx", "moved-f002.sprx",
                                               "moved-f003.sprx", "moved.sprx"}));
  std::string text = ReadScratch("moved.sprx");
  EXPECT_NE(text.find("\"moved-f002.sprx\""), std::string::npos) << text;
  EXPECT_EQ(ReadDisk("moved.sprx"), before);

  WriteScratch("taken.sprx", "x");
  EXPECT_EQ(Kestor_RenameDisk(Path("moved.sprx").c_str(), Path("taken.sprx").c_str(), nullptr),
            KESTOR_FILEEXISTS);
  EXPECT_EQ(ReadScratch("taken.sprx"), "x");
  EXPECT_EQ(ReadDisk("moved.sprx"), before);
}

TEST_F(KestorUnlinkTest, AFailureAtEachRenameStepRollsBack) {
  ThreeExtentDisk();
  std::string disk = ReadDisk("disk.sprx");
  std::string descriptor = ReadScratch("disk.sprx");
  const char *kSteps[] = {"disk-f001.sprx", "disk-f002.sprx", "disk-f003.sprx", "disk.sprx"};
  for (const char *step : kSteps) {
    SCOPED_TRACE(step);
    ASSERT_TRUE(StandIn_WriteState("faults", "move 32 " + Path(step) + "\n"));
    EXPECT_NE(Kestor_RenameDisk(path_.c_str(), Path("moved.sprx").c_str(), nullptr),
              KESTOR_SUCCESS);
    EXPECT_EQ(Files(), (std::vector<std::string>{"disk-f001.sprx", "disk-f002.sprx",
                                                 "disk-f003.sprx", "disk.sprx"}));
    EXPECT_EQ(ReadScratch("disk.sprx"), descriptor) << "the old names are written back";
    EXPECT_EQ(ReadDisk("disk.sprx"), disk);
  }
}

TEST_F(KestorUnlinkTest, RenameToAnotherVolumeNeedsACopy) {
  ThreeExtentDisk();
  char pattern[] = "/dev/shm/kestor-volume-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string other = pattern;
  ASSERT_TRUE(StandIn_WriteState("drives", "D: " + other + "\n"));
  EXPECT_EQ(Kestor_RenameDisk(path_.c_str(), "D:\\moved.sprx", nullptr), KESTOR_X_FS);
  EXPECT_TRUE(std::filesystem::is_empty(other));
  EXPECT_EQ(Files().size(), 4u);
  std::string before = ReadDisk("disk.sprx");
  ASSERT_EQ(KestorRenameInt(path_.c_str(), "D:\\moved.sprx", nullptr, true, nullptr, nullptr),
            KESTOR_SUCCESS)
      << "a copy, then the source goes";
  EXPECT_TRUE(Files().empty());
  KestorHandle *handle = nullptr;
  ASSERT_EQ(Kestor_OpenByPath("D:\\moved.sprx", OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
  std::string moved(30 * 512, '?');
  EXPECT_EQ(Kestor_ReadSectors(handle, 0, 30, moved.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  EXPECT_EQ(moved, before);
  std::filesystem::remove_all(other);
}

TEST_F(KestorUnlinkTest, AnEncryptedDiskMovedToAnotherVolumeStaysEncrypted) {
  KeySafeUserRing *ring = PasswordRing({"right"});
  OneFileDisk("monolithicFlat", "");
  WriteScratch("disk.sprx", WithNewDataKey(ReadScratch("disk.sprx"), ring, 7));
  path_ = Path("disk.sprx");
  auto read = [&](const char *path, uint64_t param, std::string *data) {
    KestorHandle *handle = nullptr;
    KestorError error = Kestor_OpenByPath(path, OPEN_LOCK, param, &handle);
    if (error == KESTOR_SUCCESS) {
      EXPECT_EQ(Kestor_ReadSectors(handle, 0, 16, data->data(), nullptr, nullptr),
                KESTOR_SUCCESS);
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    return error;
  };
  std::string before(16 * 512, '?');
  ASSERT_EQ(read(path_.c_str(), RingParam(ring), &before), KESTOR_SUCCESS);
  char pattern[] = "/dev/shm/kestor-volume-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string other = pattern;
  ASSERT_TRUE(StandIn_WriteState("drives", "D: " + other + "\n"));
  ASSERT_EQ(KestorRenameInt(path_.c_str(), "D:\\moved.sprx", ring, true, nullptr, nullptr),
            KESTOR_SUCCESS);
  std::string moved(16 * 512, '?');
  EXPECT_EQ(read("D:\\moved.sprx", RingParam(ring), &moved), KESTOR_SUCCESS);
  EXPECT_EQ(moved, before);
  std::string unread(16 * 512, '?');
  EXPECT_NE(read("D:\\moved.sprx", 0, &unread), KESTOR_SUCCESS) << "the copy needs the ring";
  std::ifstream in(other + "/moved.sprx");
  std::string descriptor((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(descriptor.find("encryptionKeys"), std::string::npos) << descriptor;
  std::filesystem::remove_all(other);
  KeySafeUserRing_Destroy(ring);
}

}  // namespace

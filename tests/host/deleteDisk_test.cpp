/* The host's delete of a disk by path: every file of the disk removed, and the refusals that end
 * with status 1 and keep every file. */
#include "host/deleteDisk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hostStdout.h"
#include "kestor/createType.h"
#include "kestor/diskSupport.h"
#include "kestor/kestorCreate.h"

namespace {

constexpr uint64_t kSectors = 64;

class DeleteDiskTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    WriteFlat("lun", 'L', kSectors);
    ASSERT_TRUE(StandIn_WriteState("devices",
                                   "0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000000 drive=1 file=" +
                                       Scratch() + "/lun\n"));
    ASSERT_TRUE(StandIn_WriteState("diskvolumes", "\\\\?\\Volume{a}\\ 0:0:65536\n"));
  }
  int Run(const std::string &name, std::string *output) {
    return HostStdout_Run(
        Scratch() + "/stdout.txt",
        [&] { return QelKestorHost::DeleteDisk(Scratch() + "/" + name); }, output);
  }
  /* disk.sprx over its own extent file, which the descriptor names as given. */
  void WriteFlatDisk(const std::string &extent, const std::string &ddb = "") {
    WriteFlat(extent, 'F', kSectors);
    DescriptorSpec spec;
    spec.extents = "RW 64 FLAT \"" + extent + "\" 0\n";
    spec.ddb = ddb;
    WriteDescriptor("disk.sprx", spec);
  }
};

TEST_F(DeleteDiskTest, EveryFileOfTheDiskIsRemoved) {
  struct Case {
    const char *what;
    bool madeByLibrary;
  };
  const Case kCases[] = {
      {"a flat disk that the library made", true},
      /* As the host's local copies are: an extent file not named after the descriptor. */
      {"a descriptor written beside a raw copy", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    if (c.madeByLibrary) {
      KestorCreateParam param = {};
      param.adapterType = 3;
      param.createType = CREATETYPE_MONOLITHIC_FLAT;
      std::string path = Path("disk.sprx");
      param.descriptorPath = path.c_str();
      param.capacity = kSectors;
      param.allocation = 1;
      ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
    } else {
      WriteFlatDisk("copy.raw", "ddb.deletable = \"true\"\n");
    }
    ASSERT_GE(Files().size(), 3u);
    std::string output;
    EXPECT_EQ(Run("disk.sprx", &output), 0) << output;
    EXPECT_NE(output.find("deleted "), std::string::npos) << output;
    EXPECT_EQ(Files(), (std::vector<std::string>{"lun", "stdout.txt"}));
  }
}

TEST_F(DeleteDiskTest, ADeviceDiskLosesOnlyItsDescriptor) {
  DescriptorSpec spec;
  spec.createType = "fullDevice";
  spec.extents = "RW 64 FLAT \"\\\\.\\PhysicalDrive1\" 0\n";
  WriteDescriptor("drive.sprx", spec);
  std::string output;
  EXPECT_EQ(Run("drive.sprx", &output), 0) << output;
  EXPECT_EQ(Files(), (std::vector<std::string>{"lun", "stdout.txt"}));
  EXPECT_EQ(ReadScratch("lun"), Pattern('L', 0, kSectors));
}

TEST_F(DeleteDiskTest, RefusalsEndWithStatusOneAndKeepEveryFile) {
  struct Case {
    const char *what;
    const char *ddb;
    const char *name;
    const char *error;
  };
  const Case kCases[] = {
      {"a disk marked not deletable", "ddb.deletable = \"false\"\n", "disk.sprx",
       "cannot be deleted"},
      {"a deletable mark that is neither true nor false", "ddb.deletable = \"maybe\"\n",
       "disk.sprx", ""},
      {"a disk that is not there", "", "missing.sprx", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    WriteFlatDisk("copy.raw", c.ddb);
    std::vector<std::string> before = Files();
    std::string output;
    EXPECT_EQ(Run(c.name, &output), 1);
    EXPECT_NE(output.find(std::string("FAILED: deleting ")), std::string::npos) << output;
    EXPECT_NE(output.find(c.error), std::string::npos) << output;
    before.push_back("stdout.txt");
    std::sort(before.begin(), before.end());
    before.erase(std::unique(before.begin(), before.end()), before.end());
    EXPECT_EQ(Files(), before);
  }
}

}  // namespace

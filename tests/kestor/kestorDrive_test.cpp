/* Disks over raw devices of the stand-in's device table, opened through the front door: by the
 * drive's name and by its partitionUUID, the drive's volumes dismounted while the disk is open. */
#include <gtest/gtest.h>

#include <string>

#include "diskSupport.h"
#include "kestor/kestorOpenFlags.h"

namespace {

const std::string kInterface =
    "\\\\?\\scsi#disk&ven_a&prod_b#1&2&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

class KestorDriveTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    WriteFlat("lun", 'L', 2048);
    WriteFlat("other", 'O', 8);
    ASSERT_TRUE(StandIn_WriteState(
        "devices", "0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000000 drive=0 file=" + Scratch() +
                       "/other\n0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000100 drive=3 file=" +
                       Scratch() + "/lun\n"));
    ASSERT_TRUE(StandIn_WriteState("diskvolumes", "\\\\?\\Volume{a}\\ 3:0:65536\n"));
  }
};

TEST_F(KestorDriveTest, AFullDeviceDiskReadsAndWritesItsDriveByNameOrPartitionUUID) {
  const std::string kExtents[] = {
      "RW 2048 FLAT \"\\\\.\\PhysicalDrive3\" 0\n",
      // A stale drive number: the interface path finds the drive.
      "RW 2048 FLAT \"\\\\.\\PhysicalDrive9\" 0 partitionUUID " + kInterface + "\n",
  };
  for (const std::string &extents : kExtents) {
    SCOPED_TRACE(extents);
    DescriptorSpec spec;
    spec.createType = "fullDevice";
    spec.extents = extents;
    WriteDescriptor("drive.sprx", spec);
    WriteDescriptor("again.sprx", spec);
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Kestor_OpenByPath(Path("drive.sprx").c_str(), OPEN_LOCK, 0, &handle),
              KESTOR_SUCCESS);
    std::string buffer(4 * 512, '?');
    ASSERT_EQ(Kestor_ReadSectors(handle, 1000, 4, buffer.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    EXPECT_EQ(buffer, Pattern('L', 1000, 4));
    const std::string written = Pattern('W', 7, 2);
    ASSERT_EQ(Kestor_WriteSectors(handle, 7, 2, written.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    EXPECT_EQ(ReadScratch("lun").substr(7 * 512, 1024), written) << "on the drive's backing file";

    // The volumes on the drive stay locked and dismounted until the disk is closed, so another
    // disk over the same drive cannot open.
    KestorHandle *second = nullptr;
    EXPECT_EQ(Kestor_OpenByPath(Path("again.sprx").c_str(), OPEN_LOCK, 0, &second),
              KESTOR_RAWDISKINUSE);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    ASSERT_EQ(Kestor_OpenByPath(Path("again.sprx").c_str(), OPEN_LOCK | OPEN_RDONLY, 0, &second),
              KESTOR_SUCCESS);
    EXPECT_EQ(Kestor_CloseHandle(second), KESTOR_SUCCESS);
  }
}

}  // namespace

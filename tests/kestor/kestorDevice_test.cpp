/* Device-backed disks: drive facts over IDE and SCSI drives with and without the length
 * request, partition lists of drives, and partitioned-device disks on MBR and GPT drives made
 * through the disk creation, opened, read, listed and checked against a drive that gained a
 * partition. The drives' tables come from the test's own partition writer. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/createType.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorDevice.h"
#include "partition/partitionFixture.h"
#include "support/logLines.h"
#include "win32/standinState.h"

namespace {

using PartitionFixture::Disk;
using PartitionFixture::GptEntry;
using PartitionFixture::GuidFromText;
using PartitionFixture::MbrEntry;

constexpr uint64_t kDriveSectors = 32768; /* 16 MiB */
constexpr char kDrive[] = "\\\\.\\PhysicalDrive5";
constexpr char kBasicData[] = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";

class DeviceTest : public OpenDiskTest {
 protected:
  void SetUp() override {
    OpenDiskTest::SetUp();
    SetDrive("");
    /* The system's volume, on no drive of the table: opening a drive dismounts nothing. */
    ASSERT_TRUE(StandIn_WriteState("diskvolumes", "\\\\?\\Volume{c}\\ none\n"));
  }
  /* Drive 5 over the file "lun" with the marks given ("ide", "nolength"). */
  void SetDrive(const std::string &marks) {
    ASSERT_TRUE(StandIn_WriteState("devices", "0 SCSI SCSI\\DISK&VEN_T&PROD_L\\1&2&0&000500 "
                                              "drive=5 file=" +
                                                  Scratch() + "/lun " + marks + "\n"));
  }
  /* The drive's bytes: the tables, and every other sector saying which it is (the sectors near
   * either end, where tables live, stay as the writer left them). */
  void SaveDrive(Disk &disk) {
    disk.SaveTo(Scratch() + "/lun");
    std::string bytes = ReadScratch("lun");
    for (uint64_t s = 64; s < kDriveSectors - 64; s++) {
      if (std::string(512, '\0') == bytes.substr(s * 512, 512)) {
        bytes.replace(s * 512, 512, SectorPattern('d', s));
      }
    }
    WriteScratch("lun", bytes);
  }
  static void Mbr(Disk &disk, std::vector<MbrEntry> entries) {
    PartitionFixture::WriteBootRecord(disk, 0, entries, 0x1234);
  }
  static GptEntry Gpt(uint32_t index, uint64_t first, uint64_t last) {
    GptEntry entry = {index, GuidFromText(kBasicData), GuidFromText(kBasicData), first, last,
                      0, u"part"};
    entry.unique.bytes[0] = static_cast<uint8_t>(index + 1);
    return entry;
  }
  KestorPartitionList *DriveList() {
    KestorPartitionList *list = nullptr;
    EXPECT_EQ(KestorGetDevicePartitionList(kDrive, &list), KESTOR_SUCCESS);
    return list;
  }
  /* disk.sprx created over the drive, with the partitions of `selected` chosen. */
  void MakePartitionedDisk(const std::vector<bool> &selected) {
    KestorPartitionList *list = DriveList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(static_cast<size_t>(list->numEntries), selected.size());
    for (size_t i = 0; i < selected.size(); i++) {
      list->entries[i].selected = selected[i] ? 1 : 0;
    }
    std::string descriptor = Path("disk.sprx");
    KestorCreateParam param = {};
    param.createType = CREATETYPE_PARTITIONED_DEVICE;
    param.adapterType = 3;
    param.descriptorPath = descriptor.c_str();
    param.partitions = list;
    EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
    KestorFreePartitionList(list);
  }
  std::string ReadDisk(KestorHandle *handle, uint64_t sector) {
    std::string buffer(512, '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, sector, 1, buffer.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    return buffer;
  }
};

TEST_F(DeviceTest, FactsComeFromTheDriveAndItsGeometryWhenTheLengthIsRefused) {
  struct Case {
    const char *marks;
    uint64_t capacity; /* bytes */
    uint8_t ide;
    uint32_t physical[3];
    uint32_t bios[3];
  };
  const uint32_t cylinders = kDriveSectors / (255 * 63);
  const Case kCases[] = {
      {"", kDriveSectors * 512, 0, {cylinders, 255, 63}, {cylinders, 255, 63}},
      {"nolength", uint64_t{cylinders} * 255 * 63 * 512, 0, {cylinders, 255, 63},
       {cylinders, 255, 63}},
      {"ide", kDriveSectors * 512, 1, {kDriveSectors / (16 * 63), 16, 63}, {cylinders, 255, 63}},
      /* The identify data's LBA capacity is the larger one. */
      {"ide nolength", kDriveSectors * 512, 1, {kDriveSectors / (16 * 63), 16, 63},
       {cylinders, 255, 63}},
  };
  WriteScratch("lun", std::string(kDriveSectors * 512, '\0'));
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.marks);
    SetDrive(c.marks);
    KestorDriveFacts facts = {};
    ASSERT_EQ(KestorDeviceFacts("\\\\.\\GLOBAL\\physicaldrive5", &facts), KESTOR_SUCCESS);
    EXPECT_EQ(facts.capacity, c.capacity);
    EXPECT_EQ(facts.isIDE, c.ide);
    EXPECT_EQ(std::vector<uint32_t>(facts.physical, facts.physical + 3),
              std::vector<uint32_t>(c.physical, c.physical + 3));
    EXPECT_EQ(std::vector<uint32_t>(facts.bios, facts.bios + 3),
              std::vector<uint32_t>(c.bios, c.bios + 3));
    EXPECT_EQ(facts.logicalSectorSize, 512u);
    KestorFreeDriveFacts(&facts);
  }
  KestorDriveFacts facts = {};
  EXPECT_EQ(KestorDeviceFacts("C:\\disk.img", &facts), KESTOR_INVALIDDEVICE);
  EXPECT_EQ(KestorDeviceFacts("\\\\.\\PhysicalDrive9", &facts) & 0xff,
            static_cast<uint32_t>(KESTOR_FILENOTFOUND));
}

TEST_F(DeviceTest, PartitionListsOfIdeAndScsiDrivesSkipEmptyAndContainerEntries) {
  Disk disk(kDriveSectors);
  Mbr(disk, {{0x80, 0x07, 2048, 4096}, {0, 0x83, 8192, 0}, {0, 0x05, 16384, 8192},
             {0, 0x83, 6144, 2048}});
  PartitionFixture::WriteEbrChain(disk, 16384, {{0, 63, 1000, 0x0B}});
  SaveDrive(disk);
  struct Expected {
    uint64_t start, size;
    const char *type;
  };
  const Expected kEntries[] = {{2048, 4096, "HPFS/NTFS"}, {6144, 2048, "Linux"},
                               {16447, 1000, nullptr}};
  for (const char *marks : {"", "ide"}) {
    SCOPED_TRACE(marks);
    SetDrive(marks);
    LogLines_Clear();
    KestorPartitionList *list = DriveList();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->numEntries, 3);
    for (int32_t i = 0; i < 3; i++) {
      EXPECT_EQ(list->entries[i].start, kEntries[i].start);
      EXPECT_EQ(list->entries[i].size, kEntries[i].size);
      EXPECT_EQ(list->entries[i].selected, 0);
      if (kEntries[i].type != nullptr) {
        EXPECT_STREQ(list->entries[i].typeName, kEntries[i].type);
      }
    }
    EXPECT_EQ(list->facts.isIDE, marks[0] != '\0' ? 1 : 0);
    EXPECT_STREQ(list->drivePath, kDrive);
    EXPECT_TRUE(LogLines_Mention("PartitionTables : 2"));
    KestorFreePartitionList(list);
  }
}

TEST_F(DeviceTest, ABogusTableFailsTheWholeList) {
  struct Case {
    const char *what;
    MbrEntry entry;
    const char *logged;
  };
  const Case kCases[] = {
      {"active flag 0x01", {0x01, 0x07, 2048, 4096}, "Invalid active flag."},
      {"past the end", {0x00, 0x07, 2048, kDriveSectors}, "Invalid start/size."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Disk disk(kDriveSectors);
    Mbr(disk, {c.entry});
    SaveDrive(disk);
    LogLines_Clear();
    KestorPartitionList *list = nullptr;
    EXPECT_EQ(KestorGetDevicePartitionList(kDrive, &list), KESTOR_INVALIDPARTITIONTABLE);
    EXPECT_EQ(list, nullptr);
    EXPECT_TRUE(LogLines_Mention(c.logged));
  }
  KestorPartitionList *list = nullptr;
  EXPECT_EQ(KestorGetDevicePartitionList("C:\\lun", &list), KESTOR_INVALIDDEVICE);
}

TEST_F(DeviceTest, APartitionedDeviceOnMbrShowsItsSelectedPartitionsAndNoticesANewOne) {
  Disk disk(kDriveSectors);
  Mbr(disk, {{0x80, 0x07, 2048, 2048}, {0, 0x83, 4096, 2048}});
  SaveDrive(disk);
  MakePartitionedDisk({true, false});
  KestorHandle *handle = nullptr;
  KestorInfo *info = nullptr;
  ASSERT_EQ(Kestor_OpenByPathAndInfo(Path("disk.sprx").c_str(), OPEN_LOCK, 0, &handle, &info),
            KESTOR_SUCCESS);
  open_.push_back(handle);
  ASSERT_NE(info->partitions, nullptr);
  ASSERT_EQ(info->partitions->numEntries, 2);
  EXPECT_EQ(info->partitions->entries[0].selected, 1);
  EXPECT_EQ(info->partitions->entries[1].selected, 0);
  EXPECT_STREQ(info->devicePath, kDrive);
  Kestor_FreeInfo(info);
  /* The table is the file's copy, the unselected partition hidden in it; the selected one and
   * the area before it are the drive's; the rest reads zeros. */
  std::string mbr = ReadDisk(handle, 0);
  EXPECT_EQ(static_cast<uint8_t>(mbr[446 + 16 + 4]), 0x2D);
  EXPECT_EQ(static_cast<uint8_t>(mbr[446 + 4]), 0x07);
  EXPECT_EQ(ReadDisk(handle, 100), SectorPattern('d', 100));
  EXPECT_EQ(ReadDisk(handle, 3000), SectorPattern('d', 3000));
  EXPECT_EQ(ReadDisk(handle, 5000), std::string(512, '\0'));
  EXPECT_EQ(ReadDisk(handle, 20000), std::string(512, '\0'));
  Close(handle);
  EXPECT_EQ(ReadScratch("lun").substr(446 + 16 + 4, 1), "\x83") << "the drive is untouched";

  /* A third partition where the disk has a zero extent: without I/O it still opens. */
  Mbr(disk, {{0x80, 0x07, 2048, 2048}, {0, 0x83, 4096, 2048}, {0, 0x83, 6144, 1024}});
  SaveDrive(disk);
  LogLines_Clear();
  EXPECT_EQ(TryOpen("disk.sprx", OPEN_LOCK, &handle), KESTOR_PARTMISMATCH);
  EXPECT_TRUE(LogLines_Mention("num Partition mismatch!"));
  handle = Open("disk.sprx", OPEN_NOIO);
  Close(handle);

  /* A partition that starts inside one of the disk's extents cannot be mapped at all. */
  Mbr(disk, {{0x80, 0x07, 2048, 1024}, {0, 0x83, 4000, 2048}});
  SaveDrive(disk);
  LogLines_Clear();
  EXPECT_EQ(TryOpen("disk.sprx", OPEN_NOIO, &handle), KESTOR_PARTMISMATCH);
  EXPECT_TRUE(LogLines_Mention("DEVCREAT: Partition mismatch!"));
}

TEST_F(DeviceTest, APartitionedDeviceOnGptKeepsBothTablesAndNoticesANewPartition) {
  Disk disk(kDriveSectors);
  PartitionFixture::WriteGpt(disk, {Gpt(0, 2048, 4095), Gpt(1, 4096, 8191)});
  SaveDrive(disk);
  MakePartitionedDisk({false, true});
  KestorHandle *handle = Open("disk.sprx");
  EXPECT_EQ(ReadDisk(handle, 2100), std::string(512, '\0'));
  EXPECT_EQ(ReadDisk(handle, 5000), SectorPattern('d', 5000));
  /* Both headers come from the table file; the disk lists what the drive lists. */
  EXPECT_EQ(ReadDisk(handle, 1).substr(0, 8), "EFI PART");
  EXPECT_EQ(ReadDisk(handle, kDriveSectors - 1).substr(0, 8), "EFI PART");
  KestorPartitionList *list = nullptr;
  ASSERT_EQ(KestorGetDiskPartitionList(handle, &list), KESTOR_SUCCESS);
  ASSERT_EQ(list->numEntries, 2);
  EXPECT_STREQ(list->entries[0].typeName, "Orbalt Reserved");
  EXPECT_STREQ(list->entries[1].typeName, "Basic Data");
  KestorFreePartitionList(list);
  Close(handle);

  PartitionFixture::WriteGpt(disk, {Gpt(0, 2048, 4095), Gpt(1, 4096, 8191), Gpt(2, 8192, 9000)});
  SaveDrive(disk);
  LogLines_Clear();
  EXPECT_EQ(TryOpen("disk.sprx", OPEN_LOCK | OPEN_RDONLY, &handle), KESTOR_PARTMISMATCH);
  EXPECT_TRUE(LogLines_Mention("num Partition mismatch!"));
  /* The partition list can be skipped; the check still runs for I/O. */
  handle = Open("disk.sprx", OPEN_NOIO | OPEN_NO_PARTITION_LIST);
  Close(handle);
}

TEST_F(DeviceTest, AFullDeviceIsOneFlatExtentOverTheDrive) {
  WriteScratch("lun", std::string(kDriveSectors * 512, '\0'));
  SetDrive("ide");
  std::string descriptor = Path("full.sprx");
  KestorCreateParam param = {};
  param.createType = CREATETYPE_FULL_DEVICE;
  param.adapterType = 3;
  param.descriptorPath = descriptor.c_str();
  param.device = kDrive;
  ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Mismatched adapter type (adapter is SCSI, device is IDE)"));
  EXPECT_NE(ReadScratch("full.sprx").find("RW " + std::to_string(kDriveSectors) + " FLAT \"" +
                                          std::string(kDrive) + "\" 0"),
            std::string::npos)
      << "one read-write extent over the whole drive";
  param.device = nullptr;
  EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_INVAL);
  param.createType = CREATETYPE_PARTITIONED_DEVICE;
  EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_INVAL);
}

}  // namespace

/* Cluster file-system recognition over LUN images of the testbed. */
#include "blockListOskan/volumeScan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "aiomgr/aioMgr.h"
#include "blockListOskan/sanMp.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "testbed/sanLun.h"
#include "win32/standinState.h"

namespace {

using Testbed::SanLun_DeviceLine;
using Testbed::SanLun_LvmId;
using Testbed::SanLun_NaaId;
using Testbed::SanLun_Write;
using Testbed::SanLun_ZrfsId;
using Testbed::SanLunImage;
using Testbed::SanLunPath;
using Testbed::SanLvmVolume;
using Testbed::SanUuid;

constexpr SanUuid kNaa = {0x60, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5};
// The ids pinned below show how these bytes turn into text: 5e f1 ab 2f is read as a little-endian
// word and printed as 2fabf15e, 01 02 03 04 as 04030201, aa bb as bbaa, and the last six bytes in
// their stored order as 102030405060.
constexpr SanUuid kFsUuid = {0x5e, 0xf1, 0xab, 0x2f, 0x01, 0x02, 0x03, 0x04,
                             0xaa, 0xbb, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60};

// Installed through SanMp_SetSleepFunction, so a wait that goes through that hook costs the tests
// no time.
void NoSleep(uint32_t) {}

class VolumeScanTest : public StateDirTest {
 protected:
  // The lowest log level is needed because the tests assert on single lines of the scan's
  // progress. The old level is kept, since the default logger is shared with the other tests of
  // the process.
  void SetUp() override {
    StateDirTest::SetUp();
    SanMp_SetSleepFunction(&NoSleep);
    logger_ = Tandrel::Service::GetApp()->GetDefaultLogger();
    savedLevel_ = logger_->GetLevel();
    logger_->SetLevel(Tandrel::Service::kLogTrivia);
  }
  // Undoes SetUp: a null function takes NoSleep out again, and the base class comes last.
  void TearDown() override {
    SanMp_SetSleepFunction(nullptr);
    logger_->SetLevel(savedLevel_);
    StateDirTest::TearDown();
  }
  /* Writes the image as the one LUN of the device table, drive 1. */
  void Install(const SanLunImage &image) {
    // ASSERT_TRUE returns from this helper only, so Install has to be void and the calling test
    // runs on after a failure. The image goes to the same path each time, which lets one test
    // install several in turn.
    ASSERT_TRUE(SanLun_Write(Scratch() + "/lun", image));
    ASSERT_TRUE(StandIn_WriteState(
        "devices", SanLun_DeviceLine(SanLunPath{2, "FC", 1, 0, 0, 0, ""}, Scratch() + "/lun",
                                     kNaa, "VIRTUAL DISK") + "\n"));
  }
  /* The volumes the scan finds on drive 1, as (kind, id, name) texts, the list's order. */
  std::vector<std::string> Scan() {
    // The device is built by hand on the stack with a single path, so the scan needs no
    // enumeration first and the returned list is the one thing to free.
    char path[] = "\\\\.\\PhysicalDrive1";
    ScsiDevicePath one = {path, 0, 0, 0};
    ScsiDevicePaths device = {};
    device.pathCount = 1;
    device.paths = &one;
    VolumeRecord *list = ScanDeviceVolumes(&device);
    std::vector<std::string> found;
    for (VolumeRecord *record = list; record != nullptr; record = record->next) {
      // The texts are copied into strings here because the records are gone after FreeVolumeList.
      found.push_back(std::to_string(record->kind) + " " + record->id + " " + record->name);
      EXPECT_EQ(record->partitionOffset, Testbed::kSanPartitionOffset);
    }
    FreeVolumeList(list);
    return found;
  }
  // Makes one logical volume per entry of states: Lvm(5, {1, 0, 1}) gives volume0, volume1 and
  // volume2 with the numbers 0xab0 to 0xab2, and volume1 in state 0.
  static SanLunImage Lvm(uint32_t version, std::vector<uint32_t> states) {
    SanLunImage image;
    image.bytes = 16 * Testbed::kSanMiB;
    image.volume = SanLunImage::Volume::kLvm;
    image.lvmVersion = version;
    image.lvmDeviceUuid = kFsUuid;
    for (size_t i = 0; i < states.size(); i++) {
      SanUuid uuid = kFsUuid;
      // Replaces the last byte 0x60 by the index, so the volumes differ in uuid as well as in
      // number; volume 0 ends in 102030405000.
      uuid[15] = static_cast<uint8_t>(i);
      image.lvmVolumes.push_back({states[i], "volume" + std::to_string(i), uuid,
                                  static_cast<uint32_t>(0xab0 + i)});
    }
    return image;
  }
  static SanLunImage Zrfs(uint32_t version) {
    SanLunImage image;
    image.bytes = 16 * Testbed::kSanMiB;
    image.zrfsVersion = version;
    image.fsUuid = kFsUuid;
    image.label = "datastore1";
    return image;
  }

  Tandrel::Ref<Tandrel::Service::Logger> logger_;
  int32_t savedLevel_ = 0;
};

// Records in state 1 become volumes, while the one in state 0 gives a single warning and does not
// stop the scan of those after it. The expected order also pins that the list runs backwards,
// volume2 before volume0.
TEST_F(VolumeScanTest, LogicalVolumesWithStateOneAreKeptAndTheOthersWarned) {
  SanLunImage image = Lvm(5, {1, 0, 1});
  Install(image);
  LogRecorder log;
  EXPECT_EQ(Scan(), (std::vector<std::string>{"1 " + SanLun_LvmId(image, 2) + " volume2",
                                              "1 " + SanLun_LvmId(image, 0) + " volume0"}));
  // A literal holds the id format down, since the comparison above takes its expected ids from a
  // testbed helper.
  EXPECT_EQ(SanLun_LvmId(image, 0),
            "LVID:2fabf15e-04030201-bbaa-102030405060/2fabf15e-04030201-bbaa-102030405000/ab0");
  int warnings = 0;
  for (const std::string &line : log.Lines()) {
    // The comparison adds 1 for a matching line and 0 otherwise, so a warning given twice would
    // fail too.
    warnings += line.find("Ignoring logical volume volume1 on partition 1. The volume is invalid "
                          "or being resignatured.") != std::string::npos;
  }
  EXPECT_EQ(warnings, 1);
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "Partition #1 is a ZRFS partition."));
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "Found an Quarl LVM v5 signature on partition 1."));
}

// An LVM header outside its limits must not end the scan: the first three cases require the line
// that shows the superblock being looked for next. Superblock versions 2 and 15 are refused, and
// version 14 is accepted as the upper edge.
TEST_F(VolumeScanTest, HeadersOutsideTheirLimitsGiveNoVolume) {
  struct Case {
    const char *name;
    SanLunImage image;
    std::vector<std::string> expected;
    const char *line;  // a line the scan must log
  };
  SanLunImage v6TwoRecords = Lvm(6, {1, 1});
  SanLunImage v6Beyond = Lvm(6, {1});
  // A multiple of 512 that lies 512 below 4 GiB: adding one more sector in 32-bit arithmetic would
  // wrap to 0 and look like an offset inside the device.
  v6Beyond.lvmRecordsOffset = 0xFFFFFE00;  // far beyond the device
  SanLunImage manyRecords = Lvm(5, {1});
  // One more than the limit. Only the count in the header is changed; the image still describes a
  // single volume.
  manyRecords.lvmRecordCount = 513;
  SanLunImage badMagic = Zrfs(5);
  badMagic.zrfsMagic = 0x2FABF15F;
  const Case kCases[] = {
      {"version 6 allows one record; the superblock is tried", v6TwoRecords, {},
       "Looking for ZRFS3 signature."},
      {"version 6 records beyond the device", v6Beyond, {}, "Looking for ZRFS3 signature."},
      {"more than 512 records", manyRecords, {}, "Looking for ZRFS3 signature."},
      {"ZRFS version 15", Zrfs(15), {}, "No ZRFS or LVM signatures found on partition 1."},
      {"ZRFS version 2", Zrfs(2), {}, "No ZRFS or LVM signatures found on partition 1."},
      {"another magic", badMagic, {}, "No ZRFS or LVM signatures found on partition 1."},
      {"ZRFS version 14", Zrfs(14),
       {"0 ZRFS:2fabf15e-04030201-bbaa-102030405060 datastore1"},
       "Found an Quarl ZRFS v14 signature for filesystem \"datastore1\" on partition 1."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Install(c.image);
    LogRecorder log;
    EXPECT_EQ(Scan(), c.expected);
    EXPECT_TRUE(AnyLineHolds(log.Lines(), c.line));
  }
}

// The superblock is good in all four images, so the partition table alone decides whether it is
// found.
TEST_F(VolumeScanTest, PartitionKindsAndTypesDecideWhatIsScanned) {
  SanLunImage gpt = Zrfs(5);
  gpt.table = SanLunImage::Table::kGpt;
  Install(gpt);
  EXPECT_EQ(Scan(), std::vector<std::string>{"0 " + SanLun_ZrfsId(gpt) + " datastore1"});

  gpt.gptForeignType = true;
  Install(gpt);
  LogRecorder log;
  EXPECT_TRUE(Scan().empty());
  EXPECT_FALSE(AnyLineHolds(log.Lines(), "Partition #"));  // skipped without a line

  SanLunImage otherMbr = Zrfs(5);
  // Only the type byte differs from a default image, which shows that the type is judged before
  // the content.
  otherMbr.mbrType = 0x07;
  Install(otherMbr);
  EXPECT_TRUE(Scan().empty());

  SanLunImage none = Zrfs(5);
  none.table = SanLunImage::Table::kNone;
  Install(none);
  LogRecorder noTable;
  EXPECT_TRUE(Scan().empty());
  EXPECT_TRUE(AnyLineHolds(noTable.Lines(), "No partitions could be found on this device."));
}

// The expected strings have the full field length, 128 for a label and 64 for a volume name, so
// the copy must add its own terminator and may not lose the last character.
TEST_F(VolumeScanTest, LabelsAndNamesAreCopiedBoundedAndTerminated) {
  SanLunImage image = Zrfs(5);
  image.label = std::string(200, 'L');  // fills all 128 bytes, no terminator on the LUN
  Install(image);
  std::vector<std::string> found = Scan();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "0 " + SanLun_ZrfsId(image) + " " + std::string(128, 'L'));

  SanLunImage lvm = Lvm(4, {1});
  lvm.lvmVolumes[0].name = std::string(64, 'N');
  Install(lvm);
  found = Scan();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], "1 " + SanLun_LvmId(lvm, 0) + " " + std::string(64, 'N'));
}

// The two records live on the stack and must not reach FreeVolumeList; only the copy is freed. The
// lookups differ from the stored id in one letter's case or stop after its first group, and both
// must miss.
TEST_F(VolumeScanTest, VolumeIdsAreComparedExactlyAndCopiedInOrder) {
  VolumeRecord second = {nullptr, VOLUME_KIND_ZRFS, "ZRFS:0000000a-0000000b-000c-0d0e0f101112",
                         "b", 0};
  VolumeRecord first = {&second, VOLUME_KIND_LVM, "LVID:x/y/1", "a", 0};
  EXPECT_TRUE(FindVolumeById("ZRFS:0000000a-0000000b-000c-0d0e0f101112", &first));
  EXPECT_FALSE(FindVolumeById("ZRFS:0000000A-0000000b-000c-0d0e0f101112", &first));
  EXPECT_FALSE(FindVolumeById("ZRFS:0000000a", &first));
  VolumeRecord *copy = CopyVolumeList(&first);
  ASSERT_NE(copy, nullptr);
  ASSERT_NE(copy->next, nullptr);
  EXPECT_STREQ(copy->id, "LVID:x/y/1");
  EXPECT_STREQ(copy->next->id, second.id);
  EXPECT_EQ(copy->next->next, nullptr);
  FreeVolumeList(copy);
}

// The image has to be installed before the managers start, because the volume ids are known from
// then on. The same LUN is then reached by volume id, with its own identity still in the path
// record.
TEST_F(VolumeScanTest, TheManagersStartLetsALunBeOpenedByItsVolumeId) {
  SanLunImage image = Zrfs(5);
  Install(image);
  ASSERT_TRUE(AIOMgr_Init());
  ASSERT_TRUE(AIOMgr_AddMgr(&SanMpManager));
  ScsiDevicePaths *byVolume = ScsiEnum_GetDevicePaths(SanLun_ZrfsId(image).c_str());
  ASSERT_NE(byVolume, nullptr);
  EXPECT_STREQ(byVolume->identity, SanLun_NaaId(kNaa, "VIRTUAL DISK").c_str());
  EXPECT_TRUE(FindVolumeById(SanLun_ZrfsId(image).c_str(), byVolume->volumes));
  ScsiEnum_FreeDevicePaths(&byVolume);
  AIOHandle *handle = nullptr;
  EXPECT_EQ(AIOMgr_Open(&handle, SanLun_ZrfsId(image).c_str(), AIOMGR_OPEN_READ, 0, "SanMp"),
            AIOMGR_SUCCESS);
  // The handle is closed while its manager still exists, so this has to come before AIOMgr_Exit.
  AIOMgr_Close(handle);
  AIOMgr_Exit();
}

}  // namespace

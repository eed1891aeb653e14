/*
 * The state checks of hot-added disks over the Virtual Disk Service stand-in, by Windows version
 * id, access, disk state and strictness: what the service is asked to change, the answer and the
 * requester's fault bits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "win32/standinState.h"
#include "zubLib/hotAddMgr.h"

namespace {

using Tandrel::Ref;
using namespace ZubLib::HotAdd;

// These words follow the drive number in vds/disks. The first makes the disk online and healthy,
// the second offline but healthy, the third offline and unhealthy.
constexpr const char *kOnline = "status=1";
constexpr const char *kPolicy = "status=4 reason=1";
constexpr const char *kCollision = "status=4 reason=4";

// Announces drives 1 and 2 before each test, so a test only has to write vds/disks to choose their
// states. A drive left out of vds/disks counts as offline by policy, which passes a strict read.
class DeviceStatesTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // A failed assertion in SetUp keeps the test body from running, so no check ever runs against
    // a missing device list.
    ASSERT_TRUE(StandIn_WriteState("devices",
                                   "0 SCSI SCSI\\DISK&VEN_QIV\\a drive=1\n"
                                   "0 SCSI SCSI\\DISK&VEN_QIV\\b drive=2\n"));
    // The name given here is the one under which log_.Texts("states") later finds the lines.
    Tandrel::Service::Logger::CreateLogger("states", 64, logger_);
  }

  /* One item of one requester whose records are the drives. */
  HotAddItem Item(const Ref<HotAddRequester> &requester, std::vector<HotAddDiskRecord> &records,
                  bool readOnly) {
    // The item keeps the address of the caller's vector, so the vector must outlive the item. The
    // non-const reference parameter already refuses a temporary.
    HotAddItem item;
    item.requester = requester.Get();
    item.records = &records;
    item.readOnly = readOnly;
    return item;
  }
  // Record(1) names \\.\PhysicalDrive1 and [ds1] vm/disk1.sprx. The device name has to agree with
  // a drive= number in the device list for the lookup to succeed.
  static HotAddDiskRecord Record(int drive) {
    HotAddDiskRecord record;
    record.deviceName = "\\\\.\\PhysicalDrive" + std::to_string(drive);
    record.diskPath = "[ds1] vm/disk" + std::to_string(drive) + ".sprx";
    return record;
  }
  // Returns the changes asked for since the last call. The text stays empty when nothing was
  // recorded, which is what rows expecting no change compare with.
  static std::string Calls() {
    std::string text;
    StandIn_ReadState("vds/calls", &text);
    // Without this removal the calls of one table row would still be there when the next row is
    // compared.
    StandIn_RemoveState("vds/calls");
    return text;
  }

  Ref<Tandrel::Service::Logger> logger_;
  LogRecorder log_;
};

// Each row puts drive 1 in one state, runs one check and compares the answer, the recorded changes
// and the fault bits. Only strict reads fail in the table. A disk to be written passes in every
// row, after whatever changes it needs.
TEST_F(DeviceStatesTest, ChecksFollowVersionAccessStateAndStrictness) {
  struct Case {
    int32_t version;
    bool readOnly;  // the item: the disk is to be read
    const char *state;
    // The disk's own flag, 0x40 in vds/disks. It is independent of readOnly above, which tells
    // what the item wants to do with the disk.
    bool flagReadOnly;
    // When false, a disk to be read is left untouched and passes in any state. A disk to be
    // written is still taken offline and made writable.
    bool strict;
    // Compared as a whole, so both the number and the order of the changes count.
    const char *calls;
    bool passes;
    uint32_t bits;
  };
  // Asking for a change does not rescue a strict read. With version 20 and an online disk, Offline
  // is requested and the check still fails with kFaultNotOffline. An unhealthy disk is brought
  // online and offline again, and still fails with kFaultNotHealthy.
  const Case kCases[] = {
      // Before Windows Server 2008 nothing is looked at or changed.
      {18, true, kOnline, true, true, "", true, 0},
      {18, false, kOnline, true, true, "", true, 0},
      // Windows Server 2008: a disk to be written is only made writable, even when online.
      {19, false, kOnline, true, false, "PhysicalDrive1 ClearFlags 0x40\n", true, 0},
      {19, false, kPolicy, false, true, "PhysicalDrive1 ClearFlags 0x40\n", true, 0},
      {19, true, kOnline, false, true, "", true, 0},
      // Later versions, and an undetected one, get the full checks.
      {20, true, kOnline, false, false, "", true, 0},
      {20, true, kOnline, false, true, "PhysicalDrive1 Offline\n", false, kFaultNotOffline},
      {99999, true, kOnline, false, true, "PhysicalDrive1 Offline\n", false, kFaultNotOffline},
      {20, true, kCollision, false, false, "", true, 0},
      {20, true, kCollision, false, true, "PhysicalDrive1 Online\nPhysicalDrive1 Offline\n", false,
       kFaultNotHealthy},
      {99999, true, kCollision, true, true, "PhysicalDrive1 Online\nPhysicalDrive1 Offline\n",
       false, kFaultNotHealthy},
      {20, true, kPolicy, true, true, "", true, 0},  // the read-only flag is not looked at
      {20, false, kOnline, true, false, "PhysicalDrive1 Offline\nPhysicalDrive1 ClearFlags 0x40\n",
       true, 0},
      {99999, false, kOnline, false, true, "PhysicalDrive1 Offline\n", true, 0},
      {20, false, kCollision, false, true, "", true, 0},
      {20, false, kCollision, true, false, "PhysicalDrive1 ClearFlags 0x40\n", true, 0},
      {99999, false, kPolicy, true, true, "PhysicalDrive1 ClearFlags 0x40\n", true, 0},
      {20, false, kPolicy, false, true, "", true, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.version << (c.readOnly ? " read " : " write ") << c.state
                                    << (c.flagReadOnly ? " readonly" : "")
                                    << (c.strict ? " strict" : ""));
    // The state is written anew for each row, since the row before may have taken the disk offline
    // or cleared its flag. The first row writes "1 status=1 flags=0x40".
    ASSERT_TRUE(StandIn_WriteState(
        "vds/disks", std::string("1 ") + c.state + (c.flagReadOnly ? " flags=0x40" : "") + "\n"));
    // A new requester starts without fault bits, so a row expecting 0 cannot be upset by a failing
    // row before it.
    Ref<HotAddRequester> requester = Tandrel::MakeRef<HotAddRequester>(nullptr);
    std::vector<HotAddDiskRecord> records = {Record(1)};
    std::vector<HotAddItem> items = {Item(requester, records, c.readOnly)};
    // EXPECT lets the loop go on after a mismatch, so Calls() below still empties the record and
    // the remaining rows are tried.
    EXPECT_EQ(CheckDiskStates(items, c.version, c.strict, logger_), c.passes);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(requester->GetFaultFlags(), c.bits);
  }
}

// Drive 1 is online, healthy and writable; drive 2 is offline, unhealthy and read-only. Together
// they meet every complaint the loose check can log in the list below.
TEST_F(DeviceStatesTest, LogLinesTellStatesAndWhatTheLooseCheckLets) {
  ASSERT_TRUE(StandIn_WriteState("vds/disks", "1 status=1\n2 status=4 reason=4 flags=0x40\n"));
  Ref<HotAddRequester> requester = Tandrel::MakeRef<HotAddRequester>(nullptr);
  std::vector<HotAddDiskRecord> records = {Record(1), Record(2)};
  std::vector<HotAddItem> items = {Item(requester, records, true)};
  EXPECT_TRUE(CheckDiskStates(items, 20, false, logger_));
  std::vector<HotAddItem> writes = {Item(requester, records, false)};
  // The loose read before this changed nothing, so the write pass still meets drive 1 online and
  // can log that it is not offline.
  EXPECT_TRUE(CheckDiskStates(writes, 20, false, logger_));
  const std::vector<std::string> texts = log_.Texts("states");
  // Only the presence of the lines is tested, not their order or number. Adjacent literals join,
  // so the list holds ten texts, and spacing and punctuation have to agree with the logged words.
  for (const char *line : {
           "32|Device name \\\\.\\PhysicalDrive1 is healthy, online, writable for disk [ds1] "
           "vm/disk1.sprx",
           "32|Device name \\\\.\\PhysicalDrive2 is unhealthy, offline, readonly for disk [ds1] "
           "vm/disk2.sprx",
           "32|The device \\\\.\\PhysicalDrive1 is not offline for read",
           "8|Check disk status is disabled, so continue to use the device \\\\.\\PhysicalDrive1",
           "32|The device \\\\.\\PhysicalDrive2 is not healthy for read",
           "8|Check disk status is disabled.Continue to use the device \\\\.\\PhysicalDrive2",
           "8|The device \\\\.\\PhysicalDrive1 is not offline for write",
           "8|The device \\\\.\\PhysicalDrive2 is not healthy for write",
           "8|Please check if there is disk signature collision.Continue to use the device "
           "\\\\.\\PhysicalDrive2",
           "8|The device \\\\.\\PhysicalDrive2 is readonly for write",
       }) {
    EXPECT_TRUE(AnyLineHolds(texts, line)) << line;
  }
}

// The first item passes, as drive 1 has no line in vds/disks and is therefore offline and healthy.
// The second fails on drive 2, and only the requester owning that disk gets the fault bit.
TEST_F(DeviceStatesTest, TheFirstFailingDiskOfAnyItemEndsTheStrictCheck) {
  ASSERT_TRUE(StandIn_WriteState("vds/disks", "2 status=4 reason=4\n"));
  Ref<HotAddRequester> first = Tandrel::MakeRef<HotAddRequester>(nullptr);
  Ref<HotAddRequester> second = Tandrel::MakeRef<HotAddRequester>(nullptr);
  std::vector<HotAddDiskRecord> firstRecords = {Record(1)};
  std::vector<HotAddDiskRecord> secondRecords = {Record(2), Record(1)};
  std::vector<HotAddItem> items = {Item(first, firstRecords, true),
                                   Item(second, secondRecords, true)};
  EXPECT_FALSE(CheckDiskStates(items, 20, true, logger_));
  EXPECT_EQ(first->GetFaultFlags(), 0u);
  EXPECT_EQ(second->GetFaultFlags(), kFaultNotHealthy);
  EXPECT_EQ(Calls(), "PhysicalDrive2 Online\nPhysicalDrive2 Offline\n");
}

// No device has drive=4, so the lookup itself fails. That comes out as an exception, not as false
// with a fault bit, and a caller has to be ready for both.
TEST_F(DeviceStatesTest, AMissingDiskThrowsOutOfTheCheck) {
  Ref<HotAddRequester> requester = Tandrel::MakeRef<HotAddRequester>(nullptr);
  std::vector<HotAddDiskRecord> records = {Record(4)};
  std::vector<HotAddItem> items = {Item(requester, records, true)};
  EXPECT_THROW(CheckDiskStates(items, 20, true, logger_), HeskSdkClient::HeskSdkException);
}

}  // namespace

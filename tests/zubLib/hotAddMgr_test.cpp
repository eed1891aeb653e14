/*
 * The pieces of the hot-add manager that need no server: serials of device identities, finding a
 * new disk by its UUID, telling new devices from old ones, temporary device keys, device changes
 * and stub names. The manager's batches run against the testbed in scsiHotAdd_test.cpp.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "scsiEnum/scsiEnum.h"
#include "zubLib/hotAddMgr.h"
#include "zubLib/scsiHotAdd.h"

namespace {

using Oskan::DataObject;
using Oskan::Value;
using Tandrel::Ref;
using namespace ZubLib::HotAdd;

// The braces zero the whole entry, so copying at most one character less than the array leaves
// identity terminated, and next stays null until a test links entries.
ScsiEnumDiskEntry Entry(const char *identity, uint8_t bus = 0, uint8_t target = 1) {
  ScsiEnumDiskEntry entry{};
  entry.bus = bus;
  entry.target = target;
  strncpy(entry.identity, identity, sizeof entry.identity - 1);
  // Points at a string literal, so nothing may write to it or free it.
  entry.devicePath = const_cast<char *>("\\\\?\\scsi#disk#x");
  return entry;
}

// The serial is taken after the colon, cut at a slash if there is one, and then loses twelve
// characters. For SERIAL_NUM:abcdef0123456789ab/00001 the slash leaves eighteen characters, and
// removing twelve gives abcdef.
TEST(HotAddDevices, SerialIsTheIdentityBeforeItsLastTwelveCharacters) {
  struct Case {
    const char *identity;
    const char *serial;
  };
  const Case kCases[] = {
      {"NAA:6000c2910a1b2c3d4e5f60718293a4b6564952545541", "6000c2910a1b2c3d4e5f60718293a4b6"},
      {"SERIAL_NUM:abcdef0123456789ab/00001", "abcdef"},
      {"NAA:0123456789ab", ""},  // exactly twelve: no serial
      {"no colon at all", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.identity);
    EXPECT_EQ(DeviceSerial(c.identity), c.serial);
  }
  // Spaces and hyphens are dropped, but letters keep their case. The result is therefore no normal
  // form by itself, and comparing two of them has to ignore case.
  EXPECT_EQ(KeepHexDigits("60 00 C2 9a-be 01"), "6000C29abe01");
}

// Every row is a search that fails; they differ in what is left in deviceName. An empty UUID
// leaves the record's "<unknown>" alone, while a search that was really made and failed leaves the
// name empty.
TEST(HotAddDevices, FindByUuidNeedsExactlyOneMatch) {
  ScsiEnumDiskEntry one = Entry("NAA:6000C2910A1B2C3D4E5F60718293A4B6564952545541");
  // Differs from the first entry in the case of its letters and in its target, so it is a second
  // device with the same serial. The entry after it differs in the serial's last digit, b7 instead
  // of b6.
  ScsiEnumDiskEntry twin = Entry("NAA:6000c2910a1b2c3d4e5f60718293a4b6564952545541", 0, 2);
  ScsiEnumDiskEntry other = Entry("NAA:6000c2910a1b2c3d4e5f60718293a4b7564952545541");
  struct Case {
    const char *name;
    const char *uuid;
    std::vector<const ScsiEnumDiskEntry *> devices;
    const char *deviceName;  // after the search
  };
  const Case kCases[] = {
      {"empty uuid", "", {&one}, "<unknown>"},
      {"no devices", "6000c2910a1b2c3d4e5f60718293a4b6", {}, ""},
      {"none matches", "6000c2910a1b2c3d4e5f60718293a4b6", {&other}, ""},
      // The same UUID twice is never resolved, even though one of them is the disk.
      {"two match", "6000c2910a1b2c3d4e5f60718293a4b6", {&one, &twin, &other}, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The search writes to the record, so each row needs a new one to start from "<unknown>".
    HotAddDiskRecord record;
    record.uuid = c.uuid;
    EXPECT_FALSE(FindDiskByUuid(c.devices, nullptr, record));
    EXPECT_EQ(record.deviceName, c.deviceName);
  }
}

// Both lists are chained through next. The first device equals the old one in address and identity
// and is left out; the second has another identity, the third another target.
TEST(HotAddDevices, NewDevicesDifferInAddressOrIdentity) {
  ScsiEnumDiskEntry old = Entry("NAA:aa");
  ScsiEnumDiskEntry sameAddressOtherId = Entry("NAA:bb");
  ScsiEnumDiskEntry sameIdOtherTarget = Entry("NAA:aa", 0, 3);
  ScsiEnumDiskEntry same = Entry("NAA:aa");
  same.next = &sameAddressOtherId;
  sameAddressOtherId.next = &sameIdOtherTarget;
  std::vector<const ScsiEnumDiskEntry *> added = GetNewAddedDisks(&old, &same, nullptr);
  // Pointers are compared, so the result refers to the entries of the current list, in list order.
  // That list has to live as long as the result is used.
  EXPECT_EQ(added,
            (std::vector<const ScsiEnumDiskEntry *>{&sameAddressOtherId, &sameIdOtherTarget}));
  // Without an earlier list every device is new.
  EXPECT_EQ(GetNewAddedDisks(nullptr, &same, nullptr).size(), 3u);
}

// The key is the negative of controller key + 100 + unit: 1000 and 3 give -1103, and -1 and -1
// give -98. A key already taken is lowered by one until it is free.
TEST(HotAddDevices, TemporaryKeysFollowTheFormulaAndNeverRepeatInOneChange) {
  // Each call adds its key here, so one vector has to serve all devices of one change, and the
  // order of the calls below decides the results.
  std::vector<int32_t> taken;
  EXPECT_EQ(TemporaryDeviceKey(1000, 3, taken), -1103);
  EXPECT_EQ(TemporaryDeviceKey(0, 3, taken), -103);
  EXPECT_EQ(TemporaryDeviceKey(-1, -1, taken), -98);
  EXPECT_EQ(TemporaryDeviceKey(1000, 1, taken), -1101);
  // The formula gives -1101, which the call before has taken, so the next lower key is used.
  EXPECT_EQ(TemporaryDeviceKey(1001, 0, taken), -1102);
  // The formula gives -1102. That and -1103 are both taken, which leaves -1104.
  EXPECT_EQ(TemporaryDeviceKey(1001, 1, taken), -1104);
}

const Oskan::Type kDiskType("VirtualDisk", &Oskan::kDataObjectType);
const Oskan::Type kFlatType("VirtualDiskFlatVer2BackingInfo", &Oskan::kDataObjectType);
const Oskan::Type kSeSparseType("VirtualDiskSeSparseBackingInfo", &Oskan::kDataObjectType);

// Builds a disk as it might already be attached, with a real key, a label and a backing UUID.
// These are what a device change must replace or leave out.
Ref<DataObject> Disk(const Oskan::Type &backingType) {
  Ref<DataObject> backing = Tandrel::MakeRef<DataObject>(backingType);
  backing->Set("fileName", Value("[ds1] a/a.sprx"));
  backing->Set("diskMode", Value("persistent"));
  backing->Set("uuid", Value("6000C291-0a1b"));
  Ref<DataObject> disk = Tandrel::MakeRef<DataObject>(kDiskType);
  disk->Set("key", Value(2001));
  disk->Set("deviceInfo", Value("label"));
  disk->Set("backing", Value(backing));
  return disk;
}

// An add gets a temporary key by the formula tested above, while a remove keeps 2001 so that it
// names the existing device. The disk mode changes only for a read-only add with a flat backing.
TEST(HotAddDevices, DeviceChangesOfAddsAndRemoves) {
  struct Case {
    const char *name;
    const Oskan::Type *backing;
    int32_t controllerKey;
    int32_t unit;
    bool adding;
    bool readOnly;
    int64_t key;
    const char *mode;
  };
  const Case kCases[] = {
      {"add before its slot", &kFlatType, -1, -1, true, false, -98, "persistent"},
      {"read-only flat add", &kFlatType, 0, 3, true, true, -103, "independent_nonpersistent"},
      {"read-only space-efficient add keeps its mode", &kSeSparseType, 0, 3, true, true, -103,
       "persistent"},
      {"remove keeps its key", &kFlatType, 1000, 1, false, false, 2001, "persistent"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, so the last check of the loop sees what this one call did to its
    // source.
    Ref<DataObject> source = Disk(*c.backing);
    Ref<DataObject> change;
    BuildDeviceSpec(*source, c.controllerKey, c.unit, c.adding, c.readOnly, nullptr, nullptr,
                    change);
    ASSERT_TRUE(change);
    EXPECT_EQ(change->GetString("operation"), c.adding ? "add" : "remove");
    const Ref<DataObject> &device = change->GetObject("device");
    EXPECT_EQ(device->GetInt("key"), c.key);
    EXPECT_EQ(device->GetInt("controllerKey"), c.controllerKey);
    EXPECT_EQ(device->GetInt("unitNumber"), c.unit);
    EXPECT_FALSE(device->Get("deviceInfo").IsSet());
    const Ref<DataObject> &backing = device->GetObject("backing");
    EXPECT_EQ(backing->GetString("diskMode"), c.mode);
    // The backing is an object of its own behind a reference. It has to be copied along with the
    // device, or dropping the UUID here would also strip it from the source.
    EXPECT_FALSE(backing->Get("uuid").IsSet());
    EXPECT_TRUE(device->GetObject("connectable")->GetBool("connected"));
    // The source device is left as it was.
    EXPECT_EQ(source->GetObject("backing")->GetString("uuid"), "6000C291-0a1b");
  }
}

// The name is the controller kind with bus and unit, followed by the path's base name. Bus 0, unit
// 2 and "[ds1] vm/disk.sprx" on a SATA controller give sata0-2-0-disk.sprx.
TEST(HotAddDevices, StubNamesArePlainNamesMadeByTheController) {
  const Oskan::Type scsiType("VirtualSCSIController", &Oskan::kDataObjectType);
  Ref<DataObject> scsi = Tandrel::MakeRef<DataObject>(scsiType);
  scsi->Set("busNumber", Value(0));
  // Has the same type as the SCSI controller and no bus number. The sata prefix thus comes from
  // CreateSataHba, which is handed the bus directly.
  Ref<DataObject> ahci = Tandrel::MakeRef<DataObject>(scsiType);
  struct Case {
    const char *path;
    bool sata;
    const char *name;  // nullptr: malformed
  };
  // A path is refused when it has no datastore in brackets, or when its base name holds a colon or
  // a control character or is "..". Backslashes separate folders just as slashes do.
  const Case kCases[] = {
      {"[ds1] vm one/disk 1.sprx", false, "scsi0-2-0-disk 1.sprx"},
      {"[ds1] vm/disk.sprx", true, "sata0-2-0-disk.sprx"},
      {"no datastore/disk.sprx", false, nullptr},
      {"[ds1] vm/C:disk.sprx", false, nullptr},
      {"[ds1] vm/disk\x01.sprx", false, nullptr},
      {"[ds1] vm/..", false, nullptr},
      // Only the base name counts: the stub stays inside the stub directory.
      {"[ds1] vm\\..\\..\\evil.sprx", false, "scsi0-2-0-evil.sprx"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    HotAddDiskRecord record;
    record.key.bus = 0;
    record.key.unit = 2;
    record.diskPath = c.path;
    record.controller = c.sata ? CreateSataHba(0, ahci) : CreateScsiHba(scsi);
    if (c.name != nullptr) {
      EXPECT_EQ(StubName(record), c.name);
    } else {
      // Written out instead of EXPECT_THROW because the message is compared too, and it has to
      // repeat the path unchanged. An exception of another type passes this handler and fails the
      // test.
      try {
        StubName(record);
        // Records the failure without leaving the loop, so the remaining paths are still tried.
        ADD_FAILURE() << "no throw";
      } catch (const HeskSdkClient::HeskSdkException &error) {
        EXPECT_EQ(std::string(error.what()), std::string("Malformed datastore path: ") + c.path);
      }
    }
  }
}

}  // namespace

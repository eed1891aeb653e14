/* SCSI device enumeration over the Win32 stand-in's device table. */
#include "scsiEnum/scsiEnum.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/logLines.h"
#include "support/stateDir.h"
#include "testbed/sanLun.h"
#include "win32/standinState.h"
#include "win32/win32.h"

namespace {

using Testbed::SanLun_DeviceLine;
using Testbed::SanLun_NaaId;
using Testbed::SanLunPath;
using Testbed::SanUuid;

constexpr SanUuid kNaa = {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x11, 0x22, 0x33,
                          0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb};
constexpr SanUuid kOtherNaa = {0x60, 0x0a, 0x0b, 0x80, 0x00, 0x11, 0x22, 0x33,
                               0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xcc};
/* "VIRTUA" in hexadecimal: the product's first six bytes. */
constexpr char kVirtualHex[] = "564952545541";

int FilterEverything(const char *) {
  return 1;
}

class ScsiEnumTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    logger_ = Tandrel::Service::GetApp()->GetDefaultLogger();
    savedLevel_ = logger_->GetLevel();
    logger_->SetLevel(Tandrel::Service::kLogTrivia);
  }
  void TearDown() override {
    ScsiEnum_SetDeviceFilter(nullptr);
    ScsiEnum_FreeDiskList();
    logger_->SetLevel(savedLevel_);
    StateDirTest::TearDown();
  }
  /* The host path of a small LUN file below the scratch directory, created on first use. */
  std::string Lun(const std::string &name) {
    std::string path = Scratch() + "/" + name;
    if (!std::filesystem::exists(path)) {
      WriteScratch(name, std::string(1 << 20, '\0'));
    }
    return path;
  }
  void SetDevices(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) {
      text += line + "\n";
    }
    ASSERT_TRUE(StandIn_WriteState("devices", text));
  }
  std::string Line(uint32_t drive, const SanUuid &naa, const std::string &extra = "",
                   uint32_t port = 2, const std::string &bus = "FC", uint32_t pathId = 0,
                   uint32_t target = 0, uint32_t lun = 0) {
    SanLunPath path{port, bus, drive, pathId, target, lun, extra};
    return SanLun_DeviceLine(path, Lun("lun" + std::to_string(drive)), naa, "VIRTUAL DISK");
  }
  /* A line of a device that has only the fields given (no designator). */
  std::string Plain(uint32_t drive, const std::string &fields, uint32_t port = 2,
                    const std::string &bus = "FC") {
    return std::to_string(port) + " " + bus + " SCSI\\DISK&VEN_T&PROD_P\\" +
           std::to_string(drive) + " drive=" + std::to_string(drive) +
           " file=" + Lun("lun" + std::to_string(drive)) + " " + fields;
  }
  std::vector<std::string> Identities() {
    ScsiEnumDiskEntry *list = nullptr;
    EXPECT_EQ(ScsiEnum_ListDisks(&list), 0u);
    std::vector<std::string> identities;
    for (ScsiEnumDiskEntry *entry = list; entry != nullptr; entry = entry->next) {
      identities.push_back(entry->identity);
    }
    ScsiEnum_FreeDiskEntries(list);
    return identities;
  }

  Tandrel::Ref<Tandrel::Service::Logger> logger_;
  int32_t savedLevel_ = 0;
};

TEST_F(ScsiEnumTest, IdentityComesFromTheInquiryPagesByKind) {
  // Page 0x83 whose second designator (NAA, at byte 240) runs past the 255-byte page: it must
  // not be read beyond the page, and the device falls back to its serial number.
  std::string pastTheEnd = "008300f0" "010100e8" + std::string(232 * 2, '0') + "01030010";
  pastTheEnd.resize(255 * 2, '0');
  struct Case {
    const char *name;
    std::string fields;
    std::string identity;  // "" when the device has none and is not listed
  } const kCases[] = {
      {"NAA-16 designator", "product=VIRTUAL%20DISK naa=600a0b80001122334455667788990011",
       std::string("NAA:600a0b80001122334455667788990011") + kVirtualHex},
      {"serial number only, LUN 3", "product=VIRTUAL%20DISK serial=abc lun=3",
       std::string("SERIAL_NUM:616263") + kVirtualHex + "/00003"},
      {"Symm6: inquiry bytes 124-128 and 132-135",
       "vendor=EMC product=SYMMETRIX version=2 inq=124:0102030405 inq=132:06070809 lun=1 "
       "naa=600a0b80001122334455667788990011",
       "SYMM:010203040506070809" "53594d4d4554" "/00001"},
      {"Symm7: the designator as any device",
       "vendor=EMC product=SYMMETRIX version=4 naa=600a0b80001122334455667788990011",
       "NAA:600a0b80001122334455667788990011" "53594d4d4554"},
      {"no identity page", "product=VIRTUAL%20DISK", ""},
      {"damaged page 0x83", "product=VIRTUAL%20DISK serial=xyz vpd83=" + pastTheEnd,
       std::string("SERIAL_NUM:78797a") + kVirtualHex + "/00000"},
      {"page 0x83 answering as another page", "product=VIRTUAL%20DISK vpd83=0080000c", ""},
      {"a serial number of 44 bytes keeps 38 and the product's six",
       "product=VIRTUAL%20DISK serial=" + std::string(44, 'a'),
       "SERIAL_NUM:" + std::string(38, 'x') + kVirtualHex + "/00000"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    SetDevices({Plain(1, c.fields)});
    std::string expected = c.identity;
    for (size_t at = expected.find('x'); at != std::string::npos; at = expected.find('x')) {
      expected.replace(at, 1, "61");
    }
    std::vector<std::string> identities = Identities();
    if (expected.empty()) {
      EXPECT_TRUE(identities.empty());
    } else {
      EXPECT_EQ(identities, std::vector<std::string>{expected});
    }
  }
}

TEST_F(ScsiEnumTest, TheTestbedsNaaIdentityIsTheOneTheEnumerationReports) {
  SetDevices({Line(1, kNaa)});
  EXPECT_EQ(Identities(), std::vector<std::string>{SanLun_NaaId(kNaa, "VIRTUAL DISK")});
}

TEST_F(ScsiEnumTest, FilterLeavesOutEnumeratedDevicesButNeverTheExtraOnes) {
  SetDevices({Line(1, kNaa), Line(2, kOtherNaa)});
  ScsiEnum_AddExtraDevice("\\\\.\\PhysicalDrive2");
  ScsiEnum_AddExtraDevice("\\\\.\\PhysicalDrive9");  // no such device: left out
  ScsiEnum_AddExtraDevice("\\\\.\\PhysicalDrive1");
  LogRecorder log;
  // Extras first, the last probed first: drive 1 was added last, so it is probed last.
  EXPECT_EQ(Identities(), (std::vector<std::string>{
                              SanLun_NaaId(kNaa, "VIRTUAL DISK"),
                              SanLun_NaaId(kOtherNaa, "VIRTUAL DISK"),
                              SanLun_NaaId(kOtherNaa, "VIRTUAL DISK"),
                              SanLun_NaaId(kNaa, "VIRTUAL DISK"),
                          }));
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "ScsiEnumFilterDevice: filter not set, device \\\\?\\scsi#"));
  ScsiEnum_SetDeviceFilter(&FilterEverything);
  EXPECT_EQ(Identities(), (std::vector<std::string>{
                              SanLun_NaaId(kNaa, "VIRTUAL DISK"),
                              SanLun_NaaId(kOtherNaa, "VIRTUAL DISK"),
                          }));
  EXPECT_TRUE(AnyLineHolds(log.Lines(), " filtered"));
}

TEST_F(ScsiEnumTest, PathsToOneLunAreGroupedAndFoundByIdentityOrVolumeLessName) {
  SetDevices({Line(1, kNaa, "", 2, "FC", 0, 0, 0), Line(2, kNaa, "", 3, "FC", 0, 1, 0),
              Line(3, kOtherNaa), Plain(4, "product=VIRTUAL%20DISK serial=abc lun=3")});
  ASSERT_EQ(ScsiEnum_BuildDiskList(), 0u);
  ScsiDevicePaths *paths = ScsiEnum_GetDevicePaths(SanLun_NaaId(kNaa, "VIRTUAL DISK").c_str());
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(paths->pathCount, 2u);
  EXPECT_EQ(paths->volumes, nullptr);
  std::vector<uint32_t> targets;
  for (uint32_t i = 0; i < paths->pathCount; i++) {
    EXPECT_EQ(std::string(paths->paths[i].devicePath).rfind("\\\\?\\scsi#disk&ven_testbed", 0), 0u);
    targets.push_back(paths->paths[i].target);
  }
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<uint32_t>{0, 1}));
  ScsiEnum_FreeDevicePaths(&paths);
  EXPECT_EQ(paths, nullptr);

  struct Case {
    std::string name;
    bool found;
  } const kCases[] = {
      {std::string("SERIAL_NUM:616263") + kVirtualHex + "/3", true},  // numbers as numbers
      {std::string("SERIAL_NUM:616263") + kVirtualHex + "/00003", true},
      {std::string("SERIAL_NUM:616263") + kVirtualHex + "/4", false},
      {std::string("SERIAL_NUM:616263") + kVirtualHex, false},
      {std::string("SERIAL_NUM:616263") + kVirtualHex + "0/3", false},
      {SanLun_NaaId(kOtherNaa, "VIRTUAL DISK"), true},
      {SanLun_NaaId(kOtherNaa, "VIRTUAL DISK") + "/0", true},
      {"NAA:60", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ScsiDevicePaths *found = ScsiEnum_GetDevicePaths(c.name.c_str());
    EXPECT_EQ(found != nullptr, c.found);
    ScsiEnum_FreeDevicePaths(&found);
  }
  // The list is a snapshot: a device added later is not found until the list is built again.
  SetDevices({Line(5, kOtherNaa)});
  ScsiEnum_FreeDiskList();
  EXPECT_EQ(ScsiEnum_GetDevicePaths(SanLun_NaaId(kOtherNaa, "VIRTUAL DISK").c_str()), nullptr);
}

TEST_F(ScsiEnumTest, AdapterPortsCountByBusType) {
  SetDevices({"0 SATA", "1 SAS", "2 FC", "3 SATA", "5 SCSI"});
  EXPECT_EQ(ScsiEnum_GetAdapterPort(0), 1u);
  EXPECT_EQ(ScsiEnum_GetAdapterPort(1), 2u);
  EXPECT_EQ(ScsiEnum_GetAdapterPort(2), 5u);
  LogRecorder log;
  EXPECT_EQ(ScsiEnum_GetAdapterPort(3), 16u);
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "ScsiEnum_GetAdapterPort: scsi port \\\\.\\Scsi0: bus type is 11"));
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "ScsiEnum_GetAdapterPort: failed to open \\\\.\\Scsi4:, error 2"));
}

TEST_F(ScsiEnumTest, NodeNamesFollowTheBusTypesAddressRule) {
  SetDevices({Line(4, kNaa, "", 1, "SAS", 0, 2, 5), Line(7, kOtherNaa, "", 3, "SATA", 1, 0, 0),
              "0 SATA"});
  struct Case {
    uint32_t busType, adapter, bus, target, lun;
    const char *node;  // nullptr: none
  } const kCases[] = {
      {SCSI_ENUM_BUS_SCSI, 0, 0, 2, 5, "\\\\.\\PhysicalDrive4"},
      {SCSI_ENUM_BUS_SCSI, 0, 0, 2, 4, nullptr},
      {SCSI_ENUM_BUS_SCSI, 0, 1, 2, 5, nullptr},
      {SCSI_ENUM_BUS_SCSI, 1, 0, 2, 5, nullptr},  // beyond the adapters: port 16
      {SCSI_ENUM_BUS_SATA, 1, 9, 1, 9, "\\\\.\\PhysicalDrive7"},  // path id against the target
      {SCSI_ENUM_BUS_SATA, 0, 0, 1, 0, nullptr},                 // port 0 has no disk
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.busType << " " << c.adapter << " " << c.target);
    char *node = ScsiEnum_GetNodeNameByAddress(c.busType, c.adapter, c.bus, c.target, c.lun);
    EXPECT_EQ(node != nullptr ? std::string(node) : std::string(),
              c.node != nullptr ? std::string(c.node) : std::string());
    free(node);
  }
  char *node = ScsiEnum_GetNodeNameByDeviceName(
      SCSI_ENUM_BUS_SCSI, "\\\\?\\scsi#disk&ven_testbed&prod_virtual_disk#1&0&2&5&4#"
                          "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
  ASSERT_NE(node, nullptr);
  EXPECT_STREQ(node, "\\\\.\\PhysicalDrive4");
  free(node);
  EXPECT_EQ(ScsiEnum_GetNodeNameByDeviceName(SCSI_ENUM_BUS_SCSI, "\\\\.\\PhysicalDrive30"),
            nullptr);
}

TEST_F(ScsiEnumTest, RescanAndReleaseFindTheAdapterOfTheirBusType) {
  SetDevices({Line(4, kNaa, "", 1, "SAS", 0, 2, 5), Line(7, kOtherNaa, "", 3, "SATA", 1, 0, 0)});
  EXPECT_EQ(ScsiEnum_RescanAdapter(SCSI_ENUM_BUS_SCSI, 0), 0u);
  EXPECT_EQ(ScsiEnum_RescanAdapter(SCSI_ENUM_BUS_SCSI, 1), static_cast<uint32_t>(ERROR_NO_MORE_ITEMS));
  LogRecorder log;
  // The device's interface is in use: the adapter gets a property change instead.
  EXPECT_EQ(ScsiEnum_ReleaseDevice(SCSI_ENUM_BUS_SCSI, 0, 0, 2, 5), 0u);
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "ScsiEnum_ReleaseDevice: Found device to release"));
  EXPECT_TRUE(AnyLineHolds(log.Lines(), "DynLinkApi_SetupDiRemoveDeviceInterface failed. Error = 0xe000021b."));
  // Same port, target and LUN on another bus: not the device.
  EXPECT_EQ(ScsiEnum_ReleaseDevice(SCSI_ENUM_BUS_SCSI, 0, 1, 2, 5), static_cast<uint32_t>(ERROR_NO_MORE_ITEMS));
  // A SATA device is searched among the SATA adapters.
  EXPECT_EQ(ScsiEnum_ReleaseDevice(SCSI_ENUM_BUS_SATA, 0, 0, 1, 0), 0u);
}

}  // namespace

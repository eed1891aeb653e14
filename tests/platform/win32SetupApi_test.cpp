#include "win32/win32SetupApi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/stateDir.h"

namespace {

using GetClassDevsFn = HDEVINFO (*)(const GUID *, const char *, HWND, DWORD);
using DestroyFn = BOOL (*)(HDEVINFO);
using EnumInfoFn = BOOL (*)(HDEVINFO, DWORD, SP_DEVINFO_DATA *);
using EnumInterfacesFn = BOOL (*)(HDEVINFO, SP_DEVINFO_DATA *, const GUID *, DWORD,
                                  SP_DEVICE_INTERFACE_DATA *);
using DetailFn = BOOL (*)(HDEVINFO, SP_DEVICE_INTERFACE_DATA *, SP_DEVICE_INTERFACE_DETAIL_DATA_A *,
                          DWORD, DWORD *, SP_DEVINFO_DATA *);
using RemoveInterfaceFn = BOOL (*)(HDEVINFO, SP_DEVICE_INTERFACE_DATA *);
using SetParamsFn = BOOL (*)(HDEVINFO, SP_DEVINFO_DATA *, SP_CLASSINSTALL_HEADER *, DWORD);
using CallInstallerFn = BOOL (*)(DI_FUNCTION, HDEVINFO, SP_DEVINFO_DATA *);
using GuidsFromNameFn = BOOL (*)(const char *, GUID *, DWORD, DWORD *);
using RelativeFn = CONFIGRET (*)(DEVINST *, DEVINST, ULONG);
using DeviceIdFn = CONFIGRET (*)(DEVINST, char *, ULONG, ULONG);
using ReenumerateFn = CONFIGRET (*)(DEVINST, ULONG);

const char kDiskA[] = "SCSI\\DISK&VEN_KESTOR&PROD_LUN\\1&2&0&000000";
const char kDiskB[] = "SCSI\\DISK&VEN_KESTOR&PROD_LUN\\1&2&0&000100";
const char kDiskC[] = "SCSI\\DISK&VEN_KESTOR&PROD_SATA\\1&3&0&000000";

/* The stand-in's functions as the system reaches them: by name through the loader. */
class Win32SetupApiTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    setupApi_ = LoadLibraryExW(u"SETUPAPI.DLL", nullptr, 0);
    ASSERT_NE(setupApi_, nullptr);
  }

  template <class Fn>
  Fn Proc(const char *name) {
    FARPROC proc = GetProcAddress(setupApi_, name);
    EXPECT_NE(proc, nullptr) << name;
    return reinterpret_cast<Fn>(proc);
  }

  /* The class's present devices: the set, or INVALID_HANDLE_VALUE. */
  HDEVINFO ClassSet(const char *className) {
    GUID guid = {};
    DWORD count = 0;
    EXPECT_TRUE(Proc<GuidsFromNameFn>("SetupDiClassGuidsFromNameA")(className, &guid, 1, &count));
    EXPECT_EQ(count, 1u);
    return Proc<GetClassDevsFn>("SetupDiGetClassDevsA")(&guid, nullptr, nullptr, DIGCF_PRESENT);
  }

  std::vector<SP_DEVINFO_DATA> Members(HDEVINFO set) {
    std::vector<SP_DEVINFO_DATA> members;
    SP_DEVINFO_DATA data = {sizeof data, {}, 0, 0};
    while (
        Proc<EnumInfoFn>("SetupDiEnumDeviceInfo")(set, static_cast<DWORD>(members.size()), &data)) {
      members.push_back(data);
    }
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
    return members;
  }

  std::string DeviceId(DEVINST node) {
    char id[MAX_DEVICE_ID_LEN + 1];
    EXPECT_EQ(Proc<DeviceIdFn>("CM_Get_Device_IDA")(node, id, sizeof id, 0), CR_SUCCESS);
    return id;
  }

  void Destroy(HDEVINFO set) { EXPECT_TRUE(Proc<DestroyFn>("SetupDiDestroyDeviceInfoList")(set)); }

  HMODULE setupApi_ = nullptr;
};

TEST_F(Win32SetupApiTest, AnEmptyListHasNoAdaptersAndNoDisks) {
  HDEVINFO adapters = ClassSet("SCSIAdapter");
  ASSERT_NE(adapters, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(Members(adapters).empty());
  Destroy(adapters);

  HDEVINFO disks = Proc<GetClassDevsFn>("SetupDiGetClassDevsA")(
      &GUID_DEVINTERFACE_DISK, nullptr, nullptr,
      DIGCF_PRESENT | DIGCF_PROFILE | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(disks, INVALID_HANDLE_VALUE);
  SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
  EXPECT_FALSE(Proc<EnumInterfacesFn>("SetupDiEnumDeviceInterfaces")(
      disks, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  Destroy(disks);
  EXPECT_FALSE(Proc<DestroyFn>("SetupDiDestroyDeviceInfoList")(disks));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(Win32SetupApiTest, ClassNamesAndDllNames) {
  struct Case {
    const char *name;
    DWORD count;
  };
  const Case kCases[] = {{"SCSIAdapter", 1}, {"scsiadapter", 1}, {"HDC", 1}, {"Printer", 0}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    GUID guid = {};
    DWORD count = 7;
    EXPECT_TRUE(Proc<GuidsFromNameFn>("SetupDiClassGuidsFromNameA")(c.name, &guid, 1, &count));
    EXPECT_EQ(count, c.count);
  }
  DWORD count = 0;
  EXPECT_FALSE(Proc<GuidsFromNameFn>("SetupDiClassGuidsFromNameA")("HDC", nullptr, 0, &count));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(count, 1u);

  HMODULE cfgMgr = LoadLibraryExW(u"CfgMgr32", nullptr, 0);
  ASSERT_NE(cfgMgr, nullptr);
  EXPECT_EQ(GetProcAddress(cfgMgr, "CM_Get_Child"), GetProcAddress(setupApi_, "CM_Get_Child"));
  EXPECT_EQ(GetProcAddress(cfgMgr, "SetupDiGetClassDevsA"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
}

TEST_F(Win32SetupApiTest, AdaptersHaveTheirDisksAsChildren) {
  ASSERT_TRUE(StandIn_WriteState("devices", std::string("# port bus instance-id\n") + "2 SATA " +
                                                kDiskC + "\n0 SCSI " + kDiskA + " extra\n" +
                                                "1 SAS\n\n0 SCSI " + kDiskB + "\n"));
  HDEVINFO scsi = ClassSet("SCSIAdapter");
  std::vector<SP_DEVINFO_DATA> adapters = Members(scsi);
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(DeviceId(adapters[0].DevInst), "ROOT\\SCSIADAPTER\\0000");
  EXPECT_EQ(DeviceId(adapters[1].DevInst), "ROOT\\SCSIADAPTER\\0001");
  EXPECT_TRUE(adapters[0].ClassGuid == GUID_DEVCLASS_SCSIADAPTER);

  auto child = Proc<RelativeFn>("CM_Get_Child");
  auto sibling = Proc<RelativeFn>("CM_Get_Sibling");
  DEVINST disk = 0;
  ASSERT_EQ(child(&disk, adapters[0].DevInst, 0), CR_SUCCESS);
  EXPECT_EQ(DeviceId(disk), kDiskA);
  EXPECT_EQ(child(&disk, disk, 0), CR_NO_SUCH_DEVNODE);
  ASSERT_EQ(child(&disk, adapters[0].DevInst, 0), CR_SUCCESS);
  ASSERT_EQ(sibling(&disk, disk, 0), CR_SUCCESS);
  EXPECT_EQ(DeviceId(disk), kDiskB);
  EXPECT_EQ(sibling(&disk, disk, 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(child(&disk, adapters[1].DevInst, 0), CR_NO_SUCH_DEVNODE);
  EXPECT_EQ(Proc<ReenumerateFn>("CM_Reenumerate_DevNode")(adapters[1].DevInst, 0), CR_SUCCESS);
  Destroy(scsi);

  HDEVINFO hdc = ClassSet("HDC");
  std::vector<SP_DEVINFO_DATA> sata = Members(hdc);
  ASSERT_EQ(sata.size(), 1u);
  ASSERT_EQ(child(&disk, sata[0].DevInst, 0), CR_SUCCESS);
  EXPECT_EQ(DeviceId(disk), kDiskC);
  Destroy(hdc);
}

TEST_F(Win32SetupApiTest, DiskInterfaceDetailIsFetchedInTwoCalls) {
  ASSERT_TRUE(
      StandIn_WriteState("devices", std::string("0 SCSI ") + kDiskA + "\n0 SCSI " + kDiskB + "\n"));
  HDEVINFO set = Proc<GetClassDevsFn>("SetupDiGetClassDevsA")(
      &GUID_DEVINTERFACE_DISK, kDiskB, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  auto enumInterfaces = Proc<EnumInterfacesFn>("SetupDiEnumDeviceInterfaces");
  SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
  ASSERT_TRUE(enumInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
  EXPECT_EQ(data.Flags, SPINT_ACTIVE);
  EXPECT_FALSE(enumInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 1, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  ASSERT_TRUE(enumInterfaces(set, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));

  auto detail = Proc<DetailFn>("SetupDiGetDeviceInterfaceDetailA");
  const std::string path =
      "\\\\?\\scsi#disk&ven_kestor&prod_lun#1&2&0&000100#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
  DWORD required = 0;
  EXPECT_FALSE(detail(set, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_EQ(required, 4 + path.size() + 1);

  std::vector<uint64_t> storage(required / 8 + 1);
  auto *buffer = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A *>(storage.data());
  buffer->cbSize = 5;
  EXPECT_FALSE(detail(set, &data, buffer, required, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_USER_BUFFER);
  buffer->cbSize = sizeof *buffer;
  SP_DEVINFO_DATA owner = {sizeof owner, {}, 0, 0};
  ASSERT_TRUE(detail(set, &data, buffer, required, nullptr, &owner));
  EXPECT_EQ(buffer->DevicePath, path);
  EXPECT_EQ(DeviceId(owner.DevInst), kDiskB);
  Destroy(set);
}

TEST_F(Win32SetupApiTest, AnActiveInterfaceIsReleasedByAPropertyChange) {
  ASSERT_TRUE(StandIn_WriteState("devices", std::string("0 SCSI ") + kDiskA + "\n"));
  HDEVINFO disks = Proc<GetClassDevsFn>("SetupDiGetClassDevsA")(
      &GUID_DEVINTERFACE_DISK, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data = {sizeof data, {}, 0, 0};
  ASSERT_TRUE(Proc<EnumInterfacesFn>("SetupDiEnumDeviceInterfaces")(
      disks, nullptr, &GUID_DEVINTERFACE_DISK, 0, &data));
  EXPECT_FALSE(Proc<RemoveInterfaceFn>("SetupDiRemoveDeviceInterface")(disks, &data));
  EXPECT_EQ(GetLastError(), ERROR_DEVICE_INTERFACE_ACTIVE);
  Destroy(disks);

  HDEVINFO scsi = ClassSet("SCSIAdapter");
  std::vector<SP_DEVINFO_DATA> adapters = Members(scsi);
  ASSERT_EQ(adapters.size(), 1u);
  SP_PROPCHANGE_PARAMS change = {{sizeof(SP_CLASSINSTALL_HEADER), DIF_PROPERTYCHANGE},
                                 DICS_PROPCHANGE,
                                 DICS_FLAG_CONFIGSPECIFIC,
                                 0};
  auto setParams = Proc<SetParamsFn>("SetupDiSetClassInstallParamsA");
  EXPECT_FALSE(setParams(scsi, &adapters[0], &change.ClassInstallHeader, 8));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(setParams(scsi, &adapters[0], &change.ClassInstallHeader, sizeof change));
  auto callInstaller = Proc<CallInstallerFn>("SetupDiCallClassInstaller");
  EXPECT_TRUE(callInstaller(DIF_PROPERTYCHANGE, scsi, &adapters[0]));
  SP_DEVINFO_DATA stranger = adapters[0];
  stranger.DevInst += 0x100000;
  EXPECT_FALSE(callInstaller(DIF_PROPERTYCHANGE, scsi, &stranger));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_DEVINST);
  Destroy(scsi);
}

TEST_F(Win32SetupApiTest, EachEnumerationReadsTheListAfresh) {
  ASSERT_TRUE(StandIn_WriteState("devices", "0 SCSI\n"));
  HDEVINFO scsi = ClassSet("SCSIAdapter");
  std::vector<SP_DEVINFO_DATA> adapters = Members(scsi);
  ASSERT_EQ(adapters.size(), 1u);
  DEVINST disk = 0;
  auto child = Proc<RelativeFn>("CM_Get_Child");
  EXPECT_EQ(child(&disk, adapters[0].DevInst, 0), CR_NO_SUCH_DEVNODE);

  ASSERT_TRUE(StandIn_WriteState("devices", std::string("0 SCSI ") + kDiskA + "\n"));
  ASSERT_EQ(child(&disk, adapters[0].DevInst, 0), CR_SUCCESS);
  char id[8];
  EXPECT_EQ(Proc<DeviceIdFn>("CM_Get_Device_IDA")(disk, id, sizeof id, 0), CR_BUFFER_SMALL);

  ASSERT_TRUE(StandIn_RemoveState("devices"));
  EXPECT_EQ(Proc<DeviceIdFn>("CM_Get_Device_IDA")(disk, id, sizeof id, 0), CR_INVALID_DEVNODE);
  EXPECT_EQ(Proc<ReenumerateFn>("CM_Reenumerate_DevNode")(adapters[0].DevInst, 0),
            CR_INVALID_DEVNODE);
  Destroy(scsi);
}

}  // namespace

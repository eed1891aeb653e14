#include "misc/dynLinkApi.h"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "misc/win32u.h"
#include "support/stateDir.h"

/* The loads and frees of the module under test, counted at the link (-Wl,--wrap). */
namespace {
std::mutex countsLock;
std::map<std::string, int> loads;
int frees = 0;
}  // namespace

extern "C" {
HMODULE __real__Z18Win32U_LoadLibraryPKc(const char *path);
BOOL __real__Z11FreeLibraryP9ModuleTag(HMODULE module);

HMODULE __wrap__Z18Win32U_LoadLibraryPKc(const char *path) {
  {
    std::lock_guard<std::mutex> guard(countsLock);
    loads[path]++;
  }
  return __real__Z18Win32U_LoadLibraryPKc(path);
}

BOOL __wrap__Z11FreeLibraryP9ModuleTag(HMODULE module) {
  {
    std::lock_guard<std::mutex> guard(countsLock);
    frees++;
  }
  return __real__Z11FreeLibraryP9ModuleTag(module);
}
}

namespace {

int Loads(const std::string &dll) {
  std::lock_guard<std::mutex> guard(countsLock);
  return loads[dll];
}

class DynLinkApiTest : public StateDirTest {};

TEST_F(DynLinkApiTest, EachDllIsLoadedOnceAndEachFunctionLookedUpOnce) {
  HDEVINFO set =
      DynLinkApi_SetupDiGetClassDevs(&GUID_DEVCLASS_SCSIADAPTER, nullptr, nullptr, DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Loads("setupapi.dll"), 1);
  SP_DEVINFO_DATA adapter = {sizeof adapter, {}, 0, 0};
  EXPECT_FALSE(DynLinkApi_SetupDiEnumDeviceInfo(set, 0, &adapter));  // an empty device list
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  DynLinkApi_SetupDiDestroyDeviceInfoList(set);

  DEVINST child = 0;
  EXPECT_EQ(DynLinkApi_CM_Get_Child(&child, 0x10000, 0), CR_INVALID_DEVNODE);
  EXPECT_EQ(Loads("setupapi.dll"), 1);

  // Looked up once: turning the function off afterwards changes nothing.
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "setupapi!SetupDiGetClassDevsA\n"));
  set = DynLinkApi_SetupDiGetClassDevs(&GUID_DEVCLASS_SCSIADAPTER, nullptr, nullptr, 0);
  EXPECT_NE(set, INVALID_HANDLE_VALUE);
  DynLinkApi_SetupDiDestroyDeviceInfoList(set);
  EXPECT_EQ(Loads("setupapi.dll"), 1);
  EXPECT_EQ(frees, 0);
}

TEST_F(DynLinkApiTest, AMissingDllIsTriedOnlyOnce) {
  for (int call = 0; call < 3; call++) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(DynLinkApi_Resolve(DYNLINK_UpdateDriverForPlugAndPlayDevices), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  EXPECT_EQ(Loads("newdev.dll"), 1);
}

TEST_F(DynLinkApiTest, UnboundCallThroughsReportFailureWithoutCallingAnything) {
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "setupapi.dll\n"));
  DEVINST node = 7;
  char id[MAX_DEVICE_ID_LEN + 1];
  GUID guid;
  DWORD count = 0;
  SP_DEVINFO_DATA info = {sizeof info, {}, 0, 0};
  SP_DEVICE_INTERFACE_DATA face = {sizeof face, {}, 0, 0};
  SP_CLASSINSTALL_HEADER header = {sizeof header, DIF_PROPERTYCHANGE};
  struct Case {
    const char *name;
    std::function<bool()> fails;
  };
  const Case kCases[] = {
      {"SetupDiGetClassDevs",
       [&] {
         return DynLinkApi_SetupDiGetClassDevs(&GUID_DEVINTERFACE_DISK, nullptr, nullptr,
                                               DIGCF_DEVICEINTERFACE) == INVALID_HANDLE_VALUE;
       }},
      {"SetupDiDestroyDeviceInfoList",
       [&] {
         DynLinkApi_SetupDiDestroyDeviceInfoList(nullptr);
         return true;
       }},
      {"SetupDiEnumDeviceInfo",
       [&] { return !DynLinkApi_SetupDiEnumDeviceInfo(nullptr, 0, &info); }},
      {"SetupDiRemoveDeviceInterface",
       [&] { return !DynLinkApi_SetupDiRemoveDeviceInterface(nullptr, &face); }},
      {"SetupDiSetClassInstallParams",
       [&] { return !DynLinkApi_SetupDiSetClassInstallParams(nullptr, &info, &header, 8); }},
      {"SetupDiCallClassInstaller",
       [&] { return !DynLinkApi_SetupDiCallClassInstaller(DIF_PROPERTYCHANGE, nullptr, &info); }},
      {"SetupDiClassGuidsFromName",
       [&] { return !DynLinkApi_SetupDiClassGuidsFromName("HDC", &guid, 1, &count); }},
      {"SetupDiGetDeviceInterfaceDetail",
       [&] {
         return !DynLinkApi_SetupDiGetDeviceInterfaceDetail(nullptr, &face, nullptr, 0, &count,
                                                            nullptr);
       }},
      {"SetupDiEnumDeviceInterfaces",
       [&] {
         return !DynLinkApi_SetupDiEnumDeviceInterfaces(nullptr, nullptr, &GUID_DEVINTERFACE_DISK,
                                                        0, &face);
       }},
      // The success code of the device tree is 0: an unbound function must not return it.
      {"CM_Get_Child",
       [&] { return DynLinkApi_CM_Get_Child(&node, 0x10000, 0) == CR_CALL_NOT_IMPLEMENTED; }},
      {"CM_Get_Device_ID",
       [&] {
         return DynLinkApi_CM_Get_Device_ID(0x10000, id, sizeof id, 0) == CR_CALL_NOT_IMPLEMENTED;
       }},
      {"CM_Get_Sibling",
       [&] { return DynLinkApi_CM_Get_Sibling(&node, 0x10001, 0) == CR_CALL_NOT_IMPLEMENTED; }},
      {"CM_Reenumerate_DevNode",
       [&] { return DynLinkApi_CM_Reenumerate_DevNode(0x10000, 0) == CR_CALL_NOT_IMPLEMENTED; }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    SetLastError(ERROR_SUCCESS);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  }
  EXPECT_EQ(node, 7u);  // outputs stay as they were
  EXPECT_EQ(Loads("setupapi.dll"), 1);

  // Never retried: the DLL coming back later does not bind anything.
  ASSERT_TRUE(StandIn_RemoveState("dlls.off"));
  EXPECT_EQ(DynLinkApi_CM_Get_Child(&node, 0x10000, 0), CR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(Loads("setupapi.dll"), 1);
}

TEST_F(DynLinkApiTest, AMissingFunctionFailsAloneAndStaysMissing) {
  ASSERT_TRUE(StandIn_WriteState("dlls.off", "setupapi!CM_Get_Child\n"));
  DEVINST node = 7;
  EXPECT_EQ(DynLinkApi_CM_Get_Child(&node, 0x10000, 0), CR_CALL_NOT_IMPLEMENTED);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_EQ(DynLinkApi_CM_Get_Sibling(&node, 0x10000, 0), CR_INVALID_DEVNODE);
  ASSERT_TRUE(StandIn_RemoveState("dlls.off"));
  EXPECT_EQ(DynLinkApi_CM_Get_Child(&node, 0x10000, 0), CR_CALL_NOT_IMPLEMENTED);
}

TEST_F(DynLinkApiTest, ConcurrentFirstCallsPublishOneFunctionAndFreeTheLosersDll) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<FARPROC> found(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      found[i] = DynLinkApi_Resolve(DYNLINK_CM_Get_Sibling);
    });
  }
  for (std::thread &t : threads) {
    t.join();
  }
  ASSERT_NE(found[0], nullptr);
  for (FARPROC f : found) {
    EXPECT_EQ(f, found[0]);
  }
  EXPECT_EQ(found[0], GetProcAddress(GetModuleHandleW(u"setupapi"), "CM_Get_Sibling"));
  EXPECT_EQ(Loads("setupapi.dll"), frees + 1);
}

TEST(DynLinkApiDeathTest, AnEntryOutsideTheTableStopsTheProcess) {
  EXPECT_DEATH(DynLinkApi_Resolve(DYNLINK_ENTRY_COUNT), "VERIFY lib/misc/dynLinkApi");
}

}  // namespace

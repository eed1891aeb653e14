/* Windows functions bound by name on first use. */
#include "misc/dynLinkApi.h"

#include <atomic>

#include "misc/win32u.h"
#include "public/verify.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

/* The value of a cache slot that has not been decided yet; 0 means "unavailable". */
constexpr uintptr_t kNotTried = UINTPTR_MAX;

enum DllIndex : uint32_t {
  kKernel32 = 0,
  kSetupApi = 1,
  kNewDev = 2,
  kMsi = 3,
  kAdvapi32 = 4,
  kActiveDs = 5,
  kNetApi32 = 6,
  kSecur32 = 7,
  kShlwapi = 8,
};

struct DllRow {
  const char *name;
  std::atomic<uintptr_t> module{kNotTried};
};

DllRow dlls[] = {
    {"kernel32.dll"}, {"setupapi.dll"}, {"newdev.dll"},  {"Msi.dll"},     {"Advapi32.dll"},
    {"ActiveDS.dll"}, {"Netapi32.dll"}, {"Secur32.dll"}, {"shlwapi.dll"},
};

struct EntryRow {
  uint32_t number;
  uint32_t dll;
  const char *boundName;
  const char *wideName;  // for reference only; never bound
  std::atomic<uintptr_t> function{kNotTried};
};

EntryRow entries[] = {
    {0, kSetupApi, "SetupDiGetClassDevsA", "SetupDiGetClassDevsW"},
    {1, kSetupApi, "SetupDiDestroyDeviceInfoList", "SetupDiDestroyDeviceInfoList"},
    {2, kSetupApi, "SetupDiEnumDeviceInfo", "SetupDiEnumDeviceInfo"},
    {3, kSetupApi, "SetupDiRemoveDevice", "SetupDiRemoveDevice"},
    {4, kSetupApi, "SetupDiRemoveDeviceInterface", "SetupDiRemoveDeviceInterface"},
    {5, kSetupApi, "SetupDiSetClassInstallParamsA", "SetupDiSetClassInstallParamsW"},
    {6, kSetupApi, "SetupDiCallClassInstaller", "SetupDiCallClassInstaller"},
    {7, kSetupApi, "SetupDiClassGuidsFromNameA", "SetupDiClassGuidsFromNameW"},
    {8, kSetupApi, "SetupDiGetDeviceInterfaceDetailA", "SetupDiGetDeviceInterfaceDetailW"},
    {9, kSetupApi, "SetupDiEnumDeviceInterfaces", "SetupDiEnumDeviceInterfaces"},
    {10, kKernel32, "SetVolumeMountPointA", "SetVolumeMountPointW"},
    {11, kKernel32, "DeleteVolumeMountPointA", "DeleteVolumeMountPointW"},
    {12, kKernel32, "GetVolumeNameForVolumeMountPointA", "GetVolumeNameForVolumeMountPointW"},
    {13, kKernel32, "GetVolumePathNameA", "GetVolumePathNameW"},
    {14, kKernel32, "GetVolumePathNamesForVolumeNameA", "GetVolumePathNamesForVolumeNameW"},
    {15, kKernel32, "SetFilePointerEx", "SetFilePointerEx"},
    {16, kNewDev, "UpdateDriverForPlugAndPlayDevicesA", "UpdateDriverForPlugAndPlayDevicesW"},
    {17, kMsi, "MsiDatabaseOpenViewA", "MsiDatabaseOpenViewW"},
    {18, kMsi, "MsiViewExecute", "MsiViewExecute"},
    {19, kMsi, "MsiViewFetch", "MsiViewFetch"},
    {20, kMsi, "MsiRecordReadStream", "MsiRecordReadStream"},
    {21, kMsi, "MsiCloseHandle", "MsiCloseHandle"},
    {22, kMsi, "MsiViewClose", "MsiViewClose"},
    {23, kMsi, "MsiGetActiveDatabase", "MsiGetActiveDatabase"},
    {24, kMsi, "MsiGetPropertyA", "MsiGetPropertyW"},
    {25, kMsi, "MsiSetPropertyA", "MsiSetPropertyW"},
    {26, kKernel32, "FindFirstVolumeA", "FindFirstVolumeW"},
    {27, kKernel32, "FindNextVolumeA", "FindNextVolumeW"},
    {28, kKernel32, "FindVolumeClose", "FindVolumeClose"},
    {29, kKernel32, "GetSystemFirmwareTable", "GetSystemFirmwareTable"},
    {30, kAdvapi32, "RegisterServiceCtrlHandlerExA", "RegisterServiceCtrlHandlerExW"},
    {31, kAdvapi32, "RegisterDeviceNotificationA", "RegisterDeviceNotificationW"},
    {32, kAdvapi32, "UnregisterDeviceNotification", "UnregisterDeviceNotification"},
    {33, kSetupApi, "CM_Get_Child", "CM_Get_Child"},
    {34, kSetupApi, "CM_Get_Device_IDA", "CM_Get_Device_IDW"},
    {35, kSetupApi, "CM_Get_Sibling", "CM_Get_Sibling"},
    {36, kSetupApi, "CM_Reenumerate_DevNode", "CM_Reenumerate_DevNode"},
    {37, kSetupApi, "CM_Query_And_Remove_SubTreeA", "CM_Query_And_Remove_SubTreeW"},
    {38, kSetupApi, "CM_Request_Device_EjectA", "CM_Request_Device_EjectW"},
    {39, kSetupApi, "SetupDiCreateDeviceInfoList", "SetupDiCreateDeviceInfoList"},
    {40, kSetupApi, "SetupDiOpenDeviceInterfaceA", "SetupDiOpenDeviceInterfaceW"},
    {41, kSetupApi, "SetupDiGetDeviceRegistryPropertyA", "SetupDiGetDeviceRegistryPropertyW"},
    {42, kSetupApi, "SetupDiDestroyDeviceInfoList", "SetupDiDestroyDeviceInfoList"},
    {43, kAdvapi32, "CheckTokenMembership", "CheckTokenMembership"},
    {44, kSecur32, "GetUserNameExW", "GetUserNameExW"},
    {45, kActiveDs, "ADsOpenObject", "ADsOpenObject"},
    {46, kNetApi32, "DsEnumerateDomainTrustsA", "DsEnumerateDomainTrustsW"},
    {47, kActiveDs, "ADsGetLastError", "ADsGetLastError"},
    {48, kActiveDs, "ADsEnumerateNext", "ADsEnumerateNext"},
    {49, kActiveDs, "ADsBuildVarArrayStr", "ADsBuildVarArrayStr"},
    {50, kShlwapi, "SHDeleteKeyA", "SHDeleteKeyW"},
};

static_assert(sizeof entries / sizeof entries[0] == DYNLINK_ENTRY_COUNT);

/* The DLL's module, loaded on the first call; NULL when it could not be loaded. */
HMODULE LoadOnce(DllRow &row) {
  uintptr_t published = row.module.load(std::memory_order_acquire);
  if (published != kNotTried) {
    return reinterpret_cast<HMODULE>(published);
  }
  HMODULE module = Win32U_LoadLibrary(row.name);
  if (row.module.compare_exchange_strong(published, reinterpret_cast<uintptr_t>(module),
                                         std::memory_order_acq_rel)) {
    return module;
  }
  if (module != nullptr) {
    DWORD error = GetLastError();
    FreeLibrary(module);
    SetLastError(error);
  }
  return reinterpret_cast<HMODULE>(published);
}

/*
 * Calls the entry's function with the call-through's own arguments, whose types are the Windows
 * function's; `unbound` is the result when it cannot be bound.
 */
template <class Result, class... Args>
Result CallThrough(uint32_t entry, Result unbound, Args... args) {
  auto function = reinterpret_cast<Result (*)(Args...)>(DynLinkApi_Resolve(entry));
  return function != nullptr ? function(args...) : unbound;
}

}  // namespace

FARPROC DynLinkApi_Resolve(uint32_t entry) {
  VERIFY(entry < DYNLINK_ENTRY_COUNT);
  EntryRow &row = entries[entry];
  VERIFY(row.number == entry);
  uintptr_t published = row.function.load(std::memory_order_acquire);
  if (published == kNotTried) {
    HMODULE module = LoadOnce(dlls[row.dll]);
    FARPROC found = module != nullptr ? GetProcAddress(module, row.boundName) : nullptr;
    uintptr_t value = reinterpret_cast<uintptr_t>(found);
    // A thread that lost the race takes the value the winner published.
    published = row.function.compare_exchange_strong(published, value, std::memory_order_acq_rel)
                    ? value
                    : published;
  }
  if (published == 0) {
    SetLastError(ERROR_PROC_NOT_FOUND);
  }
  return reinterpret_cast<FARPROC>(published);
}

HDEVINFO DynLinkApi_SetupDiGetClassDevs(const GUID *classGuid, const char *enumerator, HWND parent,
                                        DWORD flags) {
  return CallThrough<HDEVINFO>(DYNLINK_SetupDiGetClassDevs, INVALID_HANDLE_VALUE, classGuid,
                               enumerator, parent, flags);
}

void DynLinkApi_SetupDiDestroyDeviceInfoList(HDEVINFO set) {
  CallThrough<BOOL>(DYNLINK_SetupDiDestroyDeviceInfoList, FALSE, set);
}

BOOL DynLinkApi_SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA *data) {
  return CallThrough<BOOL>(DYNLINK_SetupDiEnumDeviceInfo, FALSE, set, index, data);
}

BOOL DynLinkApi_SetupDiRemoveDeviceInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *data) {
  return CallThrough<BOOL>(DYNLINK_SetupDiRemoveDeviceInterface, FALSE, set, data);
}

BOOL DynLinkApi_SetupDiSetClassInstallParams(HDEVINFO set, SP_DEVINFO_DATA *data,
                                             SP_CLASSINSTALL_HEADER *params, DWORD size) {
  return CallThrough<BOOL>(DYNLINK_SetupDiSetClassInstallParams, FALSE, set, data, params, size);
}

BOOL DynLinkApi_SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set,
                                          SP_DEVINFO_DATA *data) {
  return CallThrough<BOOL>(DYNLINK_SetupDiCallClassInstaller, FALSE, function, set, data);
}

BOOL DynLinkApi_SetupDiClassGuidsFromName(const char *className, GUID *guids, DWORD size,
                                          DWORD *required) {
  return CallThrough<BOOL>(DYNLINK_SetupDiClassGuidsFromName, FALSE, className, guids, size,
                           required);
}

BOOL DynLinkApi_SetupDiGetDeviceInterfaceDetail(HDEVINFO set,
                                                SP_DEVICE_INTERFACE_DATA *interfaceData,
                                                SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail,
                                                DWORD size, DWORD *required,
                                                SP_DEVINFO_DATA *infoData) {
  return CallThrough<BOOL>(DYNLINK_SetupDiGetDeviceInterfaceDetail, FALSE, set, interfaceData,
                           detail, size, required, infoData);
}

BOOL DynLinkApi_SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA *infoData,
                                            const GUID *interfaceGuid, DWORD index,
                                            SP_DEVICE_INTERFACE_DATA *data) {
  return CallThrough<BOOL>(DYNLINK_SetupDiEnumDeviceInterfaces, FALSE, set, infoData, interfaceGuid,
                           index, data);
}

/* The configuration-manager functions report success as 0, so an unbound one must not. */

CONFIGRET DynLinkApi_CM_Get_Child(DEVINST *child, DEVINST node, ULONG flags) {
  return CallThrough<CONFIGRET>(DYNLINK_CM_Get_Child, CR_CALL_NOT_IMPLEMENTED, child, node, flags);
}

CONFIGRET DynLinkApi_CM_Get_Device_ID(DEVINST node, char *buffer, ULONG length, ULONG flags) {
  return CallThrough<CONFIGRET>(DYNLINK_CM_Get_Device_ID, CR_CALL_NOT_IMPLEMENTED, node, buffer,
                                length, flags);
}

CONFIGRET DynLinkApi_CM_Get_Sibling(DEVINST *sibling, DEVINST node, ULONG flags) {
  return CallThrough<CONFIGRET>(DYNLINK_CM_Get_Sibling, CR_CALL_NOT_IMPLEMENTED, sibling, node,
                                flags);
}

CONFIGRET DynLinkApi_CM_Reenumerate_DevNode(DEVINST node, ULONG flags) {
  return CallThrough<CONFIGRET>(DYNLINK_CM_Reenumerate_DevNode, CR_CALL_NOT_IMPLEMENTED, node,
                                flags);
}

/*
 * Windows functions bound by name on first use, so that the library loads where their DLL is
 * missing and pays for the load only when a function is needed.
 *
 * A fixed table gives each function a number, its DLL and its exported name (the ANSI variant
 * where Windows has two). Each DLL is loaded at most once and each function looked up at most
 * once per process; the results, failures included, are kept for the life of the process and
 * never retried. Every cache slot moves once from "not tried" to its final value by
 * compare-and-swap, so no lock is taken: concurrent first calls may both load, and the loser
 * frees its own handle. DLLs are never unloaded.
 *
 * The call-through functions take the Windows function's arguments and return its result. When
 * the function cannot be bound they call nothing, leave the last error ERROR_PROC_NOT_FOUND and
 * return the function's failure value: FALSE, INVALID_HANDLE_VALUE for
 * DynLinkApi_SetupDiGetClassDevs, and CR_CALL_NOT_IMPLEMENTED for the configuration-manager
 * functions, whose success code is 0.
 */
#pragma once

#include <cstdint>

#include "win32/win32Loader.h"
#include "win32/win32SetupApi.h"

/* The table's entry numbers. */
enum DynLinkApiEntry : uint32_t {
  DYNLINK_SetupDiGetClassDevs = 0,
  DYNLINK_SetupDiDestroyDeviceInfoList = 1,
  DYNLINK_SetupDiEnumDeviceInfo = 2,
  DYNLINK_SetupDiRemoveDevice = 3,
  DYNLINK_SetupDiRemoveDeviceInterface = 4,
  DYNLINK_SetupDiSetClassInstallParams = 5,
  DYNLINK_SetupDiCallClassInstaller = 6,
  DYNLINK_SetupDiClassGuidsFromName = 7,
  DYNLINK_SetupDiGetDeviceInterfaceDetail = 8,
  DYNLINK_SetupDiEnumDeviceInterfaces = 9,
  DYNLINK_SetVolumeMountPoint = 10,
  DYNLINK_DeleteVolumeMountPoint = 11,
  DYNLINK_GetVolumeNameForVolumeMountPoint = 12,
  DYNLINK_GetVolumePathName = 13,
  DYNLINK_GetVolumePathNamesForVolumeName = 14,
  DYNLINK_SetFilePointerEx = 15,
  DYNLINK_UpdateDriverForPlugAndPlayDevices = 16,
  DYNLINK_MsiDatabaseOpenView = 17,
  DYNLINK_MsiViewExecute = 18,
  DYNLINK_MsiViewFetch = 19,
  DYNLINK_MsiRecordReadStream = 20,
  DYNLINK_MsiCloseHandle = 21,
  DYNLINK_MsiViewClose = 22,
  DYNLINK_MsiGetActiveDatabase = 23,
  DYNLINK_MsiGetProperty = 24,
  DYNLINK_MsiSetProperty = 25,
  DYNLINK_FindFirstVolume = 26,
  DYNLINK_FindNextVolume = 27,
  DYNLINK_FindVolumeClose = 28,
  DYNLINK_GetSystemFirmwareTable = 29,
  DYNLINK_RegisterServiceCtrlHandlerEx = 30,
  DYNLINK_RegisterDeviceNotification = 31,
  DYNLINK_UnregisterDeviceNotification = 32,
  DYNLINK_CM_Get_Child = 33,
  DYNLINK_CM_Get_Device_ID = 34,
  DYNLINK_CM_Get_Sibling = 35,
  DYNLINK_CM_Reenumerate_DevNode = 36,
  DYNLINK_CM_Query_And_Remove_SubTree = 37,
  DYNLINK_CM_Request_Device_Eject = 38,
  DYNLINK_SetupDiCreateDeviceInfoList = 39,
  DYNLINK_SetupDiOpenDeviceInterface = 40,
  DYNLINK_SetupDiGetDeviceRegistryProperty = 41,
  DYNLINK_SetupDiDestroyDeviceInfoList2 = 42,
  DYNLINK_CheckTokenMembership = 43,
  DYNLINK_GetUserNameEx = 44,
  DYNLINK_ADsOpenObject = 45,
  DYNLINK_DsEnumerateDomainTrusts = 46,
  DYNLINK_ADsGetLastError = 47,
  DYNLINK_ADsEnumerateNext = 48,
  DYNLINK_ADsBuildVarArrayStr = 49,
  DYNLINK_SHDeleteKey = 50,
  DYNLINK_ENTRY_COUNT = 51,
};

/* The function of an entry, or NULL (the last error then ERROR_PROC_NOT_FOUND). */
FARPROC DynLinkApi_Resolve(uint32_t entry);

HDEVINFO DynLinkApi_SetupDiGetClassDevs(const GUID *classGuid, const char *enumerator, HWND parent,
                                        DWORD flags);
void DynLinkApi_SetupDiDestroyDeviceInfoList(HDEVINFO set);
BOOL DynLinkApi_SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, SP_DEVINFO_DATA *data);
BOOL DynLinkApi_SetupDiRemoveDeviceInterface(HDEVINFO set, SP_DEVICE_INTERFACE_DATA *data);
BOOL DynLinkApi_SetupDiSetClassInstallParams(HDEVINFO set, SP_DEVINFO_DATA *data,
                                             SP_CLASSINSTALL_HEADER *params, DWORD size);
BOOL DynLinkApi_SetupDiCallClassInstaller(DI_FUNCTION function, HDEVINFO set,
                                          SP_DEVINFO_DATA *data);
BOOL DynLinkApi_SetupDiClassGuidsFromName(const char *className, GUID *guids, DWORD size,
                                          DWORD *required);
BOOL DynLinkApi_SetupDiGetDeviceInterfaceDetail(HDEVINFO set,
                                                SP_DEVICE_INTERFACE_DATA *interfaceData,
                                                SP_DEVICE_INTERFACE_DETAIL_DATA_A *detail,
                                                DWORD size, DWORD *required,
                                                SP_DEVINFO_DATA *infoData);
BOOL DynLinkApi_SetupDiEnumDeviceInterfaces(HDEVINFO set, SP_DEVINFO_DATA *infoData,
                                            const GUID *interfaceGuid, DWORD index,
                                            SP_DEVICE_INTERFACE_DATA *data);
CONFIGRET DynLinkApi_CM_Get_Child(DEVINST *child, DEVINST node, ULONG flags);
CONFIGRET DynLinkApi_CM_Get_Device_ID(DEVINST node, char *buffer, ULONG length, ULONG flags);
CONFIGRET DynLinkApi_CM_Get_Sibling(DEVINST *sibling, DEVINST node, ULONG flags);
CONFIGRET DynLinkApi_CM_Reenumerate_DevNode(DEVINST node, ULONG flags);

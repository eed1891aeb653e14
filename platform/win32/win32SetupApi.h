/*
 * Device setup and the configuration-manager tree of the Win32 stand-in, over a simulated list of
 * SCSI disks. The functions are reached only by name through the loader ("setupapi.dll" exports
 * the SetupDi* and CM_* functions, "cfgmgr32.dll" the CM_* ones), so this header holds their
 * types, constants and export lists, not the functions.
 *
 * The list is the state file "devices", re-read at each enumeration (a missing file is an empty
 * list). One line per disk, fields separated by blanks:
 *
 *     PORT BUS INSTANCE-ID [FIELDS...]
 *
 * PORT is the number N of the adapter "\\.\ScsiN:", BUS its bus type (SCSI, SAS, FC or SATA),
 * INSTANCE-ID the disk's device instance id (for example SCSI\DISK&VEN_X&PROD_Y\1&2&0&000100).
 * A line "PORT BUS" alone is an adapter without disks. Lines starting with '#' and blank lines
 * are skipped. Further fields of a disk line are words "KEY=VALUE" (unknown keys are ignored):
 *
 *     drive=N      the disk is the raw device \\.\PhysicalDriveN
 *     file=PATH    its backing file, a host path (a LUN of the testbed, a test's file)
 *     sector=N     its bytes per sector (default 512)
 *     ide          a mark: the disk sits on an IDE channel and answers the ATA identify request
 *     nolength     a mark: the disk refuses the length request (IOCTL_DISK_GET_LENGTH_INFO fails
 *                  with ERROR_INVALID_FUNCTION) and answers every other one, as some drivers do
 *     appear=N     the disk is not present until its adapter has been re-enumerated N more times
 *                  (CM_Reenumerate_DevNode counts the line down); "appear=never" keeps it absent
 *
 * A disk with a drive number and a backing file opens as "\\.\PhysicalDriveN",
 * "\\.\Global\PhysicalDriveN" (ignoring case) or its interface path: CreateFileW opens the
 * backing file with the share and no-buffering rules of files, the no-buffering check in the
 * disk's sectors. DeviceIoControl on it answers IOCTL_DISK_GET_DRIVE_GEOMETRY
 * (255 heads, 63 sectors per track, cylinders from the length), IOCTL_DISK_GET_LENGTH_INFO (the
 * backing file's length, unless "nolength"), IOCTL_STORAGE_GET_DEVICE_NUMBER (FILE_DEVICE_DISK,
 * the drive number, partition 0) and, for an "ide" disk, SMART_RCV_DRIVE_DATA with the identify
 * command; other requests fail with ERROR_INVALID_FUNCTION (win32Disk.h). Faults of the "faults" state file
 * (win32File.h) name a disk by any of its names.
 *
 * Adapters are ordered by port: SATA adapters form the class "HDC", the others "SCSIAdapter";
 * an adapter's instance id is ROOT\SCSIADAPTER\NNNN (the port, four digits). The disks of a port
 * are the children of its adapter in the order of their lines, each with one disk interface whose
 * path is "\\?\" and the instance id in lower case with '\' as '#', then
 * "#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}". A device node number names the port and the disk's
 * place, so it stays valid while the list keeps that place.
 *
 * A disk's interface is in use while the disk is present: removing it fails with
 * ERROR_DEVICE_INTERFACE_ACTIVE. A property change sent to a device succeeds and changes nothing,
 * since every enumeration reads the list afresh. A device information set belongs to one caller.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/win32.h"
#include "win32/win32Environment.h"
#include "win32/win32Loader.h"

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};

inline bool operator==(const GUID &a, const GUID &b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         __builtin_memcmp(a.Data4, b.Data4, sizeof a.Data4) == 0;
}

constexpr GUID GUID_DEVCLASS_SCSIADAPTER = {
    0x4d36e97b, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID GUID_DEVCLASS_HDC = {
    0x4d36e96a, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID GUID_DEVCLASS_DISKDRIVE = {
    0x4d36e967, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};
constexpr GUID GUID_DEVINTERFACE_DISK = {
    0x53f56307, 0xb6bf, 0x11d0, {0x94, 0xf2, 0x00, 0xa0, 0xc9, 0x1e, 0xfb, 0x8b}};

using HDEVINFO = void *;
using DEVINST = DWORD;
using CONFIGRET = DWORD;
using DI_FUNCTION = DWORD;

struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  uintptr_t Reserved;
};

struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  uintptr_t Reserved;
};

struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
  DWORD cbSize;
  char DevicePath[1];
};

struct SP_CLASSINSTALL_HEADER {
  DWORD cbSize;
  DI_FUNCTION InstallFunction;
};

struct SP_PROPCHANGE_PARAMS {
  SP_CLASSINSTALL_HEADER ClassInstallHeader;
  DWORD StateChange;
  DWORD Scope;
  DWORD HwProfile;
};

/* SetupDiGetClassDevs flags. */
constexpr DWORD DIGCF_PRESENT = 0x02;
constexpr DWORD DIGCF_PROFILE = 0x08;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;

/* SP_DEVICE_INTERFACE_DATA flags. */
constexpr DWORD SPINT_ACTIVE = 0x1;

constexpr DI_FUNCTION DIF_PROPERTYCHANGE = 0x12;
constexpr DWORD DICS_PROPCHANGE = 3;
constexpr DWORD DICS_FLAG_CONFIGSPECIFIC = 2;

/* Errors of device setup. */
constexpr DWORD ERROR_DI_DO_DEFAULT = 0xE000020E;
constexpr DWORD ERROR_DEVICE_INTERFACE_ACTIVE = 0xE000021B;
constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;

/* Configuration-manager results. */
constexpr CONFIGRET CR_SUCCESS = 0x00;
constexpr CONFIGRET CR_INVALID_POINTER = 0x03;
constexpr CONFIGRET CR_INVALID_FLAG = 0x04;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x05;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0x0D;
constexpr CONFIGRET CR_BUFFER_SMALL = 0x1A;
constexpr CONFIGRET CR_CALL_NOT_IMPLEMENTED = 0x34;

/* Device instance ids are at most this long, without the NUL. */
constexpr size_t MAX_DEVICE_ID_LEN = 200;

/* The functions of a system DLL by exported name, for the loader's table. */
struct StandIn_Export {
  const char *name;
  FARPROC proc;
};
struct StandIn_ExportList {
  const StandIn_Export *exports;
  size_t count;
};
StandIn_ExportList StandIn_SetupApiExports();
StandIn_ExportList StandIn_CfgMgr32Exports();

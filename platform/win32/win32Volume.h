/*
 * Volumes of the device table of the Win32 stand-in: the state file "diskvolumes" lists each
 * volume on a line "\\?\Volume{GUID}\ DISK:OFFSET:LENGTH ..." (extents on physical drives), or
 * "\\?\Volume{GUID}\ none" for a volume that answers no extent query (ERROR_INVALID_FUNCTION).
 * Lock and dismount state lives in "diskvolumes.state/<GUID>" so that every process sees it; a
 * lock held by another live process or handle refuses FSCTL_LOCK_VOLUME with
 * ERROR_ACCESS_DENIED. Closing a handle releases its lock.
 */
#pragma once

#include "win32/win32.h"
#include "win32/win32File.h"

struct DISK_EXTENT {
  DWORD DiskNumber;
  LONGLONG StartingOffset;
  LONGLONG ExtentLength;
};

struct VOLUME_DISK_EXTENTS {
  DWORD NumberOfDiskExtents;
  DISK_EXTENT Extents[1];
};

constexpr DWORD IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS = 0x00560000;
constexpr DWORD FSCTL_LOCK_VOLUME = 0x00090018;
constexpr DWORD FSCTL_UNLOCK_VOLUME = 0x0009001C;
constexpr DWORD FSCTL_DISMOUNT_VOLUME = 0x00090020;

HANDLE FindFirstVolumeW(char16_t *volumeName, DWORD bufferLength);
BOOL FindNextVolumeW(HANDLE find, char16_t *volumeName, DWORD bufferLength);
BOOL FindVolumeClose(HANDLE find);

BOOL DeviceIoControl(HANDLE device, DWORD code, void *in, DWORD inSize, void *out, DWORD outSize,
                     DWORD *returned, OVERLAPPED *overlapped);

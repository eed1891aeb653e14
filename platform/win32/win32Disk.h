/*
 * Raw disks of the Win32 stand-in's device table (the disk lines of the "devices" state file,
 * win32SetupApi.h): the device requests a disk handle answers, with their Windows types.
 */
#pragma once

#include "win32/win32.h"

enum MEDIA_TYPE : int32_t { Unknown = 0, FixedMedia = 12 };

struct DISK_GEOMETRY {
  LARGE_INTEGER Cylinders;
  MEDIA_TYPE MediaType;
  DWORD TracksPerCylinder;
  DWORD SectorsPerTrack;
  DWORD BytesPerSector;
};

struct GET_LENGTH_INFORMATION {
  LARGE_INTEGER Length;
};

constexpr DWORD FILE_DEVICE_DISK = 7;

struct STORAGE_DEVICE_NUMBER {
  DWORD DeviceType;
  DWORD DeviceNumber;
  DWORD PartitionNumber;
};

#pragma pack(push, 1)
struct IDEREGS {
  uint8_t bFeaturesReg;
  uint8_t bSectorCountReg;
  uint8_t bSectorNumberReg;
  uint8_t bCylLowReg;
  uint8_t bCylHighReg;
  uint8_t bDriveHeadReg;
  uint8_t bCommandReg;
  uint8_t bReserved;
};

struct SENDCMDINPARAMS {
  DWORD cBufferSize;
  IDEREGS irDriveRegs;
  uint8_t bDriveNumber;
  uint8_t bReserved[3];
  DWORD dwReserved[4];
  uint8_t bBuffer[1];
};

struct DRIVERSTATUS {
  uint8_t bDriverError;
  uint8_t bIDEError;
  uint8_t bReserved[2];
  DWORD dwReserved[2];
};

struct SENDCMDOUTPARAMS {
  DWORD cBufferSize;
  DRIVERSTATUS DriverStatus;
  uint8_t bBuffer[1];
};
#pragma pack(pop)

constexpr uint8_t ID_CMD = 0xEC;          /* ATA identify */
constexpr DWORD IDENTIFY_BUFFER_SIZE = 512;

constexpr DWORD IOCTL_DISK_GET_DRIVE_GEOMETRY = 0x00070000;
constexpr DWORD IOCTL_DISK_GET_LENGTH_INFO = 0x0007405C;
constexpr DWORD IOCTL_STORAGE_GET_DEVICE_NUMBER = 0x002D1080;
constexpr DWORD SMART_RCV_DRIVE_DATA = 0x0007C088;

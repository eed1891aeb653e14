/*
 * Physical drives as disks see them: which paths name a drive, a drive's number, its facts
 * (capacity, sector sizes, adapter kind), and its stable device-interface path and back. The
 * drive is reached through the object library's and the I/O managers' device requests and the
 * run-time bound SetupDi functions. No state.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "objlib/objLib.h"

/* Text beginning, ignoring case, with "\\.\PhysicalDrive" or "\\.\Global\PhysicalDrive". */
bool Kestor_IsPhysicalDrivePath(const char *path);
/* The drive number that the device reports for a drive or interface path (IOMGR on failure). */
KestorError KestorDriveNumber(const char *devicePath, uint32_t *number);
/* What an open drive tells of itself. */
struct KestorDriveFacts {
  uint64_t capacityBytes; /* the length request's answer, else the geometry's sectors times its
                           * bytes per sector */
  uint32_t logicalSectorSize;
  uint32_t physicalSectorSize;
  uint32_t geometry[3];     /* cylinders, heads, sectors per track */
  uint32_t biosGeometry[3]; /* the same as the BIOS sees them */
  bool ide;                 /* the drive answers ATA identify */
};
KestorError KestorGetDriveFacts(ObjLibHandle handle, KestorDriveFacts *facts);
/* Facts of an open drive: capacity in bytes and 512-byte logical and physical sectors. */
KestorError DeviceCreateHost_GetDriveFacts(ObjLibHandle handle, uint64_t *capacityBytes,
                                           uint32_t *logicalSectorSize,
                                           uint32_t *physicalSectorSize);
/* The interface path of the present disk with the drive's number (a new text), or NULL. */
char *DeviceCreateHost_DiskDeviceToUniqueID(const char *drivePath);
/* "\\.\PhysicalDrive%d" of an interface path (a new text), or NULL. */
char *DeviceCreateHost_UniqueIDToDiskDevice(const char *interfacePath);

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

struct DiskChainInfo;
struct DiskLinkInfo;
struct KestorHandle;
struct PartitionInfo;
struct PartitionTable;

/* What a drive tells of itself. */
struct KestorDriveFacts {
  uint64_t capacity; /* bytes */
  uint32_t logicalSectorSize;
  uint32_t physicalSectorSize;
  uint32_t physical[3]; /* cylinders, heads, sectors */
  uint32_t bios[3];
  uint8_t isIDE;
  char *drivePath;
  PartitionTable *table; /* as the partition library read it; owned */
};

struct KestorPartitionEntry {
  uint8_t selected;
  uint64_t start; /* 512-byte sectors */
  uint64_t size;  /* 512-byte sectors */
  char *typeName;
  const PartitionInfo *partition; /* in facts.table of its list */
};

/* A drive's partitions in table order, containers and empty entries left out. */
struct KestorPartitionList {
  char *drivePath;
  int32_t numEntries;
  KestorPartitionEntry *entries;
  KestorDriveFacts facts;
};

/* ---- Drive facts (kestorDevice.cpp) ---------------------------------------------------------- */

/* IDE when the drive answers the ATA identify request, else SCSI when it answers the geometry
 * request; a drive that answers neither is not SCSI. */
bool KestorDriveIsSCSI(ObjLibHandle handle);
/* Capacity in the drive's sectors (the length request's answer, else cylinders x heads x
 * sectors) and the geometry, which is both the physical and the BIOS one. */
KestorError KestorDriveFactsSCSI(ObjLibHandle handle, uint64_t *sectors, uint32_t physical[3],
                                 uint32_t bios[3]);
/* The identify data's geometry, the drive geometry with cylinders capped at 1024 as the BIOS
 * one, and the capacity from the length request, else the larger of the two geometries'. */
KestorError KestorDriveFactsIDE(ObjLibHandle handle, uint64_t *sectors, uint32_t physical[3],
                                uint32_t bios[3]);
/* Opens a drive through the object library with the buffered manager (OBJLIB on failure). */
KestorError KestorOpenDrive(const char *path, uint32_t flags, ObjLibHandle *handle);
/* The facts of a physical drive for creation (no partition table); 512-byte sectors. */
KestorError KestorDeviceFacts(const char *path, KestorDriveFacts *facts);
/* Frees the drive path and the table of facts filled by this module. */
void KestorFreeDriveFacts(KestorDriveFacts *facts);

/* Text beginning, ignoring case, with "\\.\PhysicalDrive" or "\\.\Global\PhysicalDrive". */
bool Kestor_IsPhysicalDrivePath(const char *path);
/* The drive number that the device reports for a drive or interface path (IOMGR on failure). */
KestorError KestorDriveNumber(const char *devicePath, uint32_t *number);
/* The facts of an open drive (no drive path or partition table). */
KestorError KestorGetDriveFacts(ObjLibHandle handle, KestorDriveFacts *facts);
/* Facts of an open drive: capacity in bytes and 512-byte logical and physical sectors. */
KestorError DeviceCreateHost_GetDriveFacts(ObjLibHandle handle, uint64_t *capacityBytes,
                                           uint32_t *logicalSectorSize,
                                           uint32_t *physicalSectorSize);
/* The interface path of the present disk with the drive's number (a new text), or NULL. */
char *DeviceCreateHost_DiskDeviceToUniqueID(const char *drivePath);
/* "\\.\PhysicalDrive%d" of an interface path (a new text), or NULL. */
char *DeviceCreateHost_UniqueIDToDiskDevice(const char *interfacePath);

/* ---- Partition lists (kestorDevicePartition.cpp) --------------------------------------------- */

/* The file of the link's first extent on a physical drive, or NULL. */
const char *KestorLinkDrivePath(const DiskLinkInfo *link);
/* The partitions of a physical drive, none selected. */
KestorError KestorGetDevicePartitionList(const char *drivePath, KestorPartitionList **list);
/* The drive's partitions as a partitioned-device link maps them: selected where the link's
 * extent at the partition's start is flat. */
KestorError KestorGetLinkPartitionList(const DiskLinkInfo *link, KestorPartitionList **list);
/* The partition table as the open disk shows it. */
KestorError KestorGetDiskPartitionList(KestorHandle *handle, KestorPartitionList **list);
/* The open's check that a partitioned-device disk still matches its drive (PARTMISMATCH). */
KestorError KestorCheckPartitions(KestorHandle *handle, const DiskChainInfo *chainInfo);
/* NULL is allowed. */
void KestorFreePartitionList(KestorPartitionList *list);

/*
 * SCSI device enumeration: the local disk devices behind every SCSI adapter, each identified by
 * what it answers to SCSI INQUIRY, grouped into disks with all their paths, and the lookups from
 * an identity, a SCSI address or a device name to a device's paths and names; the rescan of an
 * adapter and the release of a device node.
 *
 * Identity texts: the kind ("SERIAL_NUM", "NAA", "SYMM"), ':' and the identity bytes in
 * lowercase hexadecimal, then for every kind but NAA '/' and the LUN in five digits.
 *
 * State, under "scsiStateLock": the device filter and the extra device names that the host sets
 * through SetOption (kinds 1 and 2), and the process-wide disk list that "SanMp" builds when it
 * starts and frees when it stops. The lock is held only to read or swap them and for the whole of
 * ScsiEnum_GetDevicePaths; enumeration, probes, rescans and releases run without it.
 *
 * The cluster file systems on each disk come from the volume operations the SAN I/O manager sets
 * (ScsiEnum_SetVolumeOps), so this library never calls the scan that reads through that manager.
 * Every list handed out belongs to the caller.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

/* At most 112 characters and a terminator. */
constexpr size_t SCSI_ENUM_ID_SIZE = 113;

/* A cluster file system or logical volume found on a disk; owned by the volume operations. */
struct VolumeRecord;

/* One local disk device path; a list is newest first. */
struct ScsiEnumDiskEntry {
  ScsiEnumDiskEntry *next;
  uint8_t bus; /* the SCSI path id */
  uint8_t target;
  uint8_t lun;
  char identity[SCSI_ENUM_ID_SIZE];
  char *devicePath; /* heap text */
};

struct ScsiDevicePath {
  char *devicePath; /* heap text */
  uint32_t bus;
  uint32_t target;
  uint32_t lun;
};

/* One disk (LUN) with every path that leads to it. */
struct ScsiDevicePaths {
  ScsiDevicePaths *next; /* the process-wide list's link; NULL in a copy */
  char identity[SCSI_ENUM_ID_SIZE];
  VolumeRecord *volumes;
  uint32_t pathCount; /* at least 1 */
  ScsiDevicePath *paths;
};

/* The volume operations of the cluster file-system scan. */
struct ScsiEnumVolumeOps {
  VolumeRecord *(*scan)(const ScsiDevicePaths *device);
  VolumeRecord *(*copy)(const VolumeRecord *list);
  void (*release)(VolumeRecord *list);
  bool (*find)(const char *id, const VolumeRecord *list);
};

/* A host function that answers non-zero for a device path the enumeration must leave out. */
using ScsiEnumDeviceFilter = int (*)(const char *devicePath);

/* Bus types of the adapter lookups. */
enum : uint32_t {
  SCSI_ENUM_BUS_SCSI = 0,
  SCSI_ENUM_BUS_SATA = 1,
};

/* ---- the host's settings (SetOption) ---- */

/* Stores the filter (or none), replacing the earlier one. */
void ScsiEnum_SetDeviceFilter(ScsiEnumDeviceFilter filter);
/* Stores a copy of the device name in front of the extra names; a NULL name adds nothing. */
void ScsiEnum_AddExtraDevice(const char *deviceName);
/* The stored filter, or NULL. */
ScsiEnumDeviceFilter ScsiEnum_GetDeviceFilter();
/* Copies of the extra device names, newest first. */
std::vector<std::string> ScsiEnum_GetExtraDevices();

/* ---- for "SanMp" ---- */

/* The operations that fill and read each disk's volumes; a static table, or NULL for none. */
void ScsiEnum_SetVolumeOps(const ScsiEnumVolumeOps *ops);
/* Enumerates, groups by identity, scans each disk's volumes and publishes the list (replacing
 * and freeing an earlier one); 0 or a Windows error code. */
uint32_t ScsiEnum_BuildDiskList();
/* Takes the disk list and the extra device names out of the state and frees them. */
void ScsiEnum_FreeDiskList();
/* A copy of the disk that has a volume with exactly this id, else of the disk whose identity
 * matches the name (the numbers after the last '/' compared as numbers); NULL when none. */
ScsiDevicePaths *ScsiEnum_GetDevicePaths(const char *name);
/* Frees a copy and clears the pointer; NULL is allowed. */
void ScsiEnum_FreeDevicePaths(ScsiDevicePaths **paths);

/* ---- for the HotAdd transport ---- */

/* A fresh list of every identified device path, the extra devices first; 0 or a Windows error
 * code. The caller frees it with ScsiEnum_FreeDiskEntries. */
uint32_t ScsiEnum_ListDisks(ScsiEnumDiskEntry **list);
void ScsiEnum_FreeDiskEntries(ScsiEnumDiskEntry *list);
/* "\\.\PhysicalDriveN" of the device at the named device's address (heap text), or NULL. */
char *ScsiEnum_GetNodeNameByDeviceName(uint32_t busType, const char *deviceName);
/* "\\.\PhysicalDriveN" of the device at the address (heap text), or NULL. */
char *ScsiEnum_GetNodeNameByAddress(uint32_t busType, uint32_t adapterIndex, uint32_t bus,
                                    uint32_t target, uint32_t lun);
/* The port of the index-th SCSI, SAS or Fibre Channel adapter; 16 when there is none. */
uint32_t ScsiEnum_GetAdapterPort(uint32_t adapterIndex);
/* Re-enumerates the adapter's device node; 0 or an error code. */
uint32_t ScsiEnum_RescanAdapter(uint32_t busType, uint32_t adapterIndex);
/* Removes the device's interface, or restarts it when it is in use; 0 or an error code. */
uint32_t ScsiEnum_ReleaseDevice(uint32_t busType, uint32_t adapterIndex, uint32_t bus,
                                uint32_t target, uint32_t lun);

/*
 * Cluster file-system recognition on LUNs: the volumes (cluster file systems and logical
 * volumes) on a disk's partitions of the cluster file system's type, each with the id text by
 * which a server may name the LUN. The SCSI enumeration keeps each disk's list and asks
 * FindVolumeById when it looks a LUN id up; all reads go through a "SanMp" scan handle.
 *
 * Everything read from a LUN is bounded: labels and names are copied at most their field's size
 * and terminated, record counts and offsets must stay within the format's limits and the
 * device's length. A list belongs to whoever holds it and is freed with FreeVolumeList.
 */
#pragma once

#include <cstdint>

#include "scsiEnum/scsiEnum.h"

constexpr uint8_t VOLUME_KIND_ZRFS = 0;
constexpr uint8_t VOLUME_KIND_LVM = 1;

struct VolumeRecord {
  VolumeRecord *next;
  uint8_t kind;
  char id[SCSI_ENUM_ID_SIZE];
  char name[134]; /* ZRFS: the 128-byte label; LVM: the 64-byte name area; terminated */
  uint64_t partitionOffset;
};

/* The volumes on the device, the last found first; NULL when none. */
VolumeRecord *ScanDeviceVolumes(const ScsiDevicePaths *device);
/* Whether some record's id equals the text exactly. */
bool FindVolumeById(const char *id, const VolumeRecord *list);
/* A copy with the same records in the same order. */
VolumeRecord *CopyVolumeList(const VolumeRecord *list);
void FreeVolumeList(VolumeRecord *list);

/* The four above as the enumeration's volume operations. */
extern const ScsiEnumVolumeOps VolumeScanOps;

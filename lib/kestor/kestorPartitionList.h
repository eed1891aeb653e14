/*
 * The partitions of a physical drive as device-backed disks see them: a list of the drive's data
 * partitions (containers left out) with the drive's facts and its partition table, each entry
 * marked when a "partitionedDevice" disk is to show it. A list belongs to its caller, who frees
 * it with KestorFreePartitionList; its table is the partition library's and goes with it.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorCreateFullDevice.h"
#include "kestor/kestorProgress.h"
#include "kestor/kestorError.h"
#include "partition/partition.h"

struct KestorPartitionEntry {
  uint8_t selected;
  uint64_t start; /* 512-byte sectors */
  uint64_t size;  /* 512-byte sectors */
  char *typeName;
  const PartitionInfo *partition; /* in the list's table */
};

struct KestorPartitionList {
  char *drivePath;
  int32_t numEntries;
  KestorPartitionEntry *entries;
  KestorDriveFacts facts;
  PartitionTable *table;
};

/* INVALIDDEVICE for a path that is not a drive; INVALIDPARTITIONTABLE for a table that cannot be
 * read or is bogus (an MBR active flag other than 0 and 0x80, a partition past the end). */
KestorError KestorGetDevicePartitionList(const char *drivePath, KestorPartitionList **list);
/* NULL is allowed. */
void KestorFreePartitionList(KestorPartitionList *list);

struct DiskLinkCreateParam;
struct KestorCreateParam;

/*
 * Creates the link of a "partitionedDevice" disk from param->partitions: the drive's selected
 * partitions read-write, the others as zeros (hidden in the table copy), the region before the
 * first partition read-only from the drive, and every partition-table area from the "pt" file
 * beside the descriptor, which receives the tables. In `link` as KestorCreateFullDevice's.
 * Nothing is left behind when it fails.
 */
KestorError KestorCreatePartitionedDevice(const KestorCreateParam *param, DiskLinkCreateParam *link,
                                          KestorProgressFn progress, void *progressData);

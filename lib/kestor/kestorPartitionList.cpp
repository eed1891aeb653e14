/* The partitions of a physical drive. */
#include "kestor/kestorPartitionList.h"

#include <cstdlib>

#include "kestor/kestorDevice.h"
#include "kestor/kestorMiscDisk.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

KestorError Bogus(const char *what) {
  LogInfo("DEVCREAT: Bogus partition table detected. %s\n", what);
  return KESTOR_INVALIDPARTITIONTABLE;
}

/* Reads the table through `read` and lists its data partitions in 512-byte sectors. */
KestorError ReadPartitionList(PartitionReadCallback read, void *data, KestorPartitionList *list) {
  uint32_t sectorSize = list->facts.logicalSectorSize;
  uint64_t driveSectors = list->facts.capacityBytes / sectorSize;
  list->table = Partition_ReadTable(read, data, driveSectors, sectorSize);
  if (list->table == nullptr) {
    LogWarning("DEVCREAT: Unable to read partitions from device\n");
    return KESTOR_INVALIDPARTITIONTABLE;
  }
  uint64_t scale = sectorSize / 512;
  uint64_t end = list->facts.capacityBytes / 512;
  const PartitionTable *table = list->table;
  list->entries = static_cast<KestorPartitionEntry *>(
      Util_MustCalloc(table->numPartitions + 1, sizeof(KestorPartitionEntry)));
  for (uint32_t i = 0; i < table->numPartitions; i++) {
    const PartitionInfo *partition = &table->partitions[i];
    if (partition->container != 0) {
      continue;
    }
    if (partition->kind != PARTITION_KIND_MBR && partition->kind != PARTITION_KIND_GPT) {
      LogInfo("DEVCREAT: Unsupported partition type encountered. Skipping.\n");
      continue;
    }
    if (partition->size == 0) {
      LogInfo("DEVCREAT: Zero size partition encountered. Skipping.\n");
      continue;
    }
    if (partition->start == 0) {
      LogInfo("DEVCREAT: Start sector 0 partition encountered. Skipping.\n");
      continue;
    }
    if (partition->kind == PARTITION_KIND_MBR && partition->flag != 0 && partition->flag != 0x80) {
      return Bogus("Invalid active flag.");
    }
    uint64_t start = partition->start * scale;
    uint64_t size = partition->size * scale;
    if (start >= end || size > end || start + size > end) {
      return Bogus("Invalid start/size.");
    }
    KestorPartitionEntry &entry = list->entries[list->numEntries++];
    entry.start = start;
    entry.size = size;
    entry.typeName = Util_MustStrdup(Partition_TypeName(partition));
    entry.partition = partition;
  }
  LogInfo("DEVCREAT: PartitionTables : %d\n", table->numCopies);
  for (uint32_t i = 0; i < table->numCopies; i++) {
    LogInfo("DEVCREAT: At %I64d\n", static_cast<int64_t>(table->copies[i].firstSector));
  }
  return KESTOR_SUCCESS;
}

}  // namespace

KestorError KestorGetDevicePartitionList(const char *drivePath, KestorPartitionList **out) {
  *out = nullptr;
  if (!Kestor_IsPhysicalDrivePath(drivePath)) {
    LogInfo("DEVCREAT: '%s' does not appear to be a device\n", drivePath != nullptr ? drivePath : "");
    return KESTOR_INVALIDDEVICE;
  }
  ObjLibHandle handle = 0;
  ObjLibError opened = KestorOpenDrive(drivePath, FILEIO_OPEN_ACCESS_READ, &handle);
  KestorError error = ObjLib_IsSuccess(opened)
                          ? KESTOR_SUCCESS
                          : Kestor_ComposeError(KESTOR_OBJLIB, static_cast<int64_t>(opened));
  KestorPartitionList *list =
      static_cast<KestorPartitionList *>(Util_MustCalloc(1, sizeof *list));
  list->drivePath = Util_MustStrdup(drivePath);
  if (error == KESTOR_SUCCESS) {
    error = DeviceCreateHost_GetDriveFacts(handle, &list->facts.capacityBytes,
                                           &list->facts.logicalSectorSize,
                                           &list->facts.physicalSectorSize);
  }
  if (error == KESTOR_SUCCESS) {
    KestorUnitReader reader = {handle, list->facts.logicalSectorSize};
    error = ReadPartitionList(KestorReadUnitsCallback, &reader, list);
  }
  if (handle != 0) {
    ObjLib_Close(&handle);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n", drivePath,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    KestorFreePartitionList(list);
    return error;
  }
  *out = list;
  return KESTOR_SUCCESS;
}

void KestorFreePartitionList(KestorPartitionList *list) {
  if (list == nullptr) {
    return;
  }
  for (int32_t i = 0; i < list->numEntries; i++) {
    free(list->entries[i].typeName);
  }
  free(list->entries);
  Partition_FreeTable(list->table);
  free(list->drivePath);
  free(list);
}

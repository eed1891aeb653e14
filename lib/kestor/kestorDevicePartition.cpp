/*
 * Partition lists of device-backed disks: read from a drive, from a partitioned-device link (with
 * its selected partitions) or through the virtual disk, and the open's check that the three
 * still agree.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/createType.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "partition/partition.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kExtentTypeFlat = 1;

uint32_t ReadDrive(void *data, uint64_t first, uint64_t count, void *buffer) {
  ObjLibHandle handle = *static_cast<ObjLibHandle *>(data);
  return ObjLib_IsSuccess(ObjLib_Read(handle, buffer, count * 512, first * 512)) ? 1 : 0;
}

struct DiskReader {
  KestorHandle *handle;
  uint64_t scale; /* 512-byte sectors per disk sector */
};

uint32_t ReadDisk(void *data, uint64_t first, uint64_t count, void *buffer) {
  const DiskReader *reader = static_cast<const DiskReader *>(data);
  return Kestor_ReadSectors(reader->handle, first * reader->scale, count * reader->scale, buffer,
                            nullptr, nullptr) == KESTOR_SUCCESS
             ? 1
             : 0;
}

/* The list of a table read through `read`, for a disk of `capacity` sectors of `sectorSize`. */
KestorError ReadList(PartitionReadCallback read, void *data, uint64_t capacity,
                     uint32_t sectorSize, KestorDriveFacts *facts, KestorPartitionList **out) {
  PartitionTable *table = Partition_ReadTable(read, data, capacity, sectorSize);
  if (table == nullptr) {
    LogWarning("DEVCREAT: Unable to read partitions from device\n");
    return KESTOR_INVALIDPARTITIONTABLE;
  }
  KestorPartitionList *list = static_cast<KestorPartitionList *>(Util_MustCalloc(1, sizeof *list));
  list->facts = *facts;
  list->facts.table = table;
  list->drivePath = facts->drivePath != nullptr ? Util_MustStrdup(facts->drivePath) : nullptr;
  *facts = KestorDriveFacts{};
  list->entries = static_cast<KestorPartitionEntry *>(
      Util_MustCalloc(table->numPartitions + 1, sizeof *list->entries));
  uint64_t scale = sectorSize / 512;
  KestorError error = KESTOR_SUCCESS;
  for (uint32_t i = 0; i < table->numPartitions && error == KESTOR_SUCCESS; i++) {
    const PartitionInfo *p = &table->partitions[i];
    if (p->container != 0) {
      continue;
    }
    if (p->kind != PARTITION_KIND_MBR && p->kind != PARTITION_KIND_GPT) {
      LogInfo("DEVCREAT: Unsupported partition type encountered. Skipping.\n");
    } else if (p->size == 0) {
      LogInfo("DEVCREAT: Zero size partition encountered. Skipping.\n");
    } else if (p->start == 0) {
      LogInfo("DEVCREAT: Start sector 0 partition encountered. Skipping.\n");
    } else if (p->kind == PARTITION_KIND_MBR && p->flag != 0 && p->flag != 0x80) {
      LogInfo("DEVCREAT: Bogus partition table detected. Invalid active flag.\n");
      error = KESTOR_INVALIDPARTITIONTABLE;
    } else if (p->start >= capacity || p->size > capacity || p->start + p->size > capacity) {
      LogInfo("DEVCREAT: Bogus partition table detected. Invalid start/size.\n");
      error = KESTOR_INVALIDPARTITIONTABLE;
    } else {
      KestorPartitionEntry *entry = &list->entries[list->numEntries++];
      entry->start = p->start * scale;
      entry->size = p->size * scale;
      entry->typeName = Util_MustStrdup(Partition_TypeName(p));
      entry->partition = p;
    }
  }
  if (error != KESTOR_SUCCESS) {
    KestorFreePartitionList(list);
    return error;
  }
  LogInfo("DEVCREAT: PartitionTables : %d\n", static_cast<int32_t>(table->numCopies));
  for (uint32_t i = 0; i < table->numCopies; i++) {
    LogInfo("DEVCREAT: At %I64d\n", static_cast<int64_t>(table->copies[i].firstSector));
  }
  *out = list;
  return KESTOR_SUCCESS;
}

/* The drive of a partitioned-device link: the first extent on a physical drive. */
const char *LinkDrive(const DiskLinkInfo *link) {
  const char *name = KestorLinkDrivePath(link);
  if (name != nullptr) {
    LogInfo("DEVCREAT: Found a device: %s\n", name);
    return name;
  }
  LogInfo("DEVCREAT: Your disk doesn't have a single partition selected.  Please regenerate.\n");
  return nullptr;
}

KestorError Mismatch(const char *what) {
  LogInfo("DEVCREAT: %s", what);
  return KESTOR_PARTMISMATCH;
}

/* The partition types that hiding gives: a hidden partition reads as one of them. */
bool HiddenTypeName(const char *name) {
  return WinCrt_stricmp(name, "Orbalt Hidden") == 0 ||
         WinCrt_stricmp(name, "Orbalt Reserved") == 0;
}

KestorError ComparePartitions(const KestorPartitionList *drive, const KestorPartitionList *disk) {
  if (drive->numEntries != disk->numEntries) {
    return Mismatch("num Partition mismatch!\n");
  }
  for (int32_t i = 0; i < drive->numEntries; i++) {
    const KestorPartitionEntry *a = &drive->entries[i];
    const KestorPartitionEntry *b = &disk->entries[i];
    if (a->start != b->start || a->size != b->size) {
      return Mismatch("Partition start or size mismatch\n");
    }
    if (WinCrt_stricmp(a->typeName, b->typeName) != 0 && !HiddenTypeName(b->typeName)) {
      return Mismatch("Partition type mismatch\n");
    }
  }
  return KESTOR_SUCCESS;
}

}  // namespace

const char *KestorLinkDrivePath(const DiskLinkInfo *link) {
  for (int32_t i = 0; i < link->extentCount; i++) {
    const char *name = link->extentInfos[i]->fileName;
    if (Kestor_IsPhysicalDrivePath(name)) {
      return name;
    }
  }
  return nullptr;
}

KestorError KestorGetDevicePartitionList(const char *drivePath, KestorPartitionList **out) {
  *out = nullptr;
  if (!Kestor_IsPhysicalDrivePath(drivePath)) {
    LogInfo("DEVCREAT: '%s' does not appear to be a device\n", drivePath);
    return KESTOR_INVALIDDEVICE;
  }
  ObjLibHandle handle = 0;
  KestorError error = KestorOpenDrive(drivePath, FILEIO_OPEN_ACCESS_READ, &handle);
  if (error == KESTOR_SUCCESS) {
    KestorDriveFacts facts = {};
    uint64_t sectors = 0;
    bool scsi = KestorDriveIsSCSI(handle);
    error = scsi ? KestorDriveFactsSCSI(handle, &sectors, facts.physical, facts.bios)
                 : KestorDriveFactsIDE(handle, &sectors, facts.physical, facts.bios);
    if (error == KESTOR_SUCCESS) {
      facts.capacity = sectors * 512;
      facts.logicalSectorSize = 512;
      facts.physicalSectorSize = 512;
      facts.isIDE = scsi ? 0 : 1;
      facts.drivePath = Util_MustStrdup(drivePath);
      error = ReadList(ReadDrive, &handle, sectors, 512, &facts, out);
      KestorFreeDriveFacts(&facts);
    }
    ObjLib_Close(&handle);
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("DEVCREAT: Failed to get partition list of '%s': %s (%d).\n", drivePath,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

KestorError KestorGetLinkPartitionList(const DiskLinkInfo *link, KestorPartitionList **out) {
  *out = nullptr;
  const char *drive = LinkDrive(link);
  KestorError error = drive != nullptr ? KestorGetDevicePartitionList(drive, out)
                                       : KESTOR_PARTMISMATCH;
  KestorPartitionList *list = *out;
  int32_t extent = 0;
  uint64_t sum = 0;
  for (int32_t i = 0; error == KESTOR_SUCCESS && i < list->numEntries; i++) {
    KestorPartitionEntry *entry = &list->entries[i];
    while (sum < entry->start && extent < link->extentCount) {
      sum += link->extentInfos[extent++]->sectors;
    }
    if (sum != entry->start) {
      error = Mismatch("Partition mismatch!\n");
    } else {
      entry->selected = extent < link->extentCount &&
                                link->extentInfos[extent]->type == kExtentTypeFlat
                            ? 1
                            : 0;
    }
  }
  if (error != KESTOR_SUCCESS) {
    LogInfo("DEVCREAT: GetPartitionList failed: %s (%d).\n", Kestor_ErrorText(error),
            static_cast<int32_t>(error));
    KestorFreePartitionList(*out);
    *out = nullptr;
  }
  return error;
}

KestorError KestorGetDiskPartitionList(KestorHandle *handle, KestorPartitionList **out) {
  *out = nullptr;
  KestorInfo *info = nullptr;
  KestorError error = KestorGetInfoInt(handle, &info, false, true, nullptr);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  KestorDriveFacts facts = {};
  facts.capacity = info->capacity * 512;
  facts.logicalSectorSize = info->logicalSectorSize;
  facts.physicalSectorSize = info->physicalSectorSize;
  DiskReader reader = {handle, info->logicalSectorSize / 512};
  error = ReadList(ReadDisk, &reader, facts.capacity / info->logicalSectorSize,
                   info->logicalSectorSize, &facts, out);
  Kestor_FreeInfo(info);
  return error;
}

KestorError KestorCheckPartitions(KestorHandle *handle, const DiskChainInfo *chainInfo) {
  const DiskLinkInfo *bottom = chainInfo->records[chainInfo->count - 1];
  if (bottom->createType != CREATETYPE_PARTITIONED_DEVICE) {
    return KESTOR_SUCCESS;
  }
  const char *drive = LinkDrive(bottom);
  if (drive == nullptr) {
    return KESTOR_PARTMISMATCH;
  }
  KestorPartitionList *driveList = nullptr;
  KestorPartitionList *diskList = nullptr;
  KestorError error = KestorGetDevicePartitionList(drive, &driveList);
  if (error == KESTOR_SUCCESS) {
    error = KestorGetDiskPartitionList(handle, &diskList);
  }
  if (error == KESTOR_SUCCESS) {
    error = ComparePartitions(driveList, diskList);
  }
  KestorFreePartitionList(driveList);
  KestorFreePartitionList(diskList);
  return error;
}

void KestorFreePartitionList(KestorPartitionList *list) {
  if (list == nullptr) {
    return;
  }
  for (int32_t i = 0; i < list->numEntries; i++) {
    free(list->entries[i].typeName);
  }
  free(list->entries);
  free(list->drivePath);
  KestorFreeDriveFacts(&list->facts);
  free(list);
}

/*
 * The extents of the two device create types: "fullDevice" (one flat extent over the drive) and
 * "partitionedDevice" (the drive's selected partitions, with the partition tables kept in a file
 * of their own beside the descriptor).
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file/file.h"
#include "file/fileIO.h"
#include "kestor/descriptor.h"
#include "kestor/kestorCreateObject.h"
#include "kestor/kestorDevice.h"
#include "kestor/linkCreateParam.h"
#include "log/log.h"
#include "misc/util.h"
#include "partition/partition.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

/* The name a zero extent carries; no file has it. */
constexpr char kZeroExtentName[] = "*!?\\/@#$";
constexpr uint32_t kAdapterNone = 5;
constexpr uint32_t kAdapterIDE = 1;

/* Collects the extents of a link being built. */
struct ExtentList {
  const KestorDeviceCreateParams *params;
  std::vector<ExtentCreateParam> extents;

  void Add(const char *file, uint32_t perm, uint64_t length, int32_t type, uint64_t offset) {
    ExtentCreateParam entry = {};
    entry.backingFile = Util_MustStrdup(file);
    entry.perm = perm;
    entry.hintFile = params->hint != nullptr ? Util_MustStrdup(params->hint) : nullptr;
    entry.length = length;
    entry.create = false;
    entry.type = type;
    entry.backingFileOffset = offset;
    if (params->objParams != nullptr) {
      ObjLib_CopyExtParams(params->objParams, &entry.extParams);
    }
    extents.push_back(entry);
  }
  void Flat(const char *file, uint32_t perm, uint64_t length, uint64_t offset) {
    Add(file, perm, length, EXTENT_TYPE_FLAT, offset);
  }
  void Zero(uint64_t length) {
    Add(kZeroExtentName, DESCRIPTOR_ACCESS_RW, length, EXTENT_TYPE_ZERO, 0);
  }
  void MoveInto(DiskLinkCreateParam *link) {
    link->descriptorPath = Util_MustStrdup(params->descriptorPath);
    link->numExtents = static_cast<int32_t>(extents.size());
    link->extents = static_cast<ExtentCreateParam *>(
        Util_MustCalloc(extents.size() + 1, sizeof(ExtentCreateParam)));
    std::copy(extents.begin(), extents.end(), link->extents);
    extents.clear();
  }
  void Release() {
    for (ExtentCreateParam &entry : extents) {
      free(entry.backingFile);
      free(entry.hintFile);
      ObjLib_FreeExtParams(&entry.extParams);
    }
    extents.clear();
  }
};

/* "-pt" before the descriptor name's extension. */
char *TableFileName(const char *descriptorPath) {
  const char *base = descriptorPath;
  for (const char *p = descriptorPath; *p != '\0'; p++) {
    if (*p == '\\' || *p == '/') {
      base = p + 1;
    }
  }
  const char *dot = strrchr(base, '.');
  size_t stem = dot != nullptr ? static_cast<size_t>(dot - descriptorPath) : strlen(descriptorPath);
  return Str_AllocFormatOrPanic(nullptr, "%.*s-pt%s", static_cast<int32_t>(stem), descriptorPath,
                                dot != nullptr ? dot : "");
}

/* A table copy in drive order: where it lies and where the table file keeps it. */
struct TableArea {
  uint64_t start;  /* 512-byte sectors */
  uint64_t length; /* 512-byte sectors */
  uint64_t fileOffset;
  const PartitionTableCopy *copy;
};

std::vector<TableArea> TableAreas(const PartitionTable *table, uint32_t sectorSize) {
  std::vector<TableArea> areas;
  for (uint32_t i = 0; i < table->numCopies; i++) {
    const PartitionTableCopy *copy = &table->copies[i];
    areas.push_back({copy->firstSector * (sectorSize / 512), copy->bytes.size / 512, 0,
                     copy});
  }
  std::stable_sort(areas.begin(), areas.end(),
                   [](const TableArea &a, const TableArea &b) { return a.start < b.start; });
  uint64_t offset = 0;
  for (TableArea &area : areas) {
    area.fileOffset = offset;
    offset += area.length;
  }
  return areas;
}

KestorError WriteTableFile(const char *path, const char *hint,
                           const std::vector<TableArea> &areas) {
  KestorError error = KestorCreateObjectWithHint(path, hint, true);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  FileIODesc file;
  FileIO_ResetDesc(&file);
  FileIOStatus status =
      FileIO_OpenPath(&file, path, FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE, FILEIO_OPEN);
  if (status != FILEIO_SUCCESS) {
    LogInfo("KESTOR-LIB_CREATE   : Couldn't open partition table backing file `%s'.\n", path);
    File_RemoveFile(path);
    return Kestor_FileIOErrorToKestor(status);
  }
  for (const TableArea &area : areas) {
    status = FileIO_WriteAt(&file, area.copy->bytes.data, area.copy->bytes.size,
                            area.fileOffset * 512);
    if (status != FILEIO_SUCCESS) {
      error = Kestor_FileIOErrorToKestor(status);
      LogInfo("KESTOR-LIB_CREATE   : Failed to write partition table: %s (%d)\n",
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      FileIO_CloseDesc(&file);
      File_RemoveFile(path);
      return error;
    }
  }
  status = FileIO_CloseDesc(&file);
  if (status != FILEIO_SUCCESS) {
    error = Kestor_FileIOErrorToKestor(status);
    LogInfo("KESTOR-LIB_CREATE   : Error while closing descriptor for \"%s\": %s (%d)\n", path,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  return error;
}

}  // namespace

KestorError KestorCreateFullDevice(const KestorDeviceCreateParams *params,
                                   DiskLinkCreateParam *link, KestorDriveFacts *facts) {
  if (params->device == nullptr) {
    return KESTOR_INVAL;
  }
  KestorError error = KestorDeviceFacts(params->device, facts);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  bool adapterIDE = params->adapterType == kAdapterIDE;
  if (params->adapterType != kAdapterNone && adapterIDE != (facts->isIDE != 0)) {
    LogInfo("KESTOR-LIB_CREATE   : Mismatched adapter type (adapter is %s, device is %s)\n",
            adapterIDE ? "IDE" : "SCSI", facts->isIDE != 0 ? "IDE" : "SCSI");
  }
  ExtentList list{params, {}};
  list.Flat(params->device, DESCRIPTOR_ACCESS_RW, facts->capacity / 512, 0);
  list.MoveInto(link);
  return KESTOR_SUCCESS;
}

KestorError KestorCreatePartitionedDevice(const KestorDeviceCreateParams *params,
                                          DiskLinkCreateParam *link) {
  KestorPartitionList *partitions = params->partitions;
  if (partitions == nullptr || partitions->facts.drivePath == nullptr ||
      partitions->facts.table == nullptr) {
    return KESTOR_INVAL;
  }
  const char *drive = partitions->facts.drivePath;
  PartitionTable *table = partitions->facts.table;
  uint32_t sectorSize = partitions->facts.logicalSectorSize;
  uint64_t capacity = partitions->facts.capacity / 512;
  std::vector<TableArea> areas = TableAreas(table, sectorSize);
  char *tablePath = TableFileName(params->descriptorPath);
  ExtentList list{params, {}};
  KestorError error = KESTOR_SUCCESS;
  size_t nextArea = 0;
  int32_t nextPartition = 0;
  bool pastFirstPartition = false;
  for (uint64_t at = 0; at < capacity && error == KESTOR_SUCCESS;) {
    while (nextArea < areas.size() && areas[nextArea].start < at) {
      nextArea++; /* inside an extent already made: the file keeps it all the same */
    }
    uint64_t partitionStart =
        nextPartition < partitions->numEntries ? partitions->entries[nextPartition].start
                                               : capacity;
    if (nextArea < areas.size() && areas[nextArea].start == at) {
      const TableArea &area = areas[nextArea++];
      uint64_t length = std::min(area.length, capacity - at);
      if (partitionStart > at) {
        length = std::min(length, partitionStart - at);
      }
      list.Flat(tablePath, DESCRIPTOR_ACCESS_RW, length, area.fileOffset);
      at += length;
    } else if (partitionStart == at) {
      KestorPartitionEntry *entry = &partitions->entries[nextPartition++];
      if (entry->selected != 0) {
        list.Flat(drive, DESCRIPTOR_ACCESS_RW, entry->size, at);
      } else {
        list.Zero(entry->size);
        if (!Partition_Hide(table, entry->partition, sectorSize)) {
          LogInfo("KESTOR-LIB_CREATE   : Couldn't hide partition\n");
          error = KESTOR_INVAL;
        }
      }
      pastFirstPartition = true;
      at += entry->size;
    } else {
      uint64_t next = std::min(partitionStart, capacity);
      if (nextArea < areas.size()) {
        next = std::min(next, areas[nextArea].start);
      }
      if (pastFirstPartition) {
        list.Zero(next - at);
      } else {
        list.Flat(drive, DESCRIPTOR_ACCESS_RDONLY, next - at, at);
      }
      at = next;
    }
  }
  if (error == KESTOR_SUCCESS) {
    error = WriteTableFile(tablePath, params->hint, areas);
  }
  free(tablePath);
  if (error != KESTOR_SUCCESS) {
    list.Release();
    return error;
  }
  list.MoveInto(link);
  return KESTOR_SUCCESS;
}

void KestorFreeDeviceLinkParams(DiskLinkCreateParam *link) {
  for (int32_t i = 0; i < link->numExtents; i++) {
    free(link->extents[i].backingFile);
    free(link->extents[i].hintFile);
    ObjLib_FreeExtParams(&link->extents[i].extParams);
  }
  free(link->extents);
  free(link->descriptorPath);
  link->extents = nullptr;
  link->descriptorPath = nullptr;
  link->numExtents = 0;
}

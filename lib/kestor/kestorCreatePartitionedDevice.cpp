/* The extents of a disk over selected partitions of a physical drive. */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "file/file.h"
#include "kestor/descriptor.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorCreateObject.h"
#include "kestor/kestorCreateDevice.h"
#include "kestor/kestorDevice.h"
#include "log/log.h"
#include "misc/growBuf.h"
#include "misc/util.h"
#include "partition/partition.h"

#include "win32/winCrtPoison.h"

namespace {

// Builds a disk's extent list by walking the drive from sector 0 to its end in 512-byte sectors,
// adding at each step a table area, a partition or the gap before the next of them. The walk looks
// only at the next table copy and the next partition, so it relies on both lists being in
// ascending order. Unselected partitions are hidden in the table copies during the walk, so
// WriteTables runs after it. KestorCreateLink comes last because the extents name the file that
// WriteTables makes.
constexpr uint32_t kNoIndex = 0xFFFFFFFF;
/* Zero extents carry this name, which no file can have. */
constexpr char kZeroName[] = "*!?\\/@#$";

// names owns the strings that the entries point to through backingFile. They must outlive
// KestorCreateLink and are freed at the end of KestorCreatePartitionedDevice.
struct Builder {
  std::vector<ExtentCreateParam> entries;
  std::vector<char *> names;
};

void Add(Builder *builder, const char *file, uint32_t perm, int32_t type, uint64_t length,
         uint64_t offset) {
  ExtentCreateParam entry = {};
  builder->names.push_back(Util_MustStrdup(file));
  entry.backingFile = builder->names.back();
  entry.perm = perm;
  entry.type = type;
  entry.length = length;
  entry.backingFileOffset = offset;
  builder->entries.push_back(entry);
}

/* Writes every table copy, in order, into the new "pt" file. */
KestorError WriteTables(const char *path, const char *hint, const PartitionTable *table) {
  // With truncate false an existing file makes this fail, and the early return leaves that file
  // alone. The later failures remove the path, since by then the file is one made here.
  KestorError error = KestorCreateObjectByPath(path, hint, false);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  ObjLibOpenParams params = {};
  params.objectID = path;
  params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
  params.openAction = FILEIO_OPEN;
  ObjLibHandle handle = 0;
  ObjLibError result = ObjLib_Open(&params, &handle);
  if (!ObjLib_IsSuccess(result)) {
    LogInfo("KESTOR-LIB_CREATE   : Couldn't open partition table backing file `%s'.\n", path);
    File_RemoveFileIfPresent(path);
    return Kestor_ObjLibErrorToKestor(result);
  }
  // The copies are packed back to back, wherever they sit on the drive. The walk's fileOffset
  // counts in the same order and sizes, so the two must change together.
  uint64_t offset = 0;
  for (uint32_t i = 0; i < table->numCopies && ObjLib_IsSuccess(result); i++) {
    const GrowBuf &bytes = table->copies[i].bytes;
    result = ObjLib_Write(handle, bytes.data, bytes.size, offset);
    offset += bytes.size;
  }
  if (!ObjLib_IsSuccess(result)) {
    error = Kestor_ObjLibErrorToKestor(result);
    LogInfo("KESTOR-LIB_CREATE   : Failed to write partition table: %s (%d)\n",
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  ObjLibError closed = ObjLib_Close(&handle);
  // A write error outranks a close error, but the handle is closed in both cases, before the file
  // is removed.
  if (error == KESTOR_SUCCESS && !ObjLib_IsSuccess(closed)) {
    error = Kestor_ObjLibErrorToKestor(closed);
    LogInfo("KESTOR-LIB_CREATE   : Error while closing descriptor for \"%s\": %s (%d)\n", path,
            Kestor_ErrorText(error), static_cast<int32_t>(error));
  }
  if (error != KESTOR_SUCCESS) {
    File_RemoveFileIfPresent(path);
  }
  return error;
}

}  // namespace

KestorError KestorCreatePartitionedDevice(const KestorCreateParam *param, DiskLinkCreateParam *link,
                                          KestorProgressFn progress, void *progressData) {
  KestorPartitionList *list = param->partitions;
  if (list == nullptr || list->drivePath == nullptr || list->facts.table == nullptr) {
    return KESTOR_INVAL;
  }
  PartitionTable *table = list->facts.table;
  // Table copies give firstSector in the drive's logical sectors, while the walk counts 512-byte
  // ones. With 4096-byte sectors scale is 8, so firstSector 6 becomes sector 48.
  uint64_t scale = list->facts.logicalSectorSize / 512;
  uint64_t end = list->facts.capacity / 512;
  char *tablePath = KestorExtentFileName(param->descriptorPath, kNoIndex, "pt");
  Builder builder;
  KestorError error = KESTOR_SUCCESS;
  uint64_t position = 0;
  uint64_t fileOffset = 0; /* sectors into the "pt" file */
  uint32_t nextTable = 0;
  int32_t nextPartition = 0;
  bool beforeFirst = true;
  while (position < end && error == KESTOR_SUCCESS) {
    /* Areas the walk has passed are covered by what came before them. */
    while (nextTable < table->numCopies &&
           table->copies[nextTable].firstSector * scale +
                   table->copies[nextTable].bytes.size / 512 <= position) {
      // A skipped copy still takes up room in the "pt" file, so its sectors are counted here too.
      fileOffset += table->copies[nextTable++].bytes.size / 512;
    }
    uint64_t tableStart = nextTable < table->numCopies
                              ? table->copies[nextTable].firstSector * scale
                              : end;
    uint64_t partitionStart =
        nextPartition < list->numEntries ? list->entries[nextPartition].start : end;
    if (tableStart <= position && tableStart <= partitionStart) {
      uint64_t areaEnd = tableStart + table->copies[nextTable].bytes.size / 512;
      uint64_t stop = partitionStart > position && partitionStart < areaEnd ? partitionStart
                                                                            : areaEnd;
      stop = stop < end ? stop : end;
      // The walk may enter an area part-way. With an area of 63 sectors from 100, position 120 and
      // no partition before 163, the extent is 43 sectors long and starts 20 sectors into that
      // copy.
      Add(&builder, tablePath, DESCRIPTOR_ACCESS_RW, EXTENT_TYPE_FLAT, stop - position,
          fileOffset + (position - tableStart));
      // Advances by the whole area even when a partition cut the extent short, since the file
      // holds the full copy.
      fileOffset += table->copies[nextTable++].bytes.size / 512;
      position = stop;
      continue;
    }
    if (partitionStart == position) {
      const KestorPartitionEntry &entry = list->entries[nextPartition++];
      if (entry.selected != 0) {
        Add(&builder, list->drivePath, DESCRIPTOR_ACCESS_RW, EXTENT_TYPE_FLAT, entry.size,
            entry.start);
      } else {
        Add(&builder, kZeroName, DESCRIPTOR_ACCESS_RDONLY, EXTENT_TYPE_ZERO, entry.size, 0);
        // The table belongs to the caller's partition list, so what is hidden here stays hidden
        // there after the return.
        if (!Partition_Hide(table, entry.partition, list->facts.logicalSectorSize)) {
          LogInfo("KESTOR-LIB_CREATE   : Couldn't hide partition\n");
          error = KESTOR_INVAL;
        }
      }
      beforeFirst = false;
      position += entry.size;
      continue;
    }
    uint64_t stop = tableStart < partitionStart ? tableStart : partitionStart;
    // Table areas leave this true; the first partition, selected or not, clears it, and later gaps
    // read as zeros.
    if (beforeFirst) {
      Add(&builder, list->drivePath, DESCRIPTOR_ACCESS_RDONLY, EXTENT_TYPE_FLAT, stop - position,
          position);
    } else {
      Add(&builder, kZeroName, DESCRIPTOR_ACCESS_RDONLY, EXTENT_TYPE_ZERO, stop - position, 0);
    }
    position = stop;
  }
  if (error == KESTOR_SUCCESS) {
    error = WriteTables(tablePath, param->hint, table);
  }
  if (error == KESTOR_SUCCESS) {
    link->numExtents = static_cast<int32_t>(builder.entries.size());
    link->extents = builder.entries.data();
    error = KestorCreateLink(link, progress, progressData);
    link->numExtents = 0;
    link->extents = nullptr;
    if (error != KESTOR_SUCCESS) {
      // WriteTables removes its own file when it fails, so only a failed link creation leaves one
      // to delete here.
      File_RemoveFileIfPresent(tablePath);
    }
  }
  for (char *name : builder.names) {
    free(name);
  }
  free(tablePath);
  return error;
}

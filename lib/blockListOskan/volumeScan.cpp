/* Partition tables, logical-volume headers and cluster file-system superblocks read from LUNs. */
#include "blockListOskan/volumeScan.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "blockListOskan/sanMp.h"
#include "misc/util.h"
#include "partition/partition.h"
#include "pluginLog.h"
#include "public/memaligned.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kSector = 512;
constexpr size_t kBufferAlignment = 4096;
constexpr uint8_t kZrfsMbrType = 0xFB;
constexpr uint64_t kLvmHeaderOffset = 0x100000;
constexpr uint64_t kLvmRecordsOffset = 0x100200;
constexpr uint64_t kZrfsSuperblockOffset = 0x200000;
constexpr uint32_t kLvmMagic = 0xC001D00D;
constexpr uint32_t kZrfsMagic = 0x2FABF15E;
constexpr uint32_t kMaxLvmRecords = 512;
constexpr size_t kLabelBytes = 128;
constexpr size_t kLvmNameBytes = 64;

uint32_t Le32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

/* "%08x-%08x-%04x-" and six bytes of a stored UUID (uint32, uint32, uint16, 6 bytes). */
std::string UuidText(const uint8_t *uuid) {
  char text[40];
  Str_FormatOrPanic(text, sizeof text, "%08x-%08x-%04x-%02x%02x%02x%02x%02x%02x", Le32(uuid),
                    Le32(uuid + 4), static_cast<uint32_t>(uuid[8] | uuid[9] << 8),
                    static_cast<uint32_t>(uuid[10]), static_cast<uint32_t>(uuid[11]),
                    static_cast<uint32_t>(uuid[12]), static_cast<uint32_t>(uuid[13]),
                    static_cast<uint32_t>(uuid[14]), static_cast<uint32_t>(uuid[15]));
  return text;
}

/* A scan of one device: its handle and its length in bytes. */
struct Scan {
  SanMpDevice *handle;
  uint64_t length;
};

/* The bytes at `offset` into an aligned buffer of `count` (freed by the caller); NULL when they
 * lie beyond the device or cannot be read. */
uint8_t *ReadBytes(const Scan &scan, uint64_t offset, uint64_t count) {
  if (offset > scan.length || count > scan.length - offset || count > UINT32_MAX) {
    return nullptr;
  }
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(count, kBufferAlignment));
  VERIFY(buffer != nullptr);
  if (!SanMpReadAt(scan.handle, offset, static_cast<uint32_t>(count), buffer)) {
    Aligned_Free(buffer);
    return nullptr;
  }
  return buffer;
}

/* Copies at most `count` bytes of a text field, stopping at a NUL, and terminates it. */
void CopyText(char *dest, size_t destSize, const uint8_t *field, size_t count) {
  size_t length = Str_BoundedLen(reinterpret_cast<const char *>(field), std::min(count, destSize - 1));
  memcpy(dest, field, length);
  dest[length] = '\0';
}

void AddRecord(VolumeRecord **list, uint8_t kind, const std::string &id, const uint8_t *name,
               size_t nameBytes, uint64_t partitionOffset) {
  auto *record = static_cast<VolumeRecord *>(Util_MustCalloc(1, sizeof(VolumeRecord)));
  record->kind = kind;
  Str_CopyOrPanic(record->id, id.c_str(), sizeof record->id);
  CopyText(record->name, sizeof record->name, name, nameBytes);
  record->partitionOffset = partitionOffset;
  record->next = *list;
  *list = record;
}

bool ReadLvmVolumes(const Scan &scan, uint64_t offset, uint32_t number, VolumeRecord **list) {
  uint8_t *header = ReadBytes(scan, offset + kLvmHeaderOffset, kSector);
  if (header == nullptr) {
    return false;
  }
  uint32_t magic = Le32(header);
  uint32_t version = Le32(header + 4);
  uint32_t count = Le32(header + 102);
  uint32_t recordsAt = Le32(header + 202);
  uint8_t deviceUuid[16];
  memcpy(deviceUuid, header + 130, sizeof deviceUuid);
  Aligned_Free(header);
  if (magic != kLvmMagic || version < 3 || version > 6) {
    return false;
  }
  PluginLog(7, "Found an Quarl LVM v%d signature on partition %d.", version, number);
  if (count < 1 || count > (version == 6 ? 1 : kMaxLvmRecords)) {
    return false;
  }
  uint64_t recordsOffset =
      offset + (version == 6 ? kLvmHeaderOffset + recordsAt : kLvmRecordsOffset);
  uint8_t *records = ReadBytes(scan, recordsOffset, static_cast<uint64_t>(count) * kSector);
  if (records == nullptr) {
    return false;
  }
  bool found = false;
  for (uint32_t i = 0; i < count; i++) {
    const uint8_t *record = records + static_cast<size_t>(i) * kSector;
    char name[kLvmNameBytes + 1];
    CopyText(name, sizeof name, record + 20, kLvmNameBytes);
    if (Le32(record + 16) != 1) {
      PluginLog(4,
                "Ignoring logical volume %s on partition %d. The volume is invalid or being "
                "resignatured.",
                name, number);
      continue;
    }
    char suffix[16];
    Str_FormatOrPanic(suffix, sizeof suffix, "%x", Le32(record + 100));
    std::string id = "LVID:" + UuidText(deviceUuid) + "/" + UuidText(record + 84) + "/" + suffix;
    AddRecord(list, VOLUME_KIND_LVM, id, record + 20, kLvmNameBytes, offset);
    PluginLog(5, "Found logical volume %s.", name);
    found = true;
  }
  Aligned_Free(records);
  return found;
}

bool ReadZrfsSuperblock(const Scan &scan, uint64_t offset, uint32_t number, VolumeRecord **list) {
  PluginLog(7, "Looking for ZRFS3 signature.");
  uint8_t *super = ReadBytes(scan, offset + kZrfsSuperblockOffset, kSector);
  if (super == nullptr) {
    return false;
  }
  uint32_t version = Le32(super + 4);
  bool found = Le32(super) == kZrfsMagic && version >= 3 && version <= 14;
  if (found) {
    char label[kLabelBytes + 1];
    CopyText(label, sizeof label, super + 29, kLabelBytes);
    PluginLog(5, "Found an Quarl ZRFS v%d signature for filesystem \"%s\" on partition %d.",
              version, label, number);
    AddRecord(list, VOLUME_KIND_ZRFS, "ZRFS:" + UuidText(super + 9), super + 29, kLabelBytes,
              offset);
  }
  Aligned_Free(super);
  return found;
}

void ScanPartitionVolumes(const Scan &scan, const PartitionInfo &partition, VolumeRecord **list) {
  bool zrfs = (partition.kind == PARTITION_KIND_MBR && partition.type == kZrfsMbrType) ||
              (partition.kind == PARTITION_KIND_GPT && partition.extraSize >= 16 &&
               memcmp(partition.extra, ZrfsPartitionTypeGuid.bytes, 16) == 0);
  if (!zrfs) {
    return;
  }
  PluginLog(5, "Partition #%d is a ZRFS partition.", partition.number);
  uint64_t offset = partition.start * kSector;
  if (!ReadLvmVolumes(scan, offset, partition.number, list) &&
      !ReadZrfsSuperblock(scan, offset, partition.number, list)) {
    PluginLog(7, "No ZRFS or LVM signatures found on partition %d.", partition.number);
  }
}

/* The partition reader's sector source: bytes read, 0 on failure. */
uint32_t ScanReadSectors(void *data, uint64_t first, uint64_t count, void *buffer) {
  const auto *scan = static_cast<const Scan *>(data);
  if (count > UINT32_MAX / kSector || first > UINT64_MAX / kSector) {
    return 0;
  }
  uint32_t bytes = static_cast<uint32_t>(count * kSector);
  bool aligned = reinterpret_cast<uintptr_t>(buffer) % kSector == 0;
  void *target = aligned ? buffer : Aligned_Malloc(bytes, kBufferAlignment);
  VERIFY(target != nullptr);
  bool read = SanMpReadAt(scan->handle, first * kSector, bytes, target);
  if (!aligned) {
    if (read) {
      memcpy(buffer, target, bytes);
    }
    Aligned_Free(target);
  }
  return read ? bytes : 0;
}

}  // namespace

VolumeRecord *ScanDeviceVolumes(const ScsiDevicePaths *device) {
  Scan scan = {nullptr, 0};
  if (!SanMpOpenPaths(device, &scan.handle)) {
    PluginLog(4,
              "Could not scan for partitions on device. No ZRFS names will be associated with "
              "this device.");
    return nullptr;
  }
  int64_t length = SanMpDeviceLength(scan.handle);
  scan.length = length > 0 ? static_cast<uint64_t>(length) : 0;
  VolumeRecord *list = nullptr;
  PartitionTable *table = Partition_ReadTable(ScanReadSectors, &scan, scan.length / kSector, kSector);
  if (table != nullptr && table->numPartitions >= 1) {
    PluginLog(7, "Found %d partition(s) on this device.", table->numPartitions);
    for (uint32_t i = 0; i < table->numPartitions; i++) {
      ScanPartitionVolumes(scan, table->partitions[i], &list);
    }
  } else {
    PluginLog(7, "No partitions could be found on this device.");
  }
  Partition_FreeTable(table);
  SanMpClosePaths(&scan.handle);
  return list;
}

bool FindVolumeById(const char *id, const VolumeRecord *list) {
  for (; list != nullptr; list = list->next) {
    if (strcmp(list->id, id) == 0) {
      return true;
    }
  }
  return false;
}

VolumeRecord *CopyVolumeList(const VolumeRecord *list) {
  VolumeRecord *copy = nullptr;
  VolumeRecord **tail = &copy;
  for (; list != nullptr; list = list->next) {
    *tail = static_cast<VolumeRecord *>(Util_MustMalloc(sizeof(VolumeRecord)));
    **tail = *list;
    (*tail)->next = nullptr;
    tail = &(*tail)->next;
  }
  return copy;
}

void FreeVolumeList(VolumeRecord *list) {
  while (list != nullptr) {
    VolumeRecord *next = list->next;
    free(list);
    list = next;
  }
}

const ScsiEnumVolumeOps VolumeScanOps = {
    .scan = ScanDeviceVolumes,
    .copy = CopyVolumeList,
    .release = FreeVolumeList,
    .find = FindVolumeById,
};

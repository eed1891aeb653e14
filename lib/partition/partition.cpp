/* Reading MBR, EBR, BSD disklabel and GPT tables, and hiding partitions in their copies. */
#include "partition/partition.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <zlib.h>

#include "log/log.h"
#include "misc/util.h"
#include "partition/partitionInt.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kMinSectorSize = 512;
constexpr uint32_t kMaxSectorSize = 65536;
/* An MBR or EBR is read with the sectors after it (the whole first track). */
constexpr uint64_t kTrackSectors = 63;
constexpr uint32_t kMaxDepth = 129;
constexpr uint32_t kFirstLogicalNumber = 5;

constexpr uint32_t kMbrSignatureOffset = 510;
constexpr uint16_t kMbrSignature = 0xAA55;
constexpr uint32_t kMbrDiskSignatureOffset = 440;
constexpr uint32_t kMbrEntriesOffset = 446;
constexpr uint32_t kMbrEntrySize = 16;
constexpr uint32_t kMbrEntryCount = 4;

constexpr uint32_t kBsdMagic = 0x82564557;
constexpr uint32_t kBsdMagic2Offset = 132;
constexpr uint32_t kBsdCountOffset = 138;
constexpr uint32_t kBsdEntriesOffset = 148;
constexpr uint32_t kBsdEntrySize = 16;

constexpr char kGptSignature[8] = {'E', 'F', 'I', ' ', 'P', 'A', 'R', 'T'};
constexpr uint32_t kGptMinHeaderSize = 92;
constexpr uint32_t kGptMaxEntries = 65536;
constexpr uint32_t kGptMinEntrySize = 128;
constexpr uint32_t kGptMaxEntrySize = 4096;
constexpr uint32_t kGptMinArraySize = 16384;
constexpr uint32_t kGptHeaderCrcOffset = 16;
constexpr uint32_t kGptMyLbaOffset = 24;
constexpr uint32_t kGptEntryLbaOffset = 72;
constexpr uint32_t kGptNumEntriesOffset = 80;
constexpr uint32_t kGptEntrySizeOffset = 84;
constexpr uint32_t kGptArrayCrcOffset = 88;
constexpr uint32_t kGptEntryFirstLbaOffset = 32;
constexpr uint32_t kGptEntryLastLbaOffset = 40;
constexpr uint32_t kGptEntryAttributesOffset = 48;

uint16_t Get16(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t Get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

uint64_t Get64(const uint8_t *p) {
  return Get32(p) | static_cast<uint64_t>(Get32(p + 4)) << 32;
}

void Put32(uint8_t *p, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    p[i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

/* Continues a standard CRC-32 (zlib's); start with 0 for a new one. */
uint32_t Crc32(uint32_t crc, const uint8_t *bytes, size_t count) {
  return static_cast<uint32_t>(crc32_z(crc, bytes, count));
}

/* The CRC of a GPT header of `size` bytes, taken with its CRC field as 0. */
uint32_t GptHeaderCrc(const uint8_t *header, uint32_t size) {
  const uint8_t zero[4] = {};
  uint32_t crc = Crc32(0, header, kGptHeaderCrcOffset);
  crc = Crc32(crc, zero, sizeof zero);
  return Crc32(crc, header + kGptHeaderCrcOffset + 4, size - kGptHeaderCrcOffset - 4);
}

bool CheckSectorSize(uint32_t sectorSize) {
  if (sectorSize >= kMinSectorSize && sectorSize <= kMaxSectorSize) {
    return true;
  }
  LogInfo("Partition:Invalid sector size (%u)\n", sectorSize);
  return false;
}

bool HasMbrSignature(const uint8_t *sector) {
  return Get16(sector + kMbrSignatureOffset) == kMbrSignature;
}

bool IsExtendedType(uint32_t type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

bool IsBsdSliceType(uint32_t type) {
  return type == 0xA5 || type == 0xA6 || type == 0xA9 || type == 0xB7;
}

bool GuidEquals(const uint8_t *bytes, const PartitionGuid &guid) {
  return memcmp(bytes, guid.bytes, sizeof guid.bytes) == 0;
}

/* A table while it is read; the arrays grow by doubling. */
struct Reader {
  PartitionReadCallback read;
  void *data;
  uint64_t capacity; /* 0 when unknown */
  uint32_t sectorSize;
  PartitionTable *table;
  uint32_t copiesAllocated;
  uint32_t partitionsAllocated;
  uint32_t nextNumber;
};

/* Reads whole sectors, none of them past a known capacity. */
bool ReadSectors(const Reader *reader, uint64_t first, uint64_t count, void *buffer) {
  if (reader->capacity != 0 && (first >= reader->capacity || count > reader->capacity - first)) {
    return false;
  }
  return reader->read(reader->data, first, count, buffer) != 0;
}

/* The sectors of a track read at `first`: 63, or fewer where a known capacity ends first. */
uint64_t TrackSectors(const Reader *reader, uint64_t first) {
  if (reader->capacity != 0 && first < reader->capacity) {
    return std::min(kTrackSectors, reader->capacity - first);
  }
  return kTrackSectors;
}

/* Adds a copy of `count` bytes; its index, or -1 when memory runs out. */
int32_t AddCopy(Reader *reader, uint64_t firstSector, const uint8_t *bytes, size_t count) {
  PartitionTable *table = reader->table;
  if (table->numCopies == reader->copiesAllocated) {
    reader->copiesAllocated = std::max(4u, reader->copiesAllocated * 2);
    table->copies = static_cast<PartitionTableCopy *>(
        Util_MustRealloc(table->copies, reader->copiesAllocated * sizeof *table->copies));
  }
  PartitionTableCopy *copy = &table->copies[table->numCopies];
  copy->firstSector = firstSector;
  GrowBuf_Init(&copy->bytes);
  if (!GrowBuf_Append(&copy->bytes, bytes, count)) {
    GrowBuf_Destroy(&copy->bytes);
    return -1;
  }
  return static_cast<int32_t>(table->numCopies++);
}

/* Appends a partition that takes `extraSize` bytes of `extra`. */
void AddPartition(Reader *reader, const PartitionInfo &info, const uint8_t *extra,
                  uint32_t extraSize) {
  PartitionTable *table = reader->table;
  if (table->numPartitions == reader->partitionsAllocated) {
    reader->partitionsAllocated = std::max(8u, reader->partitionsAllocated * 2);
    table->partitions = static_cast<PartitionInfo *>(
        Util_MustRealloc(table->partitions, reader->partitionsAllocated * sizeof(PartitionInfo)));
  }
  PartitionInfo *partition = &table->partitions[table->numPartitions++];
  *partition = info;
  partition->extraSize = extraSize;
  partition->extra = static_cast<uint8_t *>(Util_MustMalloc(extraSize));
  memcpy(partition->extra, extra, extraSize);
}

/* An MBR-style entry (an MBR slot or a BSD partition) whose extra bytes are its type byte. */
void AddTypedPartition(Reader *reader, const PartitionInfo &info) {
  uint8_t type = static_cast<uint8_t>(info.type);
  AddPartition(reader, info, &type, 1);
}

bool ReadDisklabel(Reader *reader, uint64_t sliceStart) {
  uint32_t sectorSize = reader->sectorSize;
  uint8_t *sector = static_cast<uint8_t *>(Util_MustMalloc(sectorSize));
  bool ok = false;
  if (!ReadSectors(reader, sliceStart + 1, 1, sector) || Get32(sector) != kBsdMagic ||
      Get32(sector + kBsdMagic2Offset) != kBsdMagic) {
    LogInfo("Partition:Invalid slice magic number.\n");
  } else if (uint32_t count = Get16(sector + kBsdCountOffset);
             kBsdEntriesOffset + kBsdEntrySize * count > sectorSize) {
    LogInfo("Partition: Too many BSD partitions (%u)\n", count);
  } else {
    for (uint32_t i = 0; i < count; i++) {
      const uint8_t *entry = sector + kBsdEntriesOffset + kBsdEntrySize * i;
      uint32_t size = Get32(entry);
      uint32_t offset = Get32(entry + 4);
      uint8_t fstype = entry[12];
      if (fstype == 0) {
        continue;
      }
      if (offset < sliceStart) {
        LogInfo("Partition: Ignoring BSD partition with invalid offset.\n");
        continue;
      }
      if (size == 0) {
        LogInfo("Partition: Ignoring BSD partition with size 0.\n");
        continue;
      }
      PartitionInfo info{};
      info.number = reader->nextNumber++;
      info.kind = PARTITION_KIND_BSD;
      info.type = fstype;
      info.start = offset;
      info.size = size;
      AddTypedPartition(reader, info);
    }
    ok = true;
  }
  free(sector);
  return ok;
}

/*
 * Reads the MBR (base 0) or an EBR at `base + relStart`, `depth` boot records deep, with the
 * chain behind it. An EBR link must point past the record that holds it, so the chain only moves
 * forward and ends within the depth limit.
 */
bool ReadBootRecord(Reader *reader, uint64_t base, uint64_t relStart, uint32_t depth) {
  uint64_t first = base + relStart;
  uint64_t count = TrackSectors(reader, first);
  size_t bytes = count * reader->sectorSize;
  uint8_t *track = static_cast<uint8_t *>(Util_MustMalloc(bytes));
  if (!ReadSectors(reader, first, count, track)) {
    free(track);
    return false;
  }
  if (!HasMbrSignature(track)) {
    LogInfo("Partition:Invalid sector magic number.\n");
    free(track);
    return false;
  }
  int32_t copyIndex = AddCopy(reader, first, track, bytes);
  uint8_t entries[kMbrEntryCount * kMbrEntrySize];
  memcpy(entries, track + kMbrEntriesOffset, sizeof entries);
  free(track);
  if (copyIndex < 0) {
    return false;
  }

  bool inMbr = depth == 0;
  bool sawExtended = false;
  bool sawData = false;
  for (uint32_t slot = 0; slot < kMbrEntryCount; slot++) {
    const uint8_t *entry = entries + kMbrEntrySize * slot;
    uint8_t boot = entry[0];
    uint8_t type = entry[4];
    uint32_t entryFirst = Get32(entry + 8);
    uint32_t entrySize = Get32(entry + 12);
    if (type == 0) {
      continue;
    }
    if (entryFirst == 0) {
      LogWarning("Partition: Ignoring partition with starting sector 0.\n");
      continue;
    }
    if (entrySize == 0) {
      LogWarning("Partition: Ignoring partition with size 0.\n");
      continue;
    }
    PartitionInfo info{};
    info.kind = PARTITION_KIND_MBR;
    info.type = type;
    info.flag = boot;
    info.size = entrySize;
    info.tableCopy = static_cast<uint8_t>(copyIndex);
    info.slot = slot;

    if (IsExtendedType(type)) {
      if (sawExtended) {
        LogInfo(
            "Partition:Partition table has a bad format.  Ignoring additional extended "
            "partition.\n");
        continue;
      }
      sawExtended = true;
      if (entryFirst <= relStart) {
        LogInfo("Partition: Ignoring extended partition with invalid starting sector.\n");
        continue;
      }
      if (depth >= kMaxDepth) {
        LogInfo("Partition: Too many partitions. Ignoring additional extended partition.\n");
        continue;
      }
      info.container = 1;
      bool chained;
      if (inMbr) {
        info.number = slot + 1;
        info.start = entryFirst;
        AddTypedPartition(reader, info);
        chained = ReadBootRecord(reader, entryFirst, 0, depth + 1);
      } else {
        /* A link shares the number of the logical partition it leads to, so logical
         * partitions count 5, 6, ... as their users know them. */
        info.number = reader->nextNumber;
        info.start = base + entryFirst;
        AddTypedPartition(reader, info);
        chained = ReadBootRecord(reader, base, entryFirst, depth + 1);
      }
      if (!chained) {
        return false;
      }
      continue;
    }

    if (IsBsdSliceType(type)) {
      if (!inMbr) {
        LogInfo("Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n");
        return false;
      }
      info.container = 1;
      info.number = slot + 1;
      info.start = entryFirst;
      AddTypedPartition(reader, info);
      if (!ReadDisklabel(reader, entryFirst)) {
        return false;
      }
      continue;
    }

    if (inMbr) {
      info.number = slot + 1;
      info.start = entryFirst;
    } else {
      if (sawData) {
        LogInfo("Partition: Bad table format(multiple entries in non-MBR desc. sector)\n");
        return false;
      }
      sawData = true;
      info.number = reader->nextNumber++;
      info.start = base + relStart + entryFirst;
    }
    AddTypedPartition(reader, info);
  }
  return true;
}

/* One GPT header with its entries, read into a buffer of one track. */
struct GptRead {
  uint8_t *buffer;
  const uint8_t *header;
  const uint8_t *entries;
  uint32_t numEntries;
  uint32_t entrySize;
  uint64_t usedSectors;
};

bool ReadGptHeader(const Reader *reader, bool primary, GptRead *out) {
  uint32_t sectorSize = reader->sectorSize;
  uint8_t *buffer = out->buffer;
  uint64_t headerLba;
  uint64_t entrySectorsAvailable;
  uint8_t *backupHeader = nullptr;
  const uint8_t *header;
  if (primary) {
    headerLba = 1;
    if (!ReadSectors(reader, 0, 2, buffer)) {
      return false;
    }
    header = buffer + sectorSize;
    entrySectorsAvailable = kTrackSectors - 2;
  } else {
    headerLba = reader->capacity - 1;
    backupHeader = static_cast<uint8_t *>(Util_MustMalloc(sectorSize));
    if (!ReadSectors(reader, headerLba, 1, backupHeader)) {
      free(backupHeader);
      return false;
    }
    header = backupHeader;
    entrySectorsAvailable = kTrackSectors - 1;
  }

  bool ok = false;
  uint32_t headerSize = Get32(header + 12);
  uint32_t numEntries = Get32(header + kGptNumEntriesOffset);
  uint32_t entrySize = Get32(header + kGptEntrySizeOffset);
  uint64_t arraySize = static_cast<uint64_t>(numEntries) * entrySize;
  uint64_t arraySectors = (arraySize + sectorSize - 1) / sectorSize;
  uint8_t *entries = primary ? buffer + 2 * sectorSize : buffer;
  if (memcmp(header, kGptSignature, sizeof kGptSignature) != 0) {
    /* Not a header at all. */
  } else if (headerSize < kGptMinHeaderSize || headerSize > sectorSize) {
    LogInfo("Partition:invalid GPT header size (%u)\n", headerSize);
  } else if (uint32_t stored = Get32(header + kGptHeaderCrcOffset),
             computed = GptHeaderCrc(header, headerSize);
             stored != computed) {
    LogInfo("Partition:gpt header crc invalid origCrc=0x%x calculatedCrc=0x%x\n", stored, computed);
  } else if (uint64_t myLba = Get64(header + kGptMyLbaOffset); myLba != headerLba) {
    LogInfo("Partition:invalid myLba 0x%I64x in gpt hdr\n", myLba);
  } else if (numEntries < 1 || numEntries > kGptMaxEntries) {
    LogInfo("Partition: invalid number of GPT partition entries (%u)\n", numEntries);
  } else if (entrySize < kGptMinEntrySize || entrySize > kGptMaxEntrySize) {
    LogInfo("Partition:invalid GPT partition entry size (%u)\n", entrySize);
  } else {
    if (arraySize < kGptMinArraySize) {
      LogInfo("Partition:GPT entry array size (%u*%u) is less than minimum EFI size (%u)\n",
              numEntries, entrySize, kGptMinArraySize);
    }
    if (arraySectors > entrySectorsAvailable) {
      LogInfo("Partition:Insufficient memory to read the gpt partition table\n");
    } else if (
        /* The copy of a backup places its entries right before its header, behind sector 0. */
        (!primary && arraySectors + 2 > reader->capacity) ||
        !ReadSectors(reader, Get64(header + kGptEntryLbaOffset), arraySectors, entries)) {
      LogInfo("Partition:Failed to read gpt partition table\n");
    } else if (uint32_t stored = Get32(header + kGptArrayCrcOffset),
               computed = Crc32(0, entries, arraySize);
               stored != computed) {
      LogInfo("Partition:partition entry crc invalid. origCrc=0x%x calculated=0x%x\n", stored,
              computed);
    } else {
      ok = true;
    }
  }

  if (ok) {
    out->entries = entries;
    out->numEntries = numEntries;
    out->entrySize = entrySize;
    if (primary) {
      out->header = header;
      out->usedSectors = 2 + arraySectors;
    } else {
      uint8_t *headerCopy = buffer + arraySectors * sectorSize;
      memcpy(headerCopy, backupHeader, sectorSize);
      out->header = headerCopy;
      out->usedSectors = arraySectors + 1;
    }
  } else {
    LogWarning("Partition:%s GPT partition table corrupt or unreadable\n",
               primary ? "Primary" : "Secondary");
  }
  free(backupHeader);
  return ok;
}

bool ReadGpt(Reader *reader) {
  size_t trackBytes = kTrackSectors * reader->sectorSize;
  GptRead primary{};
  GptRead backup{};
  primary.buffer = static_cast<uint8_t *>(Util_MustMalloc(trackBytes));
  backup.buffer = static_cast<uint8_t *>(Util_MustMalloc(trackBytes));
  bool ok = false;
  bool primaryValid = ReadGptHeader(reader, true, &primary);
  bool backupValid = reader->capacity != 0 && ReadGptHeader(reader, false, &backup);
  if (primaryValid &&
      AddCopy(reader, 0, primary.buffer, primary.usedSectors * reader->sectorSize) < 0) {
    primaryValid = false;
  }
  if (backupValid && AddCopy(reader, reader->capacity - backup.usedSectors, backup.buffer,
                             backup.usedSectors * reader->sectorSize) < 0) {
    backupValid = false;
  }
  if (!primaryValid && !backupValid) {
    LogInfo("Partition:Both Primary and Secondary GPT tables are corrupt\n");
  } else {
    const GptRead &chosen = backupValid ? backup : primary;
    for (uint32_t index = 0; index < chosen.numEntries; index++) {
      const uint8_t *entry = chosen.entries + static_cast<size_t>(index) * chosen.entrySize;
      if (GuidEquals(entry, PartitionGuid{})) {
        continue;
      }
      uint64_t firstLba = Get64(entry + kGptEntryFirstLbaOffset);
      uint64_t lastLba = Get64(entry + kGptEntryLastLbaOffset);
      if (lastLba < firstLba) {
        LogWarning("Partition: Ignoring GPT partition with invalid ending LBA.\n");
        continue;
      }
      PartitionInfo info{};
      info.number = index + 1;
      info.flag = GuidEquals(entry, kPartitionEfiSystemTypeGuid) ? 1 : 0;
      info.kind = PARTITION_KIND_GPT;
      info.type = PARTITION_MBR_TYPE_GPT;
      info.start = firstLba;
      info.size = lastLba - firstLba + 1;
      info.slot = index;
      uint8_t extra[PARTITION_GPT_EXTRA_SIZE];
      memcpy(extra, entry, kGptEntryFirstLbaOffset);
      memcpy(extra + kGptEntryFirstLbaOffset, entry + kGptEntryAttributesOffset,
             PARTITION_GPT_EXTRA_SIZE - kGptEntryFirstLbaOffset);
      AddPartition(reader, info, extra, PARTITION_GPT_EXTRA_SIZE);
    }
    ok = true;
  }
  free(primary.buffer);
  free(backup.buffer);
  return ok;
}

/* Whether a header sector begins with the GPT signature. */
bool HasGptSignatureAt(const Reader *reader, uint64_t lba, uint8_t *sector) {
  return ReadSectors(reader, lba, 1, sector) &&
         memcmp(sector, kGptSignature, sizeof kGptSignature) == 0;
}

bool HasProtectiveEntry(const uint8_t *sector) {
  for (uint32_t slot = 0; slot < kMbrEntryCount; slot++) {
    if (sector[kMbrEntriesOffset + kMbrEntrySize * slot + 4] == PARTITION_MBR_TYPE_GPT) {
      return true;
    }
  }
  return false;
}

bool SortsBefore(const PartitionInfo &a, const PartitionInfo &b) {
  return a.start != b.start ? a.start < b.start : a.size > b.size;
}

/* Hides the first entry of an MBR sector that spans exactly the partition. */
void HideMatchingMbrEntry(uint8_t *sector, const PartitionInfo *partition) {
  for (uint32_t slot = 0; slot < kMbrEntryCount; slot++) {
    uint8_t *entry = sector + kMbrEntriesOffset + kMbrEntrySize * slot;
    if (Get32(entry + 8) == partition->start && Get32(entry + 12) == partition->size) {
      entry[4] = PARTITION_MBR_TYPE_HIDDEN;
      entry[0] = 0;
      return;
    }
  }
}

/* Where a GPT copy holds its header and entries; false when the entry lies outside it. */
bool LocateGptEntry(const PartitionTableCopy *copy, uint32_t index, uint32_t sectorSize,
                    uint8_t **header, uint8_t **entries) {
  uint8_t *bytes = static_cast<uint8_t *>(copy->bytes.data);
  uint64_t size = copy->bytes.size;
  if (size < 2 * static_cast<uint64_t>(sectorSize)) {
    return false;
  }
  if (copy->firstSector == 0) {
    *header = bytes + sectorSize;
    *entries = bytes + 2 * sectorSize;
  } else {
    *header = bytes + size - sectorSize;
    *entries = bytes;
  }
  uint32_t headerSize = Get32(*header + 12);
  uint64_t numEntries = Get32(*header + kGptNumEntriesOffset);
  uint64_t entrySize = Get32(*header + kGptEntrySizeOffset);
  uint64_t entriesEnd = static_cast<uint64_t>(*entries - bytes) + numEntries * entrySize;
  return headerSize >= kGptMinHeaderSize && headerSize <= sectorSize && index < numEntries &&
         entrySize >= kGptMinEntrySize && entriesEnd <= size;
}

bool HideMbrEntry(PartitionTable *table, const PartitionInfo *partition) {
  if (partition->tableCopy >= table->numCopies || partition->slot >= kMbrEntryCount) {
    return false;
  }
  PartitionTableCopy *copy = &table->copies[partition->tableCopy];
  if (copy->bytes.size < kMinSectorSize) {
    return false;
  }
  uint8_t *entry = static_cast<uint8_t *>(copy->bytes.data) + kMbrEntriesOffset +
                   kMbrEntrySize * partition->slot;
  entry[4] = PARTITION_MBR_TYPE_HIDDEN;
  entry[0] = 0;
  return true;
}

bool HideGptEntry(PartitionTable *table, const PartitionInfo *partition, uint32_t sectorSize) {
  uint32_t copies = std::min(table->numCopies, 2u);
  uint8_t *headers[2];
  uint8_t *entries[2];
  for (uint32_t i = 0; i < copies; i++) {
    if (!LocateGptEntry(&table->copies[i], partition->slot, sectorSize, &headers[i], &entries[i])) {
      return false;
    }
  }
  for (uint32_t i = 0; i < copies; i++) {
    uint8_t *header = headers[i];
    uint32_t entrySize = Get32(header + kGptEntrySizeOffset);
    uint32_t numEntries = Get32(header + kGptNumEntriesOffset);
    memcpy(entries[i] + static_cast<size_t>(partition->slot) * entrySize,
           ReservedPartitionTypeGuid.bytes, sizeof ReservedPartitionTypeGuid.bytes);
    Put32(header + kGptArrayCrcOffset,
          Crc32(0, entries[i], static_cast<size_t>(numEntries) * entrySize));
    uint32_t headerSize = Get32(header + 12);
    Put32(header + kGptHeaderCrcOffset, GptHeaderCrc(header, headerSize));
    if (table->copies[i].firstSector == 0) {
      HideMatchingMbrEntry(static_cast<uint8_t *>(table->copies[i].bytes.data), partition);
    }
  }
  return copies > 0;
}

}  // namespace

PartitionTable *Partition_ReadTable(PartitionReadCallback read, void *data, uint64_t capacity,
                                    uint32_t sectorSize) {
  if (!CheckSectorSize(sectorSize)) {
    return nullptr;
  }
  Reader reader{};
  reader.read = read;
  reader.data = data;
  reader.capacity = capacity;
  reader.sectorSize = sectorSize;
  reader.nextNumber = kFirstLogicalNumber;
  reader.table = static_cast<PartitionTable *>(Util_MustCalloc(1, sizeof(PartitionTable)));

  uint8_t *sector = static_cast<uint8_t *>(Util_MustMalloc(sectorSize));
  bool gptSignature = HasGptSignatureAt(&reader, 1, sector) ||
                      (capacity != 0 && HasGptSignatureAt(&reader, capacity - 1, sector));
  bool mbrSignature = ReadSectors(&reader, 0, 1, sector) && HasMbrSignature(sector);
  bool protective = mbrSignature && HasProtectiveEntry(sector);
  free(sector);

  bool ok = false;
  if (gptSignature && protective) {
    reader.table->kind = PARTITION_TABLE_GPT;
    ok = ReadGpt(&reader);
  } else {
    if (gptSignature) {
      LogInfo(
          "Partition:Warning: Disk has a valid GPT signature but the Protective MBR is not "
          "valid\n");
    }
    if (mbrSignature && !protective) {
      reader.table->kind = PARTITION_TABLE_MBR;
      ok = ReadBootRecord(&reader, 0, 0, 0);
    }
  }
  if (!ok) {
    Partition_FreeTable(reader.table);
    return nullptr;
  }
  PartitionTable *table = reader.table;
  std::stable_sort(table->partitions, table->partitions + table->numPartitions, SortsBefore);
  return table;
}

void Partition_FreeTable(PartitionTable *table) {
  if (table == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < table->numCopies; i++) {
    GrowBuf_Destroy(&table->copies[i].bytes);
  }
  for (uint32_t i = 0; i < table->numPartitions; i++) {
    free(table->partitions[i].extra);
  }
  free(table->copies);
  free(table->partitions);
  free(table);
}

bool Partition_GetMbrSignature(PartitionReadCallback read, void *data, uint32_t sectorSize,
                               uint32_t *signature) {
  if (!CheckSectorSize(sectorSize)) {
    return false;
  }
  uint8_t *sector = static_cast<uint8_t *>(Util_MustMalloc(sectorSize));
  bool ok = read(data, 0, 1, sector) != 0;
  if (ok && !HasMbrSignature(sector)) {
    LogInfo("Partition:Invalid sector magic number.\n");
    ok = false;
  }
  if (ok) {
    *signature = Get32(sector + kMbrDiskSignatureOffset);
  }
  free(sector);
  return ok;
}

bool Partition_IsExtended(const PartitionInfo *partition) {
  switch (partition->kind) {
    case PARTITION_KIND_MBR:
      return IsExtendedType(partition->type);
    case PARTITION_KIND_BSD:
    case PARTITION_KIND_GPT:
      return false;
    default:
      NOT_REACHED();
  }
}

uint8_t Partition_GetGptTypeGuid(const PartitionInfo *partition, PartitionGuid *guid) {
  if (partition->kind != PARTITION_KIND_GPT || partition->extraSize < sizeof guid->bytes) {
    return 0;
  }
  memcpy(guid->bytes, partition->extra, sizeof guid->bytes);
  return 1;
}

bool Partition_Hide(PartitionTable *table, const PartitionInfo *partition, uint32_t sectorSize) {
  if (partition->container != 0 || !CheckSectorSize(sectorSize)) {
    return false;
  }
  switch (partition->kind) {
    case PARTITION_KIND_MBR:
      return HideMbrEntry(table, partition);
    case PARTITION_KIND_GPT:
      return HideGptEntry(table, partition, sectorSize);
    default:
      return false;
  }
}

/*
 * The partition-table reader over a disk made of the input. The first byte chooses the sector
 * size (bit 0: 4096, else 512) and whether the reader is told the capacity (bit 1 clear: the
 * whole sectors of the rest); the rest is the disk from sector 0. A read past the end of the
 * input fails, and one past a capacity the reader was told stops the run. Every partition read
 * must name a table copy that exists and carry the extra bytes of its kind; it is then named,
 * checked for an extended type and hidden in the copies.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "partition/partition.h"

namespace {

struct InputDisk {
  const uint8_t *bytes;
  uint64_t sectors;
  uint32_t sectorSize;
  uint64_t capacity; /* 0: not told */
};

uint32_t ReadInput(void *data, uint64_t first, uint64_t count, void *buffer) {
  const InputDisk *disk = static_cast<const InputDisk *>(data);
  if (disk->capacity != 0 && (first >= disk->capacity || count > disk->capacity - first)) {
    abort();
  }
  if (first >= disk->sectors || count > disk->sectors - first) {
    return 0;
  }
  memcpy(buffer, disk->bytes + first * disk->sectorSize, count * disk->sectorSize);
  return 1;
}

void CheckPartition(const PartitionTable *table, const PartitionInfo *partition) {
  uint32_t extraSize = partition->kind == PARTITION_KIND_GPT ? PARTITION_GPT_EXTRA_SIZE : 1;
  if (partition->extraSize != extraSize || partition->extra == nullptr) {
    abort();
  }
  if (partition->kind == PARTITION_KIND_MBR && partition->container == 0 &&
      (partition->tableCopy >= table->numCopies || partition->slot > 3)) {
    abort();
  }
  if (Partition_TypeName(partition) == nullptr) {
    abort();
  }
  Partition_IsExtended(partition);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  InputDisk disk{};
  disk.sectorSize = (data[0] & 1) != 0 ? 4096 : 512;
  disk.bytes = data + 1;
  disk.sectors = (size - 1) / disk.sectorSize;
  disk.capacity = (data[0] & 2) != 0 ? 0 : disk.sectors;

  uint32_t signature;
  Partition_GetMbrSignature(ReadInput, &disk, disk.sectorSize, &signature);
  PartitionTable *table = Partition_ReadTable(ReadInput, &disk, disk.capacity, disk.sectorSize);
  if (table == nullptr) {
    return 0;
  }
  for (uint32_t i = 0; i < table->numPartitions; i++) {
    const PartitionInfo *partition = &table->partitions[i];
    CheckPartition(table, partition);
    if (partition->container == 0) {
      Partition_Hide(table, partition, disk.sectorSize);
    }
  }
  Partition_FreeTable(table);
  return 0;
}

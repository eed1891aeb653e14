// Reading a GPT of 128 entries through Partition_ReadTable against a plain read of the same
// table in the same run: the protective MBR, both headers and both entry arrays with their
// CRC-32s checked (zlib's, through the writer), and each entry's range and bytes kept. The disk
// is the partition tests' writer's, in memory; both sides read its sectors through the same
// callback, on the benchmark's thread, so the pair compares CPU time.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "pairReporter.h"
#include "partition/partition.h"
#include "partition/partitionFixture.h"

namespace {

constexpr uint32_t kEntries = 128;
constexpr uint64_t kPartitionSectors = 2048;
constexpr uint64_t kCapacity = (kEntries + 2) * kPartitionSectors;

const PartitionFixture::Disk &TheDisk() {
  static const PartitionFixture::Disk disk = [] {
    PartitionFixture::Disk made(kCapacity);
    std::vector<PartitionFixture::GptEntry> entries;
    const PartitionFixture::Guid type =
        PartitionFixture::GuidFromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    for (uint32_t i = 0; i < kEntries; i++) {
      PartitionFixture::Guid unique = type;
      unique.bytes[15] = static_cast<uint8_t>(i);
      uint64_t first = (i + 1) * kPartitionSectors;
      entries.push_back({i, type, unique, first, first + kPartitionSectors - 1, 0, u"data"});
    }
    PartitionFixture::WriteGpt(made, entries);
    return made;
  }();
  return disk;
}

uint32_t ReadDisk(void *data, uint64_t first, uint64_t count, void *buffer) {
  return static_cast<const PartitionFixture::Disk *>(data)->Read(first, count, buffer) ? 1 : 0;
}

struct PlainEntry {
  uint64_t first;
  uint64_t last;
  uint8_t extra[PARTITION_GPT_EXTRA_SIZE];
};

/* One header at `lba` with its entry array, both CRCs checked; false when either fails. */
bool ReadPlainCopy(void *disk, uint64_t lba, std::vector<uint8_t> *entries) {
  using PartitionFixture::Le32;
  uint8_t header[512];
  if (ReadDisk(disk, lba, 1, header) == 0 || memcmp(header, "EFI PART", 8) != 0) {
    return false;
  }
  entries->resize(static_cast<size_t>(Le32(header + 80)) * Le32(header + 84));
  return ReadDisk(disk, PartitionFixture::Le64(header + 72), entries->size() / 512,
                  entries->data()) != 0 &&
         PartitionFixture::GptCrcsHold(header, entries->data());
}

void BM_PartitionReadTable(benchmark::State &state) {
  void *disk = const_cast<PartitionFixture::Disk *>(&TheDisk());
  for (auto _ : state) {
    PartitionTable *table = Partition_ReadTable(ReadDisk, disk, kCapacity, 512);
    if (table == nullptr || table->numPartitions != kEntries) {
      state.SkipWithError("table not read");
      Partition_FreeTable(table);
      break;
    }
    benchmark::DoNotOptimize(table->partitions);
    Partition_FreeTable(table);
  }
}
BENCHMARK(BM_PartitionReadTable);

void BM_PlainGptRead(benchmark::State &state) {
  void *disk = const_cast<PartitionFixture::Disk *>(&TheDisk());
  for (auto _ : state) {
    uint8_t mbr[512];
    std::vector<uint8_t> primary;
    std::vector<uint8_t> backup;
    bool ok = ReadDisk(disk, 0, 1, mbr) != 0 && mbr[510] == 0x55 && mbr[511] == 0xAA &&
              mbr[446 + 4] == PARTITION_MBR_TYPE_GPT && ReadPlainCopy(disk, 1, &primary) &&
              ReadPlainCopy(disk, kCapacity - 1, &backup);
    std::vector<PlainEntry> found;
    for (size_t at = 0; ok && at < backup.size(); at += 128) {
      const uint8_t *entry = backup.data() + at;
      PlainEntry kept;
      kept.first = PartitionFixture::Le64(entry + 32);
      kept.last = PartitionFixture::Le64(entry + 40);
      if (kept.first == 0 && kept.last == 0) {
        continue;
      }
      memcpy(kept.extra, entry, 32);
      memcpy(kept.extra + 32, entry + 48, PARTITION_GPT_EXTRA_SIZE - 32);
      found.push_back(kept);
    }
    if (found.size() != kEntries) {
      state.SkipWithError("table not read");
      break;
    }
    benchmark::DoNotOptimize(found.data());
  }
}
BENCHMARK(BM_PlainGptRead);

}  // namespace

int main(int argc, char **argv) {
  PairReporter reporter({{"BM_PartitionReadTable", "BM_PlainGptRead"}}, 1e6, "us/table",
                        PairReporter::Clock::Cpu);
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}

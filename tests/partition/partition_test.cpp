/*
 * Tests the partition library against disks that the fixture lays out byte by byte, so the
 * expected values come from the layouts and not from the library's own code. A test builds a disk,
 * hands the library a read callback over it, and then checks the returned partitions, the raw
 * sector copies kept with them and the captured log lines. The sections move from MBRs, EBR chains
 * and BSD disklabels through short disks and GPTs to sector sizes, type names, hiding and a disk
 * saved as a file. Tables are held in a smart pointer that frees them through the library. Where
 * one test runs several cases, the captured log must be cleared before each case whose lines are
 * counted.
 */
#include "partition/partition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "partition/partitionFixture.h"
#include "support/logLines.h"

namespace {

using namespace PartitionFixture;
using TablePtr = std::unique_ptr<PartitionTable, decltype(&Partition_FreeTable)>;

/* Reads the fixture disk; counts every read that leaves it, which the library must never do
 * when it knows the capacity. */
struct DiskReader {
  // Borrowed: the disk has to outlive every read made through this reader.
  const Disk *disk;
  // Grows only when the disk refuses a range, so it stays 0 while the library keeps inside the
  // disk.
  int outside = 0;
  // Counts refused reads too, which lets a test show that the callback was not reached at all.
  int reads = 0;
};

// The library's read callback: `first` and `count` are in sectors, `data` is the DiskReader passed
// along with the function, and the result is 1 for a complete read and 0 for a failed one.
uint32_t ReadDisk(void *data, uint64_t first, uint64_t count, void *buffer) {
  DiskReader *reader = static_cast<DiskReader *>(data);
  reader->reads++;
  if (!reader->disk->Read(first, count, buffer)) {
    reader->outside++;
    return 0;
  }
  return 1;
}

// Stands in for a device whose reads fail. It leaves the buffer untouched and ignores its context,
// so any reader may be passed with it.
uint32_t FailRead(void *, uint64_t, uint64_t, void *) {
  return 0;
}

// Shares the log capture and one counting reader among the tests. A test that needs another
// callback or sector size calls the library directly instead of going through Read.
class PartitionTest : public ::testing::Test {
 protected:
  void SetUp() override { LogLines_Attach(LOG_INFO); }

  /* Reads with the disk's capacity (or `capacity` when given) and its sector size. */
  TablePtr Read(const Disk &disk, int64_t capacity = -1) {
    // A fresh reader sets both counters back to 0, so a second Read in the same test is judged on
    // its own.
    reader_ = DiskReader{&disk};
    // A negative argument selects the disk's real size, while 0 is passed on as it is and tells
    // the library that the capacity is unknown.
    uint64_t known = capacity < 0 ? disk.Capacity() : static_cast<uint64_t>(capacity);
    TablePtr table(Partition_ReadTable(ReadDisk, &reader_, known, disk.SectorSize()),
                   Partition_FreeTable);
    // With an unknown capacity the library can learn where the disk ends only from a failed read,
    // so reads outside are held against it only when it was told the size.
    if (known != 0) {
      EXPECT_EQ(0, reader_.outside) << "read past the known capacity";
    }
    return table;
  }

  // Has no disk until Read assigns one.
  DiskReader reader_{nullptr};
};

Guid Text(const char *text) {
  return GuidFromText(text);
}

const Guid kBasicData = Text("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
const Guid kLinuxFs = Text("0FC63DAF-8483-4772-8E79-3D69D8477DE4");
const Guid kEfiSystem = Text("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");

// Copies the 16 bytes unchanged, so library and fixture GUIDs are compared in the same on-disk
// byte order.
Guid FromLibrary(const PartitionGuid &guid) {
  Guid out;
  memcpy(out.bytes, guid.bytes, 16);
  return out;
}

// `bytes` must have 16 readable bytes. It takes a raw pointer so that it works inside entry arrays
// and extra data as well as on whole GUIDs.
bool SameGuid(const uint8_t *bytes, const Guid &guid) {
  return memcmp(bytes, guid.bytes, 16) == 0;
}

// One expected row. `container` is 1 for entries that hold others, such as extended partitions,
// EBR links and BSD slices. `start` is an absolute sector and `size` a sector count. Where rows
// give `kind` as a bare number, 0 is MBR, 1 is BSD and 2 is GPT.
struct Expected {
  uint32_t number;
  uint32_t container;
  uint32_t kind;
  uint32_t type;
  uint64_t start;
  uint64_t size;
};

// Compares position by position, so the order of the table is checked as well. A failed ASSERT
// leaves only this function, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE before they
// index into the table.
void ExpectPartitions(const PartitionTable *table, const std::vector<Expected> &expected) {
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(expected.size(), table->numPartitions);
  for (size_t i = 0; i < expected.size(); i++) {
    SCOPED_TRACE(::testing::Message() << "partition " << i);
    const PartitionInfo &p = table->partitions[i];
    EXPECT_EQ(expected[i].number, p.number);
    EXPECT_EQ(expected[i].container, p.container);
    EXPECT_EQ(expected[i].kind, p.kind);
    EXPECT_EQ(expected[i].type, p.type);
    EXPECT_EQ(expected[i].start, p.start);
    EXPECT_EQ(expected[i].size, p.size);
  }
}

/* ---- MBR and EBR chains ---- */

TEST_F(PartitionTest, OnePrimaryPartitionGivesOneEntryAndOneTrackCopy) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0, {{0x80, 0x07, 2048, 100000}}, 0x12345678);
  TablePtr table = Read(disk);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{1, 0, PARTITION_KIND_MBR, 7, 2048, 100000}}));
  EXPECT_EQ(PARTITION_TABLE_MBR, table->kind);
  const PartitionInfo &p = table->partitions[0];
  // For an MBR entry the flag is the boot byte as stored.
  EXPECT_EQ(0x80u, p.flag);
  EXPECT_EQ(0u, p.tableCopy);
  // Slots count from 0 while partition numbers count from 1, so partition 1 sits in slot 0.
  EXPECT_EQ(0u, p.slot);
  // An MBR entry's extra data is a single byte, the type.
  ASSERT_EQ(1u, p.extraSize);
  EXPECT_EQ(7, p.extra[0]);
  EXPECT_STREQ("HPFS/NTFS", Partition_TypeName(&p));
  ASSERT_EQ(1u, table->numCopies);
  EXPECT_EQ(0u, table->copies[0].firstSector);
  // The copy covers a whole track of 63 sectors, 32,256 bytes, although only sector 0 was written.
  ASSERT_EQ(63u * 512, table->copies[0].bytes.size);
  uint8_t sector[512];
  disk.Read(0, 1, sector);
  EXPECT_EQ(0, memcmp(sector, table->copies[0].bytes.data, 512));
}

TEST_F(PartitionTest, ExtendedPartitionListsItsLogicalsWithAbsoluteStarts) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0, {{0, 0x83, 2048, 2048}, {0, 0x0F, 8192, 16384}});
  // The EBRs land at 8192 + 0 and 8192 + 2048 = 10240, and the data of each starts 63 sectors
  // later, at 8255 and 10303.
  WriteEbrChain(disk, 8192, {{0, 63, 1000, 0x07}, {2048, 63, 1000, 0x82}});
  TablePtr table = Read(disk);
  // The link to the second EBR is listed too, as a container that shares number 6 with the logical
  // behind it. Its size spans the EBR gap and the data, 63 + 1000 = 1063, and its lower start
  // sorts it before that logical.
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {
                                        {1, 0, PARTITION_KIND_MBR, 0x83, 2048, 2048},
                                        {2, 1, PARTITION_KIND_MBR, 0x0F, 8192, 16384},
                                        {5, 0, PARTITION_KIND_MBR, 0x07, 8192 + 63, 1000},
                                        {6, 1, PARTITION_KIND_MBR, 0x05, 8192 + 2048, 1063},
                                        {6, 0, PARTITION_KIND_MBR, 0x82, 8192 + 2048 + 63, 1000},
                                    }));
  // One copy for each boot record read: the MBR and two EBRs. The link entry adds none of its own.
  ASSERT_EQ(3u, table->numCopies);
  EXPECT_EQ(0u, table->copies[0].firstSector);
  EXPECT_EQ(8192u, table->copies[1].firstSector);
  EXPECT_EQ(8192u + 2048, table->copies[2].firstSector);
  /* Each logical names the copy of its own EBR. */
  EXPECT_EQ(1u, table->partitions[2].tableCopy);
  EXPECT_EQ(2u, table->partitions[4].tableCopy);
  EXPECT_TRUE(Partition_IsExtended(&table->partitions[1]));
  EXPECT_FALSE(Partition_IsExtended(&table->partitions[2]));
}

// The base fits in 32 bits but the sums do not: 0xFFFFF000 + 0x2000 is 0x100001000, which 32-bit
// arithmetic would turn into 0x1000. The sparse disk makes a capacity beyond 2^32 sectors
// affordable.
TEST_F(PartitionTest, StartsBeyondFourBillionSectorsAreSummedWithoutWrapping) {
  const uint64_t base = 0xFFFFF000u;
  Disk disk(base + 0x20000);
  WriteBootRecord(disk, 0, {{0, 0x05, static_cast<uint32_t>(base), 0x10000}});
  WriteEbrChain(disk, base, {{0, 0x2000, 0x100, 0x83}, {0x4000, 0x10, 0x100, 0x83}});
  TablePtr table = Read(disk);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {
                                        {1, 1, PARTITION_KIND_MBR, 0x05, base, 0x10000},
                                        {5, 0, PARTITION_KIND_MBR, 0x83, base + 0x2000, 0x100},
                                        {6, 1, PARTITION_KIND_MBR, 0x05, base + 0x4000, 0x110},
                                        {6, 0, PARTITION_KIND_MBR, 0x83, base + 0x4010, 0x100},
                                    }));
  // The EBR's own position, 0x100003000, also has to survive as 64 bits, since a copy is tied to
  // the disk by its first sector.
  EXPECT_EQ(base + 0x4000, table->copies[2].firstSector);
}

// A chain that links to itself or backwards would never end, so a link must lead to a later sector
// than the EBR that holds it.
TEST_F(PartitionTest, EbrLinksThatDoNotMoveForwardAreCutOff) {
  struct Case {
    const char *name;
    uint32_t backLink; /* where the second EBR's link points, relative to the extended start */
    const char *line;
  };
  const char kInvalidStart[] =
      "Partition: Ignoring extended partition with invalid starting sector.\n";
  const Case kCases[] = {
      {"to itself", 2048, kInvalidStart},
      {"backwards", 1024, kInvalidStart},
      /* The first EBR sits at the extended partition's start: relative sector 0. */
      {"back to the first EBR", 0, "Partition: Ignoring partition with starting sector 0.\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Drops the lines of the previous case, as the count of 1 below has to belong to this case
    // alone.
    LogLines_Clear();
    Disk disk(1 << 20);
    WriteBootRecord(disk, 0, {{0, 0x05, 8192, 16384}});
    WriteEbrChain(disk, 8192, {{0, 63, 100, 0x83}, {2048, 63, 100, 0x83}});
    // Replaces the second EBR, so it must come after the chain is written. The data entry stays as
    // it was and only the link in slot 1 is new. Relative sector 2048 is this EBR itself, and 1024
    // lies between the two EBRs.
    WriteBootRecord(disk, 8192 + 2048, {{0, 0x83, 63, 100}, {0, 0x05, c.backLink, 163}});
    TablePtr table = Read(disk);
    ASSERT_NE(table, nullptr);
    // The extended partition, the first logical, the link to the second EBR and the second
    // logical. The refused link is left out, but what was read before it stays.
    EXPECT_EQ(4u, table->numPartitions);
    EXPECT_EQ(3u, table->numCopies);
    EXPECT_EQ(1, LogLines_Count(c.line));
  }
}

// Offers 140 EBRs, 64 sectors apart, all inside the extended partition's 200 * 64 = 12,800
// sectors, so that only the depth limit can end the chain.
TEST_F(PartitionTest, EbrChainStopsAtDepth129) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0, {{0, 0x05, 2048, 200 * 64}});
  std::vector<Logical> chain;
  for (uint32_t i = 0; i < 140; i++) {
    chain.push_back({i * 64, 1, 10, 0x83});
  }
  WriteEbrChain(disk, 2048, chain);
  TablePtr table = Read(disk);
  ASSERT_NE(table, nullptr);
  // The MBR plus 129 EBRs.
  EXPECT_EQ(130u, table->numCopies);
  uint32_t logicals = 0;
  for (uint32_t i = 0; i < table->numPartitions; i++) {
    // The extended partition and the links are containers, so counting the entries that are not
    // leaves just the logicals.
    logicals += table->partitions[i].container == 0 ? 1 : 0;
  }
  EXPECT_EQ(129u, logicals);
  // The table is sorted by start, so the last entry is the deepest logical. Copy 0 is the MBR,
  // which makes the 129th EBR copy 129.
  EXPECT_EQ(129u, table->partitions[table->numPartitions - 1].tableCopy);
  // Logged once for the link to the 130th EBR. The ten beyond it are never reached, so they add no
  // further lines.
  EXPECT_EQ(1, LogLines_Count(
                   "Partition: Too many partitions. Ignoring additional extended partition.\n"));
}

// Slots 0 to 2 each fail in one way: start 0, size 0 and type 0. The good entry keeps number 4
// from its slot and is not renumbered to 1.
TEST_F(PartitionTest, BadEntriesAreSkippedAndTheRestIsKept) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0,
                  {{0, 0x83, 0, 100}, {0, 0x83, 100, 0}, {0, 0x00, 300, 10}, {0, 0x0C, 400, 50}});
  TablePtr table = Read(disk);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{4, 0, PARTITION_KIND_MBR, 0x0C, 400, 50}}));
  // Compares the whole log in order, which also proves that the unused entry of type 0 is skipped
  // without a warning.
  EXPECT_EQ((std::vector<LogLine>{
                {LOG_WARNING, "Partition: Ignoring partition with starting sector 0.\n"},
                {LOG_WARNING, "Partition: Ignoring partition with size 0.\n"},
            }),
            LogLines_Take());
}

// Type 0x85 counts as extended just like 0x05. Both chains are valid on the disk, so the missing
// second one can only come from the limit of one extended partition per sector.
TEST_F(PartitionTest, SecondExtendedPartitionOfASectorIsIgnored) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0, {{0, 0x05, 2048, 1000}, {0, 0x85, 4096, 1000}});
  WriteEbrChain(disk, 2048, {{0, 63, 100, 0x83}});
  WriteEbrChain(disk, 4096, {{0, 63, 100, 0x83}});
  TablePtr table = Read(disk);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{1, 1, PARTITION_KIND_MBR, 0x05, 2048, 1000},
                                     {5, 0, PARTITION_KIND_MBR, 0x83, 2048 + 63, 100}}));
  EXPECT_EQ(1, LogLines_Count("Partition:Partition table has a bad format.  Ignoring additional "
                              "extended partition.\n"));
}

// Start 50 comes first, then the three entries at 100. Size 200 goes before size 50, and the two
// that tie on both keep slot order, 1 before 4.
TEST_F(PartitionTest, EqualStartsSortTheLargerFirstThenInReadingOrder) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0,
                  {{0, 0x83, 100, 50}, {0, 0x83, 100, 200}, {0, 0x83, 50, 10}, {0, 0x82, 100, 50}});
  TablePtr table = Read(disk);
  ASSERT_NO_FATAL_FAILURE(ExpectPartitions(table.get(), {{3, 0, 0, 0x83, 50, 10},
                                                         {2, 0, 0, 0x83, 100, 200},
                                                         {1, 0, 0, 0x83, 100, 50},
                                                         {4, 0, 0, 0x82, 100, 50}}));
}

TEST_F(PartitionTest, BsdSliceListsItsDisklabelPartitions) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0, {{0, 0xA5, 1000, 9000}, {0, 0x83, 20000, 100}});
  // Offsets are absolute sectors. The fourth entry starts at 999, before the slice at 1000, and is
  // refused for its offset. The third and fifth both have size 0, but type 0 marks the third as
  // unused, so only the fifth causes a size warning.
  WriteDisklabel(disk, 1000,
                 {{2000, 1016, 7}, {500, 3016, 1}, {0, 4000, 0}, {100, 999, 7}, {0, 5000, 7}});
  TablePtr table = Read(disk);
  // Disklabel partitions are numbered from 5, as logicals are, and the sort by start puts them
  // between their slice and the second primary.
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{1, 1, PARTITION_KIND_MBR, 0xA5, 1000, 9000},
                                     {5, 0, PARTITION_KIND_BSD, 7, 1016, 2000},
                                     {6, 0, PARTITION_KIND_BSD, 1, 3016, 500},
                                     {2, 0, PARTITION_KIND_MBR, 0x83, 20000, 100}}));
  EXPECT_STREQ("4.2BSD", Partition_TypeName(&table->partitions[1]));
  EXPECT_EQ(0u, table->partitions[1].flag);
  // Only the MBR track is copied; the disklabel sector gets no copy of its own.
  EXPECT_EQ(1u, table->numCopies);
  EXPECT_EQ(1, LogLines_Count("Partition: Ignoring BSD partition with invalid offset.\n"));
  EXPECT_EQ(1, LogLines_Count("Partition: Ignoring BSD partition with size 0.\n"));
}

// A 512-byte sector has room for 22 entries after the label's fixed part but not for 23, while a
// 4096-byte sector takes 23 easily. A count that does not fit fails the table instead of being cut
// down.
TEST_F(PartitionTest, DisklabelCountMustFitTheSector) {
  struct Case {
    uint32_t sectorSize;
    int count;
    bool accepted;
  };
  const Case kCases[] = {{512, 20, true}, {512, 22, true}, {512, 23, false}, {4096, 23, true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.sectorSize << " bytes, " << c.count << " partitions");
    LogLines_Clear();
    Disk disk(1 << 16, c.sectorSize);
    WriteBootRecord(disk, 0, {{0, 0xA9, 100, 10000}});
    std::vector<BsdEntry> entries;
    for (int i = 0; i < c.count; i++) {
      // The entries lie side by side from sector 200, the 23rd at 420, all within the slice that
      // starts at 100, so that nothing but the count can cause a refusal.
      entries.push_back({10, static_cast<uint32_t>(200 + 10 * i), 7});
    }
    WriteDisklabel(disk, 100, entries);
    TablePtr table = Read(disk);
    if (c.accepted) {
      ASSERT_NE(table, nullptr);
      // One more than the disklabel's entries, for the slice itself.
      EXPECT_EQ(static_cast<uint32_t>(c.count) + 1, table->numPartitions);
    } else {
      EXPECT_EQ(table, nullptr);
      EXPECT_EQ(1, LogLines_Count("Partition: Too many BSD partitions (" + std::to_string(c.count) +
                                  ")\n"));
    }
  }
}

// Unlike single bad entries, which are skipped, these errors give no table at all, even where
// entries before the error were readable.
TEST_F(PartitionTest, StructuralErrorsFailTheWholeTable) {
  struct Case {
    const char *name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*write)(Disk &);
    const char *line; /* NULL: no line expected */
  };
  const Case kCases[] = {
      {"no signature in sector 0",
       [](Disk &d) {
         WriteBootRecord(d, 0, {{0, 0x83, 100, 100}}, 0, false);
       },
       nullptr},
      {"EBR without signature",
       [](Disk &d) {
         // The MBR is valid, so the failure has to come from following its extended entry to
         // sector 2048.
         WriteBootRecord(d, 0, {{0, 0x05, 2048, 1000}});
         WriteBootRecord(d, 2048, {{0, 0x83, 63, 100}}, 0, false);
       },
       "Partition:Invalid sector magic number.\n"},
      {"two data entries in an EBR",
       [](Disk &d) {
         WriteBootRecord(d, 0, {{0, 0x05, 2048, 1000}});
         WriteBootRecord(d, 2048, {{0, 0x83, 63, 100}, {0, 0x83, 200, 100}});
       },
       "Partition: Bad table format(multiple entries in non-MBR desc. sector)\n"},
      {"BSD slice in an EBR",
       [](Disk &d) {
         WriteBootRecord(d, 0, {{0, 0x05, 2048, 1000}});
         WriteBootRecord(d, 2048, {{0, 0xA5, 63, 100}});
       },
       "Partition: Invalid entry (BSD slice in non-MBR desc. sector)\n"},
      {"EBR past the end of the disk",
       [](Disk &d) {
         // Sector 0x7FFFFFFF lies far beyond the disk's 1,048,576 sectors. Read also checks that
         // the library turns it down without trying to read there.
         WriteBootRecord(d, 0, {{0, 0x05, 0x7FFFFFFF, 1000}});
       },
       nullptr},
      {"disklabel without magic",
       [](Disk &d) {
         // No disklabel is written, so the sector after the slice's start reads as zeros and has
         // no magic number.
         WriteBootRecord(d, 0, {{0, 0xB7, 100, 1000}});
       },
       "Partition:Invalid slice magic number.\n"},
      {"protective entry without a GPT",
       [](Disk &d) {
         WriteBootRecord(d, 0, {{0, 0xEE, 1, 1000}});
       },
       nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines_Clear();
    Disk disk(1 << 20);
    c.write(disk);
    EXPECT_EQ(Read(disk), nullptr);
    // With a null line the log is not examined, and only the missing table counts.
    if (c.line != nullptr) {
      EXPECT_EQ(1, LogLines_Count(c.line));
    }
  }
}

/* ---- Short disks and boot records near the end ---- */

TEST_F(PartitionTest, TrackReadsStopAtAKnownCapacity) {
  struct Case {
    uint64_t capacity;
    uint64_t mbrSectors;
  };
  // A disk shorter than a track is copied whole, from 63 sectors on the copy stays at 63.
  const Case kCases[] = {{1, 1}, {2, 2}, {40, 40}, {63, 63}, {64, 63}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity);
    Disk disk(c.capacity);
    // The entry starts at 1 and is as long as the disk, so it runs one sector past the end. It is
    // still listed: entries are not cut to the capacity, only reads are.
    WriteBootRecord(disk, 0, {{0, 0x83, 1, static_cast<uint32_t>(c.capacity)}});
    TablePtr table = Read(disk);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(1u, table->numPartitions);
    ASSERT_EQ(1u, table->numCopies);
    EXPECT_EQ(c.mbrSectors * 512, table->copies[0].bytes.size);
  }
}

// The EBR's track would reach from 9990 to 10052, but the disk ends after 9999, so the copy
// shrinks to 10 sectors.
TEST_F(PartitionTest, EbrNearTheEndReadsUpToTheEnd) {
  Disk disk(10000);
  WriteBootRecord(disk, 0, {{0, 0x05, 9990, 10}});
  WriteEbrChain(disk, 9990, {{0, 1, 9, 0x83}});
  TablePtr table = Read(disk);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{1, 1, 0, 0x05, 9990, 10}, {5, 0, 0, 0x83, 9991, 9}}));
  ASSERT_EQ(2u, table->numCopies);
  EXPECT_EQ(10u * 512, table->copies[1].bytes.size);
}

// With capacity 0 the library cannot shorten the track, so it asks for 63 sectors of a 40-sector
// disk, and the failed read leaves no table.
TEST_F(PartitionTest, ShortDiskOfUnknownCapacityFailsItsTrackRead) {
  Disk disk(40);
  WriteBootRecord(disk, 0, {{0, 0x83, 1, 39}});
  EXPECT_EQ(Read(disk, 0), nullptr);
}

/* ---- GPT ---- */

std::vector<GptEntry> TwoGptPartitions() {
  // Last sectors are inclusive: 2048 to 4095 is 2048 sectors, and 4096 to 99999 is 95,904. The
  // second entry has the highest and lowest attribute bits set, so a lost half of the 64-bit value
  // would show.
  return {{0, kEfiSystem, Text("11111111-2222-3333-4444-555555555555"), 2048, 4095, 0, u"EFI"},
          {1, kBasicData, Text("66666666-7777-8888-9999-AAAAAAAAAAAA"), 4096, 99999,
           0x8000000000000001ull, u"data"}};
}

TEST_F(PartitionTest, GptEntriesBecomePartitionsWithTheirEntryBytes) {
  Disk disk(1 << 20);
  std::vector<GptEntry> entries = TwoGptPartitions();
  // Ends one sector before it starts and is refused, while the next entry, with first and last
  // equal, is the smallest valid one, of 1 sector.
  entries.push_back({5, kLinuxFs, {}, 200000, 199999, 0, u"reversed"});
  entries.push_back({9, kLinuxFs, {}, 300000, 300000, 0, u"one"});
  WriteGpt(disk, entries);
  TablePtr table = Read(disk);
  // Numbers are the entry index plus 1, so index 9 becomes 10 and unused indexes leave gaps. The
  // type is 0xEE for each GPT partition, whatever its GUID.
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{1, 0, PARTITION_KIND_GPT, 0xEE, 2048, 2048},
                                     {2, 0, PARTITION_KIND_GPT, 0xEE, 4096, 95904},
                                     {10, 0, PARTITION_KIND_GPT, 0xEE, 300000, 1}}));
  EXPECT_EQ(PARTITION_TABLE_GPT, table->kind);
  EXPECT_EQ(1, LogLines_Count("Partition: Ignoring GPT partition with invalid ending LBA.\n"));
  const PartitionInfo &efi = table->partitions[0];
  const PartitionInfo &data = table->partitions[1];
  // The flag marks the EFI system partition by its type and does not mirror the attributes: this
  // entry's are 0, while the data partition has bit 0 set and gets flag 0.
  EXPECT_EQ(1u, efi.flag);
  EXPECT_EQ(0u, data.flag);
  EXPECT_EQ(9u, table->partitions[2].slot);
  EXPECT_STREQ("Efi System", Partition_TypeName(&efi));
  EXPECT_STREQ("Basic Data", Partition_TypeName(&data));
  // The extra data follows the on-disk entry: type GUID at 0, unique GUID at 16, attributes at 32
  // and the UTF-16 name at 40. The ten name bytes compared are four characters and the terminator.
  ASSERT_EQ(PARTITION_GPT_EXTRA_SIZE, data.extraSize);
  EXPECT_TRUE(SameGuid(data.extra, kBasicData));
  EXPECT_TRUE(SameGuid(data.extra + 16, entries[1].unique));
  EXPECT_EQ(0x8000000000000001ull, Le64(data.extra + 32));
  EXPECT_EQ(0, memcmp(data.extra + 40, "d\0a\0t\0a\0\0\0", 10));
  PartitionGuid guid;
  ASSERT_EQ(1, Partition_GetGptTypeGuid(&data, &guid));
  EXPECT_TRUE(SameGuid(guid.bytes, kBasicData));
  EXPECT_FALSE(Partition_IsExtended(&data));
  /* The primary copy holds sectors 0-1 and 32 sectors of entries; the backup its entries and
   * header at the end. */
  ASSERT_EQ(2u, table->numCopies);
  EXPECT_EQ(0u, table->copies[0].firstSector);
  EXPECT_EQ(34u * 512, table->copies[0].bytes.size);
  EXPECT_EQ(disk.Capacity() - 33, table->copies[1].firstSector);
  EXPECT_EQ(33u * 512, table->copies[1].bytes.size);
}

TEST_F(PartitionTest, GptEntriesComeFromTheBackupWhenBothAreValid) {
  Disk disk(1 << 20);
  WriteGpt(disk, TwoGptPartitions());
  // Overwrites only the primary with a different but valid table, so the partitions that come back
  // tell which copy was used.
  WriteGpt(disk, {{3, kLinuxFs, {}, 5000, 5999, 0, u""}}, {}, GPT_PRIMARY);
  TablePtr table = Read(disk);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{1, 0, 2, 0xEE, 2048, 2048}, {2, 0, 2, 0xEE, 4096, 95904}}));
  /* Without the capacity the backup is not looked for. */
  table = Read(disk, 0);
  // Index 3 gives number 4, and 5000 to 5999 gives 1000 sectors, so this table came from the
  // primary.
  ASSERT_NO_FATAL_FAILURE(ExpectPartitions(table.get(), {{4, 0, 2, 0xEE, 5000, 1000}}));
  EXPECT_EQ(1u, table->numCopies);
}

TEST_F(PartitionTest, DamagedGptCopyFallsBackToTheOther) {
  struct Case {
    const char *name;
    bool damagePrimary;
    bool damageBackup;
    // Where the surviving copy starts; it is not looked at when both are damaged.
    uint64_t copyAt; /* UINT64_MAX: the last 33 sectors */
    const char *line;
  };
  const Case kCases[] = {
      {"primary damaged", true, false, UINT64_MAX,
       "Partition:Primary GPT partition table corrupt or unreadable\n"},
      {"backup damaged", false, true, 0,
       "Partition:Secondary GPT partition table corrupt or unreadable\n"},
      {"both damaged", true, true, 0,
       "Partition:Both Primary and Secondary GPT tables are corrupt\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines_Clear();
    Disk disk(1 << 20);
    WriteGpt(disk, TwoGptPartitions());
    if (c.damagePrimary) {
      // Flips one bit in a field that the header CRC covers and leaves the CRC as it was, so this
      // header no longer checks out.
      disk.Sector(1)[40] ^= 1;
    }
    if (c.damageBackup) {
      disk.Sector(disk.Capacity() - 1)[40] ^= 1;
    }
    TablePtr table = Read(disk);
    EXPECT_EQ(1, LogLines_Count(c.line));
    if (c.damagePrimary && c.damageBackup) {
      EXPECT_EQ(table, nullptr);
      continue;
    }
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(2u, table->numPartitions);
    ASSERT_EQ(1u, table->numCopies);
    EXPECT_EQ(c.copyAt == UINT64_MAX ? disk.Capacity() - 33 : c.copyAt,
              table->copies[0].firstSector);
    // Only the opening of the line is given, since the CRC values that follow vary.
    EXPECT_EQ(1, LogLines_Count("Partition:gpt header crc invalid"));
  }
}

// LBA 1 is left without a header, so the GPT can be found only through the last sector, which
// takes a known capacity.
TEST_F(PartitionTest, GptSignatureInTheBackupAloneStillFindsTheGpt) {
  Disk disk(1 << 20);
  WriteGpt(disk, TwoGptPartitions(), {}, GPT_BACKUP);
  TablePtr table = Read(disk);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(PARTITION_TABLE_GPT, table->kind);
  EXPECT_EQ(2u, table->numPartitions);
  /* Without the capacity only LBA 1 is looked at: the protective MBR alone is no table. */
  EXPECT_EQ(Read(disk, 0), nullptr);
}

// Both GPT copies are valid here. The MBR wins because it has no protective entry, and the library
// warns about the mismatch.
TEST_F(PartitionTest, GptWithoutProtectiveMbrIsReadAsTheMbr) {
  Disk disk(1 << 20);
  WriteGpt(disk, TwoGptPartitions(), {}, GPT_BOTH, false);
  WriteBootRecord(disk, 0, {{0, 0x07, 2048, 1000}});
  TablePtr table = Read(disk);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{1, 0, PARTITION_KIND_MBR, 7, 2048, 1000}}));
  EXPECT_EQ(PARTITION_TABLE_MBR, table->kind);
  EXPECT_EQ(1, LogLines_Count("Partition:Warning: Disk has a valid GPT signature but the "
                              "Protective MBR is not valid\n"));
}

// Stores the value little-endian at a byte offset of the primary header and then renews the header
// CRC. Without that last step the CRC check would refuse the header before the field under test
// mattered. At 64-bit fields, such as offsets 24 and 72, only the low half changes.
void SetPrimaryHeader32(Disk &disk, uint32_t offset, uint32_t value) {
  for (int i = 0; i < 4; i++) {
    disk.Sector(1)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  ResealGptHeader(disk, 1);
}

TEST_F(PartitionTest, GptHeaderChecksRefuseWhatIsOutOfRange) {
  struct Case {
    const char *name;
    GptLayout layout;
    void (*change)(Disk &); /* applied to the primary header */
    const char *line;
  };
  // Each row breaks one rule, mostly by a single step past a value that GptLimitsThatStillRead
  // accepts. For example, 248 * 128 bytes fill 62 sectors, which with the two sectors before them
  // make 64, one more than a track. The last row damages the stored CRC directly and does not
  // reseal it.
  const Case kCases[] = {
      {"header size 91", {128, 128, 91}, nullptr, "Partition:invalid GPT header size (91)\n"},
      {"header size past the sector",
       {128, 128, 513},
       nullptr,
       "Partition:invalid GPT header size (513)\n"},
      {"own LBA",
       {},
       [](Disk &d) { SetPrimaryHeader32(d, 24, 5); },
       "Partition:invalid myLba 0x5 in gpt hdr\n"},
      {"no entries",
       {0, 128, 92},
       nullptr,
       "Partition: invalid number of GPT partition entries (0)\n"},
      {"65,537 entries",
       {65537, 128, 92},
       nullptr,
       "Partition: invalid number of GPT partition entries (65537)\n"},
      {"entry size 127",
       {128, 127, 92},
       nullptr,
       "Partition:invalid GPT partition entry size (127)\n"},
      {"entry size 4097",
       {128, 4097, 92},
       nullptr,
       "Partition:invalid GPT partition entry size (4097)\n"},
      {"62 sectors of entries",
       {248, 128, 92},
       nullptr,
       "Partition:Insufficient memory to read the gpt partition table\n"},
      {"entries past the end",
       {},
       [](Disk &d) { SetPrimaryHeader32(d, 72, 0xFFFFFFF0u); },
       "Partition:Failed to read gpt partition table\n"},
      {"entry CRC",
       {},
       [](Disk &d) { SetPrimaryHeader32(d, 88, 0x1234); },
       "Partition:partition entry crc invalid. origCrc=0x1234 calculated=0x"},
      {"header CRC",
       {},
       [](Disk &d) { d.Sector(1)[16] ^= 1; },
       "Partition:gpt header crc invalid origCrc=0x"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines_Clear();
    Disk disk(1 << 20);
    // With the primary alone and no capacity given below, there is no second copy that could hide
    // the refusal.
    WriteGpt(disk, TwoGptPartitions(), c.layout, GPT_PRIMARY);
    if (c.change != nullptr) {
      c.change(disk);
    }
    EXPECT_EQ(Read(disk, 0), nullptr);
    EXPECT_EQ(1, LogLines_Count(c.line));
    EXPECT_EQ(1, LogLines_Count("Partition:Primary GPT partition table corrupt or unreadable\n"));
  }
}

TEST_F(PartitionTest, GptLimitsThatStillRead) {
  struct Case {
    const char *name;
    uint32_t sectorSize;
    GptLayout layout;
    bool smallArray;
  };
  // 244 * 128 bytes fill 61 sectors, which with the MBR and the header make exactly 63. In
  // 4096-byte sectors the usual 16,384 bytes of entries take only 4 sectors, and 61 entries of
  // 4096 bytes again take 61.
  const Case kCases[] = {
      {"four entries", 512, {4, 128, 92}, true},
      {"61 sectors of entries", 512, {244, 128, 92}, false},
      {"header as large as the sector", 512, {128, 128, 512}, false},
      {"4096-byte sectors", 4096, {128, 128, 92}, false},
      {"entries of 4096 bytes", 4096, {61, 4096, 92}, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines_Clear();
    Disk disk(1 << 20, c.sectorSize);
    WriteGpt(disk, TwoGptPartitions(), c.layout);
    TablePtr table = Read(disk);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(2u, table->numPartitions);
    EXPECT_EQ(2u, table->numCopies);
    // Four entries make 512 bytes, below the 16,384 minimum. That only logs a line, once for each
    // copy, and the table is still accepted.
    EXPECT_EQ(c.smallArray ? 2 : 0, LogLines_Count("Partition:GPT entry array size (4*128) is "
                                                   "less than minimum EFI size (16384)\n"));
  }
}

TEST_F(PartitionTest, GptBackupOnADiskTooShortForItsEntriesIsRefused) {
  /* 33 sectors of backup (32 of entries and the header) cannot sit behind sector 0. */
  Disk disk(33);
  // The backup's entries would start at 33 - 33 = 0, on top of the boot record.
  WriteGpt(disk, TwoGptPartitions(), {}, GPT_BACKUP);
  EXPECT_EQ(Read(disk), nullptr);
  EXPECT_EQ(1, LogLines_Count("Partition:Secondary GPT partition table corrupt or unreadable\n"));
}

/* ---- Sector sizes ---- */

TEST_F(PartitionTest, SectorSizesThatCannotHoldATableAreRefused) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0, {{0, 0x83, 100, 100}}, 77);
  for (uint32_t sectorSize : {0u, 1u, 256u, 511u, 65537u}) {
    SCOPED_TRACE(sectorSize);
    LogLines_Clear();
    // The disk is an ordinary 512-byte one; only the size given to the library is wrong, and it
    // has to be refused before any read.
    DiskReader reader{&disk};
    EXPECT_EQ(Partition_ReadTable(ReadDisk, &reader, 0, sectorSize), nullptr);
    uint32_t signature = 0;
    EXPECT_FALSE(Partition_GetMbrSignature(ReadDisk, &reader, sectorSize, &signature));
    EXPECT_EQ(0, reader.reads);
    // One line from each of the two calls.
    EXPECT_EQ(
        2, LogLines_Count("Partition:Invalid sector size (" + std::to_string(sectorSize) + ")\n"));
  }
}

TEST_F(PartitionTest, MbrSignatureNeedsTheSectorMark) {
  struct Case {
    const char *name;
    bool mark;
    bool readFails;
    bool result;
  };
  const Case kCases[] = {
      {"marked", true, false, true},
      {"no mark", false, false, false},
      {"read fails", true, true, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines_Clear();
    Disk disk(100);
    // The signature is stored in all cases, so what decides the result is the mark or the read,
    // not a missing value.
    WriteBootRecord(disk, 0, {}, 0xCAFEF00D, c.mark);
    DiskReader reader{&disk};
    uint32_t signature = 0;
    EXPECT_EQ(c.result, Partition_GetMbrSignature(c.readFails ? FailRead : ReadDisk, &reader, 512,
                                                  &signature));
    // After a failure the caller's variable still reads 0, even though the sector holds a
    // signature.
    EXPECT_EQ(c.result ? 0xCAFEF00Du : 0u, signature);
    // The magic number is reported only for a sector that was read. A failed read does not log
    // this line.
    EXPECT_EQ(!c.mark && !c.readFails ? 1 : 0,
              LogLines_Count("Partition:Invalid sector magic number.\n"));
  }
}

/* ---- Names and kinds ---- */

PartitionInfo Info(uint32_t kind, uint32_t type, const uint8_t *extra = nullptr,
                   uint32_t extraSize = 0) {
  // Zeroes the fields that the tests do not set.
  PartitionInfo info{};
  info.kind = kind;
  info.type = type;
  // The info only borrows the bytes, so they must outlive it. The cast is needed because the field
  // is not const.
  info.extra = const_cast<uint8_t *>(extra);
  info.extraSize = extraSize;
  return info;
}

// The same number means different things by kind: 7 is "HPFS/NTFS" in an MBR and "4.2BSD" in a
// disklabel. GPT names come from the GUID. One GUID differs from the Linux one only in its last
// digit and must be "Unknown", so a match on the leading bytes is not enough.
TEST_F(PartitionTest, TypeNamesFollowTheKindsTables) {
  struct Case {
    uint32_t kind;
    uint32_t type;
    Guid guid;
    const char *name;
  };
  const Case kCases[] = {
      {0, 0x00, {}, "Empty"},
      {0, 0x07, {}, "HPFS/NTFS"},
      {0, 0x0F, {}, "Win95 Ext'd (LBA)"},
      {0, 0x13, {}, "Unknown"},
      {0, 0x2D, {}, "Orbalt Hidden"},
      {0, 0xDB, {}, "CP/M / CTOS / ..."},
      {0, 0xF4, {}, "SpeedStor"},
      {0, 0xFB, {}, "zrfs"},
      {0, 0xFC, {}, "tessikCore"},
      {0, 0xFF, {}, "BBT"},
      {1, 0, {}, "Empty"},
      {1, 7, {}, "4.2BSD"},
      {1, 10, {}, "Unknown"},
      {1, 14, {}, "Vinum"},
      {1, 15, {}, "Unknown"},
      {1, 17, {}, "Linux"},
      {1, 18, {}, "Unknown"},
      {2, 0xEE, FromLibrary(ZrfsPartitionTypeGuid), "zrfs"},
      {2, 0xEE, FromLibrary(TessikCorePartitionTypeGuid), "tessikCore"},
      {2, 0xEE, FromLibrary(ReservedPartitionTypeGuid), "Orbalt Reserved"},
      {2, 0xEE, Text("516E7CB6-6ECF-11D6-8FF8-00022D09712B"), "ufs"},
      {2, 0xEE, kBasicData, "Basic Data"},
      {2, 0xEE, Text("8DA63339-0007-60C0-C436-083AC8230908"), "Linux Reserved"},
      {2, 0xEE, Text("E2A1E728-32E3-11D6-A682-7B03A0000000"), "HP Service"},
      {2, 0xEE, Text("48465300-0000-11AA-AA11-00306543ECAC"), "Apple HFS"},
      {2, 0xEE, {}, "Empty"},
      {2, 0xEE, kLinuxFs, "Linux FS"},
      {2, 0xEE, Text("0FC63DAF-8483-4772-8E79-3D69D8477DE5"), "Unknown"},
      {3, 0x07, {}, "Bug!"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.kind << "/" << c.type << " " << c.name);
    uint8_t extra[PARTITION_GPT_EXTRA_SIZE] = {};
    // For MBR and BSD cases the GUID is all zeros, so a name such as "HPFS/NTFS" can only have
    // come from the type field and not from the extra byte.
    memcpy(extra, c.guid.bytes, 16);
    PartitionInfo info = Info(c.kind, c.type, extra, c.kind == 2 ? sizeof extra : 1);
    EXPECT_STREQ(c.name, Partition_TypeName(&info));
  }
}

TEST_F(PartitionTest, SystemGptTypesAreThreeDistinctGuids) {
  const PartitionGuid *guids[] = {&ZrfsPartitionTypeGuid, &TessikCorePartitionTypeGuid,
                                  &ReservedPartitionTypeGuid};
  for (int i = 0; i < 3; i++) {
    // An all-zero type GUID means an empty entry, so a system type must not be one.
    EXPECT_FALSE(SameGuid(guids[i]->bytes, Guid{}));
    // Starting at i + 1 compares each pair once: 0 with 1, 0 with 2 and 1 with 2.
    for (int j = i + 1; j < 3; j++) {
      EXPECT_FALSE(SameGuid(guids[i]->bytes, FromLibrary(*guids[j])));
    }
  }
}

TEST_F(PartitionTest, ExtendedAreTheThreeMbrTypes) {
  struct Case {
    uint32_t kind;
    uint32_t type;
    bool extended;
  };
  // The types count as extended only in an MBR; 0x05 in a disklabel or a GPT does not.
  const Case kCases[] = {{0, 0x05, true},  {0, 0x0F, true},  {0, 0x85, true}, {0, 0x06, false},
                         {0, 0xA5, false}, {1, 0x05, false}, {2, 0x05, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.kind << "/" << c.type);
    PartitionInfo info = Info(c.kind, c.type);
    EXPECT_EQ(c.extended, Partition_IsExtended(&info));
    PartitionGuid guid;
    // Even the GPT row yields no GUID, because these infos carry no extra data to take it from.
    EXPECT_EQ(0, Partition_GetGptTypeGuid(&info, &guid));
  }
  PartitionInfo unknown = Info(3, 0x05);
  // An unknown kind ends the process here, whereas Partition_TypeName answers "Bug!". The death
  // test runs the call in a child process and matches its error output.
  EXPECT_DEATH(Partition_IsExtended(&unknown), "NOT_REACHED lib/partition/partition:");
}

/* ---- Hiding ---- */

const uint8_t *CopyBytes(const PartitionTable *table, uint32_t copy) {
  // Points into the table's own memory, so changes made by hiding show through it, and it must not
  // be used after the table is freed.
  return static_cast<const uint8_t *>(table->copies[copy].bytes.data);
}

TEST_F(PartitionTest, HidingMbrEntriesChangesOnlyTheirOwnSector) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0, {{0x80, 0x07, 2048, 2048}, {0, 0x05, 8192, 16384}});
  WriteEbrChain(disk, 8192, {{0, 63, 1000, 0x83}, {2048, 63, 1000, 0x82}});
  TablePtr table = Read(disk);
  ASSERT_NE(table, nullptr);
  // Keeps the boot sector of each copy as it was, to be edited by hand below into what hiding
  // should produce.
  std::vector<uint8_t> before[3];
  for (uint32_t i = 0; i < 3; i++) {
    before[i].assign(CopyBytes(table.get(), i), CopyBytes(table.get(), i) + 512);
  }
  ASSERT_TRUE(Partition_Hide(table.get(), &table->partitions[0], 512));  /* primary */
  ASSERT_TRUE(Partition_Hide(table.get(), &table->partitions[4], 512));  /* second logical */
  EXPECT_FALSE(Partition_Hide(table.get(), &table->partitions[1], 512)); /* container */
  // The entries start at byte 446, with the boot byte at 0 and the type at 4 of each. Hiding
  // clears the first and sets the second to 0x2D. Copy 1, the first EBR, gets no edit and must
  // therefore be unchanged.
  before[0][446] = 0;
  before[0][446 + 4] = 0x2D;
  before[2][446 + 4] = 0x2D;
  for (uint32_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0, memcmp(before[i].data(), CopyBytes(table.get(), i), 512));
  }
}

TEST_F(PartitionTest, HidingABsdPartitionIsRefused) {
  Disk disk(1 << 20);
  WriteBootRecord(disk, 0, {{0, 0xA6, 1000, 9000}});
  WriteDisklabel(disk, 1000, {{100, 1016, 7}});
  TablePtr table = Read(disk);
  ASSERT_NE(table, nullptr);
  // Makes sure that index 1 is the disklabel partition and not its slice, so the refusal below is
  // about the right kind.
  ASSERT_EQ(PARTITION_KIND_BSD, table->partitions[1].kind);
  EXPECT_FALSE(Partition_Hide(table.get(), &table->partitions[1], 512));
}

/* The header and entries of a GPT copy as the layout places them. */
void GptCopyParts(const PartitionTable *table, uint32_t copy, uint32_t sectorSize,
                  const uint8_t **header, const uint8_t **entries) {
  // A copy from sector 0 is the primary: MBR, header, entries. Any other is the backup, with the
  // entries first and the header in the last sector. Both results point into the table's memory.
  const uint8_t *bytes = CopyBytes(table, copy);
  if (table->copies[copy].firstSector == 0) {
    *header = bytes + sectorSize;
    *entries = bytes + 2 * sectorSize;
  } else {
    *header = bytes + table->copies[copy].bytes.size - sectorSize;
    *entries = bytes;
  }
}

TEST_F(PartitionTest, HidingAGptPartitionKeepsEveryCopyConsistent) {
  struct Case {
    const char *name;
    bool damagePrimary;
    uint32_t copies;
  };
  const Case kCases[] = {{"both copies", false, 2}, {"backup only", true, 1}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Disk disk(1 << 20);
    WriteGpt(disk, TwoGptPartitions());
    /* A hybrid MBR entry over the data partition. */
    WriteBootRecord(disk, 0, {{0, 0xEE, 1, 2047}, {0x80, 0x07, 4096, 95904}});
    if (c.damagePrimary) {
      // Leaves the backup as the only copy, so there is no MBR in the table to change either.
      disk.Sector(1)[40] ^= 1;
    }
    TablePtr table = Read(disk);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(c.copies, table->numCopies);
    ASSERT_TRUE(Partition_Hide(table.get(), &table->partitions[1], 512));
    for (uint32_t i = 0; i < c.copies; i++) {
      SCOPED_TRACE(i);
      const uint8_t *header;
      const uint8_t *entries;
      GptCopyParts(table.get(), i, 512, &header, &entries);
      // Changing a type GUID alters the entry array's CRC, which is stored in the header, and so
      // the header's own CRC as well. Both have to be renewed in every copy.
      EXPECT_TRUE(GptCrcsHold(header, entries));
      // Entry 1 starts at byte 128. Entry 0, checked next, must keep its type.
      EXPECT_TRUE(SameGuid(entries + 128, FromLibrary(ReservedPartitionTypeGuid)));
      EXPECT_TRUE(SameGuid(entries, kEfiSystem));
      /* Write the copy back: the disk now reads with the partition reserved. */
      disk.WriteBytes(table->copies[i].firstSector * 512, CopyBytes(table.get(), i),
                      table->copies[i].bytes.size);
    }
    // Only the primary copy includes sector 0. The protective entry in slot 0 stays, while the
    // hybrid entry over the same sectors, at 446 + 16, loses its boot flag and becomes type 0x2D.
    if (!c.damagePrimary) {
      const uint8_t *mbr = CopyBytes(table.get(), 0);
      EXPECT_EQ(0xEE, mbr[446 + 4]);
      EXPECT_EQ(0, mbr[446 + 16]);
      EXPECT_EQ(0x2D, mbr[446 + 16 + 4]);
    }
    TablePtr reread = Read(disk);
    ASSERT_NE(reread, nullptr);
    // A damaged primary stays damaged, because only the copies held by the table were written
    // back.
    EXPECT_EQ(c.copies, reread->numCopies);
    EXPECT_STREQ("Orbalt Reserved", Partition_TypeName(&reread->partitions[1]));
    EXPECT_STREQ("Efi System", Partition_TypeName(&reread->partitions[0]));
  }
}

// An index cut to 8 bits would turn 300 into 300 - 256 = 44, so entry 44 holds a real partition
// that has to come through unchanged. The 512 entries of 128 bytes take 16 sectors of 4096 bytes.
TEST_F(PartitionTest, HidingAGptEntryPastIndex255ChangesThatEntry) {
  Disk disk(1 << 20, 4096);
  GptLayout layout{512, 128, 92};
  WriteGpt(disk, {{44, kLinuxFs, {}, 1000, 1999, 0, u""}, {300, kLinuxFs, {}, 5000, 5999, 0, u""}},
           layout);
  TablePtr table = Read(disk);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(2u, table->numPartitions);
  ASSERT_EQ(300u, table->partitions[1].slot);
  ASSERT_TRUE(Partition_Hide(table.get(), &table->partitions[1], 4096));
  const uint8_t *header;
  const uint8_t *entries;
  GptCopyParts(table.get(), 0, 4096, &header, &entries);
  EXPECT_TRUE(SameGuid(entries + 44 * 128, kLinuxFs));
  EXPECT_TRUE(SameGuid(entries + 300 * 128, FromLibrary(ReservedPartitionTypeGuid)));
  EXPECT_TRUE(GptCrcsHold(header, entries));
}

TEST_F(PartitionTest, HidingWithAnotherSectorSizeChangesNothing) {
  Disk disk(1 << 20);
  WriteGpt(disk, TwoGptPartitions());
  TablePtr table = Read(disk);
  ASSERT_NE(table, nullptr);
  std::vector<uint8_t> before[2];
  for (uint32_t i = 0; i < 2; i++) {
    before[i].assign(CopyBytes(table.get(), i),
                     CopyBytes(table.get(), i) + table->copies[i].bytes.size);
  }
  // The table was read with 512-byte sectors, so its copies are 34 * 512 = 17,408 and 33 * 512 =
  // 16,896 bytes, both shorter than one sector of the size given here. The refusal must come
  // before any byte is changed.
  EXPECT_FALSE(Partition_Hide(table.get(), &table->partitions[1], 65536));
  for (uint32_t i = 0; i < 2; i++) {
    EXPECT_EQ(0, memcmp(before[i].data(), CopyBytes(table.get(), i), before[i].size()));
  }
}

/* ---- A drive's backing file ---- */

struct FileReader {
  std::ifstream file;
  uint32_t sectorSize;
};

// Does for a file on the host what ReadDisk does for the fixture's disk, turning sectors into byte
// offsets with the reader's sector size.
uint32_t ReadHostFile(void *data, uint64_t first, uint64_t count, void *buffer) {
  FileReader *reader = static_cast<FileReader *>(data);
  // A read that hit the end of the file leaves error bits set, and later reads would fail until
  // they are cleared.
  reader->file.clear();
  reader->file.seekg(static_cast<std::streamoff>(first * reader->sectorSize));
  reader->file.read(static_cast<char *>(buffer),
                    static_cast<std::streamsize>(count * reader->sectorSize));
  // A short read counts as a failure, so the library never takes a partly filled buffer for data.
  return reader->file.gcount() == static_cast<std::streamsize>(count * reader->sectorSize);
}

TEST_F(PartitionTest, FixtureDiskSavedAsAFileReadsTheSame) {
  // A writable array, because mkdtemp replaces the X's in place with the name it created.
  char pattern[] = "/tmp/kestor-partition-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string path = std::string(pattern) + "/drive.img";
  Disk disk(1 << 16);
  WriteGpt(disk, TwoGptPartitions());
  disk.SaveTo(path);
  // The file has the full 65,536 * 512 = 33,554,432 bytes although few sectors were written; holes
  // count towards the size.
  EXPECT_EQ((1u << 16) * 512, std::filesystem::file_size(path));
  FileReader reader{std::ifstream(path, std::ios::binary), 512};
  TablePtr table(Partition_ReadTable(ReadHostFile, &reader, disk.Capacity(), 512),
                 Partition_FreeTable);
  ASSERT_NO_FATAL_FAILURE(
      ExpectPartitions(table.get(), {{1, 0, 2, 0xEE, 2048, 2048}, {2, 0, 2, 0xEE, 4096, 95904}}));
  std::filesystem::remove_all(pattern);
}

}  // namespace

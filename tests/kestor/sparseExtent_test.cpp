/* Hosted sparse extents: the created layout read back byte by byte, open checks of damaged
 * headers, reads and writes against an in-memory model across close and reopen, table flushing,
 * the redundant map, compressed and stream-optimised files (also ones built here by hand). */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diskSupport.h"
#include "extentSupport.h"
#include "sparseExtentSupport.h"
#include "crypto/crypto.h"
#include "crypto/cryptoDataKey.h"
#include "kestor/createType.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSettings.h"
#include "kestor/sparseExtentInt.h"
#include "public/memaligned.h"
#include "recordingIOManager.h"

namespace {

TEST_F(SparseExtentTest, CreatedLayoutMatchesTheFormatByteForByte) {
  // The sizes follow from the capacity: 2097152 / 128 = 16384 grains need 32 tables of 512
  // entries. A table takes 2048 bytes or 4 sectors, so a map is 1 directory sector plus 128 table
  // sectors.
  ASSERT_EQ(Create("big.sprx", {.capacity = 2097152, .grainSize = 128}), KESTOR_SUCCESS);
  std::string file = ReadScratch("big.sprx");
  // The two maps of 129 sectors start at sectors 1 and 130 and end at 259. Grains start at the
  // next multiple of the grain size, sector 384, and 384 * 512 = 196608.
  ASSERT_EQ(file.size(), 196608u);
  StoredHeader h(file);
  EXPECT_EQ(h.magic, 0x53505258u);
  EXPECT_EQ(file.substr(0, 4), "XRPS");
  EXPECT_EQ(h.version, 1u);
  EXPECT_EQ(h.flags, 0x3u);  // newline test, redundant directory
  EXPECT_EQ(h.capacity, 2097152u);
  EXPECT_EQ(h.grainSize, 128u);
  EXPECT_EQ(h.descriptorOffset, 0u);
  EXPECT_EQ(h.descriptorSize, 0u);
  EXPECT_EQ(h.numGTEsPerGT, 512u);
  EXPECT_EQ(h.rgdOffset, 1u);
  EXPECT_EQ(h.gdOffset, 130u);
  EXPECT_EQ(h.overhead, 384u);
  EXPECT_EQ(h.unclean, 0u);
  EXPECT_EQ(h.newline, std::string("\n \r\n"));
  EXPECT_EQ(h.algorithm, 0u);
  // The fields end at byte 79, and the other 433 bytes of the header sector must be zero.
  EXPECT_EQ(file.substr(79, 433), std::string(433, '\0'));
  // Each directory sector holds 128 entries continuing the table arithmetic of its block.
  for (uint64_t block : {1u, 130u}) {
    // All 128 entries of the sector are checked although the capacity needs just 32 tables: the
    // filler entries follow the same arithmetic. Entry 31 of block 1 is 1 + 1 + 31 * 4 = 126,
    // whose 4 sectors end right where block 130 starts.
    for (uint64_t k = 0; k < 128; k++) {
      SCOPED_TRACE(block * 1000 + k);
      EXPECT_EQ(Field(file, block * 512 + k * 4, 4), block + 1 + k * 4);
    }
    EXPECT_EQ(file.substr((block + 1) * 512, 128 * 512), std::string(128 * 512, '\0'));
  }
  // The gap between the end of the second map and the first grain is written as zeros, so the file
  // has its full size from the start.
  EXPECT_EQ(file.substr(259 * 512), std::string((384 - 259) * 512, '\0'));
}

TEST_F(SparseExtentTest, CreateVariantsSetTheirFlagsAndMaps) {
  // Expected offsets can be worked out by hand. With a descriptor of 20 sectors at sector 1, the
  // redundant map starts at 21 and the main one at 21 + 5 = 26. The stream case has no redundant
  // map, so its directory takes sector 21, and its file is one sector longer than the overhead for
  // the end marker.
  struct Case {
    const char *name;
    CreateOptions options;
    uint32_t keepRedundant;
    uint64_t flags, descriptorOffset, rgdOffset, gdOffset, overhead, fileSize;
  };
  const Case kCases[] = {
      // 2048 sectors, grain 128: one table; blocks of 1 + 4 sectors.
      {"plain", {}, 1, 0x3, 0, 1, 6, 128, 128 * 512},
      {"noRedundant", {}, 0, 0x1, 0, 1, 6, 128, 128 * 512},
      {"descriptor", {.descriptorSize = 20}, 1, 0x3, 1, 21, 26, 128, 128 * 512},
      // Compressed files get no redundant map; marker files start their map after the header.
      {"compressed", {.compress = 1}, 1, 0x10001, 0, 1, 6, 128, 128 * 512},
      {"stream", {.descriptorSize = 20, .markers = true, .compress = 1}, 1, 0x30001, 1, 0, 21,
       128, 129 * 512},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The setting decides just the flag 0x2. The "noRedundant" case still reserves the same space
    // at sector 1 for the second map, so a later open can fill it without moving anything.
    kestorSettings.redundantGrainDirectory = static_cast<uint8_t>(c.keepRedundant);
    std::string name = std::string(c.name) + ".sprx";
    ASSERT_EQ(Create(name, c.options), KESTOR_SUCCESS);
    std::string file = ReadScratch(name);
    StoredHeader h(file);
    EXPECT_EQ(h.flags, c.flags);
    // The upper 16 bits hold the incompatible flags, and a file that sets one of them is written
    // as version 3. The others stay at version 1, with a redundant directory or without.
    EXPECT_EQ(h.version, (c.flags & 0xFFFF0000) != 0 ? 3u : 1u);
    EXPECT_EQ(h.descriptorOffset, c.descriptorOffset);
    EXPECT_EQ(h.descriptorSize, c.descriptorOffset != 0 ? 20u : 0u);
    EXPECT_EQ(h.rgdOffset, c.rgdOffset);
    EXPECT_EQ(h.gdOffset, c.gdOffset);
    EXPECT_EQ(h.overhead, c.overhead);
    EXPECT_EQ(h.algorithm, c.options.compress);
    EXPECT_EQ(file.size(), c.fileSize);
    // Tables are preallocated in all of these variants, also in the marker file: entry 0 points at
    // the table right behind its directory sector.
    EXPECT_EQ(Field(file, c.gdOffset * 512, 4), c.gdOffset + 1);
  }
}

TEST_F(SparseExtentTest, CreateParametersOutsideTheFormatAreRefused) {
  struct Case {
    const char *name;
    uint32_t grainSize;
    uint64_t capacity;
    uint32_t kind;
    bool noPrealloc;
    uint64_t descriptorSize;
    KestorError result;
  };
  const Case kCases[] = {
      {"valid", 128, 2048, 1, false, 20, KESTOR_SUCCESS},
      {"grain below 8", 4, 2048, 1, false, 0, KESTOR_INVAL},
      {"grain not a power of two", 96, 2048, 1, false, 0, KESTOR_INVAL},
      {"tables not preallocated", 128, 2048, 1, true, 0, KESTOR_INVAL},
      {"both headers", 128, 2048, 3, false, 0, KESTOR_INVAL},
      {"metadata and capacity beyond 32 bits", 128, 0xFFFFFF00ull, 1, false, 0, KESTOR_INVAL},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The check takes bare parameters: without a path, nothing is created for these cases. The
    // last capacity, 0xFFFFFF00, fits in 32 bits by itself and is refused because the metadata in
    // front of the grains pushes the file past what a 32-bit sector number can reach.
    ExtentCreateParam entry = {};
    entry.length = c.capacity;
    entry.grainSize = c.grainSize;
    entry.headerKind = c.kind;
    entry.noPreallocTables = c.noPrealloc;
    entry.descriptorSize = c.descriptorSize;
    EXPECT_EQ(Sparse()->CheckCreateParams(&entry), c.result);
  }
  // An unknown algorithm has a code of its own instead of KESTOR_INVAL, and it is tested through
  // the creation itself to show what stays in the directory afterwards.
  EXPECT_EQ(Create("bad.sprx", {.compress = 7}), KESTOR_CMPUNSUP);
  EXPECT_TRUE(LogLines_Mention("KESTOR-SPARSE: Unsupported compression algorithm 7.\n"));
  EXPECT_FALSE(std::filesystem::exists(Scratch() + "/bad.sprx"));
}

TEST_F(SparseExtentTest, ExtentLineAndFileNameNameTheFileBesideTheDescriptor) {
  std::string path = Path("a.sprx");
  ExtentCreateParam entry = {};
  // The line is composed from the path alone, before the file exists. In the descriptor's own
  // directory the name is shortened to the bare file name; for another directory the full path is
  // kept.
  entry.backingFile = path.data();
  entry.headerKind = 1;
  char *line = nullptr;
  ASSERT_EQ(Sparse()->ComposeExtentLine(&entry, WinScratch().c_str(), &line), KESTOR_SUCCESS);
  EXPECT_STREQ(line, "SPARSE \"a.sprx\"\n");
  // The caller owns the composed line and frees it, as it does with the string from
  // ComposeFileName below.
  free(line);
  ASSERT_EQ(Sparse()->ComposeExtentLine(&entry, "C:\\elsewhere", &line), KESTOR_SUCCESS);
  EXPECT_EQ(std::string(line), "SPARSE \"" + path + "\"\n");
  free(line);
  EXPECT_EQ(Sparse()->EmbeddedDescriptorSector(&entry), 1u);
  // With both headers in the file the descriptor starts four sectors later, at 5 instead of right
  // behind a single header sector at 1.
  entry.headerKind = 3;
  EXPECT_EQ(Sparse()->EmbeddedDescriptorSector(&entry), 5u);

  ASSERT_EQ(Create("a.sprx", {}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("a.sprx");
  // An opened extent gives its name in quotes, ready for an extent line, and without the scratch
  // directory it was resolved against.
  char *name = extent->interface->ComposeFileName(extent);
  EXPECT_STREQ(name, "\"a.sprx\"");
  free(name);
  EXPECT_EQ(extent->params.numSectors, 2048u);
}

TEST_F(SparseExtentTest, WritesReadBackAcrossCloseAndReopenLikeAModel) {
  const uint64_t kSectors = 4096;  // with grain 8 one table maps 4096 sectors: two tables
  ASSERT_EQ(Create("model.sprx", {.capacity = kSectors * 2, .grainSize = 8}), KESTOR_SUCCESS);
  // The model starts as zeros, as the unallocated disk reads, and takes each write at the same
  // place. Comparing the whole disk also finds a write that landed on sectors it shouldn't have
  // touched.
  std::string model(kSectors * 2 * 512, '\0');
  std::mt19937 random(7);
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    ExtentHeader *extent = MustOpen("model.sprx");
    for (int i = 0; i < 60; i++) {
      // The start is at most 8151 and the length at most 40, so a request ends at or before sector
      // 8191 and stays within the capacity of 8192. Requests that cross sector 4096 need both
      // tables.
      uint64_t start = random() % (kSectors * 2 - 40);
      uint64_t sectors = random() % 40 + 1;
      std::string data = Pattern(sectors * 512, static_cast<uint32_t>(round * 100 + i));
      ASSERT_EQ(Write(extent, static_cast<int64_t>(start), data), KESTOR_SUCCESS);
      model.replace(start * 512, data.size(), data);
    }
    EXPECT_EQ(Read(extent, 0, static_cast<int64_t>(kSectors * 2)), model);
    // The mark must be on the disk while the extent is open for writing, because a crash gives no
    // later chance to set it. The close takes it back once the tables are written.
    EXPECT_EQ(StoredHeader(ReadScratch("model.sprx")).unclean, 1u);
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    EXPECT_EQ(StoredHeader(ReadScratch("model.sprx")).unclean, 0u);
    // The first comparison may be served from tables held in memory. This one, after a reopen,
    // shows that the file alone holds the same content. Later rounds then overwrite grains
    // allocated by earlier ones.
    extent = MustOpen("model.sprx", OPEN_RDONLY);
    EXPECT_EQ(Read(extent, 0, static_cast<int64_t>(kSectors * 2)), model);
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  }
}

TEST_F(SparseExtentTest, GrainsAreAppendedWholeOnFirstWriteAndUnallocatedReadsAreZeros) {
  ASSERT_EQ(Create("g.sprx", {}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("g.sprx");
  // Reading the whole disk allocates nothing: the file keeps the 128 sectors of header and maps it
  // was created with.
  EXPECT_EQ(Read(extent, 0, 2048), std::string(2048 * 512, '\0'));
  EXPECT_EQ(FileSize("g.sprx"), 128u * 512);
  std::string one = Pattern(512, 1);
  ASSERT_EQ(Write(extent, 300, one), KESTOR_SUCCESS);  // grain 2, sector 44 in it
  EXPECT_EQ(FileSize("g.sprx"), 256u * 512);
  ASSERT_EQ(Write(extent, 301, one), KESTOR_SUCCESS);  // the same grain: no new space
  EXPECT_EQ(FileSize("g.sprx"), 256u * 512);
  std::string grain = Read(extent, 256, 128);
  // The grain covers sectors 256 to 383. The two written sectors sit at 44 and 45 in it, and 44 +
  // 2 + 82 = 128. The remainder must be zeros although it was allocated along with them.
  EXPECT_EQ(grain, std::string(44 * 512, '\0') + one + one + std::string(82 * 512, '\0'));
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string file = ReadScratch("g.sprx");
  StoredHeader h(file);
  // GTE 2 of the only table, in both maps, points at the appended grain.
  EXPECT_EQ(Field(file, Field(file, h.gdOffset * 512, 4) * 512 + 2 * 4, 4), 128u);
  EXPECT_EQ(Field(file, Field(file, h.rgdOffset * 512, 4) * 512 + 2 * 4, 4), 128u);
  // Grains are placed in the order of their first write, not by their number. Grain 2 takes sector
  // 128, the first behind the metadata, so disk sector 300 lies at file sector 128 + 44 = 172.
  EXPECT_EQ(file.substr(128 * 512 + 44 * 512, 1024), one + one);
}

TEST_F(SparseExtentTest, DeferredTablesReachTheDiskAtCloseBeforeTheCleanHeader) {
  ASSERT_EQ(Create("d.sprx", {}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("d.sprx");
  // Hint 1 keeps changed tables in memory until a flush. Without it a new grain is followed at
  // once by the writes of its table entries.
  ASSERT_EQ(extent->interface->SetPerformanceHint(extent, 1), KESTOR_SUCCESS);
  for (int64_t grain = 0; grain < 16; grain++) {
    ASSERT_EQ(Write(extent, grain * 128 + 5, Pattern(512, static_cast<uint32_t>(grain))),
              KESTOR_SUCCESS);
  }
  // A copy of the file taken while the extent is open, so it shows what a crash at this moment
  // would leave.
  std::string during = ReadScratch("d.sprx");
  StoredHeader h(during);
  uint64_t gt = Field(during, h.gdOffset * 512, 4);
  EXPECT_EQ(Field(during, gt * 512, 4), 0u);  // deferred: still the empty table
  EXPECT_EQ(h.unclean, 1u);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string after = ReadScratch("d.sprx");
  for (uint64_t grain = 0; grain < 16; grain++) {
    // The grains were first written in ascending order, so grain 15 lies at 128 + 15 * 128 = 2048.
    // Both maps must have the entry, because the flush covers the redundant tables too.
    EXPECT_EQ(Field(after, gt * 512 + grain * 4, 4), 128 + grain * 128);
    EXPECT_EQ(Field(after, Field(after, h.rgdOffset * 512, 4) * 512 + grain * 4, 4),
              128 + grain * 128);
  }
  EXPECT_EQ(StoredHeader(after).unclean, 0u);
  extent = MustOpen("d.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 15 * 128 + 5, 1), Pattern(512, 15));
}

TEST_F(SparseExtentTest, DamagedHeadersAreRefusedWithTheirCodes) {
  ASSERT_EQ(Create("good.sprx", {}), KESTOR_SUCCESS);
  const std::string good = ReadScratch("good.sprx");
  struct Case {
    const char *name;
    size_t offset;
    size_t width;
    uint64_t value;
    KestorError result;
    const char *reason;
  };
  // One damaged field per case, so the result can be traced to it; the flag case also needs a new
  // version. 500 entries fail as no power of two, whereas 0x80000000 is one and so fails by its
  // size. Sector 1000 lies beyond the 128 sectors of the file.
  const Case kCases[] = {
      {"magic", 0, 4, 0x12345678, KESTOR_INVALIDDISK, "Failed to load header."},
      {"version 4", 4, 4, 4, KESTOR_UNSUPPORTEDDISKVERSION, "Unsupported file header version."},
      {"unknown incompatible flag", 8, 4, 0x40003, KESTOR_UNSUPPORTEDFEATURE,
       "Unsupported incompatible flags."},
      {"grain 4", 20, 8, 4, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"grain 96", 20, 8, 96, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"no entries per table", 44, 4, 0, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"entries not a power of two", 44, 4, 500, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"table too large", 44, 4, 0x80000000u, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"directory beyond the file", 56, 8, 1000, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"no directory", 56, 8, 0, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"unclean", 72, 1, 1, KESTOR_NEEDSREPAIR, "Disk needs repair."},
  };
  for (const Case &c : kCases) {
    // Opening read-only doesn't soften a check: the same codes are expected, even for a file that
    // is merely unclean.
    for (uint32_t flags : {0u, static_cast<uint32_t>(OPEN_RDONLY)}) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? " read-only" : ""));
      std::string bytes = good;
      PutField(&bytes, c.offset, c.width, c.value);
      // Incompatible flags count from version 3 on. With the version left at 1 the flag would be
      // dropped as too old for its file, and the refusal wouldn't be reached.
      if (c.offset == 8) {
        PutField(&bytes, 4, 4, 3);
      }
      WriteScratch("bad.sprx", bytes);
      // The log collects lines across opens, so it is emptied to make sure that the reason comes
      // from this open.
      LogLines_Clear();
      ExtentHeader *extent = nullptr;
      EXPECT_EQ(Open("bad.sprx", &extent, flags), c.result);
      EXPECT_TRUE(LogLines_Mention(c.reason));
      EXPECT_EQ(ReadScratch("bad.sprx"), bytes);  // a refused open writes nothing
    }
  }
}

TEST_F(SparseExtentTest, UncleanFileOpensWhenTheCheckerIsDisabled) {
  ASSERT_EQ(Create("u.sprx", {}), KESTOR_SUCCESS);
  std::string bytes = ReadScratch("u.sprx");
  PutField(&bytes, 72, 1, 1);
  WriteScratch("u.sprx", bytes);
  // With the checker on, this byte alone makes the open fail with KESTOR_NEEDSREPAIR. The setting
  // lets the file through as it is.
  kestorSettings.sparseCheckerDisabled = 1;
  ExtentHeader *extent = MustOpen("u.sprx");
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  // The close writes a clean header although nothing was written in this session.
  EXPECT_EQ(StoredHeader(ReadScratch("u.sprx")).unclean, 0u);
}

TEST_F(SparseExtentTest, IncompatibleFlagsOfAVersion2FileAreDroppedAndWrittenBack) {
  ASSERT_EQ(Create("v2.sprx", {}), KESTOR_SUCCESS);
  std::string bytes = ReadScratch("v2.sprx");
  PutField(&bytes, 4, 4, 2);
  // 0x10003 is the ordinary 0x3 with the compression flag from the upper half, which version 2
  // doesn't know.
  PutField(&bytes, 8, 4, 0x10003);
  WriteScratch("v2.sprx", bytes);
  ExtentHeader *extent = MustOpen("v2.sprx");
  EXPECT_TRUE(LogLines_Mention("KESTOR-SPARSE: Dropping incompatible flags from disk whose "
                               "version pre-dates incompatible flags.\n"));
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  StoredHeader h(ReadScratch("v2.sprx"));
  // The two lower flags survive and the version isn't raised: just the upper half is cleared, and
  // the close has written that back to the file.
  EXPECT_EQ(h.flags, 0x3u);
  EXPECT_EQ(h.version, 2u);
}

TEST_F(SparseExtentTest, AZeroGrainEntryReadsAsZerosWithoutTheFlag) {
  ASSERT_EQ(Create("z.sprx", {}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("z.sprx");
  ASSERT_EQ(Write(extent, 0, Pattern(128 * 512, 3)), KESTOR_SUCCESS);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string bytes = ReadScratch("z.sprx");
  StoredHeader h(bytes);
  // Replaces the entry of grain 0, which pointed at real data, with 1. Sector 1 holds the
  // redundant directory, so following the entry like an ordinary one would return metadata. The
  // header flags stay as created, without one that announces such entries.
  PutField(&bytes, Field(bytes, h.gdOffset * 512, 4) * 512, 4, 1);
  WriteScratch("z.sprx", bytes);
  extent = MustOpen("z.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 0, 128), std::string(128 * 512, '\0'));
}

TEST_F(SparseExtentTest, TheRedundantMapFollowsTheSettingOnWritableOpens) {
  kestorSettings.redundantGrainDirectory = 0;
  ASSERT_EQ(Create("r.sprx", {}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("r.sprx");
  ASSERT_EQ(Write(extent, 0, Pattern(512, 9)), KESTOR_SUCCESS);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string before = ReadScratch("r.sprx");
  StoredHeader h(before);
  // The offset is stored even when the file is created without the redundant map, so the place of
  // its table can be found and checked to be empty.
  uint64_t rgt = Field(before, h.rgdOffset * 512, 4);
  EXPECT_EQ(Field(before, rgt * 512, 4), 0u);

  kestorSettings.redundantGrainDirectory = 1;
  extent = MustOpen("r.sprx", OPEN_RDONLY);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("r.sprx"), before);  // read-only: untouched
  // A writable open with the setting on brings the second map up to date: the flag appears, and
  // the entry that the main table got earlier, 128, is copied although this session writes no
  // data.
  extent = MustOpen("r.sprx");
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string after = ReadScratch("r.sprx");
  EXPECT_EQ(StoredHeader(after).flags, 0x3u);
  EXPECT_EQ(Field(after, rgt * 512, 4), 128u);

  kestorSettings.redundantGrainDirectory = 0;
  extent = MustOpen("r.sprx");
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  after = ReadScratch("r.sprx");
  EXPECT_EQ(StoredHeader(after).flags, 0x1u);
  // Turning the setting off clears the copy as well as the flag, so no outdated table is left
  // behind for a later open that turns it on again.
  EXPECT_EQ(Field(after, rgt * 512, 4), 0u);
}

TEST_F(SparseExtentTest, ConcurrentRequestsOnOneExtentKeepEveryWrite) {
  ASSERT_EQ(Create("c.sprx", {.capacity = 8192, .grainSize = 16}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("c.sprx");
  std::vector<std::thread> threads;
  // With t * 3 the four threads write sectors 0-1, 3-4, 6-7 and 9-10 of the same 16-sector grain,
  // and i * 64 moves on by four grains. Several first writes to one grain can thus meet. If two of
  // them allocated it separately, one entry would replace the other and the first thread's sectors
  // would be lost.
  for (uint32_t t = 0; t < 4; t++) {
    threads.emplace_back([this, extent, t] {
      for (uint32_t i = 0; i < 32; i++) {
        // Threads share grains: each writes its own sectors of every grain it touches.
        int64_t sector = static_cast<int64_t>(i * 64 + t * 3);
        EXPECT_EQ(Write(extent, sector, Pattern(1024, t * 1000 + i)), KESTOR_SUCCESS);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  // The close comes before the comparison, so the sectors are read back through the tables on the
  // disk.
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  extent = MustOpen("c.sprx", OPEN_RDONLY);
  for (uint32_t t = 0; t < 4; t++) {
    for (uint32_t i = 0; i < 32; i++) {
      SCOPED_TRACE(t * 1000 + i);
      EXPECT_EQ(Read(extent, static_cast<int64_t>(i * 64 + t * 3), 2),
                Pattern(1024, t * 1000 + i));
    }
  }
}

TEST_F(SparseExtentTest, GrainsBeyondTheZeroBufferAreFilledInPieces) {
  // 8192-sector grains are 4 MiB, twice the library's zero buffer.
  ASSERT_EQ(Create("huge.sprx", {.capacity = 16384, .grainSize = 8192}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("huge.sprx");
  ASSERT_EQ(Write(extent, 8191, Pattern(1024, 1)), KESTOR_SUCCESS);  // the end of grain 0
  // The write covers the last sector of grain 0 and the first of grain 1, so two grains are
  // allocated. The sectors on both sides of it must have been filled with zeros.
  EXPECT_EQ(Read(extent, 8190, 4), std::string(512, '\0') + Pattern(1024, 1) +
                                       std::string(512, '\0'));
  // A write of zeros without a buffer over the whole allocated grain.
  IOVec *zeros = IOVec_New(1);
  zeros->startSector = 0;
  zeros->numSectors = 8192;
  zeros->numBytes = 8192 * 512;
  zeros->numEntries = 1;
  // The marker stands in for a buffer address and the entry has length 0; the amount to clear
  // comes from numBytes, here the 4 MiB of one grain.
  zeros->read = false;
  zeros->entries[0] = {reinterpret_cast<void *>(IOVEC_ZERO_MARKER), 0};
  WaitedCompletion done(8192 * 512);
  // The request is accepted with KESTOR_ASYNC, and its real result arrives through the completion
  // record. The record must outlive the request, so the test waits before it goes on.
  ASSERT_EQ(extent->interface->RWv(extent, nullptr, nullptr, zeros, &done.record, nullptr, 0),
            KESTOR_ASYNC);
  ASSERT_EQ(done.Wait(), KESTOR_SUCCESS);
  // Sector 8191 has turned to zeros while 8192, in the next grain, keeps its half of the pattern:
  // the cleared range ends exactly at the grain boundary.
  EXPECT_EQ(Read(extent, 8190, 4),
            std::string(1024, '\0') + Pattern(1024, 1).substr(512) + std::string(512, '\0'));
}

TEST_F(SparseExtentTest, APartialLastGrainIsAllocatedWhole) {
  ASSERT_EQ(Create("tail.sprx", {.capacity = 1000}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("tail.sprx");
  EXPECT_EQ(extent->params.numSectors, 1000u);
  ASSERT_EQ(Write(extent, 999, Pattern(512, 2)), KESTOR_SUCCESS);
  // 1000 sectors are seven whole grains and 104 sectors of an eighth. Writing the last sector
  // still appends all 128 sectors, so the file ends 24 sectors beyond what the disk can address.
  EXPECT_EQ(FileSize("tail.sprx"), (128u + 128) * 512);
  EXPECT_EQ(Read(extent, 896, 104), std::string(103 * 512, '\0') + Pattern(512, 2));
}

TEST_F(SparseExtentTest, MarkerFilesWithoutTablesGrowTheirTablesAndDirectory) {
  // One table maps 512 * 128 = 65536 sectors, so this disk has two. A marker file may leave its
  // tables out, while CheckCreateParams refuses the same request for an ordinary file.
  CreateOptions options = {.capacity = 2 * 65536, .markers = true, .compress = 1,
                           .noPrealloc = true};
  ASSERT_EQ(Create("bare.sprx", options), KESTOR_SUCCESS);
  std::string created = ReadScratch("bare.sprx");
  StoredHeader h(created);
  EXPECT_EQ(Field(created, h.gdOffset * 512, 4), 0u);
  ExtentHeader *extent = MustOpen("bare.sprx");
  std::string data = Compressible(256 * 512, 8);
  // The data starts at grain 1 of table 1 and fills two grains. Table 0 gets nothing, so its
  // directory entry must still be 0 after the close.
  ASSERT_EQ(Write(extent, 65536 + 128, data), KESTOR_SUCCESS);  // in table 1
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string file = ReadScratch("bare.sprx");
  uint64_t table = Field(file, h.gdOffset * 512 + 4, 4);
  EXPECT_EQ(Field(file, h.gdOffset * 512, 4), 0u);
  EXPECT_EQ(table, h.overhead);  // appended where the end marker was
  // Entry 1 of the new table. The table takes 4 sectors, and the first compressed grain follows
  // right behind it.
  uint64_t grain = Field(file, table * 512 + 4, 4);
  EXPECT_EQ(grain, table + 4);
  // A grain marker begins with the disk sector it belongs to, in 8 bytes.
  EXPECT_EQ(Field(file, grain * 512, 8), 65536u + 128);
  EXPECT_EQ(file.substr(file.size() - 512), std::string(512, '\0'));
  extent = MustOpen("bare.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 65536 + 128, 256), data);
  // No table exists for this range, and a missing table reads like a table of empty entries.
  EXPECT_EQ(Read(extent, 0, 128), std::string(128 * 512, '\0'));
}

TEST_F(SparseExtentTest, InformationSlotsDescribeTheFile) {
  ASSERT_EQ(Create("info.sprx", {.capacity = 4096}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("info.sprx");
  // Grains 0, 2, 1 in that order: two of three lie apart from their table neighbours.
  for (int64_t grain : {0, 2, 1}) {
    ASSERT_EQ(Write(extent, grain * 128, Pattern(512, 1)), KESTOR_SUCCESS);
  }
  uint32_t fragmented = 0;
  uint32_t allocated = 0;
  ASSERT_EQ(extent->interface->GetFragmentation(extent, &fragmented, &allocated),
            KESTOR_SUCCESS);
  EXPECT_EQ(fragmented, 2u);
  EXPECT_EQ(allocated, 3u);
  EXPECT_TRUE(LogLines_Mention("KESTOR-SPARSE: FRAGMENTATION=66% ngt=1 ngf=2 nga=3\n"));
  ExtentInfo *info = nullptr;
  ASSERT_EQ(extent->interface->GetInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->sectors, 4096u);
  EXPECT_EQ(info->grainSize, 128u);
  EXPECT_EQ(info->type, 0u);
  EXPECT_EQ(std::string(info->fileName), Path("info.sprx"));
  // The information has a free function of its own, while GetSpaceUsed below returns a plain
  // string for free().
  ExtentFreeInfo(info);
  ExtentSizes sizes = {};
  ASSERT_EQ(extent->interface->GetSizes(extent, &sizes), KESTOR_SUCCESS);
  // The size counts the 128 sectors of metadata plus three whole grains. The estimate below counts
  // the grain sectors alone, since that is the data to be copied.
  EXPECT_EQ(sizes.sizes[0], (128u + 3 * 128) * 512);
  uint64_t dataSectors = 0;
  EXPECT_TRUE(extent->interface->EstimateWork(0, extent, 0, 0, &dataSectors));
  EXPECT_EQ(dataSectors, 3u * 128);
  ExtentSpaceUsed used = {};
  ASSERT_EQ(extent->interface->GetSpaceUsed(extent, &used), KESTOR_SUCCESS);
  EXPECT_EQ(used.bytes, FileSize("info.sprx"));
  free(used.fileName);
  EXPECT_EQ(extent->interface->AsyncOp(extent, nullptr), KESTOR_NOTSUPPORTED);
  std::string renamed = Path("renamed.sprx");
  ExtentInfo rename = {};
  rename.fileName = renamed.data();
  // Just the file name is set in the record. Afterwards the extent composes its name from the new
  // path.
  ASSERT_EQ(extent->interface->SetInfo(extent, &rename), KESTOR_SUCCESS);
  char *name = extent->interface->ComposeFileName(extent);
  EXPECT_STREQ(name, "\"renamed.sprx\"");
  free(name);
}

TEST_F(SparseExtentTest, ATableAppendedLaterHasNoRedundantCopyOverGrainData) {
  // Two tables of grain 8; the maps end at sector 19, grains start at 24.
  ASSERT_EQ(Create("late.sprx", {.capacity = 8192, .grainSize = 8}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("late.sprx");
  std::string data = Pattern(20 * 8 * 512, 3);
  // Twenty grains of 8 sectors from sector 24 on: 24 + 160 = 184, the end of the file when the new
  // table is needed.
  ASSERT_EQ(Write(extent, 0, data), KESTOR_SUCCESS);  // grains up to sector 184
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  // As a writer that leaves tables out would have it: the second table is not there yet.
  std::string bytes = ReadScratch("late.sprx");
  StoredHeader h(bytes);
  // Entry 1 of the main directory is cleared, the entry of the redundant one stays. Sector 4096,
  // written below, is the first one that table 1 maps.
  PutField(&bytes, h.gdOffset * 512 + 4, 4, 0);
  WriteScratch("late.sprx", bytes);
  // The checker takes a directory that differs from the created one for damage.
  kestorSettings.sparseCheckerDisabled = 1;
  extent = MustOpen("late.sprx");
  ASSERT_EQ(Write(extent, 4096, Pattern(512, 4)), KESTOR_SUCCESS);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string after = ReadScratch("late.sprx");
  EXPECT_EQ(Field(after, h.gdOffset * 512 + 4, 4), 184u);
  extent = MustOpen("late.sprx", OPEN_RDONLY);
  // The redundant map lies 9 sectors in front of the main one. A copy of the new table at the same
  // distance would go to 184 - 9 = 175, in the middle of the grains from 24 to 183, and would show
  // up in this data.
  EXPECT_EQ(Read(extent, 0, 160), data);
  EXPECT_EQ(Read(extent, 4096, 1), Pattern(512, 4));
}

TEST_F(SparseExtentTest, AnOpenWithoutIOReadsTheHeaderAndRefusesRequests) {
  ASSERT_EQ(Create("noio.sprx", {.capacity = 4096, .descriptorSize = 20}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("noio.sprx", OPEN_NOIO);
  EXPECT_EQ(extent->params.numSectors, 4096u);
  ExtentSpaceUsed used = {};
  ASSERT_EQ(extent->interface->GetSpaceUsed(extent, &used), KESTOR_SUCCESS);
  EXPECT_EQ(used.bytes, FileSize("noio.sprx"));
  free(used.fileName);
  char buffer[512];
  // The header has been read, so capacity and file size are known, but a transfer is refused with
  // a code of its own.
  EXPECT_EQ(Transfer(extent, 0, 1, buffer, true), KESTOR_NOIO);
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t capacity = 0;
  std::string header = ReadScratch("noio.sprx").substr(0, 512);
  // Works on the 512 header bytes alone, without an open extent. The offset and size come back in
  // bytes, the capacity in sectors: descriptor sector 1 gives 512.
  ASSERT_EQ(SparseExtentGetDescriptorLocation(0, header.data(), &offset, &size, &capacity),
            KESTOR_SUCCESS);
  EXPECT_EQ(offset, 512u);
  EXPECT_EQ(size, 20u * 512);
  EXPECT_EQ(capacity, 4096u);
  // A changed first byte breaks the magic, and the descriptor fields behind it must not be trusted
  // any more.
  header[0] = 'Y';
  EXPECT_EQ(SparseExtentGetDescriptorLocation(0, header.data(), &offset, &size, &capacity),
            KESTOR_INVAL);
}

TEST_F(SparseExtentTest, ATableThatFailsToLoadFailsItsRequestsAndIsNotUsedAsZeros) {
  ASSERT_EQ(Create("load.sprx", {.capacity = 8192, .grainSize = 8}), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("load.sprx");
  ASSERT_EQ(Write(extent, 4096, Pattern(512, 1)), KESTOR_SUCCESS);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string bytes = ReadScratch("load.sprx");
  StoredHeader h(bytes);
  PutField(&bytes, h.gdOffset * 512 + 4, 4, 100000);  // table 1 beyond the end of the file
  WriteScratch("load.sprx", bytes);
  extent = MustOpen("load.sprx", OPEN_RDONLY);
  // Tried twice, because the first failure could leave an empty table in the cache. If that
  // counted as loaded, the second attempt would succeed and return zeros for sectors that were
  // written.
  for (int attempt = 0; attempt < 2; attempt++) {
    SCOPED_TRACE(attempt);
    LogLines_Clear();
    // Sectors 4090 to 4095 belong to table 0 and 4096 to 4099 to the damaged table 1, so one
    // request has a good and a failing part and must fail as a whole. Just the low byte of the
    // error is compared.
    char *buffer = static_cast<char *>(Aligned_Malloc(10 * 512, 4096));
    // The run in table 0 reads, the rest fails with the read past the end of the file.
    EXPECT_EQ(Transfer(extent, 4090, 10, buffer, true) & 0xFF, KESTOR_OBJLIB);
    Aligned_Free(buffer);
    EXPECT_TRUE(LogLines_Mention("failed to load GT cache entry 1."));
  }
  // The other table of the same extent stays usable.
  EXPECT_EQ(Read(extent, 0, 8), std::string(8 * 512, '\0'));
}

TEST_F(SparseExtentTest, OnlyAnUnbufferedOpenFallsBackToTheBufferedManager) {
  ASSERT_EQ(Create("m.sprx", {}), KESTOR_SUCCESS);
  // A name that no I/O manager has makes the unbuffered open fail whatever the file is like.
  kestorSettings.unbufferedIOManager = "Missing";
  ExtentHeader *extent = MustOpen("m.sprx");
  EXPECT_TRUE(LogLines_Mention("KESTOR-SPARSE: Opening unbuffered failed; trying Simple.\n"));
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  // Puts the unbuffered manager back, so that the buffered one is the single cause of the next
  // failure.
  kestorSettings = kestorDefaultSettings;
  kestorSettings.bufferedIOManager = "Missing";
  // Without this the fallback line of the first open would still be in the log and the
  // EXPECT_FALSE below would fail.
  LogLines_Clear();
  EXPECT_NE(Open("m.sprx", &extent, OPEN_BUFFERED), KESTOR_SUCCESS);
  EXPECT_FALSE(LogLines_Mention("trying Simple"));
  EXPECT_TRUE(LogLines_Mention("ObjLib_Open failed"));
}

/* ---- Compressed and stream-optimised files ------------------------------------------------ */

TEST_F(SparseExtentTest, StreamOptimisedWritesReadBackAndEndWithAMarker) {
  ASSERT_EQ(Create("s.sprx", {.capacity = 4096, .markers = true, .compress = 1}),
            KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("s.sprx");
  std::string data = Compressible(1024 * 512, 1);
  // Whole grains in ascending order, as a stream is written: a finished compressed grain can't be
  // changed once another one follows it.
  for (int64_t piece = 0; piece < 8; piece++) {
    ASSERT_EQ(Write(extent, piece * 128, data.substr(piece * 128 * 512, 128 * 512)),
              KESTOR_SUCCESS);
  }
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string file = ReadScratch("s.sprx");
  ASSERT_EQ(file.size() % 512, 0u);
  // The bound is the metadata plus a quarter of the data. Even grains stored at half their size
  // would fail it.
  EXPECT_LT(file.size(), 128u * 512 + data.size() / 4);  // it did compress
  EXPECT_EQ(file.substr(file.size() - 512), std::string(512, '\0'));
  StoredHeader h(file);
  EXPECT_EQ(h.unclean, 0u);
  uint64_t gt = Field(file, h.gdOffset * 512, 4);
  for (uint64_t grain = 0; grain < 8; grain++) {
    SCOPED_TRACE(grain);
    // The entry holds a sector number, as in an uncompressed file, but it points at the marker: 8
    // bytes of disk sector, 4 bytes of stream length, then the stream from byte 12.
    uint64_t at = Field(file, gt * 512 + grain * 4, 4) * 512;
    EXPECT_EQ(Field(file, at, 8), grain * 128);  // the marker names the grain's sector
    uint64_t size = Field(file, at + 8, 4);
    std::string out(128 * 512, '\0');
    uLongf outLength = static_cast<uLongf>(out.size());
    // Unpacked with zlib directly, so an error that packing and unpacking share can't hide.
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef *>(out.data()), &outLength,
                         reinterpret_cast<const Bytef *>(file.data() + at + 12), size),
              Z_OK);
    EXPECT_EQ(out, data.substr(grain * 128 * 512, 128 * 512));
  }
  extent = MustOpen("s.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 0, 1024), data);
  EXPECT_EQ(Read(extent, 200, 8), data.substr(200 * 512, 8 * 512));  // inside a grain
  EXPECT_EQ(Read(extent, 1024, 64), std::string(64 * 512, '\0'));
}

TEST_F(SparseExtentTest, AMarkerFileLeftWithoutItsEndMarkerKeepsItsLastGrain) {
  ASSERT_EQ(Create("cut.sprx", {.capacity = 4096, .markers = true, .compress = 1}),
            KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("cut.sprx");
  std::string first = Pattern(128 * 512, 1);  // incompressible: the grain fills its sectors
  ASSERT_EQ(Write(extent, 0, first), KESTOR_SUCCESS);
  // Taken while the extent is open. The close that follows finishes the file properly, and then
  // this copy replaces it.
  std::string crashed = ReadScratch("cut.sprx");  // as a crash leaves it: no end marker
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  WriteScratch("cut.sprx", crashed);
  // The copy still has the unclean mark, so it opens just with the checker off.
  kestorSettings.sparseCheckerDisabled = 1;
  extent = MustOpen("cut.sprx");
  // The new grain goes to the end of the file. An open that took the last sector for an end marker
  // and wrote over it would cut the tail of grain 0's stream, and the read of grain 0 below would
  // fail.
  ASSERT_EQ(Write(extent, 128, Pattern(128 * 512, 2)), KESTOR_SUCCESS);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  extent = MustOpen("cut.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 0, 128), first);
  EXPECT_EQ(Read(extent, 128, 128), Pattern(128 * 512, 2));
}

TEST_F(SparseExtentTest, OnlyTheLastCompressedGrainCanBeRewritten) {
  ASSERT_EQ(Create("w.sprx", {.capacity = 4096, .markers = true, .compress = 1}),
            KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("w.sprx");
  ASSERT_EQ(Write(extent, 0, Compressible(128 * 512, 1)), KESTOR_SUCCESS);
  ASSERT_EQ(Write(extent, 130, Pattern(512, 5)), KESTOR_SUCCESS);  // a partial new grain
  std::string before = ReadScratch("w.sprx");
  // The table's byte offset; grain 1 has its entry 4 bytes in.
  uint64_t gt = Field(before, StoredHeader(before).gdOffset * 512, 4) * 512;
  uint64_t old = Field(before, gt + 4, 4);
  ASSERT_EQ(Write(extent, 131, Pattern(512, 6)), KESTOR_SUCCESS);  // the last grain again
  // The new copy goes behind the old one, which stays as it was until the entry moves.
  std::string after = ReadScratch("w.sprx");
  EXPECT_GT(Field(after, gt + 4, 4), old);
  EXPECT_EQ(after.substr(old * 512, before.size() - old * 512 - 512),
            before.substr(old * 512, before.size() - old * 512 - 512));
  // Sector 3 belongs to grain 0, which has another grain behind it. Its stream would have to be
  // unpacked, changed and packed again, and the result need not fit the old place.
  EXPECT_EQ(Write(extent, 3, Pattern(512, 7)), KESTOR_NOTSUPPORTED);
  EXPECT_TRUE(LogLines_Mention("can't RMW interior of compressed sparse disk."));
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  extent = MustOpen("w.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 0, 128), Compressible(128 * 512, 1));
  // Sectors 130 and 131 are the third and fourth of grain 1. The rewrite must have merged the new
  // sector with the one stored before, and 2 + 1 + 1 + 124 = 128.
  EXPECT_EQ(Read(extent, 128, 128),
            std::string(2 * 512, '\0') + Pattern(512, 5) + Pattern(512, 6) +
                std::string(124 * 512, '\0'));
}

/* A marker file as another writer lays it out: header deferring to the footer, a table and
 * directory written after the grains, an unknown marker between them, footer and end marker. */
TEST_F(SparseExtentTest, AForeignMarkerFileWithAFooterOpens) {
  std::string grain = Compressible(128 * 512, 4);
  // compress2 needs room for the worst case and sets the length to what it really used.
  std::vector<Bytef> stream(compressBound(static_cast<uLong>(grain.size())));
  uLongf streamLength = static_cast<uLongf>(stream.size());
  ASSERT_EQ(compress2(stream.data(), &streamLength,
                      reinterpret_cast<const Bytef *>(grain.data()),
                      static_cast<uLong>(grain.size()), 1),
            Z_OK);
  // Builds the header and the footer, which are equal except for the directory offset. No
  // redundant map and no descriptor are named, the capacity is 8 grains, and the overhead is the
  // header sector alone.
  auto header = [](uint64_t gdOffset) {
    std::string h(512, '\0');
    memcpy(h.data(), "XRPS", 4);
    PutField(&h, 4, 4, 3);
    PutField(&h, 8, 4, 0x30001);
    PutField(&h, 12, 8, 1024);
    PutField(&h, 20, 8, 128);
    PutField(&h, 44, 4, 512);
    PutField(&h, 56, 8, gdOffset);
    PutField(&h, 64, 8, 1);
    h.replace(73, 4, "\n \r\n");
    PutField(&h, 77, 2, 1);
    return h;
  };
  // An offset with all bits set stands for a directory whose place wasn't known when the header
  // was written. The reader has to take it from the footer.
  std::string file = header(~0ull);
  file += std::string(512, '\x7f');  // a marker of a kind this system does not read
  // Sector 2: grain 3's marker and stream.
  std::string marker(12, '\0');
  PutField(&marker, 0, 8, 3 * 128);
  PutField(&marker, 8, 4, streamLength);
  std::string packed = marker + std::string(reinterpret_cast<char *>(stream.data()), streamLength);
  // Rounds up to whole sectors: 700 bytes become (700 + 511) / 512 * 512 = 1024. What follows has
  // to start on a sector, because tables and directories hold sector numbers.
  packed.resize((packed.size() + 511) / 512 * 512, '\0');
  file += packed;
  uint64_t tableSector = file.size() / 512;
  std::string table(2048, '\0');
  // Grain 3 lies at sector 2, behind the header and the unknown marker. The other entries stay 0
  // and must read as zeros.
  PutField(&table, 3 * 4, 4, 2);
  file += table;
  uint64_t gdSector = file.size() / 512;
  std::string directory(512, '\0');
  PutField(&directory, 0, 4, tableSector);
  file += directory;
  file += header(gdSector);  // the footer
  // The end marker closes the file, which puts the footer 1024 bytes before the end.
  file += std::string(512, '\0');
  WriteScratch("foreign.sprx", file);

  ExtentHeader *extent = MustOpen("foreign.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 3 * 128, 128), grain);
  EXPECT_EQ(Read(extent, 0, 128), std::string(128 * 512, '\0'));
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);

  std::string noFooter = file;
  // Clears the magic of the footer. The header alone names no directory, so the file can't be
  // opened any other way.
  PutField(&noFooter, file.size() - 1024, 4, 0);
  WriteScratch("foreign.sprx", noFooter);
  EXPECT_EQ(Open("foreign.sprx", &extent, OPEN_RDONLY), KESTOR_INVALIDDISK);
  EXPECT_TRUE(LogLines_Mention("Unable to read footer."));
}

TEST_F(SparseExtentTest, EncryptedExtentsStoreNoPlainDataAndReadBackOnlyWithTheirKey) {
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoDataKey *key = nullptr;
  ASSERT_EQ(CryptoDataKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
  struct Case {
    const char *name;
    CreateOptions options;
  };
  // The two layouts are encrypted in different ways of use: sectors of plain grains can be
  // rewritten in place, while a compressed grain is packed and sealed as a whole.
  const Case kCases[] = {
      {"plain.sprx", {}},
      {"stream.sprx", {.markers = true, .compress = 1}},
  };
  const std::string data = Compressible(256 * 512, 6);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Create(c.name, c.options), KESTOR_SUCCESS);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(Open(c.name, &extent, 0, 2, key), KESTOR_SUCCESS);
    ASSERT_EQ(Write(extent, 128, data.substr(0, 128 * 512)), KESTOR_SUCCESS);
    ASSERT_EQ(Write(extent, 256, data.substr(128 * 512)), KESTOR_SUCCESS);
    ASSERT_EQ(Write(extent, 300, Pattern(512, 7)), KESTOR_SUCCESS);  // the last grain again
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    // The data starts at disk sector 128, so the rewritten sector 300 is number 172 of it.
    std::string expected = data.substr(0, 172 * 512) + Pattern(512, 7) + data.substr(173 * 512);
    std::string file = ReadScratch(c.name);
    // Finds plain text that reached the file anywhere, also outside the grains.
    EXPECT_EQ(file.find(data.substr(0, 4096)), std::string::npos);
    ASSERT_EQ(Open(c.name, &extent, OPEN_RDONLY, 1, key), KESTOR_SUCCESS);
    EXPECT_EQ(Read(extent, 128, 256), expected);
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    // The open itself succeeds without the key, since it needs just the header and the directory.
    extent = MustOpen(c.name, OPEN_RDONLY);
    char *buffer = static_cast<char *>(Aligned_Malloc(128 * 512, 4096));
    KestorError error = Transfer(extent, 128, 128, buffer, true);
    // Either outcome is right: a compressed grain fails to unpack, while a plain one can be read
    // but gives bytes that differ from the data.
    EXPECT_TRUE(error != KESTOR_SUCCESS || std::string(buffer, 128 * 512) != data.substr(0, 65536));
    Aligned_Free(buffer);
  }
  // Released last, after the extents opened with it are closed.
  CryptoDataKey_Release(key);
}

/* ---- Through a recording I/O manager ------------------------------------------------------ */

class SparseRecordedTest : public SparseExtentTest {
 protected:
  void UseRecorder(bool async) {
    // Just extents opened after this call are recorded. Tests create their files first, so the
    // list starts with the writes of the open extent.
    RecordingIOManager_Register(async);
    kestorSettings.unbufferedIOManager = "Recorder";
  }
  void TearDown() override {
    // The base closes the extents that are still open, and those closes may write through the
    // recorder, so its state is reset afterwards.
    SparseExtentTest::TearDown();
    RecordingState::Get().Reset(false);
  }
  /* The file as it stood after the first `count` recorded writes. */
  static std::string Replay(std::string file, const std::vector<RecordedWrite> &writes,
                            size_t count) {
    for (size_t i = 0; i < count; i++) {
      const RecordedWrite &w = writes[i];
      // A write beyond the end grows the file first, and a gap in front of it reads as zeros, as
      // in a real file.
      if (file.size() < w.offset + w.bytes.size()) {
        file.resize(w.offset + w.bytes.size(), '\0');
      }
      file.replace(w.offset, w.bytes.size(), w.bytes);
    }
    return file;
  }
};

/* A request of a crash test: where it wrote, what, how many writes the file had had when it
 * was issued, and from how many on it must survive a crash (its acknowledgement, or with
 * deferred tables the flush after it). */
struct AckedWrite {
  uint64_t start;
  std::string data;
  size_t writesWhenIssued;
  size_t writesWhenDurable;
};

/* Writes through the hint's table flushing, then rebuilds the file from every prefix of its
 * writes: the check finds only what an interrupted write leaves, and a reopen returns every
 * durable request. */
class SparseCrashTest : public SparseRecordedTest,
                        public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SparseCrashTest, ACrashAfterAnyWriteLosesNothingDurable) {
  const uint32_t hint = GetParam();
  ASSERT_EQ(Create("crash.sprx", {.capacity = 8192, .grainSize = 16}), KESTOR_SUCCESS);
  const std::string initial = ReadScratch("crash.sprx");
  UseRecorder(false);
  ExtentHeader *extent = MustOpen("crash.sprx");
  ASSERT_EQ(extent->interface->SetPerformanceHint(extent, hint), KESTOR_SUCCESS);
  // Requests are kept in the order of issue. Both write counts grow along this list, which lets
  // the checks below stop at the first request that doesn't qualify.
  std::vector<AckedWrite> requests;
  size_t firstUnflushed = 0;
  std::mt19937 random(11);
  for (uint32_t i = 0; i < 40; i++) {
    // New grains, partial grains, overwrites, and runs across the table boundary at 8192/2.
    uint64_t start = i % 5 == 4 ? 4090 : random() % 8150;
    uint64_t sectors = random() % 24 + 1;
    std::string data = Pattern(sectors * 512, 500 + i);
    // Counted before and after the call: a crash in between may show the request partly done. With
    // hint 0 the second count is also the point from which it is durable, because its tables are
    // written before it returns.
    size_t issued = RecordingState::Get().NumWrites();
    ASSERT_EQ(Write(extent, static_cast<int64_t>(start), data), KESTOR_SUCCESS);
    requests.push_back({start, data, issued, RecordingState::Get().NumWrites()});
    if (hint == 1 && i % 8 == 7) {
      // Setting the hint again flushes the deferred tables. All requests since the last flush
      // become durable at this point, so their count is raised to the writes recorded now.
      ASSERT_EQ(extent->interface->SetPerformanceHint(extent, hint), KESTOR_SUCCESS);
      for (; firstUnflushed < requests.size(); firstUnflushed++) {
        requests[firstUnflushed].writesWhenDurable = RecordingState::Get().NumWrites();
      }
    }
  }
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::vector<RecordedWrite> writes = RecordingState::Get().Writes();
  ASSERT_GT(writes.size(), hint == 0 ? requests.size() : 5);
  if (hint == 1) {
    for (; firstUnflushed < requests.size(); firstUnflushed++) {
      requests[firstUnflushed].writesWhenDurable = writes.size();
    }
  }
  // The unclean mark is the first write, the clean header the very last.
  EXPECT_EQ(writes.front().offset, 0u);
  EXPECT_EQ(static_cast<uint8_t>(writes.front().bytes.at(72)), 1u);
  EXPECT_EQ(writes.back().offset, 0u);
  EXPECT_EQ(static_cast<uint8_t>(writes.back().bytes.at(72)), 0u);

  // The replays use the ordinary I/O manager again and don't add to the recorded writes.
  kestorSettings = kestorDefaultSettings;
  // k = 0 is the file as created and k = writes.size() the file after its close, the two states
  // without an unclean mark. Each k between them is a crash right after one write.
  for (size_t k = 0; k <= writes.size(); k++) {
    SCOPED_TRACE(k);
    WriteScratch("replay.sprx", Replay(initial, writes, k));
    // The check finds only what an interrupted write leaves: nothing at all once the close
    // has finished, otherwise findings that need repair but show no damage.
    kestorSettings.sparseCheckerDisabled = 0;
    // An open without I/O gets past the unclean mark although the checker is on, which makes it
    // the way to check and repair a file that an ordinary open refuses.
    ExtentHeader *checked = MustOpen("replay.sprx", OPEN_NOIO);
    ASSERT_NE(checked, nullptr);
    ExtentCheckResult *found = nullptr;
    ASSERT_EQ(checked->interface->Check(checked, nullptr, &found), KESTOR_SUCCESS);
    if (k == 0 || k == writes.size()) {
      EXPECT_EQ(found, nullptr) << ::testing::PrintToString(LogLines_All());
    } else {
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->result.needsRepair, 1);
      EXPECT_EQ(found->result.realDamage, 0) << ::testing::PrintToString(LogLines_All());
      EXPECT_EQ(found->result.unrepairable, 0) << ::testing::PrintToString(LogLines_All());
    }
    ASSERT_EQ(Close(checked), KESTOR_SUCCESS);
    // Durable requests are all there; a request issued but not yet durable may show either
    // its old or its new sectors.
    std::string model(8192 * 512, '\0');
    size_t durable = 0;
    // Applied in order, so a later durable request replaces the sectors of an earlier one as it
    // did on the disk.
    while (durable < requests.size() && requests[durable].writesWhenDurable <= k) {
      model.replace(requests[durable].start * 512, requests[durable].data.size(),
                    requests[durable].data);
      durable++;
    }
    auto expectDurable = [&](const std::string &content) {
      for (uint64_t sector = 0; sector < 8192; sector++) {
        std::string got = content.substr(sector * 512, 512);
        if (got == model.substr(sector * 512, 512)) {
          continue;
        }
        bool explained = false;
        // Looks at requests that had been issued before write k. A sector that differs from the
        // model has to match what one of them wrote there; a mixture or leftover bytes would match
        // none. The comparison goes by sector, as a request may be there in part.
        for (size_t r = durable; r < requests.size() && requests[r].writesWhenIssued < k; r++) {
          const AckedWrite &w = requests[r];
          explained |= sector >= w.start && (sector - w.start) * 512 < w.data.size() &&
                       got == w.data.substr((sector - w.start) * 512, 512);
        }
        ASSERT_TRUE(explained) << "sector " << sector;
      }
    };
    LogLines_Clear();
    // The unclean file is read as the crash left it, before a repair. Read-only, so this pass
    // doesn't change what the repair will find.
    kestorSettings.sparseCheckerDisabled = 1;
    ExtentHeader *replayed = MustOpen("replay.sprx", OPEN_RDONLY);
    ASSERT_NE(replayed, nullptr);
    std::string content = Read(replayed, 0, 8192);
    ASSERT_EQ(Close(replayed), KESTOR_SUCCESS);
    expectDurable(content);
    // The repair of what the check found keeps every durable request and leaves a clean file.
    kestorSettings.sparseCheckerDisabled = 0;
    if (found != nullptr) {
      ExtentHeader *repairing = MustOpen("replay.sprx", OPEN_NOIO);
      ASSERT_NE(repairing, nullptr);
      // Works from the findings of the earlier check, so that result must be kept until the repair
      // has run.
      EXPECT_EQ(repairing->interface->Repair(repairing, found), KESTOR_SUCCESS)
          << ::testing::PrintToString(LogLines_All());
      ASSERT_EQ(Close(repairing), KESTOR_SUCCESS);
      checked = MustOpen("replay.sprx", OPEN_NOIO);
      ExtentCheckResult *left = nullptr;
      ASSERT_EQ(checked->interface->Check(checked, nullptr, &left), KESTOR_SUCCESS);
      EXPECT_EQ(left, nullptr) << ::testing::PrintToString(LogLines_All());
      Sparse()->FreeCheckResult(left);
      ASSERT_EQ(Close(checked), KESTOR_SUCCESS);
    }
    Sparse()->FreeCheckResult(found);
    // Opens writable with the checker on, which would fail on a file that the repair left unclean.
    // The content is then held against the same model as before the repair.
    replayed = MustOpen("replay.sprx");
    ASSERT_NE(replayed, nullptr);
    content = Read(replayed, 0, 8192);
    ASSERT_EQ(Close(replayed), KESTOR_SUCCESS);
    expectDurable(content);
  }
}

// 0 writes the tables with each request, 1 defers them to a flush.
INSTANTIATE_TEST_SUITE_P(Hints, SparseCrashTest, ::testing::Values(0u, 1u));

TEST_F(SparseRecordedTest, ANewGrainIsWrittenBeforeItsRedundantTableAndThenItsTable) {
  ASSERT_EQ(Create("order.sprx", {}), KESTOR_SUCCESS);
  StoredHeader h(ReadScratch("order.sprx"));
  UseRecorder(false);
  ExtentHeader *extent = MustOpen("order.sprx");
  // Gets the write of the unclean header out of the way, so that the next request shows just its
  // own writes.
  ASSERT_EQ(Write(extent, 0, Pattern(512, 1)), KESTOR_SUCCESS);  // marks the header unclean
  size_t before = RecordingState::Get().NumWrites();
  ASSERT_EQ(Write(extent, 300, Pattern(512, 2)), KESTOR_SUCCESS);
  std::vector<RecordedWrite> writes = RecordingState::Get().Writes();
  // Data first, then the redundant entry, then the main one. A crash after the first write leaves
  // a grain that nothing points at, which loses nothing; in the reverse order an entry would point
  // at data that isn't there.
  ASSERT_EQ(writes.size(), before + 3);
  EXPECT_EQ(writes[before].offset, 256u * 512);                   // the grain, appended whole
  EXPECT_EQ(writes[before].bytes.size(), 128u * 512);
  EXPECT_EQ(writes[before + 1].offset, (h.rgdOffset + 1) * 512);  // its redundant table
  EXPECT_EQ(writes[before + 2].offset, (h.gdOffset + 1) * 512);   // its table
  // Sector 301 lies in the grain just allocated, so both tables are already right and a single
  // write is enough.
  ASSERT_EQ(Write(extent, 301, Pattern(512, 3)), KESTOR_SUCCESS);  // allocated: data only
  EXPECT_EQ(RecordingState::Get().NumWrites(), before + 4);
}

TEST_F(SparseRecordedTest, AFailedDeferredFlushIsReportedAndLeavesTheFileUnclean) {
  ASSERT_EQ(Create("fail.sprx", {}), KESTOR_SUCCESS);
  UseRecorder(false);
  ExtentHeader *extent = MustOpen("fail.sprx");
  ASSERT_EQ(extent->interface->SetPerformanceHint(extent, 1), KESTOR_SUCCESS);
  ASSERT_EQ(Write(extent, 0, Pattern(512, 1)), KESTOR_SUCCESS);
  // Lets writes fail from here on. The large number further down moves that point out of reach
  // again.
  RecordingState::Get().FailWritesFrom(0);
  // The grain went to the disk with the write above; what fails here is its deferred table. The
  // flush and the sync must both report it, as the caller has no other sign that its data can't be
  // found after a crash.
  EXPECT_NE(extent->interface->SetPerformanceHint(extent, 1), KESTOR_SUCCESS);
  EXPECT_NE(extent->interface->Sync(extent), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Failed to write RGT 0."));
  // The table stays dirty: once writes work again the next flush takes it.
  RecordingState::Get().FailWritesFrom(SIZE_MAX / 2);
  EXPECT_EQ(extent->interface->SetPerformanceHint(extent, 1), KESTOR_SUCCESS);
  EXPECT_EQ(extent->interface->Sync(extent), KESTOR_SUCCESS);
  // Sector 200 needs a new grain, which makes the table dirty again before the writes start to
  // fail.
  ASSERT_EQ(Write(extent, 200, Pattern(512, 2)), KESTOR_SUCCESS);
  RecordingState::Get().FailWritesFrom(0);
  // Goes through the fixture, which takes the extent off its list even though the close fails.
  EXPECT_NE(Close(extent), KESTOR_SUCCESS);
  std::string file = ReadScratch("fail.sprx");
  EXPECT_EQ(StoredHeader(file).unclean, 1u);  // no clean header over a missing table
  kestorSettings.sparseCheckerDisabled = 1;
  kestorSettings.unbufferedIOManager = "Unbuf";
  extent = MustOpen("fail.sprx", OPEN_RDONLY);
  // Grain 0 reached its table with the flush that succeeded, so it can be read in spite of the
  // failed close.
  EXPECT_EQ(Read(extent, 0, 1), Pattern(512, 1));
}

TEST_F(SparseRecordedTest, AFailedGrainAppendFailsTheWriteAndAllocatesNothing) {
  ASSERT_EQ(Create("grow.sprx", {}), KESTOR_SUCCESS);
  UseRecorder(false);
  ExtentHeader *extent = MustOpen("grow.sprx");
  // Allocates grain 0 and marks the header while writes still work, so the next failure comes from
  // appending grain 3.
  ASSERT_EQ(Write(extent, 0, Pattern(512, 1)), KESTOR_SUCCESS);
  RecordingState::Get().FailWritesFrom(0);
  EXPECT_NE(Write(extent, 500, Pattern(512, 2)), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("failed to grow disk"));
  RecordingState::Get().FailWritesFrom(SIZE_MAX / 2);
  // Zeros, not the data of the failed request: the table entry must not be set before the grain is
  // written.
  EXPECT_EQ(Read(extent, 500, 1), std::string(512, '\0'));
  ASSERT_EQ(Write(extent, 501, Pattern(512, 3)), KESTOR_SUCCESS);
  // The retry allocates the same grain. Its neighbour sector 500 must be zero, with nothing left
  // of the failed attempt.
  EXPECT_EQ(Read(extent, 500, 2), std::string(512, '\0') + Pattern(512, 3));
}

TEST_F(SparseRecordedTest, CompletionsOnAnotherThreadKeepEveryWriteWithASmallCache) {
  // 1 KB holds less than one table of 2048 bytes, so the minimum of four applies. Random requests
  // over sixteen tables then force evictions and reloads while other requests are running.
  kestorSettings.grainTableCacheKB = 1;  // four tables cached of sixteen
  ASSERT_EQ(Create("async.sprx", {.capacity = 16 * 4096, .grainSize = 8}), KESTOR_SUCCESS);
  UseRecorder(true);
  std::string model(16 * 4096 * 512, '\0');
  std::mutex modelLock;
  ExtentHeader *extent = MustOpen("async.sprx");
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      for (uint32_t i = 0; i < 40; i++) {
        // Each thread keeps to its own quarter of every table, so the model has one answer.
        uint64_t table = random() % 16;
        // Each quarter has 1024 sectors. The offset is at most 999 and the length at most 20, so a
        // request ends at 1019 and doesn't reach the next thread's quarter.
        uint64_t start = table * 4096 + t * 1024 + random() % 1000;
        std::string data = Pattern((random() % 20 + 1) * 512, t * 100 + i);
        EXPECT_EQ(Write(extent, static_cast<int64_t>(start), data), KESTOR_SUCCESS);
        // The threads write different parts of the model, but they change the same string object,
        // so the replacements need the lock. Requests of one thread follow each other, which keeps
        // the model in the order of the disk.
        std::lock_guard<std::mutex> lock(modelLock);
        model.replace(start * 512, data.size(), data);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  // Compares first through the cache in use and, after the reopen, from the tables on the disk.
  EXPECT_EQ(Read(extent, 0, 16 * 4096), model);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  extent = MustOpen("async.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 0, 16 * 4096), model);
}

TEST_F(SparseRecordedTest, DeferredTablesAreWrittenOnceAtTheFlush) {
  ASSERT_EQ(Create("many.sprx", {.capacity = 8192, .grainSize = 8}), KESTOR_SUCCESS);
  StoredHeader h(ReadScratch("many.sprx"));
  UseRecorder(false);
  ExtentHeader *extent = MustOpen("many.sprx");
  ASSERT_EQ(extent->interface->SetPerformanceHint(extent, 1), KESTOR_SUCCESS);
  // Five hundred new grains, in both tables of the extent.
  for (int64_t i = 0; i < 500; i++) {
    // Grains 0 to 249 belong to table 0. From i = 250 on, grain 762 and up are entries 250 to 499
    // of table 1.
    int64_t grain = i < 250 ? i : 512 + i;
    ASSERT_EQ(Write(extent, grain * 8 + 3, Pattern(512, static_cast<uint32_t>(i))),
              KESTOR_SUCCESS);
  }
  ASSERT_EQ(extent->interface->SetPerformanceHint(extent, 1), KESTOR_SUCCESS);
  std::vector<RecordedWrite> tableWrites;
  for (const RecordedWrite &w : RecordingState::Get().Writes()) {
    uint64_t sector = w.offset / 512;
    // Selects writes into the tables and leaves out header, directories and grains. With this
    // capacity the redundant tables take sectors 2 to 9 and the main ones 11 to 18, so sector 19
    // is the first behind them.
    if ((sector > h.rgdOffset && sector < h.gdOffset) || (sector > h.gdOffset && sector < 19)) {
      tableWrites.push_back(w);
    }
  }
  // One write per map carries both tables, which lie next to each other.
  ASSERT_EQ(tableWrites.size(), 2u);
  EXPECT_EQ(tableWrites[0].offset, (h.rgdOffset + 1) * 512);  // the redundant map first
  EXPECT_EQ(tableWrites[1].offset, (h.gdOffset + 1) * 512);
  for (const RecordedWrite &w : tableWrites) {
    EXPECT_EQ(w.bytes.size(), 2u * 2048);
    // Entries 261 and 262 of the second table belong to grains written one after the other, so
    // they lie one grain of 8 sectors apart. This shows that the second half of the write really
    // holds table 1.
    EXPECT_EQ(Field(w.bytes, 2048 + 262 * 4, 4), Field(w.bytes, 2048 + 261 * 4, 4) + 8);
  }
}

/* ---- In a chain, over a parent --------------------------------------------------------- */

class SparseChainTest : public DiskTest {
 protected:
  // The open flag for disks that have a parent; disks without one are opened with 0 here.
  static constexpr uint32_t kParents = 0x2;
  void TearDown() override {
    // Handles still open are closed before the base class cleans up, and a failing close fails the
    // test.
    for (KestorHandle *handle : open_) {
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  /* child.sprx (a sparse extent, c.sprx) over base.sprx (a flat one, b.img). */
  void ChildOverFlatBase(uint64_t sectors = 4096) {
    WriteFlat("b.img", 'b', sectors);
    DescriptorSpec base;
    base.cid = 0xb0;
    base.extents = "RW " + std::to_string(sectors) + " FLAT \"b.img\" 0\n";
    WriteDescriptor("base.sprx", base);
    ASSERT_EQ(CreateSparseFile(Path("c.sprx"), {.capacity = sectors}), KESTOR_SUCCESS);
    DescriptorSpec child;
    child.cid = 0x70;
    // Must equal the cid of the base: the pair ties the child to this state of its parent.
    child.parentCid = 0xb0;
    child.createType = "twoGbMaxExtentSparse";
    child.extents = "RW " + std::to_string(sectors) + " SPARSE \"c.sprx\"\n";
    child.parentHint = "base.sprx";
    WriteDescriptor("child.sprx", child);
  }
  KestorHandle *OpenDisk(const std::string &name, uint32_t flags) {
    KestorHandle *handle = nullptr;
    // Each disk is opened with the lock, so a handle has to be closed before the test opens the
    // same disk again.
    EXPECT_EQ(Kestor_OpenByPath(Path(name).c_str(), flags | OPEN_LOCK, 0, &handle),
              KESTOR_SUCCESS);
    if (handle != nullptr) {
      open_.push_back(handle);
    }
    return handle;
  }
  void CloseDisk(KestorHandle *handle) {
    // Removed first, so TearDown doesn't close the handle a second time.
    std::erase(open_, handle);
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
  static std::string ReadDisk(KestorHandle *handle, uint64_t start, uint64_t sectors) {
    std::string buffer(sectors * 512, '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, start, sectors, buffer.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    return buffer;
  }
  uint64_t FileSize(const std::string &name) const {
    return std::filesystem::file_size(Scratch() + "/" + name);
  }
  std::vector<KestorHandle *> open_;
};

TEST_F(SparseChainTest, AChildReadsItsParentWhereItHoldsNothingAndFillsNewGrainsFromIt) {
  ChildOverFlatBase();
  KestorHandle *disk = OpenDisk("child.sprx", kParents);
  ASSERT_NE(disk, nullptr);
  // The three-argument Pattern takes a letter, a first sector and a number of sectors. Pieces made
  // for neighbouring sectors join without a seam, so an expectation can be put together from
  // parts.
  EXPECT_EQ(ReadDisk(disk, 0, 300), ::Pattern('b', 0, 300));
  std::string one = ::Pattern('w', 130, 1);
  ASSERT_EQ(Kestor_WriteSectors(disk, 130, 1, one.data(), nullptr, nullptr), KESTOR_SUCCESS);
  // Zeros over the parent are stored, or the parent would show through.
  std::string zeros(128 * 512, '\0');
  ASSERT_EQ(Kestor_WriteSectors(disk, 256, 128, zeros.data(), nullptr, nullptr), KESTOR_SUCCESS);
  // Grain 1 is 2 sectors of the parent, the written one and 125 more of the parent. Then come the
  // 128 zeros of grain 2 and 16 sectors of grain 3, which the child doesn't hold.
  std::string expected = ::Pattern('b', 128, 2) + one + ::Pattern('b', 131, 125) + zeros +
                         ::Pattern('b', 384, 16);
  EXPECT_EQ(ReadDisk(disk, 128, 272), expected);
  CloseDisk(disk);
  // Two grains were added: one for the single sector and one for the zeros. An extent without a
  // parent could have left the zeros out.
  EXPECT_EQ(FileSize("c.sprx"), (128u + 2 * 128) * 512);

  disk = OpenDisk("child.sprx", kParents | OPEN_RDONLY);
  EXPECT_EQ(ReadDisk(disk, 128, 272), expected);
  CloseDisk(disk);
  // The new grain holds the parent's sectors around the write.
  ExtentOpenParams params = {OPEN_RDONLY, 1, 0, 0, EXTENT_TYPE_SPARSE};
  ExtentHeader *extent = nullptr;
  // Opens the child's file by itself, outside the chain, so sectors that match the parent can come
  // just from the child's own grains.
  ASSERT_EQ(ExtentTypeToInterface(EXTENT_TYPE_SPARSE)
                ->Open(&params, "\"c.sprx\"", WinScratch().c_str(), 16, nullptr, &extent),
            KESTOR_SUCCESS);
  char *buffer = static_cast<char *>(Aligned_Malloc(256 * 512, 4096));
  ASSERT_EQ(Transfer(extent, 128, 256, buffer, true), KESTOR_SUCCESS);
  EXPECT_EQ(std::string(buffer, 256 * 512), expected.substr(0, 256 * 512));
  Aligned_Free(buffer);
  EXPECT_EQ(extent->interface->Close(extent), KESTOR_SUCCESS);
}

TEST_F(SparseChainTest, ThePartialLastGrainAsksTheParentForNothingPastTheEnd) {
  ChildOverFlatBase(1000);  // the last grain [896, 1024) ends past the disk
  KestorHandle *disk = OpenDisk("child.sprx", kParents);
  ASSERT_NE(disk, nullptr);
  // Sector 998 is the last but one of the disk. Filling its grain needs sectors 896 to 999 from
  // the parent, and a request for the whole grain would run 24 sectors past the parent's end.
  std::string one = ::Pattern('w', 998, 1);
  ASSERT_EQ(Kestor_WriteSectors(disk, 998, 1, one.data(), nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(ReadDisk(disk, 896, 104), ::Pattern('b', 896, 102) + one + ::Pattern('b', 999, 1));
  CloseDisk(disk);
  std::string file = ReadScratch("c.sprx");
  EXPECT_EQ(file.size(), (128u + 128) * 512);
  // The 104 sectors within the disk are followed by 24 that no request can reach. They are stored
  // as zeros.
  EXPECT_EQ(file.substr((128 + 104) * 512), std::string(24 * 512, '\0'));
}

/* A disk in one file: the probe finds the descriptor embedded in a sparse file, or makes one
 * from the legacy header. */
TEST_F(SparseChainTest, OneFileDisksOpenByTheirPath) {
  ASSERT_EQ(CreateSparseFile(Path("mono.sprx"), {.capacity = 4096, .descriptorSize = 20}),
            KESTOR_SUCCESS);
  DescriptorSpec spec;
  spec.createType = "monolithicSparse";
  spec.extents = "RW 4096 SPARSE \"mono.sprx\"\n";
  std::string file = ReadScratch("mono.sprx");
  std::string text = DescriptorText(spec);
  // Byte 512 is sector 1, the start of the 20 sectors reserved for the descriptor. The text
  // replaces as many bytes as it has, so the file keeps its length and all offsets stay right.
  file.replace(512, text.size(), text);
  WriteScratch("mono.sprx", file);
  ASSERT_EQ(CreateLegacyFile(Path("old.sprx"), 2, LegacyRootParams(4096), 4096),
            KESTOR_SUCCESS);
  struct Case {
    const char *name;
    uint32_t createType;
    uint32_t cid;
  };
  // The cid of the first disk comes from its descriptor text. The legacy file has none, and its
  // cid is the generation from LegacyRootParams.
  const Case kCases[] = {{"mono.sprx", CREATETYPE_MONOLITHIC_SPARSE, 0x1234abcd},
                         {"old.sprx", CREATETYPE_LEGACY_SPARSE, 0x1234}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    KestorHandle *disk = OpenDisk(c.name, 0);
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    KestorInfo *info = nullptr;
    ASSERT_EQ(Kestor_GetInfo(disk, &info), KESTOR_SUCCESS);
    EXPECT_EQ(info->capacity, 4096u);
    EXPECT_EQ(info->createType, c.createType);
    EXPECT_EQ(info->cid, c.cid);
    Kestor_FreeInfo(info);
    std::string data = ::Pattern('m', 1000, 300);
    ASSERT_EQ(Kestor_WriteSectors(disk, 1000, 300, data.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    CloseDisk(disk);
    disk = OpenDisk(c.name, OPEN_RDONLY);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(ReadDisk(disk, 1000, 300), data);
    // Sectors that were not written read as zeros, so the write at 1000 stayed in its place.
    EXPECT_EQ(ReadDisk(disk, 0, 8), std::string(8 * 512, '\0'));
    CloseDisk(disk);
  }
}

TEST_F(SparseChainTest, ADiskOfTwoSparseExtentsKeepsWritesAcrossTheirBoundary) {
  for (const char *name : {"s1.sprx", "s2.sprx"}) {
    ASSERT_EQ(CreateSparseFile(Path(name), {}), KESTOR_SUCCESS);
  }
  DescriptorSpec spec;
  spec.createType = "twoGbMaxExtentSparse";
  spec.extents = "RW 2048 SPARSE \"s1.sprx\"\nRW 2048 SPARSE \"s2.sprx\"\n";
  WriteDescriptor("two.sprx", spec);
  KestorHandle *disk = OpenDisk("two.sprx", 0);
  ASSERT_NE(disk, nullptr);
  // Sectors 2000 to 2099 over a boundary at 2048: 48 go to the first file and 52 to the second.
  std::string data = ::Pattern('x', 2000, 100);
  ASSERT_EQ(Kestor_WriteSectors(disk, 2000, 100, data.data(), nullptr, nullptr), KESTOR_SUCCESS);
  CloseDisk(disk);
  disk = OpenDisk("two.sprx", OPEN_RDONLY);
  EXPECT_EQ(ReadDisk(disk, 1990, 120),
            std::string(10 * 512, '\0') + data + std::string(10 * 512, '\0'));
  CloseDisk(disk);
  // Each file holds its own part, at its own sectors.
  EXPECT_EQ(FileSize("s1.sprx"), (128u + 128) * 512);
  EXPECT_EQ(FileSize("s2.sprx"), (128u + 128) * 512);
  // In the second file the disk's sector 2048 is sector 0. Its grain lies right behind the
  // metadata at 128, so the part starts there without an offset.
  EXPECT_EQ(ReadScratch("s2.sprx").substr(128 * 512, 52 * 512), data.substr(48 * 512));
}

/* ---- The grain-table cache ---------------------------------------------------------------- */

TEST(GrainTableCacheTest, PinnedEntriesOutliveTheCapacityUntilReleased) {
  GCacheParams params = {4, 2048};
  GCache *cache = GCache_Create(&params);
  for (uint32_t key = 1; key <= 5; key++) {
    // The capacity is 4, but an entry with a reference can't be evicted, as its user still points
    // into it. The fifth insert therefore goes over the limit instead of failing.
    GCache_Insert(cache, key);  // each keeps its creation reference
  }
  EXPECT_EQ(cache->count, 5u);
  for (uint32_t key = 1; key <= 5; key++) {
    EXPECT_TRUE(GCache_Contains(cache, key));
  }
  // Releasing the oldest entry makes it free to go, and the cache returns to its capacity at once.
  GCache_Release(cache, 1);
  EXPECT_FALSE(GCache_Contains(cache, 1));
  EXPECT_EQ(cache->evictions, 1u);
  GCache_Release(cache, 3);  // not at the head: the pinned 2 stops the trim
  EXPECT_TRUE(GCache_Contains(cache, 3));
  GCache_Destroy(cache);
}

TEST(GrainTableCacheTest, TheLeastRecentlyUsedEntryGoesFirst) {
  GCacheParams params = {4, 512};
  GCache *cache = GCache_Create(&params);
  for (uint32_t key = 1; key <= 4; key++) {
    GCache_Insert(cache, key);
    GCache_Release(cache, key);
  }
  // Moves key 1 from the oldest to the newest place, which leaves key 2 as the next to be evicted.
  GCache_Lookup(cache, 1);
  // The entries form a ring: head is the oldest and the one before it the newest.
  GCacheEntry *newest = cache->head->prev;
  GCache_Lookup(cache, 1);  // already the newest: the ring stays as it was
  EXPECT_EQ(cache->head->prev, newest);
  EXPECT_EQ(cache->head->key, 2u);
  // The fifth entry goes over the capacity of 4, and one of the released entries has to leave.
  // Without the lookup it would have been key 1.
  GCache_Insert(cache, 5);
  GCache_Release(cache, 5);
  EXPECT_FALSE(GCache_Contains(cache, 2));
  EXPECT_TRUE(GCache_Contains(cache, 1));
  GCache_Destroy(cache);
}

TEST(GrainTableCacheTest, WaitersOfATableRunInTheirOrderOnceItIsLoaded) {
  GTCache *cache = GTCache_Create(8, 2048);
  std::vector<std::string> ran;
  struct Waiter {
    std::vector<std::string> *ran;
    std::string name;
  };
  // Notes who was called and adds "!" for an error, so one list shows both the order and the
  // outcome.
  auto run = [](void *data, KestorError error) {
    Waiter *w = static_cast<Waiter *>(data);
    w->ran->push_back(w->name + (error != 0 ? "!" : ""));
  };
  Waiter a{&ran, "A"}, b{&ran, "B"}, c{&ran, "C"};
  GTCache_Insert(cache, 3);
  GTCache_AddWaiter(cache, 3, run, &a);
  // Table 5 isn't in the cache. A waiter can be added for it all the same, and it stands between
  // the two of table 3 to show that waking goes by table.
  GTCache_AddWaiter(cache, 5, run, &c);
  GTCache_AddWaiter(cache, 3, run, &b);
  GTCache_WakeWaiters(cache, 3);  // not loaded yet
  EXPECT_TRUE(ran.empty());
  // Loading a table and waking its waiters are separate steps: the flag must be set first, or the
  // wake call does nothing, as shown above.
  GTCache_SetLoaded(cache, 3, true);
  GTCache_WakeWaiters(cache, 3);
  EXPECT_EQ(ran, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(GTCache_HasWaiters(cache, 5));
  // Passes the error on to the waiters of a table that can't be loaded, so their requests end
  // instead of hanging.
  GTCache_FailWaiters(cache, 5, KESTOR_INVAL);
  EXPECT_EQ(ran.back(), "C!");
  GTCache_Release(cache, 3);
  GTCache_Destroy(cache);
}

TEST(GrainTableCacheTest, CapacityFollowsTheSettingButNeverFallsBelowFour) {
  struct Case {
    uint32_t kb;
    uint32_t gtBytes;
    uint32_t capacity;
  };
  // The capacity is the setting in bytes divided by the table size: 1024 * 1024 / 2048 = 512 and
  // 64 * 1024 / 2048 = 32. 1024 / 2048 gives 0 and is raised to 4, while 65536 / 16384 is exactly
  // 4.
  const Case kCases[] = {{1024, 2048, 512}, {1, 2048, 4}, {64, 16384, 4}, {64, 2048, 32}};
  for (const Case &c : kCases) {
    kestorSettings.grainTableCacheKB = c.kb;
    GTCache *cache = GTCache_Create(1, c.gtBytes);
    EXPECT_EQ(cache->cache->capacity, c.capacity);
    GTCache_Destroy(cache);
  }
  // No fixture resets the global settings for these tests, so the next one would run with the last
  // cache size.
  kestorSettings = kestorDefaultSettings;
}

/* ---- Packed grains ------------------------------------------------------------------------ */

TEST(PackedGrainTest, GrainsPackAndUnpackWithAndWithoutMarkers) {
  const CompressionAlgorithm *deflate = Compression_GetAlgorithm(1);
  ASSERT_NE(deflate, nullptr);
  // 1 is the one algorithm expected here; its neighbours 0, for no compression, and 2 must give
  // null.
  EXPECT_EQ(Compression_GetAlgorithm(0), nullptr);
  EXPECT_EQ(Compression_GetAlgorithm(2), nullptr);
  struct Case {
    const char *name;
    std::string data;
    bool markers;
  };
  const Case kCases[] = {
      {"text with markers", Compressible(65536, 2), true},
      {"text, size only", Compressible(65536, 3), false},
      {"incompressible grain still fits", Pattern(65536, 4), true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The entry type serves reads and writes and so has a mutable pointer. Here the data is just
    // the input.
    IOVecEntry in = {const_cast<char *>(c.data.data()), c.data.size()};
    SparsePackedGrain packed = {};
    uint64_t sectors = 0;
    ASSERT_TRUE(SparseCompressGrain(deflate, nullptr, 256, &in, 1, 128, c.markers, &packed,
                                    &sectors));
    EXPECT_EQ(packed.packedBytes, sectors * 512);
    EXPECT_LE(packed.packedBytes, SparsePackedBound(deflate, nullptr, 128));
    // The sum is 66200, or 129 whole sectors: a grain that doesn't compress needs at most one
    // sector more than its 128. The pattern case above shows that such a grain stays within it.
    EXPECT_EQ(SparsePackedBound(deflate, nullptr, 128), (65536u + 128 + 13 + 12 + 511) / 512 * 512);
    std::string out(8 * 512, '\0');
    IOVecEntry piece = {out.data(), out.size()};
    // Eight sectors from the middle: the leading bytes are skipped, the rest not needed.
    EXPECT_EQ(SparseUnpackGrain(deflate, nullptr, packed.buffer, packed.packedBytes, 256,
                                c.markers, 65536, 40 * 512, &piece, 1, out.size()),
              0u);
    EXPECT_EQ(out, c.data.substr(40 * 512, 8 * 512));
    if (c.markers) {
      // The grain was packed for sector 256, so asking for 384 must fail before data of another
      // place is returned. Without a marker the file holds no sector number to compare.
      EXPECT_EQ(SparseUnpackGrain(deflate, nullptr, packed.buffer, packed.packedBytes, 384, true,
                                  65536, 0, &piece, 1, out.size()),
                SPARSE_DATA_ERROR);  // the marker names another grain
    }
    // With a marker, byte 20 is 8 bytes into the stream. The damage lies in the compressed data,
    // so it has to be found by unpacking.
    packed.buffer[c.markers ? 20 : 12] ^= 0xFF;
    std::string whole(65536, '\0');
    IOVecEntry all = {whole.data(), whole.size()};
    EXPECT_EQ(SparseUnpackGrain(deflate, nullptr, packed.buffer, packed.packedBytes, 256,
                                c.markers, 65536, 0, &all, 1, whole.size()),
              SPARSE_DATA_ERROR);
    // The packed buffer belongs to the caller and comes from the aligned allocator.
    Aligned_Free(packed.buffer);
  }
}

TEST(PackedGrainTest, ASealedGrainOpensOnlyWithItsKeyAndUnchanged) {
  const CompressionAlgorithm *deflate = Compression_GetAlgorithm(1);
  const CryptoCipher *cipher = nullptr;
  ASSERT_EQ(CryptoCipher_FromString("AES-256", &cipher), CRYPTO_ERROR_SUCCESS);
  CryptoDataKey *key = nullptr;
  ASSERT_EQ(CryptoDataKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
  std::string data = Compressible(65536, 5);
  IOVecEntry in = {data.data(), data.size()};
  SparsePackedGrain packed = {};
  uint64_t sectors = 0;
  // The grain is compressed before it is sealed, since encrypted data hardly compresses any more.
  ASSERT_TRUE(SparseCompressGrain(deflate, key, 128, &in, 1, 128, true, &packed, &sectors));
  EXPECT_LE(packed.packedBytes, SparsePackedBound(deflate, key, 128));
  // The stream is not readable without the key.
  EXPECT_EQ(SparseUnpackGrain(deflate, nullptr, packed.buffer, packed.packedBytes, 128, true,
                              65536, 0, &in, 1, 0),
            SPARSE_DATA_ERROR);
  std::string out(65536, '\0');
  IOVecEntry all = {out.data(), out.size()};
  // Kept so that each case below starts from the intact grain and differs from it in a single bit.
  std::vector<uint8_t> copy(packed.buffer, packed.buffer + packed.packedBytes);
  ASSERT_EQ(SparseUnpackGrain(deflate, key, packed.buffer, packed.packedBytes, 128, true, 65536,
                              0, &all, 1, out.size()),
            0u);
  EXPECT_EQ(out, data);
  struct Damage {
    const char *what;
    size_t at;
  };
  // Byte 8 is the start of the length behind the 8-byte sector number, byte 40 lies in the sealed
  // data. A changed length has to be refused just like changed data.
  const Damage kDamage[] = {{"size field", 8}, {"stream", 40}};
  for (const Damage &d : kDamage) {
    SCOPED_TRACE(d.what);
    memcpy(packed.buffer, copy.data(), copy.size());
    packed.buffer[d.at] ^= 1;
    EXPECT_EQ(SparseUnpackGrain(deflate, key, packed.buffer, packed.packedBytes, 128, true, 65536,
                                0, &all, 1, out.size()),
              SPARSE_DATA_ERROR);
  }
  Aligned_Free(packed.buffer);
  CryptoDataKey_Release(key);
}

}  // namespace

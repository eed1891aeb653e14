/* VHDX log replay: the search for the active sequence, entries that fail their tests, the
 * truncation test, the replay table's sort and merge, and images that read right only once
 * their log is replayed. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vhdxSupport.h"

namespace {

using Testbed::VhdxImageSpec;
using Testbed::VhdxLogEntrySpec;
using Testbed::VhdxLogWrite;

// Sectors of 512 bytes in one block, the unit that ReadExtent, ReadDisk and the written extents
// count in. With blocks of 1 MiB this is 2048.
constexpr uint64_t kBlock = kVhdxMiB / 512;
/* An unused page of the testbed's layout, between the region tables and the log. */
constexpr uint64_t kTarget = 0x60000;
// Log length in 4 KiB sectors, the unit of entry positions and tails in these tests. Valid
// positions are 0 to kLogSectors - 1.
constexpr uint32_t kLogSectors = Testbed::kVhdxLogLength / 4096;

std::string Page(char fill) {
  return std::string(4096, fill);
}

// A write with bytes becomes a data descriptor plus one data sector in the log, so each call
// lengthens its entry by 4 KiB.
VhdxLogWrite Data(uint64_t page, char fill) {
  return {kTarget + page * 4096, Page(fill), 0};
}

// Empty bytes together with a length ask for a zero descriptor. It takes no data sector, however
// many pages it covers.
VhdxLogWrite Zeros(uint64_t page, uint64_t pages) {
  return {kTarget + page * 4096, "", pages * 4096};
}

// `position` and `tail` both count 4 KiB sectors from the log's start. An entry takes one
// descriptor sector (up to 126 descriptors) plus one sector for each data page, so a follower must
// be placed right after that: one page at position 0 puts the next entry at 2, two pages at
// position 2 put it at 5.
VhdxLogEntrySpec Entry(uint32_t position, uint64_t sequence, int64_t tail,
                       std::vector<VhdxLogWrite> writes) {
  VhdxLogEntrySpec entry;
  entry.position = position;
  entry.sequence = sequence;
  entry.tail = tail;
  entry.writes = std::move(writes);
  return entry;
}

/* Offset in the file of a log position. */
size_t LogAt(uint32_t position) {
  return Testbed::kVhdxLogOffset + static_cast<size_t>(position) * 4096;
}

/* Recomputes the checksum of an entry of `sectors` that does not run past the log's end. */
void FixEntry(std::string *file, uint32_t position, uint32_t sectors) {
  Testbed::VhdxSetChecksum(file, LogAt(position), static_cast<size_t>(sectors) * 4096);
}

// Builds images whose log writes land in an unused page area, so what replay did can be read there
// without touching guest data.
class VhdxLogTest : public VhdxDiskTest {
 protected:
  static VhdxImageSpec Image(std::vector<VhdxLogEntrySpec> log) {
    // Two blocks, of which only the first eight guest sectors hold the 'v' pattern. Tests read
    // them back to see that replay left the payload alone.
    VhdxImageSpec spec = VhdxDynamic('v', 2 * kBlock, {{0, 8}});
    spec.log = std::move(log);
    return spec;
  }
  /* `pages` pages from kTarget through the replayed view of an open extent. */
  static std::string Replayed(ExtentHeader *extent, uint64_t pages) {
    // The '?' fill keeps bytes that the read failed to set from passing for zeros.
    std::string bytes(pages * 4096, '?');
    // EXPECT and not ASSERT, since gtest's fatal assertions need a function that returns void.
    EXPECT_EQ(VhdxRead(VhdxOf(extent), kTarget, bytes.size(), bytes.data()), KESTOR_SUCCESS);
    return bytes;
  }
};

// A walk follows entries that touch and whose sequence numbers rise by one. Its last entry is the
// head, and the head's tail must be the position of an entry in that walk; replay starts there.
TEST_F(VhdxLogTest, TheActiveSequenceIsTheNewestWhoseTailLiesInItsOwnWalk) {
  struct Case {
    const char *name;
    std::vector<VhdxLogEntrySpec> log;
    std::string pages; /* from kTarget; '\0' for zeros */
  };
  std::vector<VhdxLogWrite> many;
  std::string manyPages;
  for (int i = 0; i < 126; i++) {
    // Fills run from 'A' to 'r' and repeat after 50 pages, so neighbouring pages differ and a data
    // sector matched to the wrong descriptor shows up. No fill is zero.
    many.push_back(Data(i, static_cast<char>('A' + i % 50)));
    manyPages += static_cast<char>('A' + i % 50);
  }
  // In the second case entries 10 to 12 fill sectors 0 to 6, yet page 2 is expected as zeros:
  // nothing of the losing sequence is replayed. Where the head's tail is 2, entry 7 at position 0
  // is intact but lies before the start, so page 0 stays zero. The entry at kLogSectors - 1 has
  // three sectors, so its two data sectors lie at positions 0 and 1. In the descriptor case, page
  // 3 goes from 'x' to zeros to 'c'.
  const Case kCases[] = {
      {"a single entry whose tail is its own position", {Entry(0, 5, 0, {Data(0, 'a')})}, "a"},
      {"sequences 10-12 and 20-21: the newer wins",
       {Entry(0, 10, 0, {Data(0, 'a')}), Entry(2, 11, 0, {Data(0, 'b'), Data(1, 'b')}),
        Entry(5, 12, 0, {Data(2, 'c')}), Entry(50, 20, 50, {Data(0, 'x')}),
        Entry(52, 21, 50, {Data(1, 'y')})},
       std::string("xy\0", 3)},
      {"a longer sequence with smaller numbers loses",
       {Entry(0, 30, 0, {Data(0, 'a')}), Entry(2, 31, 0, {Data(1, 'b')}),
        Entry(10, 3, 10, {Data(0, 'z')})},
       "ab"},
      {"entries 7 and 8 write one page: the later is read",
       {Entry(0, 7, 0, {Data(0, 'a'), Data(1, 'a')}), Entry(3, 8, 0, {Data(0, 'b')})},
       "ba"},
      {"the head's tail names the sequence's start",
       {Entry(0, 7, 0, {Data(0, 'a')}), Entry(2, 8, 2, {Data(1, 'b')})},
       std::string("\0b", 2)},
      {"an entry that runs past the log's end",
       {Entry(kLogSectors - 1, 3, kLogSectors - 1, {Data(0, 'w'), Data(1, 'v')})},
       "wv"},
      {"a sequence that wraps",
       {Entry(kLogSectors - 2, 4, kLogSectors - 2, {Data(0, 'q')}),
        Entry(0, 5, kLogSectors - 2, {Data(1, 'z')})},
       "qz"},
      {"later descriptors win inside an entry",
       {Entry(0, 9, 0,
              {Data(0, 'a'), Zeros(0, 1), Data(1, 'b'), Data(3, 'x'), Zeros(2, 2), Data(3, 'c')})},
       std::string("\0b\0c", 4)},
      // 64 + 126 * 32 bytes fill one sector: the data sectors begin at the entry's second.
      {"126 descriptors", {Entry(0, 2, 0, many)}, manyPages},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteVhdx("l.vhdx", Image(c.log));
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(OpenVhdx("l.vhdx", &extent), KESTOR_SUCCESS)
        << ::testing::PrintToString(LogLines_All());
    std::string expected;
    for (char fill : c.pages) {
      expected += Page(fill);
    }
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing whole pages.
    EXPECT_TRUE(Replayed(extent, c.pages.size()) == expected);
    EXPECT_EQ(ReadExtent(extent, 0, 8), Pattern('v', 0, 8));
    ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  }
}

TEST_F(VhdxLogTest, EntriesThatFailTheirTestsEndTheWalkAndLeaveNoSequence) {
  struct Case {
    const char *name;
    std::vector<VhdxLogEntrySpec> log;
    void (*edit)(std::string *file);
  };
  // The entry that the edits below work on: sequence 5 at position 4, with its header at LogAt(4),
  // its only descriptor 64 bytes further on and its data sector at LogAt(5). It names itself as
  // tail, so unedited it would be a valid sequence.
  const auto one = [] { return std::vector<VhdxLogEntrySpec>{Entry(4, 5, 4, {Data(0, 'a')})}; };
  // With the tail inside an entry, entry 1 alone would qualify, but the walk goes on to entry 2,
  // whose tail of 1 is the middle of the first entry. In the gap case each entry's tail names the
  // other, so neither qualifies alone; only a walk that ignored the jump from 1 to 3 would accept
  // them.
  const Case kCases[] = {
      {"a tail where no entry is", {Entry(4, 5, 0, {Data(0, 'a')})}, nullptr},
      {"a tail inside an entry of the walk",
       {Entry(0, 1, 0, {Data(0, 'a')}), Entry(2, 2, 1, {Data(0, 'b')})},
       nullptr},
      {"a tail not on a 4 KiB boundary", one(),
       [](std::string *f) {
         // On disk the tail is a byte offset into the log, so 4 * 4096 would be right and the
         // extra 512 breaks the alignment.
         SetLE(f, LogAt(4) + 12, 4, 4 * 4096 + 512);
         // With the checksum made right again, the edited field is what the open has to refuse.
         // The entry covers two sectors: descriptors and data.
         FixEntry(f, 4, 2);
       }},
      {"a checksum", one(), [](std::string *f) { (*f)[LogAt(4) + 4] ^= 1; }},
      {"a signature", one(),
       [](std::string *f) {
         (*f)[LogAt(4)] = 'L';
         FixEntry(f, 4, 2);
       }},
      {"another log GUID", one(),
       [](std::string *f) {
         (*f)[LogAt(4) + 32] ^= 1;
         FixEntry(f, 4, 2);
       }},
      {"a length not in 4 KiB units", one(), [](std::string *f) { SetLE(f, LogAt(4) + 8, 4, 4097); }},
      {"a length beyond the log", one(),
       [](std::string *f) { SetLE(f, LogAt(4) + 8, 4, 0xFFFFF000); }},
      {"a length of zero", one(), [](std::string *f) { SetLE(f, LogAt(4) + 8, 4, 0); }},
      {"descriptors beyond the entry", one(),
       [](std::string *f) { SetLE(f, LogAt(4) + 24, 4, 1000); }},
      {"more data descriptors than data sectors", one(),
       [](std::string *f) {
         // Claims a second descriptor and builds it in the next 32-byte slot, at 64 + 32 = 96,
         // with a good signature and the entry's own sequence 5. What remains wrong is the count:
         // two data descriptors, one data sector.
         SetLE(f, LogAt(4) + 24, 4, 2);
         f->replace(LogAt(4) + 96, 4, "desc");
         SetLE(f, LogAt(4) + 96 + 24, 8, 5);
         FixEntry(f, 4, 2);
       }},
      {"another descriptor signature", one(),
       [](std::string *f) {
         f->replace(LogAt(4) + 64, 4, "dexc");
         FixEntry(f, 4, 2);
       }},
      {"a descriptor of another sequence", one(),
       [](std::string *f) {
         // The last eight bytes of a descriptor repeat the entry's sequence number, here 5.
         SetLE(f, LogAt(4) + 64 + 24, 8, 6);
         FixEntry(f, 4, 2);
       }},
      {"a data sector's signature", one(),
       [](std::string *f) {
         (*f)[LogAt(5)] = 'D';
         FixEntry(f, 4, 2);
       }},
      {"a data sector's low sequence", one(),
       [](std::string *f) {
         // A data sector holds its sequence number in two halves, the low one in its last four
         // bytes and the high one right after the signature.
         SetLE(f, LogAt(5) + 4092, 4, 6);
         FixEntry(f, 4, 2);
       }},
      {"a data sector's high sequence", one(),
       [](std::string *f) {
         // A high half of 1 makes the number 2^32 + 5, while the low half still matches.
         SetLE(f, LogAt(5) + 4, 4, 1);
         FixEntry(f, 4, 2);
       }},
      {"a gap in the sequence numbers",
       {Entry(0, 1, 2, {Data(0, 'a')}), Entry(2, 3, 0, {Data(0, 'b')})},
       nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = Testbed::VhdxBuildImage(Image(c.log));
    // Cases without an edit are already wrong in their positions, tails or sequence numbers.
    if (c.edit != nullptr) {
      c.edit(&file);
    }
    WriteScratch("l.vhdx", file);
    // Messages of an earlier case would otherwise satisfy the checks below.
    LogLines_Clear();
    ExtentHeader *extent = nullptr;
    EXPECT_EQ(OpenVhdx("l.vhdx", &extent), KESTOR_NEEDSREPAIR);
    EXPECT_TRUE(LogLines_Mention("KESTOR-Vhdx: Could not find an active sequence in the log.\n"));
    EXPECT_TRUE(LogLines_Mention("Failed to load the redo log."));
  }
}

TEST_F(VhdxLogTest, ATruncatedFileIsRefusedAndBlocksBeyondItReadAsZeros) {
  VhdxImageSpec spec = VhdxDynamic('t', 3 * kBlock, {{0, 8}, {2 * kBlock, 8}});
  Testbed::VhdxPlacement place = Testbed::VhdxPlace(spec);
  // The low 20 bits of a BAT entry hold the block's state, not its place; clearing them leaves the
  // file offset, a multiple of 1 MiB.
  const uint64_t lastBlock = place.bat[2] & ~0xFFFFFULL;
  // Block 2 must be the last thing in the file, so that the cut removes that block and nothing
  // else.
  ASSERT_EQ(lastBlock + kVhdxMiB, place.fileSize);
  struct Case {
    const char *name;
    uint64_t flushed;
    KestorError open;
  };
  // The file is cut at the last block, which the log says it had allocated.
  const Case kCases[] = {
      {"flushed past the file's end", lastBlock + 1, KESTOR_NEEDSREPAIR},
      {"flushed up to the file's end", lastBlock, KESTOR_SUCCESS},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    VhdxLogEntrySpec entry = Entry(0, 1, 0, {Data(0, 'a')});
    // The file will be lastBlock bytes long. A flushed offset equal to that passes; one byte more
    // is refused.
    entry.flushedFileOffset = c.flushed;
    // The full size before the cut, so block 2 lies within what the log vouches for.
    entry.lastFileOffset = place.fileSize;
    spec.log = {entry};
    std::string file = Testbed::VhdxBuildImage(spec);
    file.resize(lastBlock);
    WriteScratch("t.vhdx", file);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(OpenVhdx("t.vhdx", &extent), c.open);
    // A refused open leaves the pointer null, and there is nothing to read or close.
    if (extent == nullptr) {
      EXPECT_TRUE(LogLines_Mention("KESTOR-Vhdx: File has been truncated.\n"));
      continue;
    }
    EXPECT_EQ(ReadExtent(extent, 0, 8), Pattern('t', 0, 8));
    // The BAT still maps this block, but its bytes lie past the file's end and within the log's
    // last file offset, so zeros are read instead of an error.
    EXPECT_EQ(ReadExtent(extent, 2 * kBlock, 8), std::string(8 * 512, '\0'));
    ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  }
  // Without the log the same block is read from the file, and the file ends before it.
  spec.log.clear();
  std::string file = Testbed::VhdxBuildImage(spec);
  file.resize(lastBlock);
  WriteScratch("t.vhdx", file);
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenVhdx("t.vhdx", &extent), KESTOR_SUCCESS);
  void *buffer = Aligned_Malloc(8 * 512, 4096);
  EXPECT_NE(ExtentTest_Transfer(extent, 2 * kBlock, 8, buffer, true), KESTOR_SUCCESS);
  Aligned_Free(buffer);
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
}

TEST_F(VhdxLogTest, AnEntryWithoutDescriptorsReplaysNothing) {
  // The entry names itself as tail and passes as an active sequence, so the open succeeds with
  // nothing to apply.
  WriteVhdx("z.vhdx", Image({Entry(0, 1, 0, {})}));
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenVhdx("z.vhdx", &extent), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("KESTOR-Vhdx: Zero log entry count.\n"));
  // No table is made at all, so code that uses `replay` has to accept null.
  EXPECT_EQ(VhdxOf(extent)->replay, nullptr);
  EXPECT_TRUE(Replayed(extent, 1) == Page('\0'));
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
}

TEST_F(VhdxLogTest, AnImageWhoseBatIsInTheLogReadsEqualOnlyOnceReplayed) {
  // Blocks 0, 1 and 4 hold data, two of them starting off a block boundary; blocks 2 and 3 are
  // never written.
  VhdxImageSpec spec =
      VhdxDynamic('g', 5 * kBlock, {{0, 10}, {kBlock + 3, 100}, {4 * kBlock + 7, 1}});
  spec.batInLog = true;
  WriteVhdx("g.vhdx", spec);
  KestorHandle *disk = Open("g.vhdx", OPEN_LOCK | OPEN_RDONLY);
  ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
  std::string read = ReadDisk(disk, 0, 5 * kBlock);
  // Digests keep a failure short where the content is 5 MiB.
  EXPECT_EQ(Testbed::VhdSha256Hex(read), Testbed::VhdSha256Hex(spec.content));
  Close(disk);
  const std::string before = ReadScratch("g.vhdx");
  EXPECT_TRUE(before == Testbed::VhdxBuildImage(spec));  // the log stays in the file
  // The file's own BAT says every block is zero.
  std::string file = before;
  // These 16 bytes are the header's log GUID, and zero there means that there is no log to replay.
  // Both copies are changed, since either could be the current one.
  for (size_t header : {kVhdxHeader1, kVhdxHeader2}) {
    SetLE(&file, header + 48, 8, 0);
    SetLE(&file, header + 56, 8, 0);
  }
  // Each header is covered by a checksum, which the edit has made stale.
  FixHeaders(&file);
  WriteScratch("g.vhdx", file);
  disk = Open("g.vhdx", OPEN_LOCK | OPEN_RDONLY);
  ASSERT_NE(disk, nullptr);
  EXPECT_TRUE(ReadDisk(disk, 0, 5 * kBlock) == std::string(5 * kVhdxMiB, '\0'));
  Close(disk);
}

/* A replay range of the test's own. */
VhdxReplayRange Range(uint64_t offset, uint64_t length, uint64_t order, char fill) {
  // Null data marks a range of zeros. Other buffers come from malloc and are released through
  // VhdxFreeReplay, not by the test.
  uint8_t *data = nullptr;
  if (fill != 0) {
    data = static_cast<uint8_t *>(malloc(length));
    memset(data, fill, length);
  }
  return {offset, length, order, data};
}

// The higher order wins wherever ranges overlap, whatever their place in the input. Neighbours
// join if both are zeros or both hold data, and the result takes the higher order of the two.
TEST(VhdxSortAndMergeTest, LaterRangesKeepTheirBytesAndAlikeNeighboursJoin) {
  struct Piece {
    uint64_t offset;
    uint64_t length;
    uint64_t order;
    std::string bytes; /* empty: zeros */
  };
  struct Case {
    const char *name;
    std::vector<VhdxReplayRange> in;
    std::vector<Piece> out;
  };
  const uint64_t K = 4096;
  // A page inside an older zero range splits it, so two ranges become three: the table can outgrow
  // its input. In the case of the range sticking out, 'b' takes 0 to 8 KiB, the rest of 'a' from 8
  // to 16 KiB survives, and the two join into one buffer with order 1.
  const Case kCases[] = {
      {"zero ranges of 8 and 4 KiB that touch", {Range(0, 2 * K, 0, 0), Range(2 * K, K, 1, 0)},
       {{0, 3 * K, 1, ""}}},
      {"a zero range beside a data page", {Range(K, K, 1, 'd'), Range(0, K, 0, 0)},
       {{0, K, 0, ""}, {K, K, 1, std::string(K, 'd')}}},
      {"one page written twice", {Range(0, K, 0, 'a'), Range(0, K, 1, 'b')},
       {{0, K, 1, std::string(K, 'b')}}},
      {"one page written twice, the later first", {Range(0, K, 1, 'b'), Range(0, K, 0, 'a')},
       {{0, K, 1, std::string(K, 'b')}}},
      {"a later page inside an older zero range",
       {Range(0, 4 * K, 0, 0), Range(K, K, 1, 'd')},
       {{0, K, 0, ""}, {K, K, 1, std::string(K, 'd')}, {2 * K, 2 * K, 0, ""}}},
      {"a later zero range over older pages",
       {Range(K, K, 0, 'a'), Range(3 * K, K, 1, 'b'), Range(0, 4 * K, 2, 0)},
       {{0, 4 * K, 2, ""}}},
      {"an older range sticking out of a later one",
       {Range(K, 3 * K, 0, 'a'), Range(0, 2 * K, 1, 'b')},
       {{0, 4 * K, 1, std::string(2 * K, 'b') + std::string(2 * K, 'a')}}},
      {"pages apart stay apart", {Range(0, K, 0, 'a'), Range(2 * K, K, 1, 'a')},
       {{0, K, 0, std::string(K, 'a')}, {2 * K, K, 1, std::string(K, 'a')}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The array is passed on as a malloc block and not used again here. Copying the ranges copies
    // only their data pointers, so `c.in` must not be freed or read after the merge.
    auto *ranges = static_cast<VhdxReplayRange *>(malloc(c.in.size() * sizeof(VhdxReplayRange)));
    std::copy(c.in.begin(), c.in.end(), ranges);
    uint32_t count = 0;
    VhdxReplayRange *table = VhdxSortAndMerge(ranges, static_cast<uint32_t>(c.in.size()), &count);
    // Fatal, because the loop indexes both the table and the expected pieces by this count.
    ASSERT_EQ(count, c.out.size());
    for (uint32_t i = 0; i < count; i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(table[i].fileOffset, c.out[i].offset);
      EXPECT_EQ(table[i].length, c.out[i].length);
      EXPECT_EQ(table[i].order, c.out[i].order);
      if (c.out[i].bytes.empty()) {
        EXPECT_EQ(table[i].data, nullptr);
      } else {
        ASSERT_NE(table[i].data, nullptr);
        EXPECT_TRUE(std::string(reinterpret_cast<char *>(table[i].data), table[i].length) ==
                    c.out[i].bytes);
      }
    }
    VhdxFreeReplay(table, count);
  }
}

}  // namespace

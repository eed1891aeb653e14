/* Dynamic and differencing VHD extents: generated and qemu-img images read back through the disk
 * library (differencing ones through their parent by each locator kind), writes whose layout
 * the testbed's reader finds intact, the ranges slot 3 hands to the link, damaged headers, a
 * block write that fails, and the allocated-chunk walk. */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kestor/descriptorProbeFormats.h"
#include "kestor/legacyInfo.h"
#include "kestor/vpcSparseExtentInt.h"
#include "misc/bitVector.h"
#include "recordingIOManager.h"
#include "vhdSupport.h"

namespace {

using Testbed::VhdImageSpec;

// Open flag added where a disk may take sectors from a parent. The tests that look at one link
// alone go through OpenExtent and do without it.
constexpr uint32_t kParents = 0x2;
// 4096 * 512 = 0x200000 bytes, the default block size of Dynamic. Tests with smaller blocks cannot
// use this constant to find a block's first sector.
constexpr uint64_t kBlock = 4096; /* sectors of a 2 MiB block */

/* A dynamic image of `sectors` whose content has the given present runs (others zero). */
VhdImageSpec Dynamic(char tag, uint64_t sectors,
                     const std::vector<std::pair<uint64_t, uint64_t>> &runs,
                     uint32_t blockSize = 0x200000) {
  VhdImageSpec spec;
  spec.diskType = Testbed::kVhdDynamic;
  spec.blockSize = blockSize;
  // The content's length sets the disk's capacity, and sectors outside the runs stay zero.
  spec.content.assign(sectors * 512, '\0');
  for (const auto &[first, count] : runs) {
    // A run has to end within `sectors`: replace would cut the overwritten part short but insert
    // the whole pattern, which would lengthen the content and with it the disk.
    spec.content.replace(first * 512, count * 512, Pattern(tag, first, count));
  }
  return spec;
}

class VpcSparseExtentTest : public VhdDiskTest {
 protected:
  /* base.vhd (dynamic) under child.vhd (differencing) holding `childRuns` of tag 'c'. */
  void BaseAndChild(uint64_t sectors, const std::vector<Testbed::VhdLocatorSpec> &locators,
                    const std::string &unicodeName, std::string *expected) {
    // The runs overlap on purpose. Sectors 0 to 49 come from the base, 50 to 149 from the child,
    // which hides the base's 50 to 99. In the base's run 4000 to 4299 the child replaces 4090 to
    // 4109, across the block boundary at 4096. Sectors 9000 to 9009 lie in a block where the child
    // has no run.
    VhdImageSpec base = Dynamic('b', sectors, {{0, 100}, {4000, 300}, {9000, 10}});
    WriteImage("base.vhd", base);
    VhdImageSpec child = Dynamic('c', sectors, {{50, 100}, {4090, 20}});
    child.diskType = Testbed::kVhdDifferencing;
    child.parentName = unicodeName;
    child.locators = locators;
    WriteImage("child.vhd", child);
    Testbed::VhdLayout layout;
    // The expected content comes from the testbed's own reader laid over the base's content, so
    // the disk library has no part in it. An empty string means that the layout was read without a
    // complaint. ASSERT_EQ needs a void function, which is why the result goes out through
    // `expected`.
    ASSERT_EQ(Testbed::VhdReadLayout(Testbed::VhdBuildImage(child), &layout), "");
    *expected = Testbed::VhdDiskContent(layout, base.content);
  }
};

TEST_F(VpcSparseExtentTest, GeneratedDynamicImagesReadBackEqualToTheirContent) {
  struct Case {
    const char *name;
    VhdImageSpec spec;
  };
  // The cases cover block edges. In "scattered", sectors 4095 and 4096 lie on both sides of a
  // boundary, and the last block holds 10000 - 8192 = 1808 sectors. Blocks of 0x80000 bytes have
  // 1024 sectors, so the run of 3000 ends inside the third. With 4097 sectors the second block has
  // a single valid sector.
  const Case kCases[] = {
      {"empty", Dynamic('d', 8192, {})},
      {"scattered", Dynamic('d', 10000, {{0, 1}, {7, 9}, {4095, 2}, {9990, 10}})},
      {"small blocks", Dynamic('d', 5000, {{0, 3000}, {4999, 1}}, 0x80000)},
      {"partial last block", Dynamic('d', 4097, {{4096, 1}})},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteImage("d.vhd", c.spec);
    KestorHandle *disk = Open("d.vhd");
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    uint64_t sectors = c.spec.content.size() / 512;
    std::string read = ReadDisk(disk, 0, sectors);
    EXPECT_EQ(Testbed::VhdSha256Hex(read), Testbed::VhdSha256Hex(c.spec.content));
    // The digests above give a short message on a mismatch; this line compares the bytes
    // themselves.
    EXPECT_EQ(read, c.spec.content);
    Close(disk);
  }
}

TEST_F(VpcSparseExtentTest, ADifferencingDiskReadsThroughItsParentByEachLocatorKind) {
  const uint64_t kSectors = 10000;
  std::string absolute = Path("base.vhd");
  struct Case {
    const char *name;
    std::vector<Testbed::VhdLocatorSpec> locators;
    std::string unicodeName;
  };
  // The name "nowhere.vhd" makes sure that the parent can be found through a locator alone. Where
  // the name is "base.vhd", the locators are absent or unusable, so a correct read proves that the
  // name was used. In "absolute then relative" the first locator points at a path that does not
  // exist, and the search has to go on to the second.
  const Case kCases[] = {
      {"relative", {{Testbed::kVhdLocatorRelative, ".\\base.vhd"}}, "nowhere.vhd"},
      {"absolute", {{Testbed::kVhdLocatorAbsolute, absolute}}, "nowhere.vhd"},
      {"absolute then relative",
       {{Testbed::kVhdLocatorAbsolute, "C:\\nowhere\\base.vhd"},
        {Testbed::kVhdLocatorRelative, ".\\base.vhd"}},
       "nowhere.vhd"},
      {"unicode name only", {}, "base.vhd"},
      // An odd length fails the relative locator and ends the search: the name answers.
      {"odd relative length", {{Testbed::kVhdLocatorRelative, "x"}}, "base.vhd"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    BaseAndChild(kSectors, c.locators, c.unicodeName, &expected);
    if (std::string(c.name) == "odd relative length") {
      std::string file = ReadScratch("child.vhd");
      // The dynamic header starts at 512, its locator table 576 bytes further on, and a locator's
      // data length 8 bytes into its entry, so the edit is at 1096. One byte cannot be a UTF-16
      // string. The header's checksum is not renewed, which the reader tolerates, as the "wrong
      // header checksum" case below shows.
      SetBE(&file, 512 + 576 + 8, 4, 1);  // one byte of "x"
      WriteScratch("child.vhd", file);
    }
    KestorHandle *disk = Open("child.vhd", OPEN_LOCK | kParents);
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    EXPECT_EQ(ReadDisk(disk, 0, kSectors), expected);
    // The next case writes both images again under the same names, so the disk has to be closed by
    // then.
    Close(disk);
  }
}

TEST_F(VpcSparseExtentTest, WritesReadBackAndKeepThePublishedLayout) {
  struct Case {
    const char *name;
    uint32_t diskType;
    uint32_t blockSize;
  };
  const Case kCases[] = {{"dynamic", Testbed::kVhdDynamic, 0x200000},
                         {"dynamic small blocks", Testbed::kVhdDynamic, 0x80000},
                         {"differencing", Testbed::kVhdDifferencing, 0x200000}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const uint64_t kSectors = 12000;
    // The base has data in every sector. In the differencing case a sector wrongly read as zero,
    // or wrongly marked present in the child, therefore shows up as a difference.
    VhdImageSpec base = Dynamic('b', kSectors, {{0, kSectors}});
    WriteImage("base.vhd", base);
    VhdImageSpec spec = Dynamic('d', kSectors, {{100, 50}, {5000, 8}}, c.blockSize);
    spec.diskType = c.diskType;
    spec.parentName = "base.vhd";
    WriteImage("w.vhd", spec);
    // The model starts as what a read must give before any write: for the differencing disk the
    // base shows through where the child holds nothing, for the dynamic ones those sectors are
    // zero.
    std::string model = c.diskType == Testbed::kVhdDifferencing
                            ? Testbed::VhdDiskContent(Layout("w.vhd"), base.content)
                            : spec.content;
    KestorHandle *disk = Open("w.vhd", OPEN_LOCK | kParents);
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    // Order matters here: the last run covers 2000 to 4099 and so overwrites 4090 to 4099 of the
    // third write. With 1024-sector blocks that same run touches four blocks, with 4096-sector
    // blocks two.
    const std::vector<std::pair<uint64_t, uint64_t>> kWrites = {
        {120, 60},     // over present and clear sectors of an allocated block
        {9000, 3},     // a new block
        {4090, 20},    // across a block boundary into another new block
        {5004, 1},     // inside a present run
        {11999, 1},    // the last sector
        {2000, 2100},  // a long run across blocks
    };
    // Each write gets its own letter, so a sector left over from an earlier write cannot pass for
    // the later one.
    char tag = 'A';
    for (const auto &[first, count] : kWrites) {
      std::string data = Pattern(tag++, first, count);
      ASSERT_EQ(WriteDisk(disk, first, data), KESTOR_SUCCESS) << first;
      model.replace(first * 512, data.size(), data);
    }
    std::string zeros(8 * 512, '\0');
    // Zeros have to be stored like other data. In the differencing case the base holds a pattern
    // at sector 7000, and if the write were skipped or its sectors left unmarked, that pattern
    // would show through.
    ASSERT_EQ(WriteDisk(disk, 7000, zeros), KESTOR_SUCCESS);
    model.replace(7000 * 512, zeros.size(), zeros);
    // This read uses the state of the open disk. After the close, the testbed's reader and a fresh
    // open must find the same content from the file alone.
    EXPECT_EQ(ReadDisk(disk, 0, kSectors), model);
    Close(disk);
    // The tests' own reader finds the layout intact and the content the model's.
    Testbed::VhdLayout layout = Layout("w.vhd");
    EXPECT_EQ(Testbed::VhdDiskContent(layout, base.content), model);
    EXPECT_EQ(layout.diskType, c.diskType);
    disk = Open("w.vhd", OPEN_LOCK | OPEN_RDONLY | kParents);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(ReadDisk(disk, 0, kSectors), model);
    Close(disk);
  }
}

TEST_F(VpcSparseExtentTest, ANewBlockIsAppendedWholeAtTheOldFooterWithTheFooterBehindIt) {
  // Two blocks, of which just the second is allocated, so the write at sector 10 has to allocate
  // block 0 behind block 1 in the file.
  WriteImage("n.vhd", Dynamic('d', 2 * kBlock, {{kBlock, 1}}));
  std::string before = ReadScratch("n.vhd");
  // The trailing footer is the file's last sector, and the new block must start there.
  uint64_t footerSector = before.size() / 512 - 1;
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent(EXTENT_TYPE_VPCSPARSE, "n.vhd", &extent), KESTOR_SUCCESS);
  std::string data = Pattern('n', 10, 8);
  ASSERT_EQ(WriteExtent(extent, 10, data), KESTOR_SUCCESS);
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  std::string after = ReadScratch("n.vhd");
  // The file grows by one bitmap sector and 4096 data sectors, 4097 * 512 = 2097664 bytes. The
  // footer moves and adds nothing.
  ASSERT_EQ(after.size(), before.size() + (1 + kBlock) * 512);
  size_t at = footerSector * 512;
  // In front of the old footer only the BAT entry changed.
  std::string front = after.substr(0, at);
  // The BAT starts at 1536, behind the 512-byte footer copy and the 1024-byte header. The old four
  // bytes of entry 0 are put back, so the comparison covers every other byte in front of the old
  // footer.
  front.replace(1536, 4, before.substr(1536, 4));
  EXPECT_EQ(front, before.substr(0, at));
  std::string bitmap(512, '\0');
  // Bits count from the most significant one: sector 10 is byte 10 / 8 = 1 with mask 0x80 >> 2 =
  // 0x20, and sectors 10 to 15 together give 0x3F.
  bitmap[1] = static_cast<char>(0x3F);  // sectors 10 to 15
  bitmap[2] = static_cast<char>(0xC0);  // sectors 16 and 17
  EXPECT_EQ(after.substr(at, 512), bitmap);
  EXPECT_EQ(after.substr(at + 512, 10 * 512), std::string(10 * 512, '\0'));
  EXPECT_EQ(after.substr(at + 512 + 10 * 512, data.size()), data);
  // The 10 + 8 = 18 sectors before this leave 4096 - 18 = 4078, which must be written as zeros
  // although the bitmap marks them clear.
  EXPECT_EQ(after.substr(at + 512 + 18 * 512, 4078 * 512), std::string(4078 * 512, '\0'));
  // The footer behind the new block and the copy at the start are both byte for byte the old ones;
  // growing the file does not change them.
  EXPECT_EQ(after.substr(after.size() - 512), before.substr(before.size() - 512));
  EXPECT_EQ(after.substr(0, 512), before.substr(0, 512));
  // BAT[0] is the old footer's sector, big-endian.
  std::string entry(4, '\0');
  SetBE(&entry, 0, 4, footerSector);
  EXPECT_EQ(after.substr(1536, 4), entry);
  EXPECT_EQ(Layout("n.vhd").bat.at(0), footerSector);
}

/* Records the mode of every range that slot 3 hands to the link. */
struct ModeRecorder {
  std::vector<std::pair<int64_t, uint32_t>> runs; /* first sector, mode */
  // Stands in for the disk link: RWv calls it once for each run of sectors with the same state.
  // `hook->data` leads back to the recorder, since a static function has no object of its own.
  static KestorError Hook(DiskChain *, DiskLink *, ExtentHeader *extent, IOVec *range,
                          KestorCompletion *completion, uint32_t mode, const DiskChainHook *hook,
                          uint32_t flags) {
    static_cast<ModeRecorder *>(hook->data)->runs.push_back({range->startSector, mode});
    // A held run is read from the extent into the caller's buffer. For the others the hook just
    // reports the bytes as done and leaves the buffer alone. Both ways have to account for the
    // run's bytes, because the completion was set up for the size of the whole request.
    if (mode == EXTENT_RANGE_HELD) {
      extent->interface->DoRWv(extent, nullptr, range, completion, flags);
    } else {
      DiskLinkCompleteBytes(completion, range->numBytes, KESTOR_SUCCESS);
    }
    // The range belongs to the hook once it is called, so it is released here whichever way the
    // run went.
    IOVec_Release(range);
    return KESTOR_ASYNC;
  }
};

TEST_F(VpcSparseExtentTest, SlotThreeHandsEachRunToTheLinkWithItsState) {
  struct Case {
    const char *name;
    uint32_t diskType;
    std::vector<std::pair<int64_t, uint32_t>> runs;
  };
  // Sectors 10 to 19 are present and block 1 is absent. In an allocated block of a dynamic disk
  // clear sectors are NOT_HELD, while an absent block is reported as PARENT_MAY_HOLD even there.
  // The differencing disk uses PARENT_MAY_HOLD for both. Its runs at 20 and at 4096 have the same
  // mode but stay two entries, because runs end at a block boundary.
  const Case kCases[] = {
      {"dynamic",
       Testbed::kVhdDynamic,
       {{0, EXTENT_RANGE_NOT_HELD},
        {10, EXTENT_RANGE_HELD},
        {20, EXTENT_RANGE_NOT_HELD},
        {kBlock, EXTENT_RANGE_PARENT_MAY_HOLD}}},
      {"differencing",
       Testbed::kVhdDifferencing,
       {{0, EXTENT_RANGE_PARENT_MAY_HOLD},
        {10, EXTENT_RANGE_HELD},
        {20, EXTENT_RANGE_PARENT_MAY_HOLD},
        {kBlock, EXTENT_RANGE_PARENT_MAY_HOLD}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    VhdImageSpec spec = Dynamic('s', 2 * kBlock, {{10, 10}});
    spec.diskType = c.diskType;
    WriteImage("s.vhd", spec);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(OpenExtent(EXTENT_TYPE_VPCSPARSE, "s.vhd", &extent), KESTOR_SUCCESS);
    ModeRecorder recorder;
    DiskChainHook hook = {&recorder, ModeRecorder::Hook};
    std::string buffer(kBlock * 2 * 512, '\0');
    // The completion waits for the bytes of all four runs together, 8192 * 512 = 4194304.
    WaitedCompletion done(buffer.size());
    ASSERT_EQ(extent->interface->RWv(extent, nullptr, nullptr,
                                     ExtentTest_NewRange(0, 2 * kBlock, buffer.data(), true),
                                     &done.record, &hook, 0),
              KESTOR_ASYNC);
    EXPECT_EQ(done.Wait(), KESTOR_SUCCESS);
    // The comparison includes the order, so the runs must be handed over by rising sector.
    EXPECT_EQ(recorder.runs, c.runs);
    EXPECT_EQ(buffer.substr(10 * 512, 10 * 512), Pattern('s', 10, 10));
    ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  }
}

/* An image built here, changed by `edit` (the whole file). */
struct Damage {
  const char *name;
  void (*edit)(std::string *file);
  // The code that the open must return. It is separate from `probe`, since an image can be
  // recognised as a sparse VHD and still be refused at the open.
  KestorError open;
  bool probe;
};

// Renews the checksum of the dynamic header, bytes 512 to 1535. The sum skips its own field at 548
// to 551 and is stored as a big-endian one's complement. Edits to header fields call this last, so
// that the field they changed is the sole damage.
void FixHeaderChecksum(std::string *file) {
  uint32_t sum = 0;
  for (size_t i = 512; i < 1536; i++) {
    sum += i >= 548 && i < 552 ? 0 : static_cast<uint8_t>((*file)[i]);
  }
  SetBE(file, 548, 4, ~sum);
}

TEST_F(VpcSparseExtentTest, DamagedHeadersAreRefusedWithTheirCodes) {
  // Blocks 0 and 1 are allocated and block 2 is absent, so BAT entries 0 and 1, which two of the
  // cases overwrite, point at real blocks before the edit.
  const std::string good = Testbed::VhdBuildImage(Dynamic('d', 3 * kBlock, {{0, 8}, {kBlock, 1}}));
  // The probe says no where the cookie, the block size or one of the footers is wrong, and yes
  // where the damage is in the BAT, which the open then finds. A wrong checksum alone stops
  // neither. The file cut to 1535 bytes is one byte short of the footer copy and header, 512 +
  // 1024, and gets KESTOR_INVAL rather than KESTOR_INVALIDDISK.
  const Damage kCases[] = {
      {"good", [](std::string *) {}, KESTOR_SUCCESS, true},
      {"wrong header checksum", [](std::string *f) { (*f)[548] ^= 1; }, KESTOR_SUCCESS, true},
      {"wrong footer checksum",
       [](std::string *f) {
         (*f)[64] ^= 1;
         (*f)[f->size() - 512 + 64] ^= 1;
       },
       KESTOR_SUCCESS, true},
      {"block size 1 MiB",
       [](std::string *f) {
         SetBE(f, 512 + 32, 4, 0x100000);
         FixHeaderChecksum(f);
       },
       KESTOR_INVALIDDISK, false},
      {"no sparse cookie", [](std::string *f) { (*f)[512] = 'X'; }, KESTOR_INVALIDDISK, false},
      {"fixed footer copy", [](std::string *f) { SetBE(f, 60, 4, 2); }, KESTOR_INVALIDDISK, false},
      {"trailing footer missing", [](std::string *f) { f->resize(f->size() - 512); },
       KESTOR_INVALIDDISK, false},
      {"trailing footer of a fixed disk", [](std::string *f) { SetBE(f, f->size() - 452, 4, 2); },
       KESTOR_INVALIDDISK, false},
      {"BAT shorter than the capacity",
       [](std::string *f) {
         // The capacity of three blocks needs three entries; the header now claims two.
         SetBE(f, 512 + 28, 4, 2);
         FixHeaderChecksum(f);
       },
       KESTOR_INVALIDDISK, true},
      {"BAT past the footer",
       [](std::string *f) {
         // This offset is 88 bytes in front of the trailing footer: the three entries take 12
         // bytes and would still fit, a whole sector of table would not.
         SetBE(f, 512 + 16, 8, f->size() - 600);
         FixHeaderChecksum(f);
       },
       KESTOR_INVALIDDISK, true},
      {"BAT offset wrapping",
       [](std::string *f) {
         // The offset is 2^64 - 5, so adding the 12 bytes of three entries wraps to 7. A bounds
         // check on the plain sum would take that for a table near the start of the file.
         SetBE(f, 512 + 16, 8, ~0ULL - 4);
         FixHeaderChecksum(f);
       },
       KESTOR_INVALIDDISK, true},
      {"block past the footer", [](std::string *f) { SetBE(f, 1536 + 4, 4, f->size() / 512 - 2); },
       KESTOR_INVALIDDISK, true},
      {"block over the headers", [](std::string *f) { SetBE(f, 1536, 4, 1); }, KESTOR_INVALIDDISK,
       true},
      {"BAT at an odd offset",
       [](std::string *f) {
         // The inserted byte moves the BAT from 1536 to 1537, and the erased one takes the last
         // byte of its sector out again. From 2049 on everything keeps its place, so the block
         // positions in the BAT stay right. The case shows that the table need not start on a
         // sector boundary.
         f->insert(1536, 1, '\0');
         f->erase(2048, 1);
         SetBE(f, 512 + 16, 8, 1537);
         FixHeaderChecksum(f);
       },
       KESTOR_SUCCESS, true},
      {"shorter than the headers", [](std::string *f) { f->resize(1535); }, KESTOR_INVAL, false},
  };
  for (const Damage &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = good;
    c.edit(&file);
    WriteScratch("x.vhd", file);
    EXPECT_EQ(Probe("x.vhd", VpcSparseExtentIsVpcSparse), c.probe);
    ExtentHeader *extent = nullptr;
    EXPECT_EQ(OpenExtent(EXTENT_TYPE_VPCSPARSE, "x.vhd", &extent), c.open);
    // The intact image and the tolerated damages must also read correctly, which proves that the
    // BAT and the bitmap were found.
    if (extent != nullptr && c.open == KESTOR_SUCCESS) {
      EXPECT_EQ(ReadExtent(extent, 0, 8), Pattern('d', 0, 8));
      EXPECT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
    }
  }
  // The loop does not clear the log, so the messages of all cases are still there. The block size
  // appears in hexadecimal and in decimal, 0x100000 being 1048576.
  EXPECT_TRUE(LogLines_Mention("KESTOR-VPCSPARSE: 100000 (1048576) is not a valid block size \n"));
  EXPECT_TRUE(LogLines_Mention(
      "KESTOR-VPCSPARSE: ERROR The VHD specified is a split file. Not supported\n"));
}

// Sends the extent's file access through a recording I/O manager, which can make writes fail and
// keeps a list of the writes with their offsets.
class VpcSparseFailureTest : public VpcSparseExtentTest {
 protected:
  void SetUp() override {
    VpcSparseExtentTest::SetUp();
    // The manager is registered before the settings name it, and both happen before a test opens
    // an extent, so that the extent's file goes through it.
    RecordingIOManager_Register(true);
    kestorSettings.unbufferedIOManager = "Recorder";
  }
  void TearDown() override {
    // The recorder's state is shared by all tests, so an injected failure is switched off before
    // the base fixture cleans up and the next test starts.
    RecordingState::Get().Reset(false);
    VpcSparseExtentTest::TearDown();
  }
};

TEST_F(VpcSparseFailureTest, AFailedBlockWriteLeavesTheBlockAbsentAndFailsWhatWaitedForIt) {
  // No run is given, so all three blocks are absent and each write below has to allocate.
  WriteImage("f.vhd", Dynamic('d', 3 * kBlock, {}));
  std::string before = ReadScratch("f.vhd");
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent(EXTENT_TYPE_VPCSPARSE, "f.vhd", &extent), KESTOR_SUCCESS);
  // Failures begin after the open, with the very first write, so the extent itself is opened
  // normally.
  RecordingState::Get().FailWritesFrom(0);
  // Two writes into the same new block: the second waits for the first's block and fails with
  // it; a third into another block waits for its turn and then fails on its own write.
  std::string one = Pattern('1', 8, 8);
  std::string two = Pattern('2', 100, 8);
  std::string three = Pattern('3', kBlock + 5, 1);
  WaitedCompletion first(one.size());
  WaitedCompletion second(two.size());
  WaitedCompletion third(three.size());
  const ExtentInterface *table = extent->interface;
  // The three requests are issued without waiting in between. Sectors 8 and 100 both lie in block
  // 0, sector 4101 in block 1, so the first two share one new block and the third needs another.
  ASSERT_EQ(table->RWv(extent, nullptr, nullptr, ExtentTest_NewRange(8, 8, one.data(), false),
                       &first.record, nullptr, 0),
            KESTOR_ASYNC);
  ASSERT_EQ(table->RWv(extent, nullptr, nullptr, ExtentTest_NewRange(100, 8, two.data(), false),
                       &second.record, nullptr, 0),
            KESTOR_ASYNC);
  ASSERT_EQ(
      table->RWv(extent, nullptr, nullptr, ExtentTest_NewRange(kBlock + 5, 1, three.data(), false),
                 &third.record, nullptr, 0),
      KESTOR_ASYNC);
  EXPECT_NE(first.Wait(), KESTOR_SUCCESS);
  // The second write has no block write of its own and must report the very error of the first.
  EXPECT_EQ(second.Wait(), first.error);
  EXPECT_NE(third.Wait(), KESTOR_SUCCESS);
  // Two lines for three failed writes: the log counts blocks that could not be added, not
  // requests.
  EXPECT_EQ(LogLines_Count("KESTOR-VPCSPARSE: \"" + Path("f.vhd") + "\" : failed to grow disk"), 2);
  // Nothing points at the blocks: they read as zeros, and the BAT on disk never changed.
  RecordingState::Get().Reset(true);
  EXPECT_EQ(ReadExtent(extent, 0, 200), std::string(200 * 512, '\0'));
  EXPECT_EQ(ReadExtent(extent, kBlock, 8), std::string(8 * 512, '\0'));
  // The next block goes behind the space of the failed ones.
  std::string four = Pattern('4', 2 * kBlock, 1);
  // Block 2 has not been touched so far, so this write must allocate, and its place shows whether
  // the space of the failed blocks is used again.
  ASSERT_EQ(WriteExtent(extent, 2 * kBlock, four), KESTOR_SUCCESS);
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  std::vector<RecordedWrite> writes = RecordingState::Get().Writes();
  ASSERT_FALSE(writes.empty());
  uint64_t footerSector = before.size() / 512 - 1;
  // Each failed block still uses up its 1 + 4096 sectors, so the new one starts 8194 sectors
  // behind the old footer. That the first recorded write is at this offset also shows that the
  // block goes out before the BAT entry that points at it.
  EXPECT_EQ(writes[0].offset, (footerSector + 2 * (1 + kBlock)) * 512);
  Testbed::VhdLayout layout = Layout("f.vhd");
  // The size is asserted first because the checks below index the three entries directly.
  ASSERT_EQ(layout.bat.size(), 3u);
  // 0xFFFFFFFF is the BAT's mark for an absent block, so neither failed block left an entry in the
  // file.
  EXPECT_EQ(layout.bat[0], 0xFFFFFFFFu);
  EXPECT_EQ(layout.bat[1], 0xFFFFFFFFu);
  EXPECT_EQ(layout.bat[2], footerSector + 2 * (1 + kBlock));
  std::string expected(3 * kBlock * 512, '\0');
  expected.replace(2 * kBlock * 512, 512, four);
  EXPECT_EQ(layout.content, expected);
}

TEST_F(VpcSparseFailureTest, ConcurrentWritesIntoNewBlocksAllLandAndTheBatCarriesEveryEntry) {
  WriteImage("c.vhd", Dynamic('d', 6 * kBlock, {}));
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent(EXTENT_TYPE_VPCSPARSE, "c.vhd", &extent), KESTOR_SUCCESS);
  std::vector<std::string> data;
  // The requests keep pointers into both vectors while these grow. A completion stays in place
  // behind its unique_ptr. A string of 1536 bytes has its characters on the heap, and moving the
  // string does not move them. Storing the completions by value would break this.
  std::vector<std::unique_ptr<WaitedCompletion>> done;
  for (uint64_t b = 0; b < 6; b++) {
    // The blocks are written from the last to the first, each at another offset: b = 0 starts at 5
    // * 4096 = 20480, b = 1 at 16385 and b = 5 at sector 5. The order of allocation thus differs
    // from the order on the disk, and a mixed-up BAT entry would bring up the wrong letter.
    uint64_t first = (5 - b) * kBlock + b;
    data.push_back(Pattern(static_cast<char>('a' + b), first, 3));
    done.push_back(std::make_unique<WaitedCompletion>(3 * 512));
    ASSERT_EQ(extent->interface->RWv(
                  extent, nullptr, nullptr,
                  ExtentTest_NewRange(static_cast<int64_t>(first), 3, data.back().data(), false),
                  &done.back()->record, nullptr, 0),
              KESTOR_ASYNC);
  }
  // All requests must have finished before the extent is closed and the file is examined.
  for (auto &completion : done) {
    EXPECT_EQ(completion->Wait(), KESTOR_SUCCESS);
  }
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  Testbed::VhdLayout layout = Layout("c.vhd");
  for (uint64_t b = 0; b < 6; b++) {
    uint64_t first = (5 - b) * kBlock + b;
    // Write b went into block 5 - b, so that is the entry that must no longer be marked absent.
    EXPECT_NE(layout.bat[5 - b], 0xFFFFFFFFu);
    EXPECT_EQ(layout.content.substr(first * 512, 3 * 512), data[b]);
  }
}

TEST_F(VpcSparseFailureTest, ReadsThatMeetABitmapBeingLoadedWaitForItAndThenRead) {
  WriteImage("r.vhd", Dynamic('r', 2 * kBlock, {{0, 64}, {kBlock, 8}}));
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent(EXTENT_TYPE_VPCSPARSE, "r.vhd", &extent), KESTOR_SUCCESS);
  // The first read starts the load on the manager's thread; the others find it loading.
  std::vector<std::string> buffers(4, std::string(32 * 512, '?'));
  std::vector<std::unique_ptr<WaitedCompletion>> done;
  for (size_t i = 0; i < buffers.size(); i++) {
    done.push_back(std::make_unique<WaitedCompletion>(32 * 512));
    // The reads start at 0, 16, 32 and 48 with 32 sectors each, so they overlap and need the same
    // block's bitmap. The last one covers 48 to 79 and runs from present sectors into clear ones
    // at 64.
    ASSERT_EQ(extent->interface->RWv(
                  extent, nullptr, nullptr,
                  ExtentTest_NewRange(static_cast<int64_t>(i * 16), 32, buffers[i].data(), true),
                  &done.back()->record, nullptr, 0),
              KESTOR_ASYNC);
  }
  std::string expected = Pattern('r', 0, 64) + std::string(32 * 512, '\0');
  for (size_t i = 0; i < buffers.size(); i++) {
    EXPECT_EQ(done[i]->Wait(), KESTOR_SUCCESS);
    // A request that waited for the bitmap must still complete exactly once, not once for the wait
    // and again for the read.
    EXPECT_EQ(done[i]->calls, 1);
    EXPECT_EQ(buffers[i], expected.substr(i * 16 * 512, 32 * 512)) << i;
  }
}

TEST_F(VpcSparseExtentTest, AllocatedChunksFollowTheBitmaps) {
  // With 128 sectors to a chunk, sector 5 falls into chunk 0. The second run covers 300 to 499 of
  // block 2, and 300 / 128 = 2 and 499 / 128 = 3 give the chunks base + 2 and base + 3, with base
  // = 64. The block's other chunks must stay clear although the block is allocated.
  WriteImage("a.vhd", Dynamic('d', 3 * kBlock, {{5, 1}, {kBlock * 2 + 300, 200}}));
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent(EXTENT_TYPE_VPCSPARSE, "a.vhd", &extent), KESTOR_SUCCESS);
  BitVector *chunks = BitVector_MustAlloc(3 * kBlock / 128);
  ASSERT_EQ(extent->interface->GetAllocatedChunks(extent, 128, 0, 3 * kBlock, 0, nullptr, chunks),
            KESTOR_SUCCESS);
  std::vector<uint32_t> set;
  for (uint32_t i = 0; i < 3 * kBlock / 128; i++) {
    // Here bits count from the least significant one in 32-bit words, unlike the bitmaps on disk:
    // chunk 66 is bit 2 of word 2.
    if ((chunks->words[i / 32] >> (i % 32) & 1) != 0) {
      set.push_back(i);
    }
  }
  const uint32_t base = 2 * kBlock / 128;
  EXPECT_EQ(set, (std::vector<uint32_t>{0, base + 2, base + 3}));
  BitVector_Free(chunks);
}

TEST_F(VpcSparseExtentTest, ADifferencingDiskReportsItsParentAndNoGeometry) {
  std::string expected;
  BaseAndChild(10000, {{Testbed::kVhdLocatorAbsolute, Path("base.vhd")}}, "base.vhd", &expected);
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent(EXTENT_TYPE_VPCSPARSE, "child.vhd", &extent), KESTOR_SUCCESS);
  LegacyInfo *info = nullptr;
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_TRUE(info->hasParent);
  // The parent is reported with the full path of base.vhd in the scratch directory.
  EXPECT_STREQ(info->parentName, Path("base.vhd").c_str());
  EXPECT_EQ(info->capacity, 10000u);
  KestorFreeLegacyInfo(info);
  ExtentInfo *extentInfo = nullptr;
  ASSERT_EQ(extent->interface->GetInfo(extent, &extentInfo), KESTOR_SUCCESS);
  EXPECT_EQ(extentInfo->type, static_cast<uint32_t>(EXTENT_TYPE_VPCSPARSE));
  // The grain is 128 sectors, 64 KiB, and not the 2 MiB block.
  EXPECT_EQ(extentInfo->grainSize, 128u);
  ExtentFreeInfo(extentInfo);
}

TEST_F(VpcSparseExtentTest, QemuImgDynamicImagesOpenHereAndQemuImgAgreesWithOurWrites) {
  VHD_NEED_QEMU_IMG();
  // The extra 100 sectors make a fourth block that the disk fills just in part; its last sector,
  // 12387, is written below.
  const uint64_t kSectors = 3 * kBlock + 100;
  std::string content(kSectors * 512, '\0');
  content.replace(0, 64 * 512, Pattern('q', 0, 64));
  content.replace(kBlock * 2 * 512, 4 * 512, Pattern('q', kBlock * 2, 4));
  WriteScratch("raw.img", content);
  // force_size=on keeps the 12388 sectors exact; a size rounded to a CHS geometry would no longer
  // match the content.
  ASSERT_EQ(VhdRun("qemu-img convert -f raw -O vpc -o subformat=dynamic,force_size=on " +
                   HostPath("raw.img") + " " + HostPath("q.vhd")),
            0);
  KestorHandle *disk = Open("q.vhd");
  ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
  EXPECT_EQ(ReadDisk(disk, 0, kSectors), content);
  // Writes here: into a present block, a new block and the partial last one.
  const std::vector<std::pair<uint64_t, uint64_t>> kWrites = {
      {30, 50}, {kBlock + 7, 9}, {3 * kBlock + 99, 1}};
  for (const auto &[first, count] : kWrites) {
    std::string data = Pattern('h', first, count);
    ASSERT_EQ(WriteDisk(disk, first, data), KESTOR_SUCCESS);
    content.replace(first * 512, data.size(), data);
  }
  // qemu-img and the testbed's reader go to the file itself, so the extent's last writes have to
  // be finished.
  Close(disk);
  WriteScratch("expected.img", content);
  EXPECT_EQ(VhdRun("qemu-img compare -f vpc -F raw " + HostPath("q.vhd") + " " +
                   HostPath("expected.img")),
            0);
  Layout("q.vhd");
}

TEST_F(VpcSparseExtentTest, DynamicImagesWrittenHereReadEqualInQemuImg) {
  VHD_NEED_QEMU_IMG();
  struct Case {
    const char *name;
    bool fromQemuImg;
  };
  const Case kCases[] = {{"testbed image", false}, {"empty qemu-img image", true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    VhdImageSpec spec =
        Dynamic('g', 2 * kBlock,
                c.fromQemuImg ? std::vector<std::pair<uint64_t, uint64_t>>{}
                              : std::vector<std::pair<uint64_t, uint64_t>>{{0, 10}});
    if (c.fromQemuImg) {
      // The image left by the first case is removed, so qemu-img creates a new file. It takes the
      // size in bytes, 2 * 4096 * 512 = 4194304.
      ASSERT_EQ(
          VhdRun("rm -f " + HostPath("g.vhd") + " && qemu-img create -f vpc -o force_size=on " +
                 HostPath("g.vhd") + " " + std::to_string(spec.content.size())),
          0);
    } else {
      WriteImage("g.vhd", spec);
    }
    KestorHandle *disk = Open("g.vhd");
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    // Sector 4097 comes first, so block 1 is allocated ahead of block 0 in the empty image. The
    // last write covers 4095 and 4096, one sector in each block, when both already exist.
    const std::vector<std::pair<uint64_t, uint64_t>> kWrites = {
        {kBlock + 1, 2}, {3, 1}, {kBlock - 1, 2}};
    for (const auto &[first, count] : kWrites) {
      std::string data = Pattern('G', first, count);
      ASSERT_EQ(WriteDisk(disk, first, data), KESTOR_SUCCESS);
      // The content follows each write, so it can serve as the raw image that qemu-img compares
      // with.
      spec.content.replace(first * 512, data.size(), data);
    }
    Close(disk);
    Layout("g.vhd");
    WriteScratch("expected.img", spec.content);
    EXPECT_EQ(VhdRun("qemu-img compare -f vpc -F raw " + HostPath("g.vhd") + " " +
                     HostPath("expected.img")),
              0);
  }
}

}  // namespace

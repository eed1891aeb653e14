/* VHDX extents: generated and qemu-img images read back through the disk library (differencing
 * ones through their parent by each locator kind), the states slot 3 hands to the link, the
 * bitmap split, damaged structures, refused writes and the information slots. */
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "kestor/descriptorProbeFormats.h"
#include "kestor/legacyInfo.h"
#include "vhdxSupport.h"

namespace {

using Testbed::VhdxImageSpec;

// VHDX images are built from a spec of content ranges, written to the scratch directory and read
// back, either as a disk or as a bare extent from the extent table. Bare extents let the tests see
// single steps: a recorder takes the place of the chain and notes how a request is cut into
// ranges, and byte edits on a finished image show which check refuses it. Positions and counts are
// in 512-byte sectors throughout, even for images with 4 KiB logical sectors. Extents opened by a
// test must be closed before the next case writes the same file name.
constexpr uint32_t kParents = 0x2;
// This is 2048, so sector 2 * kBlock + 1 = 4097 is the second sector of block 2.
constexpr uint64_t kBlock = kVhdxMiB / 512; /* sectors of a 1 MiB block */

/* Records every range slot 3 hands to the link: first sector, sectors, mode. */
struct ModeRecorder {
  // Kept in the order of the hand-over, since the tests compare the whole list and not just its
  // members.
  std::vector<std::tuple<int64_t, int64_t, uint32_t>> runs;
  // Takes the place of the code that would pass a range on to a parent. Held ranges go back to the
  // extent's own DoRWv, which completes them later; the others are filled with zeros and completed
  // here, so no parent has to exist. Either way the range's bytes are reported to the request's
  // completion.
  static KestorError Hook(DiskChain *, DiskLink *, ExtentHeader *extent, IOVec *range,
                          KestorCompletion *completion, uint32_t mode, const DiskChainHook *hook,
                          uint32_t flags) {
    // Noted before the transfer, because the range is given up at the end of the hook.
    static_cast<ModeRecorder *>(hook->data)->runs.push_back(
        {range->startSector, range->numSectors, mode});
    if (mode == EXTENT_RANGE_HELD) {
      KestorError result = extent->interface->DoRWv(extent, nullptr, range, completion, flags);
      EXPECT_EQ(result, KESTOR_ASYNC);
    } else {
      IOVec_ZeroFill(range);
      DiskLinkCompleteBytes(completion, range->numBytes, KESTOR_SUCCESS);
    }
    // The hook gives up the range on both paths; the caller of RWv does not release it.
    IOVec_Release(range);
    return KESTOR_ASYNC;
  }
};

class VhdxExtentTest : public VhdxDiskTest {
 protected:
  /* Reads through slot 3 with the recorder as the chain; the request's result. */
  static KestorError Record(ExtentHeader *extent, int64_t start, int64_t sectors,
                            ModeRecorder *recorder, std::string *data = nullptr) {
    // Filled with '?', so bytes that no run delivered differ from the zeros of an absent block.
    std::string buffer(static_cast<size_t>(sectors) * 512, '?');
    DiskChainHook hook = {recorder, ModeRecorder::Hook};
    // Counts the bytes of the whole request, which may arrive in several runs. The hook, the
    // recorder and the buffer are used until Wait returns, so they must outlive it.
    WaitedCompletion done(buffer.size());
    EXPECT_EQ(extent->interface->RWv(extent, nullptr, nullptr,
                                     ExtentTest_NewRange(start, sectors, buffer.data(), true),
                                     &done.record, &hook, 0),
              KESTOR_ASYNC);
    KestorError error = done.Wait();
    // However many runs the request was cut into, its completion must be called once.
    EXPECT_EQ(done.calls, 1);
    if (data != nullptr) {
      *data = buffer;
    }
    return error;
  }
  /* base.vhdx (dynamic) under child.vhdx (differencing) with the given locator entries. */
  void BaseAndChild(const std::vector<std::pair<std::string, std::string>> &locator,
                    std::string *expected) {
    const uint64_t kSectors = 4 * kBlock;
    // The range at 2000 crosses the edge between blocks 0 and 1 at sector 2048, and the one at
    // 4000 ends with block 1 at 4096.
    VhdxImageSpec base = VhdxDynamic('b', kSectors, {{0, 100}, {2000, 300}, {4000, 96}});
    WriteVhdx("base.vhdx", base);
    // The child covers the parent's sectors 50 to 99 and the whole of block 1. What still shows
    // through from the parent is 0 to 49 and 2000 to 2047; blocks 2 and 3 are absent in both files
    // and read as zeros.
    VhdxImageSpec child = VhdxDynamic('c', kSectors, {{50, 100}, {kBlock, kBlock}, {3000, 1}});
    child.hasParent = true;
    child.parentLocator = locator;
    WriteVhdx("child.vhdx", child);
    *expected = base.content;
    for (uint64_t s = 0; s < kSectors; s++) {
      // A child sector whose first byte is not zero counts as held. This relies on the pattern
      // starting each sector with a non-zero byte.
      if (child.content[s * 512] != '\0') {
        expected->replace(s * 512, 512, child.content.substr(s * 512, 512));
      }
    }
  }
};

// Each image is read through the disk library and compared with its spec. The cases vary the block
// size, the state given to blocks without content, the logical sector size and the position in the
// BAT.
TEST_F(VhdxExtentTest, GeneratedImagesReadBackEqualToTheirContent) {
  struct Case {
    const char *name;
    VhdxImageSpec spec;
    uint64_t from = 0; /* the sectors compared */
    // Zero means the length of the spec's content, which suits the images whose content covers the
    // disk from sector 0.
    uint64_t count = 0;
  };
  VhdxImageSpec fixed = VhdxDynamic('f', 3 * kBlock, {{5, 20}, {2 * kBlock + 1, 3}});
  fixed.fixed = true;
  VhdxImageSpec zeroState = VhdxDynamic('z', 3 * kBlock, {{kBlock, 1}});
  // The state written for blocks without content; they must read as zeros here, since the disk has
  // no parent.
  zeroState.absentState = Testbed::kVhdxZero;
  VhdxImageSpec unmapped = VhdxDynamic('u', 3 * kBlock, {{0, 1}});
  unmapped.absentState = Testbed::kVhdxUnmapped;
  VhdxImageSpec large = VhdxDynamic('l', 4 * kBlock, {{0, 9}, {4 * kBlock - 1, 1}});
  // The 9 sectors at the start end one sector into the second 4 KiB sector, and the last range is
  // the final 512 bytes of the disk, so both ranges cut through a logical sector.
  large.logicalSectorSize = 4096;
  // Block 200 of 32 MiB blocks has BAT index 201: one sector-bitmap entry (128) before it.
  VhdxImageSpec far = VhdxDynamic('r', 16, {{0, 16}}, 32 * kVhdxMiB);
  // The content starts 8 sectors into block 200 and is 16 sectors long, while the disk is 201
  // blocks or 6432 MiB. The comparison therefore covers just 32 sectors from the block's start: 8
  // of zeros, the 16 of content and 8 more of zeros.
  far.contentOffset = 200ULL * 32 * kVhdxMiB + 4096;
  far.virtualSize = 201ULL * 32 * kVhdxMiB;
  far.content = Pattern('r', far.contentOffset / 512, 16);
  const Case kCases[] = {
      {"empty", VhdxDynamic('e', 2 * kBlock, {})},
      {"scattered", VhdxDynamic('d', 6000, {{0, 1}, {7, 9}, {2047, 2}, {5990, 10}})},
      {"fixed", fixed},
      {"2 MiB blocks", VhdxDynamic('t', 3 * 4096, {{4095, 2}, {8191, 100}}, 2 * kVhdxMiB)},
      {"partial last block", VhdxDynamic('p', kBlock + 1, {{kBlock, 1}})},
      {"zero state", zeroState},
      {"unmapped state", unmapped},
      {"4 KiB logical sectors", large},
      {"block 200 of 32 MiB blocks", far, far.contentOffset / 512 - 8, 32},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteVhdx("d.vhdx", c.spec);
    EXPECT_TRUE(Probe("d.vhdx", VhdxExtentIsVhdxExtent));
    KestorHandle *disk = Open("d.vhdx", OPEN_LOCK | OPEN_RDONLY);
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    uint64_t count = c.count != 0 ? c.count : c.spec.content.size() / 512;
    std::string expected(count * 512, '\0');
    for (uint64_t s = 0; s < count; s++) {
      uint64_t at = (c.from + s) * 512;
      // Sectors outside the stored content keep the zeros from above. The first test comes before
      // the subtraction, which would otherwise wrap for a sector in front of the content.
      if (at >= c.spec.contentOffset && at - c.spec.contentOffset < c.spec.content.size()) {
        expected.replace(s * 512, 512, c.spec.content.substr(at - c.spec.contentOffset, 512));
      }
    }
    std::string read = ReadDisk(disk, c.from, count);
    EXPECT_EQ(Testbed::VhdSha256Hex(read), Testbed::VhdSha256Hex(expected));
    EXPECT_EQ(read, expected);
    Close(disk);
  }
}

// The cases share one expected content, so picking a wrong path shows up as a failed open: the
// paths on C: lead nowhere.
TEST_F(VhdxExtentTest, ADifferencingDiskReadsThroughItsParentByEachLocatorKind) {
  const std::string absolute = Path("base.vhdx");
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> locator;
  };
  const Case kCases[] = {
      {"relative", {{"relative_path", ".\\base.vhdx"}}},
      {"absolute", {{"absolute_win32_path", absolute}}},
      {"volume", {{"volume_path", absolute}}},
      {"volume before absolute", {{"absolute_win32_path", "C:\\x\\base.vhdx"},
                                  {"volume_path", absolute}}},
      // The relative path wins over an absolute one met before it.
      {"absolute then relative",
       {{"absolute_win32_path", "C:\\nowhere\\base.vhdx"}, {"relative_path", ".\\base.vhdx"}}},
      // The search stops at the relative path.
      {"relative then absolute",
       {{"parent_linkage", "{00000000-0000-0000-0000-000000000000}"},
        {"relative_path", "base.vhdx"},
        {"absolute_win32_path", "C:\\nowhere\\base.vhdx"}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    // Writes both files anew for each case, so the disk of the previous case has to be closed by
    // then.
    BaseAndChild(c.locator, &expected);
    KestorHandle *disk = Open("child.vhdx", OPEN_LOCK | OPEN_RDONLY | kParents);
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    EXPECT_EQ(ReadDisk(disk, 0, 4 * kBlock), expected);
    Close(disk);
  }
}

// The refusal comes when the locator is read, not when the extent is opened. A bare extent thus
// opens and GetLegacyInfo returns the code, while opening the whole disk fails.
TEST_F(VhdxExtentTest, ParentLocatorsWithoutAUsablePathAreRefused) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> locator;
    // Changes the finished file, for faults that the writer's spec cannot express; null leaves the
    // file as built.
    void (*edit)(std::string *file);
    KestorError error;
  };
  // The locator item is the writer's sixth, behind five items each padded to 8 bytes.
  constexpr size_t kLocator = kVhdxItems + 48;
  // In the locator item the type comes first, the count is at 18 and the first entry at 20, with
  // its value offset at 24 and value length at 30. The value ".\base.vhdx" has 11 characters or 22
  // bytes in UTF-16, so 21 would cut one in half. The long path has 131 characters, which makes
  // 262 bytes, just over the limit of 260.
  const Case kCases[] = {
      {"no key-value pairs", {}, nullptr, KESTOR_INVALIDDISK},
      {"only unknown keys", {{"parent_linkage", "{x}"}}, nullptr, KESTOR_INVALIDDISK},
      // Keys match whole: a key that is only the start of one is not it.
      {"a key cut short", {{"relative", ".\\base.vhdx"}}, nullptr, KESTOR_INVALIDDISK},
      {"an odd value length",
       {{"relative_path", ".\\base.vhdx"}},
       [](std::string *f) { SetLE(f, kLocator + 30, 2, 21); },
       KESTOR_INVAL},
      {"a value past the item",
       {{"relative_path", ".\\base.vhdx"}},
       [](std::string *f) { SetLE(f, kLocator + 24, 4, 0xFFFFFFF0); },
       KESTOR_INVALIDDISK},
      {"a count past the item",
       {{"relative_path", ".\\base.vhdx"}},
       [](std::string *f) { SetLE(f, kLocator + 18, 2, 1000); },
       KESTOR_INVALIDDISK},
      {"another locator type",
       {{"relative_path", ".\\base.vhdx"}},
       [](std::string *f) { (*f)[kLocator] ^= 1; },
       KESTOR_INVALIDDISK},
      {"a path longer than 260 bytes", {{"absolute_win32_path", std::string(131, 'a')}}, nullptr,
       KESTOR_INVAL},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    BaseAndChild(c.locator, &expected);
    if (c.edit != nullptr) {
      std::string file = ReadScratch("child.vhdx");
      c.edit(&file);
      WriteScratch("child.vhdx", file);
    }
    ExtentHeader *extent = nullptr;
    // Succeeds for every case, as the open does not judge the parent's path.
    ASSERT_EQ(OpenVhdx("child.vhdx", &extent), KESTOR_SUCCESS);
    LegacyInfo *info = nullptr;
    EXPECT_EQ(extent->interface->GetLegacyInfo(extent, &info), c.error);
    EXPECT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
    KestorHandle *disk = nullptr;
    // Just the failure is checked here; the exact code was compared on the extent above.
    EXPECT_NE(TryOpen("child.vhdx", OPEN_LOCK | OPEN_RDONLY | kParents, &disk), KESTOR_SUCCESS);
  }
}

// One image is reused with nothing but the state of its first BAT entry changed. The mode tells
// the chain where to look next: in this extent, in the parent, or nowhere because the sectors are
// known to be zeros.
TEST_F(VhdxExtentTest, SlotThreeHandsEachBlockOnWithTheStateOfItsEntry) {
  struct Case {
    uint32_t state;
    KestorError error;
    uint32_t mode;
  };
  const Case kCases[] = {
      {Testbed::kVhdxNotPresent, KESTOR_SUCCESS, EXTENT_RANGE_PARENT_MAY_HOLD},
      {Testbed::kVhdxUndefined, KESTOR_SUCCESS, EXTENT_RANGE_PARENT_MAY_HOLD},
      {Testbed::kVhdxZero, KESTOR_SUCCESS, EXTENT_RANGE_NOT_HELD},
      {Testbed::kVhdxUnmapped, KESTOR_SUCCESS, EXTENT_RANGE_PARENT_MAY_HOLD},
      {4, KESTOR_INVALIDDISK, 0},
      {5, KESTOR_INVALIDDISK, 0},
      {Testbed::kVhdxFullyPresent, KESTOR_SUCCESS, EXTENT_RANGE_HELD},
  };
  // Block 0 is full, so its entry carries a usable offset that the fully present case can read
  // through.
  const std::string good = Testbed::VhdxBuildImage(VhdxDynamic('s', 2 * kBlock, {{0, kBlock}}));
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.state);
    std::string file = good;
    // The state is the low three bits of the little-endian entry, so it sits in the entry's first
    // byte. Masking with ~7 keeps the offset bits that share the byte.
    file[Testbed::kVhdxBatOffset] = static_cast<char>((file[Testbed::kVhdxBatOffset] & ~7) | c.state);
    WriteScratch("s.vhdx", file);
    ExtentHeader *extent = nullptr;
    // States 4 and 5 do not stop the open, because an entry is judged when a request reaches its
    // block.
    ASSERT_EQ(OpenVhdx("s.vhdx", &extent), KESTOR_SUCCESS);
    ModeRecorder recorder;
    std::string data;
    EXPECT_EQ(Record(extent, 0, 16, &recorder, &data), c.error);
    if (c.error == KESTOR_SUCCESS) {
      using Run = std::tuple<int64_t, int64_t, uint32_t>;
      // The 16 sectors lie in one block and must stay one run; the states that need no bitmap do
      // not split a request.
      EXPECT_EQ(recorder.runs, (std::vector<Run>{{0, 16, c.mode}}));
      // The zeros come from the recorder, which fills whatever the extent does not hold.
      EXPECT_EQ(data, c.mode == EXTENT_RANGE_HELD ? Pattern('s', 0, 16)
                                                  : std::string(16 * 512, '\0'));
    } else {
      // Nothing may be handed on for an invalid state; the request fails as a whole.
      EXPECT_TRUE(recorder.runs.empty());
      EXPECT_TRUE(LogLines_Mention("KESTOR-Vhdx: VhdxProcessBlock: Failed to read block 0 - "
                                   "Invalid block state.\n"));
    }
    ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  }
}

// The images have a parent locator, so partly written blocks depend on the sector bitmap. Sectors
// with a set bit are handed on as held and the rest as the parent's, with neighbours of the same
// kind joined into one run.
TEST_F(VhdxExtentTest, APartiallyPresentBlockIsSplitByItsSectorBitmap) {
  using Run = std::tuple<int64_t, int64_t, uint32_t>;
  constexpr uint32_t H = EXTENT_RANGE_HELD;
  constexpr uint32_t P = EXTENT_RANGE_PARENT_MAY_HOLD;
  struct Case {
    const char *name;
    uint32_t blockSize;
    uint32_t logicalSectorSize;
    // Must be in ascending order: the first and last entries give the extent of the content built
    // below.
    std::vector<std::pair<uint64_t, uint64_t>> present; /* 512-byte sectors */
    uint64_t diskSectors;
    int64_t start;
    int64_t sectors;
    // Runs are not joined across a block's edge. A read of sectors 2044 to 2051 with 2046 onwards
    // present gives two held runs, 2046 to 2047 and 2048 to 2051.
    std::vector<Run> runs;
  };
  // A 32 MiB block in sectors, 65536.
  const uint64_t k32 = 32 * kBlock;
  const Case kCases[] = {
      // Bitmap byte 0x0F: four sectors held, four not.
      {"bitmap byte 0x0F", kVhdxMiB, 512, {{0, 4}}, 2 * kBlock, 0, 8, {{0, 4, H}, {4, 4, P}}},
      {"runs inside a block",
       kVhdxMiB,
       512,
       {{10, 5}, {20, 1}},
       2 * kBlock,
       8,
       16,
       {{8, 2, P}, {10, 5, H}, {15, 5, P}, {20, 1, H}, {21, 3, P}}},
      {"across a block boundary into a full block",
       kVhdxMiB,
       512,
       {{kBlock - 2, kBlock + 2}},
       2 * kBlock,
       static_cast<int64_t>(kBlock) - 4,
       8,
       {{kBlock - 4, 2, P}, {kBlock - 2, 2, H}, {kBlock, 4, H}}},
      // A piece that starts inside a 4 KiB logical sector: the first run is cut by its offset.
      {"4 KiB logical sectors", kVhdxMiB, 4096, {{0, 8}}, 2 * kBlock, 3, 10, {{3, 5, H}, {8, 5, P}}},
      // Chunk ratio 128: block 130 is the third of chunk 1, whose bitmap entry is 257.
      {"chunk 1 of 32 MiB blocks",
       32 * kVhdxMiB,
       512,
       {{130 * k32 + 5, 3}},
       131 * k32,
       static_cast<int64_t>(130 * k32),
       16,
       {{130 * k32, 5, P}, {130 * k32 + 5, 3, H}, {130 * k32 + 8, 8, P}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    VhdxImageSpec spec;
    spec.blockSize = c.blockSize;
    spec.logicalSectorSize = c.logicalSectorSize;
    spec.hasParent = true;
    // The parent is named but not written; the extent is opened alone, so nothing looks for it.
    spec.parentLocator = {{"relative_path", "base.vhdx"}};
    spec.virtualSize = c.diskSectors * 512;
    uint64_t first = c.present.front().first;
    uint64_t end = c.present.back().first + c.present.back().second;
    // Rounded down to a whole logical sector: with 4 KiB sectors, a first sector of 10 would give
    // 10 / 8 * 4096 = 4096.
    spec.contentOffset = first / (c.logicalSectorSize / 512) * c.logicalSectorSize;
    // Holes between the ranges stay zeros, and the expected runs count those sectors as the
    // parent's. For {10, 5} and {20, 1} the content is 11 sectors from sector 10, with 15 to 19
    // empty.
    spec.content.assign((end - spec.contentOffset / 512) * 512, '\0');
    for (const auto &[at, count] : c.present) {
      spec.content.replace((at - spec.contentOffset / 512) * 512, count * 512,
                           Pattern('p', at, count));
    }
    WriteVhdx("p.vhdx", spec);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(OpenVhdx("p.vhdx", &extent), KESTOR_SUCCESS);
    ModeRecorder recorder;
    std::string data;
    EXPECT_EQ(Record(extent, c.start, c.sectors, &recorder, &data), KESTOR_SUCCESS);
    EXPECT_EQ(recorder.runs, c.runs);
    for (const auto &[at, count, mode] : c.runs) {
      // Only held runs carry data from the file; the others were zeroed by the recorder and say
      // nothing about the image.
      if (mode == H) {
        EXPECT_EQ(data.substr((at - c.start) * 512, count * 512), Pattern('p', at, count)) << at;
      }
    }
    ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  }
}

/* An image built here, changed by `edit` (the whole file). */
struct Damage {
  const char *name;
  void (*edit)(std::string *file);
  // The result of opening the extent. An open that succeeds is followed by a read, whose expected
  // result is given separately.
  KestorError open;
  // Independent of the open: the probe accepts many files that the open then refuses, since it
  // looks at the identifier alone.
  bool probe = true;
  // Expected from reading the first 8 sectors, and looked at only when the open is to succeed.
  KestorError read = KESTOR_SUCCESS;
};

// Leaves the checksum as it was, so a changed version makes the header invalid. To have the
// version itself judged, follow this with FixHeaders.
void SetVersion(std::string *f, size_t header, uint32_t version) {
  SetLE(f, header + 66, 2, version);
}
/* A third region or a changed metadata entry: an unknown GUID with the flags given. */
void AddRegion(std::string *f, uint32_t flags) {
  // The count goes to 3, so the entry filled in below is read as well.
  SetLE(f, kVhdxRegions + 8, 4, 3);
  // Entries of 32 bytes follow the 16-byte table header, which puts the third at 16 + 64. Changing
  // 8 bytes of the GUID is enough to make it unknown.
  SetLE(f, kVhdxRegions + 16 + 64, 8, 0x0123456789ABCDEFULL);
  SetLE(f, kVhdxRegions + 16 + 64 + 16, 8, 0x800000);
  SetLE(f, kVhdxRegions + 16 + 64 + 24, 4, 4096);
  // With the value 1 the region is marked as required, and a reader that doesn't know it must
  // refuse the file; with 0 it may skip it.
  SetLE(f, kVhdxRegions + 16 + 64 + 28, 4, flags);
}
// Overwriting half of the GUID has two effects: the entry becomes an unknown item, and the item it
// described is missing. Which one decides depends on the flags and on whether the open needs that
// item.
void ForgetItem(std::string *f, size_t entry, uint32_t flags) {
  SetLE(f, VhdxMetadataEntry(entry), 8, 0x0123456789ABCDEFULL);
  SetLE(f, VhdxMetadataEntry(entry) + 24, 4, flags);
}
/* A log GUID in both headers, with the log at `offset`. */
void SetLog(std::string *f, uint64_t offset) {
  // Both headers get the log, so it counts whichever one the open picks. The bytes are covered by
  // the checksum, so callers run FixHeaders afterwards.
  for (size_t header : {kVhdxHeader1, kVhdxHeader2}) {
    SetLE(f, header + 48, 8, 0x1122334455667788ULL);
    SetLE(f, header + 72, 8, offset);
  }
}

// Each case changes one thing in a copy of the good image, then checks the probe, the open and a
// first read. The code must match exactly, so the order of the open's checks matters where an edit
// upsets more than one of them.
TEST_F(VhdxExtentTest, DamagedStructuresAreRefusedWithTheirCodes) {
  VhdxImageSpec spec = VhdxDynamic('d', 2 * kBlock, {{0, 8}, {kBlock, 1}});
  // The first header is the newer one. Edits to it show whether it is passed over for the second
  // or refused outright.
  spec.headerSequence[0] = 5;
  spec.headerSequence[1] = 3;
  const std::string good = Testbed::VhdxBuildImage(spec);
  // A count of 2047 regions is the largest that fits: 16 + 2047 * 32 = 65520 bytes of a 64 KiB
  // table, while 2048 would need 65552. The disk size case is 64 TiB plus one sector. The first
  // metadata item is 8 bytes long, so placed 4 bytes before the end of its 1 MiB region it hangs
  // over, and a length of 4 is too short for it.
  const Damage kCases[] = {
      {"good", [](std::string *) {}, KESTOR_SUCCESS},
      // The first header (sequence 5) fails its checksum: the second (3) is used.
      {"first header's checksum", [](std::string *f) { SetVersion(f, kVhdxHeader1, 2); },
       KESTOR_SUCCESS},
      {"first header's signature", [](std::string *f) { (*f)[kVhdxHeader1] = 'H'; },
       KESTOR_SUCCESS},
      {"newer header of version 2",
       [](std::string *f) {
         SetVersion(f, kVhdxHeader1, 2);
         // With its checksum right again the first header wins by its sequence 5, and its version
         // is then refused. There is no falling back to the older header for a version.
         FixHeaders(f);
       },
       KESTOR_UNSUPPORTEDDISKVERSION},
      {"older header of version 2",
       [](std::string *f) {
         SetVersion(f, kVhdxHeader2, 2);
         // The second header is valid but older, so its version plays no part.
         FixHeaders(f);
       },
       KESTOR_SUCCESS},
      {"both headers' checksums",
       [](std::string *f) {
         (*f)[kVhdxHeader1 + 4] ^= 1;
         (*f)[kVhdxHeader2 + 4] ^= 1;
       },
       KESTOR_INVALIDDISK},
      {"equal sequence numbers",
       [](std::string *f) {
         // Both headers are valid with sequence 5, so neither is the newer and the open has no way
         // to choose.
         SetLE(f, kVhdxHeader2 + 8, 8, 5);
         FixHeaders(f);
       },
       KESTOR_INVALIDDISK},
      {"region table signature", [](std::string *f) { (*f)[kVhdxRegions] = 'R'; },
       KESTOR_INVALIDDISK},
      {"region count beyond the table", [](std::string *f) { SetLE(f, kVhdxRegions + 8, 4, 2048); },
       KESTOR_INVALIDDISK},
      {"largest region count", [](std::string *f) { SetLE(f, kVhdxRegions + 8, 4, 2047); },
       KESTOR_SUCCESS},
      {"only the BAT region", [](std::string *f) { SetLE(f, kVhdxRegions + 8, 4, 1); },
       KESTOR_INVALIDDISK},
      {"unknown required region", [](std::string *f) { AddRegion(f, 1); }, KESTOR_NOTSUPPORTED},
      {"unknown optional region", [](std::string *f) { AddRegion(f, 0); }, KESTOR_SUCCESS},
      {"metadata signature", [](std::string *f) { (*f)[kVhdxMetadata] = 'M'; },
       KESTOR_INVALIDDISK},
      {"no metadata entries", [](std::string *f) { SetLE(f, kVhdxMetadata + 10, 2, 0); },
       KESTOR_INVALIDDISK},
      {"metadata count beyond the table", [](std::string *f) { SetLE(f, kVhdxMetadata + 10, 2, 2048); },
       KESTOR_INVALIDDISK},
      {"item outside its region",
       [](std::string *f) { SetLE(f, VhdxMetadataEntry(0) + 16, 4, kVhdxMiB - 4); },
       KESTOR_INVALIDDISK},
      {"item shorter than its field", [](std::string *f) { SetLE(f, VhdxMetadataEntry(0) + 20, 4, 4); },
       KESTOR_INVALIDDISK},
      {"block size 0", [](std::string *f) { SetLE(f, kVhdxItems, 4, 0); }, KESTOR_INVALIDDISK},
      {"block size 3 MiB", [](std::string *f) { SetLE(f, kVhdxItems, 4, 3 * kVhdxMiB); },
       KESTOR_INVALIDDISK},
      {"block size 512 MiB", [](std::string *f) { SetLE(f, kVhdxItems, 4, 512 * kVhdxMiB); },
       KESTOR_INVALIDDISK},
      {"block size 512 KiB", [](std::string *f) { SetLE(f, kVhdxItems, 4, kVhdxMiB / 2); },
       KESTOR_INVALIDDISK},
      {"disk size above 64 TiB",
       [](std::string *f) { SetLE(f, kVhdxItems + 8, 8, 0x400000000000ULL + 512); },
       KESTOR_INVALIDDISK},
      {"BAT too small for the disk", [](std::string *f) { SetLE(f, kVhdxItems + 8, 8, 1ULL << 40); },
       KESTOR_INVALIDDISK},
      {"logical sectors of 1024 bytes", [](std::string *f) { SetLE(f, kVhdxItems + 32, 4, 1024); },
       KESTOR_INVALIDDISK},
      {"unknown required item", [](std::string *f) { ForgetItem(f, 2, 4); }, KESTOR_NOTSUPPORTED},
      {"unknown optional item", [](std::string *f) { ForgetItem(f, 2, 0); }, KESTOR_SUCCESS},
      {"physical sector size missing", [](std::string *f) { ForgetItem(f, 4, 0); },
       KESTOR_INVALIDDISK},
      {"a parent without a locator", [](std::string *f) { SetLE(f, kVhdxItems + 4, 4, 2); },
       KESTOR_INVALIDDISK},
      {"log outside the file",
       [](std::string *f) {
         // Just 4 KiB of the file remain behind this offset, too little for the log.
         SetLog(f, f->size() - 4096);
         FixHeaders(f);
       },
       KESTOR_INVALIDDISK},
      {"log length not in 4 KiB units",
       [](std::string *f) {
         // The place is a good one, so the length alone is to blame: 5000 is not a multiple of
         // 4096. It is set in both headers for the same reason as the log itself.
         SetLog(f, Testbed::kVhdxLogOffset);
         SetLE(f, kVhdxHeader1 + 68, 4, 5000);
         SetLE(f, kVhdxHeader2 + 68, 4, 5000);
         FixHeaders(f);
       },
       KESTOR_INVALIDDISK},
      {"a log GUID over an empty log",
       [](std::string *f) {
         // A non-zero GUID says that there is something to replay, but the log at this valid place
         // has no entries. The file can't be brought up to date, hence the code that asks for a
         // repair.
         SetLog(f, Testbed::kVhdxLogOffset);
         FixHeaders(f);
       },
       KESTOR_NEEDSREPAIR},
      {"block state 5",
       [](std::string *f) {
         // The first entry belongs to block 0, which the read below touches; the open does not
         // look at it.
         char &entry = (*f)[Testbed::kVhdxBatOffset];
         entry = static_cast<char>((entry & ~7) | 5);
       },
       KESTOR_SUCCESS, true, KESTOR_INVALIDDISK},
      // The open reads the headers; only the probe looks at the file identifier.
      {"no file identifier", [](std::string *f) { (*f)[0] = 'V'; }, KESTOR_SUCCESS, false},
      {"shorter than the identifier", [](std::string *f) { f->resize(519); }, KESTOR_INVALIDDISK,
       false},
      {"empty", [](std::string *f) { f->clear(); }, KESTOR_INVALIDDISK, false},
  };
  for (const Damage &c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that edits don't add up.
    std::string file = good;
    c.edit(&file);
    WriteScratch("x.vhdx", file);
    EXPECT_EQ(Probe("x.vhdx", VhdxExtentIsVhdxExtent), c.probe);
    ExtentHeader *extent = nullptr;
    EXPECT_EQ(OpenVhdx("x.vhdx", &extent), c.open);
    if (c.open == KESTOR_SUCCESS && extent != nullptr) {
      // The expected code is passed in, and the content is compared only after a read that should
      // succeed.
      std::string read = ReadExtent(extent, 0, 8, c.read);
      if (c.read == KESTOR_SUCCESS) {
        EXPECT_EQ(read, Pattern('d', 0, 8));
      }
      EXPECT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
    }
  }
  // The log gathers the messages of the whole loop, so these checks come after it and do not tie a
  // message to its case.
  EXPECT_TRUE(LogLines_Mention("KESTOR-Vhdx: Both headers have the same sequence number: 5.\n"));
  EXPECT_TRUE(LogLines_Mention(
      "KESTOR-Vhdx: VHDX version 2 not supported. Only version 1 supported.\n"));
  // The block size is printed in bytes: 3 MiB is 3145728.
  EXPECT_TRUE(LogLines_Mention("KESTOR-Vhdx: 3145728 - Invalid block size.\n"));
  EXPECT_TRUE(LogLines_Mention(
      "KESTOR-Vhdx: Could not read all of the required regions (1 read, 2 required).\n"));
  // This comes from losing the physical sector size. Losing entry 2 as an optional item did not
  // stop the open, so that entry is not one of the four required.
  EXPECT_TRUE(LogLines_Mention(
      "KESTOR-Vhdx: Could not read all of the required metadata entries (3 read, 4 required).\n"));
  EXPECT_TRUE(LogLines_Mention("KESTOR-Vhdx: Region table signature doesn`t match.\n"));
  EXPECT_TRUE(LogLines_Mention("Failed to load the redo log."));
}

TEST_F(VhdxExtentTest, BatEntriesAreReadWhereverTheirRegionStarts) {
  // Block 511's entry is the last of the BAT's first page; a region moved by 4 bytes puts it
  // across the page's end, and one moved by 8 puts it on the next page.
  VhdxImageSpec spec = VhdxDynamic('b', 8, {{0, 8}});
  // The entry of block 511 is bytes 4088 to 4095 of the table. Moved by 4 it lies at 4092 to 4099,
  // and moved by 8 it starts at 4096.
  spec.contentOffset = 511ULL * kVhdxMiB;
  spec.content = Pattern('b', 511 * kBlock, 8);
  spec.virtualSize = 512ULL * kVhdxMiB;
  const std::string good = Testbed::VhdxBuildImage(spec);
  for (size_t shift : {0, 4, 8}) {
    SCOPED_TRACE(shift);
    std::string file = good;
    std::string bat = file.substr(Testbed::kVhdxBatOffset, 512 * 8);
    // The old place is cleared first, because the moved table overlaps it and would leave stale
    // bytes in front.
    file.replace(Testbed::kVhdxBatOffset, bat.size(), std::string(bat.size(), '\0'));
    file.replace(Testbed::kVhdxBatOffset + shift, bat.size(), bat);
    SetLE(&file, kVhdxRegions + 16 + 16, 8, Testbed::kVhdxBatOffset + shift);
    // Shortened by 8, so that at the largest shift the region still ends 1 MiB behind the usual
    // BAT offset.
    SetLE(&file, kVhdxRegions + 16 + 24, 4, kVhdxMiB - 8);
    WriteScratch("b.vhdx", file);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(OpenVhdx("b.vhdx", &extent), KESTOR_SUCCESS);
    EXPECT_EQ(ReadExtent(extent, 0, 8), std::string(8 * 512, '\0'));
    EXPECT_EQ(ReadExtent(extent, 511 * kBlock, 8), Pattern('b', 511 * kBlock, 8));
    // The neighbour's entry is empty; reading zeros here shows that the entry found for 511 is not
    // off by one.
    EXPECT_EQ(ReadExtent(extent, 510 * kBlock, 8), std::string(8 * 512, '\0'));
    ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  }
}

// Writing is refused in two places: at the open, unless the flags say read-only or no I/O, and
// again in both transfer slots of an extent that is open.
TEST_F(VhdxExtentTest, OpensThatCouldWriteAndWritesAreRefused) {
  WriteVhdx("w.vhdx", VhdxDynamic('w', 2 * kBlock, {{0, 8}}));
  ExtentHeader *extent = nullptr;
  // Flags of 0 ask for a writable open; the caller's extent must stay null after the refusal.
  EXPECT_EQ(OpenVhdx("w.vhdx", &extent, 0), KESTOR_OPENRDONLY);
  EXPECT_EQ(extent, nullptr);
  EXPECT_TRUE(LogLines_Mention("VHDX cannot be opened for writing."));
  KestorHandle *disk = nullptr;
  EXPECT_EQ(TryOpen("w.vhdx", OPEN_LOCK, &disk), KESTOR_OPENRDONLY);
  // An open without I/O may go on; so does a read-only one, whose writes fail.
  ASSERT_EQ(OpenVhdx("w.vhdx", &extent, OPEN_NOIO), KESTOR_SUCCESS);
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  ASSERT_EQ(OpenVhdx("w.vhdx", &extent), KESTOR_SUCCESS);
  const std::string before = ReadScratch("w.vhdx");
  EXPECT_EQ(WriteExtent(extent, 0, Pattern('x', 0, 8)), KESTOR_NOTSUPPORTED);
  std::string data = Pattern('x', 0, 8);
  IOVec *range = ExtentTest_NewRange(0, 8, data.data(), false);
  WaitedCompletion done(data.size());
  // The refusal is returned at once and not through the completion, so there is nothing to wait
  // for and the range is still the caller's to release.
  EXPECT_EQ(extent->interface->DoRWv(extent, nullptr, range, &done.record, 0), KESTOR_NOTSUPPORTED);
  IOVec_Release(range);
  EXPECT_EQ(ReadExtent(extent, 0, 8), Pattern('w', 0, 8));
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  // The comparison covers the whole file, so a refused write may not even have touched the
  // headers.
  EXPECT_EQ(ReadScratch("w.vhdx"), before);
}

TEST_F(VhdxExtentTest, InformationSlotsReportTheDisk) {
  // 2 GiB: 4161 cylinders, 16 heads, 63 sectors per track.
  VhdxImageSpec spec = VhdxDynamic('i', 8, {{0, 8}}, 32 * kVhdxMiB);
  // 2 GiB are 4194304 sectors. Divided by 16 * 63 = 1008 that gives 4161 whole cylinders, with 16
  // sectors left over.
  spec.virtualSize = 2ULL << 30;
  WriteVhdx("i.vhdx", spec);
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenVhdx("i.vhdx", &extent), KESTOR_SUCCESS);
  EXPECT_EQ(extent->params.numSectors, 4194304u);
  LegacyInfo *info = nullptr;
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_FALSE(info->hasParent);
  EXPECT_EQ(info->hwVersion, 10u);
  EXPECT_EQ(info->capacity, 4194304u);
  EXPECT_EQ(info->memberSize, 4194304u);
  // The field is shared: without a parent it holds the cylinders.
  EXPECT_EQ(std::make_tuple(info->parentCidOrCylinders, info->heads, info->sectors),
            std::make_tuple(4161u, 16u, 63u));
  KestorFreeLegacyInfo(info);
  ExtentInfo *extentInfo = nullptr;
  ASSERT_EQ(extent->interface->GetInfo(extent, &extentInfo), KESTOR_SUCCESS);
  EXPECT_EQ(extentInfo->type, static_cast<uint32_t>(EXTENT_TYPE_VHDX));
  EXPECT_EQ(extentInfo->sectors, 4194304u);
  // The value is 128 sectors or 64 KiB although the image's blocks are 32 MiB, so it does not
  // follow the block size.
  EXPECT_EQ(extentInfo->grainSize, 128u);
  ExtentFreeInfo(extentInfo);
  ExtentSizes sizes = {};
  ASSERT_EQ(extent->interface->GetSizes(extent, &sizes), KESTOR_SUCCESS);
  // The three sizes and the space used are those of the file on the host, not the 2 GiB the disk
  // offers.
  uint64_t size = FileSize("i.vhdx");
  EXPECT_EQ(std::make_tuple(sizes.sizes[0], sizes.sizes[1], sizes.sizes[2]),
            std::make_tuple(size, size, size));
  ExtentSpaceUsed used = {};
  ASSERT_EQ(extent->interface->GetSpaceUsed(extent, &used), KESTOR_SUCCESS);
  EXPECT_EQ(used.bytes, size);
  // The name in the answer belongs to the caller, as do the two info structures released above.
  free(used.fileName);
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);

  std::string expected;
  // The relative path must win though the absolute one comes first. It is joined to the directory
  // of the child.
  BaseAndChild({{"absolute_win32_path", "C:\\elsewhere\\base.vhdx"},
                {"relative_path", "parents\\base.vhdx"}},
               &expected);
  ASSERT_EQ(OpenVhdx("child.vhdx", &extent), KESTOR_SUCCESS);
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_TRUE(info->hasParent);
  EXPECT_EQ(info->hwVersion, 10u);
  // There is no file at that path, as the base was written beside the child; the name is worked
  // out without opening the parent.
  EXPECT_STREQ(info->parentName, Path("parents\\base.vhdx").c_str());
  KestorFreeLegacyInfo(info);
  ASSERT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
}

TEST_F(VhdxExtentTest, QemuImgImagesOpenHereAndReadEqual) {
  VHD_NEED_QEMU_IMG();
  const uint64_t kSectors = 3 * 8 * kBlock + 100; /* three 8 MiB blocks and a piece */
  std::string content(kSectors * 512, '\0');
  content.replace(0, 64 * 512, Pattern('q', 0, 64));
  // The start of the second 8 MiB block. The third block stays empty, and the last sector falls
  // into the short piece at the end.
  content.replace(8 * kBlock * 512, 4 * 512, Pattern('q', 8 * kBlock, 4));
  content.replace((kSectors - 1) * 512, 512, Pattern('q', kSectors - 1, 1));
  WriteScratch("raw.img", content);
  // The default block size, small blocks, one block larger than the whole disk, a fixed image, and
  // one where empty blocks are not marked as zero.
  const char *kOptions[] = {
      "subformat=dynamic",
      "subformat=dynamic,block_size=1M",
      "subformat=dynamic,block_size=256M",
      "subformat=fixed",
      "subformat=dynamic,block_state_zero=off,log_size=2M",
  };
  for (const char *options : kOptions) {
    SCOPED_TRACE(options);
    // The old image is removed first, so a failed conversion can't leave the previous case's file
    // to be read.
    ASSERT_EQ(VhdRun("rm -f " + HostPath("q.vhdx") + " && qemu-img convert -f raw -O vhdx -o " +
                     options + " " + HostPath("raw.img") + " " + HostPath("q.vhdx")),
              0);
    KestorHandle *disk = Open("q.vhdx", OPEN_LOCK | OPEN_RDONLY);
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    EXPECT_EQ(ReadDisk(disk, 0, kSectors), content);
    Close(disk);
  }
  ASSERT_EQ(VhdRun("rm -f " + HostPath("e.vhdx") + " && qemu-img create -f vhdx " +
                   HostPath("e.vhdx") + " 5M"),
            0);
  KestorHandle *disk = Open("e.vhdx", OPEN_LOCK | OPEN_RDONLY);
  ASSERT_NE(disk, nullptr);
  // Nothing was ever written to this image, so its 5 MiB must come from absent blocks.
  EXPECT_EQ(ReadDisk(disk, 0, 5 * kBlock), std::string(5 * kVhdxMiB, '\0'));
  Close(disk);
}

// The counterpart of the test above: another reader judges the images from the testbed's writer,
// so an error shared by that writer and the extent code would show here.
TEST_F(VhdxExtentTest, TestbedImagesPassQemuImgCheckAndReadEqualThere) {
  VHD_NEED_QEMU_IMG();
  VhdxImageSpec fixed = VhdxDynamic('f', 2 * kBlock, {{0, 3}});
  fixed.fixed = true;
  // qemu-img reads only 512-byte logical sectors. The log carries the BAT: qemu-img replays it in its repairing check, then reads equal.
  VhdxImageSpec logged = VhdxDynamic('g', 3 * kBlock, {{0, 10}, {2 * kBlock + 5, 7}});
  // The table must come out of the log before the image can be read, which makes this case need a
  // repairing check.
  logged.batInLog = true;
  struct Case {
    const char *name;
    VhdxImageSpec spec;
  };
  const Case kCases[] = {
      {"dynamic", VhdxDynamic('d', 5 * kBlock + 8, {{0, 1}, {3 * kBlock, 100}, {5 * kBlock, 8}})},
      {"fixed", fixed},
      {"2 MiB blocks", VhdxDynamic('t', 4 * kBlock, {{8, 8}, {3 * kBlock + 1, 1}}, 2 * kVhdxMiB)},
      {"BAT in the log", logged},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteVhdx("t.vhdx", c.spec);
    WriteScratch("expected.img", c.spec.content);
    bool logged = !c.spec.log.empty() || c.spec.batInLog;
    // The check comes before the conversion on purpose: for the logged image it changes the file
    // and puts the table in place.
    EXPECT_EQ(VhdRun("qemu-img check -f vhdx " + std::string(logged ? "-r all " : "") +
                     HostPath("t.vhdx")),
              0);
    EXPECT_EQ(VhdRun("qemu-img convert -f vhdx -O raw " + HostPath("t.vhdx") + " " +
                     HostPath("out.img")),
              0);
    // Compared as a truth value, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(ReadScratch("out.img") == c.spec.content);
  }
}

}  // namespace

/* Parallels disks: generated 2.x images (with either magic) and 3.x bundles (two storages, a
 * snapshot chain, plain images) read back through the disk library, the probes, block lookups
 * with a block offset and a raised block count, damaged headers refused with their codes, the
 * information slots, and qemu-img reading the generated 2.x images and writing its own. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/legacyInfo.h"
#include "misc/bitVector.h"
#include "testbed/parallelsWriter.h"
#include "vhdSupport.h"

namespace {

using Testbed::ParallelsBundleSpec;
using Testbed::ParallelsImageSpec;

// Added to OPEN_LOCK in the bundle test, where a snapshot is read through a chain of images; the
// single images open without it.
constexpr uint32_t kParents = 0x2;

/* A disk of `sectors` whose content has the given runs of tag (others zero). */
std::string Content(char tag, uint64_t sectors,
                    const std::vector<std::pair<uint64_t, uint64_t>> &runs) {
  // The disk starts as zeros, so sectors outside the runs must read back as zeros. A run has to
  // lie inside `sectors`: replace() swaps equal lengths there, but a run crossing the end would
  // lengthen the string and with it the disk.
  std::string content(sectors * 512, '\0');
  for (const auto &[first, count] : runs) {
    content.replace(first * 512, count * 512, Pattern(tag, first, count));
  }
  return content;
}

// The disk size is not passed separately; it is the content's length. The default block of 2048
// sectors is 1 MiB.
ParallelsImageSpec Image(const std::string &content, uint32_t blockSectors = 2048) {
  ParallelsImageSpec spec;
  spec.content = content;
  spec.blockSectors = blockSectors;
  return spec;
}

// Patches a header or table field in place, lowest byte first: 1601 (0x641) with width 4 becomes
// 41 06 00 00. The string is not grown, so at + width must lie within it; a width of 0 changes
// nothing.
void SetLE(std::string *bytes, size_t at, size_t width, uint64_t value) {
  for (size_t i = 0; i < width; i++) {
    (*bytes)[at + i] = static_cast<char>(value >> (8 * i));
  }
}

// Reaches the images by two routes. Load calls the extent loader directly, so tests see its error
// codes and can use the extent's interface; ExpectDisk opens a whole disk by name and compares
// what it reads with the content the image was generated from.
class ParallelsExtentTest : public VhdDiskTest {
 protected:
  /* Builds the extent as the descriptor layer does, read-only. */
  KestorError Load(const std::string &name, ExtentHeader **extent, uint64_t sectors = 0,
                   uint64_t blockOffset = 0) {
    // With `sectors` left at 0 the extent takes its size from the image header, as the 3000-sector
    // case below shows; another value sets the size from outside, as a bundle's piece needs.
    ExtentOpenParams params = {0, DESCRIPTOR_ACCESS_RDONLY, 0, sectors,
                               EXTENT_TYPE_PARALLELSSPARSE};
    KestorError error = ParallelsSparseExtentLoad(&params, name.c_str(), WinScratch().c_str(), 16,
                                                  blockOffset, extent);
    // A failed load yields no extent, so nothing may be recorded for it.
    if (error == KESTOR_SUCCESS) {
      extents_.push_back(*extent);
    }
    return error;
  }
  // The ASSERT leaves this helper, not the calling test, so a loop over cases goes on to its next
  // case after a failed open.
  void ExpectDisk(const std::string &name, const std::string &content, uint32_t flags = OPEN_LOCK) {
    KestorHandle *disk = Open(name, flags);
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    // The content must be whole sectors; a remainder would be dropped by the division and show up
    // as a mismatch.
    std::string read = ReadDisk(disk, 0, content.size() / 512);
    EXPECT_EQ(Testbed::VhdSha256Hex(read), Testbed::VhdSha256Hex(content));
    // Compared inside EXPECT_TRUE so that a difference prints one word rather than megabytes of
    // disk data; the hashes above identify the two sides.
    EXPECT_TRUE(read == content);
    Close(disk);
  }
};

TEST_F(ParallelsExtentTest, Generated2xImagesReadBackEqualToTheirContent) {
  struct Case {
    const char *name;
    ParallelsImageSpec spec;
  };
  // With 2048-sector blocks the scattered disk has 5: sector 0 and the pair 2047-2048 touch blocks
  // 0 and 1, 6000-6099 lies in block 2, 9999 in block 4, and block 3 stays empty. In the 63-sector
  // case the first run fills block 0 exactly and the last ends with the disk. The 4097-sector disk
  // has a third block holding a single sector.
  const Case kCases[] = {
      {"empty", Image(Content('e', 4096, {}))},
      {"scattered", Image(Content('s', 10000, {{0, 1}, {2047, 2}, {6000, 100}, {9999, 1}}))},
      {"track-sized blocks", Image(Content('t', 63 * 40, {{0, 63}, {100, 300}, {2500, 20}}), 63)},
      {"partial last block", Image(Content('p', 4097, {{4096, 1}}))},
      {"all present", Image(Pattern('a', 0, 6144))},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteScratch("d.hdd", Testbed::ParallelsBuildImage(c.spec));
    ExpectDisk("d.hdd", c.spec.content);
  }
}

// countsBlocks selects the newer layout, whose table entries are in units of blocks; the same
// entry in the older layout counts sectors.
ParallelsImageSpec BlockUnitImage(const std::string &content, uint32_t blockSectors) {
  ParallelsImageSpec spec = Image(content, blockSectors);
  spec.countsBlocks = true;
  return spec;
}

TEST_F(ParallelsExtentTest, ImagesOfTheNewerMagicReadBackEqualToTheirContent) {
  // Their tables count blocks and their geometry is not the block count: 10243 sectors are 20
  // cylinders of 16 heads over 6 blocks of 2048.
  const std::string kContent = Content('n', 10243, {{0, 8}, {4103, 16}, {10241, 2}});
  struct Case {
    const char *name;
    ParallelsImageSpec spec;
  };
  // The run 4103-4118 shows why the block size matters: it stays within one block of 2048 or of
  // 128 sectors, but with 8-sector blocks it starts on the last sector of block 512 and runs
  // through 513 into 514. The run at 10241 ends with the disk, inside a last block that the disk
  // fills only in part.
  const Case kCases[] = {
      {"1 MiB blocks, partial last block", BlockUnitImage(kContent, 2048)},
      {"64 KiB blocks", BlockUnitImage(kContent, 128)},
      {"blocks smaller than a track", BlockUnitImage(kContent, 8)},
      {"empty, the file one block long", BlockUnitImage(Content('e', 1600, {}), 8)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteScratch("n.img", Testbed::ParallelsBuildImage(c.spec));
    EXPECT_TRUE(Probe("n.img", ParallelsSparseIsParallels2x));
    ExpectDisk("n.img", c.spec.content);
  }
}

TEST_F(ParallelsExtentTest, TheNewerMagicsHeaderIsCheckedAsTheOlderOnes) {
  // A disk size beyond 32 bits is taken whole: 2^32 + 2048 sectors in 4097 blocks of 2^20.
  const uint64_t kSectors = (1ULL << 32) + 2048;
  // A real image of this size is not needed: an 8-sector image supplies a valid header, and the
  // fields that describe the disk are then overwritten.
  std::string image = Testbed::ParallelsBuildImage(BlockUnitImage(Content('b', 8, {}), 8));
  // Room for the 64-byte header, 4097 four-byte entries and 63 more sectors. The bytes resize()
  // adds are zero, so the enlarged table lists its blocks as absent.
  image.resize(64 + 4097 * 4 + 63 * 512);
  SetLE(&image, 24, 4, kSectors / (16 * 32));
  SetLE(&image, 28, 4, 1u << 20);
  // 2^32 / 2^20 gives 4096 blocks, and the remaining 2048 sectors need one more.
  SetLE(&image, 32, 4, 4097);
  // Written eight bytes wide. A reader that took the low four alone would see a disk of 2048
  // sectors.
  SetLE(&image, 36, 8, kSectors);
  WriteScratch("big.img", image);
  EXPECT_TRUE(Probe("big.img", ParallelsSparseIsParallels2x));
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(Load("big.img", &extent), KESTOR_SUCCESS);
  EXPECT_EQ(extent->params.numSectors, kSectors);
  // The last eight sectors lie in block 4096, the table's final entry, so both the sector number
  // and the table index are used at their upper end.
  EXPECT_EQ(ReadExtent(extent, kSectors - 8, 8), std::string(8 * 512, '\0'));

  // A table shorter than the disk is a split image; an entry counts blocks, so block 3 of 2048
  // sectors lies past the end of a file of 4 such blocks.
  std::string good = Testbed::ParallelsBuildImage(BlockUnitImage(Pattern('c', 0, 4096), 2048));
  std::string split = good;
  // The 4096 sectors need two blocks of 2048, and the count now says one.
  SetLE(&split, 32, 4, 1);
  WriteScratch("split.img", split);
  LogLines_Clear();
  EXPECT_FALSE(Probe("split.img", ParallelsSparseIsParallels2x));
  // The number logged as expected comes from the geometry, not from the disk size: 8 cylinders
  // times 16 heads are 128, although two blocks would cover this disk.
  EXPECT_TRUE(LogLines_Mention("Expected blocks =128 numBlocks=1 "));
  std::string beyond = good;
  SetLE(&beyond, 64, 4, 3);
  WriteScratch("beyond.img", beyond);
  // Cleared so that the message looked for below can come only from the load that follows.
  LogLines_Clear();
  EXPECT_EQ(Load("beyond.img", &extent), KESTOR_INVALIDDISK);
  EXPECT_TRUE(LogLines_Mention("blockTable pointing beyond EOF"));
}

TEST_F(ParallelsExtentTest, BundlesReadBackEqualToTheirSnapshots) {
  const uint64_t kSectors = 10000;
  std::string root = Content('r', kSectors, {{0, 100}, {3000, 2000}, {9000, 1000}});
  // A snapshot's content is the complete disk at that point, oldest first, so a later one starts
  // as a copy of its parent and replaces a few runs. Sectors 50-59 overwrite data the root has,
  // while 7000-7099 fill a stretch the root left zero.
  std::string middle = root;
  middle.replace(50 * 512, 10 * 512, Pattern('m', 50, 10));
  middle.replace(7000 * 512, 100 * 512, Pattern('m', 7000, 100));
  std::string newest = middle;
  // Sectors 4095 and 4096 lie on both sides of a block boundary, so two blocks of the newest image
  // change while the rest must come from its ancestors.
  newest.replace(4095 * 512, 2 * 512, Pattern('n', 4095, 2));
  struct Case {
    const char *name;
    ParallelsBundleSpec spec;
  };
  // The second member lists where the storages end, counted from the start of the disk: {6144,
  // 10000} makes one storage of sectors 0-6143 and one of 6144-9999. The change in the newest
  // snapshot falls in the first storage and the middle one's run at 7000 in the second, so the
  // chain has to be followed separately per storage.
  const Case kCases[] = {
      {"one storage", {2048, {kSectors}, {root}, false}},
      {"two storages", {2048, {6144, kSectors}, {root}, false}},
      {"two storages, three snapshots", {2048, {6144, kSectors}, {root, middle, newest}, false}},
      {"plain images", {2048, {6144, kSectors}, {root}, true}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Testbed::ParallelsWriteBundle(Scratch(), c.spec));
    for (uint32_t k = 0; k < c.spec.snapshots.size(); k++) {
      SCOPED_TRACE(k);
      // Any storage's file names the snapshot.
      for (uint32_t s = 0; s < c.spec.storageEnds.size(); s++) {
        // Opening the file of one storage must give the whole disk at snapshot k, not just that
        // storage's sectors.
        ExpectDisk(Testbed::ParallelsImageFile(k, s), c.spec.snapshots[k], OPEN_LOCK | kParents);
      }
    }
  }
}

TEST_F(ParallelsExtentTest, ProbesRecogniseImagesAndBundlesByTheirRules) {
  // 1600 blocks of 63 sectors. The two patches below set 16 heads and 100 cylinders, whose product
  // is also 1600, so the geometry and the block count agree in the first probe.
  std::string image = Testbed::ParallelsBuildImage(Image(Content('x', 1600 * 63, {}), 63));
  SetLE(&image, 20, 4, 16);
  SetLE(&image, 24, 4, 100);
  WriteScratch("good.img", image);
  EXPECT_TRUE(Probe("good.img", ParallelsSparseIsParallels2x));
  // 40 cylinders of 16 heads make 640, which no longer matches 1600 blocks. The probe still
  // accepts the image because 1600 x 63 sectors is exactly the disk size.
  SetLE(&image, 24, 4, 40);  // geometry apart from the blocks, which cover the disk exactly
  WriteScratch("geometry.img", image);
  EXPECT_TRUE(Probe("geometry.img", ParallelsSparseIsParallels2x));
  SetLE(&image, 24, 4, 100);
  // With the geometry back at 1600 the count is one too many: 1601 differs from the geometry, and
  // 1601 x 63 differs from the disk size, so neither rule accepts it.
  SetLE(&image, 32, 4, 1601);
  WriteScratch("split.img", image);
  LogLines_Clear();
  EXPECT_FALSE(Probe("split.img", ParallelsSparseIsParallels2x));
  EXPECT_EQ(LogLines_Count("KESTOR-PARALLELSSPARSE: Parallels 2.x sparse disk seems to be split. "
                           "Expected blocks =1600 numBlocks=1601 \n"),
            1);
  image.replace(0, 7, "Without");
  image[7] = 'f';  // the magic differs in case
  WriteScratch("magic.img", image);
  EXPECT_FALSE(Probe("magic.img", ParallelsSparseIsParallels2x));

  // The file holds no Parallels header, so the answer rests on the name and on the file being
  // there: the lower-case extension passes, the upper-case one and the missing file do not.
  WriteScratch("flat.hdd", std::string(4096, 'f'));
  WriteScratch("upper.HDD", std::string(4096, 'f'));
  EXPECT_TRUE(ParallelsHasHddExtension(Path("flat.hdd").c_str()));
  EXPECT_FALSE(ParallelsHasHddExtension(Path("upper.HDD").c_str()));
  EXPECT_FALSE(ParallelsHasHddExtension(Path("missing.hdd").c_str()));

  WriteScratch("alone.hds", image);
  EXPECT_FALSE(ParallelsIsBundle3x(Path("alone.hds").c_str()));
  // The descriptor's presence beside the .hds file is what turns the answer; its text here
  // describes no disk.
  WriteScratch("DiskDescriptor.xml", "<x/>");
  EXPECT_TRUE(ParallelsIsBundle3x(Path("alone.hds").c_str()));
  // The descriptor is now in the directory, so the case of the extension is what decides.
  WriteScratch("upper.HDS", image);
  EXPECT_FALSE(ParallelsIsBundle3x(Path("upper.HDS").c_str()));
}

TEST_F(ParallelsExtentTest, BlocksAreLookedUpAfterTheBlockOffset) {
  // Block 0 holds p-sectors 0..2047, block 1 is absent: with offset 63, extent sector 1984 is
  // the last of block 0 and 1985 begins block 1.
  std::string content = Content('o', 4096, {{0, 2048}});
  WriteScratch("o.hds", Testbed::ParallelsBuildImage(Image(content)));
  ExtentHeader *extent = nullptr;
  // The offset takes 63 sectors off the front of the image, which leaves 4033 for the extent.
  ASSERT_EQ(Load("o.hds", &extent, 4096 - 63, 63), KESTOR_SUCCESS);
  // Extent sectors 1980-1989 are image sectors 2043-2052, so one read takes five sectors from
  // block 0 and five zero sectors from the absent block 1.
  EXPECT_EQ(ReadExtent(extent, 1980, 10), content.substr((1980 + 63) * 512, 10 * 512));
  EXPECT_EQ(ReadExtent(extent, 1985, 1), std::string(512, '\0'));
  // Without the offset this would return the image's first sector instead of its 64th.
  EXPECT_EQ(ReadExtent(extent, 0, 1), content.substr(63 * 512, 512));
}

TEST_F(ParallelsExtentTest, LookupsStayInsideTheTable) {
  // A disk size of 3000 sectors over a table of one block: what lies past the table fails.
  std::string content = Content('t', 2048, {{0, 2048}});
  std::string image = Testbed::ParallelsBuildImage(Image(content));
  // The header's size and its table now disagree. The load accepts this and keeps the size of
  // 3000; the table's limit is enforced when a block is looked up.
  SetLE(&image, 36, 4, 3000);
  WriteScratch("short.hds", image);
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(Load("short.hds", &extent), KESTOR_SUCCESS);
  EXPECT_EQ(extent->params.numSectors, 3000u);
  EXPECT_EQ(ReadExtent(extent, 2040, 8), content.substr(2040 * 512));
  ReadExtent(extent, 2048, 8, KESTOR_INVAL);
  // Sectors 2040-2055 begin in the listed block and end beyond it. The read fails as a whole
  // instead of returning the first eight sectors as a success.
  ReadExtent(extent, 2040, 16, KESTOR_INVAL);

  // Sectors that end inside a block the table does not list raise the count by one; that entry
  // is read from behind the table, absent here.
  WriteScratch("one.hds", Testbed::ParallelsBuildImage(Image(content)));
  // 2148 sectors reach 100 sectors into block 1, while the table lists block 0 alone, so the count
  // becomes 2.
  ASSERT_EQ(Load("one.hds", &extent, 2048 + 100), KESTOR_SUCCESS);
  // Eight sectors come from block 0 and 100 from the added entry, which is zero in this file and
  // therefore reads as zeros.
  EXPECT_EQ(ReadExtent(extent, 2040, 108),
            content.substr(2040 * 512) + std::string(100 * 512, '\0'));
  // Sector 4096 would be block 2: raising the count by one opens one further block and no more.
  ReadExtent(extent, 4096, 1, KESTOR_INVAL);
}

TEST_F(ParallelsExtentTest, DamagedImagesAreRefusedWithTheirCodes) {
  // The three blocks are all present, so each table entry that a case damages was a real one.
  const std::string good = Testbed::ParallelsBuildImage(Image(Content('d', 6144, {{0, 6144}})));
  struct Case {
    const char *name;
    size_t at;
    size_t width;
    uint64_t value;
    // The truncation is applied after the patch; a case with width 0 patches nothing and tests the
    // length alone.
    size_t truncate; /* 0: keep the length */
    const char *logged;
  };
  // The magic case changes only a letter's case. 0x40000000 entries of four bytes make 2^32 bytes,
  // a product that would wrap to 0 in 32 bits, so the table size has to be computed wider. An
  // entry of 12288 sectors points 6 MiB into a file with 3 MiB of data, and 40 bytes cut the
  // 64-byte header short.
  const Case kCases[] = {
      {"magic", 0, 1, 'w', 0, "Failed to load header."},
      {"block size 0", 28, 4, 0, 0, "Failed to load header."},
      {"table past the end", 32, 4, 0x40000000, 0, "ParallelsSparseCacheBlockTable Failed."},
      {"entry past the end", 64 + 4, 4, 0x7FFFFFF0, 0, "blockTable pointing beyond EOF"},
      {"block past the end", 64, 4, 6144 * 2, 0, "blockTable pointing beyond EOF"},
      {"shorter than the header", 0, 0, 0, 40, "Failed to load header."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string image = good;
    if (c.width > 0) {
      SetLE(&image, c.at, c.width, c.value);
    }
    if (c.truncate > 0) {
      image.resize(c.truncate);
    }
    WriteScratch("bad.hds", image);
    // Messages of the previous case would otherwise satisfy the check, as several cases share the
    // same text.
    LogLines_Clear();
    ExtentHeader *extent = nullptr;
    EXPECT_EQ(Load("bad.hds", &extent), KESTOR_INVALIDDISK);
    // A refused image must leave the caller's pointer alone, so that no half-built extent is
    // handed out.
    EXPECT_EQ(extent, nullptr);
    EXPECT_TRUE(LogLines_Mention(c.logged)) << ::testing::PrintToString(LogLines_All());
  }
  ExtentHeader *extent = nullptr;
  EXPECT_NE(Load("missing.hds", &extent), KESTOR_SUCCESS);
}

TEST_F(ParallelsExtentTest, TheInformationSlotsDescribeTheImage) {
  // The disk has 16 blocks. The first run lies in block 0 and the second in block 2 (sectors
  // 4096-6143), so two are present.
  std::string content = Content('i', 16 * 2048, {{0, 10}, {5000, 10}});
  WriteScratch("i.hdd", Testbed::ParallelsBuildImage(Image(content)));
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(Load("i.hdd", &extent), KESTOR_SUCCESS);
  LegacyInfo *info = nullptr;
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  // An image loaded by itself is a set of one member with index 0 until SetLegacyInfo says
  // otherwise.
  EXPECT_EQ(info->members, 1u);
  EXPECT_EQ(info->memberIndex, 0u);
  EXPECT_EQ(info->capacity, 16u * 2048);
  EXPECT_FALSE(info->hasParent);
  EXPECT_EQ(info->parentCidOrCylinders, 1u);
  EXPECT_EQ(info->heads, 16u);
  EXPECT_EQ(info->sectors, 63u);
  KestorFreeLegacyInfo(info);

  ExtentSizes sizes = {};
  ASSERT_EQ(extent->interface->GetSizes(extent, &sizes), KESTOR_SUCCESS);
  // Counts the two present blocks in full, 2 MiB, without the header or table.
  EXPECT_EQ(sizes.sizes[0], 2u * 2048 * 512);

  BitVector *chunks = BitVector_MustAlloc(16 * 2048 / 128);
  ASSERT_EQ(extent->interface->GetAllocatedChunks(extent, 128, 0, 16 * 2048, 0, nullptr, chunks),
            KESTOR_SUCCESS);
  // Allocation is known per block: one block is 2048 / 128 = 16 chunks, and the ten written
  // sectors make the whole of it count.
  EXPECT_EQ(BitVector_CountSet(chunks), 2u * 16);
  // A range of 128 sectors starting at sector 128 lies inside block 0, and the slot declines it.
  EXPECT_EQ(extent->interface->GetAllocatedChunks(extent, 128, 128, 128, 0, nullptr, chunks),
            KESTOR_NOTSUPPORTED);
  BitVector_Free(chunks);

  // The extent only reads, whether the block is present or not.
  EXPECT_EQ(WriteExtent(extent, 0, std::string(512, 'w')), KESTOR_RDONLY);
  // Sector 2048 is in block 1, which is absent; a write there must not allocate it.
  EXPECT_EQ(WriteExtent(extent, 2048, std::string(512, 'w')), KESTOR_RDONLY);
  EXPECT_EQ(ReadExtent(extent, 0, 10), content.substr(0, 10 * 512));
}

TEST_F(ParallelsExtentTest, ABundleImageReportsThePiecesAndParentItWasGiven) {
  // Two storages of 32768 sectors each; the test loads the second.
  ParallelsBundleSpec spec = {2048, {16 * 2048, 32 * 2048}, {Pattern('b', 0, 32 * 2048)}, false};
  ASSERT_TRUE(Testbed::ParallelsWriteBundle(Scratch(), spec));
  struct Case {
    const char *name;
    LegacyInfo given;
    bool hasParent;
    uint32_t cylinders; /* reported without a parent */
    uint32_t sectors;
  };
  char parent[] = "harddisk.s1.hds";
  // The first two members are the number of pieces and the index of this one. The final number is
  // the one expected back as `sectors`: 32 for the root, 0 for the child.
  const Case kCases[] = {
      {"root", {2, 1, 0, 0, 0, 0, 0, 0, false, 0, 0, nullptr, 32}, false, 1, 32},
      {"child", {2, 1, 0, 0, 0, 0, 0, 0, true, 0, 0, parent, 0}, true, 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ExtentHeader *extent = nullptr;
    ASSERT_EQ(Load(Testbed::ParallelsImageFile(0, 1), &extent, 16 * 2048), KESTOR_SUCCESS);
    // A piece cannot tell from its own file how many others there are or who its parent is, so the
    // opener hands this over after the load.
    ASSERT_EQ(extent->interface->SetLegacyInfo(extent, &c.given), KESTOR_SUCCESS);
    LegacyInfo *info = nullptr;
    ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
    EXPECT_EQ(info->members, 2u);
    EXPECT_EQ(info->memberIndex, 1u);
    // The given record has 0 here; the capacity reported is the extent's own size.
    EXPECT_EQ(info->capacity, 16u * 2048);
    EXPECT_EQ(info->hasParent, c.hasParent);
    // A root has no parent name, and the null pointer must not reach the std::string constructor.
    EXPECT_EQ(info->parentName != nullptr ? std::string(info->parentName) : "",
              c.hasParent ? parent : "");
    EXPECT_EQ(info->parentCidOrCylinders, c.cylinders);
    EXPECT_EQ(info->sectors, c.sectors);
    KestorFreeLegacyInfo(info);
    EXPECT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
  }
}

TEST_F(ParallelsExtentTest, QemuImgReadsTheGenerated2xImagesEqualToTheirContent) {
  VHD_NEED_QEMU_IMG();
  // Both magics, whole and partial last blocks, and blocks of 2048, 63 and 8 sectors: agreement by
  // an independent reader shows that the generator and the library do not merely share a mistake.
  const ParallelsImageSpec kSpecs[] = {
      Image(Content('q', 10000, {{0, 1}, {2047, 2}, {6000, 100}, {9999, 1}})),
      Image(Content('q', 63 * 40, {{0, 63}, {100, 300}}), 63),
      Image(Content('q', 4097, {{4096, 1}})),
      BlockUnitImage(Content('q', 10243, {{0, 8}, {4103, 16}, {10241, 2}}), 2048),
      BlockUnitImage(Content('q', 10243, {{0, 8}, {4103, 16}, {10241, 2}}), 8),
  };
  for (const ParallelsImageSpec &spec : kSpecs) {
    WriteScratch("q.hdd", Testbed::ParallelsBuildImage(spec));
    ASSERT_EQ(VhdRun("qemu-img convert -f parallels -O raw " + HostPath("q.hdd") + " " +
                     HostPath("q.raw")),
              0);
    std::string raw = ReadScratch("q.raw");
    // The hash also covers the length, so padding a partial last block out to its full size would
    // be noticed.
    EXPECT_EQ(Testbed::VhdSha256Hex(raw), Testbed::VhdSha256Hex(spec.content));
  }
}

TEST_F(ParallelsExtentTest, ImagesQemuImgWritesReadBackEqualToTheirSource) {
  VHD_NEED_QEMU_IMG();
  const std::string kSource = Content('g', 10243, {{0, 8}, {4103, 16}, {10241, 2}});
  WriteScratch("g.raw", kSource);
  struct Case {
    const char *name;
    const char *options;
    const char *file;
  };
  const Case kCases[] = {
      {"default cluster", "", "g.hdd"},
      {"64 KiB clusters", "-o cluster_size=64k", "g.hdd"},
      {"4 KiB clusters", "-o cluster_size=4k", "g.hdd"},
      {"another name", "", "g.img"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(VhdRun(std::string("qemu-img convert -f raw -O parallels ") + c.options + " " +
                     HostPath("g.raw") + " " + HostPath(c.file)),
              0);
    // The probe goes by the header: g.img is accepted just like the .hdd names.
    EXPECT_TRUE(Probe(c.file, ParallelsSparseIsParallels2x));
    ExpectDisk(c.file, kSource);
  }
  // 3000 KiB are 6000 sectors. Nothing was written to this image, so the whole disk has to read as
  // zeros.
  ASSERT_EQ(VhdRun("qemu-img create -f parallels " + HostPath("e.hdd") + " 3000K"), 0);
  ExpectDisk("e.hdd", std::string(6000 * 512, '\0'));
}

}  // namespace

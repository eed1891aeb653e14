/* Fixed VHD extents: images of the testbed and of qemu-img read back through the disk library,
 * writes that leave the footer intact, the footer's position rules, damaged footers, the CHS
 * rule against the testbed's own reading of the published one. */
#include <gtest/gtest.h>

#include <string>

#include "kestor/descriptorProbeFormats.h"
#include "kestor/legacyInfo.h"
#include "kestor/vhdExtentInt.h"
#include "vhdSupport.h"

namespace {

using Testbed::VhdImageSpec;

class VpcFlatExtentTest : public VhdDiskTest {};

// The file must be exactly the content plus its footer: 2048 sectors give 1048576 + 512 bytes, the
// short footer 1048576 + 511, and the odd size 777 * 512 + 512 = 398336. The capacity in the info
// must leave the footer out.
TEST_F(VpcFlatExtentTest, GeneratedFixedImagesReadBackEqualToTheirContent) {
  struct Case {
    const char *name;
    uint64_t sectors;
    bool shortFooter;
  };
  const Case kCases[] = {
      {"one-mib", 2048, false}, {"short-footer", 2048, true}, {"odd", 777, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    VhdImageSpec spec;
    spec.diskType = Testbed::kVhdFixed;
    spec.content = VhdContent('f', c.sectors);
    spec.shortFooter = c.shortFooter;
    std::string name = std::string(c.name) + ".vhd";
    WriteImage(name, spec);
    EXPECT_EQ(FileSize(name), c.sectors * 512 + (c.shortFooter ? 511 : 512));
    KestorHandle *disk = Open(name);
    ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
    KestorInfo *info = nullptr;
    ASSERT_EQ(Kestor_GetInfo(disk, &info), KESTOR_SUCCESS);
    EXPECT_EQ(info->capacity, c.sectors);
    Kestor_FreeInfo(info);
    std::string read = ReadDisk(disk, 0, c.sectors);
    // Comparing digests keeps a mismatch down to two short hex strings in the test output.
    EXPECT_EQ(Testbed::VhdSha256Hex(read), Testbed::VhdSha256Hex(spec.content));
    Close(disk);
  }
}

TEST_F(VpcFlatExtentTest, WritesLandInTheDataAreaAndLeaveTheFooterIntact) {
  VhdImageSpec spec;
  spec.diskType = Testbed::kVhdFixed;
  spec.content = VhdContent('f', 2048);
  WriteImage("w.vhd", spec);
  // Everything behind the 2048 data sectors is the footer, kept here as raw bytes for the
  // comparison after the writes.
  std::string footer = ReadScratch("w.vhd").substr(2048 * 512);
  KestorHandle *disk = Open("w.vhd");
  ASSERT_NE(disk, nullptr);
  // Sectors 2040 to 2047 are the last of the data area, so a write that ran one sector too far
  // would land in the footer and show in the comparison below.
  std::string data = Pattern('w', 2040, 8);
  ASSERT_EQ(WriteDisk(disk, 2040, data), KESTOR_SUCCESS);
  ASSERT_EQ(WriteDisk(disk, 0, Pattern('w', 0, 3)), KESTOR_SUCCESS);
  // Closing comes first because the checks below read the host file itself, not the open disk.
  Close(disk);
  std::string expected = spec.content;
  expected.replace(2040 * 512, data.size(), data);
  expected.replace(0, 3 * 512, Pattern('w', 0, 3));
  Testbed::VhdLayout layout = Layout("w.vhd");
  EXPECT_EQ(layout.content, expected);
  EXPECT_EQ(ReadScratch("w.vhd").substr(2048 * 512), footer);
  disk = Open("w.vhd", OPEN_LOCK | OPEN_RDONLY);
  EXPECT_EQ(ReadDisk(disk, 0, 2048), expected);
}

/* The footer as the reader sees it, changed by `edit` and stored again with its checksum. */
std::string EditFooter(std::string file, void (*edit)(std::string *footer), bool fixChecksum) {
  // A file length that is a multiple of 512 ends in a full footer; otherwise the footer is the
  // 511-byte form. This holds because the data area is made of whole sectors.
  size_t at = file.size() % 512 == 0 ? file.size() - 512 : file.size() - 511;
  std::string footer = file.substr(at);
  // A 511-byte footer gets its missing last byte as zero, so `edit` and the sum can work on 512
  // bytes in both forms.
  footer.resize(512, '\0');
  edit(&footer);
  if (fixChecksum) {
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; i++) {
      // The checksum's own four bytes, 64 to 67, count as zero in the sum.
      sum += i >= 64 && i < 68 ? 0 : static_cast<uint8_t>(footer[i]);
    }
    // The stored value is the one's complement of the byte sum, most significant byte first: i = 0
    // takes bits 24 to 31.
    sum = ~sum;
    for (int i = 0; i < 4; i++) {
      footer[64 + i] = static_cast<char>(sum >> (24 - 8 * i));
    }
  }
  // Just as many bytes go back as were taken, so the file keeps its length and a short footer
  // stays short.
  file.replace(at, file.size() - at, footer.substr(0, file.size() - at));
  return file;
}

TEST_F(VpcFlatExtentTest, DamagedFootersAreRefusedAndAWrongChecksumStillOpens) {
  VhdImageSpec spec;
  spec.diskType = Testbed::kVhdFixed;
  spec.content = VhdContent('f', 64);
  const std::string good = Testbed::VhdBuildImage(spec);
  struct Case {
    const char *name;
    std::string file;
    // What the probe must answer. It is kept apart from `open` because the two can differ: a
    // footer with too large a capacity is still recognised as a fixed VHD, and the open then
    // refuses it.
    bool isFixed;
    KestorError open;
  };
  // Each edit touches one footer field: the cookie at 0, the capacity at 48, the disk type at 60
  // or the checksum at 64. The edits that expect a refusal repair the checksum, so the edited
  // field is the sole difference. The capacity of 65 * 512 = 33280 bytes equals the whole file, 64
  // data sectors and the footer, and so reaches over the footer.
  const Case kCases[] = {
      {"good", good, true, KESTOR_SUCCESS},
      {"wrong checksum",
       EditFooter(
           good, [](std::string *f) { (*f)[64] ^= 0x55; }, false),
       true, KESTOR_SUCCESS},
      {"dynamic type",
       EditFooter(
           good, [](std::string *f) { SetBE(f, 60, 4, 3); }, true),
       false, KESTOR_INVALIDDISK},
      {"no cookie",
       EditFooter(
           good, [](std::string *f) { (*f)[0] = 'C'; }, true),
       false, KESTOR_INVALIDDISK},
      {"capacity past the footer",
       EditFooter(
           good, [](std::string *f) { SetBE(f, 48, 8, 65 * 512); }, true),
       true, KESTOR_INVALIDDISK},
      {"shorter than a footer", good.substr(0, 511), false, KESTOR_INVAL},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteScratch("d.vhd", c.file);
    EXPECT_EQ(Probe("d.vhd", VpcFlatExtentIsVpcFlat), c.isFixed);
    ExtentHeader *extent = nullptr;
    KestorError error = OpenExtent(EXTENT_TYPE_VPCFLAT, "d.vhd", &extent);
    EXPECT_EQ(error, c.open);
    if (error == KESTOR_SUCCESS) {
      EXPECT_EQ(extent->params.numSectors, 64u);
      EXPECT_EQ(ReadExtent(extent, 0, 64), spec.content);
      EXPECT_EQ(CloseExtent(extent), KESTOR_SUCCESS);
    } else if (c.open == KESTOR_INVALIDDISK) {
      // A refused footer must be logged exactly once. The file that is too short for a footer
      // fails with another code and is not held to this.
      EXPECT_EQ(LogLines_Count("KESTOR-VPCFLAT: \""), 1);
    }
    // The log is emptied so that the count of one holds for each case by itself.
    LogLines_Clear();
  }
}

TEST_F(VpcFlatExtentTest, TheCHSRuleIsThePublishedOne) {
  struct Case {
    uint64_t sectors;
    uint32_t cylinders, heads, perTrack;
  };
  // The cases sit on the edges of the rule. 2048 sectors: 2048 / 17 = 120 tracks, over 4 heads 30
  // cylinders, which covers 2040 sectors, so the geometry may be smaller than the disk. 65535 * 16
  // * 63 is the first size with 255 sectors per track, and one sector above 65535 * 16 * 255 is
  // cut to the largest geometry.
  const Case kCases[] = {
      {4194304, 4161, 16, 63},
      {65535ULL * 16 * 255 + 1, 65535, 16, 255},
      {65535ULL * 16 * 63, 16191, 16, 255},
      {2048, 30, 4, 17},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.sectors);
    uint32_t cylinders = 0, heads = 0, perTrack = 0;
    VhdComputeCHS(c.sectors, &cylinders, &heads, &perTrack);
    EXPECT_EQ(cylinders, c.cylinders);
    EXPECT_EQ(heads, c.heads);
    EXPECT_EQ(perTrack, c.perTrack);
  }
  // Across the whole range of each branch, the testbed's reading of the rule agrees.
  for (uint64_t sectors = 1; sectors < 70000000; sectors = sectors * 3 / 2 + 7) {
    SCOPED_TRACE(sectors);
    uint32_t cylinders = 0, heads = 0, perTrack = 0;
    VhdComputeCHS(sectors, &cylinders, &heads, &perTrack);
    // The three values are packed as the footer stores them, cylinders in the upper 16 bits, then
    // a byte each for heads and sectors per track: 30, 4, 17 become 0x001E0411.
    EXPECT_EQ(cylinders << 16 | heads << 8 | perTrack, Testbed::VhdGeometry(sectors));
  }
}

TEST_F(VpcFlatExtentTest, LegacyInfoIsOneRootMemberWithTheCHSGeometry) {
  VhdImageSpec spec;
  spec.diskType = Testbed::kVhdFixed;
  spec.content = VhdContent('f', 4096);
  WriteImage("g.vhd", spec);
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenExtent(EXTENT_TYPE_VPCFLAT, "g.vhd", &extent), KESTOR_SUCCESS);
  LegacyInfo *info = nullptr;
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->members, 1u);
  EXPECT_EQ(info->memberIndex, 0u);
  EXPECT_EQ(info->capacity, 4096u);
  EXPECT_FALSE(info->hasParent);
  // With no parent, `parentCidOrCylinders` carries the cylinders. For 4096 sectors the geometry is
  // 60, 4, 17.
  EXPECT_EQ(info->parentCidOrCylinders << 16 | info->heads << 8 | info->sectors,
            Testbed::VhdGeometry(4096));
  KestorFreeLegacyInfo(info);
  ExtentSizes sizes = {};
  ASSERT_EQ(extent->interface->GetSizes(extent, &sizes), KESTOR_SUCCESS);
  // The first size is the data area alone, 2097152 bytes; the second is the whole file with its
  // 512-byte footer.
  EXPECT_EQ(sizes.sizes[0], 4096u * 512);
  EXPECT_EQ(sizes.sizes[1], 4096u * 512 + 512);
}

TEST_F(VpcFlatExtentTest, QemuImgFixedImagesOpenAndReadEqual) {
  VHD_NEED_QEMU_IMG();
  std::string content = VhdContent('q', 8192);
  WriteScratch("raw.img", content);
  // With force_size=on qemu-img keeps the exact size instead of rounding it to a CHS geometry, so
  // the capacity stays at 8192 sectors.
  ASSERT_EQ(VhdRun("qemu-img convert -f raw -O vpc -o subformat=fixed,force_size=on " +
                   HostPath("raw.img") + " " + HostPath("q.vhd")),
            0);
  KestorHandle *disk = Open("q.vhd");
  ASSERT_NE(disk, nullptr) << ::testing::PrintToString(LogLines_All());
  EXPECT_EQ(ReadDisk(disk, 0, 8192), content);
  std::string change = Pattern('z', 100, 4);
  ASSERT_EQ(WriteDisk(disk, 100, change), KESTOR_SUCCESS);
  // The disk is closed before qemu-img opens the same file, so the comparison sees finished
  // writes.
  Close(disk);
  content.replace(100 * 512, change.size(), change);
  WriteScratch("expected.img", content);
  // qemu-img compare exits with 0 when both images hold the same content.
  EXPECT_EQ(VhdRun("qemu-img compare -f vpc -F raw " + HostPath("q.vhd") + " " +
                   HostPath("expected.img")),
            0);
}

}  // namespace

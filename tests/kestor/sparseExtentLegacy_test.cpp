/* Files with the legacy copy-on-write header: creation of both header kinds field by field, the
 * open's rules and the length rule, reads and writes, the legacy information slots, the
 * consistency words, the kind that allocates at freeSector, and the legacy check and repair. */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "recordingIOManager.h"
#include "sparseExtentSupport.h"
#include "kestor/extentCheck.h"
#include "kestor/kestorMisc.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyInfo.h"
#include "kestor/sparseExtentInt.h"
#include "testbed/sparseDisk.h"

namespace {

/* Byte offsets of the legacy header's fields, as the format gives them. */
enum : size_t {
  kMagic = 0,
  kVersion = 4,
  kFlags = 8,
  kNumSectors = 12,
  kGrainSize = 16,
  kRootOffset = 20,
  kNumRootEntries = 24,
  kFreeSector = 28,
  // In a root these twelve bytes hold the file's own geometry. A child's parent file name starts
  // at the same offset 32, so the ROOT flag decides which reading applies.
  kCylinders = 32,
  kHeads = 36,
  kSectors = 40,
  // The child's view of offset 32: 1024 bytes of name, ending exactly where kParentGeneration
  // starts at 1056, so a name that fills its field has no terminating NUL.
  kParentFileName = 32,
  kParentGeneration = 1056,
  kGeneration = 1060,
  kName = 1064,
  kDescription = 1124,
  // Equal to kGeneration in a file whose last check was clean; a writable open that finds damage
  // moves it off that value and sets COWD_FLAG_INCONSISTENT.
  kSavedGeneration = 1636,
  kDriveType = 1640,
  kDiskNum = 1648,
  kNumDisks = 1652,
  // Geometry of the whole disk, kept apart from the file's own at 32-40. The BIG root of these
  // tests has 8 x 16 x 63 here and 8192 x 1 x 1 there.
  kTotalCylinders = 1656,
  kTotalHeads = 1660,
  kTotalSectors = 1664,
  kTotalCapacity = 1668,
  kSequenceNumber = 1672,
  kSingleCOWDiskSize = 1676,
  kVirtualHWVersion = 1680,
  kToolsVersion = 1684,
};

// Takes the field's full width first and cuts at the first NUL after that, so a field without a
// NUL comes back whole and the search cannot run on into the next field.
std::string Text(const std::string &file, size_t offset, size_t width) {
  std::string field = file.substr(offset, width);
  return field.substr(0, field.find('\0'));
}

/* A legacy-only root file made here byte by byte: ROOT, not BIG, geometry C x 1 x 1, grain 8,
 * the directory at 4 and `tables` preallocated tables of 512 entries behind it. */
std::string HandMadeRoot(uint32_t sectors, uint32_t grain = 8) {
  // One directory entry covers a table of 512 grains, rounded up: with grain 8 that is 4096
  // sectors, so 4096 sectors need 1 entry, 4097 need 2 and 0 need none.
  uint32_t entries = (sectors + 512 * grain - 1) / (512 * grain);
  uint32_t dirSectors = (entries * 4 + 511) / 512;
  // Header of 4 sectors, the directory, then 4 sectors for each table (512 entries of 4 bytes).
  // For 4096 sectors this gives 4 + 1 + 4 = 9, which is also the first sector free for grains.
  uint32_t end = 4 + dirSectors + entries * 4;
  std::string file(static_cast<size_t>(end) * 512, '\0');
  file.replace(0, 4, "COWD");
  PutField(&file, kVersion, 4, 1);
  PutField(&file, kFlags, 4, COWD_FLAG_ROOT | COWD_FLAG_CHECKCAPABLE);
  PutField(&file, kNumSectors, 4, sectors);
  PutField(&file, kGrainSize, 4, grain);
  PutField(&file, kRootOffset, 4, 4);
  PutField(&file, kNumRootEntries, 4, entries);
  PutField(&file, kFreeSector, 4, end);
  // The product of the three geometry fields has to equal kNumSectors, or the check reports a
  // capacity/geometry mismatch; C x 1 x 1 meets this for whatever size is asked.
  PutField(&file, kCylinders, 4, sectors);
  PutField(&file, kHeads, 4, 1);
  PutField(&file, kSectors, 4, 1);
  // Both generations start equal and the INCONSISTENT flag is clear, the state of a file that
  // needs no attention. Tests that expect 8 or 7 in the saved word count from this value.
  PutField(&file, kGeneration, 4, 7);
  PutField(&file, kSavedGeneration, 4, 7);
  file.replace(kName, 7, "nothing");
  file.replace(kDescription, 7, "nothing");
  file.replace(kDriveType, 3, "ide");
  for (uint32_t i = 0; i < entries; i++) {
    // Tables lie back to back behind the directory: with three entries they start at sectors 5, 9
    // and 13. Their own entries stay zero, so no grain is allocated.
    PutField(&file, 4 * 512 + i * 4, 4, 4 + dirSectors + i * 4);
  }
  return file;
}

// Adds to the sparse extent fixture the ways in which legacy files are made, opened by their
// descriptor line and checked.
class SparseLegacyTest : public SparseExtentTest {
 protected:
  // Kind 2 writes the legacy header alone, kind 3 puts a sparse header and an optional descriptor
  // area behind it. The capacity passed here sizes a root; a child is sized by cowd.capacity.
  KestorError CreateLegacy(const std::string &name, uint32_t kind, const CowdCreateParams &cowd,
                           uint64_t capacity = 8192, uint64_t descriptorSize = 0) {
    return CreateLegacyFile(Path(name), kind, cowd, capacity, descriptorSize);
  }
  // Opens by an extent line instead of a bare name, which lets a test add the word that selects
  // the kind and give the extent's first sector on the disk, on which the length rule depends.
  KestorError OpenLine(const std::string &line, ExtentHeader **extent, uint32_t flags = 0,
                       uint64_t firstSector = 0) {
    ExtentOpenParams params = {flags, 2, firstSector, 0, EXTENT_TYPE_SPARSE};
    KestorError error =
        Sparse()->Open(&params, line.c_str(), WinScratch().c_str(), 16, nullptr, extent);
    if (error == KESTOR_SUCCESS) {
      // Only an extent that did open is entered in the fixture's list.
      open_.push_back(*extent);
    }
    return error;
  }
  // Returns null for a clean file, otherwise a result that outlives the closed extent and that the
  // caller hands to FreeCheckResult. The open uses OPEN_NOIO because an ordinary open refuses a
  // damaged file before Check could be called.
  ExtentCheckResult *CheckFile(const std::string &name) {
    ExtentHeader *extent = MustOpen(name, OPEN_NOIO);
    // Drops what the open logged, so that lines searched for afterwards do not stem from it.
    LogLines_Clear();
    ExtentCheckResult *found = nullptr;
    EXPECT_EQ(extent->interface->Check(extent, nullptr, &found), KESTOR_SUCCESS);
    EXPECT_EQ(Close(extent), KESTOR_SUCCESS);
    return found;
  }
  static CowdCreateParams Root() { return LegacyRootParams(); }
  /* The closed file reads back what the tests of both header kinds write, and checks clean. */
  void ExpectWrittenAndClean(const char *name) {
    ExtentHeader *extent = MustOpen(name, OPEN_RDONLY);
    EXPECT_EQ(Read(extent, 100, 300), Pattern(300 * 512, 4));
    EXPECT_EQ(Read(extent, 8000, 1), Pattern(512, 5));
    // With grain 128, sectors 0-99 share disk grain 0 with the data written from 100 on. Reading
    // them shows that the unwritten part of a newly allocated grain is zero.
    EXPECT_EQ(Read(extent, 0, 100), std::string(100 * 512, '\0'));
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    EXPECT_EQ(CheckFile(name), nullptr) << ::testing::PrintToString(LogLines_All());
  }
};

// Pins the on-disk bytes of a new root, so a change in the layout or in a default shows up here as
// the offset of the field that moved.
TEST_F(SparseLegacyTest, ALegacyRootIsCreatedFieldByField) {
  ASSERT_EQ(CreateLegacy("root.sprx", 2, Root()), KESTOR_SUCCESS);
  std::string file = ReadScratch("root.sprx");
  // Header, one directory sector, one table of 4 sectors; no rounding to the grain.
  ASSERT_EQ(file.size(), 9u * 512);
  // One 4-byte field and the number it must hold; the offset also serves as the trace text when a
  // comparison fails.
  struct Expect {
    size_t offset;
    uint64_t value;
  };
  const Expect kFields[] = {
      {kMagic, 0x44574F43},
      {kVersion, 3},
      {kFlags, 27},
      {kNumSectors, 8192},
      {kGrainSize, 128},
      {kRootOffset, 4},
      {kNumRootEntries, 1},
      {kFreeSector, 9},
      {kCylinders, 8192},
      {kHeads, 1},
      {kSectors, 1},
      {kGeneration, 0x1234},
      {kSavedGeneration, 0x1234},
      {kDiskNum, 0},
      {kNumDisks, 1},
      {kTotalCylinders, 8},
      {kTotalHeads, 16},
      {kTotalSectors, 63},
      {kTotalCapacity, 8192},
      {kSequenceNumber, 0},
      {kSingleCOWDiskSize, 0x3FF800},
      {kVirtualHWVersion, 2},
      {kToolsVersion, 5},
      {4 * 512, 5},  // the directory's entry points at the table behind it
  };
  for (const Expect &e : kFields) {
    SCOPED_TRACE(e.offset);
    EXPECT_EQ(Field(file, e.offset, 4), e.value);
  }
  EXPECT_EQ(file.substr(0, 4), "COWD");
  EXPECT_EQ(Text(file, kDriveType, 8), "scsi");
  EXPECT_EQ(Text(file, kName, 60), "nothing");
  // The fields end at 1688 and the header is 2048 bytes long; the 360 bytes between must be
  // written as zeros.
  EXPECT_EQ(file.substr(1688, 360), std::string(360, '\0'));
  // Sectors 5-8 are the only table. All its entries are zero because a new file has no grains.
  EXPECT_EQ(file.substr(5 * 512), std::string(4 * 512, '\0'));
}

TEST_F(SparseLegacyTest, ALegacyChildNamesItsParentAndSizesItsMapsByItsOwnCapacity) {
  CowdCreateParams cowd = {};
  cowd.driveType = "ide";
  cowd.capacity = 70000;  // two tables of grain 128
  cowd.parentFileName = "base.sprx";
  cowd.parentGeneration = 0x99;
  cowd.generation = 3;
  cowd.virtualHWVersion = 4;
  // The capacity argument of 1000 is there to be ignored: the header must say 70000. A table of
  // grain 128 covers 65536 sectors, so 70000 takes two where 1000 would take one.
  ASSERT_EQ(CreateLegacy("child.sprx", 2, cowd, 1000), KESTOR_SUCCESS);
  std::string file = ReadScratch("child.sprx");
  // The root's 27 less the ROOT bit, whose value is 1.
  EXPECT_EQ(Field(file, kFlags, 4), 26u);
  EXPECT_EQ(Field(file, kNumSectors, 4), 70000u);
  EXPECT_EQ(Field(file, kNumRootEntries, 4), 2u);
  EXPECT_EQ(Text(file, kParentFileName, 1024), "base.sprx");
  EXPECT_EQ(Field(file, kParentGeneration, 4), 0x99u);
  EXPECT_EQ(Field(file, kVirtualHWVersion, 4), 4u);
  // Four header sectors, one of directory and two tables of 4 make 13; like the root, the file is
  // not padded to a grain.
  EXPECT_EQ(file.size(), (4u + 1 + 2 * 4) * 512);
  ExtentHeader *extent = MustOpen("child.sprx");
  LegacyInfo *info = nullptr;
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_TRUE(info->hasParent);
  EXPECT_STREQ(info->parentName, "base.sprx");
  // This slot has two meanings: the parent's generation in a child, the cylinder count in a root,
  // so hasParent has to be looked at first.
  EXPECT_EQ(info->parentCidOrCylinders, 0x99u);
  EXPECT_EQ(info->cid, 3u);
  EXPECT_EQ(info->adapterType, KESTOR_ADAPTER_IDE);
  EXPECT_EQ(info->capacity, 70000u);
  KestorFreeLegacyInfo(info);
}

TEST_F(SparseLegacyTest, WritesReadBackAcrossReopenForBothHeaderKinds) {
  ASSERT_EQ(CreateLegacy("only.sprx", 2, Root()), KESTOR_SUCCESS);
  ASSERT_EQ(CreateLegacy("both.sprx", 3, Root(), 8192, 20), KESTOR_SUCCESS);
  std::string both = ReadScratch("both.sprx");
  EXPECT_EQ(both.substr(0, 4), "COWD");
  StoredHeader sparseHeader(both, 4 * 512);  // the sparse header behind the legacy one
  EXPECT_EQ(sparseHeader.magic, 0x53505258u);
  EXPECT_EQ(sparseHeader.descriptorOffset, 5u);
  // The descriptor area starts at sector 5 and is 20 sectors long, so the first directory follows
  // at 25.
  EXPECT_EQ(sparseHeader.rgdOffset, 25u);
  // Unlike the legacy-only file of 9 sectors, the file with both headers is padded to whole grains
  // of 128 sectors.
  EXPECT_EQ(both.size() % (128 * 512), 0u);
  for (const char *name : {"only.sprx", "both.sprx"}) {
    SCOPED_TRACE(name);
    ExtentHeader *extent = MustOpen(name);
    EXPECT_EQ(extent->params.numSectors, 8192u);
    // Sectors 100-399 start and end inside a grain and touch disk grains 0 to 3, so the write
    // covers partial grains at both ends as well as whole ones.
    ASSERT_EQ(Write(extent, 100, Pattern(300 * 512, 4)), KESTOR_SUCCESS);
    ASSERT_EQ(Write(extent, 8000, Pattern(512, 5)), KESTOR_SUCCESS);
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    ExpectWrittenAndClean(name);
  }
}

TEST_F(SparseLegacyTest, BothHeaderKindsAreDefragmentedWithTheirHeadersAndDescriptor) {
  ASSERT_EQ(CreateLegacy("only.sprx", 2, Root()), KESTOR_SUCCESS);
  ASSERT_EQ(CreateLegacy("both.sprx", 3, Root(), 8192, 20), KESTOR_SUCCESS);
  std::string both = ReadScratch("both.sprx");
  // A marker at sector 5, behind the sparse header, shows later whether the rewritten file took
  // the descriptor along.
  both.replace(5 * 512, 10, "descriptor");  // the embedded descriptor area
  WriteScratch("both.sprx", both);
  for (const char *name : {"only.sprx", "both.sprx"}) {
    SCOPED_TRACE(name);
    ExtentHeader *extent = MustOpen(name);
    // Written back to front, so the file holds the grains out of disk order.
    ASSERT_EQ(Write(extent, 8000, Pattern(512, 5)), KESTOR_SUCCESS);
    ASSERT_EQ(Write(extent, 100, Pattern(300 * 512, 4)), KESTOR_SUCCESS);
    std::string before = ReadScratch(name);
    WaitedCompletion done(8192 * 512);
    // Success arrives in two steps: the call itself answers KESTOR_ASYNC, and the outcome comes
    // through the completion record, so nothing may be read from the file before Wait returns.
    ASSERT_EQ(extent->interface->Defragment(extent, &done.record, nullptr, nullptr), KESTOR_ASYNC);
    ASSERT_EQ(done.Wait(), KESTOR_SUCCESS) << ::testing::PrintToString(LogLines_All());
    // Read through the handle that was open during the run: it has to follow the grains to their
    // new places without a reopen.
    EXPECT_EQ(Read(extent, 8000, 1), Pattern(512, 5));
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    std::string after = ReadScratch(name);
    // Fields that describe the disk must survive. The root offset and freeSector are left out
    // because they describe the layout, which may change.
    for (size_t field :
         {kVersion, kFlags, kNumSectors, kGrainSize, kCylinders, kHeads, kSectors, kGeneration,
          kTotalCylinders, kTotalHeads, kTotalSectors, kTotalCapacity, kToolsVersion}) {
      EXPECT_EQ(Field(after, field, 4), Field(before, field, 4)) << field;
    }
    EXPECT_EQ(Text(after, kDriveType, 8), "scsi");
    // The new file ends right behind its last used sector, and freeSector has to say so, or a
    // later check would disagree with the length.
    EXPECT_EQ(Field(after, kFreeSector, 4), after.size() / 512);
    size_t directory = Field(after, kRootOffset, 4);
    if (std::string(name) == "both.sprx") {
      StoredHeader sparseHeader(after, 4 * 512);
      EXPECT_EQ(sparseHeader.magic, 0x53505258u);
      EXPECT_EQ(after.substr(5 * 512, 10), "descriptor");
      // With both headers present the directory is looked up through the sparse header, not
      // through the legacy root offset.
      directory = sparseHeader.gdOffset;
    }
    // Disk grain 0 (sectors 100-127) now comes first in the file.
    size_t table = Field(after, directory * 512, 4);
    // Entry 62 belongs to sector 8000, as 8000 / 128 = 62. It was written first and so lay in
    // front of grain 0; a smaller sector number for entry 0 proves that the order was turned
    // round.
    EXPECT_LT(Field(after, table * 512, 4), Field(after, table * 512 + 62 * 4, 4));
    ExpectWrittenAndClean(name);
  }
}

TEST_F(SparseLegacyTest, TheLengthRuleOfABigRootPieceEndsAtTheDisksCapacity) {
  CowdCreateParams cowd = Root();
  cowd.totalCapacity = 10000;
  cowd.singleCOWDiskSize = 4096;
  cowd.diskNum = 2;
  cowd.numDisks = 3;
  ASSERT_EQ(CreateLegacy("piece.sprx", 2, cowd, 4096), KESTOR_SUCCESS);
  ExtentHeader *extent = nullptr;
  // The third piece (diskNum 2) starts at 2 x 4096 = 8192. Only 10000 - 8192 = 1808 sectors of the
  // disk are left there, so the extent gets 1808 and not the 4096 it was created with.
  ASSERT_EQ(OpenLine("\"piece.sprx\"", &extent, OPEN_RDONLY, 8192), KESTOR_SUCCESS);
  EXPECT_EQ(extent->params.numSectors, 1808u);
  LegacyInfo *info = nullptr;
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_EQ(info->members, 3u);
  EXPECT_EQ(info->memberIndex, 2u);
  EXPECT_EQ(info->memberSize, 4096u);
  EXPECT_EQ(info->capacity, 10000u);
  // The header knows only "scsi" and not which adapter, and reading it back yields BUSLOGIC.
  EXPECT_EQ(info->adapterType, KESTOR_ADAPTER_BUSLOGIC);
  EXPECT_FALSE(info->hasParent);
  EXPECT_EQ(info->parentCidOrCylinders, 8u);
  EXPECT_EQ(info->heads, 16u);
  EXPECT_EQ(info->sectors, 63u);
  KestorFreeLegacyInfo(info);
}

TEST_F(SparseLegacyTest, LegacyInformationIsWrittenIntoTheHeader) {
  ASSERT_EQ(CreateLegacy("geo.sprx", 2, Root()), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("geo.sprx");
  LegacyInfo info = {};
  info.cid = 0x55;
  info.adapterType = KESTOR_ADAPTER_LSILOGIC;
  // 4 x 32 x 64 is 8192, the disk's capacity. GetLegacyInfo refuses a geometry larger than the
  // disk, and the read-back below has to succeed.
  info.parentCidOrCylinders = 4;
  info.heads = 32;
  info.sectors = 64;
  info.toolsVersion = 9;
  info.hwVersion = 7;
  ASSERT_EQ(extent->interface->SetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_TRUE(LogLines_Mention("Using an lsilogic adapter with a legacy disk."));
  // Read while the extent is still open, so SetLegacyInfo itself must have written the header,
  // without waiting for the close.
  std::string file = ReadScratch("geo.sprx");
  EXPECT_EQ(Field(file, kGeneration, 4), 0x55u);
  EXPECT_EQ(Field(file, kSavedGeneration, 4), 0x55u);  // they were equal: both move
  EXPECT_EQ(Text(file, kDriveType, 8), "scsi");
  EXPECT_EQ(Field(file, kTotalCylinders, 4), 4u);  // BIG: the whole disk's geometry
  EXPECT_EQ(Field(file, kTotalHeads, 4), 32u);
  EXPECT_EQ(Field(file, kCylinders, 4), 8192u);
  EXPECT_EQ(Field(file, kToolsVersion, 4), 9u);
  EXPECT_EQ(Field(file, kVirtualHWVersion, 4), 7u);
  LegacyInfo *back = nullptr;
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &back), KESTOR_SUCCESS);
  // LSILOGIC went in and BUSLOGIC comes out: both are stored as "scsi", and the difference is
  // lost, which is why the call logged a line.
  EXPECT_EQ(back->adapterType, KESTOR_ADAPTER_BUSLOGIC);
  KestorFreeLegacyInfo(back);
  // An adapter without a drive type is refused and changes nothing.
  info.adapterType = 9;
  EXPECT_EQ(extent->interface->SetLegacyInfo(extent, &info), KESTOR_INVAL);
  // Comparing the whole file shows that the adapter is judged before the first field is written;
  // otherwise a refused call could leave a new generation or geometry behind.
  EXPECT_EQ(ReadScratch("geo.sprx"), file);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  // Generations that differ (an open without I/O leaves the consistency words alone): only the
  // generation follows.
  PutField(&file, kSavedGeneration, 4, 0x11);
  WriteScratch("geo.sprx", file);
  extent = MustOpen("geo.sprx", OPEN_NOIO);
  info.adapterType = KESTOR_ADAPTER_IDE;
  info.cid = 0x77;
  ASSERT_EQ(extent->interface->SetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  file = ReadScratch("geo.sprx");
  EXPECT_EQ(Field(file, kGeneration, 4), 0x77u);
  EXPECT_EQ(Field(file, kSavedGeneration, 4), 0x11u);
  EXPECT_EQ(Text(file, kDriveType, 8), "ide");
}

TEST_F(SparseLegacyTest, HeadersTheGeometrySlotsCannotDescribeAreErrors) {
  std::string driveType = HandMadeRoot(4096);
  PutField(&driveType, kDriveType, 4, 0x7A7978);  // "xyz"
  WriteScratch("drive.sprx", driveType);
  CowdCreateParams cowd = Root();
  // That is 100800 sectors, far more than the disk has. The default of 8 cylinders gives 8064,
  // which fits, so the geometry may fall short of the capacity but not exceed it.
  cowd.cylinders = 100;  // 100 x 16 x 63 sectors on a disk of 8192
  ASSERT_EQ(CreateLegacy("geometry.sprx", 2, cowd), KESTOR_SUCCESS);
  for (const char *name : {"drive.sprx", "geometry.sprx"}) {
    SCOPED_TRACE(name);
    // Both files open without complaint: the drive type and the whole disk's geometry are judged
    // only when the legacy information is asked for.
    ExtentHeader *extent = MustOpen(name, OPEN_RDONLY);
    LegacyInfo *info = nullptr;
    EXPECT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_INVALIDDISK);
    EXPECT_EQ(info, nullptr);
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  }
  // A sparse-only extent has no legacy information.
  ASSERT_EQ(Create("plain.sprx", {}), KESTOR_SUCCESS);
  ExtentHeader *plain = MustOpen("plain.sprx");
  LegacyInfo *info = nullptr;
  EXPECT_EQ(plain->interface->GetLegacyInfo(plain, &info), KESTOR_NOTSUPPORTED);
}

TEST_F(SparseLegacyTest, TextFieldsAreReadWithinTheirFields) {
  std::string file = HandMadeRoot(4096);
  // Without the ROOT flag the bytes from offset 32 are a parent name, so overwriting the geometry
  // there does no harm.
  PutField(&file, kFlags, 4, COWD_FLAG_CHECKCAPABLE);  // a child
  file.replace(kParentFileName, 1024, std::string(1024, 'p'));
  // The neighbouring generation is filled with letters and no NUL. A reader that ran past the 1024
  // bytes of the name would bring some of them back.
  file.replace(kParentGeneration, 4, "gggg");
  file.replace(kDriveType, 8, "ideideid");
  // Leaves "deid" behind the NUL. The drive type must be compared as text up to the NUL, since the
  // eight bytes as a whole match no known type.
  PutField(&file, kDriveType, 4, 0x656469);  // "ide" then NUL
  WriteScratch("child.sprx", file);
  ExtentHeader *extent = MustOpen("child.sprx", OPEN_RDONLY);
  LegacyInfo *info = nullptr;
  ASSERT_EQ(extent->interface->GetLegacyInfo(extent, &info), KESTOR_SUCCESS);
  EXPECT_EQ(std::string(info->parentName), std::string(1024, 'p'));
  KestorFreeLegacyInfo(info);
}

// Each case changes one field of a file of 9 sectors that is otherwise sound. The reason text
// tells an early refusal by the header check from a refusal by the later consistency check,
// although both give the same code.
TEST_F(SparseLegacyTest, DamagedLegacyHeadersAreRefusedWithTheirCodes) {
  struct Case {
    const char *name;
    size_t offset;
    uint64_t value;
    KestorError result;
    const char *reason;
  };
  const Case kCases[] = {
      {"directory beyond the file", kRootOffset, 40, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"directory on the header", kRootOffset, 2, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"directory larger than the file", kNumRootEntries, 100000, KESTOR_NEEDSREPAIR,
       "Failed to check header."},
      {"grain 4", kGrainSize, 4, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"grain 0", kGrainSize, 0, KESTOR_NEEDSREPAIR, "Failed to check header."},
      {"header version 0", kVersion, 0, KESTOR_NEEDSREPAIR, "Disk needs repair."},
  };
  for (const Case &c : kCases) {
    for (uint32_t flags : {0u, static_cast<uint32_t>(OPEN_RDONLY)}) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? " read-only" : ""));
      // Built anew for both rounds, because a writable open that finds damage may change the flags
      // and the saved generation in the file.
      std::string file = HandMadeRoot(4096);
      PutField(&file, c.offset, 4, c.value);
      WriteScratch("bad.sprx", file);
      LogLines_Clear();
      ExtentHeader *extent = nullptr;
      EXPECT_EQ(Open("bad.sprx", &extent, flags), c.result);
      EXPECT_TRUE(LogLines_Mention(c.reason)) << ::testing::PrintToString(LogLines_All());
    }
  }
  // One byte less than the header's 2048, so it cannot be read in full. This is an invalid disk,
  // not one that a repair could help.
  WriteScratch("short.sprx", HandMadeRoot(4096).substr(0, 2047));
  ExtentHeader *extent = nullptr;
  EXPECT_EQ(Open("short.sprx", &extent), KESTOR_INVALIDDISK);
  EXPECT_TRUE(LogLines_Mention("Failed to load header."));
}

TEST_F(SparseLegacyTest, TheConsistencyWordsFollowTheCheck) {
  std::string file = HandMadeRoot(4096);
  PutField(&file, 4 * 512, 4, 2);  // the table's entry inside the directory
  WriteScratch("bad.sprx", file);
  ExtentHeader *extent = nullptr;
  // The directory's only entry names sector 2, where the header lies. The failed open still leaves
  // a mark in the file, which is read back next.
  EXPECT_EQ(Open("bad.sprx", &extent), KESTOR_NEEDSREPAIR);
  std::string after = ReadScratch("bad.sprx");
  EXPECT_EQ(Field(after, kFlags, 4) & COWD_FLAG_INCONSISTENT, COWD_FLAG_INCONSISTENT);
  // One off the generation of 7: the difference between the two words, together with the flag,
  // marks the file as inconsistent.
  EXPECT_EQ(Field(after, kSavedGeneration, 4), 8u);
  // A clean file with stale words gets them put right by a writable open.
  file = HandMadeRoot(4096);
  // The same mark on a file with nothing wrong, as remains when the damage is gone but no writable
  // open has followed.
  PutField(&file, kFlags, 4, COWD_FLAG_ROOT | COWD_FLAG_INCONSISTENT);
  PutField(&file, kSavedGeneration, 4, 8);
  WriteScratch("stale.sprx", file);
  extent = MustOpen("stale.sprx", OPEN_RDONLY);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("stale.sprx"), file);  // read-only: untouched
  extent = MustOpen("stale.sprx");
  // Read before the close: the flag is cleared and the saved generation set back to 7 during the
  // open.
  after = ReadScratch("stale.sprx");
  EXPECT_EQ(Field(after, kFlags, 4), COWD_FLAG_ROOT);
  EXPECT_EQ(Field(after, kSavedGeneration, 4), 7u);
}

// In this kind freeSector, not the end of the file, says where the next grain goes, so the file
// may be far longer than what is in use.
TEST_F(SparseLegacyTest, TheKindThatAllocatesAtFreeSectorGrowsTheFileAhead) {
  // Grain 4 and tables of 4096 entries (32 sectors): one table covers the 16384 sectors.
  std::string file(37 * 512, '\0');
  file.replace(0, 4, "COWD");
  PutField(&file, kVersion, 4, 1);
  PutField(&file, kFlags, 4, COWD_FLAG_ROOT);
  PutField(&file, kNumSectors, 4, 16384);
  PutField(&file, kGrainSize, 4, 4);
  PutField(&file, kRootOffset, 4, 4);
  PutField(&file, kNumRootEntries, 4, 1);
  PutField(&file, kFreeSector, 4, 37);
  PutField(&file, kCylinders, 4, 16384);
  PutField(&file, kHeads, 4, 1);
  PutField(&file, kSectors, 4, 1);
  PutField(&file, 4 * 512, 4, 5);
  WriteScratch("z.sprx", file);
  ExtentHeader *extent = nullptr;
  ASSERT_EQ(OpenLine("\"z.sprx\" zrfsSparse", &extent), KESTOR_SUCCESS)
      << ::testing::PrintToString(LogLines_All());
  ASSERT_EQ(Write(extent, 16000, Pattern(4 * 512, 6)), KESTOR_SUCCESS);
  // One grain of 4 sectors was needed, yet the file grew by 32768 at once. Later grains can then
  // be placed without changing the length again.
  EXPECT_EQ(FileSize("z.sprx"), (37u + 32768) * 512);
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  std::string after = ReadScratch("z.sprx");
  // Only the 4 sectors in use are counted, 37 + 4 = 41, not the room gained by growing ahead.
  EXPECT_EQ(Field(after, kFreeSector, 4), 41u);
  // Sector 16000 lies in disk grain 16000 / 4 = 4000, so entry 4000 of the table now holds 37, the
  // former freeSector.
  EXPECT_EQ(Field(after, 5 * 512 + 4000 * 4, 4), 37u);
  ASSERT_EQ(OpenLine("\"z.sprx\" zrfsSparse", &extent, OPEN_RDONLY), KESTOR_SUCCESS);
  EXPECT_EQ(Read(extent, 16000, 4), Pattern(4 * 512, 6));
  // The same file as the ordinary kind has grains below the smallest size.
  ExtentHeader *ordinary = nullptr;
  EXPECT_EQ(Open("z.sprx", &ordinary, OPEN_RDONLY), KESTOR_NEEDSREPAIR);
  // This kind is neither defragmented nor shrunk.
  ASSERT_EQ(OpenLine("\"z.sprx\" zrfsSparse", &extent), KESTOR_SUCCESS);
  EXPECT_EQ(extent->interface->Defragment(extent, nullptr, nullptr, nullptr), KESTOR_NOTSUPPORTED);
  for (uint32_t mode : {0u, 1u, 2u}) {
    EXPECT_EQ(extent->interface->Shrink(extent, nullptr, nullptr, false, mode, nullptr),
              KESTOR_NOTSUPPORTED);
  }
}

TEST_F(SparseLegacyTest, ALegacyOnlyExtentIsNotShrunkInPlace) {
  ASSERT_EQ(CreateLegacy("l.sprx", 2, Root()), KESTOR_SUCCESS);
  ExtentHeader *extent = MustOpen("l.sprx");
  LogLines_Clear();
  // KESTOR_INVAL with a logged reason, whereas the kind that allocates at freeSector answers
  // KESTOR_NOTSUPPORTED for the same mode.
  EXPECT_EQ(extent->interface->Shrink(extent, nullptr, nullptr, false, 1, nullptr), KESTOR_INVAL);
  EXPECT_TRUE(LogLines_Mention("in-place shrink not supported for legacy disks."));
}

TEST_F(SparseLegacyTest, TheLegacyCheckNamesEachFinding) {
  // A file of grain 8 and 4096 sectors: directory at 4, table at 5-8, grains from 9.
  const std::string base = HandMadeRoot(4096);
  // One file layout and what the check must say of it. The last two numbers are compared only when
  // the case is not clean, since a clean file has no result to look at.
  struct Case {
    const char *name;
    std::vector<std::pair<size_t, uint32_t>> entries; /* table entries (index, sector) */
    uint32_t appendSectors;
    std::vector<const char *> lines;
    bool clean;
    int unrepairable;
    uint64_t discarded;
  };
  const Case kCases[] = {
      {"grains one behind the other", {{0, 9}, {1, 17}}, 16, {}, true, 0, 0},
      {"a grain inside its own table",
       {{0, 6}},
       0,
       {"The leaf offset [0] points to an invalid block of sectors",
        "The GTE [0] in GT [0] is invalid (6)", "Found 1 unambiguous errors in GT [0]"},
       false,
       0,
       8},
      {"a grain beyond the end",
       {{0, 9}, {1, 40}},
       8,
       {"The leaf offset [1] points to a block of sectors beyond EOF"},
       false,
       0,
       8},
      {"two grains at one sector",
       {{0, 9}, {1, 9}},
       8,
       {"Block [0][0] and [0][1] point to same offset (9)",
        "The GTE [0] of block [0] and GTE [1] of block [0] overlap (9 and 9)",
        "Unrepairable disk due to ambiguous errors"},
       false,
       1,
       0},
      {"a gap after the last grain",
       {{0, 9}},
       24,
       {"Repairable hole of 16 sectors after the last block."},
       false,
       0,
       16},
      {"a hole between grains",
       {{0, 9}, {1, 25}},
       24,
       {"There is a hole of 8 sectors after grain [0][0]", "Ignoring holes in extent. --Ok"},
       true,
       0,
       0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string file = base;
    file.append(static_cast<size_t>(c.appendSectors) * 512, 'd');
    for (const auto &[index, sector] : c.entries) {
      PutField(&file, 5 * 512 + index * 4, 4, sector);
    }
    // Keeps freeSector in step with the length after the append, so the case's entries are the
    // only thing out of order.
    PutField(&file, kFreeSector, 4, file.size() / 512);
    WriteScratch("c.sprx", file);
    ExtentCheckResult *found = CheckFile("c.sprx");
    for (const char *line : c.lines) {
      EXPECT_TRUE(LogLines_Mention(line)) << line << ::testing::PrintToString(LogLines_All());
    }
    if (c.clean) {
      EXPECT_EQ(found, nullptr) << ::testing::PrintToString(LogLines_All());
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_TRUE(found->isLegacy);
    EXPECT_EQ(found->result.needsRepair, 1);
    EXPECT_EQ(found->result.unrepairable, c.unrepairable);
    EXPECT_EQ(found->result.discardedSectors, c.discarded);
    Sparse()->FreeCheckResult(found);
  }
}

TEST_F(SparseLegacyTest, ACorruptLegacyHeaderIsDumpedAndUnrepairable) {
  std::string file = HandMadeRoot(4096);
  // One wrong number causes two findings: 4096 x 1 x 1 is not 5000, and 5000 sectors would need
  // two directory entries where the header has one.
  PutField(&file, kNumSectors, 4, 5000);  // neither the geometry nor the directory's size
  WriteScratch("h.sprx", file);
  ExtentCheckResult *found = CheckFile("h.sprx");
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(LogLines_Mention("Capacity/Geometry mismatch 5000 vs. 4096 (4096/1/1)"));
  EXPECT_TRUE(LogLines_Mention("Invalid number of root entries: 1"));
  EXPECT_TRUE(LogLines_Mention("Corrupt legacy header"));
  EXPECT_TRUE(LogLines_Mention("****** Dumping legacy header of"));
  EXPECT_TRUE(LogLines_Mention("\tflags: 0x3 : ROOT CHECKCAPABLE "));
  EXPECT_EQ(found->result.unrepairable, 1);
  EXPECT_EQ(found->result.realDamage, 1);
  Sparse()->FreeCheckResult(found);
  // An empty 2048-byte file with sane fields checks clean.
  file = HandMadeRoot(0).substr(0, 2048);
  WriteScratch("empty.sprx", file);
  EXPECT_EQ(CheckFile("empty.sprx"), nullptr) << ::testing::PrintToString(LogLines_All());
}

TEST_F(SparseLegacyTest, AFileOf2To32SectorsIsAnErrorOfTheCheck) {
  std::string file = HandMadeRoot(4096);
  WriteScratch("huge.sprx", file);
  std::error_code error;
  // 2^41 bytes are 2^32 sectors, one more than the largest number that the header's 32-bit sector
  // fields can hold. Only the length is set, so a file system with sparse files stores next to
  // nothing.
  std::filesystem::resize_file(Scratch() + "/huge.sprx", uint64_t{1} << 41, error);
  if (error) {
    GTEST_SKIP() << "no sparse file of 2 TiB here";
  }
  ExtentHeader *extent = MustOpen("huge.sprx", OPEN_NOIO);
  ExtentCheckResult *found = nullptr;
  // The check itself fails here instead of finding damage, so there is no result to free, and an
  // open that runs the check passes the same code on.
  EXPECT_EQ(extent->interface->Check(extent, nullptr, &found), KESTOR_INVALIDDISK);
  EXPECT_EQ(found, nullptr);
  ExtentHeader *opened = nullptr;
  EXPECT_EQ(Open("huge.sprx", &opened, OPEN_RDONLY), KESTOR_INVALIDDISK);
  EXPECT_TRUE(LogLines_Mention("Failed trying to check disk for errors"));
}

TEST_F(SparseLegacyTest, TheLegacyRepairClearsInvalidEntriesAndCutsTheTrailingHole) {
  // The testbed's file of grain 8 and 4096 sectors: directory at 4, table at 5-8, disk grains
  // 0 and 1 at sectors 9 and 17, 25 sectors in all.
  std::string content = Pattern(16 * 512, 4);
  content.resize(4096 * 512, '\0');
  // Only grains with data are stored, so 2 MiB of content give a file of 9 + 2 x 8 = 25 sectors.
  const std::string base =
      Testbed::WriteSparseDisk({.kind = Testbed::SparseDiskKind::Legacy, .grainSize = 8}, content);
  ASSERT_EQ(base.size(), 25u * 512);
  // A damage, the answer of Repair and the state it leaves. The last field matters only where the
  // file is clean afterwards.
  struct Case {
    const char *name;
    std::vector<std::pair<size_t, uint32_t>> fields; /* byte offset, u32 value */
    uint32_t appendSectors;
    bool ignoreHoles;
    std::vector<const char *> lines;
    KestorError repaired;
    bool cleanAfter;
    size_t zeroGrains; /* disk grains from 0 that read as zeros after the repair */
  };
  const Case kCases[] = {
      {"a grain inside its own table",
       {{5 * 512 + 8, 6}},
       0,
       true,
       {"Clearing GTE [2] in GT [0]"},
       KESTOR_SUCCESS,
       true,
       0},
      {"grains beyond the end",
       {{5 * 512 + 8, 40}, {5 * 512 + 12, 400}},
       0,
       true,
       {"Clearing GTE [2] in GT [0]", "Clearing GTE [3] in GT [0]"},
       KESTOR_SUCCESS,
       true,
       0},
      {"a directory entry beyond the end",
       {{4 * 512, 1000}},
       0,
       true,
       {"Clearing GDE [0]", "Repaired 1 unambiguous errors in the grain directory."},
       KESTOR_SUCCESS,
       true,
       2},
      {"a gap after the last grain", {}, 16, true, {}, KESTOR_SUCCESS, true, 0},
      {"a hole between grains is only named",
       {{5 * 512 + 4, 25}},
       8,
       false,
       {"Unable to fix internal holes.  Please run defragment."},
       KESTOR_SUCCESS,
       false,
       0},
      {"two grains at one sector", {{5 * 512 + 4, 9}}, 0, true, {}, KESTOR_NEEDSREPAIR, false, 0},
      {"a bad version", {{kVersion, 9}}, 0, true, {}, KESTOR_NEEDSREPAIR, false, 0},
      {"a geometry mismatch", {{kCylinders, 4000}}, 0, true, {}, KESTOR_NEEDSREPAIR, false, 0},
      {"wrong root entries", {{kNumRootEntries, 2}}, 0, true, {}, KESTOR_NEEDSREPAIR, false, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A global setting that both the checks and the repair go by, so it is set afresh for each
    // case.
    kestorSettings.legacyIgnoreHoles = c.ignoreHoles ? 1 : 0;
    std::string file = base;
    file.append(static_cast<size_t>(c.appendSectors) * 512, 'd');
    for (const auto &[offset, value] : c.fields) {
      PutField(&file, offset, 4, value);
    }
    PutField(&file, kFreeSector, 4, file.size() / 512);
    WriteScratch("r.sprx", file);
    ExtentCheckResult *found = CheckFile("r.sprx");
    ASSERT_NE(found, nullptr);
    // Opened without I/O, because an ordinary open would refuse the damaged file. The result of
    // the check made through another handle tells Repair what was found.
    ExtentHeader *extent = MustOpen("r.sprx", OPEN_NOIO);
    LogLines_Clear();
    EXPECT_EQ(extent->interface->Repair(extent, found), c.repaired)
        << ::testing::PrintToString(LogLines_All());
    EXPECT_EQ(Close(extent), KESTOR_SUCCESS);
    Sparse()->FreeCheckResult(found);
    for (const char *line : c.lines) {
      EXPECT_TRUE(LogLines_Mention(line)) << line << ::testing::PrintToString(LogLines_All());
    }
    std::string after = ReadScratch("r.sprx");
    if (c.repaired != KESTOR_SUCCESS) {
      // A repair that is turned down must not have written a single byte, not even for errors that
      // it could have mended.
      EXPECT_EQ(after, file);
      continue;
    }
    found = CheckFile("r.sprx");
    EXPECT_EQ(found == nullptr, c.cleanAfter) << ::testing::PrintToString(LogLines_All());
    Sparse()->FreeCheckResult(found);
    if (!c.cleanAfter) {
      continue;
    }
    // All the clean cases end at the original 25 sectors: the gap of 16 is cut off, and the others
    // did not change the length.
    EXPECT_EQ(after.size(), 25u * 512);
    EXPECT_EQ(Field(after, kFreeSector, 4), 25u);
    std::string expected = content;
    // Overwrites in place without changing the length; 2 grains are 8192 bytes, the entire
    // pattern, and 0 leaves the content as it is.
    expected.replace(0, c.zeroGrains * 8 * 512, c.zeroGrains * 8 * 512, '\0');
    extent = MustOpen("r.sprx");
    // A plain comparison under EXPECT_TRUE, so a mismatch does not print two strings of 2 MiB.
    EXPECT_TRUE(Read(extent, 0, 4096) == expected);
    EXPECT_EQ(Close(extent), KESTOR_SUCCESS);
  }
}

// Repeats the repair of one damaged file and lets it fail one step later each time, until a round
// gets through. After each failure the next check must still tell the truth about what is left.
TEST_F(SparseLegacyTest, ALegacyRepairThatFailsAtAnyStepGivesItsErrorAndLeavesTheRest) {
  // Three tables (directory at 4, tables at 5, 9 and 13), disk grains 0, 1 and 512 at 17, 25 and
  // 33. Damage for every step: a grain inside its table, a grain beyond the end, a directory
  // entry beyond the end, and a gap after the last grain.
  std::string content = Pattern(16 * 512, 4);
  content.resize(12288 * 512, '\0');
  content.replace(4096 * 512, 8 * 512, Pattern(8 * 512, 5));
  std::string damaged =
      Testbed::WriteSparseDisk({.kind = Testbed::SparseDiskKind::Legacy, .grainSize = 8}, content);
  ASSERT_EQ(damaged.size(), 41u * 512);
  // The three damaged entries (entry 2 of the first table, entry 3 of the second, entry 2 of the
  // directory) stand for parts of the disk without data, so a full repair must give back the whole
  // content.
  PutField(&damaged, 5 * 512 + 8, 4, 6);
  PutField(&damaged, 9 * 512 + 12, 4, 1000);
  PutField(&damaged, 4 * 512 + 8, 4, 5000);
  damaged.append(16 * 512, 'd');
  PutField(&damaged, kFreeSector, 4, damaged.size() / 512);
  RecordingIOManager_Register(false);
  // Sends the file's I/O through the recorder, which can make chosen writes fail.
  kestorSettings.unbufferedIOManager = "Recorder";
  const std::vector<std::string> faults = {"setlength 5 " + Path("r.sprx")};
  std::set<size_t> cleanAfterFailure;
  size_t writes = 0;
  // Round 0 makes setting the length fail; round k after that fails the writes from number k - 1
  // on. The loop has no bound of its own and ends with the first repair that succeeds.
  for (size_t k = 0;; k++) {
    bool byFault = k < faults.size();
    SCOPED_TRACE(k);
    WriteScratch("r.sprx", damaged);
    ExtentCheckResult *found = CheckFile("r.sprx");
    ASSERT_NE(found, nullptr);
    ExtentHeader *extent = MustOpen("r.sprx", OPEN_NOIO);
    // Reset only now, so that the check and the open before it do not count among the repair's
    // writes.
    RecordingState::Get().Reset(false);
    if (byFault) {
      ASSERT_TRUE(StandIn_WriteState("faults", faults[k] + "\n"));
    } else {
      RecordingState::Get().FailWritesFrom(k - faults.size());
    }
    KestorError error = extent->interface->Repair(extent, found);
    // Faults are lifted before the close and the next check, which have to see the file as the
    // failed repair left it.
    RecordingState::Get().Reset(false);
    ASSERT_TRUE(StandIn_WriteState("faults", ""));
    Close(extent);
    Sparse()->FreeCheckResult(found);
    if (error == KESTOR_SUCCESS) {
      ASSERT_FALSE(byFault) << "the fault was not met";
      // With writes failing from number 4 on, the repair that succeeds made exactly the writes 0
      // to 3, so this index is their count.
      writes = k - faults.size();
      break;
    }
    found = CheckFile("r.sprx");
    if (found == nullptr) {
      // For the setlength round the subtraction wraps to the largest size_t. That equals no
      // write's number, so a file found clean after that failure fails the expectation below.
      cleanAfterFailure.insert(k - faults.size());
    } else {
      EXPECT_EQ(found->result.needsRepair, 1);
    }
    Sparse()->FreeCheckResult(found);
  }
  EXPECT_EQ(writes, 4u);  // both tables, the directory, the header
  // Only the header's write comes after everything the check counts.
  EXPECT_TRUE(cleanAfterFailure.empty() || cleanAfterFailure == std::set<size_t>{writes - 1});
  EXPECT_EQ(CheckFile("r.sprx"), nullptr) << ::testing::PrintToString(LogLines_All());
  std::string after = ReadScratch("r.sprx");
  // The damaged file had 41 + 16 = 57 sectors; the gap is gone and the three grains at 17, 25 and
  // 33 end at 41.
  EXPECT_EQ(after.size(), 41u * 512);
  EXPECT_EQ(Field(after, kFreeSector, 4), 41u);
  ExtentHeader *extent = MustOpen("r.sprx", OPEN_RDONLY);
  EXPECT_TRUE(Read(extent, 0, 12288) == content);
}

}  // namespace

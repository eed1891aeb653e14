/* Legacy plain disks (both forms), their write-back, and the legacy information of older and
 * foreign disks copied into records and written back into extents. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "descriptorFixture.h"
#include "kestor/descriptorInt.h"
#include "kestor/extent.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyInfo.h"
#include "misc/ddb.h"

namespace {

// Each open goes through the one file disk.sprx. Open stores a text there first, while OpenStored
// takes the file as it is, which lets a test read back what the writer left.
class LegacyTest : public DescriptorTest {
 protected:
  // The extents are closed before the base fixture cleans up, and a test that opened none leaves a
  // null list, which is accepted.
  void TearDown() override {
    DescriptorCloseExtents(extents_);
    DescriptorTest::TearDown();
  }
  KestorError Open(const std::string &text, uint32_t flags = OPEN_RDONLY, bool withExtents = false) {
    WriteScratch("disk.sprx", text);
    return OpenStored(flags, withExtents);
  }
  // Both pointers are set to null after their release, so an open that fails leaves nothing for
  // TearDown to release a second time.
  KestorError OpenStored(uint32_t flags = OPEN_RDONLY, bool withExtents = false) {
    DescriptorCloseExtents(extents_);
    extents_ = nullptr;
    DescriptorFree(info_);
    info_ = nullptr;
    return DescriptorOpen(WinPath("disk.sprx").c_str(), &info_, flags, nullptr, nullptr,
                          withExtents ? &extents_ : nullptr, nullptr);
  }
  // Renders one extent for comparison. No blank is put between the type word and the text, so a
  // line reads RW 2048 FLAT"first part.dat" 0 with the blank that the legacy reader leaves at its
  // end. A null text shows as (none).
  std::string Line(int i) const {
    const DescriptorExtent &e = info_->extents[i];
    return std::string(DescriptorAccessWord(e.access)) + " " + std::to_string(e.sectors) + " " +
           DescriptorExtentTypeKeyword(e.type) + (e.text != nullptr ? e.text : "(none)");
  }
  ExtentHeader *extents_ = nullptr;
};

// The numbers agree with each other: 20 * 4 * 32 = 2560 sectors, which is the stated capacity and
// also 2048 + 512 from the two lines. In this form the numbers after a file name are the first
// sector on the disk and the sector count. The first name is quoted because it holds a blank.
const char kDriveType[] =
    "# an old disk\n"
    "DRIVETYPE scsi\n"
    "CYLINDERS 20\nHEADS 4\nSECTORS 32\n"
    "#vm|VERSION 3\n#vm|TOOLSVERSION 7\n#vm|CAPACITY 2560\n"
    "ACCESS \"first part.dat\" 0 2048\n"
    "RDONLY second.dat 2048 512\n";

TEST_F(LegacyTest, ADriveTypeFormOpensItsFilesAsFlatExtents) {
  WriteScratch("first part.dat", std::string(2048 * 512, 'a'));
  WriteScratch("second.dat", std::string(512 * 512, 'b'));
  ASSERT_EQ(KESTOR_SUCCESS, Open(kDriveType, 0, true));
  EXPECT_EQ(DESCRIPTOR_KIND_LEGACY_PLAIN, info_->kind);
  EXPECT_EQ(CREATETYPE_LEGACY_PLAIN, info_->createType);
  // The legacy text has no content IDs, so the record gets 0 and the value that stands for no
  // parent.
  EXPECT_EQ(0u, info_->cid);
  EXPECT_EQ(DESCRIPTOR_NO_PARENT_CID, info_->parentCid);
  ASSERT_EQ(2, info_->numExtents);
  // ACCESS becomes RW. The trailing 0 is the offset inside the file, which is why the second
  // extent also has 0 although its line says 2048: that number is its place on the disk.
  EXPECT_EQ("RW 2048 FLAT\"first part.dat\" 0 ", Line(0));
  EXPECT_EQ("RDONLY 512 FLAT\"second.dat\" 0 ", Line(1));
  // The drive type scsi is stored as the adapter buslogic.
  EXPECT_EQ("buslogic", Ddb("adapterType"));
  EXPECT_EQ("20", Ddb("geometry.cylinders"));
  EXPECT_EQ("4", Ddb("geometry.heads"));
  EXPECT_EQ("32", Ddb("geometry.sectors"));
  EXPECT_EQ("3", Ddb("virtualHWVersion"));
  EXPECT_EQ("7", Ddb("toolsVersion"));
  ASSERT_NE(nullptr, extents_);
  ExtentHeader *second = DescriptorNextExtent(extents_);
  ASSERT_NE(nullptr, second);
  // The first sector comes from the length of the extent before it, 2048, and so matches the
  // position given in the text.
  EXPECT_EQ(2048u, second->params.firstSector);
  EXPECT_EQ(nullptr, DescriptorNextExtent(second));
}

// A null reason marks a text that opens. An empty reason marks one that is refused without a
// legacy message, because it is not taken for a legacy text at all. lineError is a further log
// line that names the part of the line that could not be read.
TEST_F(LegacyTest, BrokenLegacyTextsAreInvalidDisksWithTheirReason) {
  struct Case {
    const char *text;
    const char *reason;
    const char *lineError;
  };
  // Extent lines must follow one another from sector 0. The third text has one sector at 0 and the
  // next at 1 and opens, even though its first extent stands before DRIVETYPE. The fourth starts
  // at 1 with nothing before it and is refused, as is a count of 0.
  const Case kCases[] = {
      {"DRIVETYPE ide\n", "No extent.", nullptr},
      {"#vm|CAPACITY 0\nDRIVETYPE ide\nACCESS a.dat 0 1\n", "Capacity of 0 sectors.", nullptr},
      {"ACCESS a.dat 0 1\nDRIVETYPE ide\nACCESS b.dat 1 1\n", nullptr, nullptr},  // opens
      {"DRIVETYPE ide\nACCESS a.dat 1 1\n", "Bad format in descriptor line.", nullptr},
      {"DRIVETYPE ide\nACCESS a.dat 0 0\n", "Bad format in descriptor line.", nullptr},
      {"DRIVETYPE ide\nNO_ACCESS a.dat 0 1\n", "Unknown permStr.", nullptr},
      {"DRIVETYPE ide\nACCESS\n", "Wrong format in descriptor line.", "Perm Line Error"},
      {"DRIVETYPE ide\nACCESS \"a.dat 0 1\n", "Wrong format in descriptor line.",
       "FileName error"},
      {"DRIVETYPE ide\nACCESS a.dat 0\n", "Wrong format in descriptor line.", "FirstSecond error"},
      {"DEVICE PhysicalDrive3\nDRIVETYPE ide\n", "", nullptr},  // both forms: not legacy
  };
  WriteScratch("a.dat", std::string(512, 'a'));
  WriteScratch("b.dat", std::string(512, 'b'));
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    // The counts below expect exactly one line, so messages of the previous text must be gone.
    ClearLog();
    KestorError error = Open(c.text);
    if (c.reason == nullptr) {
      EXPECT_EQ(KESTOR_SUCCESS, error);
      continue;
    }
    EXPECT_EQ(KESTOR_INVALIDDISK, error);
    if (c.reason[0] != '\0') {
      EXPECT_EQ(1, LinesContaining(std::string("Failed to parse in legacy mode : ") + c.reason));
    } else {
      EXPECT_EQ(0, LinesContaining("legacy mode"));
    }
    if (c.lineError != nullptr) {
      EXPECT_EQ(1, LinesContaining(c.lineError));
    }
  }
}

TEST_F(LegacyTest, FileNamesAreReadInTheMachinesCodePage) {
  // The file is created under its UTF-8 name while the text names it with the single byte 0xE9. As
  // the extents are opened too, the converted name has to lead to this very file.
  WriteScratch("caf\xc3\xa9.dat", std::string(512, 'c'));
  ASSERT_EQ(KESTOR_SUCCESS, Open("DRIVETYPE ide\nACCESS caf\xe9.dat 0 1\n", 0, true));
  EXPECT_EQ("RW 1 FLAT\"caf\xc3\xa9.dat\" 0 ", Line(0));
}

TEST_F(LegacyTest, MoreThanTenThousandExtentsAreRefused) {
  std::string text = "DRIVETYPE ide\n";
  // Runs from 0 to 10000, which makes 10001 lines. Each starts where the one before it ends, so
  // position and length are valid and only the number of extents can cause the refusal.
  for (int i = 0; i < 10001; i++) {
    text += "ACCESS a.dat " + std::to_string(i) + " 1\n";
  }
  EXPECT_EQ(KESTOR_INVALIDDISK, Open(text));
  EXPECT_EQ(1, LinesContaining("Failed to parse in legacy mode : Too many extents."));
}

// The writer drops the old numeric version lines wherever they stand and adds the record's values
// at the end. A comment that merely starts like a version line is kept, and CR LF ends become LF.
TEST_F(LegacyTest, TheWriterKeepsTheLinesAndStoresTheRecordsVersions) {
  WriteScratch("a.dat", std::string(512, 'a'));
  const std::string text = "# keep me\r\nDRIVETYPE ide\n#vm|VERSION 3\nACCESS a.dat 0 1\n"
                           "#vm|TOOLSVERSION 1\n#vm|VERSION text stays\n";
  ASSERT_EQ(KESTOR_SUCCESS, Open(text));
  DDB_Store(info_->ddb, "virtualHWVersion", "4");
  DDB_Store(info_->ddb, "toolsVersion", "9");
  // DDB_Store is given only the data base and knows nothing of the record, so the test marks the
  // record dirty itself.
  info_->dirty = true;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorWriteForce(info_, nullptr, false));
  EXPECT_EQ("# keep me\nDRIVETYPE ide\nACCESS a.dat 0 1\n#vm|VERSION text stays\n"
            "#vm|VERSION 4\n#vm|TOOLSVERSION 9\n",
            ReadScratch("disk.sprx"));
  // Reading the file again shows that the kept comment, which also starts with #vm|VERSION, does
  // not disturb the number 4 from the new line.
  ASSERT_EQ(KESTOR_SUCCESS, OpenStored());
  EXPECT_EQ("4", Ddb("virtualHWVersion"));
  EXPECT_EQ("9", Ddb("toolsVersion"));
}

// The writer works from the lines that the file has at the time of writing, not from those seen at
// the open. When one of them is too long, the write fails before the file is touched, and the
// record stays dirty so that its change is still known to be unsaved.
TEST_F(LegacyTest, TheWriterNeverCutsALongLine) {
  WriteScratch("a.dat", std::string(512, 'a'));
  ASSERT_EQ(KESTOR_SUCCESS, Open("DRIVETYPE ide\nACCESS a.dat 0 1\n"));
  // The file gained a line too long for the reader since it was opened.
  const std::string changed =
      "DRIVETYPE ide\nACCESS a.dat 0 1\n#" + std::string(DESCRIPTOR_MAX_LINE + 10, 'x') + "\n";
  WriteScratch("disk.sprx", changed);
  DDB_Store(info_->ddb, "virtualHWVersion", "4");
  info_->dirty = true;
  EXPECT_NE(KESTOR_SUCCESS, DescriptorWriteForce(info_, nullptr, false));
  EXPECT_TRUE(info_->dirty);
  EXPECT_EQ(changed, ReadScratch("disk.sprx"));
}

/* ---- The DEVICE form on a drive of the device table ----------------------------------------- */

class LegacyDeviceTest : public LegacyTest {
 protected:
  // Sets up two disks, drive 0 backed by the file other and drive 3 by the file lun. The texts
  // below reach the second one as PhysicalDrive3, and the volume table keeps that drive free of
  // any mounted volume.
  void SetUp() override {
    LegacyTest::SetUp();
    WriteScratch("lun", std::string(kSectors * 512, 'L'));
    ASSERT_TRUE(StandIn_WriteState(
        "devices", "0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000000 drive=0 file=" + Scratch() +
                       "/other\n0 SCSI SCSI\\DISK&VEN_A&PROD_B\\1&2&0&000100 drive=3 file=" +
                       Scratch() + "/lun\n"));
    WriteScratch("other", std::string(512, '\0'));
    // The machine's one volume lives on the other drive.
    ASSERT_TRUE(StandIn_WriteState("diskvolumes", "\\\\?\\Volume{a}\\ 0:0:512\n"));
  }
  // The drive's size in sectors. The extents have to add up to it, with the last one filling
  // whatever the text leaves over.
  static constexpr uint64_t kSectors = 4096;
};

// In the DEVICE form the two numbers are the first and last sector, both included: ACCESS 100 199
// gives 199 - 100 + 1 = 100 sectors. The DRIVETYPE form gives a start and a count instead.
TEST_F(LegacyDeviceTest, PartitionGapsAndTheRestOfTheDeviceBecomeNoAccessExtents) {
  const char kText[] = "#vm|VERSION 4\nDEVICE PhysicalDrive3\n"
                       "ACCESS 100 199\nRDONLY 200 299\nno_access_here 1000 1999\n";
  ASSERT_EQ(KESTOR_SUCCESS, Open(kText, 0, true));
  EXPECT_EQ(CREATETYPE_LEGACY_SAFE_RAW, info_->createType);
  const std::string drive = "\"\\\\.\\PhysicalDrive3\" ";
  // Sectors 0 to 99 and 300 to 999 are named by no line and become NOACCESS extents of 100 and 700
  // sectors. The tail after 1999 has 4096 - 2000 = 2096. The word no_access_here counts as no
  // access, so its 1000 sectors stay an extent of their own beside the gap.
  const std::string kLines[] = {
      "NOACCESS 100 FLAT" + drive + "0 ",     "RW 100 FLAT" + drive + "100 ",
      "RDONLY 100 FLAT" + drive + "200 ",     "NOACCESS 700 FLAT" + drive + "300 ",
      "NOACCESS 1000 FLAT" + drive + "1000 ", "NOACCESS 2096 FLAT" + drive + "2000 ",
  };
  ASSERT_EQ(6, info_->numExtents);
  for (int i = 0; i < 6; i++) {
    EXPECT_EQ(kLines[i], Line(i));
  }
  EXPECT_EQ("buslogic", Ddb("adapterType"));
  EXPECT_NE("(absent)", Ddb("geometry.biosCylinders"));
  EXPECT_EQ("4", Ddb("virtualHWVersion"));
  uint64_t sectors = 0;
  // Each extent must begin where the sum of the earlier ones ends: 100 + 100 + 100 + 700 + 1000 +
  // 2096 = 4096. A hole or an overlap would break the comparison at that extent.
  for (ExtentHeader *e = extents_; e != nullptr; e = DescriptorNextExtent(e)) {
    EXPECT_EQ(sectors, e->params.firstSector);
    sectors += e->params.numSectors;
  }
  EXPECT_EQ(kSectors, sectors);
}

TEST_F(LegacyDeviceTest, BrokenDeviceTextsAreRefused) {
  struct Case {
    const char *text;
    const char *reason;
  };
  // Here an extent line before DEVICE is refused, unlike in the DRIVETYPE form. ACCESS 150 300
  // fails because the line before it already reaches 199, and 100 99 because its last sector comes
  // before its first.
  const Case kCases[] = {
      {"ACCESS 0 1\nDEVICE PhysicalDrive3\n", "Device not found."},
      {"DEVICE PhysicalDrive3\nACCESS 100\n", "Wrong format in descriptor line."},
      {"DEVICE PhysicalDrive3\nACCESS 100 199\nACCESS 150 300\n",
       "Bad offset in descriptor line."},
      {"DEVICE PhysicalDrive3\nACCESS 100 99\n", "Bad format in descriptor line."},
      {"DEVICE PhysicalDrive3\nWRITE 0 1\n", "Unknown permStr."},
      {"DEVICE PhysicalDrive3\nDEVICE PhysicalDrive3\n", "Wrong format in descriptor line."},
      {"DEVICE PhysicalDrive123456789012345678901234567890123456789012345678901234567890\n",
       "Extent name too long."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    ClearLog();
    EXPECT_EQ(KESTOR_INVALIDDISK, Open(c.text));
    EXPECT_EQ(1, LinesContaining(std::string("Failed to parse in legacy mode : ") + c.reason));
  }
  // Names are in the machine's code page: a byte that is no UTF-8 of its own names a device
  // that is not there, and stops nothing.
  const char *const kMissing[] = {"DEVICE PhysicalDrive9\n", "DEVICE Physical\xe0rive3\n"};
  for (const char *text : kMissing) {
    SCOPED_TRACE(text);
    ClearLog();
    // The main code sits in the low byte and a more detailed code may sit above it, so only the
    // low byte is compared.
    EXPECT_EQ(KESTOR_FILENOTFOUND, Open(text) & 0xFF);
    EXPECT_EQ(1, LinesContaining("Failed to parse in legacy mode : Couldn't get Device Facts"));
  }
}

/* ---- Legacy information ----------------------------------------------------------------------- */

/* The legacy information that the extent of a list last received. */
LegacyInfo received;
// These values are global because RecordLegacyInfo is installed as a plain function pointer and
// gets no pointer to the fixture. SetUp resets the counter and failWith for each test.
int receivedCount = 0;
KestorError failWith = KESTOR_SUCCESS;

// Takes the place of an extent type's SetLegacyInfo. The structure is copied with its pointers, so
// parentName is cleared rather than kept beyond the call, when its string may be gone. Tests look
// at hasParent instead.
KestorError RecordLegacyInfo(ExtentHeader *, const LegacyInfo *info) {
  received = *info;
  received.parentName = nullptr;
  receivedCount++;
  return failWith;
}

// Builds a list of two extents by hand, with no file behind them, so that the calls made for each
// extent can be counted and made to fail.
class LegacyInfoTest : public DescriptorTest {
 protected:
  void SetUp() override {
    DescriptorTest::SetUp();
    // A private copy of the zero type's table. Only the one handler is replaced in it, and the
    // table shared by real zero extents stays unchanged.
    table_ = *ExtentTypeToInterface(EXTENT_TYPE_ZERO);
    table_.SetLegacyInfo = RecordLegacyInfo;
    ExtentOpenParams params = {0, DESCRIPTOR_ACCESS_RW, 0, 8, EXTENT_TYPE_ZERO};
    // The loop variable is a reference to the pointer, so the new records land in the array
    // itself.
    for (ExtentHeader *&extent : extents_) {
      extent = ExtentAllocRecord(sizeof(ExtentHeader), DESCRIPTOR_CALLER_AREA_SIZE, &table_,
                                 &params);
    }
    *DescriptorNextSlot(extents_[0]) = extents_[1];
    info_ = DescriptorAlloc(WinPath("disk.sprx").c_str());
    receivedCount = 0;
    failWith = KESTOR_SUCCESS;
  }
  void TearDown() override {
    // The records were allocated singly and never opened, so they are freed singly too instead of
    // through DescriptorCloseExtents.
    for (ExtentHeader *extent : extents_) {
      ExtentFreeRecord(extent);
    }
    DescriptorTest::TearDown();
  }
  ExtentInterface table_{};
  ExtentHeader *extents_[2] = {};
};

TEST_F(LegacyInfoTest, LegacyInformationFillsTheRecordWithParentOrGeometry) {
  LegacyInfo legacy = {};
  legacy.cid = 0x11;
  legacy.hwVersion = 4;
  legacy.adapterType = 3;
  // One field serves two purposes. With hasParent false it holds the cylinders, here 100, and with
  // hasParent true it holds the parent's content ID, as in the second half.
  legacy.parentCidOrCylinders = 100;
  legacy.heads = 16;
  legacy.sectors = 63;
  DescriptorLegacyInfo2DescriptorInfo(info_, &legacy);
  EXPECT_EQ(0x11u, info_->cid);
  EXPECT_EQ("4", Ddb("virtualHWVersion"));
  EXPECT_EQ("(absent)", Ddb("toolsVersion"));  // 0 is unknown
  EXPECT_EQ("lsilogic", Ddb("adapterType"));
  EXPECT_EQ(DESCRIPTOR_NO_PARENT_CID, info_->parentCid);
  EXPECT_EQ("100", Ddb("geometry.cylinders"));
  EXPECT_EQ("16", Ddb("geometry.heads"));
  EXPECT_EQ("63", Ddb("geometry.sectors"));

  // A new record is needed, since adapter and geometry from the first half would hide that the
  // second half stores neither.
  DescriptorFree(info_);
  info_ = DescriptorAlloc(WinPath("disk.sprx").c_str());
  char parent[] = "parent.sprx";
  legacy = {};
  legacy.adapterType = 77;  // from a damaged header: no adapter, no stop
  legacy.hasParent = true;
  legacy.parentCidOrCylinders = 0x22;
  legacy.parentName = parent;
  DescriptorLegacyInfo2DescriptorInfo(info_, &legacy);
  EXPECT_EQ(0x22u, info_->parentCid);
  EXPECT_STREQ("parent.sprx", info_->parentFileNameHint);
  EXPECT_EQ("(absent)", Ddb("adapterType"));
  EXPECT_EQ("(absent)", Ddb("geometry.cylinders"));
  // The log prints the parent's content ID in decimal: 0x22 is 2 * 16 + 2 = 34.
  EXPECT_EQ(1, LinesContaining("parent = parent.sprx(34)"));
}

TEST_F(LegacyInfoTest, EveryExtentReceivesTheRecordsLegacyInformation) {
  info_->cid = 0x33;
  // The record counts no extents, yet both receive the information: the walk follows the links of
  // the list and not this number.
  info_->numExtents = 0;
  DDB_Store(info_->ddb, "virtualHWVersion", "6");
  DDB_Store(info_->ddb, "toolsVersion", "2");
  DDB_Store(info_->ddb, "adapterType", "buslogic");
  DDB_Store(info_->ddb, "geometry.cylinders", "10");
  DDB_Store(info_->ddb, "geometry.heads", "2");
  DDB_Store(info_->ddb, "geometry.sectors", "8");
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorSetLegacyInfo(info_, extents_[0]));
  EXPECT_EQ(2, receivedCount);
  EXPECT_EQ(0x33u, received.cid);
  EXPECT_EQ(6u, received.hwVersion);
  EXPECT_EQ(2u, received.toolsVersion);
  // The adapter name is turned back into its number. Here buslogic gives 2, while the test above
  // reads 3 as lsilogic.
  EXPECT_EQ(2u, received.adapterType);
  EXPECT_FALSE(received.hasParent);
  EXPECT_EQ(10u, received.parentCidOrCylinders);
  EXPECT_EQ(8u, received.sectors);

  receivedCount = 0;
  failWith = KESTOR_NOTSUPPORTED;
  EXPECT_EQ(KESTOR_NOTSUPPORTED, DescriptorSetLegacyInfo(info_, extents_[0]));
  EXPECT_EQ(1, receivedCount);  // the first failure ends it
  EXPECT_EQ(1, LinesContaining("SetLegacyInfo failed"));
}

// Without a parent, a missing hardware version or geometry value means that no extent is called at
// all. The function logs this and still returns success, so a caller cannot tell from the result
// that nothing was stored.
TEST_F(LegacyInfoTest, AnIncompleteRecordIsNotWrittenAndStillSucceeds) {
  struct Case {
    const char *missing;
  };
  const Case kCases[] = {{"virtualHWVersion"}, {"geometry.heads"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.missing);
    ClearLog();
    receivedCount = 0;
    // All values are stored anew in each round because the round before erased one of them.
    DDB_Store(info_->ddb, "virtualHWVersion", "6");
    DDB_Store(info_->ddb, "geometry.cylinders", "10");
    DDB_Store(info_->ddb, "geometry.heads", "2");
    DDB_Store(info_->ddb, "geometry.sectors", "8");
    DDB_Erase(info_->ddb, c.missing);
    EXPECT_EQ(KESTOR_SUCCESS, DescriptorSetLegacyInfo(info_, extents_[0]));
    EXPECT_EQ(0, receivedCount);
    EXPECT_EQ(1, LinesContaining("Attempt to write incomplete descriptor aborted.  Bad."));
  }
  // With a parent the geometry is not needed.
  info_->parentFileNameHint = strdup("parent.sprx");
  // The last round left geometry.heads erased, and it stays so. The call below therefore succeeds
  // in reaching both extents only because a parent is named.
  info_->parentCid = 5;
  ASSERT_EQ(KESTOR_SUCCESS, DescriptorSetLegacyInfo(info_, extents_[0]));
  EXPECT_EQ(2, receivedCount);
  EXPECT_TRUE(received.hasParent);
  EXPECT_EQ(5u, received.parentCidOrCylinders);
}

}  // namespace

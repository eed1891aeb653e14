/* The checker of sparse-header files: a table of damaged files, each finding named by its log
 * line and by the verdicts it gives, and the duplicate-grain resolution of the regular check;
 * their repair through the disk library's check and repair commands, over files the testbed
 * writes, and repairs whose writes fail. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "recordingIOManager.h"
#include "sparseExtentSupport.h"
#include "kestor/extentCheck.h"
#include "kestor/kestorOpenFlags.h"
#include "testbed/sparseDisk.h"

namespace {

/* The file of every case: capacity 2048, grain 128, one table; the redundant table at sector 2,
 * the table at sector 7, grains from sector 128; grains at 128 and 256 hold disk grains 0, 1. */
constexpr size_t kRGT = 2 * 512;
// The redundant table entry and the table entry of one grain lie at the same index, 4 bytes each:
// entry 2 is at byte 1032 in the redundant table and at byte 3592 here.
constexpr size_t kGT = 7 * 512;

// Makes one intact file per test and keeps its bytes in base_, so that each case damages a copy at
// known offsets.
class SparseCheckTest : public SparseExtentTest {
 protected:
  void SetUp() override {
    SparseExtentTest::SetUp();
    ASSERT_EQ(Create("base.sprx", {}), KESTOR_SUCCESS);
    ExtentHeader *extent = MustOpen("base.sprx");
    // Writes 256 sectors, which is two whole grains.
    ASSERT_EQ(Write(extent, 0, Pattern(256 * 512, 1)), KESTOR_SUCCESS);
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    base_ = ReadScratch("base.sprx");
    // 128 sectors of header and maps plus two grains of 128. The first sector past the end is
    // therefore 384, the value that the cases below use for a missing or an appended grain.
    ASSERT_EQ(base_.size(), 384u * 512);
    ASSERT_EQ(Field(base_, kGT, 4), 128u);
    ASSERT_EQ(Field(base_, kRGT + 4, 4), 256u);
  }
  /* The regular check of `bytes` through slot 17, on an open without I/O (which runs none). */
  ExtentCheckResult *Check(const std::string &bytes) {
    WriteScratch("case.sprx", bytes);
    ExtentHeader *extent = MustOpen("case.sprx", OPEN_NOIO);
    // Cleared after the open, so the lines matched later come from the check and not from opening
    // the file.
    LogLines_Clear();
    ExtentCheckResult *found = nullptr;
    EXPECT_EQ(extent->interface->Check(extent, nullptr, &found), KESTOR_SUCCESS);
    EXPECT_EQ(Close(extent), KESTOR_SUCCESS);
    return found;
  }
  std::string base_;
};

// A needsRepair of 0 stands for a check that returns no result at all; the other three verdicts
// are then not compared.
struct Case {
  const char *name;
  std::function<void(std::string *)> damage;
  std::vector<const char *> lines;
  int needsRepair, unrepairable, realDamage, headerUnusable;
};

// Sets the header byte that marks a file as not closed properly. With it the checker takes
// half-finished table updates as the traces of a crash, and realDamage stays 0.
void SetUnclean(std::string *b) {
  PutField(b, 72, 1, 1);
}

// Sets both copies of one entry, the table's first and the redundant table's second, in the order
// the log prints them as "gte / rgte".
void SetPair(std::string *b, size_t entry, uint32_t gte, uint32_t rgte) {
  PutField(b, kGT + entry * 4, 4, gte);
  PutField(b, kRGT + entry * 4, 4, rgte);
}

// Several damages come twice, with and without the unclean mark, and differ in realDamage alone or
// in the entry being resolved. In the log a grain number counts from sector 128 in the file, so
// the grain at 384 is (384 - 128) / 128 = #2.
const Case kCases[] = {
    {"clean", [](std::string *) {}, {}, 0, 0, 0, 0},
    {"copied in text mode",
     [](std::string *b) { PutField(b, 75, 1, '\n'); },
     {"copied in text mode, with newline conversion."},
     1,
     1,
     0,
     1},
    {"unknown flag",
     [](std::string *b) { PutField(b, 8, 4, 0xB); },
     {"Unknown flags: 0000000b -ok"},
     0,
     0,
     0,
     0},
    {"compressed without an algorithm",
     [](std::string *b) {
       // Sets the compressed flag and leaves the header's algorithm alone, so the two contradict
       // each other.
       PutField(b, 4, 4, 3);
       PutField(b, 8, 4, 0x10003);
     },
     {"Compressed flag set but extent not compressed"},
     1,
     0,
     0,
     0},
    {"descriptor beyond the file",
     [](std::string *b) {
       PutField(b, 28, 8, 10000);
       PutField(b, 36, 8, 1);
     },
     {"Invalid descriptor offset (10000) or size (1)"},
     1,
     1,
     1,
     0},
    {"no redundant directory",
     [](std::string *b) { PutField(b, 48, 8, 0); },
     {"Invalid rgdOffset 0"},
     1,
     1,
     1,
     1},
    {"directory entry moved",
     [](std::string *b) { PutField(b, 6 * 512, 4, 8); },
     {"Invalid GD or RGD [0]: 8,2 vs. 7,2"},
     1,
     0,
     1,
     0},
    {"excess bytes",
     [](std::string *b) { b->append(100, '\0'); },
     {"100 excess bytes at end of file"},
     1,
     0,
     0,
     0},
    {"orphan of a clean file",
     [](std::string *b) { b->append(128 * 512, 'o'); },
     {"Grain #2 @384 is orphaned.", "1 orphan(s) detected"},
     1,
     0,
     1,
     0},
    {"orphan after a crash",
     [](std::string *b) {
       // The appended grain starts at 384 and no entry names it. The same bytes without the mark
       // count as real damage in the case above.
       b->append(128 * 512, 'o');
       SetUnclean(b);
     },
     {"Grain #2 @384 is orphaned."},
     1,
     0,
     0,
     0},
    {"tables without their grain (EE) after a crash",
     [](std::string *b) {
       // Both copies agree on 384, but the file ends there, so the grain was never written and the
       // entry goes back to 0.
       SetPair(b, 2, 384, 384);
       SetUnclean(b);
     },
     {"GT Error (EE): GT[0][2] = 384 / 384", "Resolving      GT[0][2] = 0"},
     1,
     0,
     0,
     0},
    {"tables without their grain (EE) in a clean file",
     [](std::string *b) { SetPair(b, 2, 384, 384); },
     {"GT Error (EE): GT[0][2] = 384 / 384"},
     1,
     0,
     1,
     0},
    {"only the table written (EZ) after a crash",
     [](std::string *b) {
       SetPair(b, 2, 384, 0);
       SetUnclean(b);
     },
     {"GT Error (EZ): GT[0][2] = 384 / 0", "Resolving      GT[0][2] = 0"},
     1,
     0,
     0,
     0},
    {"grain and table without the redundant table (GZ) after a crash",
     [](std::string *b) {
       // Grain 256 exists and the table names it, so the missing redundant copy can be taken from
       // the table.
       SetPair(b, 1, 256, 0);
       SetUnclean(b);
     },
     {"GT Error (GZ): GT[0][1] = 256 / 0", "Resolving      GT[0][1] = 256"},
     1,
     0,
     0,
     0},
    {"two grains for one entry (GG2)",
     [](std::string *b) {
       // The appended grain makes 384 a real one, so the two copies name different existing grains
       // and nothing tells which is right.
       b->append(128 * 512, 'o');
       SetPair(b, 1, 256, 384);
     },
     {"GT Error (GG2): GT[0][1] = 256 / 384"},
     1,
     1,
     1,
     0},
    {"an entry inside the maps (XX)",
     [](std::string *b) { SetPair(b, 1, 5, 5); },
     {"GT Error (XX): GT[0][1] = 5 / 5", "This is bug 34624."},
     1,
     1,
     1,
     0},
    {"a redundant entry without the redundant flag",
     [](std::string *b) { PutField(b, 8, 4, 0x1); },
     {"Non-zero RGTE[0][0] = 128"},
     1,
     0,
     1,
     0},
};

TEST_F(SparseCheckTest, EachDamageIsNamedWithItsVerdicts) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Starts from the intact bytes each time, so damages do not add up from case to case.
    std::string bytes = base_;
    c.damage(&bytes);
    ExtentCheckResult *found = Check(bytes);
    for (const char *line : c.lines) {
      EXPECT_TRUE(LogLines_Mention(line)) << line << ::testing::PrintToString(LogLines_All());
    }
    // The unknown flag is such a case too: its line is logged, yet no result is returned.
    if (c.needsRepair == 0) {
      EXPECT_EQ(found, nullptr) << ::testing::PrintToString(LogLines_All());
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_FALSE(found->isLegacy);
    EXPECT_EQ(found->result.needsRepair, c.needsRepair);
    EXPECT_EQ(found->result.unrepairable, c.unrepairable);
    EXPECT_EQ(found->result.realDamage, c.realDamage) << ::testing::PrintToString(LogLines_All());
    EXPECT_EQ(found->result.headerUnusable, c.headerUnusable);
    Sparse()->FreeCheckResult(found);
  }
}

TEST_F(SparseCheckTest, TheEntryWithBothCopiesKeepsADuplicatedGrain) {
  // Entry 0 holds grain 128 in both tables (DD); entry 1 only in its redundant one (ZD).
  std::string bytes = base_;
  // Entry 1 named grain 256 before. Now its redundant copy names grain 128, which entry 0 holds as
  // well, and nothing names 256 any more, hence the orphan #1 expected below.
  SetPair(&bytes, 1, 0, 128);
  SetUnclean(&bytes);
  ExtentCheckResult *found = Check(bytes);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(LogLines_Mention("Grain #0 @128 is pointed to by multiple GTEs"));
  EXPECT_TRUE(LogLines_Mention("GT Error (ZX): GT[0][1] = 0 / 128"));
  // The entry is cleared, not completed from its redundant copy, since 128 would then belong to
  // two disk grains.
  EXPECT_TRUE(LogLines_Mention("Resolving      GT[0][1] = 0"));
  EXPECT_TRUE(LogLines_Mention("GT Error (DD): GT[0][0] = 128 / 128"));
  EXPECT_FALSE(LogLines_Mention("Resolving      GT[0][0]"));  // it keeps the grain
  EXPECT_TRUE(LogLines_Mention("Grain #1 @256 is orphaned."));
  EXPECT_EQ(found->result.unrepairable, 0);
  Sparse()->FreeCheckResult(found);
}

TEST_F(SparseCheckTest, OpenRefusesFindingsAndCloseLeavesACleanFileClean) {
  std::string bytes = base_;
  bytes.append(128 * 512, 'o');
  WriteScratch("orphan.sprx", bytes);
  // The quick check of a writable open reads the directories only.
  ExtentHeader *extent = MustOpen("orphan.sprx");
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  // The directory entry should be 7, the sector of the table, and directories are what the quick
  // check does read.
  PutField(&bytes, 6 * 512, 4, 8);
  WriteScratch("moved.sprx", bytes);
  EXPECT_EQ(Open("moved.sprx", &extent), KESTOR_NEEDSREPAIR);
  EXPECT_TRUE(LogLines_Mention("Invalid GD or RGD [0]"));
  EXPECT_TRUE(LogLines_Mention("Disk needs repair."));
  // A read-only open of a clean-marked file runs no check.
  extent = MustOpen("orphan.sprx", OPEN_RDONLY);
  // Sector 128 is the first of disk grain 1, so the read goes through an entry of the table to the
  // grain at 256.
  EXPECT_EQ(Read(extent, 128, 1), Pattern(256 * 512, 1).substr(128 * 512, 512));
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  extent = MustOpen("base.sprx");
  // Sector 300 lies in disk grain 2 (300 / 128 = 2), which has no grain yet, so this write has to
  // allocate one and change both tables before the close.
  ASSERT_EQ(Write(extent, 300, Pattern(512, 9)), KESTOR_SUCCESS);
  LogLines_Clear();
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  EXPECT_FALSE(LogLines_Mention("KESTOR-SPARSECHK"));
  EXPECT_EQ(Check(ReadScratch("base.sprx")), nullptr);
}

/* ---- Repair ------------------------------------------------------------------------------ */

/* The testbed's file of every repair case: 2048 sectors, grain 128, maps as above; disk grains
 * 0 to 2 at sectors 128, 256 and 384, the file 512 sectors long. */
constexpr uint64_t kSectors = 2048;
constexpr size_t kGrainBytes = 128 * 512;

// Only the first three of the 16 grains hold data; the rest is zeros, as unallocated grains read.
std::string DiskContent() {
  std::string content = Pattern(3 * kGrainBytes, 3);
  content.resize(kSectors * 512, '\0');
  return content;
}

std::string TestbedFile() {
  return Testbed::WriteSparseDisk({}, DiskContent());
}

// Gives the expected content of a disk grain whose entry was cleared: it reads as zeros.
void ZeroGrain(std::string *content, size_t grain) {
  content->replace(grain * kGrainBytes, kGrainBytes, kGrainBytes, '\0');
}

class SparseRepairTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    // Settings are global, so they are put back both before and after each test.
    kestorSettings = kestorDefaultSettings;
    DescriptorSpec spec;
    spec.createType = "twoGbMaxExtentSparse";
    spec.extents = "RW 2048 SPARSE \"d.img\"\n";
    WriteDescriptor("disk.sprx", spec);
  }
  void TearDown() override {
    kestorSettings = kestorDefaultSettings;
    DiskTest::TearDown();
  }
  /* The disk library's check of disk.sprx: whether it found anything. */
  KestorCheckResult *CheckDisk() {
    KestorCheckResult *result = nullptr;
    EXPECT_EQ(KestorCheckDisk(Path("disk.sprx").c_str(), 0, &result), KESTOR_SUCCESS)
        << ::testing::PrintToString(LogLines_All());
    return result;
  }
  std::string ReadDisk() {
    KestorHandle *handle = nullptr;
    // Filled with a byte that is not zero, so sectors the read leaves untouched are not mistaken
    // for empty ones.
    std::string content(kSectors * 512, '?');
    EXPECT_EQ(Kestor_OpenByPath(Path("disk.sprx").c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS)
        << ::testing::PrintToString(LogLines_All());
    if (handle != nullptr) {
      EXPECT_EQ(Kestor_ReadSectors(handle, 0, kSectors, content.data(), nullptr, nullptr),
                KESTOR_SUCCESS);
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    return content;
  }
};

// For a repair that is refused, content is null and fileSectors is 0; the test must not use
// either, and leaves the case before it would.
struct RepairCase {
  const char *name;
  std::function<void(std::string *)> damage;
  std::vector<const char *> lines;
  KestorError repaired;
  /* What the disk holds after the repair, from DiskContent(). */
  std::function<void(std::string *)> content;
  uint64_t fileSectors;
};

void Keep(std::string *) {}

// The file is 512 sectors long here, so 512 is the first sector past its end and entry 3 the first
// free one. Each repair that drops a grain shortens the file by 128 sectors, from 512 to 384 where
// an entry was lost.
const RepairCase kRepairs[] = {
    {"excess bytes",
     [](std::string *b) { b->append(100, 'x'); },
     {"Truncating 100 bytes from EOF (newsize: 262144)"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"unclean shutdown", SetUnclean, {}, KESTOR_SUCCESS, Keep, 512},
    {"compressed flag without an algorithm",
     [](std::string *b) {
       PutField(b, 4, 4, 3);
       PutField(b, 8, 4, 0x10003);
     },
     {},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"directory entries moved",
     [](std::string *b) {
       // Moves one entry in each directory, 7 to 8 and 2 to 3, so neither copy can serve to
       // restore the other.
       PutField(b, 6 * 512, 4, 8);
       PutField(b, 1 * 512, 4, 3);
     },
     {"Rewriting GD/RGD to pregenerated values"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"redundant entries without the redundant flag",
     [](std::string *b) { PutField(b, 8, 4, 0x1); },
     {"Non-zero RGTE[0][0] = 128"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"EE after a crash",
     [](std::string *b) {
       // Sector 512 is past the end in both copies, so no data is lost by clearing the entry.
       SetPair(b, 3, 512, 512);
       SetUnclean(b);
     },
     {"Resolving      GT[0][3] = 0"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"EZ after a crash",
     [](std::string *b) {
       SetPair(b, 3, 512, 0);
       SetUnclean(b);
     },
     {"Resolving      GT[0][3] = 0"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"GZ after a crash",
     [](std::string *b) {
       // The grain at 384 is in the file and the table names it, so the entry is completed and
       // disk grain 2 keeps its data.
       SetPair(b, 2, 384, 0);
       SetUnclean(b);
     },
     {"Resolving      GT[0][2] = 384"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"ZG: only the redundant table written",
     [](std::string *b) { SetPair(b, 2, 0, 384); },
     {"GT Error (ZG): GT[0][2] = 0 / 384"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"XG: an entry inside the maps",
     [](std::string *b) { SetPair(b, 2, 5, 384); },
     {"Resolving      GT[0][2] = 384"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"GE: a redundant entry past the end",
     [](std::string *b) { SetPair(b, 2, 384, 4096); },
     {"Resolving      GT[0][2] = 384"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"an orphan at the end",
     [](std::string *b) { b->append(kGrainBytes, 'o'); },
     {"Truncating 1 grain(s) for orphan removal"},
     KESTOR_SUCCESS,
     Keep,
     512},
    {"an orphan in the middle is filled by the last grain",
     [](std::string *b) { SetPair(b, 1, 0, 0); },
     {"Moving grain GT[0][2] = 384 to @256 to fill hole",
      "Truncating 1 grain(s) for orphan removal"},
     KESTOR_SUCCESS,
     [](std::string *c) { ZeroGrain(c, 1); },
     384},
    {"DD and ZD: the entry with both copies keeps the grain",
     [](std::string *b) {
       // Entry 0 keeps grain 128 and entry 1 is cleared, which orphans the grain at 256. The last
       // grain, at 384, moves into that hole, the file ends at sector 384, and disk grain 1 reads
       // as zeros.
       SetPair(b, 1, 0, 128);
       SetUnclean(b);
     },
     {"Resolving      GT[0][1] = 0", "Moving grain GT[0][2] = 384 to @256 to fill hole"},
     KESTOR_SUCCESS,
     [](std::string *c) { ZeroGrain(c, 1); },
     384},
    {"GG2 is not repaired",
     [](std::string *b) {
       // The appended grain at 512 makes both 256 and 512 existing grains for one entry, and the
       // repair does not choose between them.
       b->append(kGrainBytes, 'o');
       SetPair(b, 1, 256, 512);
     },
     {"damage found that no repair can fix"},
     KESTOR_NEEDSREPAIR,
     nullptr,
     0},
    {"XX is not repaired",
     [](std::string *b) { SetPair(b, 1, 5, 5); },
     {},
     KESTOR_NEEDSREPAIR,
     nullptr,
     0},
    {"a text-mode copy is not repaired",
     [](std::string *b) { PutField(b, 75, 1, '\n'); },
     {},
     KESTOR_NEEDSREPAIR,
     nullptr,
     0},
    {"an invalid descriptor range is not repaired",
     [](std::string *b) {
       PutField(b, 28, 8, 10000);
       PutField(b, 36, 8, 1);
     },
     {},
     KESTOR_NEEDSREPAIR,
     nullptr,
     0},
    {"an invalid rgdOffset is not repaired",
     [](std::string *b) { PutField(b, 48, 8, 0); },
     {},
     KESTOR_NEEDSREPAIR,
     nullptr,
     0},
};

// Each case goes through check, repair and a second check, and then the disk is read twice:
// through the disk library and through the testbed's own reader, so an error shared by the
// library's writing and reading still shows.
TEST_F(SparseRepairTest, EachRepairableFindingIsRepairedAndTheDiskKeepsItsData) {
  for (const RepairCase &c : kRepairs) {
    SCOPED_TRACE(c.name);
    std::string damaged = TestbedFile();
    c.damage(&damaged);
    WriteScratch("d.img", damaged);
    LogLines_Clear();
    KestorCheckResult *result = CheckDisk();
    ASSERT_NE(result, nullptr);
    ASSERT_EQ(result->hasErrors, 1);
    EXPECT_EQ(KestorRepairDisk(Path("disk.sprx").c_str(), 0, result), c.repaired)
        << ::testing::PrintToString(LogLines_All());
    Kestor_FreeCheckResult(result);
    for (const char *line : c.lines) {
      EXPECT_TRUE(LogLines_Mention(line)) << line << ::testing::PrintToString(LogLines_All());
    }
    if (c.repaired != KESTOR_SUCCESS) {
      // A refused repair must leave the file as it was, byte for byte.
      EXPECT_EQ(ReadScratch("d.img"), damaged);
      continue;
    }
    result = CheckDisk();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->hasErrors, 0) << ::testing::PrintToString(LogLines_All());
    Kestor_FreeCheckResult(result);
    std::string file = ReadScratch("d.img");
    EXPECT_EQ(file.size(), c.fileSectors * 512);
    ::StoredHeader header(file);
    // Holds for all repaired cases, whatever the damage was: the unclean mark is gone, and the
    // case that set version 3 and the compressed flag is back at version 1 without it.
    EXPECT_EQ(header.unclean, 0u);
    EXPECT_EQ(header.flags & 0x10000, 0u);
    EXPECT_EQ(header.version, 1u);
    std::string expected = DiskContent();
    c.content(&expected);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two contents of 1048576 bytes
    // each.
    EXPECT_TRUE(ReadDisk() == expected);
    // The file still follows the format, read without the client's code.
    EXPECT_TRUE(Testbed::ReadSparseDisk(file).content == expected);
  }
}

TEST_F(SparseRepairTest, TheRepairOpenRepairsAndOpens) {
  // The damage is written anew for each set of flags, because the pass before has repaired the
  // file.
  for (uint32_t flags : {0x800u, 0x800u | 0x1000u}) {
    SCOPED_TRACE(flags);
    std::string damaged = TestbedFile();
    SetPair(&damaged, 3, 512, 512);
    SetUnclean(&damaged);
    WriteScratch("d.img", damaged);
    KestorHandle *handle = nullptr;
    // The same file is refused without the repair flags, so the success below is due to the
    // repair.
    ASSERT_EQ(Kestor_OpenByPath(Path("disk.sprx").c_str(), OPEN_LOCK, 0, &handle),
              KESTOR_NEEDSREPAIR);
    ASSERT_EQ(Kestor_OpenByPath(Path("disk.sprx").c_str(), OPEN_LOCK | flags, 0, &handle),
              KESTOR_SUCCESS)
        << ::testing::PrintToString(LogLines_All());
    std::string content(kSectors * 512, '?');
    EXPECT_EQ(Kestor_ReadSectors(handle, 0, kSectors, content.data(), nullptr, nullptr),
              KESTOR_SUCCESS);
    EXPECT_TRUE(content == DiskContent());
    EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
  }
}

/* A repair whose writes fail from each one on: its error, and a file whose next check still
 * finds what is left. */
class SparseRepairFailureTest : public SparseExtentTest {
 protected:
  void TearDown() override {
    SparseExtentTest::TearDown();
    // The recording state outlives the test; without this a failure limit or mode set here would
    // carry over to later users of "Recorder".
    RecordingState::Get().Reset(false);
  }
  ExtentCheckResult *CheckFile() {
    ExtentHeader *extent = MustOpen("f.sprx", OPEN_NOIO);
    ExtentCheckResult *found = nullptr;
    EXPECT_EQ(extent->interface->Check(extent, nullptr, &found), KESTOR_SUCCESS);
    EXPECT_EQ(Close(extent), KESTOR_SUCCESS);
    return found;
  }
  // Opens the file anew, since the extent that gave the findings is closed by now. The error
  // returned is that of the repair itself, not of the close, which may meet failing writes as
  // well.
  KestorError Repair(ExtentCheckResult *found) {
    ExtentHeader *extent = MustOpen("f.sprx", OPEN_NOIO);
    KestorError error = extent->interface->Repair(extent, found);
    Close(extent);
    return error;
  }
};

TEST_F(SparseRepairFailureTest, AFailedStepLeavesTheDamageForTheNextCheck) {
  // Every step has work: a moved directory entry, a redundant-only entry (ZG), an orphan in
  // the middle filled by a move, and the unclean mark.
  std::string damaged = TestbedFile();
  PutField(&damaged, 6 * 512, 4, 8);
  SetPair(&damaged, 1, 0, 0);
  // Names the grain that is appended next: the file grows from 512 to 640 sectors, so 512 exists
  // and only the redundant table knows it. As the last grain, it is also the one to fill the hole
  // at 256.
  SetPair(&damaged, 3, 0, 512);
  damaged.append(kGrainBytes, 'g');
  SetUnclean(&damaged);
  std::string expected = DiskContent();
  ZeroGrain(&expected, 1);
  // Disk grain 3 must come out with the appended bytes, although its grain is both fixed in the
  // tables and moved in the file.
  expected.replace(3 * kGrainBytes, kGrainBytes, kGrainBytes, 'g');
  RecordingIOManager_Register(false);
  kestorSettings.unbufferedIOManager = "Recorder";
  size_t writes = 0;
  // Each pass lets one more write through: with failAt 3 the first three succeed and the fourth
  // and later ones fail. The loop ends with the first repair that succeeds, so failAt is then the
  // number of writes a full repair needs.
  for (size_t failAt = 0;; failAt++) {
    SCOPED_TRACE(failAt);
    WriteScratch("f.sprx", damaged);
    ExtentCheckResult *found = CheckFile();
    ASSERT_NE(found, nullptr);
    // Emptied before the limit is set, so the count starts with the repair's first write.
    RecordingState::Get().Reset(false);
    RecordingState::Get().FailWritesFrom(failAt);
    KestorError error = Repair(found);
    Sparse()->FreeCheckResult(found);
    // Lifts the limit again; otherwise the opens and checks that follow would run with failing
    // writes.
    RecordingState::Get().Reset(false);
    if (error == KESTOR_SUCCESS) {
      writes = failAt;
      break;
    }
    // The mark has to be the last thing the repair clears. Were it written earlier, a failure
    // after it would leave a damaged file that looks properly closed.
    EXPECT_EQ(Field(ReadScratch("f.sprx"), 72, 1), 1u);  // still marked for the regular check
    found = CheckFile();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->result.needsRepair, 1);
    Sparse()->FreeCheckResult(found);
  }
  EXPECT_EQ(writes,
            8u);  // both directories, a fix and a move on both tables, the grain, the header
  // The file on disk is now the one from the last pass, whose repair ran to its end.
  EXPECT_EQ(CheckFile(), nullptr) << ::testing::PrintToString(LogLines_All());
  ExtentHeader *extent = MustOpen("f.sprx", OPEN_RDONLY);
  EXPECT_TRUE(Read(extent, 0, kSectors) == expected);
}

}  // namespace

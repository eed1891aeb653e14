/* The checker of sparse-header files: a table of damaged files, each finding named by its log
 * line and by the verdicts it gives, and the duplicate-grain resolution of the regular check. */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sparseExtentSupport.h"
#include "kestor/extentCheck.h"
#include "kestor/kestorOpenFlags.h"

namespace {

/* The file of every case: capacity 2048, grain 128, one table; the redundant table at sector 2,
 * the table at sector 7, grains from sector 128; grains at 128 and 256 hold disk grains 0, 1. */
constexpr size_t kRGT = 2 * 512;
constexpr size_t kGT = 7 * 512;

class SparseCheckTest : public SparseExtentTest {
 protected:
  void SetUp() override {
    SparseExtentTest::SetUp();
    ASSERT_EQ(Create("base.sprx", {}), KESTOR_SUCCESS);
    ExtentHeader *extent = MustOpen("base.sprx");
    ASSERT_EQ(Write(extent, 0, Pattern(256 * 512, 1)), KESTOR_SUCCESS);
    ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
    base_ = ReadScratch("base.sprx");
    ASSERT_EQ(base_.size(), 384u * 512);
    ASSERT_EQ(Field(base_, kGT, 4), 128u);
    ASSERT_EQ(Field(base_, kRGT + 4, 4), 256u);
  }
  /* The regular check of `bytes` through slot 17, on an open without I/O (which runs none). */
  ExtentCheckResult *Check(const std::string &bytes) {
    WriteScratch("case.sprx", bytes);
    ExtentHeader *extent = MustOpen("case.sprx", OPEN_NOIO);
    LogLines_Clear();
    ExtentCheckResult *found = nullptr;
    EXPECT_EQ(extent->interface->Check(extent, nullptr, &found), KESTOR_SUCCESS);
    EXPECT_EQ(Close(extent), KESTOR_SUCCESS);
    return found;
  }
  std::string base_;
};

struct Case {
  const char *name;
  std::function<void(std::string *)> damage;
  std::vector<const char *> lines;
  int needsRepair, unrepairable, realDamage, headerUnusable;
};

void SetUnclean(std::string *b) {
  PutField(b, 72, 1, 1);
}

void SetPair(std::string *b, size_t entry, uint32_t gte, uint32_t rgte) {
  PutField(b, kGT + entry * 4, 4, gte);
  PutField(b, kRGT + entry * 4, 4, rgte);
}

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
    std::string bytes = base_;
    c.damage(&bytes);
    ExtentCheckResult *found = Check(bytes);
    for (const char *line : c.lines) {
      EXPECT_TRUE(LogLines_Mention(line)) << line << ::testing::PrintToString(LogLines_All());
    }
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
  SetPair(&bytes, 1, 0, 128);
  SetUnclean(&bytes);
  ExtentCheckResult *found = Check(bytes);
  ASSERT_NE(found, nullptr);
  EXPECT_TRUE(LogLines_Mention("Grain #0 @128 is pointed to by multiple GTEs"));
  EXPECT_TRUE(LogLines_Mention("GT Error (ZX): GT[0][1] = 0 / 128"));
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
  PutField(&bytes, 6 * 512, 4, 8);
  WriteScratch("moved.sprx", bytes);
  EXPECT_EQ(Open("moved.sprx", &extent), KESTOR_NEEDSREPAIR);
  EXPECT_TRUE(LogLines_Mention("Invalid GD or RGD [0]"));
  EXPECT_TRUE(LogLines_Mention("Disk needs repair."));
  // A read-only open of a clean-marked file runs no check.
  extent = MustOpen("orphan.sprx", OPEN_RDONLY);
  EXPECT_EQ(Read(extent, 128, 1), Pattern(256 * 512, 1).substr(128 * 512, 512));
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  extent = MustOpen("base.sprx");
  ASSERT_EQ(Write(extent, 300, Pattern(512, 9)), KESTOR_SUCCESS);
  LogLines_Clear();
  ASSERT_EQ(Close(extent), KESTOR_SUCCESS);
  EXPECT_FALSE(LogLines_Mention("KESTOR-SPARSECHK"));
  EXPECT_EQ(Check(ReadScratch("base.sprx")), nullptr);
}

}  // namespace

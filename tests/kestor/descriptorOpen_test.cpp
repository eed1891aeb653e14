/* Opening descriptors from files: the record, the kind's opener, and the extents of the lines
 * (flat extents over scratch files), with the descriptor's lock. */
#include <gtest/gtest.h>

#include <string>

#include "descriptorFixture.h"
#include "file/fileLock.h"
#include "kestor/extent.h"
#include "kestor/kestorOpenFlags.h"

namespace {

// Builds a complete descriptor in which only the create type and the extent lines vary. It names
// no parent, and an empty lines argument gives a valid header without extents.
std::string Text(const std::string &createType, const std::string &lines) {
  return "# Disk DescriptorFile\nversion=1\nCID=0000abcd\nparentCID=ffffffff\ncreateType=\"" +
         createType + "\"\n\n# Extent description\n" + lines + "\n#DDB\nddb.adapterType = \"ide\"\n";
}

class DescriptorOpenTest : public DescriptorTest {
 protected:
  // Closing is checked here as well, and a null list must also report success, since several tests
  // end without extents.
  void TearDown() override {
    EXPECT_EQ(KESTOR_SUCCESS, DescriptorCloseExtents(extents_));
    DescriptorTest::TearDown();
  }
  // Releases what an earlier open in the same test left behind, so tests can open several texts in
  // a row. The nulls matter when the next open fails and TearDown runs on these members.
  KestorError Open(const std::string &text, uint32_t flags, bool withExtents = true) {
    WriteScratch("disk.sprx", text);
    DescriptorCloseExtents(extents_);
    extents_ = nullptr;
    DescriptorFree(info_);
    info_ = nullptr;
    return DescriptorOpen(WinPath("disk.sprx").c_str(), &info_, flags, nullptr, nullptr,
                          withExtents ? &extents_ : nullptr, nullptr);
  }
  /* Whether another holder could take the descriptor's lock exclusively at once. */
  bool LockFree() {
    // The zero wait makes this a probe that returns at once. A ticket it gets is released straight
    // away, so the probe itself leaves no lock behind.
    FileLockTicket *ticket = FileLock_Acquire(WinPath("disk.sprx").c_str(), false, 0, nullptr,
                                              nullptr);
    bool free = ticket != nullptr;
    if (free) {
      EXPECT_TRUE(FileLock_Release(ticket, nullptr, nullptr));
    }
    return free;
  }
  ExtentHeader *extents_ = nullptr;
};

TEST_F(DescriptorOpenTest, OpensEveryLineInOrderAndHoldsTheLockUntilFreed) {
  // The first line takes 100 sectors from offset 100, so it needs exactly these 200.
  WriteScratch("a.img", std::string(200 * 512, 'a'));
  WriteScratch("b.img", std::string(50 * 512, 'b'));
  ASSERT_EQ(KESTOR_SUCCESS,
            Open(Text("custom", "RW 100 FLAT \"a.img\" 100\nRDONLY 50 FLAT \"b.img\" 0\n"),
                 OPEN_LOCK));
  ASSERT_NE(nullptr, info_);
  EXPECT_EQ(DESCRIPTOR_KIND_NORMAL, info_->kind);
  EXPECT_FALSE(info_->objectOpen);
  EXPECT_FALSE(info_->dirty);
  ASSERT_NE(nullptr, extents_);
  ExtentHeader *second = DescriptorNextExtent(extents_);
  ASSERT_NE(nullptr, second);
  EXPECT_EQ(nullptr, DescriptorNextExtent(second));
  // The first extent's caller area begins with a pointer to the head of the list, which is the
  // extent itself.
  EXPECT_EQ(extents_, *static_cast<ExtentHeader **>(extents_->callerArea));
  EXPECT_EQ(0u, extents_->params.firstSector);
  // Positions on the disk add up over the lines: the second extent starts after the 100 sectors of
  // the first, whatever offsets the lines have in their files.
  EXPECT_EQ(100u, second->params.firstSector);
  EXPECT_EQ(50u, second->params.numSectors);
  EXPECT_EQ(0u, second->params.flags & OPEN_LOCK);  // the descriptor's lock covers the extents
  EXPECT_EQ(2, LinesContaining("KESTOR-DSCPTR: Opened ["));
  EXPECT_FALSE(LockFree());
  // The extents go before the record, because the record holds the lock that protects them.
  EXPECT_EQ(KESTOR_SUCCESS, DescriptorCloseExtents(extents_));
  extents_ = nullptr;
  DescriptorFree(info_);
  info_ = nullptr;
  EXPECT_TRUE(LockFree());
}

// The file absent.img does not exist, and the open succeeds because no extent is touched. The lock
// asked for with OPEN_LOCK is not kept after such an open.
TEST_F(DescriptorOpenTest, WithoutAnExtentListOnlyTheRecordIsRead) {
  ASSERT_EQ(KESTOR_SUCCESS, Open(Text("custom", "RW 100 FLAT \"absent.img\" 0\n"), OPEN_LOCK,
                                 false));
  EXPECT_EQ(1, info_->numExtents);
  EXPECT_EQ(0xabcdu, info_->cid);
  EXPECT_TRUE(LockFree());
}

// Only the last extent may change its length. A change in an earlier line would move the start of
// those behind it, so 0 sectors in the first of two lines is refused, while in the last it becomes
// 64 and marks the record dirty.
TEST_F(DescriptorOpenTest, ASizeChangeCorrectsTheLastLineAndRefusesAnyOther) {
  WriteScratch("a.img", std::string(64 * 512, 'a'));
  /* A line of 0 sectors takes the rest of its file: 64 sectors. */
  ASSERT_EQ(KESTOR_SUCCESS, Open(Text("custom", "RW 10 FLAT \"a.img\" 0\nRW 0 FLAT \"a.img\" 0\n"),
                                 0));
  EXPECT_TRUE(info_->dirty);
  EXPECT_EQ(64u, info_->extents[1].sectors);

  EXPECT_EQ(KESTOR_INVALIDDISK,
            Open(Text("custom", "RW 0 FLAT \"a.img\" 0\nRW 10 FLAT \"a.img\" 0\n"), 0));
  EXPECT_EQ(nullptr, info_);
  EXPECT_EQ(nullptr, extents_);
  EXPECT_EQ(1, LinesContaining("Capacity of [0]: \"a.img\" 0 changed from 0 to 64.  Disk "
                               "corrupted."));
  EXPECT_TRUE(LockFree());
}

TEST_F(DescriptorOpenTest, AMissingExtentOpensAsZeroOnlyWithoutIO) {
  const std::string text = Text("custom", "RW 100 FLAT \"absent.img\" 0\n");
  // Flag 0x400 is accepted only together with OPEN_NOIO. The logged value is the sum of the flags
  // passed, 0x400 + 0x8 for OPEN_LOCK.
  EXPECT_EQ(KESTOR_INVAL, Open(text, 0x400 | OPEN_LOCK));
  EXPECT_EQ(1, LinesContaining("Invalid disk open flags (0x408)"));
  EXPECT_EQ(KESTOR_SUCCESS, Open(text, 0x400 | OPEN_NOIO));
  ASSERT_NE(nullptr, extents_);
  EXPECT_STREQ("Zero", extents_->interface->name);
  // The replacement takes its length from the descriptor line, as there is no file to measure.
  EXPECT_EQ(100u, extents_->params.numSectors);
  EXPECT_EQ(0, LinesContaining("KESTOR-DSCPTR: Opened ["));  // not logged without I/O

  // OPEN_NOIO alone does not excuse a missing file; flag 0x400 is needed too.
  EXPECT_NE(KESTOR_SUCCESS, Open(text, OPEN_NOIO));
  EXPECT_EQ(nullptr, extents_);
}

TEST_F(DescriptorOpenTest, AFailingLineClosesTheExtentsOpenedBeforeIt) {
  WriteScratch("a.img", std::string(100 * 512, 'a'));
  EXPECT_NE(KESTOR_SUCCESS,
            Open(Text("custom", "RW 100 FLAT \"a.img\" 0\nRW 100 FLAT \"absent.img\" 0\n"), 0));
  EXPECT_EQ(nullptr, info_);
  /* The first extent's handle was closed: the file can be removed and made again. */
  EXPECT_EQ(0, std::remove((Scratch() + "/a.img").c_str()));
}

TEST_F(DescriptorOpenTest, AZrfsLineTurnsASparseCreateTypeIntoZrfs) {
  WriteScratch("a.img", std::string(100 * 512, 'a'));
  ASSERT_EQ(KESTOR_SUCCESS, Open(Text("twoGbMaxExtentSparse", "RW 100 ZRFS \"a.img\"\n"), 0));
  // The extent line wins over the create type in the header. The record then differs from its
  // file, which is why it is dirty, and the extent itself is served by the flat implementation.
  EXPECT_EQ(CREATETYPE_ZRFS, info_->createType);
  EXPECT_TRUE(info_->dirty);
  EXPECT_STREQ("flat", extents_->interface->name);
}

TEST_F(DescriptorOpenTest, AParseFailureHandsOutNoRecord) {
  EXPECT_EQ(KESTOR_INVALIDDISK, Open(Text("custom", ""), 0));  // no extent lines
  EXPECT_EQ(nullptr, info_);
}

}  // namespace

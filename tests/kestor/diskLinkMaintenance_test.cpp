/* Links: checking and creating a link's files with their rollback, growing a flat link, and the
 * maintenance jobs over flat extents (defragment, shrink, unmap, allocated chunks, space and
 * size records, the extent-file copy, check and repair). */
#include "kestor/diskLinkMaintenance.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <list>
#include <string>

#include "diskSupport.h"
#include "kestor/diskChain.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorSpace.h"
#include "misc/bitVector.h"

namespace {

/* A caller's callback that counts its calls and keeps the last result. */
struct Calls {
  std::mutex mutex;
  std::condition_variable cv;
  // A test reads this without the lock only after Wait, or when the callback has already run
  // inside the call.
  int count = 0;
  KestorError error = 0;
  // The notification is sent while the lock is held. The record usually lives on the test's stack,
  // and Wait cannot return, and so end its life, before notify_all is done.
  static void Done(void *data, KestorError error) {
    Calls *self = static_cast<Calls *>(data);
    std::lock_guard<std::mutex> lock(self->mutex);
    self->count++;
    self->error = error;
    self->cv.notify_all();
  }
  KestorError Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is the count and not the signal, so a callback that ran before the wait began
    // is not missed. Wait returns after the first call; tests check the count afterwards to catch
    // a second one.
    cv.wait(lock, [this] { return count > 0; });
    return error;
  }
};

class DiskLinkMaintenanceTest : public OpenLinkTest {
 protected:
  /* disk.sprx: a.img (10 sectors) and b.img (30 sectors). */
  void TwoExtentDisk() {
    // The disk has 40 sectors: 0 to 9 lie in a.img and 10 to 39 in b.img. Ranges in the tests
    // below are chosen around the border at 10 and the end at 40.
    WriteFlat("a.img", 'a', 10);
    WriteFlat("b.img", 'b', 30);
    DescriptorSpec spec;
    spec.createType = "twoGbMaxExtentFlat";
    spec.extents = "RW 10 FLAT \"a.img\" 0\nRW 30 FLAT \"b.img\" 0\n";
    WriteDescriptor("disk.sprx", spec);
  }
  // With create false the entry names a file that already exists, to be taken over or enlarged.
  ExtentCreateParam Flat(const std::string &name, uint64_t length, bool create = true) {
    names_.push_back(Path(name));
    ExtentCreateParam entry = {};
    // The entry points into the string held by names_, so it stays valid as long as the fixture
    // does.
    entry.backingFile = names_.back().data();
    entry.perm = 2;
    entry.length = length;
    entry.create = create;
    entry.type = EXTENT_TYPE_FLAT;
    entry.allocate = 5;
    return entry;
  }
  bool Exists(const std::string &name) const {
    return std::filesystem::exists(Scratch() + "/" + name);
  }
  // A list never moves its elements when it grows. In a vector a later Flat call could move the
  // strings and leave earlier entries pointing at freed memory.
  std::list<std::string> names_;
};

TEST_F(DiskLinkMaintenanceTest, CreateParametersAreChecked) {
  PartialExtents::Install({}, EXTENT_RANGE_PARENT_MAY_HOLD); /* a sparse table that checks as flat */
  ExtentCreateParam entries[2] = {Flat("a.img", 10), Flat("b.img", 10)};
  struct Case {
    const char *what;
    // Each case spoils valid parameters in one respect. The expected line names the extent's index
    // and then the bad value, as in \"extent 1 (4)\" for access 4 in the second entry.
    void (*change)(DiskLinkCreateParam *params, ExtentCreateParam *entries);
    const char *line;
  };
  const Case kCases[] = {
      {"no extent", [](DiskLinkCreateParam *p, ExtentCreateParam *) { p->numExtents = 0; },
       "KESTOR-LINK  : Invalid # of custom extents\n"},
      {"no list", [](DiskLinkCreateParam *p, ExtentCreateParam *) { p->extents = nullptr; },
       "KESTOR-LINK  : Invalid custom extent descriptor list\n"},
      {"access", [](DiskLinkCreateParam *, ExtentCreateParam *e) { e[1].perm = 4; },
       "KESTOR-LINK  : Invalid permission for extent 1 (4)\n"},
      {"length", [](DiskLinkCreateParam *, ExtentCreateParam *e) { e[0].length = 0; },
       "KESTOR-LINK  : Invalid length for extent 0\n"},
      {"type without table", [](DiskLinkCreateParam *, ExtentCreateParam *e) { e[1].type = 10; },
       "KESTOR-LINK  : Invalid type for extent 1 (10)\n"},
      {"sparse without descriptor",
       [](DiskLinkCreateParam *p, ExtentCreateParam *e) {
         // A sparse extent with this header kind needs a descriptor file, so the missing path is
         // what makes the parameters invalid.
         p->descriptorPath = nullptr;
         e[0].type = EXTENT_TYPE_SPARSE;
         e[0].headerKind = 1;
       },
       "KESTOR-LINK  : Invalid/ambiguous descriptor specified (0, 1)\n"},
      {"embedded area beside a descriptor",
       [](DiskLinkCreateParam *, ExtentCreateParam *e) {
         e[1].type = EXTENT_TYPE_SPARSE;
         e[1].headerKind = 1;
         e[1].descriptorSize = 20;
       },
       "KESTOR-LINK  : Invalid/ambiguous descriptor specified (0)\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // The changes go to a copy, so that one case's damage does not reach the next.
    ExtentCreateParam copy[2] = {entries[0], entries[1]};
    std::string path = Path("disk.sprx");
    DiskLinkCreateParam params = {};
    params.descriptorPath = path.data();
    params.numExtents = 2;
    params.extents = copy;
    // The parameters must pass before the change; only then does the refusal below prove that the
    // change caused it.
    ASSERT_EQ(DiskLinkCheckCreateParams(&params), KESTOR_SUCCESS);
    c.change(&params, copy);
    LogLines_Clear();
    EXPECT_EQ(DiskLinkCheckCreateParams(&params), KESTOR_INVAL);
    EXPECT_EQ(LogLines_Count(c.line), 1);
  }
}

TEST_F(DiskLinkMaintenanceTest, CreateReusesAFileAndRollsBackAFailure) {
  WriteFlat("old.img", 'o', 8);
  std::string path = Path("disk.sprx");
  ExtentCreateParam reuse[1] = {Flat("old.img", 8, false)};
  // The file already has its 8 sectors of content, which the comparison below expects to find
  // unchanged.
  reuse[0].allocate = 0;
  DiskLinkCreateParam params = {};
  params.descriptorPath = path.data();
  params.numExtents = 1;
  params.extents = reuse;
  ASSERT_EQ(DiskLinkCreate(&params, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(ReadScratch("old.img"), Pattern('o', 0, 8)) << "the reused file is untouched";
  EXPECT_TRUE(Exists("disk.sprx"));

  /* The third extent's file is in the way: the first two are removed again. */
  WriteScratch("c.img", "mine");
  ExtentCreateParam three[3] = {Flat("a.img", 4), Flat("b.img", 4), Flat("c.img", 4)};
  std::string other = Path("other.sprx");
  params.descriptorPath = other.data();
  params.numExtents = 3;
  params.extents = three;
  EXPECT_EQ(DiskLinkCreate(&params, nullptr, nullptr), KESTOR_FILEEXISTS);
  EXPECT_FALSE(Exists("a.img"));
  // The rollback may remove only what this call created. c.img was there before, so it must
  // survive with its content.
  EXPECT_EQ(ReadScratch("c.img"), "mine");

  /* A failure while creating the second extent: its directory is missing. */
  ExtentCreateParam broken[3] = {Flat("a.img", 4), Flat("gone\\b.img", 4), Flat("d.img", 4)};
  // Count and descriptor path stay as set above: again three extents for other.sprx.
  params.extents = broken;
  EXPECT_NE(DiskLinkCreate(&params, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_FALSE(Exists("a.img")) << "the first extent's file is removed";
  EXPECT_FALSE(Exists("d.img"));
  EXPECT_FALSE(Exists("other.sprx")) << "no descriptor";
}

TEST_F(DiskLinkMaintenanceTest, GrowAddsExtentsOrEnlargesTheLastOne) {
  TwoExtentDisk();
  DiskLink *link = Open("disk.sprx");
  ExtentCreateParam added[1] = {Flat("c.img", 20)};
  // With the sixth argument false the entries are new extents, appended behind the last one with a
  // file and a descriptor line of their own.
  ASSERT_EQ(DiskLinkGrow(link, nullptr, added, 1, 0, false, nullptr, nullptr), KESTOR_SUCCESS);
  EXPECT_EQ(std::filesystem::file_size(Scratch() + "/c.img"), 20u * 512);
  std::string text = ReadScratch("disk.sprx");
  EXPECT_NE(text.find("RW 20 FLAT \"c.img\" 0"), std::string::npos) << text;

  ExtentCreateParam taken[1] = {Flat("a.img", 5)};
  // A new extent may not take over an existing file, here one that the disk itself uses.
  EXPECT_EQ(DiskLinkGrow(link, nullptr, taken, 1, 0, false, nullptr, nullptr), KESTOR_FILEEXISTS);
  Close(link);

  link = Open("disk.sprx");
  // Opening again reads the size from the stored descriptor: 10 + 30 + 20 sectors. The refused
  // growth has added nothing.
  EXPECT_EQ(link->capacity, 60u);
  // To enlarge, the entry names the last extent's file with create false. Its length is the new
  // total and not the increase: c.img goes from 20 to 50 sectors and the disk from 60 to 90.
  ExtentCreateParam longer[1] = {Flat("c.img", 50, false)};
  ASSERT_EQ(DiskLinkGrow(link, nullptr, longer, 1, 0, true, nullptr, nullptr), KESTOR_SUCCESS);
  Close(link);
  text = ReadScratch("disk.sprx");
  EXPECT_NE(text.find("RW 50 FLAT \"c.img\" 0"), std::string::npos) << text;
  // The old line must be replaced; if it stayed beside the new one, the disk would map c.img
  // twice.
  EXPECT_EQ(text.find("RW 20 FLAT"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(Scratch() + "/c.img"), 50u * 512);
  link = Open("disk.sprx");
  EXPECT_EQ(link->capacity, 90u);
}

TEST_F(DiskLinkMaintenanceTest, DefragmentAndShrinkCallBackOnceOverEveryExtent) {
  TwoExtentDisk();
  DiskLink *link = Open("disk.sprx");
  Calls defrag;
  // Two extents are worked on, but the caller hears of it once, after the last.
  EXPECT_EQ(DiskLinkDefragment(link, nullptr, Calls::Done, &defrag, nullptr), KESTOR_ASYNC);
  EXPECT_EQ(defrag.Wait(), KESTOR_SUCCESS);
  EXPECT_EQ(defrag.count, 1);
  Calls shrink;
  EXPECT_EQ(DiskLinkShrink(link, nullptr, nullptr, Calls::Done, &shrink, 0, nullptr), KESTOR_ASYNC);
  EXPECT_EQ(shrink.Wait(), KESTOR_SUCCESS);
  EXPECT_EQ(shrink.count, 1);
  Close(link);

  link = Open("disk.sprx", OPEN_RDONLY | OPEN_LOCK);
  Calls readOnly;
  EXPECT_EQ(DiskLinkDefragment(link, nullptr, Calls::Done, &readOnly, nullptr), KESTOR_ASYNC);
  // There is no Wait here: on a read-only link the callback has run before the call returns.
  // Defragmenting then counts as success with nothing to do, while shrinking below reports
  // KESTOR_RDONLY.
  EXPECT_EQ(readOnly.count, 1) << "at once";
  EXPECT_EQ(readOnly.error, KESTOR_SUCCESS);
  Calls refused;
  EXPECT_EQ(DiskLinkShrink(link, nullptr, nullptr, Calls::Done, &refused, 0, nullptr), KESTOR_ASYNC);
  EXPECT_EQ(refused.count, 1);
  EXPECT_EQ(refused.error, KESTOR_RDONLY);
  // The 9 would remain if the estimate never wrote its result.
  uint64_t work = 9;
  EXPECT_FALSE(DiskLinkEstimateWork(0, link, 0, 0, &work));
  EXPECT_TRUE(DiskLinkEstimateWork(4, link, 0, 40, &work));
  EXPECT_EQ(work, 0u) << "flat extents estimate no work";
}

TEST_F(DiskLinkMaintenanceTest, UnmapSplitsTheRangeAndRefusesBeyondTheEnd) {
  TwoExtentDisk();
  DiskLink *link = Open("disk.sprx");
  Calls beyond;
  // Sectors 35 to 40 would be needed, and the last one is 39. A refusal in the return value means
  // that the callback never runs, so a caller must not wait for it.
  EXPECT_EQ(DiskLinkUnmap(link, 35, 6, nullptr, nullptr, Calls::Done, &beyond), KESTOR_INVAL);
  EXPECT_EQ(LogLines_Count("KESTOR-LINK  : Cannot unmap beyond disk size\n"), 1);
  EXPECT_EQ(DiskLinkUnmap(link, 40, 1, nullptr, nullptr, Calls::Done, &beyond), KESTOR_INVAL);
  EXPECT_EQ(beyond.count, 0) << "no callback";
  Calls across;
  // 5 + 35 ends exactly at 40, which is allowed. The range is split into 5 sectors of a.img and 30
  // of b.img, with one callback for both.
  EXPECT_EQ(DiskLinkUnmap(link, 5, 35, nullptr, nullptr, Calls::Done, &across), KESTOR_ASYNC);
  EXPECT_EQ(across.Wait(), KESTOR_SUCCESS);
  EXPECT_EQ(across.count, 1);
  Calls none;
  // An empty range is no error: it finishes at once, through the callback.
  EXPECT_EQ(DiskLinkUnmap(link, 0, 0, nullptr, nullptr, Calls::Done, &none), KESTOR_ASYNC);
  EXPECT_EQ(none.count, 1);
  Close(link);
  link = Open("disk.sprx", OPEN_RDONLY | OPEN_LOCK);
  EXPECT_EQ(DiskLinkUnmap(link, 0, 1, nullptr, nullptr, Calls::Done, &none), KESTOR_RDONLY);
  // Still the 1 from the empty range: the read-only refusal comes back as the return value alone.
  EXPECT_EQ(none.count, 1);
}

TEST_F(DiskLinkMaintenanceTest, AsyncExtentOpOverSeveralExtentsFinishesOnce) {
  TwoExtentDisk();
  DiskLink *link = Open("disk.sprx");
  Calls done;
  EXPECT_EQ(DiskLinkAsyncExtentOp(link, Calls::Done, &done), KESTOR_ASYNC);
  EXPECT_EQ(done.Wait(), KESTOR_SUCCESS);
  EXPECT_EQ(done.count, 1) << "each extent completes nothing; the record fires once";
}

TEST_F(DiskLinkMaintenanceTest, AllocatedChunksCoverTheRangeOfEachExtent) {
  WriteFlat("a.img", 'a', 1000);
  WriteFlat("b.img", 'b', 300);
  DescriptorSpec spec;
  spec.createType = "twoGbMaxExtentFlat";
  spec.extents = "RW 1000 FLAT \"a.img\" 0\nRW 300 FLAT \"b.img\" 0\n";
  WriteDescriptor("disk.sprx", spec);
  DiskLink *link = Open("disk.sprx");
  struct Case {
    uint64_t start;
    uint64_t count;
    uint32_t bits; /* of the caller's bitmap */
    uint32_t set;  /* bits 0 to set - 1 */
  };
  // Bit 0 stands for the start of the range, not of the disk. In the second case b.img begins at
  // sector 1000, and its pieces of 128 reach over bits 7 and 8, 8 and 9, and 9 and 10, so bits 0
  // to 10 are set. In the third, 300 sectors from 896 on need three bits.
  const Case kCases[] = {
      {0, 1000, 16, 8},   /* ceil(1000 / 128): bits 0 to 7 at most */
      {0, 1300, 16, 11},  /* b.img begins inside chunk 7: its chunks mark two each */
      {896, 300, 4, 3},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.start << "+" << c.count);
    BitVector *chunks = BitVector_Alloc(c.bits);
    ASSERT_EQ(DiskLinkGetAllocatedSectorChunks(link, 128, c.start, c.count, 0, 0, nullptr, chunks),
              KESTOR_SUCCESS);
    EXPECT_EQ(BitVector_CountSet(chunks), c.set);
    uint32_t first = 99;
    uint32_t length = 0;
    // One run from bit 0 that is as long as the number of set bits means there is no gap where the
    // extents meet.
    EXPECT_TRUE(BitVector_FindRun(chunks, 0, true, &first, &length));
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(length, c.set);
    BitVector_Free(chunks);
  }
  // A chunk size of 0 cannot divide a range and is refused.
  EXPECT_EQ(DiskLinkGetAllocatedSectorChunks(link, 0, 0, 10, 0, 0, nullptr, nullptr), KESTOR_INVAL);
}

TEST_F(DiskLinkMaintenanceTest, SpaceSizesCopyAndCheck) {
  TwoExtentDisk();
  DiskLink *link = Open("disk.sprx");
  DiskLinkSpaceUsedInfo *space = nullptr;
  ASSERT_EQ(DiskLinkGetSpaceUsedInfo(link, &space), KESTOR_SUCCESS);
  ASSERT_EQ(space->count, 2);
  EXPECT_NE(std::string(space->records[1].fileName).find("b.img"), std::string::npos);
  ASSERT_NE(space->byVolume, nullptr);
  EXPECT_EQ(space->byVolume->next, nullptr) << "both files on one volume";
  // The volume's figure is the sum of the records' byte counts, so both are in the same unit.
  EXPECT_EQ(space->byVolume->sectors, space->records[0].bytes + space->records[1].bytes);
  DiskLinkFreeSpaceUsedInfo(space);

  DiskLinkDeltaInfo delta = {};
  ASSERT_EQ(DiskLinkGetDeltaInfo(link, &delta), KESTOR_SUCCESS);
  // A billion bytes is far more than this disk of 40 sectors, or 20480 bytes, can hold, which is
  // what brings the cap into play.
  ASSERT_EQ(DiskLinkDBSet(link, "nativeDeltaBytes", "1000000000", false), KESTOR_SUCCESS);
  DiskLinkDeltaInfo raised = {};
  ASSERT_EQ(DiskLinkGetDeltaInfo(link, &raised), KESTOR_SUCCESS);
  EXPECT_EQ(raised.sums[2], raised.sums[1]) << "raised, and capped at the second value";
  EXPECT_EQ(raised.copy, delta.copy);

  WriteFlat("s.img", 's', 40);
  DescriptorSpec spec;
  spec.extents = "RW 40 FLAT \"s.img\" 0\n";
  WriteDescriptor("src.sprx", spec);
  DiskLink *source = Open("src.sprx", OPEN_RDONLY | OPEN_LOCK);
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(DiskLinkCloneFileCopy(source, link, 0, nullptr, nullptr, nullptr), KESTOR_NOTSUPPORTED)
      << "no format copies its files: a refusal, not a stop";
  // With the roles exchanged the target is the read-only link, and that is reported ahead of the
  // missing support.
  EXPECT_EQ(DiskLinkCloneFileCopy(link, source, 0, nullptr, nullptr, nullptr), KESTOR_RDONLY);

  // The pointer starts as a value that is not null and is never followed, so the null afterwards
  // must come from the check.
  DiskLinkCheckResult *result = reinterpret_cast<DiskLinkCheckResult *>(1);
  EXPECT_EQ(DiskLinkCheck(link, nullptr, &result), KESTOR_SUCCESS);
  EXPECT_EQ(result, nullptr) << "no extent gave a result";
  EXPECT_EQ(DiskLinkRepair(source, nullptr), KESTOR_RDONLY);
}

}  // namespace

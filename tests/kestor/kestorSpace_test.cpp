/* Sizes and free space: the largest extent, the space-needed tally, the free-space check before
 * a create (with the volume's free bytes set), the space used by a disk's files, the space
 * counters, the two-phase progress and the digest path. */
#include "kestor/kestorSpace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "diskSupport.h"
#include "kestor/diskChain.h"
#include "kestor/createType.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "win32/standinState.h"

namespace {

class KestorSpaceTest : public DiskTest {
 protected:
  /* disk.sprx over a.img (10 sectors) and b.img (30). */
  KestorHandle *TwoFileDisk() {
    WriteFlat("a.img", 'a', 10);
    WriteFlat("b.img", 'b', 30);
    DescriptorSpec spec;
    spec.createType = "twoGbMaxExtentFlat";
    spec.extents = "RW 10 FLAT \"a.img\" 0\nRW 30 FLAT \"b.img\" 0\n";
    WriteDescriptor("disk.sprx", spec);
    KestorHandle *handle = nullptr;
    EXPECT_EQ(Kestor_OpenByPath(Path("disk.sprx").c_str(), OPEN_LOCK, 0, &handle), KESTOR_SUCCESS);
    return handle;
  }
};

TEST_F(KestorSpaceTest, LargestExtentFigures) {
  struct Case {
    uint64_t capacity;
    uint64_t sectors;
  };
  const Case kCases[] = {
      {0x10000000, 0x800000}, /* capacity / 32, already a multiple of 65536 */
      {1000, 0x7F0000},       /* the floor */
      {0x10000001, 0x810000}, /* rounded up to 65536 */
      {0xFE000000, 0xFE000000},
      {0x200000000, 0xFE000000},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.capacity);
    uint64_t sectors = 0;
    ASSERT_EQ(KestorMaxExtentSectors(Path("disk.sprx").c_str(), c.capacity, &sectors),
              KESTOR_SUCCESS);
    EXPECT_EQ(sectors, c.sectors);
  }
}

TEST_F(KestorSpaceTest, ExtentsOfOneVolumeShareOneTallyElement) {
  KestorSpaceNeeded *tally = nullptr;
  KestorAddSpaceNeeded(&tally, Path("a.img").c_str(), 100);
  KestorAddSpaceNeeded(&tally, Path("b.img").c_str(), 20);
  ASSERT_NE(tally, nullptr);
  EXPECT_EQ(tally->next, nullptr);
  EXPECT_EQ(tally->sectors, 120u);
  KestorFreeSpaceNeeded(tally);
}

TEST_F(KestorSpaceTest, FreeSpaceCheckKeepsTheReserve) {
  ASSERT_TRUE(StandIn_WriteState("volumes/c", "free " + std::to_string(10000 * 512) + "\n"));
  struct Case {
    uint64_t sectors;
    KestorError result;
  };
  const Case kCases[] = {
      {2000, KESTOR_NOSPACE}, /* 2,000 + 8,192 > 10,000 */
      {1809, KESTOR_NOSPACE},
      {1808, KESTOR_SUCCESS}, /* exactly the free sectors */
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.sectors);
    std::string path = Path("disk.sprx");
    KestorCreateParam param = {};
    param.adapterType = 3;
    param.createType = CREATETYPE_MONOLITHIC_FLAT;
    param.descriptorPath = path.c_str();
    param.capacity = c.sectors;
    param.allocation = 5;
    EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), c.result);
    EXPECT_EQ(std::filesystem::exists(Scratch() + "/disk-flat.sprx"), c.result == KESTOR_SUCCESS);
  }
  /* An allocation on demand needs one sector. */
  std::string path = Path("thin.sprx");
  KestorCreateParam param = {};
  param.adapterType = 3;
  param.createType = CREATETYPE_MONOLITHIC_FLAT;
  param.descriptorPath = path.c_str();
  param.capacity = 100000;
  param.allocation = 1;
  EXPECT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
}

TEST_F(KestorSpaceTest, SpaceUsedSumsTheFilesOfLinkZero) {
  KestorHandle *handle = TwoFileDisk();
  uint64_t bytes = 0;
  ASSERT_EQ(Kestor_BottomLinkSpaceUsed(handle, true, &bytes), KESTOR_SUCCESS);
  KestorSpaceUsedList *list = nullptr;
  ASSERT_EQ(KestorGetSpaceUsedByFile(handle, 0, 1, false, &list), KESTOR_SUCCESS);
  ASSERT_EQ(list->files.buf.size / sizeof(KestorSpaceUsed), 2u);
  const KestorSpaceUsed *files = static_cast<const KestorSpaceUsed *>(list->files.buf.data);
  EXPECT_GT(files[0].bytes, 0u);
  EXPECT_GT(files[1].bytes, 0u);
  EXPECT_EQ(bytes, files[0].bytes + files[1].bytes) << "both files, not the first alone";
  KestorSpaceUsedFree(list);

  EXPECT_EQ(KestorGetSpaceUsedByFile(handle, 1, 0, false, &list), KESTOR_INVAL);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_SIZE   : Bogus linkOffset: 1. Total number of links: 1\n"), 1);
  EXPECT_EQ(KestorGetSpaceUsedByFile(handle, 0, 2, false, &list), KESTOR_INVAL);
  EXPECT_EQ(LogLines_Count("KESTOR-LIB_SIZE   : Bogus numLinks:2\n"), 1);
  EXPECT_EQ(list, nullptr);

  DiskLinkDeltaInfo counters = {};
  EXPECT_EQ(KestorGetSpaceCounters(handle, 0, 1, nullptr), KESTOR_INVAL);
  ASSERT_EQ(KestorGetSpaceCounters(handle, 0, 1, &counters), KESTOR_SUCCESS);
  DiskLinkDeltaInfo chain = {};
  ASSERT_EQ(handle->chain->interface->GetDeltaInfo(handle->chain, 0, 1, &chain), KESTOR_SUCCESS);
  EXPECT_EQ(counters.sums[0], chain.sums[0]);
  EXPECT_EQ(counters.mask, chain.mask);
  EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
}

TEST_F(KestorSpaceTest, SpaceUsedListsAddEqualNames) {
  KestorSpaceUsedList *a = KestorSpaceUsedNew();
  KestorSpaceUsedList *b = KestorSpaceUsedNew();
  ASSERT_EQ(KestorSpaceUsedAdd("x", 10, a), KESTOR_SUCCESS);
  ASSERT_EQ(KestorSpaceUsedAdd("y", 1, a), KESTOR_SUCCESS);
  ASSERT_EQ(KestorSpaceUsedAdd("X", 5, b), KESTOR_SUCCESS);
  ASSERT_EQ(KestorSpaceUsedAdd("x", 7, b), KESTOR_SUCCESS);
  ASSERT_TRUE(KestorSpaceUsedMerge(b, a));
  ASSERT_EQ(a->files.buf.size / sizeof(KestorSpaceUsed), 3u) << "names compare exactly";
  const KestorSpaceUsed *files = static_cast<const KestorSpaceUsed *>(a->files.buf.data);
  EXPECT_EQ(files[0].bytes, 17u);
  KestorSpaceUsedFree(a);
  KestorSpaceUsedFree(b);
}

struct Reported {
  uint64_t done = 0;
  uint64_t total = 0;
  static bool Fn(void *data, uint64_t done, uint64_t total, uint64_t) {
    Reported *self = static_cast<Reported *>(data);
    self->done = done;
    self->total = total;
    return true;
  }
};

TEST(KestorTwoPhaseProgressTest, TheSecondPhaseFollowsTheFirst) {
  struct Case {
    uint8_t a;
    uint8_t b;
    uint64_t done;
  };
  const Case kCases[] = {{0, 0, 30}, {1, 0, 130}, {0, 1, 130}, {1, 1, 30}};
  for (const Case &c : kCases) {
    Reported seen;
    KestorTwoPhaseRecord record = {Reported::Fn, &seen, c.a, c.b};
    EXPECT_TRUE(KestorTwoPhaseProgress(&record, 30, 100, 1));
    EXPECT_EQ(seen.done, c.done);
    EXPECT_EQ(seen.total, 200u);
  }
  KestorTwoPhaseRecord none = {nullptr, nullptr, 1, 0};
  EXPECT_TRUE(KestorTwoPhaseProgress(&none, 1, 2, 1));
}

TEST(KestorDigestPathTest, TheDigestLivesBesideTheDisk) {
  struct Case {
    const char *disk;
    const char *digest;
    const char *path;
  };
  const Case kCases[] = {
      {"C:\\vm\\disk.sprx", "disk-digest.sprx", "C:\\vm\\disk-digest.sprx"},
      {"C:\\vm\\disk.sprx", "sub\\disk-digest.sprx", "C:\\vm\\disk-digest.sprx"},
      {"C:\\vm\\disk.sprx", "D:\\other\\d.sprx", "D:\\other\\d.sprx"},
      {"disk.sprx", "d.sprx", "d.sprx"},
  };
  for (const Case &c : kCases) {
    char *path = KestorDigestPath(c.disk, c.digest);
    EXPECT_STREQ(path, c.path);
    free(path);
  }
}

}  // namespace

/* Combining links: the merged data and content IDs, ranges of fewer than two links, a combine
 * cancelled and resumed from its recorded sector, and a destination that refuses writes. */
#include "kestor/diskChainCombine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/kestorSettings.h"

namespace {

constexpr uint32_t kWritable = DISKCHAIN_OPEN_PARENTS | DISKCHAIN_OPEN_WRITABLE_PARENT;
const std::set<uint64_t> kHeld = {1, 2, 5, 9, 10, 14};

class DiskChainCombineTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    Link("base.sprx", 'b', 0xb0, 0xffffffff, "");
    Link("top.sprx", 't', 0x70, 0xb0, "base.sprx", "SPARSE");
    PartialExtents::Install({{'t', kHeld}}, EXTENT_RANGE_PARENT_MAY_HOLD);
  }
  void TearDown() override {
    if (chain_ != nullptr) {
      EXPECT_EQ(DiskChainClose(chain_), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  void OpenChain(uint32_t flags = kWritable) {
    ASSERT_EQ(DiskChainOpen(Path("top.sprx").c_str(), flags, sizeof(DiskChainCallerHead), nullptr,
                            &chain_),
              KESTOR_SUCCESS);
  }
  void CloseChain() {
    EXPECT_EQ(DiskChainClose(chain_), KESTOR_SUCCESS);
    chain_ = nullptr;
  }
  static bool Progress(void *data, uint64_t done, uint64_t, uint64_t) {
    return done < *static_cast<uint64_t *>(data);
  }
  /* Combines both links into the base; the result that `done` got. */
  KestorError Combine(uint64_t cancelAt = ~0ull) {
    WaitedCompletion done(0);
    KestorError started = DiskChainCombine(chain_, 0, 2, nullptr, Progress, &cancelAt,
                                           WaitedCompletion::Done, &done, nullptr, nullptr, true,
                                           false);
    EXPECT_EQ(started, KESTOR_SUCCESS);
    KestorError error = started == KESTOR_SUCCESS ? done.Wait() : started;
    EXPECT_EQ(done.calls, started == KESTOR_SUCCESS ? 1 : 0);
    return error;
  }
  /* The base file with the top's sectors from `from` on and `below` for held ones before. */
  static std::string Merged(uint64_t from, char below) {
    std::string out;
    for (uint64_t s = 0; s < 16; s++) {
      bool held = kHeld.count(s) != 0;
      out += !held ? SectorPattern('b', s)
                   : s >= from ? SectorPattern('t', s) : std::string(512, below);
    }
    return out;
  }
  DiskChain *chain_ = nullptr;
};

TEST_F(DiskChainCombineTest, TheChildsDataAndContentIdGoIntoTheParent) {
  OpenChain();
  EXPECT_EQ(Combine(), KESTOR_SUCCESS);
  CloseChain();
  EXPECT_EQ(ReadScratch("b.img"), Merged(0, '?'));
  EXPECT_EQ(StoredHeader("base.sprx", "CID"), "00000070");
  EXPECT_EQ(StoredHeader("top.sprx", "parentCID"), "00000070");
  EXPECT_EQ(StoredKey("top.sprx", "alternateParentCID"), "(absent)");
}

TEST_F(DiskChainCombineTest, RangesOutsideTheChainOrOfOneLinkAreRefused) {
  OpenChain();
  struct Case {
    uint32_t offset, count;
  };
  for (const Case &c : {Case{0, 0}, Case{0, 1}, Case{1, 1}, Case{0, 3}, Case{1, 2}}) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.count));
    EXPECT_EQ(DiskChainCombine(chain_, c.offset, c.count, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, false, false),
              KESTOR_INVAL);
    EXPECT_EQ(DiskChainFixDescriptorAfterCombine(chain_, c.offset, c.count), KESTOR_INVAL);
  }
  EXPECT_EQ(DiskChainCombineNext(chain_), KESTOR_INVAL);
  EXPECT_EQ(DiskChainCombineCancel(chain_), KESTOR_INVAL);
}

TEST_F(DiskChainCombineTest, ACancelledCombineResumesFromTheLowestRangeNotWritten) {
  kestorSettings.combineAltChunkSectors = 4;
  OpenChain();
  EXPECT_EQ(Combine(6), KESTOR_CANCELLED);
  CloseChain();
  std::string recorded = StoredKey("top.sprx", "resumeConsolidateSector");
  ASSERT_NE(recorded, "(absent)");
  uint64_t resume = std::stoull(recorded);
  EXPECT_GT(resume, 0u);
  EXPECT_LT(resume, 16u);
  EXPECT_EQ(StoredKey("top.sprx", "consolidateDestFileName").empty(), false);
  std::string base = ReadScratch("b.img");
  for (uint64_t s : kHeld) {
    if (s < resume) {
      EXPECT_EQ(base.substr(s * 512, 512), SectorPattern('t', s)) << "written below " << resume;
    }
  }
  /* Marks what was merged: a resume must not copy it again. */
  for (uint64_t s : kHeld) {
    if (s < resume) {
      base.replace(s * 512, 512, std::string(512, 'z'));
    }
  }
  WriteScratch("b.img", base);
  OpenChain();
  EXPECT_EQ(Combine(), KESTOR_SUCCESS);
  CloseChain();
  EXPECT_EQ(ReadScratch("b.img"), Merged(resume, 'z'));
  EXPECT_EQ(StoredHeader("base.sprx", "CID"), "00000070");
}

TEST_F(DiskChainCombineTest, ADestinationThatRefusesWritesEndsTheCombineWithItsError) {
  OpenChain(DISKCHAIN_OPEN_PARENTS);
  WaitedCompletion done(0);
  KestorError started = DiskChainCombine(chain_, 0, 2, nullptr, nullptr, nullptr,
                                         WaitedCompletion::Done, &done, nullptr, nullptr, false,
                                         false);
  KestorError error = started == KESTOR_SUCCESS ? done.Wait() : started;
  EXPECT_EQ(error, KESTOR_RDONLY);
  CloseChain();
  EXPECT_EQ(ReadScratch("b.img"), Pattern('b', 0, 16));
  EXPECT_EQ(StoredHeader("base.sprx", "CID"), "000000b0");
}

}  // namespace

/* Combining links: the merged data and content IDs, ranges of fewer than two links, a combine
 * cancelled and resumed from its recorded sector, a destination that refuses writes, and
 * combines over chains of real sparse links made by the disk library. */
#include "kestor/diskChainCombine.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "diskSupport.h"
#include "kestor/createType.h"
#include "kestor/kestorCreate.h"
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

/* ---- Sparse links --------------------------------------------------------------------------- */

constexpr uint64_t kSparseSectors = 1024;

/* base.sprx (monolithicSparse) <- mid.sprx (monolithicSparse) <- top.sprx (twoGbMaxExtentSparse),
 * grain 8, each written at random (ranges that start and end inside grains); model_ is what the
 * whole chain shows, levels_ what each link and those below it show. */
class SparseCombineTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    std::mt19937 random(7);
    model_.assign(kSparseSectors * 512, '\0');
    const std::vector<std::pair<std::string, uint32_t>> links = {
        {"base.sprx", CREATETYPE_MONOLITHIC_SPARSE},
        {"mid.sprx", CREATETYPE_MONOLITHIC_SPARSE},
        {"top.sprx", CREATETYPE_2GB_SPARSE}};
    for (size_t i = 0; i < links.size(); i++) {
      std::string path = Path(links[i].first);
      KestorCreateParam param = {};
      param.adapterType = 3;
      param.createType = links[i].second;
      param.descriptorPath = path.c_str();
      param.capacity = kSparseSectors;
      param.grain = 8;
      param.extentSizeLimit = 300;
      if (i == 0) {
        ASSERT_EQ(Kestor_Create(&param, nullptr, nullptr), KESTOR_SUCCESS);
      } else {
        KestorHandle *parent = OpenDisk(links[i - 1].first);
        ASSERT_NE(parent, nullptr);
        ASSERT_EQ(Kestor_CreateChild(parent, &param, nullptr, nullptr), KESTOR_SUCCESS);
        ASSERT_EQ(Kestor_CloseHandle(parent), KESTOR_SUCCESS);
      }
      KestorHandle *handle = OpenDisk(links[i].first);
      ASSERT_NE(handle, nullptr);
      for (int w = 0; w < 12; w++) {
        uint64_t sectors = random() % 30 + 1;
        uint64_t start = random() % (kSparseSectors - sectors + 1);
        std::string data = Pattern(links[i].first[0], start, sectors);
        ASSERT_EQ(Kestor_WriteSectors(handle, start, sectors, data.data(), nullptr, nullptr),
                  KESTOR_SUCCESS);
        model_.replace(start * 512, data.size(), data);
      }
      ASSERT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
      levels_.push_back(model_);
    }
  }
  void TearDown() override {
    if (chain_ != nullptr) {
      EXPECT_EQ(DiskChainClose(chain_), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  KestorHandle *OpenDisk(const std::string &name) {
    KestorHandle *handle = nullptr;
    EXPECT_EQ(Kestor_OpenByPath(Path(name).c_str(), OPEN_LOCK | DISKCHAIN_OPEN_PARENTS, 0,
                                &handle),
              KESTOR_SUCCESS)
        << name;
    return handle;
  }
  std::string ReadDisk(const std::string &name) {
    KestorHandle *handle = OpenDisk(name);
    std::string data(kSparseSectors * 512, '?');
    if (handle != nullptr) {
      EXPECT_EQ(Kestor_ReadSectors(handle, 0, kSparseSectors, data.data(), nullptr, nullptr),
                KESTOR_SUCCESS);
      EXPECT_EQ(Kestor_CloseHandle(handle), KESTOR_SUCCESS);
    }
    return data;
  }
  /* Combines links [offset, offset + count) of the chain of top.sprx; what `done` got. */
  KestorError Combine(uint32_t offset, uint32_t count, bool intoChild, uint64_t cancelAt = ~0ull) {
    /* Every link writable: the destination may lie below the first parent. */
    EXPECT_EQ(DiskChainOpen(Path("top.sprx").c_str(),
                            DISKCHAIN_OPEN_PARENTS | DISKLINK_OPEN_PARENTS_AS_GIVEN,
                            sizeof(DiskChainCallerHead), nullptr, &chain_),
              KESTOR_SUCCESS);
    WaitedCompletion done(0);
    KestorError started =
        DiskChainCombine(chain_, offset, count, nullptr, Progress, &cancelAt,
                         WaitedCompletion::Done, &done, nullptr, nullptr, true, intoChild);
    EXPECT_EQ(started, KESTOR_SUCCESS) << testing::PrintToString(LogLines_All());
    KestorError error = started == KESTOR_SUCCESS ? done.Wait() : started;
    EXPECT_EQ(DiskChainClose(chain_), KESTOR_SUCCESS);
    chain_ = nullptr;
    return error;
  }
  static bool Progress(void *data, uint64_t done, uint64_t, uint64_t) {
    return done < *static_cast<uint64_t *>(data);
  }
  std::string model_;
  std::vector<std::string> levels_;
  DiskChain *chain_ = nullptr;
};

TEST_F(SparseCombineTest, MergingDownwardsMovesTheUpperLinksIntoTheDestination) {
  ASSERT_EQ(ReadDisk("top.sprx"), model_);
  std::string topCid = StoredHeader("top.sprx", "CID");
  ASSERT_EQ(Combine(0, 2, false), KESTOR_SUCCESS);
  EXPECT_EQ(ReadDisk("top.sprx"), model_) << "the chain shows what it showed";
  EXPECT_EQ(ReadDisk("mid.sprx"), model_) << "the middle link now holds the top's sectors";
  EXPECT_EQ(ReadDisk("base.sprx"), levels_[0]) << "the link below the range is untouched";
  EXPECT_EQ(StoredHeader("mid.sprx", "CID"), topCid);
  EXPECT_EQ(StoredHeader("top.sprx", "parentCID"), topCid);

  ASSERT_EQ(Combine(1, 2, false), KESTOR_SUCCESS);
  EXPECT_EQ(ReadDisk("base.sprx"), model_) << "the sparse base holds the whole chain";
  EXPECT_EQ(StoredHeader("base.sprx", "CID"), topCid);
  EXPECT_EQ(ReadDisk("top.sprx"), model_);
}

TEST_F(SparseCombineTest, MergingIntoTheChildFillsItFromTheLinksBelow) {
  ASSERT_EQ(Combine(1, 2, true), KESTOR_SUCCESS);
  EXPECT_EQ(ReadDisk("top.sprx"), model_);
  EXPECT_EQ(ReadDisk("mid.sprx"), levels_[1]);
  EXPECT_EQ(ReadDisk("base.sprx"), levels_[0]);
  /* The middle link now holds everything of its own: seen without its parent, it is whole. */
  std::string text = ReadScratch("mid.sprx");
  size_t hint = text.find("parentFileNameHint=\"base.sprx\"");
  ASSERT_NE(hint, std::string::npos);
  text.replace(hint, std::string("parentFileNameHint=\"base.sprx\"").size(),
               std::string("parentFileNameHint=\"base.sprx\"").size(), '#');
  WriteScratch("mid.sprx", text);
  EXPECT_EQ(ReadDisk("mid.sprx"), levels_[1]);
}

TEST_F(SparseCombineTest, ACancelledCombineIntoASparseLinkResumesToTheSameContent) {
  kestorSettings.combineAltChunkSectors = 64;
  EXPECT_EQ(Combine(0, 3, false, 300), KESTOR_CANCELLED);
  std::string recorded = StoredKey("top.sprx", "resumeConsolidateSector");
  ASSERT_NE(recorded, "(absent)");
  EXPECT_GT(std::stoull(recorded), 0u);
  EXPECT_LT(std::stoull(recorded), kSparseSectors);
  EXPECT_EQ(ReadDisk("top.sprx"), model_) << "a cancelled combine loses nothing";
  ASSERT_EQ(Combine(0, 3, false), KESTOR_SUCCESS);
  EXPECT_EQ(ReadDisk("base.sprx"), model_);
  EXPECT_EQ(ReadDisk("top.sprx"), model_);
}

}  // namespace

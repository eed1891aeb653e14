/* The whole-disk data copy: what reaches the destination with and without collapse, zeros where
 * no link holds data, pieces of any size, progress and a failing destination. */
#include <gtest/gtest.h>

#include <string>

#include "diskSupport.h"
#include "kestor/diskChainCopy.h"
#include "kestor/kestorSettings.h"

namespace {

constexpr uint32_t kParents = DISKCHAIN_OPEN_PARENTS;

class DiskChainCopyTest : public DiskTest {
 protected:
  void SetUp() override {
    DiskTest::SetUp();
    savedChunk_ = kestorSettings.combineChunkSectors;
  }
  void TearDown() override {
    kestorSettings.combineChunkSectors = savedChunk_;
    for (DiskChain *chain : open_) {
      EXPECT_EQ(DiskChainClose(chain), KESTOR_SUCCESS);
    }
    DiskTest::TearDown();
  }
  DiskChain *Open(const std::string &name, uint32_t flags) {
    DiskChain *chain = nullptr;
    EXPECT_EQ(DiskChainOpen(Path(name).c_str(), flags, sizeof(DiskChainCallerHead), nullptr,
                            &chain),
              KESTOR_SUCCESS);
    if (chain != nullptr) {
      open_.push_back(chain);
    }
    return chain;
  }
  /* top (partial) over base, and a flat destination full of 'x'. */
  void Disks(const std::string &baseKeyword) {
    Link("base.sprx", 'b', 0xb0, 0xffffffff, "", baseKeyword);
    Link("top.sprx", 't', 0x70, 0xb0, "base.sprx", "SPARSE");
    Link("dest.sprx", 'x', 0xd0, 0xffffffff, "", "FLAT");
  }
  static bool Progress(void *data, uint64_t done, uint64_t total, uint64_t) {
    auto *self = static_cast<DiskChainCopyTest *>(data);
    self->lastDone_ = done;
    self->lastTotal_ = total;
    return done < self->cancelAt_;
  }
  KestorError Copy(DiskChain *source, DiskChain *dest, bool collapse, bool progress = false) {
    WaitedCompletion done(0);
    EXPECT_EQ(DiskChainCopyData(source, dest, progress ? Progress : nullptr, this,
                                WaitedCompletion::Done, &done, collapse),
              KESTOR_ASYNC);
    KestorError error = done.Wait();
    EXPECT_EQ(done.calls, 1);
    return error;
  }
  std::string DestFile() const { return ReadScratch("x.img"); }
  uint32_t savedChunk_ = 0;
  uint64_t lastDone_ = 0;
  uint64_t lastTotal_ = 0;
  uint64_t cancelAt_ = ~0ull;
  std::vector<DiskChain *> open_;
};

TEST_F(DiskChainCopyTest, CollapseCopiesTheWholeChainAndOnlyTheTopOtherwise) {
  struct Case {
    const char *name;
    bool collapse;
    const char *baseKeyword;
    uint32_t chunk;
    std::string want;
  };
  const Case kCases[] = {
      {"collapse over a flat base", true, "FLAT", 128,
       Pattern('t', 0, 2) + Pattern('b', 2, 2) + Pattern('t', 4, 1) + Pattern('b', 5, 11)},
      {"collapse in pieces of 3 sectors", true, "FLAT", 3,
       Pattern('t', 0, 2) + Pattern('b', 2, 2) + Pattern('t', 4, 1) + Pattern('b', 5, 11)},
      {"no collapse: the top link only", false, "FLAT", 128,
       Pattern('t', 0, 2) + Pattern('x', 2, 2) + Pattern('t', 4, 1) + Pattern('x', 5, 11)},
      {"collapse where no link holds data writes zeros", true, "SPARSE", 2,
       Pattern('t', 0, 2) + std::string(2 * 512, '\0') + Pattern('t', 4, 1) +
           std::string(11 * 512, '\0')},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Disks(c.baseKeyword);
    PartialExtents::Install({{'t', {0, 1, 4}}}, EXTENT_RANGE_PARENT_MAY_HOLD);
    kestorSettings.combineChunkSectors = c.chunk;
    DiskChain *source = Open("top.sprx", kParents | OPEN_RDONLY);
    DiskChain *dest = Open("dest.sprx", OPEN_LOCK);
    ASSERT_NE(source, nullptr);
    ASSERT_NE(dest, nullptr);
    lastDone_ = 0;
    EXPECT_EQ(Copy(source, dest, c.collapse, true), KESTOR_SUCCESS);
    EXPECT_EQ(lastDone_, 16u);
    EXPECT_EQ(lastTotal_, 16u);
    for (DiskChain *chain : open_) {
      EXPECT_EQ(DiskChainClose(chain), KESTOR_SUCCESS);
    }
    open_.clear();
    EXPECT_EQ(DestFile(), c.want);
  }
}

TEST_F(DiskChainCopyTest, ACancelledProgressOrARefusedWriteEndsTheCopyWithItsError) {
  Disks("FLAT");
  kestorSettings.combineChunkSectors = 4;
  DiskChain *source = Open("base.sprx", OPEN_RDONLY);
  DiskChain *dest = Open("dest.sprx", OPEN_LOCK);
  cancelAt_ = 4;
  EXPECT_EQ(Copy(source, dest, true, true), KESTOR_CANCELLED);
  EXPECT_EQ(lastDone_, 4u);
  Link("small.sprx", 's', 0x50, 0xffffffff, "", "FLAT");
  DiskChain *readOnly = Open("small.sprx", OPEN_RDONLY);
  EXPECT_EQ(Copy(source, readOnly, true), KESTOR_RDONLY);
  EXPECT_EQ(ReadScratch("s.img"), Pattern('s', 0, 16));
}

}  // namespace

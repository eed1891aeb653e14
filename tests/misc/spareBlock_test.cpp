#include "misc/spareBlock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

TEST(SpareBlock, ReleasedBlockIsTakenAgainOnTheSameThread) {
  void *first = SpareBlock_Alloc(24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % alignof(std::max_align_t), 0u);
  SpareBlock_Free(first);
  void *second = SpareBlock_Alloc(SPAREBLOCK_SIZE);
  EXPECT_EQ(second, first);  // kept, whatever size up to the kept one was asked
  memset(second, 0xA5, SPAREBLOCK_SIZE);
  SpareBlock_Free(second);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(SpareBlockDeathTest, AUseAfterReleaseIsStillReportedUnderTheSanitizer) {
  EXPECT_DEATH(
      {
        auto *block = static_cast<volatile char *>(SpareBlock_Alloc(16));
        SpareBlock_Free(const_cast<char *>(block));
        block[0] = 1;
      },
      "use-after-poison");
}
#endif

TEST(SpareBlock, LargerBlocksComeFromTheHeapAndAreNotKept) {
  void *large = SpareBlock_Alloc(SPAREBLOCK_SIZE + 1);
  memset(large, 0x5A, SPAREBLOCK_SIZE + 1);
  SpareBlock_Free(large);
  void *small = SpareBlock_Alloc(8);
  EXPECT_NE(small, large);
  SpareBlock_Free(small);
  SpareBlock_Free(nullptr);
}

/* More blocks than a thread keeps: the surplus goes back to the heap (the leak checker sees any
 * that is neither kept nor freed), and every block handed out at once is distinct. */
TEST(SpareBlock, ManyBlocksAtOnceAreDistinctAndAllReleased) {
  std::vector<void *> blocks;
  for (int i = 0; i < 40; i++) {
    blocks.push_back(SpareBlock_Alloc(16));
  }
  EXPECT_EQ(std::set<void *>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (void *block : blocks) {
    SpareBlock_Free(block);
  }
}

/* A completion may run on another thread than the request's: that thread keeps the block, and
 * frees what it keeps when it ends (else the leak checker reports the blocks). */
TEST(SpareBlock, BlocksReleasedOnOtherThreadsAreFreedWhenTheyEnd) {
  std::vector<void *> blocks;
  for (int i = 0; i < 4; i++) {
    blocks.push_back(SpareBlock_Alloc(32));
  }
  std::thread releaser([&blocks] {
    for (void *block : blocks) {
      SpareBlock_Free(block);
    }
    void *again = SpareBlock_Alloc(32);
    EXPECT_EQ(again, blocks.back());
    SpareBlock_Free(again);
  });
  releaser.join();
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; t++) {
    workers.emplace_back([] {
      for (int i = 0; i < 1000; i++) {
        void *a = SpareBlock_Alloc(40);
        void *b = SpareBlock_Alloc(40);
        SpareBlock_Free(a);
        SpareBlock_Free(b);
      }
    });
  }
  for (std::thread &worker : workers) {
    worker.join();
  }
}

}  // namespace

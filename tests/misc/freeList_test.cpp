#include "misc/freeList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(FreeList, BlockMadeWhileNothingIsFreeReturnsToTheList) {
  FreeList list;
  FreeList_Init(&list, 64);
  void *payload = FreeList_Get(&list);
  ASSERT_NE(payload, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(payload) % alignof(void *), 0u);
  FreeList_Put(payload);
  EXPECT_EQ(list.freeCount.load(), 1);
  EXPECT_EQ(FreeList_Get(&list), payload);  // recycled, not a new block
  EXPECT_EQ(list.freeCount.load(), 0);
  FreeList_Put(payload);
  FreeList_Drain(&list);
  EXPECT_EQ(list.freeCount.load(), 0);
  EXPECT_EQ(list.head.load(), nullptr);
}

TEST(FreeList, BlockMadeWhileFreeBlocksAreTakenAwayIsReleasedOnReturn) {
  FreeList list;
  FreeList_Init(&list, 16);
  FreeList_Put(FreeList_Get(&list));
  // Another thread holds the chain for a moment: the count says 1, the head is empty.
  FreeListBlock *held = list.head.exchange(nullptr);
  void *extra = FreeList_Get(&list);
  FreeList_Put(extra);  // released, not kept (the leak checker sees it otherwise)
  EXPECT_EQ(list.head.load(), nullptr);
  EXPECT_EQ(list.freeCount.load(), 1);
  list.head.store(held);
  FreeList_Drain(&list);
  EXPECT_EQ(list.freeCount.load(), 0);
}

TEST(FreeList, PutOfNullDoesNothing) {
  FreeList list;
  FreeList_Init(&list, 8);
  FreeList_Put(nullptr);
  EXPECT_EQ(list.freeCount.load(), 0);
  EXPECT_EQ(list.head.load(), nullptr);
}

TEST(FreeList, DrainReleasesEveryFreeBlock) {
  FreeList list;
  FreeList_Init(&list, 32);
  std::vector<void *> payloads;
  for (int i = 0; i < 10; i++) {
    payloads.push_back(FreeList_Get(&list));
  }
  // All ten were made while nothing was free, so all ten are kept.
  for (void *payload : payloads) {
    FreeList_Put(payload);
  }
  EXPECT_EQ(list.freeCount.load(), 10);
  FreeList_Drain(&list);
  EXPECT_EQ(list.freeCount.load(), 0);
  EXPECT_EQ(list.head.load(), nullptr);
}

/*
 * Threads take and return blocks in bursts of varying size. A block handed to two holders at
 * once (the symptom of an ABA fault) shows as a failed claim or as a record overwritten by
 * another thread; a lost or doubly linked block shows in the count or to the leak checker.
 */
TEST(FreeList, ConcurrentGetAndPutNeverShareABlock) {
  // A new block's payload is uninitialised; a 64-bit mark makes a false claim unlikely.
  constexpr uint64_t kHeld = 0x48454C4448454C44;
  struct Record {
    uint64_t holder;
    uint32_t owner;
    uint64_t words[6];
  };
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  FreeList list;
  FreeList_Init(&list, sizeof(Record));
  std::atomic<int> sharedBlocks{0};
  std::atomic<int> overwritten{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      auto owner = static_cast<uint32_t>(t + 1);
      for (int round = 0; round < kRounds; round++) {
        Record *taken[4];
        int count = 1 + (round + t) % 4;
        for (int k = 0; k < count; k++) {
          taken[k] = static_cast<Record *>(FreeList_Get(&list));
          if (std::atomic_ref<uint64_t>(taken[k]->holder).exchange(kHeld) == kHeld) {
            sharedBlocks++;
          }
          taken[k]->owner = owner;
          for (uint64_t &word : taken[k]->words) {
            word = owner;
          }
        }
        for (int k = 0; k < count; k++) {
          bool intact = taken[k]->owner == owner;
          for (uint64_t word : taken[k]->words) {
            intact = intact && word == owner;
          }
          if (!intact) {
            overwritten++;
          }
          std::atomic_ref<uint64_t>(taken[k]->holder).store(0);
          FreeList_Put(taken[k]);
        }
      }
    });
  }
  for (auto &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(sharedBlocks.load(), 0);
  EXPECT_EQ(overwritten.load(), 0);
  int32_t onList = list.freeCount.load();
  EXPECT_GT(onList, 0);
  EXPECT_LE(onList, kThreads * 4);
  FreeList_Drain(&list);
  EXPECT_EQ(list.freeCount.load(), 0);
}

}  // namespace

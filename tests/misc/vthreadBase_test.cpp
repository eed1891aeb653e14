#include "misc/vthreadBase.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

uint32_t IdOfNewThread() {
  uint32_t id = 0;
  std::thread([&] { id = VThreadBase_SelfId(); }).join();
  return id;
}

TEST(VThreadBase, FirstThreadGetsZeroAndEndedIdsAreReused) {
  EXPECT_EQ(VThreadBase_SelfId(), 0u);
  EXPECT_STREQ(VThreadBase_SelfName(), "vthread-0");
  EXPECT_EQ(VThreadBase_SelfRecord()->vthreadId, 0u);

  uint32_t first = IdOfNewThread();
  EXPECT_EQ(first, 1u);
  // The thread holding 1 has ended, so the next thread takes 1 over.
  EXPECT_EQ(IdOfNewThread(), first);
}

TEST(VThreadBase, LiveThreadsNeverShareAnId) {
  constexpr int kThreads = 16;
  std::vector<uint32_t> ids(kThreads);
  std::vector<std::string> names(kThreads);
  std::atomic<int> ready{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      ids[i] = VThreadBase_SelfId();
      names[i] = VThreadBase_SelfName();
      ready++;
      while (!release) {
        std::this_thread::yield();  // stay alive until every thread has its id
      }
    });
  }
  while (ready < kThreads) {
    std::this_thread::yield();
  }
  release = true;
  for (auto &t : threads) {
    t.join();
  }
  EXPECT_EQ(std::set<uint32_t>(ids.begin(), ids.end()).size(), size_t{kThreads});
  for (int i = 0; i < kThreads; i++) {
    EXPECT_EQ(names[i], "vthread-" + std::to_string(ids[i]));
  }
}

TEST(VThreadBase, SetRecordRefusesASecondRecord) {
  VThreadBase_SelfId();
  VThreadRecord other{77, "vthread-77"};
  EXPECT_FALSE(VThreadBase_SetRecord(&other));
  EXPECT_STREQ(VThreadBase_SelfName(), "vthread-0");
}

}  // namespace

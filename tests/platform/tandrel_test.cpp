/*
 * Tests the platform layer from the bottom up: process stops, ranked locks, condition variables,
 * counted objects, logging, the worker pool, child processes and the system objects. The typed
 * lock tests use small structs that put the same names over the exclusive, recursive and
 * read-write functions, so one test body serves several lock types. The logger and pool tests
 * share the one application object behind GetApp(), so a test that changes its settings, writers
 * or running state undoes that at its end. Code that stops the process runs in a child process
 * through death tests.
 */
#include "tandrel/tandrel.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/stateDir.h"

namespace {

using Tandrel::Ref;
using namespace std::chrono_literals;

// Bounds waits for what must happen anyway, so a fault fails the test instead of hanging it.
constexpr auto kPatience = 30s;

/* ---- Process stops ------------------------------------------------------------------------ */

TEST(PanicDeathTest, PrintsItsTextAndAborts) {
  // This style starts the test program afresh for the child instead of only forking, which matters
  // once the process has other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *name;
    std::function<void()> stop;
    const char *text;
  };
  // The patterns are anchored at both ends, so output before or after the expected line fails the
  // row too.
  const Case kCases[] = {
      {"Panic", [] { Panic("disk %s lost at %d\n", "d0", 42); }, "^disk d0 lost at 42\n$"},
      {"PanicVerify", [] { Tandrel::PanicVerify("conn != 0", "lib/x/util", 17); },
       "^VERIFY lib/x/util:17\n$"},
      {"PanicNotReached", [] { Tandrel::PanicNotReached("lib/x/util", 99); },
       "^NOT_REACHED lib/x/util:99\n$"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.stop(), c.text);
  }
}

/* ---- Named ranked locks ------------------------------------------------------------------- */

struct ExclKind {
  using Lock = MXUserExclLock;
  static Lock *Create() { return MXUser_CreateExclLock("excl", 5); }
  // Takes the address of the slot because the call fills an empty slot, and returns the lock
  // already there otherwise.
  static Lock *Singleton(std::atomic<Lock *> *slot) {
    return MXUser_CreateSingletonExclLock(slot, "excl", 5);
  }
  static void Acquire(Lock *lock) { MXUser_AcquireExclLock(lock); }
  static void Release(Lock *lock) { MXUser_ReleaseExclLock(lock); }
  static void Destroy(Lock *lock) { MXUser_DestroyExclLock(lock); }
  static MXUserCondVar *CreateCondVar(Lock *lock) { return MXUser_CreateCondVarExclLock(lock); }
  static void Wait(Lock *lock, MXUserCondVar *cv) { MXUser_WaitCondVarExclLock(lock, cv); }
  // False means that the time ran out. The lock is held again on return in either case.
  static bool TimedWait(Lock *lock, MXUserCondVar *cv, uint32_t ms) {
    return MXUser_TimedWaitCondVarExclLock(lock, cv, ms);
  }
};

struct RecKind {
  using Lock = MXUserRecLock;
  static Lock *Create() { return MXUser_CreateRecLock("rec", 6); }
  static Lock *Singleton(std::atomic<Lock *> *slot) {
    return MXUser_CreateSingletonRecLock(slot, "rec", 6);
  }
  static void Acquire(Lock *lock) { MXUser_AcquireRecLock(lock); }
  static void Release(Lock *lock) { MXUser_ReleaseRecLock(lock); }
  static void Destroy(Lock *lock) { MXUser_DestroyRecLock(lock); }
  static MXUserCondVar *CreateCondVar(Lock *lock) { return MXUser_CreateCondVarRecLock(lock); }
  static void Wait(Lock *lock, MXUserCondVar *cv) { MXUser_WaitCondVarRecLock(lock, cv); }
  static bool TimedWait(Lock *lock, MXUserCondVar *cv, uint32_t ms) {
    return MXUser_TimedWaitCondVarRecLock(lock, cv, ms);
  }
};

// Offers only what the singleton test needs. It has no condition variable functions, which is why
// CondVarKinds leaves this type out.
struct RWKind {
  using Lock = MXUserRWLock;
  static Lock *Singleton(std::atomic<Lock *> *slot) {
    return MXUser_CreateSingletonRWLock(slot, "rw", 7);
  }
  static void Destroy(Lock *lock) { MXUser_DestroyRWLock(lock); }
};

template <typename Kind>
class SingletonLockTest : public testing::Test {};
using SingletonKinds = testing::Types<ExclKind, RecKind, RWKind>;
TYPED_TEST_SUITE(SingletonLockTest, SingletonKinds);

TYPED_TEST(SingletonLockTest, RacingCreatorsAllGetTheOneLockOfTheSlot) {
  constexpr int kThreads = 16;
  std::atomic<typename TypeParam::Lock *> slot{nullptr};
  std::vector<typename TypeParam::Lock *> got(kThreads);
  // Holds the threads back until all 16 have arrived, so their calls fall as close together as
  // possible and really compete for the empty slot.
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value since the loop goes on changing it. Each thread writes only
    // its own element, so the results need no lock.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = TypeParam::Singleton(&slot);
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  ASSERT_NE(slot.load(), nullptr);
  for (auto *lock : got) {
    EXPECT_EQ(lock, slot.load());
  }
  // A call that comes long after the race must find the same lock, too. As there is just one, a
  // single Destroy is enough.
  EXPECT_EQ(TypeParam::Singleton(&slot), slot.load());
  TypeParam::Destroy(slot.load());
}

// The name and rank must come back unchanged. The first rank has its top bit set, so it would turn
// negative if it passed through a signed 32-bit value, and a missing name is reported as an empty
// string and not as null.
TEST(MXUserTest, LocksKeepNameAndRank) {
  MXUserExclLock *excl = MXUser_CreateExclLock("scsiStateLock", 0xF0004000);
  MXUserRecLock *rec = MXUser_CreateRecLock("recLock", 12);
  MXUserRWLock *rw = MXUser_CreateRWLock(nullptr, 3);
  EXPECT_STREQ(MXUser_GetName(excl), "scsiStateLock");
  EXPECT_EQ(MXUser_GetRank(excl), 0xF0004000u);
  EXPECT_STREQ(MXUser_GetName(rec), "recLock");
  EXPECT_EQ(MXUser_GetRank(rec), 12u);
  EXPECT_STREQ(MXUser_GetName(rw), "");
  EXPECT_EQ(MXUser_GetRank(rw), 3u);
  MXUser_DestroyExclLock(excl);
  MXUser_DestroyRecLock(rec);
  MXUser_DestroyRWLock(rw);
}

TEST(MXUserTest, RecursiveLockReentersAndReportsItsHolder) {
  MXUserRecLock *lock = MXUser_CreateRecLock("rec", 1);
  // Asks from a second thread and waits for the answer. The result starts as true, so the
  // EXPECT_FALSE below can pass only if the question was really asked and answered with no.
  auto heldElsewhere = [lock] {
    bool held = true;
    std::thread([&] { held = MXUser_IsCurThreadHoldingRecLock(lock); }).join();
    return held;
  };
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));
  MXUser_AcquireRecLock(lock);
  MXUser_AcquireRecLock(lock);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
  EXPECT_FALSE(heldElsewhere());
  // The first of two releases leaves the lock held once; only the second gives it up.
  MXUser_ReleaseRecLock(lock);
  EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
  MXUser_ReleaseRecLock(lock);
  EXPECT_FALSE(MXUser_IsCurThreadHoldingRecLock(lock));

  // Fully released: another thread takes it.
  std::thread([lock] {
    MXUser_AcquireRecLock(lock);
    EXPECT_TRUE(MXUser_IsCurThreadHoldingRecLock(lock));
    MXUser_ReleaseRecLock(lock);
  }).join();
  MXUser_DestroyRecLock(lock);
}

TEST(MXUserTest, ReadersShareTheLock) {
  MXUserRWLock *lock = MXUser_CreateRWLock("rw", 1);
  constexpr int kReaders = 4;
  // Guards the two variables below, since a shared lock does not keep its readers apart from one
  // another.
  std::mutex mutex;
  std::condition_variable cond;
  int inside = 0;
  bool allInside = false;
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; i++) {
    readers.emplace_back([&] {
      MXUser_AcquireForRead(lock);
      std::unique_lock<std::mutex> held(mutex);
      inside++;
      cond.notify_all();
      // Only readers that hold the lock at the same time all get past this.
      if (cond.wait_for(held, kPatience, [&] { return inside == kReaders; })) {
        allInside = true;
      }
      held.unlock();
      MXUser_ReleaseRWLock(lock);
    });
  }
  for (std::thread &reader : readers) {
    reader.join();
  }
  EXPECT_TRUE(allInside);
  MXUser_DestroyRWLock(lock);
}

TEST(MXUserTest, WriterExcludesReadersAndWriters) {
  MXUserRWLock *lock = MXUser_CreateRWLock("rw", 1);
  std::atomic<int> writers{0};
  std::atomic<int> readers{0};
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  // Threads with an even number write and the others read: three of each, with 2000 rounds apiece.
  for (int t = 0; t < 6; t++) {
    bool writer = t % 2 == 0;
    threads.emplace_back([&, writer] {
      for (int i = 0; i < 2000; i++) {
        if (writer) {
          MXUser_AcquireForWrite(lock);
          // The writer counts itself after taking the lock. The previous count must be 0, as any
          // other value means that a second writer is inside.
          if (writers.fetch_add(1) != 0 || readers.load() != 0) {
            violations++;
          }
          // The counts go down before the lock is released. Later, the next holder could still see
          // the old count and report a violation that did not happen.
          writers.fetch_sub(1);
        } else {
          MXUser_AcquireForRead(lock);
          readers.fetch_add(1);
          // Readers look only for writers, since other readers may be inside at the same time.
          if (writers.load() != 0) {
            violations++;
          }
          readers.fetch_sub(1);
        }
        MXUser_ReleaseRWLock(lock);
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(violations.load(), 0);
  MXUser_DestroyRWLock(lock);
}

// One thread holds two locks in different modes, and releasing takes no mode argument. The mode
// must therefore be known for each lock and not for each thread, whichever of the two is released
// first.
TEST(MXUserTest, ReleaseUndoesEachLocksOwnModeWhenAThreadHoldsOneForWriteAndOneForRead) {
  struct Case {
    const char *name;
    bool releaseWrittenFirst;
  };
  const Case kCases[] = {{"written lock first", true}, {"read lock first", false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    MXUserRWLock *written = MXUser_CreateRWLock("written", 1);
    MXUserRWLock *read = MXUser_CreateRWLock("read", 2);
    MXUser_AcquireForWrite(written);
    MXUser_AcquireForRead(read);
    // Another reader shares the read lock meanwhile, so releasing it as a writer would show.
    std::thread([read] {
      MXUser_AcquireForRead(read);
      MXUser_ReleaseRWLock(read);
    }).join();
    if (c.releaseWrittenFirst) {
      MXUser_ReleaseRWLock(written);
      MXUser_ReleaseRWLock(read);
    } else {
      MXUser_ReleaseRWLock(read);
      MXUser_ReleaseRWLock(written);
    }
    // Taking both locks for writing from another thread succeeds only when neither is still held
    // in either mode.
    auto bothTaken = std::async(std::launch::async, [&] {
      MXUser_AcquireForWrite(written);
      MXUser_AcquireForWrite(read);
      MXUser_ReleaseRWLock(read);
      MXUser_ReleaseRWLock(written);
    });
    ASSERT_EQ(bothTaken.wait_for(kPatience), std::future_status::ready);
    MXUser_DestroyRWLock(written);
    MXUser_DestroyRWLock(read);
  }
}

/* ---- Condition variables ------------------------------------------------------------------ */

template <typename Kind>
class CondVarTest : public testing::Test {
 protected:
  // The condition variable is created from the lock and belongs to it, so the lock comes first
  // here, and TearDown destroys the two in the opposite order.
  void SetUp() override {
    lock_ = Kind::Create();
    cv_ = Kind::CreateCondVar(lock_);
  }
  void TearDown() override {
    MXUser_DestroyCondVar(cv_);
    Kind::Destroy(lock_);
  }

  typename Kind::Lock *lock_ = nullptr;
  MXUserCondVar *cv_ = nullptr;
};
using CondVarKinds = testing::Types<ExclKind, RecKind>;
TYPED_TEST_SUITE(CondVarTest, CondVarKinds);

// The waiter tests the flag under the lock before it waits. If the signal comes before the waiter
// has arrived, the flag is already set and it does not wait at all, so either order of the two
// threads works. The fixture is a dependent base class, hence the explicit this.
TYPED_TEST(CondVarTest, SignalWakesAWaiterThatHoldsTheLockAgain) {
  bool ready = false;
  bool sawReady = false;
  std::thread waiter([&] {
    TypeParam::Acquire(this->lock_);
    while (!ready) {
      TypeParam::Wait(this->lock_, this->cv_);
    }
    sawReady = true;  // written under the lock the wait took back
    TypeParam::Release(this->lock_);
  });
  TypeParam::Acquire(this->lock_);
  ready = true;
  MXUser_SignalCondVar(this->cv_);
  TypeParam::Release(this->lock_);
  waiter.join();
  TypeParam::Acquire(this->lock_);
  EXPECT_TRUE(sawReady);
  TypeParam::Release(this->lock_);
}

TYPED_TEST(CondVarTest, BroadcastWakesEveryWaiter) {
  constexpr int kWaiters = 3;
  bool go = false;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; i++) {
    waiters.emplace_back([&] {
      TypeParam::Acquire(this->lock_);
      bool signalled = true;
      // Ends when the flag is set or the time runs out. A waiter that arrives after the broadcast
      // skips the loop with signalled still true; one that was not woken gets false after 60000 ms
      // and fails the check below instead of waiting for ever.
      while (!go && signalled) {
        signalled = TypeParam::TimedWait(this->lock_, this->cv_, 60000);
      }
      EXPECT_TRUE(signalled);
      // Needs no atomic, since each waiter still holds the lock here and the last read follows the
      // joins.
      woken++;
      TypeParam::Release(this->lock_);
    });
  }
  TypeParam::Acquire(this->lock_);
  go = true;
  MXUser_BroadcastCondVar(this->cv_);
  TypeParam::Release(this->lock_);
  for (std::thread &waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(woken, kWaiters);
}

// A timed wait without a signal reports false, also with a limit of 0. It returns with the lock
// held, so the two waits in a row need only the one Release that follows.
TYPED_TEST(CondVarTest, TimedWaitWithoutSignalTimesOutHoldingTheLock) {
  TypeParam::Acquire(this->lock_);
  EXPECT_FALSE(TypeParam::TimedWait(this->lock_, this->cv_, 1));
  EXPECT_FALSE(TypeParam::TimedWait(this->lock_, this->cv_, 0));
  TypeParam::Release(this->lock_);
  // Released exactly once by the caller: another thread can take it.
  std::thread([this] {
    TypeParam::Acquire(this->lock_);
    TypeParam::Release(this->lock_);
  }).join();
}

// A condition variable accepts only the lock it was created from. The statement runs in the child,
// so in this process neither lock was ever taken and both can be destroyed afterwards.
TEST(CondVarDeathTest, WaitWithAnotherLockStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MXUserExclLock *mine = MXUser_CreateExclLock("mine", 1);
  MXUserExclLock *other = MXUser_CreateExclLock("other", 1);
  MXUserCondVar *cv = MXUser_CreateCondVarExclLock(mine);
  EXPECT_DEATH(
      {
        MXUser_AcquireExclLock(other);
        MXUser_WaitCondVarExclLock(other, cv);
      },
      "another lock");
  MXUser_DestroyCondVar(cv);
  MXUser_DestroyExclLock(mine);
  MXUser_DestroyExclLock(other);
}

/* ---- Counted objects and exceptions ------------------------------------------------------- */

class Probe : public virtual Tandrel::Object {
 public:
  virtual int Value() const = 0;
};

class ProbeImpl : public Tandrel::ObjectImpl, public virtual Probe {
 public:
  // The counter belongs to the test and must outlive the object, because the destructor writes to
  // it.
  explicit ProbeImpl(std::atomic<int> *destroyed) : destroyed_(destroyed) {}
  int Value() const override { return 7; }

 private:
  // Being private, it keeps tests from deleting the object directly or putting it on the stack, so
  // it runs only through the reference count. The counter shows when that happens.
  ~ProbeImpl() override { (*destroyed_)++; }
  std::atomic<int> *destroyed_;
};

TEST(ObjectTest, FreedWhenTheLastReferenceGoes) {
  std::atomic<int> destroyed{0};
  Ref<Probe> first(new ProbeImpl(&destroyed));
  {
    Ref<Probe> copy = first;
    // A reference to the base type counts like any other and keeps the same object alive.
    Ref<Tandrel::Object> base = copy;
    EXPECT_EQ(copy->Value(), 7);
    first.Reset();
    EXPECT_FALSE(first);
    EXPECT_EQ(destroyed.load(), 0);
    // Moving hands the reference over without a new count and leaves the source empty. At the end
    // of the block moved and base go, and with them the last two references.
    Ref<Probe> moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ObjectTest, CountsRightUnderConcurrentCopies) {
  std::atomic<int> destroyed{0};
  {
    Ref<Probe> shared(new ProbeImpl(&destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
      // The lambda captures by value, so each thread owns a reference besides the copies it makes
      // and drops. The one in the enclosing block keeps the object alive until after the joins. A
      // lost increment would free the object too early, a lost decrement would leave it alive at
      // the end.
      threads.emplace_back([shared] {
        for (int i = 0; i < 10000; i++) {
          Ref<Probe> copy = shared;
          copy.Reset();
        }
      });
    }
    for (std::thread &thread : threads) {
      thread.join();
    }
    EXPECT_EQ(destroyed.load(), 0);
  }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(ExceptionTest, TypeMismatchNamesBothTypes) {
  try {
    Tandrel::ThrowTypeMismatchException("VirtualMachine", "HostSystem");
    FAIL() << "no exception";
  } catch (const Tandrel::TypeMismatchException &e) {
    EXPECT_NE(e.GetMessage().find("VirtualMachine"), std::string::npos);
    EXPECT_NE(e.GetMessage().find("HostSystem"), std::string::npos);
    // The message must be the same through what(), through the caught type and through the base
    // class below, so a general handler loses nothing.
    EXPECT_STREQ(e.what(), e.GetMessage().c_str());
    const Tandrel::Exception *base = &e;
    EXPECT_EQ(base->GetMessage(), e.GetMessage());
  }
}

/* ---- Message formatting and loggers ------------------------------------------------------- */

TEST(MessageFormatterTest, ReplacesEveryFirstPlace) {
  struct Case {
    const char *format;
    Tandrel::MessageFormatter::Arg value;
    const char *expected;
  };
  // Only %1 is a place here; %0, %2, a doubled sign and a last lone sign stay as they are. The
  // negative number needs 64 bits, and the largest unsigned 32-bit value must not come out as -1.
  const Case kCases[] = {
      {"Disk %1 of %1", "d0", "Disk d0 of d0"},
      {"%1", "", ""},
      {"no place", "x", "no place"},
      {"%2 and %0 stay, %% too, so does a last %", "x", "%2 and %0 stay, %% too, so does a last %"},
      {"%1%1", "%1", "%1%1"},  // a value is not scanned again
      {"n=%1", int64_t{-9000000000}, "n=-9000000000"},
      {"n=%1", uint32_t{4294967295u}, "n=4294967295"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(Tandrel::MessageFormatter::ASPrint(c.format, c.value), c.expected);
  }
}

// One captured log line. The defaulted comparison covers all three fields, so the tests can
// compare whole lists at once.
struct Line {
  std::string logger;
  int32_t level;
  std::string text;
  bool operator==(const Line &) const = default;
};

// Keeps every line it is given, so that tests can compare them. The mutex allows logging from
// several threads, and Lines() returns a copy made under it.
class CapturingWriter : public Tandrel::ObjectImpl, public virtual Tandrel::Service::LogWriter {
 public:
  void Write(const std::string &loggerName, int32_t level, const std::string &text) override {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.push_back({loggerName, level, text});
  }
  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Registers a capturing writer for each test and removes it afterwards. The removal matters beyond
// these tests, since the console output test further down expects that no writer is registered.
class LoggerTest : public testing::Test {
 protected:
  void SetUp() override {
    writer_ = Ref<CapturingWriter>(new CapturingWriter);
    Tandrel::Service::GetApp()->AddLogWriter(writer_);
  }
  void TearDown() override { Tandrel::Service::GetApp()->RemoveLogWriter(writer_); }

  Ref<CapturingWriter> writer_;
};

TEST_F(LoggerTest, WritesOnlyLinesAtOrAboveTheLoggersSeverity) {
  using namespace Tandrel::Service;
  Ref<Logger> logger;
  // A larger number means a less severe level, and a line passes when its level is not above the
  // logger's. At warning level, an error and a warning pass and an info line is dropped.
  Logger::CreateLogger("BlockList", kLogWarning, logger);
  EXPECT_EQ(logger->GetName(), "BlockList");
  EXPECT_EQ(logger->GetLevel(), kLogWarning);
  LogInternal(logger, kLogError, "error line");
  LogInternal(logger, kLogWarning, "warning line");
  LogInternal(logger, kLogInfo, "info line dropped");
  logger->SetLevel(kLogTrivia);
  EXPECT_EQ(logger->GetLevel(), kLogTrivia);
  LogInternal(logger, kLogTrivia, "trivia line");
  // An empty logger reference is accepted and writes nothing, even at the most severe level.
  LogInternal(Ref<Logger>(), kLogPanic, "no logger, no line");
  const std::vector<Line> expected = {{"BlockList", kLogError, "error line"},
                                      {"BlockList", kLogWarning, "warning line"},
                                      {"BlockList", kLogTrivia, "trivia line"}};
  EXPECT_EQ(writer_->Lines(), expected);
}

TEST_F(LoggerTest, FillsPlacesOneToFourWithTextAndNumbers) {
  using namespace Tandrel::Service;
  Ref<Logger> logger;
  Logger::CreateLogger("Fmt", kLogTrivia, logger);
  std::string path = "[ds1] vm/vm.sprx";
  // The places may come in any order and more than once: "%2/%1" with 1 and "two" gives "two/1".
  // The largest unsigned 64-bit number must keep all its digits, and %5 lies outside the four
  // places and stays in the text.
  LogInternal(logger, kLogInfo, "Lease for %1 lost", path);
  LogInternal(logger, kLogInfo, "%2/%1", 1, "two");
  LogInternal(logger, kLogInfo, "%1 %2 %3 %1", int32_t{-1}, uint64_t{18446744073709551615u}, "c");
  LogInternal(logger, kLogInfo, "%4%3%2%1 %5", "a", "b", "c", "d");
  const std::vector<Line> expected = {
      {"Fmt", kLogInfo, "Lease for [ds1] vm/vm.sprx lost"},
      {"Fmt", kLogInfo, "two/1"},
      {"Fmt", kLogInfo, "-1 18446744073709551615 c -1"},
      {"Fmt", kLogInfo, "dcba %5"},
  };
  EXPECT_EQ(writer_->Lines(), expected);
}

TEST_F(LoggerTest, RemovedWriterGetsNoMoreLines) {
  using namespace Tandrel::Service;
  Ref<Logger> logger = GetApp()->GetDefaultLogger();
  ASSERT_TRUE(logger);
  LogInternal(logger, kLogPanic, "kept");
  // TearDown removes the same writer once more, so this call must not make the second removal
  // fail.
  GetApp()->RemoveLogWriter(writer_);
  LogInternal(logger, kLogPanic, "not seen");
  ASSERT_EQ(writer_->Lines().size(), 1u);
  EXPECT_EQ(writer_->Lines()[0].text, "kept");
}

TEST_F(LoggerTest, AWriterRegisteredUnderANameReplacesTheOneHeldThere) {
  using namespace Tandrel::Service;
  Ref<CapturingWriter> first(new CapturingWriter);
  Ref<CapturingWriter> second(new CapturingWriter);
  Ref<Logger> logger;
  Logger::CreateLogger("Named", kLogInfo, logger);
  GetApp()->SetLogWriter("named", first);
  LogInternal(logger, kLogInfo, "one");
  GetApp()->SetLogWriter("named", second);
  LogInternal(logger, kLogInfo, "two");
  // A null writer clears the name, so the third line reaches neither of the two named writers.
  GetApp()->SetLogWriter("named", nullptr);
  LogInternal(logger, kLogInfo, "three");
  const std::vector<Line> one = {{"Named", kLogInfo, "one"}};
  const std::vector<Line> two = {{"Named", kLogInfo, "two"}};
  EXPECT_EQ(first->Lines(), one);
  EXPECT_EQ(second->Lines(), two);
  EXPECT_EQ(writer_->Lines().size(), 3u);  // unnamed writers see every line
}

TEST(LoggerConfigTest, LevelNamesFollowTheLevels) {
  using namespace Tandrel::Service;
  struct Case {
    int32_t level;
    const char *name;
  };
  // Numbers that are not themselves a level, here 0, 3 and 128, give an empty name and are not
  // rounded to a neighbour.
  const Case kCases[] = {{kLogNone, "none"},
                         {kLogPanic, "panic"},
                         {kLogWarning, "warning"},
                         {kLogTrivia, "trivia"},
                         {0, ""},
                         {3, ""},
                         {128, ""}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(GetLogLevelName(c.level), c.name);
  }
}

TEST(LoggerConfigTest, LoggerWithoutLevelTakesTheConfiguredOne) {
  using namespace Tandrel::Service;
  struct Case {
    const char *configured;
    int32_t expected;
  };
  // The setting may be a number or a level name, and an unset one means info.
  const Case kCases[] = {{"", kLogInfo},         {"64", kLogTrivia},       {"4", kLogError},
                         {"trivia", kLogTrivia}, {"warning", kLogWarning}, {"none", kLogNone}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.configured);
    GetApp()->SetConfig("log/level", c.configured);
    EXPECT_EQ(GetApp()->GetConfig("log/level"), c.configured);
    Ref<Logger> logger;
    Logger::CreateLogger("Configured", logger);
    EXPECT_EQ(logger->GetLevel(), c.expected);
  }
  // The application object outlives this test, so the setting goes back to unset for the loggers
  // that later tests create.
  GetApp()->SetConfig("log/level", "");
}

// With no writer registered, a line goes to standard error only if the setting is "true", written
// as logger name, colon and text. False and an unset value both keep it silent.
TEST(LoggerConfigTest, WithoutWritersConsoleOutputFollowsTheSetting) {
  using namespace Tandrel::Service;
  struct Case {
    const char *outputToConsole;
    const char *expected;
  };
  const Case kCases[] = {{"true", "Console: shown\n"}, {"false", ""}, {"", ""}};
  Ref<Logger> logger;
  Logger::CreateLogger("Console", kLogInfo, logger);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.outputToConsole);
    GetApp()->SetConfig("log/outputToConsole", c.outputToConsole);
    // The capture must start before the line is logged. Fetching the text ends it, so each row
    // begins with an empty one.
    testing::internal::CaptureStderr();
    LogInternal(logger, kLogInfo, "shown");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
  GetApp()->SetConfig("log/outputToConsole", "");
}

TEST(LoggerConfigTest, OnlyTheFirstStartTakesItsConfiguration) {
  using namespace Tandrel::Service;
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a process whose application is not started
  // Only the later configuration has a subsystem. An empty subsystem therefore shows that the
  // second start was ignored as a whole, not merely that its level was overruled.
  auto check = [] {
    Ref<Config> first = Tandrel::MakeRef<Config>();
    first->Set("log/level", "error");
    Ref<Config> later = Tandrel::MakeRef<Config>();
    later->Set("log/level", "trivia");
    later->Set("log/subsystem", "later");
    bool started = InitApp(first);
    bool startedAgain = InitApp(later);
    std::string level = GetApp()->GetConfig("log/level");
    std::string subsystem = GetApp()->GetConfig("log/subsystem");
    std::fprintf(stderr, "%d %d %s '%s'\n", started, startedAgain, level.c_str(), subsystem.c_str());
    return started && !startedAgain && level == "error" && subsystem.empty();
  };
  // The application may already be running in this process, so the check needs a fresh one. The
  // exit code carries its result back.
  EXPECT_EXIT(std::exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

/* ---- Worker pool and process lock --------------------------------------------------------- */

TEST(WorkerPoolTest, RunsEachFunctionOnceAfterItsDelay) {
  // A negative delay must behave like none at all, and the function must run in every case.
  const int64_t kDelays[] = {-5, 0, 1, 2000};
  Ref<Tandrel::Service::WorkerPool> pool = Tandrel::Service::GetApp()->GetWorkerPool();
  for (int64_t delay : kDelays) {
    SCOPED_TRACE(delay);
    std::promise<std::thread::id> ran;
    std::future<std::thread::id> done = ran.get_future();
    Ref<Tandrel::Service::WorkItem> item =
        pool->RunAfter(delay, [&ran] { ran.set_value(std::this_thread::get_id()); });
    ASSERT_EQ(done.wait_for(kPatience), std::future_status::ready);
    // The function has to run on a thread other than the caller's, even when the delay is zero or
    // negative.
    EXPECT_NE(done.get(), std::this_thread::get_id());
  }
  std::promise<void> ran;
  pool->Run([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(WorkerPoolTest, CancelBeforeTheRunStopsItAndFreesTheFunction) {
  // The use count shows whether the function still exists: 2 while the pool holds its copy of the
  // token, 1 once that copy is gone. Cancel has to free the function itself, although the item is
  // still referenced. A second Cancel finds nothing left to stop and returns false.
  auto token = std::make_shared<int>(0);
  Ref<Tandrel::Service::WorkItem> item = Tandrel::Service::GetApp()->GetWorkerPool()->RunAfter(
      int64_t{3600} * 1000 * 1000, [token] { (*token)++; });
  EXPECT_EQ(token.use_count(), 2);
  EXPECT_TRUE(item->Cancel());
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(item->Cancel());
  EXPECT_EQ(*token, 0);
}

TEST(WorkerPoolTest, CancelAfterTheRunReportsFalse) {
  std::promise<void> ran;
  Ref<Tandrel::Service::WorkItem> item =
      Tandrel::Service::GetApp()->GetWorkerPool()->Run([&ran] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  // The promise is set inside the function, so Cancel may arrive while the function is still
  // returning. That already counts as having run.
  EXPECT_FALSE(item->Cancel());
}

TEST(WorkerPoolTest, ShutdownDropsPendingRunsAndInitStartsThePoolAgain) {
  using namespace Tandrel::Service;
  InitApp();  // running already: accepted
  Ref<WorkerPool> pool = GetApp()->GetWorkerPool();
  auto token = std::make_shared<int>(0);
  // The delay is computed in 64 bits because 3600000000 does not fit in a signed 32-bit int. It is
  // long enough that the function is certainly still pending at the shutdown.
  Ref<WorkItem> pending = pool->RunAfter(int64_t{3600} * 1000 * 1000, [token] { (*token)++; });
  ShutdownApp();
  // The shutdown must free the function of a pending run, not just leave it unexecuted, and the
  // item then has nothing to cancel. The old pool reference stays valid but refuses new work with
  // an exception.
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_FALSE(pending->Cancel());
  EXPECT_THROW(pool->Run([] {}), Tandrel::Exception);

  // The later tests use the same application, so it has to be running again when this one ends.
  InitApp();
  std::promise<void> ran;
  GetApp()->GetWorkerPool()->Run([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST(WorkerPoolTest, FunctionMayShutDownItsOwnPool) {
  using namespace Tandrel::Service;
  std::promise<void> ran;
  // Here the shutdown is called from one of the pool's own threads. If it waited for that thread
  // to finish, it would wait for itself; the promise is set only if the call returns.
  GetApp()->GetWorkerPool()->Run([&ran] {
    ShutdownApp();
    ran.set_value();
  });
  ASSERT_EQ(ran.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_THROW(GetApp()->GetWorkerPool()->Run([] {}), Tandrel::Exception);
  // Starts the application again for the tests that follow.
  InitApp();
}

TEST(ProcessLockTest, IsOneRecursiveLockForTheWholeProcess) {
  using namespace Tandrel::Service;
  Ref<Tandrel::System::Lockable> lock = GetApp()->GetProcessLock();
  EXPECT_EQ(lock, GetApp()->GetProcessLock());
  lock->Lock();
  // The second Lock by the same thread must return at once, and from then on two Unlocks are
  // needed.
  lock->Lock();
  // A plain bool is enough: the other thread writes it only while holding the lock, the first
  // check reads it while this thread still does, and the last one comes after the join.
  bool otherGotIt = false;
  std::thread other([&] {
    lock->Lock();
    otherGotIt = true;
    lock->Unlock();
  });
  lock->Unlock();
  EXPECT_FALSE(otherGotIt);  // still held once by this thread
  lock->Unlock();
  other.join();
  EXPECT_TRUE(otherGotIt);
}

/* ---- System factory ----------------------------------------------------------------------- */

TEST(RWLockableTest, SharedHoldersCoexistAndUnlockReleasesEachMode) {
  Ref<Tandrel::System::SystemFactory> factory = Tandrel::System::GetSystemFactory();
  Ref<Tandrel::System::RWLockable> shared = factory->CreateRWLock();
  Ref<Tandrel::System::RWLockable> exclusive = factory->CreateRWLock();
  // This thread holds one lock exclusively and the other shared. Unlock takes no mode, so each
  // object has to know by itself how it was taken.
  exclusive->LockExclusive();
  shared->LockShared();
  std::thread([&] {
    shared->LockShared();
    shared->Unlock();
  }).join();
  shared->Unlock();
  exclusive->Unlock();
  // Both locks can be taken exclusively by another thread only if each Unlock released the mode
  // that was really held.
  auto both = std::async(std::launch::async, [&] {
    shared->LockExclusive();
    exclusive->LockExclusive();
    exclusive->Unlock();
    shared->Unlock();
  });
  EXPECT_EQ(both.wait_for(kPatience), std::future_status::ready);
}

TEST(ProcessTest, RunsTheProgramWithItsArgumentsUnchanged) {
  struct Case {
    const char *name;
    std::string path;
    std::vector<std::string> args;
    int32_t exitCode;
  };
  // Doubled spaces, quotes, a variable, a star, backquotes and a backslash: a shell between the
  // caller and the program would change at least one of them.
  const std::string tricky = "a  b \"c\" 'd' $HOME * ; `x` \\";
  // The test program compares its first and third argument, so an exit code of 0 means that both
  // arrived alike. The next row has one space where the other has two and must give 1, which shows
  // that the comparison notices such a change. A program ended by signal 9 reports 128 + 9 = 137.
  const Case kCases[] = {
      {"true", "/bin/true", {}, 0},
      {"false", "/bin/false", {}, 1},
      {"shell exit", "/bin/sh", {"-c", "exit 3"}, 3},
      {"signal", "/bin/sh", {"-c", "kill -9 $$"}, 128 + 9},
      {"argument intact", "/usr/bin/test", {tricky, "=", tricky}, 0},
      {"argument compared", "/usr/bin/test", {tricky, "=", "a b \"c\" 'd' $HOME * ; `x` \\"}, 1},
      {"empty argument", "/usr/bin/test", {"", "=", ""}, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<Tandrel::System::Process> process =
        Tandrel::System::GetSystemFactory()->StartProcess(c.path, c.args);
    EXPECT_TRUE(process->Wait());
    EXPECT_TRUE(process->Wait(0));  // ended stays ended
    EXPECT_EQ(process->GetExitCode(), c.exitCode);
  }
}

TEST(ProcessTest, GivenEnvironmentIsTheWholeEnvironment) {
  struct Case {
    std::vector<std::string> environment;
    int32_t exitCode;
  };
  // Set in this process so that there is something the child could wrongly inherit.
  setenv("TANDREL_TEST_INHERITED", "1", 1);
  // The script exits with 1 if FOO is missing or altered and with 2 if the extra variable is
  // visible. The last row passes that variable on purpose, which shows that the script would
  // notice an inherited one.
  const Case kCases[] = {
      {{"FOO=bar baz"}, 0},
      {{}, 1},
      {{"FOO=bar baz", "TANDREL_TEST_INHERITED=1"}, 2},
  };
  const std::string script =
      "test \"$FOO\" = 'bar baz' || exit 1; test -z \"$TANDREL_TEST_INHERITED\" || exit 2";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.exitCode);
    Ref<Tandrel::System::Process> process =
        Tandrel::System::GetSystemFactory()->StartProcess("/bin/sh", {"-c", script}, c.environment);
    ASSERT_TRUE(process->Wait());
    EXPECT_EQ(process->GetExitCode(), c.exitCode);
  }
  unsetenv("TANDREL_TEST_INHERITED");
}

TEST(ProcessTest, WaitTimesOutWhileTheProgramRuns) {
  std::filesystem::path dir = testing::TempDir();
  // The process id in the name keeps test runs at the same time apart, and a pipe left by an
  // earlier process with the same id is removed first.
  std::filesystem::path fifo = dir / ("tandrel_fifo_" + std::to_string(getpid()));
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The child blocks until this test writes a line into the pipe.
  Ref<Tandrel::System::Process> process = Tandrel::System::GetSystemFactory()->StartProcess(
      "/bin/sh", {"-c", "read line < \"$0\"; exit 5", fifo.string()});
  // The child is still blocked on the pipe, so the wait runs out. There is no exit code yet, and
  // asking for one throws instead of returning a made-up number.
  EXPECT_FALSE(process->Wait(1));
  EXPECT_THROW(process->GetExitCode(), Tandrel::Exception);
  // Opening a pipe for writing blocks until a reader has opened it, so this also waits for a child
  // that is slow to start.
  int fd = open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "go\n", 3), 3);
  close(fd);
  EXPECT_TRUE(process->Wait(-1));
  EXPECT_EQ(process->GetExitCode(), 5);
  std::filesystem::remove(fifo);
}

TEST(ProcessTest, MissingProgramFailsWithItsName) {
  // A path that does not exist, an empty one and a directory. Each must fail in StartProcess
  // itself, not later through an exit code, and the message must include the path.
  const char *kPaths[] = {"/nonexistent/tandrel-missing", "", "/tmp"};
  for (const char *path : kPaths) {
    SCOPED_TRACE(path);
    try {
      Tandrel::System::GetSystemFactory()->StartProcess(path, {"x"});
      ADD_FAILURE() << "started";
    } catch (const Tandrel::Exception &e) {
      EXPECT_NE(e.GetMessage().find(std::string("Cannot start ") + path), std::string::npos)
          << e.GetMessage();
    }
  }
}

TEST(WorkerPoolTest, EnterAndLeaveNestAndLetOtherThreadsIn) {
  Ref<Tandrel::Service::WorkerPool> pool = Tandrel::Service::GetApp()->GetWorkerPool();
  pool->Enter();
  pool->Enter();  // a thread already inside enters again
  // The depth is counted for each thread: 2 here while the other thread sees only its own 1.
  EXPECT_EQ(pool->GetEnterDepth(), 2);
  // Neither thread leaves before both are inside, so the test would hang if Enter kept other
  // threads out.
  std::latch bothInside(2);
  std::thread other([&] {
    pool->Enter();  // not held off by the first thread's enters
    EXPECT_EQ(pool->GetEnterDepth(), 1);
    bothInside.arrive_and_wait();
    pool->Leave();
    EXPECT_EQ(pool->GetEnterDepth(), 0);
  });
  bothInside.arrive_and_wait();
  other.join();
  pool->Leave();
  pool->Leave();
  EXPECT_EQ(pool->GetEnterDepth(), 0);
}

// Leaving more often than entering is a programming error that stops the process, so the check
// runs in a child.
TEST(WorkerPoolDeathTest, ALeaveWithoutEnterStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Tandrel::Service::GetApp()->GetWorkerPool()->Leave(), "Leave without Enter");
}

TEST(WorkerPoolTest, StartedThreadsCarryTheirNameAndJoin) {
  Ref<Tandrel::System::NamedThread> thread;
  std::string seen;
  bool ran = false;
  Tandrel::Service::GetApp()->GetWorkerPool()->StartThread(
      [&] {
        // Linux limits a thread name to 16 bytes with the terminator, so the 18 letters are cut to
        // 15 for the system, while the thread object keeps the whole name.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        seen = name;
        ran = true;
      },
      "AsyncProcessThread", thread);
  ASSERT_TRUE(thread);
  // Both variables are written by the started thread without a lock, so they may be read only
  // after this join.
  thread->Join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(seen, "AsyncProcessThr");  // the system's limit of 15 bytes
  EXPECT_EQ(thread->GetName(), "AsyncProcessThread");
  thread->Join();  // a second join returns
}

TEST(WaitableObjectTest, ASignalGivenUnderTheLockIsNotLost) {
  Ref<Tandrel::System::WaitableObjectImpl> waitable =
      Tandrel::MakeRef<Tandrel::System::WaitableObjectImpl>();
  bool ready = false;
  int woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; i++) {
    waiters.emplace_back([&] {
      waitable->Lock();
      // The flag is tested under the lock before each wait. A waiter that comes after the
      // broadcast finds it set and does not wait, and a wake-up without cause leads back into the
      // wait.
      while (!ready) {
        waitable->Wait();
      }
      woken++;
      waitable->Unlock();
    });
  }
  // The flag changes and the broadcast is sent under the same lock, so no waiter can be caught
  // between its test of the flag and its wait.
  waitable->Lock();
  ready = true;
  waitable->Broadcast();
  waitable->Unlock();
  for (std::thread &waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(woken, 3);

  waitable->Lock();
  EXPECT_FALSE(waitable->TimedWait(1000));  // nobody signals: the time runs out
  waitable->Signal();                       // without a waiter: nothing to wake
  waitable->Unlock();
}

TEST(LockableObjectTest, ExcludesOtherThreads) {
  Ref<Tandrel::System::LockableObjectImpl> lock =
      Tandrel::MakeRef<Tandrel::System::LockableObjectImpl>();
  // Deliberately not atomic: without mutual exclusion, concurrent increments could get lost and
  // the sum would fall short of 4 * 1000 = 4000.
  int counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([&] {
      for (int n = 0; n < 1000; n++) {
        lock->Lock();
        counter++;
        lock->Unlock();
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(counter, 4000);
}

// Uses the state directory fixture because the scale is read from a file there.
class SleepScaleTest : public StateDirTest {};

/* A scale that drops the pause lets an hour's sleep return; a broken scale hangs the test. */
TEST_F(SleepScaleTest, TheStateFilesFactorScalesEveryPause) {
  // A trailing newline in the file must not spoil the number. With the last factor the hour of
  // 3600 seconds shrinks to 3.6 milliseconds.
  for (const char *scale : {"0", "0\n", "0.000001"}) {
    SCOPED_TRACE(scale);
    ASSERT_TRUE(StandIn_WriteState("sleepScale", scale));
    Tandrel::System::GetThisThread()->Sleep(3600LL * 1000000);
  }
}

}  // namespace

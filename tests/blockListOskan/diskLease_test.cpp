/*
 * Disk-lease bookkeeping: the attempts of an open and which failures end them, the re-acquisition
 * of a lost lease during I/O up to the disk's limit, and one re-acquisition among many writers.
 */
#include "blockListOskan/diskLease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "blockListOskan/sanTestSupport.h"
#include "heskSdkClient/heskSdkException.h"

namespace {

using rpcOskan::CachedConnection;

constexpr const char *kDiskPath = "snapshot-1[ds1] alpha/alpha.sprx";

/* A keeper whose attempts follow a script; an empty script succeeds. */
class ScriptedKeeper : public rpcOskan::DiskLeaseKeeper {
 public:
  using Attempt = std::function<void()>;
  explicit ScriptedKeeper(const CachedConnection &connection)
      : DiskLeaseKeeper(connection, kDiskPath, MXUser_CreateExclLock("mapLock", 0), mapState_) {}
  ~ScriptedKeeper() override { MXUser_DestroyExclLock(MapLock()); }

  void Script(std::vector<Attempt> attempts) { script_.assign(attempts.begin(), attempts.end()); }
  int32_t Attempts() const { return attempts_.load(); }
  void LoseLease() { GetConnection().SetLeaseValid(false); }

 protected:
  void AcquireLeaseAndMap() override {
    attempts_++;
    Attempt attempt;
    {
      std::lock_guard<std::mutex> hold(scriptLock_);
      if (!script_.empty()) {
        attempt = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (attempt) {
      attempt();
    }
    state_ = 1;
  }

 private:
  uint32_t mapState_ = 0;  // bound by the keeper before this initialiser runs; it never reads it
  std::mutex scriptLock_;
  std::deque<Attempt> script_;
  std::atomic<int32_t> attempts_{0};
};

void Transient() {
  throw HeskSdkClient::HeskSdkException("The server is busy");
}

void Fault(const Oskan::Type &type) {
  Oskan::ThrowFault(type, "refused", {{"file", std::string("[ds1] alpha/alpha-flat.sprx")}});
}

class DiskLeaseTest : public SanSessionTest {
 protected:
  void SetUp() override {
    SanSessionTest::SetUp();
    claim_ = Claim();
    ASSERT_NE(claim_, nullptr);
    keeper_ = std::make_unique<ScriptedKeeper>(*claim_);
    ClearLog();
  }
  void TearDown() override {
    keeper_.reset();
    Drop(claim_);
    SanSessionTest::TearDown();
  }
  int Plugin(const std::string &prefix) { return CountLines("Default", prefix); }

  CachedConnection *claim_ = nullptr;
  std::unique_ptr<ScriptedKeeper> keeper_;
  DetailedRuntimeLog detailed_;
};

TEST_F(DiskLeaseTest, ATransientFailureIsTriedOnceMore) {
  keeper_->Script({Transient});
  keeper_->AcquireLeaseWithRetries();
  EXPECT_EQ(keeper_->Attempts(), 2);
  EXPECT_EQ(Plugin("4|Acquiring disk lease for " + std::string(kDiskPath) +
                   " failed with The server is busy."),
            1);
  EXPECT_EQ(Plugin("32|Re-try #1 to acquire lease for " + std::string(kDiskPath) + "."), 1);
  EXPECT_EQ(keeper_->GetState(), 1u);
}

TEST_F(DiskLeaseTest, TwoFailuresGiveUpWithTheLast) {
  keeper_->Script({Transient, [] { throw Tandrel::Exception("second"); }});
  try {
    keeper_->AcquireLeaseWithRetries();
    ADD_FAILURE() << "no failure";
  } catch (const Tandrel::Exception &e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(keeper_->Attempts(), 2);
  EXPECT_EQ(Plugin("4|Acquiring disk lease for "), 2);
  EXPECT_EQ(Plugin("4|Giving up."), 1);
}

TEST_F(DiskLeaseTest, FaultsOfAnUnreachableOrNonBaseDiskEndTheAttemptsAtOnce) {
  struct Case {
    const Oskan::Type *fault;
    const char *line;
  };
  const Case kCases[] = {
      {&Qiv::Fault::CannotAccessFile,
       "32|Cannot access LUN [ds1] alpha/alpha-flat.sprx, cannot open disk "
       "snapshot-1[ds1] alpha/alpha.sprx. Giving up."},
      {&Qiv::Fault::FileNotWritable,
       "4|Cannot write to disk [ds1] alpha/alpha-flat.sprx using SAN transport, it is not the "
       "base disk in the hierarchy."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.fault->GetName());
    ScriptedKeeper keeper(*claim_);
    const Oskan::Type *fault = c.fault;
    keeper.Script({[fault] { Fault(*fault); }});
    EXPECT_THROW(keeper.AcquireLeaseWithRetries(), Oskan::MethodFaultException);
    EXPECT_EQ(keeper.Attempts(), 1);
    EXPECT_EQ(Plugin(c.line), 1);
  }
}

TEST_F(DiskLeaseTest, TheSeventhLostLeaseIsNotReacquiredAndLaterTransfersFail) {
  for (uint32_t lost = 1; lost <= rpcOskan::LostLeaseLimit; lost++) {
    keeper_->LoseLease();
    EXPECT_TRUE(keeper_->EnsureLease());
    EXPECT_EQ(keeper_->GetLostLeases(), lost);
    EXPECT_EQ(keeper_->GetState(), 2u);
  }
  EXPECT_EQ(Plugin("8|Need to re-acquire lease for "), 6);
  EXPECT_EQ(keeper_->Attempts(), 6);

  keeper_->LoseLease();
  EXPECT_FALSE(keeper_->EnsureLease());
  EXPECT_EQ(Plugin("4|Not attempting to renew disk lease for " + std::string(kDiskPath) +
                   " anymore (have tried 6 times already)."),
            1);
  EXPECT_EQ(Plugin("4|Too many lost disk leases."), 1);
  EXPECT_TRUE(keeper_->LeaseGivenUp());

  keeper_->GetConnection().SetLeaseValid(true);
  EXPECT_FALSE(keeper_->EnsureLease());  // given up for good, whatever the flag says
  EXPECT_FALSE(keeper_->EnsureLeaseMapLocked());
  EXPECT_EQ(keeper_->Attempts(), 6);
  EXPECT_EQ(Tandrel::Service::GetApp()->GetWorkerPool()->GetEnterDepth(), 0);
}

TEST_F(DiskLeaseTest, AFailedReacquisitionGivesUp) {
  keeper_->Script({Transient, Transient});
  keeper_->LoseLease();
  EXPECT_FALSE(keeper_->EnsureLease());
  EXPECT_TRUE(keeper_->LeaseGivenUp());
  EXPECT_EQ(keeper_->GetState(), 2u);
}

TEST_F(DiskLeaseTest, OfManyWritersMeetingALostLeaseExactlyOneReacquires) {
  keeper_->LoseLease();
  std::atomic<int32_t> valid{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&] { valid += keeper_->EnsureLeaseMapLocked() ? 1 : 0; });
  }
  for (std::thread &writer : writers) {
    writer.join();
  }
  EXPECT_EQ(valid.load(), 8);
  EXPECT_EQ(keeper_->Attempts(), 1);
  EXPECT_EQ(keeper_->GetLostLeases(), 1u);
}

}  // namespace

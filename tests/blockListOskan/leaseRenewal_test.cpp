/*
 * Lease renewal of a shared session on the test's clock: a cycle at once and then at half the
 * shortest period, the missed deadline, the watchdog of a cycle stuck in the server, and the
 * per-lease mode's failure. Nothing waits for real time.
 */
#include <gtest/gtest.h>

#include "blockListOskan/rpcConnectionCache.h"
#include "blockListOskan/sanTestSupport.h"

namespace {

using rpcOskan::CachedConnection;
using rpcOskan::LeaseRef;

constexpr int32_t kPeriodMs = 10000;

class LeaseRenewalTest : public SanSessionTest {
 protected:
  void SetUp() override {
    SanSessionTest::SetUp();
    claim_ = Claim();
    ASSERT_NE(claim_, nullptr);
    lease_ = AcquireLease(*claim_);
    server_.ResetCalls();
  }
  void TearDown() override {
    Unregister(*claim_, lease_);
    Drop(claim_);
    SanSessionTest::TearDown();
  }

  void Unregister(CachedConnection &claim, const LeaseRef &lease) {
    if (lease) {
      claim.RemoveLease(lease);
      lease->Release();
    }
  }

  /* The server spends `ms` in each renewal call, by the test's clock. */
  void SlowServer(uint64_t ms) {
    Tandrel::Ref<ManualLeaseClock> clock = clock_;
    server_.SetRenewHook([clock, ms] { clock->Advance(ms); });
  }

  CachedConnection *claim_ = nullptr;
  LeaseRef lease_;
};

TEST_F(LeaseRenewalTest, ACycleRunsAtOnceAndTheNextIsArmedAtHalfThePeriodLessItsTime) {
  claim_->AddLease(lease_, kPeriodMs);
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 1);
  // The watchdog for the whole period, then the next cycle after half of it.
  EXPECT_EQ(clock_->TakeArmed(), (std::vector<int64_t>{10000000, 5000000}));

  SlowServer(2000);
  clock_->Advance(5000);
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 2);
  // The watchdog runs to the deadline, a period after the last cycle's end.
  EXPECT_EQ(clock_->TakeArmed(), (std::vector<int64_t>{5000000, 3000000}));
  EXPECT_TRUE(claim_->LeaseValid());

  SlowServer(6000);  // longer than half the period, shorter than the deadline
  clock_->Advance(3000);
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 3);
  EXPECT_EQ(clock_->TakeArmed(), (std::vector<int64_t>{7000000, 1000}));
  EXPECT_TRUE(claim_->LeaseValid());
  EXPECT_EQ(server_.GetLiveLeaseCount(), 1);
}

TEST_F(LeaseRenewalTest, TheShortestPeriodStaysUntilTheUsersListEmpties) {
  CachedConnection *other = Claim();
  LeaseRef otherLease = AcquireLease(*other);
  claim_->AddLease(lease_, kPeriodMs);
  other->AddLease(otherLease, 4000);
  EXPECT_EQ(claim_->GetShared()->GetPeriod(), 4000);

  Unregister(*other, otherLease);
  EXPECT_EQ(claim_->GetShared()->GetPeriod(), 4000);
  clock_->TakeArmed();
  clock_->Advance(2000);  // a cycle every half of the shorter period
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 3);

  Unregister(*claim_, lease_);
  lease_ = nullptr;
  EXPECT_EQ(claim_->GetShared()->GetPeriod(), 0);
  EXPECT_FALSE(claim_->GetShared()->IsRenewalArmed());
  Drop(other);
}

TEST_F(LeaseRenewalTest, ACycleStartingAfterTheDeadlineRenewsNothingAndClearsTheFlags) {
  claim_->AddLease(lease_, kPeriodMs);
  clock_->Skip(kPeriodMs + 1);  // the scheduler ran late
  EXPECT_FALSE(claim_->RenewNow());
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 1);
  EXPECT_FALSE(claim_->GetShared()->IsRenewalArmed());

  claim_->RemoveLease(lease_);
  EXPECT_TRUE(claim_->LeaseValid());  // unregistering gives the flag back
  claim_->AddLease(lease_, kPeriodMs);  // and a new registration renews again
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 2);
  EXPECT_TRUE(claim_->LeaseValid());
}

TEST_F(LeaseRenewalTest, TheWatchdogReportsACycleStuckInTheServerAndNothingIsArmedAfterIt) {
  claim_->AddLease(lease_, kPeriodMs);
  SlowServer(kPeriodMs + 2000);
  clock_->Advance(5000);
  EXPECT_EQ(CountLines("blocklist", "16|Timeout reached renewing disk lease."), 1);
  EXPECT_FALSE(claim_->LeaseValid());
  EXPECT_FALSE(claim_->GetShared()->IsRenewalArmed());
  server_.SetRenewHook(nullptr);
  clock_->Advance(3 * kPeriodMs);
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 2);
}

TEST_F(LeaseRenewalTest, AFailedRenewalClearsEveryUsersFlagAndArmsNothing) {
  CachedConnection *other = Claim();
  LeaseRef otherLease = AcquireLease(*other);
  claim_->AddLease(lease_, kPeriodMs);
  other->AddLease(otherLease, kPeriodMs);
  server_.FailRenewal(1);
  clock_->Advance(5000);
  EXPECT_EQ(CountLines("blocklist", "16|Could not renew disk lease."), 1);
  EXPECT_FALSE(claim_->LeaseValid());
  EXPECT_FALSE(other->LeaseValid());
  EXPECT_FALSE(claim_->GetShared()->IsRenewalArmed());
  Unregister(*other, otherLease);
  Drop(other);
}

TEST_F(LeaseRenewalTest, PerLeaseRenewalStopsAtTheFirstFailingLease) {
  claim_->UseLegacyLeases();
  CachedConnection *second = Claim();
  CachedConnection *third = Claim();
  LeaseRef secondLease = AcquireLease(*second);
  LeaseRef thirdLease = AcquireLease(*third);
  claim_->AddLease(lease_, kPeriodMs);
  second->AddLease(secondLease, kPeriodMs);
  third->AddLease(thirdLease, kPeriodMs);
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 0);
  server_.ResetCalls();

  server_.FailRenewal(2);
  clock_->Advance(5000);
  EXPECT_EQ(server_.GetCallCount("RenewDiskLease"), 2);  // the third waits for the next cycle
  EXPECT_FALSE(claim_->LeaseValid());
  EXPECT_FALSE(second->LeaseValid());
  EXPECT_FALSE(third->LeaseValid());
  Unregister(*second, secondLease);
  Unregister(*third, thirdLease);
  Drop(second);
  Drop(third);
}

TEST_F(LeaseRenewalTest, RemovingAClaimAddedTwiceRemovesBothAndSetsItsFlag) {
  claim_->AddLease(lease_, kPeriodMs);
  claim_->AddLease(lease_, kPeriodMs);
  claim_->SetLeaseValid(false);
  claim_->RemoveLease(lease_);
  EXPECT_TRUE(claim_->LeaseValid());
  EXPECT_EQ(claim_->GetShared()->GetPeriod(), 0);  // the list is empty again
  EXPECT_FALSE(claim_->GetShared()->IsRenewalArmed());
}

TEST_F(LeaseRenewalTest, APeriodOfZeroCancelsAndANegativeOneRegistersWithoutRenewing) {
  claim_->AddLease(lease_, -1);
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 0);
  EXPECT_EQ(claim_->GetShared()->GetPeriod(), 0);
  claim_->AddLease(lease_, kPeriodMs);
  EXPECT_TRUE(claim_->GetShared()->IsRenewalArmed());
  claim_->AddLease(lease_, 0);
  EXPECT_FALSE(claim_->GetShared()->IsRenewalArmed());
  EXPECT_EQ(server_.GetCallCount("RenewAllDiskLeases"), 1);
}

TEST_F(LeaseRenewalTest, AnUnrenewedLeaseEndsOnTheServer) {
  server_.SetLeaseTime(30);
  LeaseRef shortLease = AcquireLease(*claim_);
  EXPECT_EQ(server_.GetLiveLeaseCount(), 2);
  clock_->Skip(31000);
  EXPECT_EQ(server_.GetLiveLeaseCount(), 1);  // the other was granted 120 seconds
  try {
    shortLease->Renew();
    ADD_FAILURE() << "an ended lease was renewed";
  } catch (const Oskan::MethodFaultException &e) {
    EXPECT_EQ(Oskan::FaultTypeOf(e), &Qiv::Fault::LeaseFault);
  }
}

}  // namespace

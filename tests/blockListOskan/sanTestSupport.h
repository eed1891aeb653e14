/*
 * Support for the SAN management tests: a lease clock the test moves by hand (armed runs fire
 * when the clock passes their due time, on the thread that moves it, never on a timer), and a
 * fixture with the simulated management server, one placed SAN disk, that clock installed for
 * the client and the server, and the check that no lease or session outlives the test.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "blockListOskan/blockList.h"
#include "blockListOskan/leaseClock.h"
#include "blockListOskan/rpcConnectionCache.h"
#include "heskSdkClient/mgmtSessionTestSupport.h"
#include "qiv/qiv.h"

class ManualLeaseClock : public Tandrel::ObjectImpl, public virtual rpcOskan::LeaseClock {
 public:
  uint64_t NowMs() override {
    std::lock_guard<std::mutex> hold(lock_);
    return nowUs_ / 1000;
  }

  Tandrel::Ref<rpcOskan::LeaseTimer> Arm(const Tandrel::Ref<Tandrel::System::RWLockable> &owner,
                                         std::function<void()> call,
                                         int64_t delayMicroseconds) override {
    std::lock_guard<std::mutex> hold(lock_);
    Tandrel::Ref<Timer> timer(new Timer(owner, std::move(call), nowUs_ + delayMicroseconds));
    armed_.push_back(delayMicroseconds);
    pending_.push_back(timer);
    return timer;
  }

  /* Moves the clock on, firing each armed run at its due time, earliest first. */
  void Advance(uint64_t ms) {
    uint64_t target;
    {
      std::lock_guard<std::mutex> hold(lock_);
      target = nowUs_ + ms * 1000;
    }
    while (Tandrel::Ref<Timer> due = TakeDue(target)) {
      due->Fire();
    }
    std::lock_guard<std::mutex> hold(lock_);
    nowUs_ = std::max(nowUs_, target);
  }
  /* Moves the clock on without firing anything, as a scheduler that runs late. */
  void Skip(uint64_t ms) {
    std::lock_guard<std::mutex> hold(lock_);
    nowUs_ += ms * 1000;
  }
  /* The delays of the runs armed since the last call, in microseconds. */
  std::vector<int64_t> TakeArmed() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(armed_, {});
  }

 private:
  class Timer : public Tandrel::ObjectImpl, public virtual rpcOskan::LeaseTimer {
   public:
    Timer(Tandrel::Ref<Tandrel::System::RWLockable> owner, std::function<void()> call,
          uint64_t dueUs)
        : owner_(std::move(owner)), call_(std::move(call)), dueUs_(dueUs) {}
    void Cancel() override { cancelled_ = true; }
    bool Cancelled() const { return cancelled_; }
    uint64_t DueUs() const { return dueUs_; }
    void Fire() {
      owner_->LockExclusive();
      std::function<void()> call;
      if (!cancelled_) {
        cancelled_ = true;
        call = std::move(call_);
      }
      if (call) {
        call();
      }
      owner_->Unlock();
    }

   private:
    const Tandrel::Ref<Tandrel::System::RWLockable> owner_;
    std::function<void()> call_;
    const uint64_t dueUs_;
    std::atomic<bool> cancelled_{false};
  };

  /* The earliest live run due by the target, the clock set to its due time; null when none. */
  Tandrel::Ref<Timer> TakeDue(uint64_t targetUs) {
    std::lock_guard<std::mutex> hold(lock_);
    std::erase_if(pending_, [](const Tandrel::Ref<Timer> &timer) { return timer->Cancelled(); });
    auto earliest = std::min_element(
        pending_.begin(), pending_.end(),
        [](const auto &a, const auto &b) { return a->DueUs() < b->DueUs(); });
    if (earliest == pending_.end() || (*earliest)->DueUs() > targetUs) {
      return nullptr;
    }
    Tandrel::Ref<Timer> timer = *earliest;
    pending_.erase(earliest);
    nowUs_ = std::max(nowUs_, timer->DueUs());
    return timer;
  }

  std::mutex lock_;  // guards nowUs_, armed_ and pending_
  uint64_t nowUs_ = 1000000000;
  std::vector<int64_t> armed_;
  std::vector<Tandrel::Ref<Timer>> pending_;
};

constexpr const char *kSanDisk = "[ds1] alpha/alpha.sprx";

class SanSessionTest : public MgmtSessionTest {
 protected:
  void SetUp() override {
    MgmtSessionTest::SetUp();
    // The "BlockList" logger, made by the process's first connect, takes this level.
    Tandrel::Service::GetApp()->SetConfig("log/level", "trivia");
    clock_ = Tandrel::Ref<ManualLeaseClock>(new ManualLeaseClock);
    rpcOskan::SetLeaseClock(clock_);
    Tandrel::Ref<ManualLeaseClock> clock = clock_;
    server_.SetLeaseClock([clock] { return static_cast<int64_t>(clock->NowMs()); });
    Testbed::SanDiskPlacement disk;
    disk.datastorePath = kSanDisk;
    disk.capacity = 8 << 20;
    disk.blockSize = 1 << 20;
    disk.extents = {{0, "NAA:600a0b80001111550000c0de00000001", 1 << 20, 8 << 20, 0}};
    server_.SetSanDisk(disk);
  }
  void TearDown() override {
    server_.SetRenewHook(nullptr);
    EXPECT_EQ(server_.GetLiveLeaseCount(), 0);
    EXPECT_TRUE(server_.GetLoggedInSessions().empty());
    if (Tandrel::Ref<rpcOskan::RpcConnectionCache> cache =
            rpcOskan::RpcConnectionCache::GetInstance()) {
      EXPECT_EQ(cache->GetSessionCount(), 0u);
    }
    rpcOskan::SetLeaseClock(nullptr);
    MgmtSessionTest::TearDown();
  }

  /* The server text of the testbed, as a SAN token carries it. */
  std::string ServerText() const { return server_.GetServerText(); }

  /* A claim through the block-list interface, which makes the process's SAN state. */
  rpcOskan::CachedConnection *Claim(const std::string &user = kTestUser,
                                    const std::string &password = kTestPassword) {
    BlockListConnection connection = nullptr;
    EXPECT_EQ(gBlockListInterface.connect(ServerText().c_str(), user.c_str(), password.c_str(),
                                          &connection),
              BLOCKLIST_OK);
    return static_cast<rpcOskan::CachedConnection *>(connection);
  }
  void Drop(rpcOskan::CachedConnection *claim) { gBlockListInterface.release(claim); }

  /* A read-only lease on the disk, acquired on the claim's session (not yet registered). */
  rpcOskan::LeaseRef AcquireLease(rpcOskan::CachedConnection &claim,
                                  const std::string &disk = kSanDisk) {
    Tandrel::Ref<HeskSdkClient::RpcConnection> session = claim.GetRpcConnection();
    Tandrel::Ref<Oskan::StubAdapter> adapter = session->GetStubAdapter();
    Qiv::Host::DiskManager::LeaseInfo info = claim.GetShared()->GetDiskManager()->AcquireLease(
        Oskan::MakeMoRef(Qiv::Vm::Snapshot::kType, "snapshot-1", adapter->GetServerIdentity()),
        disk, true);
    return Oskan::NarrowStub<Qiv::Host::DiskManager::Lease>(
        Qiv::Host::DiskManager::Lease::kType.CreateStub(info.lease, adapter));
  }

  Tandrel::Ref<ManualLeaseClock> clock_;
};

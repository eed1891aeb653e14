#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "heskSdkClient/mgmtSessionTestSupport.h"
#include "heskSdkClient/rpcConnection.h"

namespace {

using HeskSdkClient::ConnKeepAliveTimer;
using HeskSdkClient::RpcConnection;
using HeskSdkClient::ScheduledTimerItem;
using Tandrel::Ref;

/* A reader-writer lock that counts how it is taken, to watch an item's run meet its owner. */
class CountingLock : public Tandrel::ObjectImpl, public virtual Tandrel::System::RWLockable {
 public:
  void LockShared() override { mutex_.lock_shared(); }
  void LockExclusive() override {
    attempts_++;
    mutex_.lock();
    holder_ = std::this_thread::get_id();
  }
  void Unlock() override {
    if (holder_ == std::this_thread::get_id()) {
      holder_ = std::thread::id();
      releases_++;
      mutex_.unlock();
    } else {
      mutex_.unlock_shared();
    }
  }
  bool HeldExclusivelyByMe() const { return holder_ == std::this_thread::get_id(); }
  int Attempts() const { return attempts_; }
  int Releases() const { return releases_; }

 private:
  std::shared_mutex mutex_;
  std::atomic<std::thread::id> holder_{};
  std::atomic<int> attempts_{0};
  std::atomic<int> releases_{0};
};

TEST(ScheduledTimerItem, RunsOnceUnderTheLockOrNotAtAll) {
  struct Case {
    const char *name;
    bool withCallback;
    bool cancelWhileWaiting;
    int calls;
  };
  const Case kCases[] = {
      {"callback", true, false, 1},
      {"empty callback", false, false, 0},
      {"cancelled while its run waits for the lock", true, true, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<CountingLock> lock = Tandrel::MakeRef<CountingLock>();
    std::atomic<int> calls{0};
    std::atomic<bool> underLock{false};
    std::function<void()> callback;
    if (c.withCallback) {
      callback = [&] {
        underLock = lock->HeldExclusivelyByMe();
        calls++;
      };
    }
    // The owner schedules and cancels with its lock held.
    lock->LockExclusive();
    Ref<ScheduledTimerItem> item = Tandrel::MakeRef<ScheduledTimerItem>(lock, callback, 0);
    // The run is due at once and waits for the lock the test holds.
    ASSERT_TRUE(WaitFor([&] { return lock->Attempts() == 2; }));
    if (c.cancelWhileWaiting) {
      item->Cancel();
    }
    lock->Unlock();
    ASSERT_TRUE(WaitFor([&] { return lock->Releases() == 2; }));
    EXPECT_EQ(calls, c.calls);
    if (c.calls > 0) {
      EXPECT_TRUE(underLock);
    }
    lock->LockExclusive();
    item->Cancel();  // after the run: nothing left to cancel
    lock->Unlock();
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(ScheduledTimerItem, PeriodSettingKeepsItsValue) {
  EXPECT_EQ(HeskSdkClient::GetKeepAlivePeriod(), 60000000);
  HeskSdkClient::SetKeepAlivePeriod(2500);
  EXPECT_EQ(HeskSdkClient::GetKeepAlivePeriod(), 2500);
  HeskSdkClient::SetKeepAlivePeriod(60000000);
}

class SessionKeepAlive : public MgmtSessionTest {
 protected:
  void SetUp() override {
    MgmtSessionTest::SetUp();
    HeskSdkClient::SetKeepAlivePeriod(2000);  // 2 ms
  }

  /* Ticks the session's logger recorded so far. */
  int Ticks(const std::string &loggerName) {
    return CountLines(loggerName, "64|Main session keepalive.");
  }
  static void TraceTicks(const Ref<RpcConnection> &session) {
    session->GetLogger()->SetLevel(Tandrel::Service::kLogTrivia);
  }
};

TEST_F(SessionKeepAlive, HealthySessionIsPingedWithoutNewLogins) {
  Ref<RpcConnection> session = LoggedIn();
  server_.ResetCalls();
  Ref<ConnKeepAliveTimer> timer;
  session->CreateKeepAliveTimer(timer);
  ASSERT_TRUE(timer);
  ASSERT_TRUE(WaitFor([&] { return server_.GetCallCount("RetrieveServiceContent") >= 5; }));
  EXPECT_TRUE(session->IsLoggedIn());
  EXPECT_EQ(server_.GetCallCount("Login"), 0);
  timer.Reset();
}

TEST_F(SessionKeepAlive, RestartedServerIsReconnectedAndLoggedInAgain) {
  Ref<RpcConnection> session = LoggedIn();
  Ref<Oskan::StubAdapter> before = session->GetStubAdapter();
  std::string keyBefore = session->GetUserSession()->GetString("key");
  Ref<ConnKeepAliveTimer> timer;
  session->CreateKeepAliveTimer(timer);

  server_.Stop();
  ASSERT_TRUE(
      WaitFor([&] { return CountLines("transport", "4|Cannot reconnect to Server: ") >= 2; }));
  EXPECT_GE(CountLines("transport", "4|Lost connection to Server: "), 1);
  EXPECT_FALSE(session->IsLoggedIn());
  // A failed reconnect keeps the old objects.
  EXPECT_EQ(session->GetStubAdapter(), before);

  server_.ResetCalls();
  server_.Start();
  ASSERT_TRUE(WaitFor([&] { return session->IsLoggedIn(); }));
  EXPECT_GE(server_.GetCallCount("Login"), 1);
  Ref<Oskan::StubAdapter> after = session->GetStubAdapter();
  EXPECT_NE(after, before);
  EXPECT_NE(session->GetUserSession()->GetString("key"), keyBefore);
  // The new adapter serves calls that need the new login.
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType<Qiv::VirtualMachine>(), "vm-101",
                                           after->GetServerIdentity());
  EXPECT_FALSE(Oskan::NarrowStub<Qiv::VirtualMachine>(ref->GetType().CreateStub(ref, after))
                   ->GetName()
                   .empty());
  EXPECT_TRUE(NeverLogged(kTestPassword));
  timer.Reset();
}

TEST_F(SessionKeepAlive, SessionWithoutStoredUserEndsItsKeepAliveAfterAFailedPing) {
  struct Case {
    const char *name;
    bool extension;  // else a session cookie of a logged-in session
  };
  const Case kCases[] = {{"extension login", true}, {"session cookie", false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    Ref<RpcConnection> session;
    if (c.extension) {
      session = Connect("", "ended");
      session->LoginExtension("com.example.kestor", std::nullopt, std::nullopt);
    } else {
      Ref<RpcConnection> owner = LoggedIn("owner");
      session = Connect(CookieOfLast("Login"), "ended");
      owner.Reset();  // logs the server session out; the cookie session holds no user either way
    }
    TraceTicks(session);
    Ref<ConnKeepAliveTimer> timer;
    session->CreateKeepAliveTimer(timer);
    ASSERT_TRUE(WaitFor([&] { return Ticks("ended") >= 2; }));

    server_.Stop();
    ASSERT_TRUE(WaitFor([&] { return CountLines("ended", "4|Lost connection to Server: ") >= 1; }));
    server_.Start();
    int ticksAtEnd = Ticks("ended");
    // A session at the same period, as a clock: had the ended one been re-armed, it would tick
    // beside it.
    Ref<RpcConnection> clock = LoggedIn("clock");
    TraceTicks(clock);
    Ref<ConnKeepAliveTimer> clockTimer;
    clock->CreateKeepAliveTimer(clockTimer);
    ASSERT_TRUE(WaitFor([&] { return Ticks("clock") >= 10; }));
    EXPECT_EQ(Ticks("ended"), ticksAtEnd);
    EXPECT_EQ(CountLines("ended", "4|Lost connection to Server: "), 1);
    EXPECT_EQ(CountLines("ended", "4|Cannot reconnect to Server: "), 0);
    EXPECT_FALSE(session->IsLoggedIn());
    clockTimer.Reset();
    timer.Reset();
  }
}

TEST_F(SessionKeepAlive, ReleasingTheHandleLetsTheSessionGo) {
  Ref<RpcConnection> session = LoggedIn();
  Ref<ConnKeepAliveTimer> timer;
  session->CreateKeepAliveTimer(timer);
  server_.ResetCalls();
  ASSERT_TRUE(WaitFor([&] { return server_.GetCallCount("RetrieveServiceContent") >= 2; }));
  session.Reset();
  // The handle holds the session; its release lets it go, and the session logs out.
  EXPECT_EQ(server_.GetCallCount("Logout"), 0);
  timer.Reset();
  ASSERT_TRUE(WaitFor([&] { return server_.GetCallCount("Logout") == 1; }));
  EXPECT_TRUE(server_.GetLoggedInSessions().empty());
}

TEST_F(SessionKeepAlive, StoredCredentialsLogInAgainAfterLogoutOrAFailedLogin) {
  struct Case {
    const char *name;
    const char *user;
    const char *password;
    bool firstLoginFails;
  };
  const Case kCases[] = {
      // The keep-alive undoes an explicit logout, since the user name stays stored.
      {"after logout", kTestUser, kTestPassword, false},
      // A failed login keeps its texts; they log in once the server accepts them.
      {"after a failed login", "carol", "carol-Pa55", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    Ref<RpcConnection> session = Connect();
    TraceTicks(session);
    if (c.firstLoginFails) {
      EXPECT_THROW(session->Login(c.user, c.password), Oskan::MethodFaultException);
      server_.AddUser(c.user, c.password);
    } else {
      session->Login(c.user, c.password);
      session->Logout();
    }
    EXPECT_FALSE(session->IsLoggedIn());
    server_.ResetCalls();
    Ref<ConnKeepAliveTimer> timer;
    session->CreateKeepAliveTimer(timer);
    ASSERT_TRUE(WaitFor([&] { return session->IsLoggedIn(); }));
    EXPECT_EQ(session->GetUserSession()->GetString("userName"), c.user);
    timer.Reset();
    session.Reset();
    // No tick outlives the handle: the session's destruction (the last line it logs) is done.
    EXPECT_EQ(CountLines("transport", "64|Clean up SSPI."), 1);
    // The first logout was the only one the session owes: none is sent at destruction after it.
    EXPECT_EQ(server_.GetCallCount("Logout"), c.firstLoginFails ? 1 : 0);
  }
}

/* A server that takes a call and never answers it. */
class SilentServerKeepAlive : public SessionKeepAlive {
 protected:
  void TearDown() override {
    HeskSdkClient::SetCallTimeout(600000);
    SessionKeepAlive::TearDown();  // stopping the server ends its held answers
  }
  void StallNextPings() { server_.InjectDelay("RetrieveServiceContent", 3600000, 1); }
};

TEST_F(SilentServerKeepAlive, AStalledPingHoldsUpNoOtherCallerOfTheSession) {
  Ref<RpcConnection> session = LoggedIn();
  StallNextPings();
  server_.ResetCalls();
  Ref<ConnKeepAliveTimer> timer;
  session->CreateKeepAliveTimer(timer);
  ASSERT_TRUE(WaitFor([&] { return server_.GetCallCount("RetrieveServiceContent") >= 1; }));
  // Callers that take the session lock go on while the ping waits.
  std::atomic<bool> done{false};
  std::thread caller([&] {
    EXPECT_TRUE(session->IsLoggedIn());
    EXPECT_FALSE(session->GetHost().empty());
    done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done.load(); }));
  caller.join();
  // The handle's release waits for the tick, which ends once the held answer does.
  server_.Stop();
  timer.Reset();
  int calls = server_.GetCallCount("RetrieveServiceContent");
  server_.Start();
  Ref<RpcConnection> clock = LoggedIn("clock");
  TraceTicks(clock);
  Ref<ConnKeepAliveTimer> clockTimer;
  clock->CreateKeepAliveTimer(clockTimer);
  ASSERT_TRUE(WaitFor([&] { return Ticks("clock") >= 10; }));
  // The stopped keep-alive was not armed again: only the clock's pings came since.
  EXPECT_LE(server_.GetCallCount("RetrieveServiceContent"), calls + 12);
  clockTimer.Reset();
}

TEST_F(SilentServerKeepAlive, ACallPastTheTimeOutFailsAsALostConnection) {
  HeskSdkClient::SetCallTimeout(200);
  Ref<RpcConnection> session = LoggedIn();
  // A direct call fails instead of waiting for ever.
  StallNextPings();
  EXPECT_THROW(session->GetServiceInstance()->RetrieveContent(), Tandrel::Exception);
  // The keep-alive takes the timed-out ping as a lost connection and logs in again.
  StallNextPings();
  server_.ResetCalls();
  Ref<ConnKeepAliveTimer> timer;
  session->CreateKeepAliveTimer(timer);
  ASSERT_TRUE(WaitFor([&] { return server_.GetCallCount("Login") >= 1; }));
  EXPECT_EQ(CountLines("transport", "4|Lost connection to Server: "), 1);
  ASSERT_TRUE(WaitFor([&] { return session->IsLoggedIn(); }));
  timer.Reset();
}

}  // namespace

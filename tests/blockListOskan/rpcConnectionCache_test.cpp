/*
 * Shared management-server sessions: one login per server and user, the password check of a
 * known key, the close with the last claim, and a map's claim that outlives its connection's.
 */
#include "blockListOskan/rpcConnectionCache.h"

#include <gtest/gtest.h>

#include "blockListOskan/sanTestSupport.h"

namespace {

using rpcOskan::CachedConnection;

// Drives connects through the block-list table and checks the sharing of sessions from three
// sides: the use count and session count on the client, the Login and Logout calls counted by the
// simulated server, and the log lines that name the key. A claim is a CachedConnection; claims of
// one key point to the same shared session, and its use count follows them. The session cache is
// reached through GetInstance(), so a test drops its claims before it ends, and the counts of
// sessions are absolute numbers.
class RpcConnectionCacheTest : public SanSessionTest {
 protected:
  // Spells out the cache's key as server text, a colon and the user name, so a change of that
  // format breaks the log matches and the direct Release below.
  std::string Key(const std::string &user = kTestUser) const { return ServerText() + ":" + user; }
};

TEST_F(RpcConnectionCacheTest, TwoConnectsOfOneKeyShareOneSessionAndOneLogin) {
  CachedConnection *first = Claim();
  CachedConnection *second = Claim();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->GetShared(), second->GetShared());
  EXPECT_EQ(first->GetShared()->GetUseCount(), 2);
  EXPECT_EQ(server_.GetCallCount("Login"), 1);
  EXPECT_EQ(CountLines("BlockList", "32|Establishing new connection for " + Key()), 1);
  EXPECT_EQ(CountLines("BlockList", "32|Re-using already existing connection for " + Key()), 1);
  EXPECT_TRUE(NeverLogged(kTestPassword));

  Drop(first);
  EXPECT_EQ(second->GetShared()->GetUseCount(), 1);
  EXPECT_EQ(server_.GetCallCount("Logout"), 0);  // the other claim keeps the session open
  Drop(second);
  EXPECT_EQ(server_.GetCallCount("Logout"), 1);
}

TEST_F(RpcConnectionCacheTest, AUserNameInAnotherCaseIsAnotherSession) {
  // The second account has the same password, so both logins succeed and only the letter case of
  // the name separates the keys.
  server_.AddUser("BACKUPADMIN", kTestPassword);
  CachedConnection *lower = Claim();
  CachedConnection *upper = Claim("BACKUPADMIN");
  ASSERT_NE(lower, nullptr);
  ASSERT_NE(upper, nullptr);
  EXPECT_NE(lower->GetShared(), upper->GetShared());
  EXPECT_EQ(server_.GetCallCount("Login"), 2);
  EXPECT_EQ(rpcOskan::RpcConnectionCache::GetInstance()->GetSessionCount(), 2u);
  Drop(lower);
  Drop(upper);
}

TEST_F(RpcConnectionCacheTest, AWrongPasswordForAKnownKeyFailsAndLeavesTheSession) {
  CachedConnection *claim = Claim();
  ASSERT_NE(claim, nullptr);
  // Starts as a non-null value, so the null check below proves that a failed connect overwrites
  // the caller's handle.
  BlockListConnection refused = reinterpret_cast<BlockListConnection>(1);
  EXPECT_EQ(gBlockListInterface.connect(ServerText().c_str(), kTestUser, "wrong", &refused),
            BLOCKLIST_FAIL);
  EXPECT_EQ(refused, nullptr);
  EXPECT_EQ(claim->GetShared()->GetUseCount(), 1);
  EXPECT_EQ(server_.GetCallCount("Login"), 1);  // the check is the client's: no second login
  EXPECT_TRUE(NeverLogged("wrong"));

  CachedConnection *again = Claim();
  EXPECT_EQ(again->GetShared(), claim->GetShared());
  Drop(again);
  Drop(claim);
}

TEST_F(RpcConnectionCacheTest, TheLastClaimClosesTheSessionAndALaterReleaseFindsNone) {
  Drop(Claim());
  EXPECT_EQ(CountLines("BlockList", "32|Closing connection " + Key()), 1);
  EXPECT_EQ(server_.GetCallCount("Logout"), 1);
  EXPECT_EQ(rpcOskan::RpcConnectionCache::GetInstance()->GetSessionCount(), 0u);

  // Goes to the cache directly, since no claim is left to drop; a release of an absent key is only
  // logged.
  rpcOskan::RpcConnectionCache::GetInstance()->Release(Key());
  EXPECT_EQ(CountLines("BlockList", "16|Attempt to release unknown connection " + Key()), 1);
}

TEST_F(RpcConnectionCacheTest, AMapsCopyOfTheClaimKeepsTheSessionOpenAfterTheConnectionGoes) {
  CachedConnection *claim = Claim();
  // Copying a claim counts as a further use of the session, without a login: the count goes from 1
  // to 2, and deleting the copy gives its use back.
  auto *mapClaim = new CachedConnection(*claim);
  EXPECT_EQ(claim->GetShared()->GetUseCount(), 2);
  Drop(claim);
  EXPECT_EQ(server_.GetCallCount("Logout"), 0);
  EXPECT_TRUE(mapClaim->GetRpcConnection()->IsLoggedIn());
  delete mapClaim;
  EXPECT_EQ(server_.GetCallCount("Logout"), 1);
}

TEST_F(RpcConnectionCacheTest, AFailedLoginLeavesNoSessionBehind) {
  BlockListConnection connection = nullptr;
  EXPECT_EQ(gBlockListInterface.connect(ServerText().c_str(), "nobody", "x", &connection),
            BLOCKLIST_FAIL);
  EXPECT_EQ(connection, nullptr);
  EXPECT_EQ(rpcOskan::RpcConnectionCache::GetInstance()->GetSessionCount(), 0u);
}

TEST_F(RpcConnectionCacheTest, ASessionOfAServerWithoutADiskManagerIsRefused) {
  server_.Stop();
  SimulatedServer bare("basic", {[](nlohmann::ordered_json &inventory) {
                         SimulatedServer::Object(inventory, "ServiceInstance")["properties"]
                                                ["content"]
                                                    .erase("diskManager");
                       }});
  // The account is valid here, so the connect can't fail for its credentials; the log line checked
  // below ties the refusal to the missing disk manager.
  bare.AddUser(kTestUser, kTestPassword);
  bare.StartPinned();
  BlockListConnection connection = nullptr;
  EXPECT_EQ(gBlockListInterface.connect(bare.GetServerText().c_str(), kTestUser, kTestPassword,
                                        &connection),
            BLOCKLIST_FAIL);
  EXPECT_EQ(connection, nullptr);
  EXPECT_TRUE(AnyLineHolds(Texts("BlockList"), "No DiskManager found"));
  EXPECT_EQ(rpcOskan::RpcConnectionCache::GetInstance()->GetSessionCount(), 0u);
  // Brings back the fixture's own server, stopped at the top of this test, before TearDown runs.
  server_.Start();
}

}  // namespace

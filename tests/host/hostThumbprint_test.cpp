/* The host's thumbprint registrations: under the host's key, once per call, thumbprints only. */
#include "host/hostThumbprint.h"

#include <gtest/gtest.h>

#include <string>

#include "ssl/sslIdDb.h"

namespace {

constexpr char kThumbprint[] = "aa:bb:cc:dd:ee:ff:00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd";

/* The registered thumbprint's text for the key, "" without one. */
std::string Registered(const char *key) {
  SSLId *id = SSLIdDb_Lookup(SSLIdDb_GetMemoryDb(), key, SSLID_TYPE_SHA1);
  if (id == nullptr) {
    return "";
  }
  std::string text = SSLId_ToString(id);
  SSLId_Free(id);
  return text;
}

TEST(HostThumbprint, ARegistrationIsKeptUnderTheHostsKeyUntilItIsUsedUp) {
  struct Case {
    const char *host;
    const char *key;
  };
  const Case kCases[] = {{"127.0.0.1", "127.0.0.1"}, {"[::1]", "::1"}, {"esx-1", "esx-1"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.host);
    ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint(c.host, kThumbprint));
    ASSERT_TRUE(QelKestorHost::RegisterHostThumbprint(c.host, kThumbprint));
    EXPECT_EQ(Registered(c.key), kThumbprint);
    // Each open drops one registration.
    SSLIdDb_Release(SSLIdDb_GetMemoryDb(), c.key, SSLID_TYPE_SHA1);
    EXPECT_EQ(Registered(c.key), kThumbprint);
    SSLIdDb_Release(SSLIdDb_GetMemoryDb(), c.key, SSLID_TYPE_SHA1);
    EXPECT_EQ(Registered(c.key), "");
  }
  EXPECT_FALSE(QelKestorHost::RegisterHostThumbprint("127.0.0.1", "not a thumbprint"));
  EXPECT_EQ(Registered("127.0.0.1"), "");
}

}  // namespace

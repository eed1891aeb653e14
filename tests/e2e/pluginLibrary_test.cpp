/*
 * The built plug-in as the host loads it: the shared library through the host stand-in, its
 * table found by name, and one session of the table against the simulated management server.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/qelKestorHost.h"
#include "support/stateDir.h"
#include "support/takeText.h"
#include "testbed/mgmtServer.h"

namespace {

class PluginLibraryTest : public StateDirTest {};

TEST_F(PluginLibraryTest, TheHostLoadsTheLibraryAndRunsASessionThroughItsTable) {
  QelKestorHost::Plugin plugin(KESTOR_PLUGIN_LIBRARY);
  const TransportPluginTable *table = plugin.Transport();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->version, 3u);
  EXPECT_EQ(table->revision, 1u);
  KestorPluginList diskPlugins = plugin.DiskPlugins();
  ASSERT_NE(diskPlugins, nullptr);
  ASSERT_NE(diskPlugins[0], nullptr);
  EXPECT_STREQ(diskPlugins[0]->name, "san");
  EXPECT_EQ(diskPlugins[1], nullptr);

  Testbed::MgmtServer server;
  server.Start();
  std::filesystem::create_directories(Scratch() + "/tmp");
  const std::string tmpDir = QelKestorHost::WindowsPath(Scratch() + "/tmp");
  EXPECT_EQ(tmpDir, WinScratch() + "\\tmp");
  // The host's order does not decide: "nbd:san" comes back with "san" first, and "hotadd" is put
  // in second although it was not asked for.
  ASSERT_STREQ(table->init(tmpDir.c_str(), "nbd:san", 3), "san:hotadd:nbd");

  std::string thumbprint = server.GetThumbprint();
  char vmSpec[] = "moref=vm-101";
  char serverName[] = "127.0.0.1";
  char user[] = "alice";
  char password[] = "secret";
  ConnectParams params{};
  params.vmSpec = vmSpec;
  params.serverName = serverName;
  params.thumbprint = thumbprint.data();
  params.credType = QEL_CRED_TYPE_UID;
  params.creds.uid.userName = user;
  params.creds.uid.password = password;
  params.port = static_cast<uint32_t>(server.GetPort());
  char *errText = nullptr;
  TransportConnection connection = table->connect(&params, "snapshot-1", 1, &errText);
  ASSERT_NE(connection, nullptr) << TakeText(errText);
  // Init listed "hotadd", but it is not usable on this connection. "san" leads the list, so the
  // first token must be a "san" one.
  EXPECT_STREQ(table->getModes(connection), "san:nbd");

  DiskToken token{};
  ASSERT_EQ(table->getToken(connection, "[ds1] alpha/alpha.sprx", 0x4, &token, &errText), QEL_OK)
      << TakeText(errText);
  EXPECT_STREQ(token.modeName, "san");
  EXPECT_EQ(std::string(token.token), "san://snapshot-1[ds1] alpha/alpha.sprx@127.0.0.1:" +
                                          std::to_string(server.GetPort()) + "?alice/secret");
  table->releaseToken(connection, &token);
  EXPECT_EQ(table->unmount(connection, vmSpec, &errText), QEL_OK) << TakeText(errText);
  table->disconnect(connection);
  // The connection's own directory under tmp must be gone after disconnect.
  EXPECT_TRUE(std::filesystem::is_empty(Scratch() + "/tmp"));
  server.Stop();
}

}  // namespace

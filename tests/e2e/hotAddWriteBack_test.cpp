/*
 * A disk-data-base change made through a "hotadd" token reaches the source descriptor at Unmount:
 * the "hotadd" mode through the exported transport table, as the host drives it, with this
 * process running in the proxy vm-300 of the simulated management server (its guest side from
 * tests/support/hotAddProxy.h). The mode's manager is one per process and its machine identity is
 * read once, so the case has a test program of its own.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "host/qelKestorHost.h"
#include "host/uidLogin.h"
#include "kestor/kestor.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorOpenFlags.h"
#include "support/hotAddProxy.h"
#include "support/logLines.h"
#include "support/simulatedServer.h"
#include "support/stateDir.h"
#include "support/takeText.h"
#include "transportTable.h"
#include "zubLib/datastoreFile.h"
#include "zubLib/hotAddMgr.h"

namespace {

const char kDisk[] = "[ds1] alpha/alpha.sprx";

class HotAddWriteBackTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    std::filesystem::create_directories(Scratch() + "/tmp");
    server_ = std::make_unique<SimulatedServer>("basic");
    server_->StartPinned();
    plugin_ = std::make_unique<QelKestorHost::Plugin>("");
    table_ = plugin_->Transport();
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    table_->exit();
    plugin_.reset();
    server_.reset();
    StateDirTest::TearDown();
  }
  std::string WinTmp() const { return WinScratch() + "\\tmp"; }

  std::unique_ptr<SimulatedServer> server_;
  std::unique_ptr<QelKestorHost::Plugin> plugin_;
  const TransportPluginTable *table_ = nullptr;
};

TEST_F(HotAddWriteBackTest, WithoutNfcSessionAChangedEntryIsWrittenBackAtUnmount) {
  // This process runs in the proxy, whose guest sees the attached disk as a file of the scratch
  // directory; every fixed wait of the transport is skipped.
  ASSERT_TRUE(WriteProxyIdentity());
  const std::string image = Scratch() + "/alpha.img";
  std::ofstream(image, std::ios::binary) << std::string(1 << 20, '\x5a');
  std::ofstream(Scratch() + "/sys.img", std::ios::binary) << std::string(1 << 20, '\0');
  ASSERT_TRUE(WriteProxyDevices(Scratch() + "/sys.img"));
  ZubLib::HotAdd::HotAdd_SetSleep([](int64_t) {});
  Testbed::ProxyGuest guest;
  guest.vmId = "vm-300";
  guest.hostFileOf = [&image](const std::string &path) { return path == kDisk ? image : ""; };
  server_->SetProxyGuest(guest);
  const std::string path = Testbed::MgmtServer::FolderPath(kDisk);
  const std::string original = server_->GetFile(path) + "ddb.custom = \"a\"\n";
  server_->SetFile(path, original);

  int any = 0;
  LogRecorder recorder;
  ASSERT_NE(table_->init(WinTmp().c_str(), "hotadd", 6), nullptr);
  ASSERT_EQ(table_->setOption(4, &any), QEL_OK);
  std::string vmSpec = "moref=vm-101", server = "127.0.0.1", thumbprint = server_->GetThumbprint();
  std::string user = "alice", password = "secret";
  ConnectParams params = QelKestorHost::UidConnectParams(
      vmSpec, server, thumbprint, user, password, static_cast<uint32_t>(server_->GetPort()));
  char *connectError = nullptr;
  TransportConnection connection = table_->connect(&params, "snapshot-1", 0, &connectError);
  ASSERT_NE(connection, nullptr) << TakeText(connectError);
  DiskToken token{};
  char *tokenError = nullptr;
  QelError result = table_->getToken(connection, kDisk, 0, &token, &tokenError);
  const std::string tokenText = tokenError != nullptr ? TakeText(tokenError) : "";
  ASSERT_EQ(result, QEL_OK) << tokenText << [&recorder] {
    std::string all;
    for (const std::string &line : recorder.Lines()) all += line + "\n";
    return all;
  }();
  EXPECT_STREQ(token.modeName, "hotadd");
  // The host changes an entry of the disk through its token.
  KestorHandle *handle = nullptr;
  ASSERT_TRUE(Kestor_InitLibrary());
  ASSERT_EQ(Kestor_OpenByPath(token.token, OPEN_NOIO, 0, &handle) & 0xFF, 0u);
  EXPECT_EQ(Kestor_DBSetValue(handle, "custom", "b") & 0xFF, 0u);
  ASSERT_EQ(Kestor_CloseHandle(handle) & 0xFF, 0u);
  Kestor_Exit();
  table_->releaseToken(connection, &token);
  char *errText = nullptr;
  EXPECT_EQ(table_->unmount(connection, vmSpec.c_str(), &errText), QEL_OK);
  free(errText);
  table_->disconnect(connection);
  EXPECT_EQ(table_->setOption(4, nullptr), QEL_OK);
  server_->SetProxyGuest({});
  ZubLib::HotAdd::HotAdd_SetSleep({});

  // Only the changed entry differs; every other line of the descriptor is as it was.
  EXPECT_EQ(server_->GetFile(path), ZubLib::HotAdd::MergeDdbIntoDescriptor(original, {{"custom", "b"}}));
  EXPECT_EQ(server_->GetCallCount("PUT " + path), 1);
}

}  // namespace

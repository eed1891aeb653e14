/*
 * The "hotadd" mode through the exported transport table, driven as the host drives it: this
 * program runs "in" the basic fixture's proxy vm-300 (the stand-in reports its BIOS UUID), the
 * simulated management server attaches the disks of vm-101 to it by reconfiguration and the
 * stand-in's device table shows each as a local disk backed by a raw file of its content. The
 * host reads each token, a stub descriptor, through its own copy of the disk library.
 *
 * The hot-add manager is one per process and Exit stops it for good, so the tests share one
 * state directory and the table's Exit runs once, after the last test. The stand-in's sleep
 * scale is zero: no fixed wait of the transport is slept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "heskSdkClient/backupInfo.h"
#include "host/hostChecksum.h"
#include "host/networkDiskCopy.h"
#include "host/qelKestorHost.h"
#include "host/sanDiskCopy.h"
#include "support/simulatedServer.h"
#include "support/takeText.h"
#include "testbed/mgmtProxy.h"
#include "win32/standinState.h"
#include "zubLib/hostFaults.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kReadOnly = 0x4;
constexpr const char *kVmSpec = "moref=vm-101";
constexpr const char *kDisk0 = "[ds1] alpha/alpha.sprx";
constexpr const char *kDisk1 = "[ds1] alpha/alpha_1.sprx";
constexpr const char *kProxyDisk = "[ds1] proxy/proxy.sprx";
constexpr size_t kDiskBytes = 3 << 20;

std::string root;

class HotAddTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestor-hotadd-table-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root = pattern;
    fs::create_directories(root + "/state");
    fs::create_directories(root + "/tmp");
    setenv("STANDIN_STATE_DIR", (root + "/state").c_str(), 1);
    ASSERT_NO_THROW(Testbed::ProxyGuest_WriteState(root + "/system.img"));
    ASSERT_TRUE(StandIn_WriteState("sleepScale", "0"));
    for (const char *disk : {kDisk0, kDisk1}) {
      std::string bytes(kDiskBytes, '\0');
      for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<char>((i * 7 + i / 4096 + disk[12]) & 0xFF);
      }
      std::ofstream(RawFile(disk), std::ios::binary) << bytes;
    }
    server_ = new SimulatedServer("basic");
    server_->Start();
    Testbed::ProxyGuest guest;
    guest.vmId = "vm-300";
    guest.hostFileOf = [](const std::string &path) {
      return path == kDisk0 || path == kDisk1 ? RawFile(path) : std::string();
    };
    server_->SetProxyGuest(guest);
    plugin_ = new QelKestorHost::Plugin("");
  }
  static void TearDownTestSuite() {
    plugin_->Transport()->exit();
    server_->Stop();
    delete server_;
    delete plugin_;
    fs::remove_all(root);
  }

  void SetUp() override {
    table_ = plugin_->Transport();
    ASSERT_NE(table_, nullptr);
    ASSERT_NE(table_->init(WinPath(root + "/tmp").c_str(), "nbd:nbdssl:san:hotadd", 3), nullptr);
  }

  /* The guest's view of a disk of vm-101: "[ds1] alpha/alpha.sprx" is "alpha.img". */
  static std::string RawFile(const std::string &disk) {
    return root + "/" + fs::path(disk.substr(disk.find('/') + 1)).stem().string() + ".img";
  }
  static std::string WinPath(const std::string &path) {
    std::string out = "C:" + path;
    for (char &c : out) {
      c = c == '/' ? '\\' : c;
    }
    return out;
  }

  /* A connection to vm-101 and its snapshot, narrowed to "hotadd". */
  TransportConnection Connect() {
    std::string vmSpec = kVmSpec;
    std::string server = "127.0.0.1";
    std::string thumbprint = server_->GetThumbprint();
    std::string user = "alice";
    std::string password = "secret";
    ConnectParams params{};
    params.vmSpec = vmSpec.data();
    params.serverName = server.data();
    params.thumbprint = thumbprint.data();
    params.credType = QEL_CRED_TYPE_UID;
    params.creds.uid.userName = user.data();
    params.creds.uid.password = password.data();
    params.port = static_cast<uint32_t>(server_->GetPort());
    char *errText = nullptr;
    TransportConnection connection = table_->connect(&params, "snapshot-1", 1, &errText);
    EXPECT_NE(connection, nullptr) << (errText != nullptr ? TakeText(errText) : "");
    if (connection != nullptr) {
      table_->setModes(connection, "hotadd");
      EXPECT_STREQ(table_->getModes(connection), "hotadd");
    }
    return connection;
  }

  /* The disks the proxy has now, as the server reports them (modes unchecked). */
  std::vector<std::string> ProxyDisks() {
    Tandrel::Ref<HeskSdkClient::RpcConnection> session = server_->LogIn("alice", "secret");
    Tandrel::Ref<Qiv::VirtualMachine> proxy =
        Oskan::NarrowStub<Qiv::VirtualMachine>(Qiv::VirtualMachine::kType.CreateStub(
            Oskan::MakeMoRef(Qiv::VirtualMachine::kType, "vm-300",
                             session->GetStubAdapter()->GetServerIdentity()),
            session->GetStubAdapter()));
    Tandrel::Ref<HeskSdkClient::Snapshot::BackupInfo> info;
    HeskSdkClient::Snapshot::CreateBackupInfo(session, proxy, nullptr, false, info);
    std::vector<std::string> paths;
    for (const auto &[key, files] : info->disks) {
      paths.push_back(files.front().path);
    }
    return paths;
  }
  static std::string Devices() {
    std::string text;
    StandIn_ReadState("devices", &text);
    return text;
  }

  static SimulatedServer *server_;
  static QelKestorHost::Plugin *plugin_;
  const TransportPluginTable *table_ = nullptr;
};

SimulatedServer *HotAddTableTest::server_ = nullptr;
QelKestorHost::Plugin *HotAddTableTest::plugin_ = nullptr;

TEST_F(HotAddTableTest, EachDisksStubReadsAsTheSourceUntilUnmountDetachesThem) {
  TransportConnection connection = Connect();
  ASSERT_NE(connection, nullptr);
  std::vector<DiskToken> tokens;
  for (const char *disk : {kDisk0, kDisk1}) {
    SCOPED_TRACE(disk);
    DiskToken token{};
    char *errText = nullptr;
    ASSERT_EQ(table_->getToken(connection, disk, kReadOnly, &token, &errText), QEL_OK)
        << (errText != nullptr ? TakeText(errText) : "");
    EXPECT_STREQ(token.modeName, "hotadd");
    const std::string stub = token.token;
    EXPECT_TRUE(stub.starts_with(WinPath(root + "/tmp")) &&
                stub.find("\\SprxStubs\\scsi0-") != std::string::npos)
        << stub;
    QelKestorHost::NetworkDiskCopy copy;
    std::string why;
    ASSERT_TRUE(QelKestorHost::CopyNetworkDisk(stub, root + "/copy.raw", nullptr, &copy, &why))
        << why;
    EXPECT_EQ(copy.capacity, kDiskBytes);
    EXPECT_EQ(copy.sha256, QelKestorHost::FileSha256(RawFile(disk)));
    tokens.push_back(token);
  }
  std::vector<std::string> attached = ProxyDisks();
  EXPECT_EQ(attached, (std::vector<std::string>{kProxyDisk, kDisk0, kDisk1}));
  EXPECT_NE(Devices().find("alpha_1.img"), std::string::npos);

  for (DiskToken &token : tokens) {
    table_->releaseToken(connection, &token);
  }
  char *errText = nullptr;
  EXPECT_EQ(table_->unmount(connection, kVmSpec, &errText), QEL_OK)
      << (errText != nullptr ? TakeText(errText) : "");
  // The host's specifier of the machine gives every disk up: gone from the proxy and the guest.
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{kProxyDisk}));
  EXPECT_EQ(Devices().find("alpha"), std::string::npos) << Devices();
  table_->disconnect(connection);
}

TEST_F(HotAddTableTest, TheHostsFaultQueryReachesTheHotAddRoadThroughTheSanPlugInsStart) {
  // The host's disk library starts its plug-ins; the "san" one resolves the host's query.
  const KestorPluginDescriptor *san = QelKestorHost::FindSanPlugin(plugin_->DiskPlugins());
  ASSERT_NE(san, nullptr);
  QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
  ASSERT_EQ(san->init(callbacks.log, callbacks.warning, callbacks.panic), QEL_OK);
  QelKestorHost::SetFault(ZubLib::HotAdd::kHostFaultNotInHierarchy, 0);
  TransportConnection connection = Connect();
  ASSERT_NE(connection, nullptr);
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  DiskToken token{};
  char *errText = nullptr;
  EXPECT_NE(table_->getToken(connection, kDisk0, kReadOnly, &token, &errText), QEL_OK);
  free(errText);
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task"), before);
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{kProxyDisk}));
  QelKestorHost::ClearFaults();
  errText = nullptr;
  EXPECT_EQ(table_->unmount(connection, kVmSpec, &errText), QEL_OK);
  free(errText);
  table_->disconnect(connection);
  san->exit();
}

}  // namespace

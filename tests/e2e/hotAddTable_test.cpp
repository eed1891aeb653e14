/*
 * The "hotadd" mode through the exported transport table, driven as the host drives it: this
 * program runs "in" the basic fixture's proxy vm-300 (the stand-in reports its BIOS UUID), the
 * simulated management server attaches the disks of vm-101 to it by reconfiguration and the
 * stand-in's device table shows each as a local disk backed by the disk's flat extent in the
 * datastore of the simulated hypervisor host, whose NFC service the hot-add reads the disks'
 * metadata through (the server's tickets point at it) before it attaches them. The host reads
 * each token, a stub descriptor, through its own copy of the disk library.
 *
 * The hot-add manager is one per process and Exit stops it for good, so the tests share one
 * state directory and the table's Exit runs once, after the last test. The stand-in's sleep
 * scale is zero: no fixed wait of the transport is slept.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "heskSdkClient/backupInfo.h"
#include "host/hostChecksum.h"
#include "host/networkDiskCopy.h"
#include "host/qelKestorHost.h"
#include "host/uidLogin.h"
#include "support/simulatedServer.h"
#include "support/takeText.h"
#include "tandrel/tandrel.h"
#include "testbed/hypervisorHost.h"
#include "testbed/mgmtProxy.h"
#include "testbed/nfcService.h"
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

/* The host's login block for vm-101, whose texts live as long as it does. */
struct Login {
  Login(int32_t port, std::string serverThumbprint)
      : thumbprint(std::move(serverThumbprint)),
        params(QelKestorHost::UidConnectParams(vmSpec, server, thumbprint, user, password,
                                               static_cast<uint32_t>(port))) {}
  Login(const Login &) = delete;
  Login &operator=(const Login &) = delete;

  std::string vmSpec = kVmSpec;
  std::string server = "127.0.0.1";
  std::string thumbprint;
  std::string user = "alice";
  std::string password = "secret";
  ConnectParams params;
};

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
    server_ = new SimulatedServer("basic");
    server_->Start();
    host_ = new Testbed::HypervisorHost(server_, root + "/datastore");
    host_->Start();
    for (const char *disk : {kDisk0, kDisk1}) {
      host_->CreateDisk(disk, kDiskBytes, static_cast<uint32_t>(disk[12]));
    }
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
    host_->Stop();
    delete host_;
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

  /* The guest's view of a disk of vm-101: "[ds1] alpha/alpha.sprx" is the host's file of
   * "[ds1] alpha/alpha-flat.sprx". */
  static std::string RawFile(const std::string &disk) {
    return host_->GetNfcService().GetDiskFile(disk.substr(0, disk.size() - 5) + "-flat.sprx");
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
    Login login(server_->GetPort(), server_->GetThumbprint());
    const ConnectParams &params = login.params;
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
  static Testbed::HypervisorHost *host_;
  static QelKestorHost::Plugin *plugin_;
  const TransportPluginTable *table_ = nullptr;
};

SimulatedServer *HotAddTableTest::server_ = nullptr;
Testbed::HypervisorHost *HotAddTableTest::host_ = nullptr;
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
  EXPECT_NE(Devices().find("alpha_1-flat.sprx"), std::string::npos);
  // Asked again, a disk is found attached (read-only: an independent disk) and not added twice.
  const int32_t reconfigurations = server_->GetCallCount("ReconfigVM_Task");
  DiskToken again{};
  char *againError = nullptr;
  ASSERT_EQ(table_->getToken(connection, kDisk0, kReadOnly, &again, &againError), QEL_OK)
      << (againError != nullptr ? TakeText(againError) : "");
  EXPECT_STREQ(again.token, tokens.front().token);
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task"), reconfigurations);
  EXPECT_EQ(ProxyDisks(), attached);
  tokens.push_back(again);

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

TEST_F(HotAddTableTest, CleanupAfterADeadProcessDetachesItsDisks) {
  TransportConnection connection = Connect();
  ASSERT_NE(connection, nullptr);
  DiskToken token{};
  char *errText = nullptr;
  ASSERT_EQ(table_->getToken(connection, kDisk0, kReadOnly, &token, &errText), QEL_OK)
      << (errText != nullptr ? TakeText(errText) : "");
  table_->releaseToken(connection, &token);
  ASSERT_EQ(ProxyDisks(), (std::vector<std::string>{kProxyDisk, kDisk0}));

  // The mount directory as a process that died holding it leaves it: its unmount records and
  // stubs, and a lock member of a process that is gone.
  const std::string mount = root + "/tmp/42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a01-vm-101";
  const std::string dead = root + "/tmp/dead";
  for (const fs::directory_entry &entry : fs::recursive_directory_iterator(mount)) {
    const std::string relative = fs::relative(entry.path(), mount).string();
    if (relative.starts_with("LOCK")) {
      continue;
    }
    if (entry.is_directory()) {
      fs::create_directories(dead + "/" + relative);
    } else {
      fs::create_directories(fs::path(dead + "/" + relative).parent_path());
      fs::copy_file(entry.path(), dead + "/" + relative);
    }
  }
  Tandrel::Ref<Tandrel::System::Process> holder = Tandrel::System::GetSystemFactory()->StartProcess(
      LOCK_HOLDER, {WinPath(dead) + "\\LOCK", "exit", root + "/dead.ready", root + "/dead.stop"});
  ASSERT_TRUE(holder->Wait(10000));
  ASSERT_TRUE(fs::exists(root + "/dead.ready"));

  Login login(server_->GetPort(), "");
  uint32_t cleaned = 7;
  uint32_t remaining = 7;
  errText = nullptr;
  EXPECT_EQ(table_->cleanup(&login.params, &cleaned, &remaining, &errText), QEL_OK)
      << (errText != nullptr ? TakeText(errText) : "");
  EXPECT_EQ(cleaned, 1u);
  EXPECT_FALSE(fs::exists(dead));
  // The dead process's disks are off the proxy and the guest. The live connection's end of
  // access finds nothing left to remove; its object still counts the disk it attached, so its
  // directory stays for a later clean-up, which removes it with nothing to detach.
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{kProxyDisk}));
  EXPECT_EQ(Devices().find("alpha"), std::string::npos) << Devices();
  const int32_t reconfigurations = server_->GetCallCount("ReconfigVM_Task");
  errText = nullptr;
  EXPECT_EQ(table_->unmount(connection, kVmSpec, &errText), QEL_OK)
      << (errText != nullptr ? TakeText(errText) : "");
  table_->disconnect(connection);
  errText = nullptr;
  EXPECT_EQ(table_->cleanup(&login.params, &cleaned, &remaining, &errText), QEL_OK)
      << (errText != nullptr ? TakeText(errText) : "");
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task"), reconfigurations);
  EXPECT_TRUE(fs::is_empty(root + "/tmp"));
}

TEST_F(HotAddTableTest, TheHostsFaultQueryReachesTheHotAddRoadThroughTheSanPlugInsStart) {
  // The host's disk library starts its plug-ins; the "san" one resolves the host's query.
  const KestorPluginDescriptor *san = plugin_->DiskPlugin("san");
  ASSERT_NE(san, nullptr);
  QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
  ASSERT_EQ(san->init(callbacks.log, callbacks.warning, callbacks.panic), QEL_OK);
  QelKestorHost::SetFault(ZubLib::HotAdd::kHostFaultNotInHierarchy, 0);
  TransportConnection connection = Connect();
  ASSERT_NE(connection, nullptr);
  DiskToken token{};
  char *errText = nullptr;
  EXPECT_NE(table_->getToken(connection, kDisk0, kReadOnly, &token, &errText), QEL_OK);
  const std::string text = errText != nullptr ? TakeText(errText) : "";
  EXPECT_NE(text.find("disk [ds1] alpha/alpha.sprx not present in hierarchy"), std::string::npos)
      << text;
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{kProxyDisk}));
  QelKestorHost::ClearFaults();
  errText = nullptr;
  EXPECT_EQ(table_->unmount(connection, kVmSpec, &errText), QEL_OK);
  free(errText);
  table_->disconnect(connection);
  san->exit();
}

}  // namespace

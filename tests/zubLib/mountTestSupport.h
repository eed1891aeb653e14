/*
 * Support for the tests of the mount coordinator, the data access and the clean-up: the simulated
 * management server serving the backup fixture (the machine vm-201 with its disks and the
 * snapshot snapshot-21), a logged-in session to it, credentials that record what they are asked,
 * the recorded log lines, and the simulated hypervisor host that honours the server's tickets.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/mgmtSessionTestSupport.h"
#include "heskSdkClient/rpcConnection.h"
#include "heskSdkClient/snapshotManager.h"
#include "qiv/qiv.h"
#include "support/logLines.h"
#include "support/simulatedServer.h"
#include "support/stateDir.h"
#include "testbed/authDaemon.h"
#include "testbed/hypervisorHost.h"
#include "testbed/nfcService.h"
#include "win32/win32Socket.h"
#include "zubLib/dataAccess.h"
#include "zubLib/mountCredentials.h"

constexpr const char *kVmId = "vm-201";
constexpr const char *kVmUuid = "42a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6a03";
constexpr const char *kSnapshotId = "snapshot-21";
constexpr const char *kUser = "alice";
constexpr const char *kPassword = "secret";

/* The text of the HeskSdkException the body throws. */
template <typename Body>
std::string ThrownText(Body body) {
  try {
    body();
  } catch (const HeskSdkClient::HeskSdkException &e) {
    return e.GetMessage();
  }
  return "(no HeskSdkException)";
}

/* Credentials that note each call and build the token "token:" + the file name. */
class FakeCredentials : public Tandrel::ObjectImpl, public virtual ZubLib::Mount::Credentials {
 public:
  void PrepareForAccess(const Tandrel::Ref<HeskSdkClient::RpcConnection> &,
                        const Tandrel::Ref<HeskSdkClient::Snapshot::BackupInfo> &,
                        const std::string &diskPath, const std::string &directory,
                        bool readOnly) override {
    calls.push_back("prepare " + diskPath + " " + directory + (readOnly ? " ro" : " rw"));
    if (!prepareFailure.empty()) {
      throw Tandrel::Exception(prepareFailure);
    }
  }
  void EndAccess(const Tandrel::Ref<HeskSdkClient::RpcConnection> &,
                 const Tandrel::Ref<Oskan::MoRef> &vm, const Tandrel::Ref<Oskan::MoRef> &snapshot,
                 const std::string &vmSpec, const std::string &directory) override {
    calls.push_back("end " + (vm ? vm->GetId() : std::string("NULL")) + " " +
                    (snapshot ? snapshot->GetId() : std::string("NULL")) + " [" + vmSpec + "] " +
                    directory);
    if (!endFailure.empty()) {
      throw Tandrel::Exception(endFailure);
    }
  }
  void GetModeName(std::string &name) override { name = modeName; }
  void GetDiskToken(const std::string &fileName, std::string &token, bool readOnly) override {
    calls.push_back("token " + fileName + (readOnly ? " ro" : " rw"));
    token = "token:" + fileName;
  }
  void GetDiskDatabase(const std::string &, std::map<std::string, std::string> &) override {}
  bool InUse() override { return inUse; }
  bool IsPrepared(const std::string &diskPath) override {
    calls.push_back("prepared? " + diskPath);
    return !diskPath.empty();
  }

  std::vector<std::string> calls;
  std::string modeName = "nbd";
  std::string prepareFailure;
  std::string endFailure;
  bool inUse = false;
};

/* The simulated server with the backup fixture, its thumbprint pinned as the front end pins it. */
class BackupServerTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    // Sessions take the default logger's level: every line of the code under test is recorded.
    detailed_.emplace();
    std::vector<FixtureEdit> edits = {[](nlohmann::ordered_json &fixture) {
      // The finder reads the machine's summary to skip fault-tolerance secondaries.
      SimulatedServer::Object(fixture, kVmId)["properties"]["summary"] = {
          {"_type", "VirtualMachineSummary"},
          {"config",
           {{"_type", "VirtualMachineConfigSummary"},
            {"instanceUuid", "50a1b2c3-d4e5-4f60-8a1b-2c3d4e5f6b03"}}}};
    }};
    for (const FixtureEdit &edit : Edits()) {
      edits.push_back(edit);
    }
    ASSERT_NO_THROW({
      server_ = std::make_unique<SimulatedServer>("backup", edits);
      server_->StartPinned();
    });
  }
  void TearDown() override {
    session_.Reset();
    server_.reset();
    detailed_.reset();
    StateDirTest::TearDown();
  }

  /* A test's own changes to the fixture. */
  virtual std::vector<FixtureEdit> Edits() { return {}; }

  /* A session logged in as the fixture's user; its lines are logged as "transport". */
  void LogIn() {
    session_ = server_->LogIn(kUser, kPassword);
    server_->ResetCalls();
  }

  Tandrel::Ref<Oskan::MoRef> MoRef(const Oskan::ManagedType &type, const std::string &id) {
    return Oskan::MakeMoRef(type, id, session_->GetStubAdapter()->GetServerIdentity());
  }
  Tandrel::Ref<Oskan::MoRef> VmRef(const std::string &id = kVmId) {
    return MoRef(Qiv::VirtualMachine::kType, id);
  }
  Tandrel::Ref<Oskan::MoRef> SnapshotRef(const std::string &id = kSnapshotId) {
    return MoRef(Qiv::Vm::Snapshot::kType, id);
  }
  Tandrel::Ref<Qiv::VirtualMachine> VmStub() {
    return Oskan::NarrowStub<Qiv::VirtualMachine>(
        Qiv::VirtualMachine::kType.CreateStub(VmRef(), session_->GetStubAdapter()));
  }
  /* A new snapshot of the machine on the server. */
  Tandrel::Ref<Oskan::MoRef> TakeSnapshot(const std::string &name) {
    Tandrel::Ref<Oskan::MoRef> snapshot;
    HeskSdkClient::Snapshot::CreateManager(session_)->Create(VmStub(), name, "", false, false,
                                                             snapshot);
    return snapshot;
  }

  /* The recorded lines of one logger, each as "level|text". */
  std::vector<std::string> Texts(const std::string &loggerName) { return log_.Texts(loggerName); }
  /* No recorded line of any logger holds the text. */
  bool NeverLogged(const std::string &secret) { return log_.NeverHeld(secret); }
  bool Logged(const std::string &loggerName, const std::string &levelAndText) {
    std::vector<std::string> texts = Texts(loggerName);
    return std::find(texts.begin(), texts.end(), levelAndText) != texts.end();
  }

  /* Windows and host forms of a path below the scratch directory. */
  std::string Win(const std::string &relative) const {
    std::string out = WinScratch() + "\\" + relative;
    for (char &c : out) {
      c = c == '/' ? '\\' : c;
    }
    return out;
  }
  std::string Host(const std::string &relative) const {
    std::string out = Scratch() + "/" + relative;
    for (char &c : out) {
      c = c == '\\' ? '/' : c;
    }
    return out;
  }
  /* The bytes of a file below the scratch directory. */
  std::string Read(const std::string &relative) const {
    std::ifstream in(Host(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  LogRecorder log_;
  std::optional<DetailedRuntimeLog> detailed_;
  std::unique_ptr<SimulatedServer> server_;
  Tandrel::Ref<HeskSdkClient::RpcConnection> session_;
};

/* Logged in, with a disk-handle data access over credentials that record their calls. */
class AttachedServerTest : public BackupServerTest {
 protected:
  void SetUp() override {
    BackupServerTest::SetUp();
    LogIn();
    credentials_ = Tandrel::MakeRef<FakeCredentials>();
    access_ = ZubLib::DataAccess::CreateDiskHandleMount(session_, credentials_);
  }

  Tandrel::Ref<FakeCredentials> credentials_;
  Tandrel::Ref<ZubLib::DataAccess::Attacher> access_;
};

/*
 * Logged in, with the simulated hypervisor host serving the machine's disks from a datastore
 * below the scratch directory; the server's tickets name the host (its daemon's port and
 * thumbprint, the service "nfc").
 */
class NfcHostServerTest : public BackupServerTest {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  }
  static void TearDownTestSuite() { WSACleanup(); }

  void SetUp() override {
    BackupServerTest::SetUp();
    LogIn();
    host_ = std::make_unique<Testbed::HypervisorHost>(server_.get(), Scratch() + "/datastore");
    host_->Start();
  }
  void TearDown() override {
    if (host_) {
      host_->Stop();
      host_.reset();
    }
    BackupServerTest::TearDown();
  }

  /* A small disk of the datastore path whose descriptor holds the disk database. */
  void CreateDisk(const std::string &datastorePath, const Testbed::DiskDatabase &database) {
    host_->CreateDisk(datastorePath, 64 * 1024, 7, database);
  }

  /* Waits (bounded) until the host serves no session: every session was closed. */
  bool AllSessionsClosed() {
    for (int i = 0; i < 30000; i++) {
      if (host_->GetNfcService().GetOpenSessions() == 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  /*
   * Forgets the daemon's calls; with `dropFirst` the daemon drops the next connection in its
   * greeting, before any command: that attempt fails at its TLS upgrade.
   */
  void ResetDaemon(bool dropFirst) {
    host_->GetDaemon().ClearCalls();
    if (dropFirst) {
      host_->GetDaemon().InjectFault("", Testbed::AuthDaemonFault::DropMidReply);
    }
  }

  /* The command lines the daemon received that begin with the word. */
  std::vector<std::string> DaemonCalls(const std::string &word) {
    std::vector<std::string> calls;
    for (const std::string &call : host_->GetDaemon().GetCalls()) {
      if (call.starts_with(word)) {
        calls.push_back(call);
      }
    }
    return calls;
  }

  std::unique_ptr<Testbed::HypervisorHost> host_;
};

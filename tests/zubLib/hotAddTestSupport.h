/*
 * Support for the tests of the hot-add transport against the simulated management server and the
 * Win32 stand-in's device table: the basic fixture's proxy vm-300 (this host's BIOS UUID), with a
 * SCSI controller 1000 (bus 0, own unit 7, system disk at unit 0), a SCSI controller 1001 without
 * own unit and AHCI controllers at PCI slots 35 and 33; the source vm-101 ("alpha") of the basic
 * fixture. Every fixed wait of the transport is recorded instead of slept.
 *
 * The manager is one per process and the instance lock file's path is kept for the process, so
 * the tests of a program share one state directory.
 */
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "heskSdkClient/backupInfo.h"
#include "heskSdkClient/heskSdkCancel.h"
#include "heskSdkClient/heskSdkException.h"
#include "kestor/kestor.h"
#include "kestor/kestorDB.h"
#include "kestor/kestorError.h"
#include "kestor/kestorOpenFlags.h"
#include "scsiEnum/scsiEnum.h"
#include "support/hotAddProxy.h"
#include "support/logLines.h"
#include "support/simulatedServer.h"
#include "win32/standinState.h"
#include "zubLib/hostFaults.h"
#include "zubLib/hotAddMgr.h"
#include "zubLib/mountCredentials.h"
#include "zubLib/scsiHotAdd.h"
#include "zubLib/stubMetadata.h"
#include "zubLib/transportMode.h"

namespace HotAddTesting {

namespace fs = std::filesystem;
using HeskSdkClient::HeskSdkException;
using HeskSdkClient::Snapshot::BackupInfo;
using Tandrel::Ref;
using namespace ZubLib::HotAdd;

constexpr const char *kDisk0 = "[ds1] alpha/alpha.sprx";
constexpr const char *kDisk1 = "[ds1] alpha/alpha_1.sprx";
constexpr size_t kDiskBytes = 1 << 20;
constexpr int64_t kBatchPause = 5000000;
constexpr int64_t kPoll = 100000;
/* More devices than the proxy's controllers have free slots (14 SCSI, 60 SATA). */
constexpr int kTooManyCopies = 75;

/* A requester of the test's own, for a batch handed to the manager directly. */
class BatchRequester : public HotAddRequester {
 public:
  using HotAddRequester::HotAddRequester;
  using HotAddRequester::WaitForResult;
  bool Succeeded() {
    Lock();
    const bool succeeded = completed_ && success_;
    Unlock();
    return succeeded;
  }
  /* The posted message; "unposted" before a result. */
  std::string Message() {
    Lock();
    const std::string message = completed_ ? message_ : "unposted";
    Unlock();
    return message;
  }
};

/* An item adding `copies` devices of the disk's change, recorded for the disk. */
inline HotAddItem AddItem(HotAddRequester *requester, const HeskSdkClient::DiskKey &key,
                   const HeskSdkClient::DiskFile &file, int copies,
                   std::vector<HotAddDiskRecord> &records) {
  HotAddDiskRecord record;
  record.key = key;
  record.diskPath = file.path;
  record.uuid = KeepHexDigits(file.disk->GetObject("backing")->Get("uuid").AsString());
  records.push_back(record);
  HotAddItem item;
  item.requester = requester;
  item.records = &records;
  for (int i = 0; i < copies; i++) {
    Ref<Oskan::DataObject> change;
    BuildDeviceSpec(*file.disk, -1, -1, true, false, nullptr, nullptr, change);
    item.changes.push_back(change);
  }
  return item;
}

/*
 * The transport's pauses as they are taken: the first one of `held` microseconds keeps its
 * thread until Open, so that a test can queue items while the manager's batch waits.
 */
class Pauses {
 public:
  explicit Pauses(int64_t held) : held_(held) {}

  void Take(int64_t micros) {
    std::unique_lock<std::mutex> hold(mutex_);
    taken_.emplace(micros, std::this_thread::get_id());
    changed_.notify_all();
    if (micros == held_ && !holding_) {
      holding_ = true;
      changed_.wait(hold, [this] { return open_; });
    } else if (micros == kPoll) {
      // A poll (a creation's waiter, a serial requester): let the others run.
      hold.unlock();
      std::this_thread::yield();
    }
  }
  /* Until a pause of that length has been taken, by the thread when one is given. */
  void WaitFor(int64_t micros, std::thread::id by = {}) {
    std::unique_lock<std::mutex> hold(mutex_);
    changed_.wait(hold, [this, micros, by] {
      auto [first, last] = taken_.equal_range(micros);
      return std::any_of(first, last, [by](const auto &taken) {
        return by == std::thread::id() || taken.second == by;
      });
    });
  }
  void Open() {
    std::lock_guard<std::mutex> hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  const int64_t held_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::multimap<int64_t, std::thread::id> taken_;
  bool holding_ = false;
  bool open_ = false;
};

/* One request of the test's own, with the records it updates. */
struct Request {
  Ref<BatchRequester> requester;
  std::vector<HotAddDiskRecord> records;
  HotAddItem item;
};

/* The state directory of every test of a program. */
inline std::string stateRoot;

class HotAddTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kestor-hotadd-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    stateRoot = pattern;
    fs::create_directories(stateRoot + "/state");
    fs::create_directories(stateRoot + "/scratch");
    setenv("STANDIN_STATE_DIR", (stateRoot + "/state").c_str(), 1);
    ASSERT_TRUE(WriteProxyIdentity());
    ASSERT_TRUE(Kestor_InitLibrary());
  }
  static void TearDownTestSuite() {
    Kestor_Exit();
    fs::remove_all(stateRoot);
  }

  void SetUp() override {
    for (const char *name : {"sys.img", "alpha.img", "alpha_1.img"}) {
      std::string bytes(kDiskBytes, '\0');
      for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = static_cast<char>((i * 131 + name[0] + name[5]) & 0xFF);
      }
      std::ofstream(Host(name), std::ios::binary) << bytes;
    }
    fs::remove_all(Host("base"));
    ASSERT_TRUE(WriteProxyDevices(Host("sys.img")));
    detailed_.emplace();
    log_.emplace();
    // The guest's system volume lies on its system disk, as every booted guest's does.
    ASSERT_TRUE(StandIn_WriteState(
        "diskvolumes", "\\\\?\\Volume{0a1b2c3d-0000-4000-8000-000000000001}\\ 0:0:1048576\n"));
    Restart({});
    HotAdd_SetSleep([this](int64_t micros) {
      std::function<void(int64_t)> pause;
      {
        std::lock_guard<std::mutex> hold(sleepLock_);
        sleeps_.push_back(micros);
        pause = pause_;
      }
      if (pause) {
        pause(micros);
      }
    });
  }

  /* A new server on the basic fixture changed by the edits, and a new session to it. */
  void Restart(const std::vector<FixtureEdit> &edits) {
    session_.Reset();
    server_.reset();
    server_ = std::make_unique<SimulatedServer>("basic", edits);
    server_->StartPinned();
    SetGuest(0);
    session_ = server_->LogIn("alice", "secret");
  }

  void TearDown() override {
    HotAdd_SetSleep({});
    session_.Reset();
    server_.reset();
    log_.reset();
    detailed_.reset();
  }

  static std::string Host(const std::string &name) { return stateRoot + "/scratch/" + name; }
  static std::string Win(const std::string &name) {
    std::string out = "C:" + Host(name);
    for (char &c : out) {
      c = c == '/' ? '\\' : c;
    }
    return out;
  }

  void SetGuest(int32_t appearAfterRescans, bool staysAfterRemove = false,
                std::vector<std::string> vdsStates = {}) {
    Testbed::ProxyGuest guest;
    guest.vdsStates = std::move(vdsStates);
    guest.vmId = "vm-300";
    guest.hostFileOf = [](const std::string &path) {
      return path == kDisk0 ? Host("alpha.img") : path == kDisk1 ? Host("alpha_1.img") : "";
    };
    guest.appearAfterRescans = appearAfterRescans;
    guest.staysAfterRemove = staysAfterRemove;
    server_->SetProxyGuest(guest);
  }

  Ref<Qiv::VirtualMachine> Vm(const std::string &id) {
    return Oskan::NarrowStub<Qiv::VirtualMachine>(Qiv::VirtualMachine::kType.CreateStub(
        Oskan::MakeMoRef(Qiv::VirtualMachine::kType, id,
                         session_->GetStubAdapter()->GetServerIdentity()),
        session_->GetStubAdapter()));
  }
  Ref<BackupInfo> Info(const std::string &vmId) {
    Ref<BackupInfo> info;
    HeskSdkClient::Snapshot::CreateBackupInfo(session_, Vm(vmId), nullptr, true, info);
    return info;
  }
  /* The data-object disks the proxy now has, as the server reports them (modes unchecked). */
  std::vector<std::string> ProxyDisks() {
    Ref<BackupInfo> info;
    HeskSdkClient::Snapshot::CreateBackupInfo(session_, Vm("vm-300"), nullptr, false, info);
    std::vector<std::string> paths;
    for (const auto &[key, files] : info->disks) {
      paths.push_back(files.front().path);
    }
    return paths;
  }
  /* What a hot-add of the disk of vm-101 throws; "none" when it succeeds. */
  std::string HotAddError(ScsiHotAdd &hotAdd, const char *disk) {
    try {
      hotAdd.HotAdd(Vm("vm-300"), Info("vm-101"), disk, Win("base"), false);
    } catch (const HeskSdkException &error) {
      return error.what();
    }
    return "none";
  }
  std::string Devices() {
    std::string text;
    StandIn_ReadState("devices", &text);
    return text;
  }
  std::string ReadStub(const std::string &token) {
    KestorHandle *handle = nullptr;
    LogLines_Attach();
    KestorError error = Kestor_OpenByPath(token.c_str(), OPEN_RDONLY | OPEN_LOCK, 0, &handle);
    EXPECT_EQ(error & 0xFF, 0u) << Kestor_ErrorText(error) << [&token] {
      std::string host = "/" + token.substr(3);
      for (char &c : host) c = c == '\\' ? '/' : c;
      std::string all;
      for (const std::string &line : LogLines_All()) all += line;
      return all;
    }();
    std::string bytes(kDiskBytes, '\0');
    if (handle != nullptr) {
      EXPECT_EQ(
          Kestor_ReadSectors(handle, 0, kDiskBytes / 512, bytes.data(), nullptr, nullptr) & 0xFF,
          0u);
      Kestor_CloseHandle(handle);
    }
    return bytes;
  }
  static std::string FileBytes(const std::string &name) {
    std::ifstream in(Host(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  int64_t SleepsOf(int64_t micros) {
    std::lock_guard<std::mutex> hold(sleepLock_);
    return std::count(sleeps_.begin(), sleeps_.end(), micros);
  }

  void SetPauses(const std::shared_ptr<Pauses> &pauses) {
    std::lock_guard<std::mutex> hold(sleepLock_);
    if (pauses) {
      pause_ = [pauses](int64_t micros) { pauses->Take(micros); };
    } else {
      pause_ = nullptr;
    }
  }

  /* A request adding `copies` devices of the disk of vm-101. */
  Request &Add(const char *disk, int copies) {
    Ref<BackupInfo> info = Info("vm-101");
    Request &request = requests_.emplace_back();
    request.requester = Tandrel::MakeRef<BatchRequester>(session_);
    for (const auto &[key, files] : info->disks) {
      if (files.front().path == disk) {
        request.item = AddItem(request.requester.Get(), key, files.front(), copies, request.records);
      }
    }
    return request;
  }

  std::optional<DetailedRuntimeLog> detailed_;
  std::optional<LogRecorder> log_;
  std::unique_ptr<SimulatedServer> server_;
  Ref<HeskSdkClient::RpcConnection> session_;
  std::mutex sleepLock_;
  std::vector<int64_t> sleeps_;
  /* Run on the sleeping thread after each recorded pause, when set. */
  std::function<void(int64_t)> pause_;
  std::deque<Request> requests_;
};

}  // namespace HotAddTesting

/*
 * The hot-add manager in parallel mode against the testbed (hotAddTestSupport.h): its creation and
 * the failures that leave none, batches of every item queued while the batch before ran, the
 * outcome they share, removals before additions, and the items still queued when it stops. In a
 * run of the whole program the first tests fail to create the manager and the last destroys it.
 */
#include "hotAddTestSupport.h"

namespace {

using namespace HotAddTesting;

class ParallelTest : public HotAddTest {
 protected:
  HotAddMgr *Manager() { return GetHotAddMgr(session_, true); }
  /* What asking for the manager throws; "none" when it answers. */
  std::string CreationError(bool parallel) {
    try {
      GetHotAddMgr(session_, parallel);
    } catch (const HeskSdkException &error) {
      return error.what();
    }
    return "none";
  }

  /* A request removing the disk where the proxy now has it, with the records that added it. */
  Request &Remove(const char *disk, std::vector<HotAddDiskRecord> &records) {
    Ref<BackupInfo> proxy;
    HeskSdkClient::Snapshot::CreateBackupInfo(session_, Vm("vm-300"), nullptr, false, proxy);
    Request &request = requests_.emplace_back();
    request.requester = Tandrel::MakeRef<BatchRequester>(session_);
    request.item.requester = request.requester.Get();
    request.item.records = &records;
    for (const auto &[key, files] : proxy->disks) {
      if (files.front().path == disk) {
        Ref<Oskan::DataObject> change;
        BuildDeviceSpec(*files.front().disk, key.controllerKey, key.unit, false, false, nullptr,
                        nullptr, change);
        request.item.changes.push_back(change);
      }
    }
    return request;
  }

  /*
   * Queues the items while the manager's batch of a request that finds no free target waits in
   * its first pause, so that they make up the next batch; returns when all have their results.
   */
  void RunBehindABatch(const std::vector<Request *> &batch) {
    HotAddMgr *manager = Manager();
    auto pauses = std::make_shared<Pauses>(kBatchPause);
    SetPauses(pauses);
    Request &blocker = Add(kDisk1, kTooManyCopies);
    manager->Enqueue(blocker.item);
    pauses->WaitFor(kBatchPause);
    for (Request *request : batch) {
      manager->Enqueue(request->item);
    }
    pauses->Open();
    blocker.requester->WaitForResult();
    EXPECT_FALSE(blocker.requester->Succeeded());
    for (Request *request : batch) {
      request->requester->WaitForResult();
    }
    SetPauses(nullptr);
  }

  /* Takes every disk of vm-101 off the proxy. */
  void DetachAll() {
    Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, true);
    ASSERT_NO_THROW(hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base")));
    EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
    EXPECT_EQ(Devices().find("alpha"), std::string::npos);
  }

  std::vector<std::string> Lines() { return log_->Texts("transport"); }
  int64_t CountOf(const std::string &line) {
    std::vector<std::string> lines = Lines();
    return std::count(lines.begin(), lines.end(), line);
  }

};

/* First: no manager exists in the process yet. */
TEST_F(ParallelTest, ACreationThatFailsLeavesNoManager) {
  struct Case {
    const char *name;
    std::vector<FixtureEdit> edits;
    const char *refusal;  // the fault the proxy's preparation meets, or none
    std::string thrown;
  };
  const Case kCases[] = {
      {"outside a managed machine",
       {[](nlohmann::ordered_json &inventory) {
         // The server knows no machine of this host's BIOS UUID.
         SimulatedServer::Object(inventory, "vm-300")["properties"]["config"]["uuid"] =
             "fedcba98-7654-3210-fedc-ba9876543210";
       }},
       nullptr,
       "Failed to init HotAddMgr: Not running in a Virtual Machine managed by "},
      {"the proxy refuses duplicate UUIDs", {}, "NoPermission",
       "Failed to init HotAddMgr: Failed to reconfigure proxy: denied"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Restart(c.edits);
    if (c.refusal != nullptr) {
      server_->ScriptTasks("ReconfigVM_Task", {Testbed::TaskStep::Error(c.refusal, "denied")});
    }
    const std::string thrown = CreationError(true);
    EXPECT_EQ(thrown, c.refusal != nullptr ? c.thrown : c.thrown + session_->GetHost() + ".");
    // Only an invalid state is tried again.
    EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task"), c.refusal != nullptr ? 1 : 0);
    EXPECT_EQ(HotAddLockPath(), "");
  }
}

TEST_F(ParallelTest, AWaiterOfAFailedCreationFailsAndTheNextRequestCreatesTheManager) {
  // The proxy stays busy through every attempt of the creator's preparation.
  server_->ScriptTasks("ReconfigVM_Task", {Testbed::TaskStep::Error("InvalidState", "busy")}, true,
                       10);
  auto pauses = std::make_shared<Pauses>(kBatchPause);
  SetPauses(pauses);
  std::string creatorError;
  std::thread creator([&] { creatorError = CreationError(true); });
  // The creator waits after its first attempt; a second caller finds the creation under way.
  pauses->WaitFor(kBatchPause);
  std::string waiterError;
  std::thread waiter([&] { waiterError = CreationError(false); });
  pauses->WaitFor(kPoll);
  pauses->Open();
  creator.join();
  waiter.join();
  SetPauses(nullptr);
  EXPECT_EQ(creatorError, "Failed to init HotAddMgr: Failed to reconfigure proxy: busy");
  EXPECT_EQ(waiterError, "HotAddMgr failed to init");
  EXPECT_EQ(SleepsOf(kBatchPause), 10);
  EXPECT_EQ(HotAddLockPath(), "");

  // Tried anew; a later serial request gets the parallel manager.
  HotAddMgr *manager = nullptr;
  ASSERT_NO_THROW(manager = GetHotAddMgr(session_, true));
  EXPECT_EQ(GetHotAddMgr(session_, false), manager);
  EXPECT_TRUE(HotAddLockPath().ends_with("\\hotAddLock.dat"));
  EXPECT_EQ(CountOf("16|HotAddMgr was instantiated in parallel mode."), 2);
  EXPECT_EQ(CountOf("16|HotAddMgr was instantiated in serial mode."), 0);
}

TEST_F(ParallelTest, TheItemsOfABatchShareOneReconfigurationAndItsOutcome) {
  const std::string hostFault = "Failed to hot-add SCSI targets: Oskan::MethodFault::Exception: ";
  const std::string noTarget = "Failed to allocate SCSI target ID";
  struct Case {
    const char *name;
    std::function<void(SimulatedServer &)> arrange;
    std::vector<int> copies;  // of each item's disk: the second item's is alpha_1, else alpha
    std::vector<std::string> results;
    bool hostCommunication;  // every requester gets the fault bit
    int32_t reconfigurations;
  };
  const Case kCases[] = {
      {"success", [](SimulatedServer &) {}, {1, 1}, {"", ""}, false, 1},
      {"the second of three finds no target",
       [](SimulatedServer &) {},
       {1, kTooManyCopies, 1},
       {"", noTarget + ".", noTarget},
       false,
       1},
      {"host not reachable",
       [](SimulatedServer &server) {
         server.ScriptTasks("ReconfigVM_Task",
                            {Testbed::TaskStep::Error("HostNotReachable", "gone")});
       },
       {1, 1},
       {hostFault + "gone", hostFault + "gone"},
       true,
       1},
      {"another fault",
       [](SimulatedServer &server) {
         server.ScriptTasks("ReconfigVM_Task", {Testbed::TaskStep::Error("NoPermission", "denied")});
       },
       {1, 1},
       {hostFault + "denied", hostFault + "denied"},
       false,
       1},
      {"no answer",
       [](SimulatedServer &server) { server.InjectDrop("ReconfigVM_Task"); },
       {1, 1},
       {"Failed to hot-add SCSI targets: exception caught",
        "Failed to hot-add SCSI targets: exception caught"},
       false,
       1},
  };
  Manager();
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<Request *> batch;
    for (size_t i = 0; i < c.copies.size(); i++) {
      batch.push_back(&Add(i == 1 ? kDisk1 : kDisk0, c.copies[i]));
    }
    const int32_t before = server_->GetCallCount("ReconfigVM_Task");
    c.arrange(*server_);
    RunBehindABatch(batch);
    for (size_t i = 0; i < batch.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(batch[i]->requester->Message(), c.results[i]);
      EXPECT_EQ(batch[i]->requester->GetFaultFlags() & kFaultHostCommunication,
                c.hostCommunication ? kFaultHostCommunication : 0u);
    }
    EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, c.reconfigurations);
    EXPECT_EQ(CountOf("16|HotAdd::ManagerLoop: processing " + std::to_string(batch.size()) +
                      " VMs in parallel mode."),
              1);
    if (c.results.front().empty()) {
      // The first free slots of controller 1000, in queue order.
      EXPECT_EQ(batch[0]->records.front().target, 1);
      EXPECT_NE(batch[0]->records.front().deviceName, "<unknown>");
    }
    DetachAll();
    log_.emplace();
  }
}

TEST_F(ParallelTest, AnInstanceLockThatCannotBeMadeFailsEveryItemOfTheBatch) {
  Manager();
  std::string members = "/" + HotAddLockPath().substr(3) + ".lck";
  for (char &c : members) {
    c = c == '\\' ? '/' : c;
  }
  fs::remove_all(members);
  std::ofstream(members) << "not a directory";
  Request &first = Add(kDisk0, 1);
  Request &second = Add(kDisk1, 1);
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  // The batch before waits in a pause between its own attempts at the lock.
  RunBehindABatch({&first, &second});
  fs::remove(members);
  for (Request *request : {&first, &second}) {
    EXPECT_EQ(request->requester->Message(), "HotAdd ManagerLoop caught an exception");
  }
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 0);
  EXPECT_EQ(CountOf("4|HotAdd ManagerLoop caught an exception"), 2);
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
}

TEST_F(ParallelTest, ABatchThatRemovesAndAddsRemovesFirst) {
  HotAddMgr *manager = Manager();
  Request &first = Add(kDisk0, 1);
  manager->Enqueue(first.item);
  first.requester->WaitForResult();
  ASSERT_TRUE(first.requester->Succeeded());
  ASSERT_EQ(first.records.front().target, 1);

  // The addition is queued before the removal; the removal still goes first and frees its slot.
  Request &adding = Add(kDisk1, 1);
  Request &removing = Remove(kDisk0, first.records);
  ASSERT_EQ(removing.item.changes.size(), 1u);
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  RunBehindABatch({&adding, &removing});
  EXPECT_TRUE(removing.requester->Succeeded()) << removing.requester->Message();
  EXPECT_TRUE(adding.requester->Succeeded()) << adding.requester->Message();
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 2);
  EXPECT_EQ(adding.records.front().target, 1);
  const std::string last = server_->GetLastRequest("ReconfigVM_Task");
  EXPECT_NE(last.find("<key xsi:type=\"xsd:int\">-1101</key>"), std::string::npos);
  EXPECT_NE(last.find("alpha_1.sprx"), std::string::npos);
  std::vector<std::string> reconfigured;
  for (const std::string &line : Lines()) {
    if (line.starts_with("32|Reconfigured proxy to ")) {
      reconfigured.push_back(line.substr(25));
    }
  }
  EXPECT_EQ(reconfigured, (std::vector<std::string>{"add disks", "remove disks", "add disks"}));
  EXPECT_EQ(CountOf("16|HotAdd::ManagerLoop: processing 2 VMs in parallel mode."), 1);
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx", kDisk1}));
  EXPECT_EQ(Devices().find("alpha.img"), std::string::npos);
  EXPECT_NE(Devices().find("alpha_1.img"), std::string::npos);
  DetachAll();
}

/* Last: no manager is made again in this process once it is destroyed. */
TEST_F(ParallelTest, ZzItemsStillQueuedWhenTheManagerStopsFail) {
  HotAddMgr *manager = Manager();
  auto pauses = std::make_shared<Pauses>(kBatchPause);
  SetPauses(pauses);
  Request &blocker = Add(kDisk1, kTooManyCopies);
  Request &queued = Add(kDisk0, 1);
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  manager->Enqueue(blocker.item);
  pauses->WaitFor(kBatchPause);
  manager->Enqueue(queued.item);
  std::thread destroyer([] { DestroyHotAddMgr(); });
  // The stop flag is set before the shutdown's pause; the batch then ends and the loop with it.
  pauses->WaitFor(kPoll);
  pauses->Open();
  destroyer.join();
  SetPauses(nullptr);
  EXPECT_EQ(blocker.requester->Message(), "Failed to allocate SCSI target ID.");
  EXPECT_EQ(queued.requester->Message(), "HotAddMgr is not running");
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 0);
  EXPECT_EQ(CreationError(true), "HotAddMgr failed to init");
}

}  // namespace

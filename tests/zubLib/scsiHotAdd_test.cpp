/*
 * The hot-add transport against the testbed (hotAddTestSupport.h) with the manager in serial
 * mode; the last test destroys the manager.
 */
#include "heskSdkClient/vmUtil.h"
#include "hotAddTestSupport.h"

namespace {

using namespace HotAddTesting;

/* First in the file: in a run of the whole file this test makes the process's manager. */
TEST_F(HotAddTest, RacingRequestersShareOneManager) {
  constexpr int kThreads = 8;
  // Sized before any thread starts, so the vector does not grow while threads write. Each thread
  // stores into its own element, and the joins below come before the first read, so no lock is
  // needed.
  std::vector<HotAddMgr *> managers(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    // The index is captured by value because the loop variable changes while the threads run; a
    // reference would let two threads write the same slot.
    threads.emplace_back([this, &managers, i] { managers[i] = GetHotAddMgr(session_, false); });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  for (HotAddMgr *manager : managers) {
    // Checked for each entry, because eight equal null pointers would pass the comparison with the
    // first entry.
    EXPECT_NE(manager, nullptr);
    EXPECT_EQ(manager, managers.front());
  }
  std::vector<std::string> lines = log_->Texts("transport");
  // An upper bound rather than an exact count, so that the test also holds when the manager was
  // already there before this test's log began.
  EXPECT_LE(std::count(lines.begin(), lines.end(), "16|HotAddMgr was instantiated in serial mode."),
            1);
}

TEST_F(HotAddTest, TheProxyIsPreparedForDuplicateUuidsOnce) {
  // A manager made here prepares this server's proxy itself; one made before is asked to.
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  // The count is taken before this call because a manager made here already reconfigures the
  // proxy. Whichever of the two calls does the work, the difference after both is one.
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  manager->BindConnection(session_);
  manager->AllowDuplicateUuids();
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 1);
  const std::string request = server_->GetLastRequest("ReconfigVM_Task");
  // Only the last request is searched, so both options have to travel in the same reconfiguration.
  for (const char *key : {"disk.AllowDupUUID", "disk.EnableUUID"}) {
    EXPECT_NE(request.find(key), std::string::npos) << key;
  }
  EXPECT_NE(request.find("TRUE"), std::string::npos);
  // The proxy's configuration now holds both: nothing more to change.
  manager->AllowDuplicateUuids();
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 1);
}

TEST_F(HotAddTest, HotAddsADiskMakesItsStubAndHotRemovesIt) {
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  Ref<BackupInfo> info = Info("vm-101");
  // The last argument asks for read-only access. The streamed lambda runs only when the assertion
  // fails, and then shows the whole transport log as the failure's explanation.
  ASSERT_NO_THROW(hotAdd->HotAdd(Vm("vm-300"), info, kDisk1, Win("base"), true)) << [this] {
    std::string all;
    for (const std::string &line : log_->Texts("transport")) all += line + "\n";
    return all;
  }();

  // The proxy got the disk at the first free slot of controller 1000, read-only attached.
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx", kDisk1}));
  // The answers come from the object's own view of what it attached: the machine's other disk is
  // not reported, although it belongs to the same backup info.
  EXPECT_TRUE(hotAdd->IsDiskAttached(kDisk1));
  EXPECT_FALSE(hotAdd->IsDiskAttached(kDisk0));
  EXPECT_TRUE(hotAdd->HasDisks());
  const std::string request = server_->GetLastRequest("ReconfigVM_Task");
  EXPECT_NE(request.find("independent_nonpersistent"), std::string::npos);
  // The new device goes out under a temporary negative key that varies with its slot: target 1 of
  // controller 1000 gives -1101, and the batch test below sees -1102 for target 2.
  EXPECT_NE(request.find("<key xsi:type=\"xsd:int\">-1101</key>"), std::string::npos);

  std::string token;
  // Tokens are looked up by disk key, not by path, so the key is found first through the path of
  // the front file of each chain. If no chain matched, the token would stay empty and the
  // comparison below would fail.
  for (const auto &[key, files] : info->disks) {
    if (files.front().path == kDisk1) {
      hotAdd->GetDiskToken(key, token);
    }
  }
  // The numbers in the stub's name are not the slot on the proxy. This disk and alpha.sprx both
  // land on SCSI 0:1 when added alone, yet alpha.sprx gets the name scsi0-0-0-alpha.sprx.
  EXPECT_EQ(token, Win("base") + "\\SprxStubs\\scsi0-1-0-alpha_1.sprx");
  // Reading through the stub has to deliver the bytes of the disk's image, which proves that it
  // points at the right guest device and not merely that the file exists.
  EXPECT_TRUE(ReadStub(token) == FileBytes("alpha_1.img"));

  // An empty disk path removes every disk of the source machine; a path, as in the test of two
  // objects, removes just that disk.
  ASSERT_NO_THROW(hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base")));
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
  EXPECT_EQ(Devices().find("alpha"), std::string::npos);
  // The directory goes together with its last stub.
  EXPECT_FALSE(fs::exists(Host("base/SprxStubs")));
  EXPECT_FALSE(hotAdd->HasDisks());
  // Each batch begins with its fixed pause; nothing slept for real.
  EXPECT_GE(SleepsOf(5000000), 2);
}

TEST_F(HotAddTest, StrictStateCheckFailsReadsOfOnlineOrUnhealthyDisksAfterOneRetry) {
  struct Case {
    const char *name;
    bool strict;
    std::vector<std::string> vdsStates;  // of the first and the retried attachment
    const char *text;                    // empty: the hot-add succeeds
    // Attachments and detachments together. One bad state gives attach, detach, attach, so 3. Two
    // give attach, detach, attach, detach, so 4. Without the strict check the first attachment
    // stands, so 1.
    int32_t reconfigurations;
  };
  const Case kCases[] = {
      {"online once", true, {"status=1"}, "", 3},
      {"online twice", true, {"status=1", "status=1"},
       "The device nodes found are not offline for read/write", 4},
      {"collision twice", true, {"status=4 reason=4", "status=4 reason=4"},
       "The device nodes found are not healthy for read/write", 4},
      {"online, not strict", false, {"status=1", "status=1"}, "", 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The flag is set through a static function and so outlives the object and the case; it has to
    // be put back below whatever the hot-add did.
    ZubLib::Transport::SetStrictDiskStatusCheckFlag(c.strict);
    SetGuest(0, false, c.vdsStates);
    // The first object of the process makes the manager, which reconfigures the proxy once.
    Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
    // Resetting after the object is made leaves that preparation out, so the table's numbers count
    // the hot-add alone.
    server_->ResetCalls();
    std::string text;
    try {
      hotAdd->HotAdd(Vm("vm-300"), Info("vm-101"), kDisk1, Win("base"), true);
    } catch (const HeskSdkException &error) {
      text = error.GetMessage();
    }
    // Switched off before the hot-remove and before the next case, so that only the hot-add under
    // test runs with the check.
    ZubLib::Transport::SetStrictDiskStatusCheckFlag(false);
    EXPECT_EQ(text, c.text);
    // Every failed attempt is detached again before the retry or the refusal.
    EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task"), c.reconfigurations);
    // The detachment comes after the count was compared, since it makes one more reconfiguration.
    // After a refusal nothing is left to remove.
    if (text.empty()) {
      hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base"));
    }
    // Each case has to end with the proxy's own disk alone, or the next one would start from a
    // different free slot.
    EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
  }
}

TEST_F(HotAddTest, DevicesAppearAfterRescansOrNever) {
  struct Case {
    // The number of rescans after which the guest shows the device; -1 means that it does not
    // appear at all, which is the failing row.
    int32_t rescans;
    bool found;
  };
  const Case kCases[] = {{2, true}, {-1, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.rescans);
    SetGuest(c.rescans);
    Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
    if (c.found) {
      EXPECT_NO_THROW(hotAdd->HotAdd(Vm("vm-300"), Info("vm-101"), kDisk0, Win("base"), false));
      // Without this detachment the next case would begin with the disk still on the proxy.
      ASSERT_NO_THROW(hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base")));
    } else {
      try {
        hotAdd->HotAdd(Vm("vm-300"), Info("vm-101"), kDisk0, Win("base"), false);
        // Reached only when the hot-add returns normally, so a missing exception fails the test
        // instead of passing unnoticed.
        ADD_FAILURE() << "no throw";
      } catch (const HeskSdkException &error) {
        EXPECT_STREQ(error.what(), "Could not locate device nodes for new disks.");
      }
      // The failed attempt was detached again.
      EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
      // The object must also forget the disk it attached and detached; a record kept here would
      // make it look in use.
      EXPECT_FALSE(hotAdd->HasDisks());
    }
  }
}

TEST_F(HotAddTest, ADeviceThatStaysAfterItsRemovalFailsTheHotRemoveAfterTenReleases) {
  // The second argument makes the guest keep the device after the proxy has given up the disk.
  SetGuest(0, true);
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  ASSERT_NO_THROW(hotAdd->HotAdd(Vm("vm-300"), Info("vm-101"), kDisk0, Win("base"), false));
  {
    // The list of pauses is guarded by this lock because other threads may add to it. Clearing it
    // after the hot-add leaves just the hot-remove's pauses for the count below.
    std::lock_guard<std::mutex> hold(sleepLock_);
    sleeps_.clear();
  }
  // Starts with a text that no error has, so that a hot-remove that does not throw can be told
  // from one with an empty message.
  std::string thrown = "none";
  try {
    hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base"));
  } catch (const HeskSdkException &error) {
    thrown = error.what();
  }
  // The failing hot-remove reports the same text as a hot-add whose device does not appear.
  EXPECT_EQ(thrown, "Could not locate device nodes for new disks.");
  // The proxy let the disk go; the guest kept its device through ten releases.
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
  EXPECT_NE(Devices().find("alpha.img"), std::string::npos);
  std::vector<std::string> lines = log_->Texts("transport");
  for (int attempt = 0; attempt < 10; attempt++) {
    // Attempts are logged from 0, so ten releases write the numbers 0 to 9, each exactly once.
    const std::string line = "16|Refresh device attempt " + std::to_string(attempt) +
                             " to remove disk [ds1] alpha/alpha.sprx at SCSI 0:1 failed";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
  }
  // The batch's pause, the rescan's after the change, then one per release.
  EXPECT_EQ(SleepsOf(5000000), 2 + 10);
  // The object keeps its record of the disk because the guest device is still there, even though
  // the proxy's configuration no longer holds it.
  EXPECT_TRUE(hotAdd->HasDisks());
}

TEST_F(HotAddTest, ReconfigurationOutcomesGiveTheirResults) {
  struct Case {
    const char *name;
    std::vector<Testbed::TaskStep> steps;
    // How many times the scripted outcome is given before the server performs reconfigurations
    // normally again. With 2, the third attempt succeeds.
    int32_t count;
    const char *message;  // nullptr: success
    // One pause follows each invalid state, including the last: ten refusals end the attempts and
    // still give 10 pauses. Other faults are not retried and give none.
    int64_t retryPauses;
  };
  const Case kCases[] = {
      {"invalid state twice", {Testbed::TaskStep::Error("InvalidState", "busy")}, 2, nullptr, 2},
      {"host not reachable",
       {Testbed::TaskStep::Error("HostNotReachable", "gone")},
       1,
       "Failed to hot-add SCSI targets: Oskan::MethodFault::Exception: gone",
       0},
      {"another fault",
       {Testbed::TaskStep::Error("NoPermission", "denied")},
       1,
       "Failed to hot-add SCSI targets: Oskan::MethodFault::Exception: denied",
       0},
      {"invalid state ten times",
       {Testbed::TaskStep::Error("InvalidState", "busy")},
       10,
       "Failed to hot-add SCSI targets: Oskan::MethodFault::Exception: busy",
       10},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
    // Scripted after the object is made, because a manager created by that call reconfigures the
    // proxy and would use up one of the outcomes.
    server_->ScriptTasks("ReconfigVM_Task", c.steps, true, c.count);
    {
      std::lock_guard<std::mutex> hold(sleepLock_);
      sleeps_.clear();
    }
    std::string thrown;
    try {
      hotAdd->HotAdd(Vm("vm-300"), Info("vm-101"), kDisk0, Win("base"), false);
    } catch (const HeskSdkException &error) {
      thrown = error.what();
    }
    // A null message stands for success, which leaves the text empty. The five-second pauses
    // checked next come to 2 + 2 + 1 = 5 for two invalid states, 2 + 10 = 12 for ten, and 2 for
    // each of the other faults.
    EXPECT_EQ(thrown, c.message != nullptr ? c.message : "");
    // The batch's pause and the rescan before the change, each invalid state's pause, and the
    // rescan after a change that was made.
    EXPECT_EQ(SleepsOf(5000000), 2 + c.retryPauses + (c.message == nullptr ? 1 : 0));
    // Only a host-communication fault asks whether the disks are attached after all.
    EXPECT_EQ(SleepsOf(30000000), std::string(c.name) == "host not reachable" ? 1 : 0);
    // Only a successful hot-add leaves a disk on the proxy, so only then is there something to
    // take off before the next case.
    if (c.message == nullptr) {
      ASSERT_NO_THROW(hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base")));
    }
    EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
  }
}

/* A fixture edit leaving the proxy only the devices of these keys. */
FixtureEdit KeepProxyDevices(std::vector<int> keys) {
  // The keys are captured by value because the edit is run after this function has returned, when
  // its parameter no longer exists.
  return [keys](nlohmann::ordered_json &inventory) {
    // Bound by reference so that the erase changes the inventory itself and not a copy of the
    // device list.
    nlohmann::ordered_json &devices =
        SimulatedServer::Object(inventory, "vm-300")["properties"]["config"]["hardware"]["device"];
    // Devices whose key is not in the list are dropped; the others keep their order. The
    // controller that a kept disk refers to must be listed too, as in {1000, 2000}, or the edit
    // removes it.
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [&keys](const nlohmann::ordered_json &device) {
                                   return std::find(keys.begin(), keys.end(),
                                                    device["key"]["v"].get<int>()) == keys.end();
                                 }),
                  devices.end());
  };
}

TEST_F(HotAddTest, AfterAHostCommunicationFaultTheProxyIsReloadedBeforeItsDisksAreRead) {
  struct Case {
    const char *method;  // refused `failures` times
    int32_t failures;
    // Equal to the number of refusals in both rows, though for different reasons: two refused
    // reloads are followed by a try that works, while 21 refused tickets use up every try.
    int32_t attempts;  // the failure counter at the end
  };
  const Case kCases[] = {{"Reload", 2, 2}, {"GetVmTicket", 21, 21}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.method);
    Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
    // The single host fault makes the hot-add fail and sends it into its check of the proxy's
    // disks, where the refusals injected next take effect.
    server_->ScriptTasks("ReconfigVM_Task",
                         {Testbed::TaskStep::Error("HostNotReachable", "gone")});
    // Injected on a method that the check uses, not on the reconfiguration, so these refusals must
    // not change the error that the caller finally sees.
    server_->InjectFault(c.method, "HostNotReachable", "down", {}, c.failures);
    {
      std::lock_guard<std::mutex> hold(sleepLock_);
      sleeps_.clear();
    }
    // A new log for each case. Both cases write the lines for attempts 0 and 1, and a shared log
    // would count them twice.
    log_.emplace();
    // The original fault is what comes out, whichever of the later calls was refused and however
    // often.
    EXPECT_EQ(HotAddError(*hotAdd, kDisk0),
              "Failed to hot-add SCSI targets: Oskan::MethodFault::Exception: gone");
    // One pause before each try; after the last refusal the proxy is read all the same.
    EXPECT_EQ(SleepsOf(30000000), std::min(c.failures + 1, 21));
    std::vector<std::string> lines = log_->Texts("transport");
    // One line per refusal, numbered from 0. The try that works after two refusals writes none, so
    // the numbers end at c.failures - 1.
    for (int32_t attempt = 0; attempt < c.failures; attempt++) {
      const std::string line =
          "4|Data for VM \"vm-300\" unavailable (attempt " + std::to_string(attempt) + ")";
      EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
    }
    // The closing line shows the failure counter: 2 after the reloads, 21 after the tickets.
    // Finding no drives confirms that the failed change attached nothing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "4|Hot remove attempt " + std::to_string(c.attempts) +
                             " detected no drives"),
              1);
    // The faulted change must have left no disk behind, in the second case even though the refresh
    // of the proxy's data did not succeed once.
    EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
  }
}

TEST_F(HotAddTest, AHotAddWithoutAFreeTargetIsNotRetried) {
  // Only the controller without own unit is left: no disk gets a slot.
  Restart({KeepProxyDevices({1001})});
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  // Taken after the object is made, so that a new manager's own preparation is not mistaken for an
  // attempt to attach.
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  // The slot is chosen before any change is sent, so this failure costs no reconfiguration.
  EXPECT_EQ(HotAddError(*hotAdd, kDisk0), "Failed to allocate SCSI target ID.");
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 0);
  std::vector<std::string> lines = log_->Texts("transport");
  // The clean-up after the failure still runs; it finds no attached disk of the source machine and
  // only says so.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "32|No disks to remove for VM \"alpha\"(vm-101)"),
            1);
  // Trying again could not create a slot, so the message that announces a retry must be absent.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) {
                            return line.find("Will retry SCSI hot-add") != std::string::npos;
                          }),
            0);
  EXPECT_FALSE(hotAdd->HasDisks());
}

TEST_F(HotAddTest, ControllersGiveTargetsInKeyOrderAndAhciIndexesBySlot) {
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  // The manager is shared by the process and may come from an earlier test, so it is bound to this
  // test's session before it is used directly.
  manager->BindConnection(session_);
  ControllerMap map;
  manager->GetControllers(manager->GetProxyVm(), map);
  // Controllers that cannot take disks are listed as well: 1001 is one of the four and is only
  // marked as not usable.
  ASSERT_EQ(map.size(), 4u);
  EXPECT_TRUE(map.at(1000)->IsUsable());
  EXPECT_FALSE(map.at(1001)->IsUsable());
  // The index does not follow the key: 15000 has index 1 and 15001 has index 0. Code that derives
  // one from the other would address the wrong controller.
  EXPECT_EQ(map.at(15000)->ToString(), "AHCI Controller [ndex: 1, adapterId: -1, targetMask: 0]");
  EXPECT_EQ(map.at(15001)->ToString(), "AHCI Controller [ndex: 0, adapterId: -1, targetMask: 0]");
  // One bit per target: 129 is 1 + 128, so targets 0 and 7 are taken, by the system disk and by
  // the controller itself.
  EXPECT_EQ(map.at(1000)->ToString(), "SCSI Controller [busId: 0, targetMask: 129]");

  std::vector<std::pair<int32_t, int32_t>> given;
  Ref<Hba> hba;
  int32_t target = -1;
  // Each call marks the target it gives as used in the map, so repeated calls walk through all
  // free ones until none is left. The limit of 80 lies above the 74 expected and ends the loop if
  // the calls kept succeeding.
  while (given.size() < 80 && manager->AllocateTarget(map, hba, target)) {
    given.emplace_back(static_cast<int32_t>(hba->GetController()->GetInt("key")), target);
  }
  // Controller 1000: 1 to 6, 8 to 15; 1001 never; then the AHCI controllers in key order.
  ASSERT_EQ(given.size(), 14u + 30u + 30u);
  // The first 14 entries, 0 to 13, belong to controller 1000. Entry 6 is target 8 because 7 is
  // skipped. Entry 14 begins controller 15000, and 30 entries later, at 44, controller 15001
  // begins.
  EXPECT_EQ(given[0], (std::pair<int32_t, int32_t>{1000, 1}));
  EXPECT_EQ(given[6], (std::pair<int32_t, int32_t>{1000, 8}));
  EXPECT_EQ(given[14], (std::pair<int32_t, int32_t>{15000, 0}));
  EXPECT_EQ(given[44], (std::pair<int32_t, int32_t>{15001, 0}));
  // Target 16 lies outside the 16 bits of the mask. It is reported as unused, and marking it has
  // no effect: the mask stays at 0xFFFF, which is the 14 targets given above plus 0 and 7.
  EXPECT_FALSE(map.at(1000)->IsTargetUsed(16));
  map.at(1000)->MarkTargetUsed(16);
  EXPECT_EQ(map.at(1000)->GetTargetMask(), 0xFFFFu);
}

TEST_F(HotAddTest, AProxyWithOneScsiControllerGivesItsFourteenFreeTargetsThenNone) {
  // Device 2000 is the system disk. It is kept so that unit 0 stays occupied and target 0 is not
  // offered.
  Restart({KeepProxyDevices({1000, 2000})});
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  manager->BindConnection(session_);
  ControllerMap map;
  manager->GetControllers(manager->GetProxyVm(), map);
  ASSERT_EQ(map.size(), 1u);
  std::vector<int32_t> targets;
  Ref<Hba> hba;
  int32_t target = -1;
  // The limit of 20 is above the 16 targets a controller can have, so the loop ends even if
  // targets were given out twice, and the comparison would show them.
  while (targets.size() < 20 && manager->AllocateTarget(map, hba, target)) {
    targets.push_back(target);
  }
  // Unit 0 holds the system disk and unit 7 the controller itself.
  EXPECT_EQ(targets, (std::vector<int32_t>{1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST_F(HotAddTest, ThePreparationForDuplicateUuidsAddsOnlyWhatIsNotTrue) {
  struct Case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> extra;  // the proxy's options
    std::vector<std::string> added;                          // the options the change carries
  };
  // The comparison ignores case and looks only at the start of the value: "True", "TRUE" and
  // "trueish" count as set, "1" does not. Only options that fail this test are sent again.
  const Case kCases[] = {
      {"one set", {{"disk.EnableUUID", "True"}}, {"disk.AllowDupUUID"}},
      {"values beginning with true count",
       {{"disk.EnableUUID", "trueish"}, {"disk.AllowDupUUID", "TRUE"}},
       {}},
      {"a 1 is not true", {{"disk.EnableUUID", "1"}, {"disk.AllowDupUUID", "true"}},
       {"disk.EnableUUID"}},
  };
  // The manager exists before: a new one prepares the proxy it is made on.
  GetHotAddMgr(session_, false);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts the testbed again with its own options, so a change made in one case cannot
    // satisfy the next.
    Restart({[&c](nlohmann::ordered_json &inventory) {
      nlohmann::ordered_json options = nlohmann::ordered_json::array();
      for (const auto &[key, value] : c.extra) {
        options.push_back({{"_type", "OptionValue"}, {"key", key}, {"value", value}});
      }
      // The whole list is replaced, so the proxy has exactly the options of the case and no
      // others.
      SimulatedServer::Object(inventory, "vm-300")["properties"]["config"]["extraConfig"] = options;
    }});
    HotAddMgr *manager = GetHotAddMgr(session_, false);
    manager->BindConnection(session_);
    // Read after the restart and the binding, so that the difference covers the one call below.
    const int32_t before = server_->GetCallCount("ReconfigVM_Task");
    manager->AllowDuplicateUuids();
    EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, c.added.empty() ? 0 : 1);
    // Without a change there is no request of this case to look into.
    if (c.added.empty()) {
      continue;
    }
    const std::string request = server_->GetLastRequest("ReconfigVM_Task");
    for (const char *key : {"disk.AllowDupUUID", "disk.EnableUUID"}) {
      // The list holds strings, so the search compares the text with the key and not two pointers.
      const bool added = std::find(c.added.begin(), c.added.end(), key) != c.added.end();
      // Checked both ways: a missing option must be in the request, and one that is already true
      // must not be sent again.
      EXPECT_EQ(request.find(key) != std::string::npos, added) << key;
    }
  }
}

TEST_F(HotAddTest, ADiskWhoseChainMatchesTwiceGetsOneRemoveChange) {
  // alpha.sprx gets a parent: both files of the attached device are in the machine's hierarchy.
  Restart({[](nlohmann::ordered_json &inventory) {
    for (nlohmann::ordered_json &device :
         SimulatedServer::Object(inventory, "vm-101")["properties"]["config"]["hardware"]["device"]) {
      // The test for a backing has to come first: the index operator on a json object that is not
      // const would add an empty backing to every device that has none.
      if (device.contains("backing") && device["backing"]["fileName"] == kDisk0) {
        // The edit gives the source disk a two-file chain. The hot-remove compares the proxy's
        // disks with the files of that hierarchy, and here both files of one device match.
        device["backing"]["parent"] = {{"_type", "VirtualDiskFlatVer2BackingInfo"},
                                       {"fileName", "[ds1] alpha/alpha-base.sprx"},
                                       {"datastore", {{"_ref", "Datastore:datastore-11"}}},
                                       {"diskMode", "persistent"}};
      }
    }
  }});
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  // The helper returns "none" when the hot-add does not throw.
  ASSERT_EQ(HotAddError(*hotAdd, kDisk0), "none");
  ASSERT_NO_THROW(hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base")));
  const std::string request = server_->GetLastRequest("ReconfigVM_Task");
  size_t removes = 0;
  // Counts the remove operations in the request text; each search starts one character after the
  // last match so that the loop moves on.
  for (size_t at = request.find(">remove<"); at != std::string::npos;
       at = request.find(">remove<", at + 1)) {
    removes++;
  }
  // Two matching files must still give one operation for the device, or the request would remove
  // the same device twice.
  EXPECT_EQ(removes, 1u);
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
}

TEST_F(HotAddTest, CredentialsGiveEveryPreparedDiskUpInOneHotRemove) {
  using ZubLib::Mount::Credentials;
  // The host's specifier, and the empty text of a release: either gives up every disk.
  for (const char *vmSpec : {"moref=vm-101", ""}) {
    SCOPED_TRACE(vmSpec);
    Ref<Credentials> credentials = ZubLib::Mount::CreateHotAddCredentials(false, false);
    Ref<BackupInfo> info = Info("vm-101");
    for (const char *disk : {kDisk0, kDisk1}) {
      ASSERT_NO_THROW(credentials->PrepareForAccess(session_, info, disk, Win("base"), false));
      // Asked after each disk, since the same credentials object collects several prepared disks
      // before one end of access.
      EXPECT_TRUE(credentials->IsPrepared(disk));
    }
    std::string token;
    credentials->GetDiskToken(kDisk0, token, false);
    EXPECT_EQ(token, Win("base") + "\\SprxStubs\\scsi0-0-0-alpha.sprx");
    EXPECT_TRUE(ReadStub(token) == FileBytes("alpha.img"));
    // The token still holds the first disk's path here. A disk that was not prepared must clear
    // it, not leave the old value in place.
    credentials->GetDiskToken("[ds1] other.sprx", token, false);
    EXPECT_EQ(token, "");
    EXPECT_TRUE(credentials->InUse());

    // Taken after both preparations, so that only the end of access is counted.
    const int32_t before = server_->GetCallCount("ReconfigVM_Task");
    ASSERT_NO_THROW(
        credentials->EndAccess(session_, Vm("vm-101")->GetMoRef(), nullptr, vmSpec, Win("base")));
    // Both disks leave in a single reconfiguration, although each was attached by a call of its
    // own.
    EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 1);
    EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
    EXPECT_FALSE(credentials->InUse());
    EXPECT_EQ(Devices().find("alpha"), std::string::npos);

    // A later end of access (a clean-up's) finds nothing left to remove.
    ASSERT_NO_THROW(
        credentials->EndAccess(session_, Vm("vm-101")->GetMoRef(), nullptr, "", Win("base")));
    // The count is unchanged: the second end of access sends nothing to the server.
    EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 1);
  }
}

TEST_F(HotAddTest, ChangedStubMetadataReachesTheSourceDescriptorAtTheEndOfAccess) {
  using ZubLib::Mount::Credentials;
  const std::string path = Testbed::MgmtServer::FolderPath(kDisk1);
  // The three entries cover the three treatments seen below: the grain size is not copied to the
  // stub, the custom entry is written back when changed, and the long content id is read but not
  // written back.
  const std::string original = server_->GetFile(path) +
                               "ddb.grain = \"128\"\nddb.custom = \"a\"\n"
                               "ddb.longContentID = \"c0ffee\"\n";
  for (bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    // The writable case changes the descriptor on the server, so each case starts by restoring it.
    server_->SetFile(path, original);
    server_->ResetCalls();
    log_.emplace();
    Ref<Credentials> credentials = ZubLib::Mount::CreateHotAddCredentials(false, false);
    ASSERT_NO_THROW(credentials->PrepareForAccess(session_, Info("vm-101"), kDisk1, Win("base"),
                                                  readOnly));
    std::string token;
    credentials->GetDiskToken(kDisk1, token, false);
    // The stub holds the source's entries but its grain size.
    HotAddDiskRecord stub;
    // The record needs only the path of the stub for its entries to be read.
    stub.localPath = token;
    DiskDatabase entries;
    ReadLocalDiskDatabase(stub, entries, session_->GetLogger());
    // Entries are held without the "ddb." prefix that they carry in the descriptor.
    EXPECT_EQ(entries["custom"], "a");
    EXPECT_EQ(entries.count("grain"), 0u);
    // The host changes one entry, adds one and takes a new long content id.
    KestorHandle *handle = nullptr;
    ASSERT_EQ(Kestor_OpenByPath(token.c_str(), OPEN_NOIO | 0x2, 0, &handle) & 0xFF, 0u);
    // One changed entry, one new entry and one that must be ignored, so that the merged descriptor
    // can show each outcome.
    for (auto [name, value] : {std::pair{"custom", "b"}, std::pair{"added", "new"},
                               std::pair{"longContentID", "beef"}}) {
      EXPECT_EQ(Kestor_DBSetValue(handle, name, value) & 0xFF, 0u);
    }
    // Closed before the end of access, which compares the stub's entries with the source's and
    // then takes the stub away.
    ASSERT_EQ(Kestor_CloseHandle(handle) & 0xFF, 0u);

    ASSERT_NO_THROW(
        credentials->EndAccess(session_, Vm("vm-101")->GetMoRef(), nullptr, "", Win("base")));
    EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
    const std::vector<std::string> texts = log_->Texts("transport");
    // The three changes were made to the stub in this case too; only the way the disk was prepared
    // decides that they are dropped.
    if (readOnly) {
      // A read-only backup writes nothing back.
      EXPECT_EQ(server_->GetFile(path), original);
      EXPECT_EQ(server_->GetCallCount("PUT " + path), 0);
      EXPECT_TRUE(AnyLineHolds(texts, "Won't update cached metadata for [ds1] alpha/alpha_1.sprx "
                                      "(readonly)."));
      EXPECT_TRUE(AnyLineHolds(texts, "Won't update [ds1] alpha/alpha_1.sprx with local metadata"));
    } else {
      // The expected text holds just the added and the changed entry. The grain size stays at 128
      // although the stub lacks it, so a missing entry is not taken as a deletion.
      EXPECT_EQ(server_->GetFile(path),
                MergeDdbIntoDescriptor(original, {{"added", "new"}, {"custom", "b"}}));
      // Both entries go up in one upload of the descriptor.
      EXPECT_EQ(server_->GetCallCount("PUT " + path), 1);
      EXPECT_TRUE(AnyLineHolds(texts, "[ds1] alpha/alpha_1.sprx DDB 'custom' was changed from 'a' "
                                      "to 'b'."));
      EXPECT_TRUE(AnyLineHolds(texts, "[ds1] alpha/alpha_1.sprx DDB long content id is now 'beef' "
                                      "(ignored)."));
    }
  }
}

TEST_F(HotAddTest, MetadataCompareNeedsAHotAddedDiskAndAnObjectWithoutNfcSession) {
  const std::string path = Testbed::MgmtServer::FolderPath(kDisk1);
  const std::string original = server_->GetFile(path);
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  // Nothing has been attached by this object yet, so there is no stub to compare and the call
  // fails.
  EXPECT_THROW(hotAdd->UpdateCachedMetadata(Vm("vm-101"), nullptr, kDisk1), HeskSdkException);
  // With the second argument true, both metadata calls return quietly for a disk that was not
  // added, where the object above throws.
  Ref<ScsiHotAdd> overNfc = CreateScsiHotAdd(session_, true, false);
  EXPECT_NO_THROW(overNfc->UpdateCachedMetadata(Vm("vm-101"), nullptr, kDisk1));
  EXPECT_NO_THROW(overNfc->WriteBackMetadata(Vm("vm-101"), nullptr, kDisk1));

  // A stub whose only change is its long content id records nothing.
  ASSERT_NO_THROW(hotAdd->HotAdd(Vm("vm-300"), Info("vm-101"), kDisk1, Win("base"), false));
  std::string token = Win("base") + "\\SprxStubs\\scsi0-1-0-alpha_1.sprx";
  KestorHandle *handle = nullptr;
  // The stub is edited directly, as a host would do between the hot-add and the end of the backup.
  ASSERT_EQ(Kestor_OpenByPath(token.c_str(), OPEN_NOIO | 0x2, 0, &handle) & 0xFF, 0u);
  EXPECT_EQ(Kestor_DBSetValue(handle, "longContentID", "beef") & 0xFF, 0u);
  ASSERT_EQ(Kestor_CloseHandle(handle) & 0xFF, 0u);
  // Renewed here so that the line looked for below comes from the three calls that follow.
  log_.emplace();
  // The order matters: the changes are collected while the stub still exists, the hot-remove
  // deletes the stub, and the write-back then works from what was collected.
  hotAdd->UpdateCachedMetadata(Vm("vm-101"), nullptr, kDisk1);
  hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base"));
  hotAdd->WriteBackMetadata(Vm("vm-101"), nullptr, kDisk1);
  EXPECT_TRUE(AnyLineHolds(log_->Texts("transport"),
                           "There is no sprx stub metadata changed for [ds1] alpha/alpha_1.sprx."));
  EXPECT_EQ(server_->GetCallCount("PUT " + path), 0);
  EXPECT_EQ(server_->GetFile(path), original);
}

TEST_F(HotAddTest, ProxysOwnDisksAreRefused) {
  Ref<ZubLib::Mount::Credentials> credentials =
      ZubLib::Mount::CreateHotAddCredentials(false, false);
  try {
    // The source machine is vm-300, the proxy itself. Attaching its disk would make the proxy hold
    // the same disk twice.
    credentials->PrepareForAccess(session_, Info("vm-300"), "[ds1] proxy/proxy.sprx", Win("base"),
                                  false);
    ADD_FAILURE() << "no throw";
  } catch (const HeskSdkException &error) {
    EXPECT_STREQ(error.what(), "Cannot hot-add the proxy's own disks to itself");
  }
}

TEST_F(HotAddTest, AStaleStubOfAnotherDeviceIsReplaced) {
  // A stub under exactly the name that this disk will get, but pointing to another device, as if
  // left over from an earlier run.
  fs::create_directories(Host("base/SprxStubs"));
  std::ofstream(Host("base/SprxStubs/scsi0-1-0-alpha_1.sprx"))
      << "# Disk DescriptorFile\nRW 2048 FLAT \"\\\\.\\PhysicalDrive9\" 0\n";
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  Ref<BackupInfo> info = Info("vm-101");
  ASSERT_NO_THROW(hotAdd->HotAdd(Vm("vm-300"), info, kDisk1, Win("base"), false));
  std::string token;
  for (const auto &[key, files] : info->disks) {
    if (files.front().path == kDisk1) {
      hotAdd->GetDiskToken(key, token);
      // Only the first four words of the key identify the disk.
      HeskSdkClient::DiskKey other = key;
      // Changing these two fields must not change the answer, so a key that differs only there
      // still finds the same disk.
      other.objectStore = !other.objectStore;
      other.controllerKey = 4711;
      std::string same;
      hotAdd->GetDiskToken(other, same);
      EXPECT_EQ(same, token);
    }
  }
  // The content comes from the newly attached device, so the old file was replaced and not reused
  // because of its matching name.
  EXPECT_TRUE(ReadStub(token) == FileBytes("alpha_1.img"));
  ASSERT_NO_THROW(hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, kDisk1, Win("base")));
  EXPECT_FALSE(fs::exists(Host("base/SprxStubs")));
}

TEST_F(HotAddTest, SerialRequestsOfTwoObjectsMakeOneReconfigurationEach) {
  Ref<ScsiHotAdd> first = CreateScsiHotAdd(session_, false, false);
  Ref<ScsiHotAdd> second = CreateScsiHotAdd(session_, false, false);
  Ref<BackupInfo> info = Info("vm-101");
  // Both objects exist by now, so preparing the proxy for a new manager is not part of the
  // difference.
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  // Differs from the empty text that stands for success. It is written by the other thread and
  // read only after the join, so it needs no lock.
  std::string firstError = "unset";
  std::thread other([&] {
    try {
      first->HotAdd(Vm("vm-300"), info, kDisk0, Win("base"), false);
      firstError.clear();
    } catch (const std::exception &error) {
      firstError = error.what();
    }
  });
  ASSERT_NO_THROW(second->HotAdd(Vm("vm-300"), info, kDisk1, Win("base"), false));
  other.join();
  EXPECT_EQ(firstError, "");
  // Two requests give two changes in serial mode, while a batch of two items given to ProcessItems
  // makes one.
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 2);
  std::vector<std::string> disks = ProxyDisks();
  // Either thread may be served first, so the order of the disks on the proxy is not fixed.
  std::sort(disks.begin(), disks.end());
  EXPECT_EQ(disks, (std::vector<std::string>{kDisk0, kDisk1, "[ds1] proxy/proxy.sprx"}));
  // Each object removes only the disks it is asked for.
  ASSERT_NO_THROW(first->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, kDisk0, Win("base")));
  // Removing the first object's disk must leave the second object's record alone, even though both
  // disks come from the same machine.
  EXPECT_TRUE(second->IsDiskAttached(kDisk1));
  // The stub directory they share keeps the other disk's stub.
  EXPECT_FALSE(fs::exists(Host("base/SprxStubs/scsi0-0-0-alpha.sprx")));
  EXPECT_TRUE(fs::exists(Host("base/SprxStubs/scsi0-1-0-alpha_1.sprx")));
  ASSERT_NO_THROW(second->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base")));
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
}

TEST_F(HotAddTest, InstanceLockIsHeldOncePerBatchAndReleasedOnce) {
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  EXPECT_TRUE(HotAddLockPath().ends_with("\\hotAddLock.dat"));
  manager->AcquireInstanceLock();
  EXPECT_TRUE(manager->HoldsInstanceLock());
  manager->ReleaseInstanceLock();
  // The second release finds no lock held. It has no effect but the log line that is checked
  // below.
  manager->ReleaseInstanceLock();
  EXPECT_FALSE(manager->HoldsInstanceLock());
  std::vector<std::string> lines = log_->Texts("transport");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "16|Successfully obtained instance lock"), 1);
  // The waiting line belongs to a lock that is held elsewhere; an uncontested one is obtained
  // without it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "16|Waiting for instance lock"), 0);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "4|ReleaseInstanceLock: Called with _lockToken == NULL"),
            1);
}

TEST_F(HotAddTest, AnotherProcessHoldingTheInstanceLockDelaysTheBatchUntilItLetsGo) {
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  const std::string ready = Host("holder.ready");
  const std::string stop = Host("holder.stop");
  Ref<Tandrel::System::Process> holder = Tandrel::System::GetSystemFactory()->StartProcess(
      LOCK_HOLDER, {HotAddLockPath(), "hold", ready, stop});
  // Waits until the other process reports that it has the lock. The 10000 rounds of at least a
  // millisecond bound the wait if it does not start.
  for (int i = 0; i < 10000 && !fs::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Asserted before the waiter thread exists, so that a return from here leaves no running thread
  // behind.
  ASSERT_TRUE(fs::exists(ready));
  // Taken on a thread of its own, because the call blocks and this thread still has to tell the
  // holder to stop.
  std::thread waiter([manager] { manager->AcquireInstanceLock(); });
  // The lock is the other process's until it stops; then this one has it.
  std::ofstream(stop) << "stop";
  waiter.join();
  ASSERT_TRUE(holder->Wait(10000));
  EXPECT_EQ(holder->GetExitCode(), 0);
  EXPECT_TRUE(manager->HoldsInstanceLock());
  // Obtained on the waiter thread and released here: the lock belongs to the manager and not to a
  // thread. Later tests need it free.
  manager->ReleaseInstanceLock();
}

TEST_F(HotAddTest, AnInstanceLockThatCannotBeMadeFailsAfterThreeAttemptsOrAtACancel) {
  struct Case {
    const char *cancel;  // the reason of a cancellation requested before, or none
    const char *thrown;
    // Three attempts have two pauses between them and none after the last. A cancellation ends the
    // wait before the first pause.
    int64_t pauses;
  };
  const Case kCases[] = {
      {nullptr, "Error acquiring instance lock!", 2},
      {"backup cancelled", "backup cancelled", 0},
  };
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  // A file where the lock keeps its members: every attempt fails at once.
  std::string members = "/" + HotAddLockPath().substr(3) + ".lck";
  // The members' path is the lock's path without its first three characters, with a slash in
  // front, ".lck" behind and forward slashes throughout.
  for (char &c : members) {
    c = c == '\\' ? '/' : c;
  }
  // Earlier tests may have left a directory there; it has to go before a plain file can take its
  // name.
  fs::remove_all(members);
  std::ofstream(members) << "not a directory";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.thrown);
    {
      std::lock_guard<std::mutex> hold(sleepLock_);
      sleeps_.clear();
    }
    // The first case runs with cancellation disabled. The cancelled case is last because its
    // request cannot be withdrawn.
    HeskSdkClient::SetCancelEnabled(c.cancel != nullptr);
    if (c.cancel != nullptr) {
      HeskSdkClient::RequestCancel(c.cancel);
    }
    std::string thrown;
    try {
      manager->AcquireInstanceLock();
    } catch (const HeskSdkException &error) {
      thrown = error.what();
    }
    // Disabled again at once, so that the pending request does not reach the code that runs after
    // this case.
    HeskSdkClient::SetCancelEnabled(false);
    EXPECT_EQ(thrown, c.thrown);
    EXPECT_FALSE(manager->HoldsInstanceLock());
    // The pauses between attempts are the transport's, not slept here.
    EXPECT_EQ(SleepsOf(5000000), c.pauses);
  }
  // The blocking file must not stay, or later tests could not obtain the instance lock.
  fs::remove(members);
  std::vector<std::string> lines = log_->Texts("transport");
  // One line for both cases: the cancelled one ends without reporting used-up attempts.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "4|Error acquiring instance lock.3 time(s)"), 1);
}

/* After the instance lock's cancellation: a process's cancellation is requested for good. */
TEST_F(HotAddTest, ACancellationDuringTheReconfigurationIsPassedOnWithoutRetry) {
  // The interval is a process-wide setting; it is saved here and restored before the checks, so a
  // failing check does not change it for later tests.
  const int64_t interval = HeskSdkClient::GetTaskPollInterval();
  // With no pause between polls, the task that keeps running is asked about, and the cancellation
  // noticed, without delay.
  HeskSdkClient::SetTaskPollInterval(0);
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  // The task runs until the server is asked to cancel it.
  server_->ScriptTasks("ReconfigVM_Task", {Testbed::TaskStep::Running()});
  HeskSdkClient::SetCancelEnabled(true);
  HeskSdkClient::RequestCancel("backup cancelled");
  const std::string thrown = HotAddError(*hotAdd, kDisk0);
  // Raised here, the request ends with this test.
  EXPECT_THROW(HeskSdkClient::CheckCancel(), HeskSdkException);
  HeskSdkClient::SetCancelEnabled(false);
  HeskSdkClient::SetTaskPollInterval(interval);
  EXPECT_TRUE(thrown.starts_with("Failed to hot-add SCSI targets: Oskan::MethodFault::Exception: "))
      << thrown;
  // The running task is cancelled on the server too, not just abandoned by the client.
  EXPECT_EQ(server_->GetCallCount("CancelTask"), 1);
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 1);
  std::vector<std::string> lines = log_->Texts("transport");
  // An invalid state would be tried again; a cancellation must end after the first logged attempt.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string &line) {
                            return line.starts_with("4|Reconfigure attempt");
                          }),
            1);
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
}

TEST_F(HotAddTest, ABatchOfTwoRequestsMakesOneReconfiguration) {
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  Ref<BackupInfo> info = Info("vm-101");
  std::vector<Ref<BatchRequester>> requesters;
  // Sized before the items are built, because each item refers to its own list of records; growing
  // the outer vector later would leave those references dangling.
  std::vector<std::vector<HotAddDiskRecord>> records(2);
  std::vector<HotAddItem> batch;
  for (const auto &[key, files] : info->disks) {
    // The size before the push is the index of this item, which keeps requesters, items and
    // records in step.
    const size_t i = batch.size();
    requesters.push_back(Tandrel::MakeRef<BatchRequester>(session_));
    batch.push_back(AddItem(requesters.back().Get(), key, files.front(), 1, records[i]));
  }
  ASSERT_EQ(batch.size(), 2u);
  const int32_t before = server_->GetCallCount("ReconfigVM_Task");
  // The caller takes the instance lock around the whole batch and gives it back afterwards.
  manager->AcquireInstanceLock();
  manager->ProcessItems(batch, true);
  manager->ReleaseInstanceLock();
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 1);
  const std::string request = server_->GetLastRequest("ReconfigVM_Task");
  // The next free slots of controller 1000, each with its own temporary key.
  for (const char *key : {"-1101", "-1102"}) {
    EXPECT_NE(request.find(std::string("<key xsi:type=\"xsd:int\">") + key + "</key>"),
              std::string::npos)
        << key;
  }
  for (size_t i = 0; i < batch.size(); i++) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(requesters[i]->Succeeded());
    // Target 0 is the system disk, so the first item gets target 1 and the second target 2.
    EXPECT_EQ(records[i].front().target, static_cast<int32_t>(i) + 1);
    // The records are filled in by the batch: each disk must have been matched to a guest device,
    // or the name would still be the placeholder.
    EXPECT_NE(records[i].front().deviceName, "<unknown>");
  }
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx", kDisk0, kDisk1}));
  // One hot-remove of the machine takes both off in one reconfiguration.
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  // This object added neither disk. The hot-remove finds them on the proxy through the source
  // machine and not through records of its own.
  ASSERT_NO_THROW(hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base")));
  EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, 2);
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
  EXPECT_EQ(Devices().find("alpha"), std::string::npos);
}

TEST_F(HotAddTest, EachItemOfABatchEndsInOneResult) {
  struct Case {
    const char *name;
    int firstCopies;     // devices the first item asks for
    bool slotOccupied;   // the guest already has a device at the first free slot
    const char *first;   // the first item's message
    const char *second;  // the second's
    int32_t reconfigurations;
  };
  const Case kCases[] = {
      // 14 SCSI slots and 60 SATA ones: 75 devices cannot all get one.
      {"no free target", 75, false, "Failed to allocate SCSI target ID.",
       "Failed to allocate SCSI target ID", 0},
      {"slot occupied", 1, true, "Device already exists at SCSI slot.",
       "Device already exists at SCSI slot.", 0},
      {"success", 1, false, "", "", 1},
  };
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  Ref<BackupInfo> info = Info("vm-101");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The guest's device table is saved so that the extra device can be taken out again after the
    // batch.
    const std::string table = Devices();
    if (c.slotOccupied) {
      // The added line puts a foreign device at target 1, the slot that the first item would be
      // given.
      ASSERT_TRUE(StandIn_WriteState(
          "devices", table + "2 SCSI SCSI\\DISK&VEN_QIV&PROD_VIRTUAL_DISK\\other drive=7 file=" +
                         Host("sys.img") + " path=0 target=1 lun=0 product=OTHER\n"));
    }
    std::vector<Ref<BatchRequester>> requesters = {Tandrel::MakeRef<BatchRequester>(session_),
                                                   Tandrel::MakeRef<BatchRequester>(session_)};
    std::vector<std::vector<HotAddDiskRecord>> records(2);
    std::vector<HotAddItem> batch;
    auto disk = info->disks.begin();
    // The item that asks for many devices goes first, which shows how the failure of one item
    // reaches the next.
    batch.push_back(
        AddItem(requesters[0].Get(), disk->first, disk->second.front(), c.firstCopies, records[0]));
    ++disk;
    batch.push_back(AddItem(requesters[1].Get(), disk->first, disk->second.front(), 1, records[1]));
    const int32_t before = server_->GetCallCount("ReconfigVM_Task");
    manager->AcquireInstanceLock();
    // The items share one change: when the first cannot be placed, the second fails as well,
    // although it asks for a single device, and no reconfiguration is sent.
    manager->ProcessItems(batch, true);
    manager->ReleaseInstanceLock();
    // Restored before the results are checked, so that the next case finds the slot free whatever
    // the checks say.
    if (c.slotOccupied) {
      ASSERT_TRUE(StandIn_WriteState("devices", table));
    }
    // The texts are compared exactly; for the missing target the second item's message differs
    // from the first's by its final period.
    EXPECT_EQ(requesters[0]->Message(), c.first);
    EXPECT_EQ(requesters[1]->Message(), c.second);
    EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, c.reconfigurations);
  }
  // Only the successful case attached anything, so a single hot-remove after the loop is enough.
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  ASSERT_NO_THROW(hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base")));
  EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
}

/* The fault the host's query reports enabled, or none; the query writes a parameter of 0. */
std::atomic<int64_t> hostFault{-1};

bool HostFaultQuery(uint32_t faultId, uint32_t *parameter) {
  *parameter = 0;
  // The id is widened to 64 bits for the comparison, so the value -1 equals no fault id and stands
  // for none.
  return hostFault.load() == faultId;
}

TEST_F(HotAddTest, TheHostsFaultPointsFailTheirStep) {
  struct Case {
    uint32_t fault;
    bool added;                // HotAdd succeeds
    const char *addError;      // else what it throws
    bool removeFails;          // the hot-remove afterwards throws
    const char *stub;          // the token of the disk when added
    // Attach and detach give 2 when the hot-add itself fails, and so do the hot-add and the later
    // hot-remove. A disk refused before any change gives 0.
    int32_t reconfigurations;  // by the hot-add, and by the hot-remove that follows a success
  };
  const Case kCases[] = {
      {kHostFaultNotInHierarchy, false, "disk [ds1] alpha/alpha.sprx not present in hierarchy",
       false, nullptr, 0},
      // The attached disk is detached again; the result's text is a successful one's.
      {kHostFaultHotAdd, false, "", false, nullptr, 2},
      {kHostFaultHotRemove, true, nullptr, true, "scsi0-0-0-alpha.sprx", 2},
      // Only the AHCI controllers take disks, the first by key (15000) at its target 0.
      {kHostFaultSataOnly, true, nullptr, false, "sata0-0-0-alpha.sprx", 2},
  };
  HotAdd_SetHostFaultQuery(HostFaultQuery);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.fault);
    // Set before the object is made, so that the fault is in force for every step of the case, the
    // hot-remove included.
    hostFault = c.fault;
    Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
    Ref<BackupInfo> info = Info("vm-101");
    const int32_t before = server_->GetCallCount("ReconfigVM_Task");
    std::string thrown = "none";
    try {
      hotAdd->HotAdd(Vm("vm-300"), info, kDisk0, Win("base"), false);
    } catch (const HeskSdkException &error) {
      thrown = error.what();
    }
    if (!c.added) {
      // Compared with "none" as the starting value, so the empty text expected for the failing
      // hot-add still proves that it threw.
      EXPECT_EQ(thrown, c.addError);
      EXPECT_FALSE(hotAdd->HasDisks());
    } else {
      EXPECT_EQ(thrown, "none");
      std::string token;
      for (const auto &[key, files] : info->disks) {
        if (files.front().path == kDisk0) {
          hotAdd->GetDiskToken(key, token);
        }
      }
      EXPECT_EQ(token, Win("base") + "\\SprxStubs\\" + c.stub);
      EXPECT_TRUE(ReadStub(token) == FileBytes("alpha.img"));
      // The controller key in the last request is read before the hot-remove sends another one.
      if (c.fault == kHostFaultSataOnly) {
        EXPECT_NE(server_->GetLastRequest("ReconfigVM_Task")
                      .find("<controllerKey xsi:type=\"xsd:int\">15000</controllerKey>"),
                  std::string::npos);
      }
      bool removeThrew = false;
      try {
        hotAdd->HotRemove(Vm("vm-300"), Vm("vm-101"), nullptr, "", Win("base"));
      } catch (const HeskSdkException &) {
        removeThrew = true;
      }
      // The failing hot-remove still reconfigures the proxy; the checks below find the disk gone
      // although the caller got an exception.
      EXPECT_EQ(removeThrew, c.removeFails);
    }
    EXPECT_EQ(server_->GetCallCount("ReconfigVM_Task") - before, c.reconfigurations);
    // Whatever failed, the proxy holds nothing of the machine.
    EXPECT_EQ(ProxyDisks(), (std::vector<std::string>{"[ds1] proxy/proxy.sprx"}));
    EXPECT_EQ(Devices().find("alpha"), std::string::npos);
  }
  // Both the fault and the query are process-wide and would otherwise affect the tests that
  // follow.
  hostFault = -1;
  HotAdd_SetHostFaultQuery(nullptr);
  // Without a query no fault is enabled.
  EXPECT_FALSE(HotAdd_HostFaultEnabled(kHostFaultHotAdd));
}

/* Last: no manager is made again in this process once it is destroyed. */
TEST_F(HotAddTest, ZzNoRequestAfterTheManagerIsDestroyed) {
  // Made while the manager still runs, because the same call throws once the manager is destroyed.
  Ref<ScsiHotAdd> hotAdd = CreateScsiHotAdd(session_, false, false);
  // The manager stops while its batch waits, one item is queued and another waits to be.
  HotAddMgr *manager = GetHotAddMgr(session_, false);
  auto pauses = std::make_shared<Pauses>(kBatchPause);
  SetPauses(pauses);
  // Asks for more devices than there are slots, so this item ends with an error of its own and
  // attaches nothing.
  Request &blocker = Add(kDisk1, kTooManyCopies);
  Request &queued = Add(kDisk0, 1);
  Request &waiting = Add(kDisk1, 1);
  manager->Enqueue(blocker.item);
  // Only when the batch has reached its pause has the first item left the queue, so the next one
  // is sure to be queued behind it.
  pauses->WaitFor(kBatchPause);
  manager->Enqueue(queued.item);
  // This call blocks while an item is still queued, so it needs a thread of its own.
  std::thread requester([manager, &waiting] { manager->Enqueue(waiting.item); });
  // The poll pause shows that the third request really is waiting to be queued before the shutdown
  // begins.
  pauses->WaitFor(kPoll);
  // On its own thread, because the shutdown cannot end while the batch is held in its pause.
  std::thread destroyer([] { DestroyHotAddMgr(); });
  // The shutdown's pause follows the stop flag.
  pauses->WaitFor(kPoll, destroyer.get_id());
  // Opened only after the stop flag is set. Any earlier, the manager could go on to the queued
  // item and process it instead of refusing it.
  pauses->Open();
  destroyer.join();
  requester.join();
  // Taken out after both joins, when none of these threads can still be in a pause.
  SetPauses(nullptr);
  // Three different ends: the batch under way finishes with its own result, the queued item is
  // told that the manager is not running, and the one still waiting is refused as if there were no
  // manager.
  EXPECT_EQ(blocker.requester->Message(), "Failed to allocate SCSI target ID.");
  EXPECT_EQ(queued.requester->Message(), "HotAddMgr is not running");
  EXPECT_EQ(waiting.requester->Message(), "HotAddMgr failed to init");
  // Destroying a second time must be harmless, since the manager is already gone.
  DestroyHotAddMgr();
  try {
    CreateScsiHotAdd(session_, false, false);
    ADD_FAILURE() << "no throw";
  } catch (const HeskSdkException &error) {
    EXPECT_STREQ(error.what(), "HotAddMgr failed to init");
  }
  // An object made before keeps its answer: its request fails instead of waiting for ever.
  try {
    hotAdd->HotAdd(Vm("vm-300"), Info("vm-101"), kDisk0, Win("base"), false);
    ADD_FAILURE() << "no throw";
  } catch (const HeskSdkException &error) {
    EXPECT_STREQ(error.what(), "HotAddMgr failed to init");
  }
}

}  // namespace

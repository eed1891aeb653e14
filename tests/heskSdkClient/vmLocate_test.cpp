/* Locating a virtual machine by reference or BIOS UUID, and the one this process runs in. */
#include "heskSdkClient/vmLocate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fakeInventory.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkTestSupport.h"
#include "support/simulatedServer.h"
#include "win32/win32Registry.h"

namespace {

using HeskSdkClient::FindVmByMoRefOrUuid;
using HeskSdkClient::HeskSdkException;
using HeskSdkClient::LocateSelfVm;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;

/* The host's UUID as WMI reports it, and the canonical form of its stored bytes. */
constexpr const char *kWmiUuid = "01234567-89AB-CDEF-0123-456789ABCDEF";
constexpr const char *kHostUuid = "67452301-ab89-efcd-0123-456789abcdef";

/*
 * vm-1 and vm-2 have their own BIOS UUIDs; vm-3 and vm-4 share one; vm-5 and vm-6 are a
 * fault-tolerance pair with one BIOS UUID. The index answers by UUID from the configurations.
 */
class VmLocateTest : public FakeInventoryTest {
 protected:
  void SetUp() override {
    FakeInventoryTest::SetUp();
    const std::vector<std::string> pair = {"inst-5", "inst-6"};
    vms_ = {
        {"vm-1", "one", "bios-1", "poweredOn", "inst-1"},
        {"vm-2", "two", kHostUuid, "poweredOn", "inst-2"},
        {"vm-3", "three", "bios-shared", "poweredOn", "inst-3"},
        {"vm-4", "four", "bios-shared", "poweredOn", "inst-4"},
        {"vm-5", "ft", "bios-ft", "poweredOn", "inst-5", pair},
        {"vm-6", "ft", "bios-ft", "poweredOn", "inst-6", pair},
    };
    for (const FakeInventory::Vm &vm : vms_) {
      inventory_->VirtualMachine(vm);
    }
    for (const char *method : {"FindByUuid", "FindAllByUuid"}) {
      inventory_->On(FakeInventory::kSearchIndex, method, [this, method](const Oskan::Params &p) {
        std::vector<std::string> ids;
        for (const FakeInventory::Vm &vm : vms_) {
          if (vm.biosUuid == p[1].second.AsString()) {
            ids.push_back(vm.id);
          }
        }
        if (std::string(method) == "FindAllByUuid") {
          return FakeInventory::Refs(ids);
        }
        return ids.empty() ? Value() : Value(FakeInventory::Ref("VirtualMachine", ids.front()));
      });
    }
  }

  /* The id found, "" for none; the output starts out holding another stub. */
  std::string Located(const std::string &moRef, const std::string &biosUuid) {
    Ref<Qiv::VirtualMachine> vm =
        HeskSdkClient::Walker::MakeStubAs<Qiv::VirtualMachine>(session_, "vm-stale");
    FindVmByMoRefOrUuid(session_, moRef, biosUuid, vm);
    return vm ? vm->GetMoRef()->GetId() : "";
  }

  void SetHostUuidSources(const std::string &wmiSettings) {
    ASSERT_TRUE(StandIn_WriteState("smbios", ""));
    ASSERT_TRUE(StandIn_WriteState("wmi/Win32_ComputerSystemProduct", wmiSettings));
  }

  std::vector<FakeInventory::Vm> vms_;
};

TEST_F(VmLocateTest, FindsByReferenceCheckedAgainstTheBiosUuidElseByBiosUuid) {
  struct Case {
    const char *moRef;
    const char *biosUuid;
    const char *found;
    std::vector<std::string> searches;
  };
  const Case kCases[] = {
      {"vm-1", "", "vm-1", {}},
      {"vm-1", "bios-1", "vm-1", {}},
      // The reference's BIOS UUID differs: the search by UUID decides.
      {"vm-1", "bios-ft", "vm-5", {"FindByUuid", "FindAllByUuid"}},
      {"vm-1", "bios-none", "", {"FindByUuid"}},
      {"vm-1", "BIOS-1", "", {"FindByUuid"}},
      {"vm-404", "bios-1", "vm-1", {"FindByUuid", "FindAllByUuid"}},
      {"vm-404", "", "", {}},
      {"", "bios-1", "vm-1", {"FindByUuid", "FindAllByUuid"}},
      {"", "", "", {}},
      // The secondary of a pair is never the answer, by reference or by UUID.
      {"vm-6", "", "", {}},
      {"vm-6", "bios-ft", "vm-5", {"FindByUuid", "FindAllByUuid"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.moRef) + " " + c.biosUuid);
    inventory_->ClearCalls();
    EXPECT_EQ(Located(c.moRef, c.biosUuid), c.found);
    std::vector<std::string> searches;
    for (const std::string &call : inventory_->Trace({"FindByUuid", "FindAllByUuid"})) {
      searches.push_back(call.substr(call.find('.') + 1));
    }
    EXPECT_EQ(searches, c.searches);
  }
}

TEST_F(VmLocateTest, ABiosUuidOfSeveralVirtualMachinesThrows) {
  EXPECT_EQ(ThrownText([&] { Located("", "bios-shared"); }), "Non-unique BIOS UUID!");
  EXPECT_EQ(ThrownText([&] { Located("vm-1", "bios-shared"); }), "Non-unique BIOS UUID!");
  EXPECT_EQ(Located("vm-3", "bios-shared"), "vm-3");
}

TEST_F(VmLocateTest, AReferencedVirtualMachineWithoutConfigurationIsAnError) {
  inventory_->Property("vm-1", "config", Value());
  EXPECT_EQ(ThrownText([&] { Located("vm-1", "bios-1"); }),
            "Encountered virtual machine without configuration info:vm-1");
  EXPECT_EQ(Located("vm-1", ""), "vm-1");
}

TEST_F(VmLocateTest, AMissingSessionStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Ref<Qiv::VirtualMachine> vm;
  EXPECT_DEATH(FindVmByMoRefOrUuid(nullptr, "vm-1", "", vm), "VERIFY lib/heskSdkClient/util:");
}

/* The host UUID is kept for the process once found, so the cases without one come first. */
TEST_F(VmLocateTest, AHostWithoutBiosUuidCannotLocateItself) {
  SetHostUuidSources("UUID:null=\n");
  Ref<Qiv::VirtualMachine> vm;
  EXPECT_EQ(ThrownText([&] { LocateSelfVm(session_, vm); }),
            "Failed to locate virtual machine: Cannot determine BIOS UUID.");
  EXPECT_EQ(inventory_->CallCount(), 0u);
}

TEST_F(VmLocateTest, AHostUuidThatIsNoUuidCannotLocateItself) {
  SetHostUuidSources("instances=0\n");
  HKEY key;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography", 0, nullptr,
                            REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char guid[] = "not a uuid";
  ASSERT_EQ(RegSetValueExA(key, "MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE *>(guid),
                           sizeof guid),
            ERROR_SUCCESS);
  RegCloseKey(key);
  Ref<Qiv::VirtualMachine> vm;
  EXPECT_EQ(ThrownText([&] { LocateSelfVm(session_, vm); }),
            "Failed to locate virtual machine: Invalid BIOS UUID.");
}

TEST_F(VmLocateTest, LocatesItselfByTheHostsCanonicalBiosUuid) {
  SetHostUuidSources(std::string("UUID=") + kWmiUuid + "\n");
  struct Case {
    const char *hostVmUuid;  // the BIOS UUID vm-2 carries
    const char *found;
    const char *line;
  };
  const Case kCases[] = {
      {kHostUuid, "vm-2", "fakeSession|64|Running in VM: moref:vm-2"},
      {"bios-2", "", "fakeSession|64|Could not find virtual machine."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.hostVmUuid);
    vms_[1].biosUuid = c.hostVmUuid;
    LogRecorder log;
    Ref<Qiv::VirtualMachine> vm =
        HeskSdkClient::Walker::MakeStubAs<Qiv::VirtualMachine>(session_, "vm-stale");
    LocateSelfVm(session_, vm);
    EXPECT_EQ(vm ? vm->GetMoRef()->GetId() : "", c.found);
    EXPECT_EQ(inventory_->LastParam("FindByUuid", "uuid").AsString(), kHostUuid);
    EXPECT_EQ(CountLines(log, std::string("fakeSession|64|BIOS UUID obtained: ") + kHostUuid), 1);
    EXPECT_EQ(CountLines(log, c.line), 1);
  }
}

}  // namespace

/* ---- Against the simulated server (testbed/fixtures/finder.json, see vmFinder_test.cpp) ---- */

class VmLocateServerTest : public StateDirTest {
 protected:
  /* The host UUID is set before the session starts: it is kept once something asked for it. */
  void SetUp() override {
    StateDirTest::SetUp();
    ASSERT_TRUE(StandIn_WriteState("smbios", ""));
    ASSERT_TRUE(StandIn_WriteState("wmi/Win32_ComputerSystemProduct",
                                   std::string("UUID=") + kWmiUuid + "\n"));
    server_ = std::make_unique<SimulatedServer>("finder");
    server_->StartPinned();
    session_ = server_->LogIn("alice", "s3cret-Pa55", "finder");
    server_->ResetCalls();
  }
  void TearDown() override {
    session_.Reset();
    server_.reset();
    StateDirTest::TearDown();
  }

  std::string Located(const std::string &moRef, const std::string &biosUuid) {
    Ref<Qiv::VirtualMachine> vm;
    FindVmByMoRefOrUuid(session_, moRef, biosUuid, vm);
    return vm ? vm->GetMoRef()->GetId() : "";
  }

  std::unique_ptr<SimulatedServer> server_;
  Ref<HeskSdkClient::RpcConnection> session_;
};

TEST_F(VmLocateServerTest, FindsByReferenceAndFallsBackToTheBiosUuid) {
  struct Case {
    const char *moRef;
    const char *biosUuid;
    const char *found;
    int32_t uuidSearches;
  };
  const Case kCases[] = {
      {"vm-11", "42000000-0000-4000-8000-000000000011", "vm-11", 0},
      {"vm-11", "42000000-0000-4000-8000-000000000012", "vm-12", 1},
      // The reference's check is exact, the server's search ignores case.
      {"vm-21", "67452301-ab89-efcd-0123-456789abcdef", "vm-21", 1},
      {"vm-15", "42000000-0000-4000-8000-000000000014", "vm-14", 1},
      {"vm-999", "", "", 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.moRef) + " " + c.biosUuid);
    server_->ResetCalls();
    EXPECT_EQ(Located(c.moRef, c.biosUuid), c.found);
    EXPECT_EQ(server_->GetCallCount("FindByUuid"), c.uuidSearches);
  }
}

TEST_F(VmLocateServerTest, LocatesTheVirtualMachineOfTheHostsBiosUuid) {
  Ref<Qiv::VirtualMachine> vm;
  LocateSelfVm(session_, vm);
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->GetMoRef()->GetId(), "vm-21");
}

TEST_F(VmLocateServerTest, TheSessionLocatesItsOwnVirtualMachineOnce) {
  server_->ResetCalls();
  Ref<Qiv::VirtualMachine> first;
  Ref<Qiv::VirtualMachine> second;
  session_->GetSelfVm(first);
  const int32_t searches = server_->GetCallCount("FindByUuid");
  session_->GetSelfVm(second);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetMoRef()->GetId(), "vm-21");
  EXPECT_EQ(second, first);
  EXPECT_GT(searches, 0);
  EXPECT_EQ(server_->GetCallCount("FindByUuid"), searches);
}

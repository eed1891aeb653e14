/* Virtual machine specifiers, the filter registry and what each filter asks the server. */
#include "heskSdkClient/vmFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fakeInventory.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkTestSupport.h"

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::Search::CreateVmFilter;
using HeskSdkClient::Search::ParseVmSpecifier;
using HeskSdkClient::Search::VmFilter;
using Oskan::DataArray;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;

Ref<VmFilter> Filter(const std::string &specifier) {
  Ref<VmFilter> filter;
  CreateVmFilter(specifier, filter);
  return filter;
}

std::vector<std::string> Ids(const DataArray<MoRef> &refs) {
  std::vector<std::string> ids;
  for (const Ref<MoRef> &ref : refs) {
    ids.push_back(ref->GetId());
  }
  return ids;
}

TEST(VmSpecifier, SplitsAtTheFirstColonAndLowerCasesOnlyTheTypesAsciiLetters) {
  struct Case {
    std::string specifier;
    std::string type;
    std::string value;
  };
  const Case kCases[] = {
      {"MoRef:vm-7", "moref", "vm-7"},
      {"moref:VM-7", "moref", "VM-7"},
      {"name:a:b", "name", "a:b"},
      {"any", "any", ""},
      {"", "", ""},
      {":x", "", "x"},
      {"IpAddr:", "ipaddr", ""},
      {"\xc3\x84Uuid:X", "\xc3\x84uuid", "X"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    std::string type = "stale";
    std::string value = "stale";
    ParseVmSpecifier(c.specifier, type, value);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(value, c.value);
  }
}

TEST(VmSpecifier, MakesTheFilterOfItsTypeWithTheValueAsCriteria) {
  struct Case {
    std::string specifier;
    std::string typeName;  // "" when the specifier is refused
    std::string criteria;
  };
  const Case kCases[] = {
      {"MoRef:vm-7", "moref", "vm-7"},
      {"moref:vm-7", "moref", "vm-7"},
      {"MOREF:vm-7", "moref", "vm-7"},
      {"moref:VM-7", "moref", "VM-7"},
      {"any", "any", ""},
      {"name", "name", ""},
      {"name:a:b", "name", "a:b"},
      {"NO:x", "no", "x"},
      {"PowerState:on", "powerstate", "on"},
      {"IPADDR:backup.example", "ipaddr", "backup.example"},
      {"Uuid:4210", "uuid", "4210"},
      {"kvr:[ds1] vm/vm.kvr", "kvr", "[ds1] vm/vm.kvr"},
      {"host:x", "", ""},
      {"", "", ""},
      {" moref:vm-7", "", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    Ref<VmFilter> filter;
    if (c.typeName.empty()) {
      EXPECT_EQ(ThrownText([&] { CreateVmFilter(c.specifier, filter); }),
                "Invalid search specifier: " + c.specifier);
      EXPECT_FALSE(filter);
      continue;
    }
    CreateVmFilter(c.specifier, filter);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->GetTypeName(), c.typeName);
    EXPECT_EQ(filter->GetCriteria(), c.criteria);
    EXPECT_EQ(filter->GetSearchValue(), "");
  }
}

TEST(VmSpecifier, CriteriaAreCheckedAndBecomeTheSearchValue) {
  struct Case {
    std::string specifier;
    std::string searchValue;
    std::string error;  // "" when ParseCriteria succeeds
  };
  const Case kCases[] = {
      {"powerstate:ON", "on", ""},
      {"powerstate:Suspended", "suspended", ""},
      {"powerstate:off", "off", ""},
      {"powerstate:paused", "", "Invalid powerstate: paused"},
      {"powerstate:", "", "Invalid search criteria specification "},
      {"ipaddr:", "", "Invalid search criteria specification "},
      {"uuid:", "", "Invalid search criteria specification "},
      {"kvr:", "", "Invalid search criteria specification "},
      {"moref:", "", "Invalid search criteria specification "},
      {"ipaddr:localhost", "127.0.0.1", ""},
      {"ipaddr:10.1.2.3", "10.1.2.3", ""},
      {"ipaddr:" + kUnresolvable, "", "Could not resolve IP address for " + kUnresolvable},
      {"name:", "", ""},
      {"name:Web 01", "Web 01", ""},
      {"no:x", "x", ""},
      {"any", "", ""},
      {"uuid:4210ABCD", "4210ABCD", ""},
      {"moref:VM-7", "VM-7", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    Ref<VmFilter> filter = Filter(c.specifier);
    EXPECT_EQ(ThrownText([&] { filter->ParseCriteria(); }), c.error.empty() ? "<none>" : c.error);
    EXPECT_EQ(filter->GetSearchValue(), c.searchValue);
  }
}

class VmFilterTest : public FakeInventoryTest {
 protected:
  /* A filter of the specifier with its criteria parsed. */
  Ref<VmFilter> Parsed(const std::string &specifier) {
    Ref<VmFilter> filter = Filter(specifier);
    filter->ParseCriteria();
    return filter;
  }

  Ref<Qiv::VirtualMachine> Stub(const std::string &id) {
    return HeskSdkClient::Walker::MakeStubAs<Qiv::VirtualMachine>(session_, id);
  }

  /* FindAll's result ids; FindAll must return true. */
  std::vector<std::string> FindAll(const Ref<VmFilter> &filter, const Ref<MoRef> &datacenter) {
    DataArray<MoRef> found = {FakeInventory::Ref("VirtualMachine", "vm-stale")};
    EXPECT_TRUE(filter->FindAll(session_, datacenter, found));
    return Ids(found);
  }
};

TEST_F(VmFilterTest, WalkingFiltersLeaveTheSearchToTheWalk) {
  struct Case {
    std::string specifier;
    bool stop;
  };
  const Case kCases[] = {{"no", true}, {"any", false}, {"name:x", false}, {"powerstate:on", false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    Ref<VmFilter> filter = Parsed(c.specifier);
    DataArray<MoRef> found = {FakeInventory::Ref("VirtualMachine", "vm-kept")};
    Ref<MoRef> one = FakeInventory::Ref("VirtualMachine", "vm-kept");
    EXPECT_FALSE(filter->FindAll(session_, nullptr, found));
    EXPECT_FALSE(filter->FindOne(session_, nullptr, one));
    EXPECT_EQ(Ids(found), std::vector<std::string>{"vm-kept"});
    EXPECT_EQ(filter->StopAtFirstMatch(), c.stop);
    EXPECT_EQ(filter->GetWalkPasses(), 1);
  }
  EXPECT_EQ(inventory_->CallCount(), 0u);
}

TEST_F(VmFilterTest, AnyAndNoJudgeWithoutAServerCall) {
  EXPECT_TRUE(Parsed("any")->Match(Stub("vm-1")));
  EXPECT_FALSE(Parsed("no")->Match(Stub("vm-1")));
  EXPECT_EQ(inventory_->CallCount(), 0u);
}

TEST_F(VmFilterTest, NameMatchesTheInventoryNameByteForByte) {
  inventory_->VirtualMachine({.id = "vm-1", .name = "Web01"});
  inventory_->VirtualMachine({.id = "vm-2", .name = ""});
  struct Case {
    const char *specifier;
    const char *vm;
    bool match;
  };
  const Case kCases[] = {
      {"name:Web01", "vm-1", true}, {"name:web01", "vm-1", false}, {"name:Web0", "vm-1", false},
      {"name", "vm-2", true},       {"name:", "vm-1", false},      {"NAME:Web01", "vm-1", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.specifier) + " " + c.vm);
    inventory_->ClearCalls();
    EXPECT_EQ(Parsed(c.specifier)->Match(Stub(c.vm)), c.match);
    EXPECT_EQ(inventory_->Trace(), std::vector<std::string>{std::string(c.vm) + ".name"});
  }
}

TEST_F(VmFilterTest, PowerStateMatchesTheRuntimeState) {
  struct Case {
    const char *criteria;
    const char *state;
    bool match;
  };
  const Case kCases[] = {
      {"ON", "poweredOn", true},        {"on", "poweredOff", false},
      {"off", "poweredOff", true},      {"off", "suspended", false},
      {"suspended", "suspended", true}, {"Suspended", "poweredOn", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.criteria) + " " + c.state);
    inventory_->VirtualMachine({.id = "vm-1", .powerState = c.state});
    inventory_->ClearCalls();
    EXPECT_EQ(Parsed(std::string("powerstate:") + c.criteria)->Match(Stub("vm-1")), c.match);
    EXPECT_EQ(inventory_->Trace(), std::vector<std::string>{"vm-1.runtime"});
  }
}

TEST_F(VmFilterTest, APowerStateTheApiDoesNotHaveFailsTheMatchWithAMessage) {
  struct Case {
    const char *name;
    Value runtime;
    std::string error;
  };
  const Case kCases[] = {
      {"unknown state", Value(FakeObject("VirtualMachineRuntimeInfo", {{"powerState", "paused"}})),
       "Encountered virtual machine with an unknown power state:vm-1 (paused)"},
      {"no state", Value(FakeObject("VirtualMachineRuntimeInfo", {})),
       "Encountered virtual machine with an unknown power state:vm-1 ()"},
      {"no runtime", Value(), "Encountered virtual machine without runtime info:vm-1"},
  };
  Ref<VmFilter> filter = Parsed("powerstate:on");
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    inventory_->Property("vm-1", "runtime", c.runtime);
    EXPECT_EQ(ThrownText([&] { filter->Match(Stub("vm-1")); }), c.error);
  }
}

TEST_F(VmFilterTest, SearchIndexFiltersAskTheIndexAndNeverWalk) {
  inventory_->Search("FindAllByIp", {"vm-1"});
  inventory_->Search("FindByUuid", {"vm-1"});
  inventory_->Search("FindAllByUuid", {"vm-1"});
  inventory_->Search("FindByDatastorePath", {"vm-1"});
  inventory_->VirtualMachine({.id = "vm-1"});
  const Ref<MoRef> datacenter = FakeInventory::Ref("Datacenter", "datacenter-1");
  struct Case {
    const char *specifier;
    std::vector<std::string> calls;
  };
  const Case kCases[] = {
      {"ipaddr:10.0.0.5", {"ServiceInstance.RetrieveServiceContent", "SearchIndex.FindAllByIp"}},
      {"uuid:4210",
       {"ServiceInstance.RetrieveServiceContent", "SearchIndex.FindByUuid",
        "SearchIndex.FindAllByUuid"}},
      {"kvr:[ds1] vm-1/vm-1.kvr",
       {"ServiceInstance.RetrieveServiceContent", "SearchIndex.FindByDatastorePath"}},
      {"moref:vm-1", {"ServiceInstance.RetrieveServiceContent", "vm-1.config"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    inventory_->ClearCalls();
    LogRecorder log;
    Ref<VmFilter> filter = Parsed(c.specifier);
    EXPECT_EQ(FindAll(filter, datacenter), std::vector<std::string>{"vm-1"});
    EXPECT_EQ(inventory_->Trace(), c.calls);
    EXPECT_EQ(CountLines(log, "fakeSession|16|Performing SearchIndex find."), 1);
    EXPECT_TRUE(filter->StopAtFirstMatch());
    EXPECT_EQ(filter->GetWalkPasses(), 0);
  }
}

TEST_F(VmFilterTest, SearchesAskForVirtualMachinesByBiosUuidWithinTheDatacenterGiven) {
  inventory_->Search("FindAllByIp", {"vm-1", "vm-2"});
  inventory_->Search("FindByUuid", {"vm-1"});
  inventory_->Search("FindAllByUuid", {"vm-1", "vm-2"});
  const Ref<MoRef> datacenter = FakeInventory::Ref("Datacenter", "datacenter-1");
  for (const Ref<MoRef> &scope : {Ref<MoRef>(), datacenter}) {
    SCOPED_TRACE(scope ? "datacenter" : "whole inventory");
    EXPECT_EQ(FindAll(Parsed("ipaddr:localhost"), scope),
              (std::vector<std::string>{"vm-1", "vm-2"}));
    EXPECT_EQ(inventory_->LastParam("FindAllByIp", "ip").AsString(), "127.0.0.1");
    EXPECT_TRUE(inventory_->LastParam("FindAllByIp", "vmSearch").AsBool());
    EXPECT_EQ(FindAll(Parsed("uuid:4210-aa"), scope), (std::vector<std::string>{"vm-1", "vm-2"}));
    for (const char *method : {"FindAllByIp", "FindByUuid", "FindAllByUuid"}) {
      SCOPED_TRACE(method);
      Value param = inventory_->LastParam(method, "datacenter");
      EXPECT_EQ(param.IsSet(), bool(scope));
      if (scope) {
        EXPECT_EQ(param.AsMoRef()->GetId(), "datacenter-1");
      }
    }
    for (const char *method : {"FindByUuid", "FindAllByUuid"}) {
      SCOPED_TRACE(method);
      EXPECT_EQ(inventory_->LastParam(method, "uuid").AsString(), "4210-aa");
      EXPECT_TRUE(inventory_->LastParam(method, "vmSearch").AsBool());
      EXPECT_FALSE(inventory_->LastParam(method, "instanceUuid").AsBool());
    }
  }
}

TEST_F(VmFilterTest, AUuidNoVirtualMachineHasIsFoundEmptyWithoutTheFindAllSearch) {
  inventory_->Search("FindByUuid", {});
  EXPECT_EQ(FindAll(Parsed("uuid:4210"), nullptr), std::vector<std::string>{});
  EXPECT_EQ(inventory_->Count("FindAllByUuid"), 0);
}

/*
 * A server fault of the "ipaddr" and "uuid" searches means nothing found; a failure to reach the
 * server or to read its answer is no answer and goes to the caller.
 */
TEST_F(VmFilterTest, IpAndUuidSearchesFindNothingOnAFaultButPassOnAFailureToReachTheServer) {
  struct Case {
    const char *specifier;
    const char *failing;
  };
  const Case kCases[] = {
      {"ipaddr:localhost", "FindAllByIp"},
      {"uuid:4210", "FindByUuid"},
      {"uuid:4210", "FindAllByUuid"},
  };
  for (const Case &c : kCases) {
    for (bool reached : {true, false}) {
      SCOPED_TRACE(std::string(c.failing) + (reached ? " fault" : " lost connection"));
      inventory_->Search("FindAllByIp", {"vm-1"});
      inventory_->Search("FindByUuid", {"vm-1"});
      inventory_->Search("FindAllByUuid", {"vm-1"});
      inventory_->On(FakeInventory::kSearchIndex, c.failing,
                     [reached](const Oskan::Params &) -> Value {
                       if (reached) {
                         Oskan::ThrowFault(Oskan::Fault::InvalidArgument, "bad argument");
                       }
                       throw Tandrel::Exception("Connection reset by peer");
                     });
      Ref<VmFilter> filter = Parsed(c.specifier);
      DataArray<MoRef> found = {FakeInventory::Ref("VirtualMachine", "vm-stale")};
      try {
        EXPECT_TRUE(filter->FindAll(session_, nullptr, found));
        EXPECT_TRUE(reached) << "no exception";
        EXPECT_EQ(Ids(found), std::vector<std::string>{});
      } catch (const Tandrel::Exception &e) {
        EXPECT_FALSE(reached) << e.GetMessage();
        EXPECT_EQ(e.GetMessage(), "Connection reset by peer");
      }
    }
  }
}

TEST_F(VmFilterTest, OtherSearchesPassServerFaultsOn) {
  inventory_->Fault(FakeInventory::kSearchIndex, "FindByDatastorePath",
                    Qiv::Fault::InvalidDatastore, "no such datastore");
  inventory_->Fault("vm-1", "config", Qiv::Fault::NoPermission, "no access");
  for (const char *specifier : {"kvr:[ds9] a/a.kvr", "moref:vm-1"}) {
    SCOPED_TRACE(specifier);
    Ref<VmFilter> filter = Parsed(specifier);
    DataArray<MoRef> found;
    EXPECT_THROW(filter->FindAll(session_, FakeInventory::Ref("Datacenter", "datacenter-1"), found),
                 Oskan::MethodFaultException);
  }
}

TEST_F(VmFilterTest, AMoRefIsCheckedByReadingItsConfiguration) {
  inventory_->VirtualMachine({.id = "vm-7"});
  struct Case {
    const char *value;
    std::vector<std::string> found;
    const char *line;
  };
  const Case kCases[] = {
      {"vm-7", {"vm-7"}, "fakeSession|16|MoRef vm-7 is a valid virtual machine."},
      {"vm-404", {}, "fakeSession|16|MoRef vm-404 is not a valid virtual machine MoRef."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.value);
    LogRecorder log;
    inventory_->ClearCalls();
    EXPECT_EQ(FindAll(Parsed(std::string("moref:") + c.value), nullptr), c.found);
    EXPECT_EQ(CountLines(log, c.line), 1);
    EXPECT_EQ(inventory_->Trace({"config"}),
              std::vector<std::string>{std::string(c.value) + ".config"});
  }
}

TEST_F(VmFilterTest, FindOneGivesTheSingleResultOrNone) {
  inventory_->VirtualMachine({.id = "vm-7"});
  inventory_->Search("FindByIp", {"vm-7"});
  inventory_->Search("FindByUuid", {});
  struct Case {
    const char *specifier;
    const char *found;  // "" for none
  };
  const Case kCases[] = {
      {"moref:vm-7", "vm-7"},
      {"moref:vm-404", ""},
      {"ipaddr:localhost", "vm-7"},
      {"uuid:4210", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.specifier);
    Ref<MoRef> one = FakeInventory::Ref("VirtualMachine", "vm-stale");
    EXPECT_TRUE(Parsed(c.specifier)->FindOne(session_, nullptr, one));
    EXPECT_EQ(one ? one->GetId() : "", c.found);
  }
}

TEST_F(VmFilterTest, KvrWithoutADatacenterTriesEachInWalkOrderUntilOneKnowsThePath) {
  inventory_->Folder(FakeInventory::kRootFolder, {"fold-f1", "datacenter-3"});
  inventory_->Folder("fold-f1", {"datacenter-1", "datacenter-2"});
  for (const char *id : {"datacenter-1", "datacenter-2", "datacenter-3"}) {
    inventory_->Datacenter(id, "", "");
  }
  struct Case {
    const char *answering;  // the datacenter that knows the path; "" for none
    std::vector<std::string> asked;
    std::vector<std::string> found;
  };
  const Case kCases[] = {
      {"datacenter-2", {"datacenter-1", "datacenter-2"}, {"vm-5"}},
      {"datacenter-1", {"datacenter-1"}, {"vm-5"}},
      {"", {"datacenter-1", "datacenter-2", "datacenter-3"}, {}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.answering);
    std::vector<std::string> asked;
    std::string answering = c.answering;
    inventory_->On(FakeInventory::kSearchIndex, "FindByDatastorePath",
                   [&asked, answering](const Oskan::Params &params) {
                     EXPECT_EQ(params[1].second.AsString(), "[ds1] web/web.kvr");
                     asked.push_back(params[0].second.AsMoRef()->GetId());
                     return asked.back() == answering
                                ? Value(FakeInventory::Ref("VirtualMachine", "vm-5"))
                                : Value();
                   });
    EXPECT_EQ(FindAll(Parsed("kvr:[ds1] web/web.kvr"), nullptr), c.found);
    EXPECT_EQ(asked, c.asked);
  }
}

TEST_F(VmFilterTest, ASearchIndexOfAnotherTypeIsATypeMismatch) {
  inventory_->On("ServiceInstance", "RetrieveServiceContent", [](const Oskan::Params &) {
    return Value(
        FakeObject("ServiceContent", {{"searchIndex", FakeInventory::Ref("Folder", "x")}}));
  });
  DataArray<MoRef> found;
  EXPECT_THROW(Parsed("uuid:4210")->FindAll(session_, nullptr, found),
               Tandrel::TypeMismatchException);
}

TEST_F(VmFilterTest, ASearchIndexFiltersMatchIsNeverCalled) {
  Ref<VmFilter> filter = Parsed("uuid:4210");
  EXPECT_DEATH(filter->Match(Stub("vm-1")), "NOT_REACHED lib/heskSdkClient/vmFilter:");
}

TEST_F(VmFilterTest, AFilterCanBeSearchedWithAgain) {
  inventory_->VirtualMachine({.id = "vm-7"});
  Ref<VmFilter> filter = Parsed("moref:vm-7");
  EXPECT_EQ(FindAll(filter, nullptr), std::vector<std::string>{"vm-7"});
  filter->ParseCriteria();
  EXPECT_EQ(FindAll(filter, nullptr), std::vector<std::string>{"vm-7"});
}

}  // namespace

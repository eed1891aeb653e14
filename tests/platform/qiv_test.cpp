#include "qiv/qiv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Oskan::DataObject;
using Oskan::Value;
using Tandrel::MakeRef;
using Tandrel::Ref;

/* Records each call and answers with a fixed value. */
class RecordingAdapter : public Tandrel::ObjectImpl, public virtual Oskan::StubAdapter {
 public:
  std::string GetServerIdentity() const override { return "mgmt:443"; }
  const Oskan::Version &GetVersion() const override {
    return *Oskan::FindVersionByNuskName("qiv.version.version11");
  }
  Value Invoke(const Oskan::MoRef &self, const std::string &method,
               const Oskan::Params &params) override {
    thisType = self.GetType().GetName();
    this->method = method;
    names.clear();
    for (const auto &[name, value] : params) {
      if (value.IsSet()) {
        names.push_back(name);
      }
    }
    this->params = params;
    return answer;
  }
  void Close() override {}

  std::string thisType;
  std::string method;
  std::vector<std::string> names;
  Oskan::Params params;
  Value answer;
};

class QivTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Qiv::InitTypes();
    adapter_ = MakeRef<RecordingAdapter>();
  }

  template <typename T>
  Ref<T> Stub(const char *id) {
    Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType<T>(), id, "mgmt:443");
    return Oskan::NarrowStub<T>(ref->GetType().CreateStub(ref, adapter_));
  }

  Ref<RecordingAdapter> adapter_;
};

TEST_F(QivTest, WireNamesFindTheStubClasses) {
  struct Case {
    const char *wireName;
    const Oskan::ManagedType *type;
  };
  const Case kCases[] = {
      {"ServiceInstance", &Qiv::ServiceInstance::kType},
      {"SessionManager", &Qiv::SessionManager::kType},
      {"Task", &Qiv::Task::kType},
      {"VirtualMachine", &Qiv::VirtualMachine::kType},
      {"VirtualMachineSnapshot", &Qiv::Vm::Snapshot::kType},
      {"Folder", &Qiv::Folder::kType},
      {"Datacenter", &Qiv::Datacenter::kType},
      {"ComputeResource", &Qiv::ComputeResource::kType},
      {"ResourcePool", &Qiv::ResourcePool::kType},
      {"SearchIndex", &Qiv::SearchIndex::kType},
      {"Datastore", &Qiv::Datastore::kType},
      {"NfcService", &Qiv::NfcService::kType},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.wireName);
    EXPECT_EQ(&Oskan::GetMoType(c.wireName), c.type);
    EXPECT_STREQ(c.type->GetName(), c.wireName);
  }
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Oskan::GetMoType("VirtualMachineSnapshot"), "s", "");
  Ref<Oskan::ManagedObject> stub = ref->GetType().CreateStub(ref, adapter_);
  EXPECT_NE(Oskan::NarrowStub<Qiv::Vm::Snapshot>(stub), nullptr);
  EXPECT_THROW(Oskan::NarrowStub<Qiv::VirtualMachine>(stub), Tandrel::TypeMismatchException);
}

TEST_F(QivTest, FaultAndDataTypesAreRegisteredWithTheirParents) {
  struct Case {
    const char *name;
    const Oskan::Type *type;
    const Oskan::Type *base;
  };
  const Case kCases[] = {
      {"QivFault", &Qiv::Fault::QivFault, &Oskan::Fault::MethodFault},
      {"FileNotFound", &Qiv::Fault::FileNotFound, &Qiv::Fault::FileFault},
      {"InvalidLogin", &Qiv::Fault::InvalidLogin, &Qiv::Fault::QivFault},
      {"SSPIChallenge", &Qiv::Fault::SSPIChallenge, &Qiv::Fault::QivFault},
      {"NotSupportedHost", &Qiv::Fault::NotSupportedHost, &Oskan::Fault::MethodFault},
      {"HttpFault", &Qiv::Fault::HttpFault, &Oskan::kDataObjectType},
      {"AlreadyExists", &Qiv::Fault::AlreadyExists, &Qiv::Fault::QivFault},
      {"ConcurrentAccess", &Qiv::Fault::ConcurrentAccess, &Qiv::Fault::QivFault},
      {"ManagedObjectNotFound", &Oskan::Fault::ManagedObjectNotFound, &Oskan::Fault::MethodFault},
      {"SystemError", &Oskan::Fault::SystemError, &Oskan::Fault::MethodFault},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Oskan::FindType(c.name), c.type);
    EXPECT_TRUE(c.type->IsA(*c.base));
  }
  EXPECT_FALSE(Qiv::Fault::FileFault.IsA(Qiv::Fault::FileNotFound));
  for (const char *name : {"ServiceContent", "AboutInfo", "UserSession", "TaskInfo", "NfcTicket"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(Oskan::FindType(name), nullptr);
    EXPECT_TRUE(Oskan::FindType(name)->IsA(Oskan::kDataObjectType));
    EXPECT_FALSE(Oskan::FindType(name)->IsA(Oskan::Fault::MethodFault));
  }
}

TEST_F(QivTest, InitTypesRacesSafely) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; i++) {
    threads.emplace_back([] { Qiv::InitTypes(); });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  EXPECT_EQ(&Oskan::GetMoType("Task"), &Qiv::Task::kType);
}

TEST_F(QivTest, EachStubMethodIsOneCallWithTheWireNames) {
  auto sm = Stub<Qiv::SessionManager>("SessionManager");
  auto vm = Stub<Qiv::VirtualMachine>("vm-1");
  auto snapshot = Stub<Qiv::Vm::Snapshot>("snapshot-1");
  auto task = Stub<Qiv::Task>("task-1");
  auto search = Stub<Qiv::SearchIndex>("SearchIndex");
  auto si = Stub<Qiv::ServiceInstance>("ServiceInstance");
  auto nfc = Stub<Qiv::NfcService>("NfcService");
  Ref<Oskan::MoRef> vmRef = vm->GetMoRef();
  Ref<Oskan::MoRef> dc = Oskan::MakeMoRef(Qiv::Datacenter::kType, "dc-1", "mgmt:443");
  Ref<DataObject> object = MakeRef<DataObject>(Oskan::kDataObjectType);
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Qiv::Task::kType, "task-2", "mgmt:443");
  using Names = std::vector<std::string>;
  struct Case {
    const char *thisType;
    std::function<void()> call;
    Value answer;
    const char *method;
    Names names;
  };
  const Case kCases[] = {
      {"ServiceInstance",
       [&] { si->RetrieveContent(); },
       Value(object),
       "RetrieveServiceContent",
       {}},
      {"SessionManager",
       [&] { sm->Login("u", "p", std::nullopt); },
       Value(object),
       "Login",
       {"userName", "password"}},
      {"SessionManager",
       [&] { sm->Login("u", "p", "de_DE"); },
       Value(object),
       "Login",
       {"userName", "password", "locale"}},
      {"SessionManager",
       [&] { sm->LoginBySSPI("dG9r", std::nullopt); },
       Value(object),
       "LoginBySSPI",
       {"base64Token"}},
      {"SessionManager",
       [&] { sm->LoginExtension("ext", "en", std::nullopt); },
       Value(object),
       "LoginExtension",
       {"extensionKey", "locale"}},
      {"SessionManager",
       [&] { sm->LoginExtension("ext", std::nullopt, "cred"); },
       Value(object),
       "LoginExtension",
       {"extensionKey", "credential"}},
      {"SessionManager",
       [&] { sm->ImpersonateUser("bob", "en"); },
       Value(object),
       "ImpersonateUser",
       {"userName", "locale"}},
      {"SessionManager",
       [&] { EXPECT_TRUE(sm->SessionIsActive("id", "bob")); },
       Value(true),
       "SessionIsActive",
       {"sessionID", "userName"}},
      {"SessionManager", [&] { sm->Logout(); }, Value(), "Logout", {}},
      {"Task", [&] { task->CancelTask(); }, Value(), "CancelTask", {}},
      {"VirtualMachine",
       [&] { EXPECT_EQ(vm->CreateSnapshot("s1", std::nullopt, false, true), ref); },
       Value(ref),
       "CreateSnapshotTask",
       {"name", "memory", "quiesce"}},
      {"VirtualMachine",
       [&] { vm->CreateSnapshot("s1", "why", true, false); },
       Value(ref),
       "CreateSnapshotTask",
       {"name", "description", "memory", "quiesce"}},
      {"VirtualMachineSnapshot",
       [&] { snapshot->RemoveSnapshot(true, std::nullopt); },
       Value(ref),
       "RemoveSnapshotTask",
       {"removeChildren"}},
      {"VirtualMachineSnapshot",
       [&] { snapshot->RemoveSnapshot(false, true); },
       Value(ref),
       "RemoveSnapshotTask",
       {"removeChildren", "consolidate"}},
      {"SearchIndex",
       [&] { EXPECT_EQ(search->FindByUuid(nullptr, "u", true, std::nullopt), ref); },
       Value(ref),
       "FindByUuid",
       {"uuid", "vmSearch"}},
      {"SearchIndex",
       [&] { search->FindByUuid(dc, "u", true, false); },
       Value(),
       "FindByUuid",
       {"datacenter", "uuid", "vmSearch", "instanceUuid"}},
      {"SearchIndex",
       [&] { EXPECT_EQ(search->FindAllByUuid(dc, "u", false, true).size(), 2u); },
       Value(std::vector<Value>{Value(ref), Value(ref)}),
       "FindAllByUuid",
       {"datacenter", "uuid", "vmSearch", "instanceUuid"}},
      {"SearchIndex",
       [&] { EXPECT_EQ(search->FindByIp(nullptr, "10.0.0.1", true), nullptr); },
       Value(),
       "FindByIp",
       {"ip", "vmSearch"}},
      {"SearchIndex",
       [&] { EXPECT_TRUE(search->FindAllByIp(dc, "10.0.0.1", true).empty()); },
       Value(),
       "FindAllByIp",
       {"datacenter", "ip", "vmSearch"}},
      {"SearchIndex",
       [&] { search->FindByDatastorePath(dc, "[ds] vm/vm.kvr"); },
       Value(ref),
       "FindByDatastorePath",
       {"datacenter", "path"}},
      {"NfcService",
       [&] { EXPECT_EQ(nfc->GetVmFileTicket(vmRef, 2000, std::nullopt), object); },
       Value(object),
       "GetVmFileTicket",
       {"vm", "diskKey"}},
      {"NfcService",
       [&] { nfc->GetVmFileTicket(vmRef, 2001, "host1"); },
       Value(object),
       "GetVmFileTicket",
       {"vm", "diskKey", "hostName"}},
      {"NfcService",
       [&] { EXPECT_EQ(nfc->GetVmTicket(vmRef, std::nullopt), object); },
       Value(object),
       "GetVmTicket",
       {"vm"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + ::testing::PrintToString(c.names));
    adapter_->answer = c.answer;
    adapter_->method.clear();
    c.call();
    EXPECT_EQ(adapter_->thisType, c.thisType);
    EXPECT_EQ(adapter_->method, c.method);
    EXPECT_EQ(adapter_->names, c.names);
  }
  /* Values travel as given. */
  adapter_->answer = Value();
  search->FindByUuid(dc, "4211-abcd", false, std::nullopt);
  EXPECT_EQ(adapter_->params[0].second.AsMoRef(), dc);
  EXPECT_EQ(adapter_->params[1].second.AsString(), "4211-abcd");
  EXPECT_FALSE(adapter_->params[2].second.AsBool());
  adapter_->answer = Value(object);
  nfc->GetVmFileTicket(vmRef, 2003, std::nullopt);
  EXPECT_EQ(adapter_->params[0].second.AsMoRef(), vmRef);
  EXPECT_EQ(adapter_->params[1].second.GetKind(), Value::Kind::kInt);
  EXPECT_EQ(adapter_->params[1].second.AsInt(), 2003);
}

TEST_F(QivTest, PropertyGettersReadTheirPropertyAndGiveNullWhenUnset) {
  Ref<DataObject> object = MakeRef<DataObject>(Oskan::kDataObjectType);
  Ref<Oskan::MoRef> ref = Oskan::MakeMoRef(Qiv::Folder::kType, "fold-v1", "mgmt:443");
  auto vm = Stub<Qiv::VirtualMachine>("vm-1");
  auto snapshot = Stub<Qiv::Vm::Snapshot>("snapshot-1");
  auto task = Stub<Qiv::Task>("task-1");
  auto folder = Stub<Qiv::Folder>("fold-d1");
  auto dc = Stub<Qiv::Datacenter>("dc-1");
  auto cr = Stub<Qiv::ComputeResource>("farm-c1");
  auto pool = Stub<Qiv::ResourcePool>("pool-1");
  auto ds = Stub<Qiv::Datastore>("datastore-1");
  /* Each getter: call it with the answer set (true when it gave a value) or unset. */
  using Getter = std::function<bool()>;
  struct Case {
    const char *property;
    Getter get;
    Value answer;
  };
  const Case kCases[] = {
      {"config", [&] { return vm->GetConfig() != nullptr; }, Value(object)},
      {"fileMap", [&] { return vm->GetFileMap() != nullptr; }, Value(object)},
      {"summary", [&] { return vm->GetSummary() != nullptr; }, Value(object)},
      {"snapshot", [&] { return vm->GetSnapshot() != nullptr; }, Value(object)},
      {"runtime", [&] { return vm->GetRuntime() != nullptr; }, Value(object)},
      {"config", [&] { return snapshot->GetConfig() != nullptr; }, Value(object)},
      {"info", [&] { return task->GetInfo() != nullptr; }, Value(object)},
      {"summary", [&] { return ds->GetSummary() != nullptr; }, Value(object)},
      {"vmFolder", [&] { return dc->GetVmFolder() != nullptr; }, Value(ref)},
      {"hostFolder", [&] { return dc->GetHostFolder() != nullptr; }, Value(ref)},
      {"resourcePool", [&] { return cr->GetResourcePool() != nullptr; }, Value(ref)},
      {"childEntity", [&] { return folder->GetChildEntity().size() == 1; },
       Value(std::vector<Value>{Value(ref)})},
      {"resourcePool", [&] { return pool->GetResourcePool().size() == 1; },
       Value(std::vector<Value>{Value(ref)})},
      {"vm", [&] { return pool->GetVm().size() == 1; }, Value(std::vector<Value>{Value(ref)})},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.property);
    adapter_->answer = c.answer;
    EXPECT_TRUE(c.get());
    EXPECT_EQ(adapter_->method, "RetrieveProperty");
    ASSERT_EQ(adapter_->params.size(), 1u);
    EXPECT_EQ(adapter_->params[0].second.AsString(), c.property);
    adapter_->answer = Value();
    EXPECT_FALSE(c.get());
    /* A value of another kind is an error, not a silent null. */
    adapter_->answer = Value("wrong kind");
    EXPECT_THROW(c.get(), Tandrel::Exception);
  }
  adapter_->answer = Value("vm one");
  EXPECT_EQ(vm->GetName(), "vm one");
  EXPECT_EQ(adapter_->params[0].second.AsString(), "name");
  adapter_->answer = Value(std::vector<Value>{Value(ref), Value("not a reference")});
  EXPECT_THROW(folder->GetChildEntity(), Tandrel::Exception);
}

TEST_F(QivTest, MissingRequiredResultsThrow) {
  auto sm = Stub<Qiv::SessionManager>("SessionManager");
  auto vm = Stub<Qiv::VirtualMachine>("vm-1");
  adapter_->answer = Value();
  EXPECT_THROW(sm->Login("u", "p", std::nullopt), Tandrel::Exception);
  EXPECT_THROW(vm->CreateSnapshot("s", std::nullopt, false, false), Tandrel::Exception);
  EXPECT_THROW(sm->SessionIsActive("id", "u"), Tandrel::Exception);
  EXPECT_THROW(vm->GetName(), Tandrel::Exception);
}

TEST_F(QivTest, TaskStateMapsTheStateText) {
  struct Case {
    Value state;
    int32_t expected;
  };
  const Case kCases[] = {
      {Value("queued"), Qiv::kTaskQueued},      {Value("running"), Qiv::kTaskRunning},
      {Value("success"), Qiv::kTaskSuccess},    {Value("error"), Qiv::kTaskError},
      {Value("Success"), Qiv::kTaskStateUnset}, {Value("paused"), Qiv::kTaskStateUnset},
      {Value(), Qiv::kTaskStateUnset},          {Value(int32_t{2}), Qiv::kTaskStateUnset},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.state.IsSet() && c.state.GetKind() == Value::Kind::kString ? c.state.AsString()
                                                                              : "not a text");
    DataObject info(*Oskan::FindType("TaskInfo"));
    info.Set("state", c.state);
    EXPECT_EQ(Qiv::GetTaskState(info), c.expected);
  }
}

}  // namespace

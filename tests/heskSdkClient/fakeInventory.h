/*
 * An in-memory management server behind a stub adapter for tests of the inventory walker, the
 * virtual machine filters, the finder and the locate functions: objects by id, their properties,
 * and method handlers by object id and method name. Every call is recorded in order.
 *
 * A property read of a known object without that property answers unset, as the server does; a
 * call on an unknown id answers the fault ManagedObjectNotFound; a method without a handler
 * throws, so that a test sees an unexpected call as a failure.
 */
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "heskSdkClient/fakeStubAdapter.h"
#include "heskSdkClient/folderWalker.h"
#include "heskSdkClient/heskSdkException.h"
#include "heskSdkTestSupport.h"
#include "oskan/oskan.h"
#include "qiv/qiv.h"
#include "tandrel/tandrel.h"

class FakeInventory : public Tandrel::ObjectImpl, public virtual Oskan::StubAdapter {
 public:
  using Handler = std::function<Oskan::Value(const Oskan::Params &)>;

  struct Call {
    std::string id;
    std::string name;  // the method, or the property RetrieveProperty read
    Oskan::Params params;
  };

  static constexpr const char *kServerIdentity = "mgmt.example:443";
  static constexpr const char *kRootFolder = "fold-d1";
  static constexpr const char *kSearchIndex = "SearchIndex";

  FakeInventory() {
    Object("ServiceInstance");
    Object(kSearchIndex);
    Object(kRootFolder);
    On("ServiceInstance", "RetrieveServiceContent", [](const Oskan::Params &) {
      return Oskan::Value(
          FakeObject("ServiceContent", {{"rootFolder", Ref("Folder", kRootFolder)},
                                        {"searchIndex", Ref("SearchIndex", kSearchIndex)}}));
    });
  }

  static Tandrel::Ref<Oskan::MoRef> Ref(const char *type, const std::string &id) {
    return Oskan::MakeMoRef(Oskan::GetMoType(type), id, kServerIdentity);
  }

  /* A reference value of each id, with the type by the id's prefix (see TypeOf). */
  static Oskan::Value Refs(const std::vector<std::string> &ids) {
    std::vector<Oskan::Value> items;
    for (const std::string &id : ids) {
      items.emplace_back(Ref(TypeOf(id), id));
    }
    return Oskan::Value(std::move(items));
  }

  /*
   * The managed type an id names in these tests: "fold-" folders, "datacenter-", "farm-"
   * compute resources, "pool-" pools, "vm-" virtual machines, "host-" hosts.
   */
  static const char *TypeOf(const std::string &id) {
    const std::pair<const char *, const char *> kPrefixes[] = {
        {"fold-", "Folder"},       {"datacenter-", "Datacenter"}, {"farm-", "ComputeResource"},
        {"pool-", "ResourcePool"}, {"vm-", "VirtualMachine"},     {"host-", "HostSystem"},
    };
    for (const auto &[prefix, type] : kPrefixes) {
      if (id.starts_with(prefix)) {
        return type;
      }
    }
    return "ManagedEntity";
  }

  void Object(const std::string &id) {
    std::lock_guard<std::mutex> hold(mutex_);
    objects_.insert(id);
  }

  void Property(const std::string &id, const std::string &name, Oskan::Value value) {
    On(id, name, [value](const Oskan::Params &) { return value; });
  }

  /* `name` is a method, or a property name for RetrieveProperty. */
  void On(const std::string &id, const std::string &name, Handler handler) {
    std::lock_guard<std::mutex> hold(mutex_);
    objects_.insert(id);
    handlers_[{id, name}] = std::move(handler);
  }

  void Fault(const std::string &id, const std::string &name, const Oskan::Type &type,
             const std::string &message) {
    On(id, name, [&type, message](const Oskan::Params &) -> Oskan::Value {
      Oskan::ThrowFault(type, message);
    });
  }

  /* ---- The inventory's containers and virtual machines. */

  void Folder(const std::string &id, const std::vector<std::string> &children) {
    Property(id, "childEntity", Refs(children));
  }

  void Datacenter(const std::string &id, const std::string &vmFolder,
                  const std::string &hostFolder) {
    Object(id);
    if (!vmFolder.empty()) {
      Property(id, "vmFolder", Oskan::Value(Ref("Folder", vmFolder)));
    }
    if (!hostFolder.empty()) {
      Property(id, "hostFolder", Oskan::Value(Ref("Folder", hostFolder)));
    }
  }

  void ComputeResource(const std::string &id, const std::string &rootPool) {
    Object(id);
    if (!rootPool.empty()) {
      Property(id, "resourcePool", Oskan::Value(Ref("ResourcePool", rootPool)));
    }
  }

  void Pool(const std::string &id, const std::vector<std::string> &vms,
            const std::vector<std::string> &childPools) {
    Property(id, "vm", Refs(vms));
    Property(id, "resourcePool", Refs(childPools));
  }

  struct Vm {
    std::string id = {};
    std::string name = {};
    std::string biosUuid = {};
    std::string powerState = "poweredOn";
    std::string instanceUuid = {};
    std::vector<std::string> ftInstanceUuids = {};  // the pair's, primary first; empty: no pair
  };

  void VirtualMachine(const Vm &vm) {
    Property(vm.id, "name", Oskan::Value(vm.name));
    Property(vm.id, "config",
             Oskan::Value(FakeObject("VirtualMachineConfigInfo",
                                     {{"uuid", vm.biosUuid}, {"name", vm.name}})));
    Property(
        vm.id, "runtime",
        Oskan::Value(FakeObject("VirtualMachineRuntimeInfo", {{"powerState", vm.powerState}})));
    Oskan::Params summaryConfig = {{"instanceUuid", vm.instanceUuid}};
    if (!vm.ftInstanceUuids.empty()) {
      std::vector<Oskan::Value> uuids(vm.ftInstanceUuids.begin(), vm.ftInstanceUuids.end());
      summaryConfig.emplace_back(
          "ftInfo", FakeObject("FaultToleranceConfigInfo", {{"instanceUuids", uuids}}));
    }
    Property(vm.id, "summary",
             Oskan::Value(FakeObject(
                 "VirtualMachineSummary",
                 {{"config", FakeObject("VirtualMachineConfigSummary", summaryConfig)}})));
  }

  /* A search index method answering the given ids (an empty list answers unset). */
  void Search(const std::string &method, const std::vector<std::string> &ids) {
    const bool all = method.find("All") != std::string::npos;
    On(kSearchIndex, method, [ids, all](const Oskan::Params &) {
      if (all) {
        return Refs(ids);
      }
      return ids.empty() ? Oskan::Value() : Oskan::Value(Ref(TypeOf(ids.front()), ids.front()));
    });
  }

  /* ---- What was called. */

  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }

  /* "id.name" of each call in order, for the calls whose name is among `names` (all if empty). */
  std::vector<std::string> Trace(const std::set<std::string> &names = {}) const {
    std::vector<std::string> trace;
    for (const Call &call : Calls()) {
      if (names.empty() || names.count(call.name) != 0) {
        trace.push_back(call.id + "." + call.name);
      }
    }
    return trace;
  }

  size_t CallCount() const { return Calls().size(); }

  int Count(const std::string &name) const {
    int count = 0;
    for (const Call &call : Calls()) {
      count += call.name == name ? 1 : 0;
    }
    return count;
  }

  /* The parameter of the last call of that name. */
  Oskan::Value LastParam(const std::string &name, const std::string &param) const {
    Oskan::Value value;
    for (const Call &call : Calls()) {
      if (call.name != name) {
        continue;
      }
      value = Oskan::Value();
      for (const auto &[paramName, paramValue] : call.params) {
        if (paramName == param) {
          value = paramValue;
        }
      }
    }
    return value;
  }

  void ClearCalls() {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.clear();
  }

  /* ---- The adapter. */

  std::string GetServerIdentity() const override { return kServerIdentity; }

  const Oskan::Version &GetVersion() const override {
    return *Oskan::FindVersionByNuskName("qiv.version.version11");
  }

  Oskan::Value Invoke(const Oskan::MoRef &self, const std::string &method,
                      const Oskan::Params &params) override {
    const bool property = method == "RetrieveProperty";
    std::string name = method;
    if (property && !params.empty() &&
        params.front().second.GetKind() == Oskan::Value::Kind::kString) {
      name = params.front().second.AsString();
    }
    Handler handler;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      calls_.push_back({self.GetId(), name, params});
      if (objects_.count(self.GetId()) == 0) {
        Oskan::ThrowFault(Oskan::Fault::ManagedObjectNotFound,
                          "The object '" + self.GetId() +
                              "' has already been deleted or has not "
                              "been completely created");
      }
      auto found = handlers_.find({self.GetId(), name});
      if (found == handlers_.end()) {
        if (property) {
          return Oskan::Value();
        }
        throw Tandrel::Exception("unscripted call " + self.GetId() + "." + name);
      }
      handler = found->second;
    }
    return handler(params);
  }

  void Close() override {}

 private:
  mutable std::mutex mutex_;
  std::set<std::string> objects_;
  std::map<std::pair<std::string, std::string>, Handler> handlers_;
  std::vector<Call> calls_;
};

/* The fake session of fakeStubAdapter.h with its service instance on the inventory. */
class FakeInventorySession : public FakeRpcConnection {
 public:
  explicit FakeInventorySession(const Tandrel::Ref<FakeInventory> &inventory)
      : FakeRpcConnection(inventory), adapter_(inventory) {}

  Tandrel::Ref<Qiv::ServiceInstance> GetServiceInstance() override {
    return Oskan::NarrowStub<Qiv::ServiceInstance>(Qiv::ServiceInstance::kType.CreateStub(
        FakeInventory::Ref("ServiceInstance", "ServiceInstance"), adapter_));
  }

 private:
  Tandrel::Ref<Oskan::StubAdapter> adapter_;
};

/* A test with its own state directory, the API's types and an empty inventory behind a session. */
class FakeInventoryTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    Qiv::InitTypes();
    inventory_ = Tandrel::MakeRef<FakeInventory>();
    session_ = Tandrel::MakeRef<FakeInventorySession>(inventory_);
  }

  Tandrel::Ref<FakeInventory> inventory_;
  Tandrel::Ref<HeskSdkClient::RpcConnection> session_;
};

/* The message of the HeskSdkException the call throws; "<none>" when it returns. */
template <typename Call>
std::string ThrownText(Call call) {
  try {
    call();
  } catch (const HeskSdkClient::HeskSdkException &e) {
    return e.GetMessage();
  }
  return "<none>";
}

/* How many recorded lines ("logger|level|text") equal the line. */
inline int CountLines(LogRecorder &log, const std::string &line) {
  std::vector<std::string> lines = log.Lines();
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

/* A host name whose 70-character label no resolver accepts, so no lookup leaves the machine. */
inline const std::string kUnresolvable = std::string(70, 'a') + ".example";

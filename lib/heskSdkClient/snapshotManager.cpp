/* The snapshot manager, its name filters and snapshot id texts. */
#include "heskSdkClient/snapshotManager.h"

#include <string>
#include <utility>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/vmUtil.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient::Snapshot {

namespace {

using Oskan::DataObject;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::LogInternal;

/* The node's name; "" when the server sent none. */
std::string NodeName(const DataObject &node) {
  const Value &name = node.Get("name");
  return name.GetKind() == Value::Kind::kString ? name.AsString() : std::string();
}

/* What a value holds, for a type-mismatch report. */
std::string DescribeKind(const Value &value) {
  switch (value.GetKind()) {
    case Value::Kind::kBool:
      return "xsd:boolean";
    case Value::Kind::kInt:
      return "xsd:long";
    case Value::Kind::kString:
      return "xsd:string";
    case Value::Kind::kMoRef:
      return value.AsMoRef() ? value.AsMoRef()->GetType().GetName() : "none";
    case Value::Kind::kObject:
      return value.AsObject() ? value.AsObject()->GetType().GetName() : "none";
    case Value::Kind::kArray:
      return "soapenc:Array";
    case Value::Kind::kUnset:
      break;
  }
  return "none";
}

class NameFilterImpl : public Tandrel::ObjectImpl, public virtual Filter {
 public:
  explicit NameFilterImpl(std::string name) : name(std::move(name)) {}
  bool Match(const DataObject &node) override { return name.empty() || NodeName(node) == name; }

 protected:
  const std::string name;
};

class MultiNameFilterImpl : public NameFilterImpl {
 public:
  using NameFilterImpl::NameFilterImpl;
  bool Match(const DataObject &node) override { return NodeName(node).starts_with(name); }
};

class ManagerImpl : public Tandrel::ObjectImpl, public virtual Manager {
 public:
  explicit ManagerImpl(Ref<RpcConnection> session) : session_(std::move(session)) {}

  void Create(const Ref<Qiv::VirtualMachine> &vm, const std::string &name,
              const std::string &description, bool memory, bool quiesce,
              Ref<MoRef> &snapshot) override {
    Log("Creating snapshot");
    Ref<MoRef> task = vm->CreateSnapshot(name, description, memory, quiesce);
    Value result = Wait(task, "Snapshot creation failed: ");
    if (result.GetKind() != Value::Kind::kMoRef || !result.AsMoRef()) {
      Tandrel::ThrowTypeMismatchException("ManagedObjectReference", DescribeKind(result));
    }
    snapshot = result.AsMoRef();
    Log("Snapshot created, ID: %1", snapshot->GetId());
  }

  void Find(const Ref<Qiv::VirtualMachine> &vm, const Ref<Filter> &filter,
            Oskan::DataArray<MoRef> &snapshots, std::vector<std::string> *names) override {
    snapshots.clear();
    if (names != nullptr) {
      names->clear();
    }
    Ref<DataObject> info = vm->GetSnapshot();
    if (!info) {
      Log("No snapshot info for this VM, nothing to do.");
      return;
    }
    const Value &roots = info->Get("rootSnapshotList");
    if (!roots.IsSet()) {
      Log("No snapshots, nothing to do.");
      return;
    }
    ScanList(roots, *filter, snapshots, names);
  }

  void Remove(const Ref<MoRef> &snapshot) override {
    Ref<Oskan::ManagedObject> stub;
    if (snapshot) {
      stub = snapshot->GetType().CreateStub(snapshot, session_->GetStubAdapter());
    }
    Ref<Qiv::Vm::Snapshot> target = Oskan::NarrowStub<Qiv::Vm::Snapshot>(stub);
    Ref<MoRef> task = target->RemoveSnapshot(false, true);
    Wait(task, "Snapshot remove failed: ");
  }

 private:
  template <typename... Args>
  void Log(std::string_view format, const Args &...args) {
    LogInternal(session_->GetLogger(), kLogInfo, format, args...);
  }

  /* The task's result; a failed task throws the prefix followed by its error text. */
  Value Wait(const Ref<MoRef> &task, const char *failurePrefix) {
    std::string errorText;
    Value result;
    if (!WaitTask(session_, task, errorText, result)) {
      throw HeskSdkException(failurePrefix + errorText);
    }
    return result;
  }

  /* Scans the nodes of a list in order; an unset list is empty. */
  void ScanList(const Value &list, Filter &filter, Oskan::DataArray<MoRef> &snapshots,
                std::vector<std::string> *names) {
    if (!list.IsSet()) {
      return;
    }
    for (const Value &item : list.AsArray()) {
      if (const Ref<DataObject> &node = item.AsObject()) {
        Scan(*node, filter, snapshots, names);
      }
    }
  }

  /* A node, then its children: pre-order, depth first. */
  void Scan(const DataObject &node, Filter &filter, Oskan::DataArray<MoRef> &snapshots,
            std::vector<std::string> *names) {
    std::string name = NodeName(node);
    Log("Scanning snapshot %1", name);
    if (filter.Match(node)) {
      const Value &ref = node.Get("snapshot");
      if (ref.GetKind() != Value::Kind::kMoRef || !ref.AsMoRef()) {
        throw HeskSdkException("Failed to get Snapshot " + name);
      }
      snapshots.push_back(ref.AsMoRef());
      if (names != nullptr) {
        names->push_back(name);
      }
      Log("Found match: %1", ref.AsMoRef()->GetId());
    }
    ScanList(node.Get("childSnapshotList"), filter, snapshots, names);
  }

  const Ref<RpcConnection> session_;
};

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

Ref<Filter> CreateNameFilter(const std::string &name) {
  return Tandrel::MakeRef<NameFilterImpl>(name);
}

Ref<Filter> CreateMultiNameFilter(const std::string &prefix) {
  return Tandrel::MakeRef<MultiNameFilterImpl>(prefix);
}

Ref<Manager> CreateManager(const Ref<RpcConnection> &session) {
  return Tandrel::MakeRef<ManagerImpl>(session);
}

void ParseSnapshotId(const std::string &snapshotId, Ref<MoRef> &snapshot) {
  size_t colon = snapshotId.find(':');
  if (colon != std::string::npos) {
    std::string kind = snapshotId.substr(0, colon);
    for (char &c : kind) {
      c = AsciiLower(c);
    }
    if (kind == "any") {
      snapshot.Reset();
      return;
    }
    if (kind == "ssid") {
      snapshot =
          Oskan::MakeMoRef(Oskan::GetMoType<Qiv::Vm::Snapshot>(), snapshotId.substr(colon + 1), "");
      return;
    }
  }
  throw HeskSdkException("Unknown snapshot ID: " + snapshotId);
}

}  // namespace HeskSdkClient::Snapshot

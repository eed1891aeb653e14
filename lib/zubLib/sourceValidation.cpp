/* Source disk validation: controllers, reachable datastores and the proxy datastore's size limit. */
#include "zubLib/sourceValidation.h"

#include <algorithm>
#include <cstdint>

#include "heskSdkClient/heskSdkException.h"
#include "heskSdkClient/vmUtil.h"
#include "zubLib/hotAddInt.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::HotAdd {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using Oskan::DataObject;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;

namespace {

std::string MachineText(const Ref<Qiv::VirtualMachine> &vm) {
  std::string name;
  try {
    name = vm->GetName();
  } catch (const std::exception &) {
  }
  return "Virtual Machine " + name + ".";
}

template <typename Stub>
Ref<Stub> StubFor(const Ref<RpcConnection> &connection, const Ref<MoRef> &ref) {
  const Ref<Oskan::StubAdapter> &adapter = connection->GetStubAdapter();
  Ref<MoRef> typed = Oskan::MakeMoRef(Stub::kType, ref->GetId(), adapter->GetServerIdentity());
  return Oskan::NarrowStub<Stub>(Stub::kType.CreateStub(typed, adapter));
}

int64_t IntField(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  return value.GetKind() == Value::Kind::kInt ? value.AsInt() : 0;
}

std::string TextField(const DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  return value.GetKind() == Value::Kind::kString ? value.AsString() : std::string();
}

bool IsReachable(const std::vector<Ref<MoRef>> &datastores, const Ref<MoRef> &datastore) {
  return std::any_of(datastores.begin(), datastores.end(),
                     [&](const Ref<MoRef> &ref) { return MoRef::AreEqual(ref, datastore); });
}

}  // namespace

void GetReachableDatastores(const Ref<RpcConnection> &connection,
                            const Ref<Qiv::VirtualMachine> &vm,
                            std::vector<Ref<MoRef>> &datastores) {
  Ref<DataObject> runtime = vm->GetRuntime();
  if (!runtime) {
    throw HeskSdkException("Cannot obtain information for " + MachineText(vm));
  }
  const Value &host = runtime->Get("host");
  if (host.GetKind() != Value::Kind::kMoRef || !host.AsMoRef()) {
    throw HeskSdkException("Cannot obtain host for " + MachineText(vm));
  }
  datastores = StubFor<Qiv::HostSystem>(connection, host.AsMoRef())->GetDatastore();
}

void ValidateSourceDisks(const Ref<RpcConnection> &connection,
                         const Ref<Qiv::VirtualMachine> &proxy, const std::string &proxyConfigPath,
                         const Ref<Qiv::VirtualMachine> &source,
                         const HeskSdkClient::DiskMap &disks) {
  std::vector<Ref<MoRef>> reachable;
  GetReachableDatastores(connection, proxy, reachable);
  std::string datastoreName;
  std::string relative;
  if (!HeskSdkClient::SplitDatastorePath(proxyConfigPath, datastoreName, relative) ||
      !proxyConfigPath.starts_with("[")) {
    throw HeskSdkException("Cannot validate malformed path: " + proxyConfigPath);
  }
  Ref<DataObject> proxyDatastore;
  for (const Ref<MoRef> &ref : reachable) {
    Ref<DataObject> info = StubFor<Qiv::Datastore>(connection, ref)->GetInfo();
    if (info && TextField(*info, "name") == datastoreName) {
      proxyDatastore = info;
      break;
    }
  }
  if (!proxyDatastore) {
    throw HeskSdkException("Cannot find datastore object for: " + proxyConfigPath);
  }
  const int64_t limit = IntField(*proxyDatastore, "maxFileSize") * 99 / 100;

  for (const auto &[key, files] : disks) {
    if (key.adapterType != HeskSdkClient::kAdapterScsi &&
        key.adapterType != HeskSdkClient::kAdapterSata &&
        key.adapterType != HeskSdkClient::kAdapterNvme) {
      throw HeskSdkException(
          "Cannot use hotadd transport to mount Virtual Machines with disks that are not SCSI, "
          "SATA or NVME (adapter type: " +
          HeskSdkClient::AdapterTypeName(key.adapterType) + ")");
    }
    if (files.empty() || !files.front().disk) {
      continue;
    }
    const DataObject &device = *files.front().disk;
    std::string diskName;
    Ref<DataObject> backing = FieldObject(device, "backing");
    if (backing && IsFileBacking(*backing)) {
      diskName = TextField(*backing, "fileName");
      for (Ref<DataObject> at = backing; at; at = ParentBackingOf(*at)) {
        const Value &datastore = at->Get("datastore");
        if (datastore.GetKind() != Value::Kind::kMoRef || !datastore.AsMoRef()) {
          throw HeskSdkException("Missing datastore MoRef for disk " + files.front().path);
        }
        if (!IsReachable(reachable, datastore.AsMoRef())) {
          throw HeskSdkException("Cannot access datastore for one of the disks of " +
                                 MachineText(source));
        }
      }
    }
    if (IntField(device, "capacityInKB") * 1024 > limit) {
      throw HeskSdkException("Disk " + diskName +
                             " is bigger than the maximum file size supported on datastore " +
                             TextField(*proxyDatastore, "name"));
    }
  }
}

}  // namespace ZubLib::HotAdd

/* LUN records and the legacy-host rules. */
#include "blockListOskan/lunInfo.h"

#include "heskSdkClient/vmFinder.h"
#include "pluginLog.h"
#include "qiv/qiv.h"
#include "win32/winCrtPoison.h"

LunInfo::LunInfo(const std::string &mappingName) : lunId(LunIdOf(mappingName)) {}

std::string LunIdOf(const std::string &mappingName) {
  if (mappingName.rfind("NAA:", 0) != 0) {
    return mappingName;
  }
  return mappingName.substr(0, mappingName.find('/'));
}

bool IsLegacyHostVersion(const std::string &productName, const std::string &version) {
  return productName == "Orbalt Quarl" && version.size() >= 5 && version.compare(0, 4, "3.0.") == 0 &&
         (version[4] == '0' || version[4] == '1') &&
         (version.size() == 5 || version[5] < '0' || version[5] > '9');
}

bool SnapshotTreeContains(const Oskan::Value &trees, const Oskan::MoRef &snapshot) {
  if (trees.GetKind() != Oskan::Value::Kind::kArray) {
    return false;
  }
  for (const Oskan::Value &node : trees.AsArray()) {
    if (node.GetKind() != Oskan::Value::Kind::kObject || !node.AsObject()) {
      continue;
    }
    const Oskan::Value &ref = node.AsObject()->Get("snapshot");
    if (ref.GetKind() == Oskan::Value::Kind::kMoRef && ref.AsMoRef() &&
        &ref.AsMoRef()->GetType() == &snapshot.GetType() &&
        ref.AsMoRef()->GetId() == snapshot.GetId() &&
        ref.AsMoRef()->GetServerIdentity() == snapshot.GetServerIdentity()) {
      return true;
    }
    if (SnapshotTreeContains(node.AsObject()->Get("childSnapshotList"), snapshot)) {
      return true;
    }
  }
  return false;
}

namespace {

/* The text of a data object's field, "" when it has none or another kind. */
std::string TextOf(const Tandrel::Ref<Oskan::DataObject> &object, std::string_view field) {
  if (!object) {
    return std::string();
  }
  const Oskan::Value &value = object->Get(field);
  return value.GetKind() == Oskan::Value::Kind::kString ? value.AsString() : std::string();
}

/* The data object of a field, null when it has none or another kind. */
Tandrel::Ref<Oskan::DataObject> ObjectOf(const Tandrel::Ref<Oskan::DataObject> &object,
                                         std::string_view field) {
  if (!object) {
    return nullptr;
  }
  const Oskan::Value &value = object->Get(field);
  return value.GetKind() == Oskan::Value::Kind::kObject ? value.AsObject() : nullptr;
}

template <typename T>
Tandrel::Ref<T> StubOf(const Tandrel::Ref<Oskan::MoRef> &ref,
                       const Tandrel::Ref<HeskSdkClient::RpcConnection> &session) {
  return Oskan::NarrowStub<T>(ref->GetType().CreateStub(ref, session->GetStubAdapter()));
}

}  // namespace

void GetSnapshotHost(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                     const Tandrel::Ref<Oskan::MoRef> &snapshot, std::string &productName,
                     std::string &version) {
  productName.clear();
  version.clear();
  Tandrel::Ref<Qiv::Vm::Snapshot> snapshotStub = StubOf<Qiv::Vm::Snapshot>(snapshot, session);
  std::string uuid = TextOf(snapshotStub->GetConfig(), "uuid");
  Oskan::DataArray<Oskan::MoRef> vms;
  HeskSdkClient::Search::FindVms(session, "uuid:" + uuid, "", vms);
  for (const Tandrel::Ref<Oskan::MoRef> &vmRef : vms) {
    Tandrel::Ref<Qiv::VirtualMachine> vm = StubOf<Qiv::VirtualMachine>(vmRef, session);
    Tandrel::Ref<Oskan::DataObject> info = vm->GetSnapshot();
    if (!info || !SnapshotTreeContains(info->Get("rootSnapshotList"), *snapshot)) {
      continue;
    }
    Tandrel::Ref<Oskan::DataObject> runtime = vm->GetRuntime();
    const Oskan::Value &host = runtime ? runtime->Get("host") : Oskan::Value();
    if (host.GetKind() != Oskan::Value::Kind::kMoRef || !host.AsMoRef()) {
      return;  // an owner without a host: nothing to tell
    }
    Tandrel::Ref<Qiv::HostSystem> hostStub = StubOf<Qiv::HostSystem>(host.AsMoRef(), session);
    Tandrel::Ref<Oskan::DataObject> product =
        ObjectOf(ObjectOf(hostStub->GetSummary(), "config"), "product");
    productName = TextOf(product, "name");
    version = TextOf(product, "version");
    return;
  }
}

bool IsLegacyHost(const Tandrel::Ref<HeskSdkClient::RpcConnection> &session,
                  const Tandrel::Ref<Oskan::MoRef> &snapshot) {
  std::string productName;
  std::string version;
  GetSnapshotHost(session, snapshot, productName, version);
  PluginLog(6, "VM Hosted by %s, version %s", productName.c_str(), version.c_str());
  return IsLegacyHostVersion(productName, version);
}

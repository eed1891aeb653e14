/*
 * The management API's types: stubs whose methods are one call each (wire names as
 * docs/soapWireFormat.md lists them), the API's fault classes and the data-object types the
 * client reads. InitTypes puts them into the object model's tables once.
 */
#include "qiv/qiv.h"

#include <mutex>
#include <string_view>

#include "win32/winCrtPoison.h"

namespace Qiv {

namespace {

using Oskan::DataArray;
using Oskan::DataObject;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;

template <typename T>
Oskan::ManagedObject *MakeStub(const Ref<MoRef> &ref, const Ref<Oskan::StubAdapter> &adapter) {
  return new T(ref, adapter);
}

const Oskan::Type kServiceContentType("ServiceContent", &Oskan::kDataObjectType);
const Oskan::Type kAboutInfoType("AboutInfo", &Oskan::kDataObjectType);
const Oskan::Type kUserSessionType("UserSession", &Oskan::kDataObjectType);
const Oskan::Type kTaskInfoType("TaskInfo", &Oskan::kDataObjectType);
const Oskan::Type kNfcTicketType("NfcTicket", &Oskan::kDataObjectType);

/* An optional parameter: unset values are left out of the call. */
template <typename T>
Value Optional(const std::optional<T> &value) {
  return value ? Value(*value) : Value();
}

/* A result that may be absent: null when unset, else the kind asked for. */
Ref<DataObject> ObjectOrNull(const Value &value) {
  return value.IsSet() ? value.AsObject() : nullptr;
}

Ref<MoRef> MoRefOrNull(const Value &value) {
  return value.IsSet() ? value.AsMoRef() : nullptr;
}

DataArray<MoRef> MoRefs(const Value &value) {
  DataArray<MoRef> refs;
  if (value.IsSet()) {
    for (const Value &item : value.AsArray()) {
      refs.push_back(item.AsMoRef());
    }
  }
  return refs;
}

}  // namespace

const Oskan::ManagedType ServiceInstance::kType("ServiceInstance", &MakeStub<ServiceInstance>);
const Oskan::ManagedType SessionManager::kType("SessionManager", &MakeStub<SessionManager>);
const Oskan::ManagedType Task::kType("Task", &MakeStub<Task>);
const Oskan::ManagedType VirtualMachine::kType("VirtualMachine", &MakeStub<VirtualMachine>);
const Oskan::ManagedType Vm::Snapshot::kType("VirtualMachineSnapshot", &MakeStub<Vm::Snapshot>);
const Oskan::ManagedType Folder::kType("Folder", &MakeStub<Folder>);
const Oskan::ManagedType Datacenter::kType("Datacenter", &MakeStub<Datacenter>);
const Oskan::ManagedType ManagedEntity::kType("ManagedEntity", &MakeStub<ManagedEntity>);
const Oskan::ManagedType ComputeResource::kType("ComputeResource", &MakeStub<ComputeResource>);
const Oskan::ManagedType ResourcePool::kType("ResourcePool", &MakeStub<ResourcePool>);
const Oskan::ManagedType SearchIndex::kType("SearchIndex", &MakeStub<SearchIndex>);
const Oskan::ManagedType Datastore::kType("Datastore", &MakeStub<Datastore>);
const Oskan::ManagedType NfcService::kType("NfcService", &MakeStub<NfcService>);
const Oskan::ManagedType HostSystem::kType("HostSystem", &MakeStub<HostSystem>);
const Oskan::ManagedType Host::DiskManager::kType("HostDiskManager",
                                                  &MakeStub<Host::DiskManager>);
const Oskan::ManagedType Host::DiskManager::Lease::kType("HostDiskLease",
                                                         &MakeStub<Host::DiskManager::Lease>);

namespace Fault {
const Oskan::Type QivFault("QivFault", &Oskan::Fault::MethodFault);
const Oskan::Type AlreadyExists("AlreadyExists", &QivFault);
const Oskan::Type ApplicationQuiesceFault("ApplicationQuiesceFault", &QivFault);
const Oskan::Type ConcurrentAccess("ConcurrentAccess", &QivFault);
const Oskan::Type FileFault("FileFault", &QivFault);
const Oskan::Type FileNotFound("FileNotFound", &FileFault);
const Oskan::Type FilesystemQuiesceFault("FilesystemQuiesceFault", &QivFault);
const Oskan::Type HttpFault("HttpFault", &QivFault);
const Oskan::Type InvalidDatastore("InvalidDatastore", &QivFault);
const Oskan::Type InvalidDatastorePath("InvalidDatastorePath", &InvalidDatastore);
const Oskan::Type CannotAccessFile("CannotAccessFile", &FileFault);
const Oskan::Type FileNotWritable("FileNotWritable", &FileFault);
const Oskan::Type OutOfBounds("OutOfBounds", &QivFault);
const Oskan::Type InvalidLogin("InvalidLogin", &QivFault);
const Oskan::Type InvalidState("InvalidState", &QivFault);
const Oskan::Type LeaseFault("LeaseFault", &QivFault);
const Oskan::Type NoPermission("NoPermission", &QivFault);
const Oskan::Type NotSupportedHost("NotSupportedHost", &QivFault);
const Oskan::Type SSPIChallenge("SSPIChallenge", &QivFault);
}  // namespace Fault

void InitTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Oskan::ManagedType *const managed[] = {
        &ServiceInstance::kType, &SessionManager::kType,  &Task::kType,
        &VirtualMachine::kType,  &Vm::Snapshot::kType,    &Folder::kType,
        &Datacenter::kType,      &ComputeResource::kType, &ResourcePool::kType,
        &SearchIndex::kType,     &Datastore::kType,       &NfcService::kType,
        &HostSystem::kType,      &Host::DiskManager::kType, &Host::DiskManager::Lease::kType,
        &ManagedEntity::kType,
    };
    Oskan::RegisterManagedTypes(managed, std::size(managed));
    const Oskan::Type *const types[] = {
        &kServiceContentType,
        &kAboutInfoType,
        &kUserSessionType,
        &kTaskInfoType,
        &kNfcTicketType,
        &Fault::QivFault,
        &Fault::AlreadyExists,
        &Fault::ApplicationQuiesceFault,
        &Fault::ConcurrentAccess,
        &Fault::FileFault,
        &Fault::FileNotFound,
        &Fault::FilesystemQuiesceFault,
        &Fault::HttpFault,
        &Fault::InvalidDatastore,
        &Fault::InvalidDatastorePath,
        &Fault::CannotAccessFile,
        &Fault::FileNotWritable,
        &Fault::OutOfBounds,
        &Fault::InvalidLogin,
        &Fault::InvalidState,
        &Fault::LeaseFault,
        &Fault::NoPermission,
        &Fault::NotSupportedHost,
        &Fault::SSPIChallenge,
        &Oskan::Fault::MethodFault,
        &Oskan::Fault::HostCommunication,
        &Oskan::Fault::HostNotConnected,
        &Oskan::Fault::HostNotReachable,
        &Oskan::Fault::InvalidArgument,
        &Oskan::Fault::InvalidRequest,
        &Oskan::Fault::InvalidType,
        &Oskan::Fault::ManagedObjectNotFound,
        &Oskan::Fault::MethodNotFound,
        &Oskan::Fault::NotAuthenticated,
        &Oskan::Fault::NotImplemented,
        &Oskan::Fault::NotSupported,
        &Oskan::Fault::RequestCanceled,
        &Oskan::Fault::SystemError,
    };
    Oskan::RegisterTypes(types, std::size(types));
  });
}

int32_t GetTaskState(const DataObject &taskInfo) {
  const Value &state = taskInfo.Get("state");
  if (state.GetKind() != Value::Kind::kString) {
    return kTaskStateUnset;
  }
  const std::pair<std::string_view, TaskState> kStates[] = {
      {"queued", kTaskQueued},
      {"running", kTaskRunning},
      {"success", kTaskSuccess},
      {"error", kTaskError},
  };
  for (const auto &[text, value] : kStates) {
    if (state.AsString() == text) {
      return value;
    }
  }
  return kTaskStateUnset;
}

Ref<DataObject> ServiceInstance::RetrieveContent() const {
  return Invoke("RetrieveServiceContent").AsObject();
}

Ref<DataObject> SessionManager::Login(const std::string &userName, const std::string &password,
                                      const std::optional<std::string> &locale) const {
  return Invoke("Login",
                {{"userName", userName}, {"password", password}, {"locale", Optional(locale)}})
      .AsObject();
}

Ref<DataObject> SessionManager::LoginBySSPI(const std::string &base64Token,
                                            const std::optional<std::string> &locale) const {
  return Invoke("LoginBySSPI", {{"base64Token", base64Token}, {"locale", Optional(locale)}})
      .AsObject();
}

Ref<DataObject> SessionManager::LoginExtension(const std::string &extensionKey,
                                               const std::optional<std::string> &locale,
                                               const std::optional<std::string> &credential) const {
  return Invoke("LoginExtension", {{"extensionKey", extensionKey},
                                   {"locale", Optional(locale)},
                                   {"credential", Optional(credential)}})
      .AsObject();
}

Ref<DataObject> SessionManager::ImpersonateUser(const std::string &userName,
                                                const std::optional<std::string> &locale) const {
  return Invoke("ImpersonateUser", {{"userName", userName}, {"locale", Optional(locale)}})
      .AsObject();
}

bool SessionManager::SessionIsActive(const std::string &sessionId,
                                     const std::string &userName) const {
  return Invoke("SessionIsActive", {{"sessionID", sessionId}, {"userName", userName}}).AsBool();
}

void SessionManager::Logout() const {
  Invoke("Logout");
}

Ref<DataObject> Task::GetInfo() const {
  return ObjectOrNull(GetProperty("info"));
}

void Task::CancelTask() const {
  Invoke("CancelTask");
}

Ref<DataObject> VirtualMachine::GetConfig() const {
  return ObjectOrNull(GetProperty("config"));
}
Ref<DataObject> VirtualMachine::GetFileMap() const {
  return ObjectOrNull(GetProperty("fileMap"));
}
Ref<DataObject> VirtualMachine::GetSummary() const {
  return ObjectOrNull(GetProperty("summary"));
}
Ref<DataObject> VirtualMachine::GetSnapshot() const {
  return ObjectOrNull(GetProperty("snapshot"));
}
Ref<DataObject> VirtualMachine::GetRuntime() const {
  return ObjectOrNull(GetProperty("runtime"));
}
std::string VirtualMachine::GetName() const {
  return GetProperty("name").AsString();
}

Ref<MoRef> VirtualMachine::CreateSnapshot(const std::string &name,
                                          const std::optional<std::string> &description,
                                          bool memory, bool quiesce) const {
  return Invoke("CreateSnapshotTask", {{"name", name},
                                       {"description", Optional(description)},
                                       {"memory", memory},
                                       {"quiesce", quiesce}})
      .AsMoRef();
}

Ref<DataObject> Vm::Snapshot::GetConfig() const {
  return ObjectOrNull(GetProperty("config"));
}

Ref<MoRef> Vm::Snapshot::RemoveSnapshot(bool removeChildren,
                                        const std::optional<bool> &consolidate) const {
  return Invoke("RemoveSnapshotTask",
                {{"removeChildren", removeChildren}, {"consolidate", Optional(consolidate)}})
      .AsMoRef();
}

Ref<MoRef> ManagedEntity::GetParent() const {
  return MoRefOrNull(GetProperty("parent"));
}

std::string ManagedEntity::GetName() const {
  const Value name = GetProperty("name");
  return name.IsSet() ? name.AsString() : std::string();
}

DataArray<MoRef> Folder::GetChildEntity() const {
  return MoRefs(GetProperty("childEntity"));
}

Ref<MoRef> Datacenter::GetVmFolder() const {
  return MoRefOrNull(GetProperty("vmFolder"));
}
Ref<MoRef> Datacenter::GetHostFolder() const {
  return MoRefOrNull(GetProperty("hostFolder"));
}

Ref<MoRef> ComputeResource::GetResourcePool() const {
  return MoRefOrNull(GetProperty("resourcePool"));
}

DataArray<MoRef> ResourcePool::GetResourcePool() const {
  return MoRefs(GetProperty("resourcePool"));
}
DataArray<MoRef> ResourcePool::GetVm() const {
  return MoRefs(GetProperty("vm"));
}

Ref<MoRef> SearchIndex::FindByUuid(const Ref<MoRef> &datacenter, const std::string &uuid,
                                   bool vmSearch, const std::optional<bool> &instanceUuid) const {
  return MoRefOrNull(Invoke("FindByUuid", {{"datacenter", datacenter},
                                           {"uuid", uuid},
                                           {"vmSearch", vmSearch},
                                           {"instanceUuid", Optional(instanceUuid)}}));
}

DataArray<MoRef> SearchIndex::FindAllByUuid(const Ref<MoRef> &datacenter, const std::string &uuid,
                                            bool vmSearch,
                                            const std::optional<bool> &instanceUuid) const {
  return MoRefs(Invoke("FindAllByUuid", {{"datacenter", datacenter},
                                         {"uuid", uuid},
                                         {"vmSearch", vmSearch},
                                         {"instanceUuid", Optional(instanceUuid)}}));
}

Ref<MoRef> SearchIndex::FindByIp(const Ref<MoRef> &datacenter, const std::string &ip,
                                 bool vmSearch) const {
  return MoRefOrNull(
      Invoke("FindByIp", {{"datacenter", datacenter}, {"ip", ip}, {"vmSearch", vmSearch}}));
}

DataArray<MoRef> SearchIndex::FindAllByIp(const Ref<MoRef> &datacenter, const std::string &ip,
                                          bool vmSearch) const {
  return MoRefs(
      Invoke("FindAllByIp", {{"datacenter", datacenter}, {"ip", ip}, {"vmSearch", vmSearch}}));
}

Ref<MoRef> SearchIndex::FindByDatastorePath(const Ref<MoRef> &datacenter,
                                            const std::string &path) const {
  return MoRefOrNull(Invoke("FindByDatastorePath", {{"datacenter", datacenter}, {"path", path}}));
}

Ref<DataObject> Datastore::GetSummary() const {
  return ObjectOrNull(GetProperty("summary"));
}

Ref<DataObject> Datastore::GetInfo() const {
  return ObjectOrNull(GetProperty("info"));
}

Ref<DataObject> NfcService::GetVmFileTicket(const Ref<MoRef> &vm, int32_t diskKey,
                                            const std::optional<std::string> &hostName) const {
  return Invoke("GetVmFileTicket",
                {{"vm", vm}, {"diskKey", diskKey}, {"hostName", Optional(hostName)}})
      .AsObject();
}

Ref<DataObject> NfcService::GetVmTicket(const Ref<MoRef> &vm,
                                        const std::optional<std::string> &hostName) const {
  return Invoke("GetVmTicket", {{"vm", vm}, {"hostName", Optional(hostName)}}).AsObject();
}

}  // namespace Qiv

namespace Qiv {

namespace {

/* An optional integer field: empty when unset. */
template <typename T>
std::optional<T> OptionalInt(const Oskan::DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  return value.IsSet() ? std::optional<T>(static_cast<T>(value.AsInt())) : std::nullopt;
}

int8_t TriState(const Oskan::DataObject &object, std::string_view field) {
  const Value &value = object.Get(field);
  return value.IsSet() ? static_cast<int8_t>(value.AsBool() ? 1 : 0) : static_cast<int8_t>(-1);
}

const std::vector<Value> &ArrayOrEmpty(const Value &value) {
  static const std::vector<Value> kEmpty;
  return value.IsSet() ? value.AsArray() : kEmpty;
}

Host::DiskManager::LeaseInfo LeaseInfoFromObject(const Oskan::DataObject &object) {
  Host::DiskManager::LeaseInfo info;
  info.lease = object.GetMoRef("lease");
  info.blockInfo = Host::DiskBlockInfo::FromObject(*object.GetObject("blockInfo"));
  info.leaseTimeSeconds = static_cast<int32_t>(object.GetInt("leaseTime"));
  for (const Value &item : ArrayOrEmpty(object.Get("ddbOption"))) {
    const Ref<DataObject> &option = item.AsObject();
    info.ddbOption.emplace_back(option->GetString("key"), option->Get("value"));
  }
  return info;
}

}  // namespace

Ref<DataObject> HostSystem::GetSummary() const {
  return ObjectOrNull(GetProperty("summary"));
}

DataArray<MoRef> HostSystem::GetDatastore() const {
  return MoRefs(GetProperty("datastore"));
}

Host::DiskBlockInfo Host::DiskBlockInfo::FromObject(const Oskan::DataObject &object) {
  DiskBlockInfo info;
  info.size = object.GetInt("size");
  info.sectorSize = static_cast<int32_t>(object.GetInt("sectorSize"));
  info.blockSize = OptionalInt<int32_t>(object, "blockSize");
  info.mappedLength = OptionalInt<int64_t>(object, "mappedLength");
  for (const Value &item : ArrayOrEmpty(object.Get("mapping"))) {
    const Ref<DataObject> &mapping = item.AsObject();
    Mapping entry;
    entry.name = mapping->GetString("name");
    for (const Value &extentItem : ArrayOrEmpty(mapping->Get("extent"))) {
      const Ref<DataObject> &extent = extentItem.AsObject();
      entry.extents.push_back({extent->GetInt("diskOffset"), extent->GetInt("lunOffset"),
                               extent->GetInt("length"), TriState(*extent, "readOnly"),
                               TriState(*extent, "lazyZero")});
    }
    info.map.push_back(std::move(entry));
  }
  return info;
}

void Host::DiskManager::Lease::Renew() const {
  Invoke("RenewDiskLease");
}

void Host::DiskManager::Lease::Release() const {
  Invoke("ReleaseDiskLease");
}

Host::DiskBlockInfo Host::DiskManager::Lease::AllocateBlocks(int64_t firstBlock, int32_t count,
                                                             bool fill) const {
  return DiskBlockInfo::FromObject(
      *Invoke("AllocateDiskBlocks",
              {{"firstBlock", firstBlock}, {"count", count}, {"fill", fill}})
           .AsObject());
}

void Host::DiskManager::Lease::ClearLazyZero(int64_t firstBlock, int32_t count) const {
  Invoke("ClearDiskLazyZero", {{"firstBlock", firstBlock}, {"count", count}});
}

Host::DiskBlockInfo Host::DiskManager::Lease::QueryBlockMap(int64_t offset, int64_t length) const {
  return DiskBlockInfo::FromObject(
      *Invoke("QueryDiskBlockMap", {{"offset", offset}, {"length", length}}).AsObject());
}

Host::DiskManager::LeaseInfo Host::DiskManager::AcquireLease(const Ref<MoRef> &snapshot,
                                                             const std::string &diskPath,
                                                             bool readOnly) const {
  return LeaseInfoFromObject(
      *Invoke("AcquireDiskLeaseEx",
              {{"snapshot", snapshot}, {"diskPath", diskPath}, {"readOnly", readOnly}})
           .AsObject());
}

Host::DiskManager::LeaseInfo Host::DiskManager::AcquireLeaseLegacy(
    const Ref<MoRef> &snapshot, const std::string &diskPath) const {
  return LeaseInfoFromObject(
      *Invoke("AcquireDiskLease", {{"snapshot", snapshot}, {"diskPath", diskPath}}).AsObject());
}

void Host::DiskManager::RenewAll() const {
  Invoke("RenewAllDiskLeases");
}

}  // namespace Qiv

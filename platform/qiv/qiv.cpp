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
const Oskan::ManagedType ComputeResource::kType("ComputeResource", &MakeStub<ComputeResource>);
const Oskan::ManagedType ResourcePool::kType("ResourcePool", &MakeStub<ResourcePool>);
const Oskan::ManagedType SearchIndex::kType("SearchIndex", &MakeStub<SearchIndex>);
const Oskan::ManagedType Datastore::kType("Datastore", &MakeStub<Datastore>);
const Oskan::ManagedType NfcService::kType("NfcService", &MakeStub<NfcService>);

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
const Oskan::Type InvalidLogin("InvalidLogin", &QivFault);
const Oskan::Type LeaseFault("LeaseFault", &QivFault);
const Oskan::Type NoPermission("NoPermission", &QivFault);
const Oskan::Type NotSupportedHost("NotSupportedHost", &QivFault);
const Oskan::Type SSPIChallenge("SSPIChallenge", &QivFault);
}  // namespace Fault

namespace Fault {
const Oskan::Type CannotAccessFile("CannotAccessFile", &FileFault);
const Oskan::Type FileNotWritable("FileNotWritable", &FileFault);
const Oskan::Type OutOfBounds("OutOfBounds", &QivFault);
}  // namespace Fault

void InitTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Oskan::ManagedType *const managed[] = {
        &ServiceInstance::kType, &SessionManager::kType,  &Task::kType,
        &VirtualMachine::kType,  &Vm::Snapshot::kType,    &Folder::kType,
        &Datacenter::kType,      &ComputeResource::kType, &ResourcePool::kType,
        &SearchIndex::kType,     &Datastore::kType,       &NfcService::kType,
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
        &Fault::InvalidLogin,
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

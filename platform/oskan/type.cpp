/*
 * Types, the type tables, managed types and stubs, and faults.
 *
 * The tables map names to static types. Names the server sends that no table holds get a type
 * made on first sight (references must keep their type name, data objects name their type); these
 * are kept for the process, and their number is capped so that a server cannot grow the process
 * without bound. One mutex guards the tables; lookups are short.
 */
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "oskan/oskan.h"
#include "oskan/oskanInternal.h"
#include "win32/winCrtPoison.h"

namespace Oskan {

const Type kDataObjectType("DataObject", nullptr);

namespace Fault {
const Type MethodFault("MethodFault", &kDataObjectType);
const Type HostCommunication("HostCommunication", &MethodFault);
const Type HostNotConnected("HostNotConnected", &HostCommunication);
const Type HostNotReachable("HostNotReachable", &HostCommunication);
const Type InvalidArgument("InvalidArgument", &MethodFault);
const Type InvalidRequest("InvalidRequest", &MethodFault);
const Type InvalidType("InvalidType", &InvalidRequest);
const Type ManagedObjectNotFound("ManagedObjectNotFound", &MethodFault);
const Type MethodNotFound("MethodNotFound", &InvalidRequest);
const Type NotAuthenticated("NotAuthenticated", &MethodFault);
const Type NotImplemented("NotImplemented", &MethodFault);
const Type NotSupported("NotSupported", &MethodFault);
const Type RequestCanceled("RequestCanceled", &MethodFault);
const Type SystemError("SystemError", &MethodFault);
}  // namespace Fault

namespace {

/* Names beyond this many that no table holds share one type. */
constexpr size_t kMaxMadeTypes = 1024;

const ManagedType kManagedObjectType("ManagedObject", nullptr);

/* A type made for a name first seen on the wire; the name lives beside it. */
template <typename T, auto kSecond>
struct MadeType {
  explicit MadeType(std::string_view typeName) : name(typeName), type(name.c_str(), kSecond) {}
  std::string name;
  T type;
};
using MadeDataType = MadeType<Type, &kDataObjectType>;
using MadeManagedType = MadeType<ManagedType, nullptr>;

template <typename Made>
using MadeMap = std::map<std::string, std::unique_ptr<Made>, std::less<>>;

struct Tables {
  std::mutex mutex;
  std::map<std::string, const Type *, std::less<>> types;
  std::map<std::string, const ManagedType *, std::less<>> managedTypes;
  MadeMap<MadeDataType> madeTypes;
  MadeMap<MadeManagedType> madeManagedTypes;
};

Tables &GetTables() {
  /* Never destroyed: types are handed out as plain pointers for the life of the process. */
  static Tables *tables = [] {
    auto *t = new Tables;
    const Type *const own[] = {
        &kDataObjectType,         &Fault::MethodFault,      &Fault::HostCommunication,
        &Fault::HostNotConnected, &Fault::HostNotReachable, &Fault::InvalidArgument,
        &Fault::InvalidRequest,   &Fault::InvalidType,      &Fault::ManagedObjectNotFound,
        &Fault::MethodNotFound,   &Fault::NotAuthenticated, &Fault::NotImplemented,
        &Fault::NotSupported,     &Fault::RequestCanceled,  &Fault::SystemError,
    };
    for (const Type *type : own) {
      t->types.emplace(type->GetName(), type);
    }
    return t;
  }();
  return *tables;
}

/* The type made for the name, made now if need be; call with the tables' mutex held. */
template <typename Made, typename T>
const T &FindOrMake(Tables &tables, MadeMap<Made> &made, std::string_view name, const T &shared) {
  auto found = made.find(name);
  if (found != made.end()) {
    return found->second->type;
  }
  if (tables.madeTypes.size() + tables.madeManagedTypes.size() >= kMaxMadeTypes) {
    return shared;
  }
  auto entry = std::make_unique<Made>(name);
  const T &result = entry->type;
  made.emplace(std::string(name), std::move(entry));
  return result;
}

}  // namespace

bool Type::IsA(const Type &base) const {
  for (const Type *type = this; type != nullptr; type = type->parent_) {
    if (type == &base) {
      return true;
    }
  }
  return false;
}

void RegisterTypes(const Type *const *types, size_t count) {
  Tables &tables = GetTables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  for (size_t i = 0; i < count; i++) {
    tables.types.emplace(types[i]->GetName(), types[i]);
  }
}

const Type *FindType(std::string_view name) {
  Tables &tables = GetTables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  auto found = tables.types.find(name);
  return found != tables.types.end() ? found->second : nullptr;
}

const Type &GetDataType(std::string_view name) {
  Tables &tables = GetTables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  auto found = tables.types.find(name);
  if (found != tables.types.end() && found->second->IsA(kDataObjectType)) {
    return *found->second;
  }
  return FindOrMake(tables, tables.madeTypes, name, kDataObjectType);
}

void RegisterManagedTypes(const ManagedType *const *types, size_t count) {
  Tables &tables = GetTables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  for (size_t i = 0; i < count; i++) {
    tables.managedTypes.emplace(types[i]->GetName(), types[i]);
  }
}

const ManagedType &GetMoType(std::string_view name) {
  Tables &tables = GetTables();
  std::lock_guard<std::mutex> lock(tables.mutex);
  auto found = tables.managedTypes.find(name);
  if (found != tables.managedTypes.end()) {
    return *found->second;
  }
  return FindOrMake(tables, tables.madeManagedTypes, name, kManagedObjectType);
}

Tandrel::Ref<ManagedObject> ManagedType::CreateStub(
    const Tandrel::Ref<MoRef> &ref, const Tandrel::Ref<StubAdapter> &adapter) const {
  if (!ref || !adapter) {
    throw Tandrel::Exception("A stub needs a managed object reference and a stub adapter");
  }
  if (maker_ == nullptr) {
    return Tandrel::MakeRef<ManagedObject>(ref, adapter);
  }
  return Tandrel::Ref<ManagedObject>(maker_(ref, adapter));
}

Tandrel::Ref<MoRef> MakeMoRef(const ManagedType &type, const std::string &id,
                              const std::string &serverIdentity) {
  return Tandrel::MakeRef<MoRef>(type, id, serverIdentity);
}

bool MoRef::AreEqual(const Tandrel::Ref<MoRef> &a, const Tandrel::Ref<MoRef> &b) {
  if (!a || !b) {
    return !a && !b;
  }
  return std::string_view(a->GetType().GetName()) == b->GetType().GetName() &&
         a->GetId() == b->GetId() && a->GetServerIdentity() == b->GetServerIdentity();
}

Value ManagedObject::Invoke(const std::string &method, const Params &params) const {
  return adapter_->Invoke(*ref_, method, params);
}

Value ManagedObject::GetProperty(const std::string &name) const {
  return Invoke("RetrieveProperty", {{"name", name}});
}

void ThrowFault(const Type &type, const std::string &message, const Params &fields) {
  Tandrel::Ref<MethodFault> fault = Tandrel::MakeRef<MethodFault>(type, message);
  for (const auto &[name, value] : fields) {
    if (value.IsSet()) {
      fault->Set(name, value);
    }
  }
  throw MethodFaultException(fault);
}

}  // namespace Oskan

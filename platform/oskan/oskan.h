/*
 * The managed-object library the management client imports: API versions, types, values and data
 * objects, managed-object references, stubs, method faults and the SOAP stub adapter that carries
 * each stub call to the server (wire format: docs/soapWireFormat.md).
 *
 * Types and versions are static tables that live for the process; they are handed out as plain
 * pointers and references. Everything else is counted through the runtime's object base. The
 * management API's own types (qiv.h) join the type table through Qiv::InitTypes.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tandrel/tandrel.h"

namespace Oskan {

/* ---- Types -------------------------------------------------------------------------------- */

/* A data-object, fault or managed type: a name and the type it derives from. */
class Type {
 public:
  constexpr Type(const char *name, const Type *parent) : name_(name), parent_(parent) {}
  Type(const Type &) = delete;
  Type &operator=(const Type &) = delete;

  const char *GetName() const { return name_; }
  const Type *GetParent() const { return parent_; }
  /* True when this type is `base` or derives from it. */
  bool IsA(const Type &base) const;

 private:
  const char *name_;
  const Type *parent_;
};

/* The root of every data object's type, and of every fault's (MethodFault). */
extern const Type kDataObjectType;

/*
 * Adds data-object and fault types to the table that FindType searches; adding a table again is
 * harmless, and a name keeps the type it was first registered with. The library's own types
 * (kDataObjectType and the Fault types below) are in the table from the start.
 */
void RegisterTypes(const Type *const *types, size_t count);
/* A registered data-object or fault type by name, or nullptr. */
const Type *FindType(std::string_view name);

/* ---- Versions ----------------------------------------------------------------------------- */

/*
 * One version of one API namespace. Version objects are static: "qiv.version.version1" to
 * "qiv.version.version11" in the WSDL namespace "qiv25" (version texts "1.0" to "11.0"), and the
 * smaller namespaces "zela3", "nfc" and "zel"; see version.cpp for the table.
 *
 * A version is compatible with itself and with the versions of its list. In "qiv25" versions 1
 * to 4 and 5 to 11 are two lines, each newer version compatible with the older ones of its line;
 * version 5 also speaks version 3 (not 4), so compatibility is not transitive and version 5
 * against version 4 agrees only on an entry of its list. "qiv.version.internal11" is an indirect
 * version standing for version 11 (its counterpart). The "zel" versions list the "qiv25"
 * versions their servers come with.
 */
class Version {
 public:
  virtual ~Version() = default;
  /* "qiv.version.version11". */
  virtual const std::string &GetName() const = 0;
  /* The WSDL namespace name, "qiv25". */
  virtual const std::string &GetWsdlName() const = 0;
  /* The version text within the namespace, "11.0". */
  virtual const std::string &GetVersionText() const = 0;
  /* The API namespace text shown to users, "qiv25/11.0". */
  virtual const std::string &GetNamespace() const = 0;
  /* True when a client of this version can talk to a server of `other`. */
  virtual bool IsCompatible(const Version &other) const = 0;
  /* The versions this one is compatible with, oldest first. */
  virtual const std::vector<const Version *> &GetCompatible() const = 0;
  /* For an indirect version, the version it stands for; nullptr otherwise. */
  virtual const Version *GetReferred() const = 0;
  /* For a version some indirect version refers to, that indirect version; nullptr otherwise. */
  virtual const Version *GetCounterpart() const = 0;
};

const Version *FindVersionByNuskName(std::string_view name);
/* The version of that WSDL namespace name with that version text. */
const Version *FindVersion(std::string_view wsdlName, std::string_view versionText);

/* ---- Values and data objects -------------------------------------------------------------- */

class DataObject;
class MoRef;

/* One value of a parameter, result or field. */
class Value {
 public:
  enum class Kind { kUnset, kBool, kInt, kString, kMoRef, kObject, kArray };

  Value() = default;
  Value(bool value);
  Value(int32_t value);
  Value(int64_t value);
  Value(std::string value);
  Value(const char *value);
  Value(Tandrel::Ref<MoRef> value);
  Value(Tandrel::Ref<DataObject> value);
  Value(std::vector<Value> value);

  Kind GetKind() const { return kind_; }
  bool IsSet() const { return kind_ != Kind::kUnset; }
  /* Each throws Tandrel::Exception when the value holds another kind. */
  bool AsBool() const;
  int64_t AsInt() const;
  const std::string &AsString() const;
  const Tandrel::Ref<MoRef> &AsMoRef() const;
  const Tandrel::Ref<DataObject> &AsObject() const;
  const std::vector<Value> &AsArray() const;

 private:
  Kind kind_ = Kind::kUnset;
  bool bool_ = false;
  int64_t int_ = 0;
  std::string string_;
  Tandrel::Ref<MoRef> moRef_;
  Tandrel::Ref<DataObject> object_;
  std::vector<Value> array_;
};

/* A typed record of fields in the order they were set. */
class DataObject : public Tandrel::ObjectImpl {
 public:
  explicit DataObject(const Type &type) : type_(&type) {}

  const Type &GetType() const { return *type_; }
  /* The field's value; an unset value when the object has no such field. */
  const Value &Get(std::string_view field) const;
  /* Sets or replaces the field, keeping its place. */
  void Set(const std::string &field, Value value);
  const std::vector<std::pair<std::string, Value>> &GetFields() const { return fields_; }

  /* Shorthands; each throws Tandrel::Exception when the field is unset or of another kind. */
  const std::string &GetString(std::string_view field) const { return Get(field).AsString(); }
  int64_t GetInt(std::string_view field) const { return Get(field).AsInt(); }
  bool GetBool(std::string_view field) const { return Get(field).AsBool(); }
  const Tandrel::Ref<MoRef> &GetMoRef(std::string_view field) const { return Get(field).AsMoRef(); }
  const Tandrel::Ref<DataObject> &GetObject(std::string_view field) const {
    return Get(field).AsObject();
  }

 private:
  const Type *type_;
  std::vector<std::pair<std::string, Value>> fields_;
};

/* ---- Managed objects ---------------------------------------------------------------------- */

class ManagedObject;
class StubAdapter;

/* The type of a managed object; it makes stubs of its class. */
class ManagedType : public Type {
 public:
  using StubMaker = ManagedObject *(*)(const Tandrel::Ref<MoRef> &,
                                       const Tandrel::Ref<StubAdapter> &);
  constexpr ManagedType(const char *name, StubMaker maker) : Type(name, nullptr), maker_(maker) {}

  Tandrel::Ref<ManagedObject> CreateStub(const Tandrel::Ref<MoRef> &ref,
                                         const Tandrel::Ref<StubAdapter> &adapter) const;

 private:
  StubMaker maker_;
};

/* Adds managed types to the table GetMoType searches, with the same rules as RegisterTypes. */
void RegisterManagedTypes(const ManagedType *const *types, size_t count);

/*
 * A managed type by name. A name no table holds gets a type of that name made on first sight
 * and kept for the process, whose stubs are plain ManagedObjects; past a fixed number of such
 * names every further one shares one type named "ManagedObject".
 */
const ManagedType &GetMoType(std::string_view name);

/* The managed type of a stub class T (T::kType). */
template <typename T>
const ManagedType &GetMoType() {
  return T::kType;
}

/* A reference to one object on one server. */
class MoRef : public Tandrel::ObjectImpl {
 public:
  MoRef(const ManagedType &type, std::string id, std::string serverIdentity)
      : type_(&type), id_(std::move(id)), serverIdentity_(std::move(serverIdentity)) {}

  const ManagedType &GetType() const { return *type_; }
  const std::string &GetId() const { return id_; }
  const std::string &GetServerIdentity() const { return serverIdentity_; }

  /* Same type, id and server; two null references are equal, a null and another are not. */
  static bool AreEqual(const Tandrel::Ref<MoRef> &a, const Tandrel::Ref<MoRef> &b);

 private:
  const ManagedType *type_;
  std::string id_;
  std::string serverIdentity_;
};

Tandrel::Ref<MoRef> MakeMoRef(const ManagedType &type, const std::string &id,
                              const std::string &serverIdentity);

/* References in order, as the server returned them. */
template <typename T>
using DataArray = std::vector<Tandrel::Ref<T>>;

/* The parameters of one call in order; an unset value is left out of the request. */
using Params = std::vector<std::pair<std::string, Value>>;

/*
 * Carries stub calls to the server over one HTTP user agent. Every call is one POST; a fault
 * answer throws MethodFaultException, an HTTP, TLS or encoding failure throws the runtime's
 * exceptions (Tandrel::Exception and its kinds). After Close every call throws
 * Tandrel::Exception.
 */
class StubAdapter : public virtual Tandrel::Object {
 public:
  /* The text that references made for this adapter carry ("host:port" of its server). */
  virtual std::string GetServerIdentity() const = 0;
  virtual const Version &GetVersion() const = 0;
  /* One call of `method` on `self`; the result, unset for a method without one. */
  virtual Value Invoke(const MoRef &self, const std::string &method, const Params &params) = 0;
  virtual void Close() = 0;
};

/*
 * An adapter posting to `servicePath` through `userAgent`, speaking `version`; it logs each call
 * at trivia on `logger` (method names only, never parameters). Its server identity is "host:port"
 * of the agent's connection spec (an IPv6 host in brackets). A fault whose type name no table
 * holds as a fault type arrives as a Fault::MethodFault with the server's message and fields.
 * With `callTimeoutMs` >= 0 a call whose exchange takes longer throws the agent's
 * TimeoutException.
 */
Tandrel::Ref<StubAdapter> CreateSoapStubAdapter(
    const Tandrel::Ref<Tandrel::Http::HttpUserAgent> &userAgent, const std::string &servicePath,
    const Version &version, const Tandrel::Ref<Tandrel::Service::Logger> &logger,
    int64_t callTimeoutMs = -1);

/* A stub: the reference and the adapter its calls go through. */
class ManagedObject : public Tandrel::ObjectImpl {
 public:
  ManagedObject(Tandrel::Ref<MoRef> ref, Tandrel::Ref<StubAdapter> adapter)
      : ref_(std::move(ref)), adapter_(std::move(adapter)) {}

  const Tandrel::Ref<MoRef> &GetMoRef() const { return ref_; }
  const Tandrel::Ref<StubAdapter> &GetStubAdapter() const { return adapter_; }

  /* One call of the method; see StubAdapter::Invoke. */
  Value Invoke(const std::string &method, const Params &params = {}) const;
  /* The property's value (RetrieveProperty), unset when the object has none. */
  Value GetProperty(const std::string &name) const;

 private:
  Tandrel::Ref<MoRef> ref_;
  Tandrel::Ref<StubAdapter> adapter_;
};

/* The stub as class T, or the runtime's type-mismatch exception. */
template <typename T>
Tandrel::Ref<T> NarrowStub(const Tandrel::Ref<ManagedObject> &stub) {
  T *narrowed = dynamic_cast<T *>(stub.Get());
  if (narrowed == nullptr) {
    Tandrel::ThrowTypeMismatchException(T::kType.GetName(),
                                        stub ? stub->GetMoRef()->GetType().GetName() : "none");
  }
  return Tandrel::Ref<T>(narrowed);
}

/* ---- Faults ------------------------------------------------------------------------------- */

/* A fault of the server or of the object model: a data object of a fault type and a message. */
class MethodFault : public DataObject {
 public:
  MethodFault(const Type &type, std::string message)
      : DataObject(type), message_(std::move(message)) {}
  const std::string &GetMsg() const { return message_; }

 private:
  std::string message_;
};

/* How a fault travels: the exception's message is the fault's. */
class MethodFaultException : public Tandrel::Exception {
 public:
  explicit MethodFaultException(Tandrel::Ref<MethodFault> fault)
      : Tandrel::Exception(fault->GetMsg()), fault_(std::move(fault)) {}
  const Tandrel::Ref<MethodFault> &GetFault() const { return fault_; }

 private:
  Tandrel::Ref<MethodFault> fault_;
};

/* Throws MethodFaultException with a new fault of the type, message and fields. */
[[noreturn]] void ThrowFault(const Type &type, const std::string &message,
                             const Params &fields = {});

/*
 * The exact class of the fault the exception carries, or nullptr for any other exception. Callers
 * that map faults by class compare this pointer: a kind of a class is another class.
 */
inline const Type *FaultTypeOf(const std::exception &exception) {
  const auto *fault = dynamic_cast<const MethodFaultException *>(&exception);
  return fault != nullptr ? &fault->GetFault()->GetType() : nullptr;
}

namespace Fault {
extern const Type MethodFault;
extern const Type HostCommunication;
extern const Type HostNotConnected;
extern const Type HostNotReachable;
extern const Type InvalidArgument;
extern const Type InvalidRequest;
extern const Type InvalidType;
extern const Type ManagedObjectNotFound;
extern const Type MethodNotFound;
extern const Type NotAuthenticated;
extern const Type NotImplemented;
extern const Type NotSupported;
extern const Type RequestCanceled;
extern const Type SystemError;
}  // namespace Fault

}  // namespace Oskan

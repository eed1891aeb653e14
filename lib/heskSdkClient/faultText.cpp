/*
 * Fault texts. The exact-type table gives the fixed sentences; the kind table then overrides them
 * for faults of a kind or one derived from it, in order, so that the last rule that applies wins.
 * The builders never throw: a field that is missing or of another kind reads as absent.
 */
#include "heskSdkClient/faultText.h"

#include <optional>
#include <string>
#include <typeinfo>

#include "heskSdkClient/heskSdkException.h"
#include "qiv/qiv.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

constexpr const char *kUnknown = "<unknown>";

struct FixedText {
  const Oskan::Type *type;
  const char *text;
};

const FixedText kFixedTexts[] = {
    {&Oskan::Fault::HostCommunication, "Host communication error."},
    {&Oskan::Fault::HostNotConnected, "No connection to host established."},
    {&Oskan::Fault::HostNotReachable, "Host is unreachable."},
    {&Oskan::Fault::InvalidRequest, "Invalid request."},
    {&Oskan::Fault::InvalidType, "Invalid type."},
    {&Oskan::Fault::NotImplemented, "This operation is not implemented."},
    {&Oskan::Fault::NotSupported, "This operation is not supported."},
    {&Oskan::Fault::RequestCanceled, "The request has been canceled."},
    {&Oskan::Fault::SystemError, "System error."},
    {&Qiv::Fault::InvalidLogin, "Invalid user name or password."},
    {&Qiv::Fault::NoPermission, "No permission to perform this action."},
    {&Qiv::Fault::FilesystemQuiesceFault, "Could not quiesce file system."},
    {&Qiv::Fault::ApplicationQuiesceFault, "Custom pre-freeze script failed."},
    {&Qiv::Fault::ConcurrentAccess, "Resource is locked by another task or process"},
};

/* The text field, or nothing when the fault has no text there. */
std::optional<std::string> StringField(const Oskan::MethodFault &fault, const char *field) {
  const Oskan::Value &value = fault.Get(field);
  if (value.GetKind() != Oskan::Value::Kind::kString) {
    return std::nullopt;
  }
  return value.AsString();
}

const Oskan::MoRef *MoRefField(const Oskan::MethodFault &fault, const char *field) {
  const Oskan::Value &value = fault.Get(field);
  if (value.GetKind() != Oskan::Value::Kind::kMoRef) {
    return nullptr;
  }
  return value.AsMoRef().Get();
}

/* The text between double quotes: the field's text, else "<unknown>". */
std::string QuotedField(const Oskan::MethodFault &fault, const char *field) {
  std::string quoted(1, '"');
  quoted += StringField(fault, field).value_or(kUnknown);
  quoted += '"';
  return quoted;
}

void LeaseFaultText(const Oskan::MethodFault &, std::string &text) {
  text = "Generic block list error code.";
}

void FileNotFoundText(const Oskan::MethodFault &fault, std::string &text) {
  text = "File not found: ";
  text += '"';
  text += StringField(fault, "file").value_or("");
  text += '"';
}

struct KindText {
  const Oskan::Type *kind;
  void (*build)(const Oskan::MethodFault &fault, std::string &text);
};

const KindText kKindTexts[] = {
    {&Oskan::Fault::ManagedObjectNotFound, ManagedObjectNotFoundText},
    {&Qiv::Fault::AlreadyExists, AlreadyExistsText},
    {&Qiv::Fault::InvalidDatastore, InvalidDatastoreText},
    {&Oskan::Fault::InvalidArgument, InvalidArgumentText},
    {&Qiv::Fault::LeaseFault, LeaseFaultText},
    {&Qiv::Fault::FileNotFound, FileNotFoundText},
    {&Oskan::Fault::MethodNotFound, MethodNotFoundText},
};

}  // namespace

void ExceptionToMessage(const std::exception &exception, std::string &text) {
  if (const auto *faultException = dynamic_cast<const Oskan::MethodFaultException *>(&exception)) {
    FaultToMessage(*faultException->GetFault(), text);
  } else if (typeid(exception) == typeid(HeskSdkException)) {
    text = static_cast<const HeskSdkException &>(exception).GetMessage();
  } else {
    text = std::string("Other error encountered: ") + exception.what();
  }
}

void FaultToMessage(const Oskan::MethodFault &fault, std::string &text) {
  text.clear();
  const Oskan::Type &type = fault.GetType();
  for (const FixedText &fixed : kFixedTexts) {
    if (&type == fixed.type) {
      text = fixed.text;
    }
  }
  for (const KindText &kind : kKindTexts) {
    if (type.IsA(*kind.kind)) {
      kind.build(fault, text);
    }
  }
  if (text.empty()) {
    text = fault.GetMsg();
  }
}

void ManagedObjectNotFoundText(const Oskan::MethodFault &fault, std::string &text) {
  const Oskan::MoRef *ref = MoRefField(fault, "obj");
  if (ref == nullptr) {
    text = "A managed object (virtual machine/snapshot) could not be found.";
    return;
  }
  text = std::string("The managed object of type \"") + ref->GetType().GetName() +
         "\" identified by the MoRef \"" + ref->GetId() + "\" could not be found.";
}

void AlreadyExistsText(const Oskan::MethodFault &fault, std::string &text) {
  text = "The object/virtual machine ";
  text += QuotedField(fault, "name");
  text += " already exists.";
}

void InvalidDatastoreText(const Oskan::MethodFault &fault, std::string &text) {
  text = "The datastore name ";
  text += QuotedField(fault, "name");
  text += " is invalid.";
}

void InvalidArgumentText(const Oskan::MethodFault &fault, std::string &text) {
  text = "Invalid argument: ";
  text += StringField(fault, "invalidProperty").value_or(kUnknown);
  text += ". (Is the disk part of the snapshot you are trying to mount?)";
}

void MethodNotFoundText(const Oskan::MethodFault &fault, std::string &text) {
  /* A fault decoded from a server may lack its fields; the text must still be whole. */
  const Oskan::MoRef *receiver = MoRefField(fault, "receiver");
  text =
      "Your Cordex or the Quarl server hosting the virtual "
      "machine you are dealing with needs to be upgraded to work "
      "with this version of ZUB. "
      "(ZUB attempted to invoke the method ";
  text += QuotedField(fault, "method");
  text += " on a remote object of type \"";
  text += receiver != nullptr ? receiver->GetType().GetName() : kUnknown;
  text += "\", but this method is unknown to this object type.)";
}

}  // namespace HeskSdkClient

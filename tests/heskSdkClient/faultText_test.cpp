/* Fault texts: the fixed texts by exact type, the kind texts by derivation, the fall-backs. */
#include "heskSdkClient/faultText.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "heskSdkClient/heskSdkException.h"
#include "qiv/qiv.h"

namespace {

using Tandrel::Ref;

/* Types a newer server may send, derived from the classes the client knows. */
const Oskan::Type kDerivedFileNotFound("DerivedFileNotFound", &Qiv::Fault::FileNotFound);
// Expected to give the server's own message and not the text of InvalidLogin, so with
// kDerivedNotSupported it covers the types whose parent's text is not inherited.
const Oskan::Type kDerivedInvalidLogin("DerivedInvalidLogin", &Qiv::Fault::InvalidLogin);
// Used without any fields, so one row checks both that the parent's text is inherited and that the
// method and the receiver's type each become "<unknown>".
const Oskan::Type kDerivedMethodNotFound("DerivedMethodNotFound", &Oskan::Fault::MethodNotFound);
const Oskan::Type kDerivedAlreadyExists("DerivedAlreadyExists", &Qiv::Fault::AlreadyExists);
const Oskan::Type kDerivedLeaseFault("DerivedLeaseFault", &Qiv::Fault::LeaseFault);
const Oskan::Type kDerivedNotSupported("DerivedNotSupported", &Oskan::Fault::NotSupported);
// Paired with a snapshot reference in the table, so that row fails if either the derived type or a
// reference to something other than a virtual machine is not handled.
const Oskan::Type kDerivedManagedObjectNotFound("DerivedManagedObjectNotFound",
                                                &Oskan::Fault::ManagedObjectNotFound);

// The common start of the MethodNotFound texts, ending just before the quoted method name. It is a
// char array, so a row that appends a literal must first wrap it in std::string; the builders test
// uses it alone as a prefix.
const char kUpgradeHead[] =
    "Your Cordex or the Quarl server hosting the virtual machine you are dealing with needs to be "
    "upgraded to work with this version of ZUB. (ZUB attempted to invoke the method ";

class FaultTextTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, not before each one, so the tests share the
  // initialized types.
  static void SetUpTestSuite() { Qiv::InitTypes(); }
};

// The server identity is needed to make a reference but appears in none of the expected texts,
// which quote only the type and the id.
Ref<Oskan::MoRef> VmRef(const std::string &id) {
  return Oskan::MakeMoRef(Oskan::GetMoType<Qiv::VirtualMachine>(), id, "127.0.0.1:443");
}

// Without `fields` the fault carries only its type and message; the rows that expect "<unknown>"
// or the wording without a reference rely on that.
Ref<Oskan::MethodFault> MakeFault(const Oskan::Type &type, const std::string &message,
                                  const Oskan::Params &fields = {}) {
  Ref<Oskan::MethodFault> fault = Tandrel::MakeRef<Oskan::MethodFault>(type, message);
  for (const auto &[name, value] : fields) {
    fault->Set(name, value);
  }
  return fault;
}

// The text starts out non-empty so that a FaultToMessage that appends, or returns without writing,
// fails the comparison. This matters most where the expected text is empty.
std::string FaultText(const Oskan::MethodFault &fault) {
  std::string text = "stale text";
  HeskSdkClient::FaultToMessage(fault, text);
  return text;
}

// Runs every row through both entry points, FaultToMessage and ExceptionToMessage, and expects the
// same text from each.
TEST_F(FaultTextTest, EveryFaultClassGetsItsText) {
  struct Case {
    const char *label;
    const Oskan::Type *type;
    Oskan::Params fields;
    std::string expected;
  };
  const Ref<Oskan::MoRef> vm = VmRef("vm-42");
  // The expected text says "VirtualMachineSnapshot", so the type name has to come from the
  // reference itself and cannot be a constant for virtual machines.
  const Ref<Oskan::MoRef> snapshot =
      Oskan::MakeMoRef(Oskan::GetMoType<Qiv::Vm::Snapshot>(), "snapshot-7", "127.0.0.1:443");
  // Every row is given the same server message, so a row expecting that message proves the
  // fall-back, and any other row proves that the message is ignored. Fields are checked by kind as
  // well as by presence: a "name" holding the integer 7 gives "<unknown>", just as a missing one
  // does.
  const Case kCases[] = {
      {"HostCommunication", &Oskan::Fault::HostCommunication, {}, "Host communication error."},
      {"HostNotConnected",
       &Oskan::Fault::HostNotConnected,
       {},
       "No connection to host established."},
      {"HostNotReachable", &Oskan::Fault::HostNotReachable, {}, "Host is unreachable."},
      {"InvalidRequest", &Oskan::Fault::InvalidRequest, {}, "Invalid request."},
      {"InvalidType", &Oskan::Fault::InvalidType, {}, "Invalid type."},
      {"NotImplemented", &Oskan::Fault::NotImplemented, {}, "This operation is not implemented."},
      {"NotSupported", &Oskan::Fault::NotSupported, {}, "This operation is not supported."},
      {"RequestCanceled", &Oskan::Fault::RequestCanceled, {}, "The request has been canceled."},
      {"SystemError", &Oskan::Fault::SystemError, {}, "System error."},
      {"InvalidLogin", &Qiv::Fault::InvalidLogin, {}, "Invalid user name or password."},
      {"NoPermission", &Qiv::Fault::NoPermission, {}, "No permission to perform this action."},
      {"FilesystemQuiesceFault",
       &Qiv::Fault::FilesystemQuiesceFault,
       {},
       "Could not quiesce file system."},
      {"ApplicationQuiesceFault",
       &Qiv::Fault::ApplicationQuiesceFault,
       {},
       "Custom pre-freeze script failed."},
      {"ConcurrentAccess",
       &Qiv::Fault::ConcurrentAccess,
       {},
       "Resource is locked by another task or process"},
      {"ManagedObjectNotFound with a reference",
       &Oskan::Fault::ManagedObjectNotFound,
       {{"obj", Oskan::Value(vm)}},
       "The managed object of type \"VirtualMachine\" identified by the MoRef \"vm-42\" could not "
       "be found."},
      {"ManagedObjectNotFound of a snapshot",
       &kDerivedManagedObjectNotFound,
       {{"obj", Oskan::Value(snapshot)}},
       "The managed object of type \"VirtualMachineSnapshot\" identified by the MoRef "
       "\"snapshot-7\" could not be found."},
      {"ManagedObjectNotFound without a reference",
       &Oskan::Fault::ManagedObjectNotFound,
       {},
       "A managed object (virtual machine/snapshot) could not be found."},
      {"AlreadyExists with a name",
       &Qiv::Fault::AlreadyExists,
       {{"name", Oskan::Value("vm1")}},
       "The object/virtual machine \"vm1\" already exists."},
      {"AlreadyExists without a name",
       &Qiv::Fault::AlreadyExists,
       {},
       "The object/virtual machine \"<unknown>\" already exists."},
      {"AlreadyExists with a name that is no text",
       &kDerivedAlreadyExists,
       {{"name", Oskan::Value(int32_t{7})}},
       "The object/virtual machine \"<unknown>\" already exists."},
      {"InvalidDatastore with a name",
       &Qiv::Fault::InvalidDatastore,
       {{"name", Oskan::Value("ds7")}},
       "The datastore name \"ds7\" is invalid."},
      {"InvalidDatastore without a name",
       &Qiv::Fault::InvalidDatastore,
       {},
       "The datastore name \"<unknown>\" is invalid."},
      {"InvalidArgument with a property",
       &Oskan::Fault::InvalidArgument,
       {{"invalidProperty", Oskan::Value("spec.disk")}},
       "Invalid argument: spec.disk. (Is the disk part of the snapshot you are trying to mount?)"},
      {"InvalidArgument without a property",
       &Oskan::Fault::InvalidArgument,
       {},
       "Invalid argument: <unknown>. (Is the disk part of the snapshot you are trying to mount?)"},
      {"LeaseFault", &Qiv::Fault::LeaseFault, {}, "Generic block list error code."},
      {"derived LeaseFault", &kDerivedLeaseFault, {}, "Generic block list error code."},
      {"FileNotFound",
       &Qiv::Fault::FileNotFound,
       {{"file", Oskan::Value("[ds1] vm/vm.sprx")}},
       "File not found: \"[ds1] vm/vm.sprx\""},
      {"derived FileNotFound",
       &kDerivedFileNotFound,
       {{"file", Oskan::Value("a.sprx")}},
       "File not found: \"a.sprx\""},
      {"MethodNotFound",
       &Oskan::Fault::MethodNotFound,
       {{"method", Oskan::Value("ReadChangedRegions")}, {"receiver", Oskan::Value(vm)}},
       std::string(kUpgradeHead) +
           "\"ReadChangedRegions\" on a remote object of type \"VirtualMachine\", but this "
           "method is unknown to this object type.)"},
      {"derived MethodNotFound without fields",
       &kDerivedMethodNotFound,
       {},
       std::string(kUpgradeHead) +
           "\"<unknown>\" on a remote object of type \"<unknown>\", but this method is unknown to "
           "this object type.)"},
      /* The fixed texts hold for the exact type only. */
      {"derived InvalidLogin", &kDerivedInvalidLogin, {}, "the server's own message"},
      {"derived NotSupported", &kDerivedNotSupported, {}, "the server's own message"},
      /* Classes of neither table. */
      {"NotAuthenticated", &Oskan::Fault::NotAuthenticated, {}, "the server's own message"},
      {"HttpFault",
       &Qiv::Fault::HttpFault,
       {{"statusCode", Oskan::Value(int32_t{404})}},
       "the server's own message"},
      {"NotSupportedHost", &Qiv::Fault::NotSupportedHost, {}, "the server's own message"},
      {"FileFault",
       &Qiv::Fault::FileFault,
       {{"file", Oskan::Value("a.sprx")}},
       "the server's own message"},
      {"QivFault", &Qiv::Fault::QivFault, {}, "the server's own message"},
      {"MethodFault", &Oskan::Fault::MethodFault, {}, "the server's own message"},
  };
  for (const Case &c : kCases) {
    // The rows share the assertions below, so the label is what tells which row failed; EXPECT_EQ
    // lets the remaining rows run.
    SCOPED_TRACE(c.label);
    Ref<Oskan::MethodFault> fault = MakeFault(*c.type, "the server's own message", c.fields);
    EXPECT_EQ(FaultText(*fault), c.expected);

    /* The same fault reaching a handler as an exception. */
    std::string text;
    // Passed as an exception, the fault must not gain the "Other error encountered: " prefix that
    // other exceptions get. For the FileNotFound row with "a.sprx" the text is again File not
    // found: "a.sprx".
    HeskSdkClient::ExceptionToMessage(Oskan::MethodFaultException(fault), text);
    EXPECT_EQ(text, c.expected);
  }
}

// An empty server message must not disturb a fixed text, and where the message is the fall-back it
// must come through as empty, with no substitute wording.
TEST_F(FaultTextTest, FaultOfNeitherTableWithoutMessageGivesEmptyText) {
  EXPECT_EQ(FaultText(*MakeFault(Qiv::Fault::NoPermission, "")),
            "No permission to perform this action.");
  // The derived type misses the fixed text of InvalidLogin and falls back to its empty message, so
  // "stale text" has to be replaced by nothing.
  EXPECT_EQ(FaultText(*MakeFault(kDerivedInvalidLogin, "")), "");
  EXPECT_EQ(FaultText(*MakeFault(Oskan::Fault::NotAuthenticated, "")), "");
}

// Calls the builders directly, without the choice by type that FaultToMessage makes, to check that
// each one overwrites what the string held before.
TEST_F(FaultTextTest, BuildersReplaceTheWholeText) {
  struct Case {
    const char *label;
    // The builders share this signature, so a plain function pointer can hold any of them;
    // changing the signature of one breaks the table.
    void (*build)(const Oskan::MethodFault &, std::string &);
    const Oskan::Type *type;
    std::string expectedStart;
  };
  // Only the start of each text is given, because the full wording is covered by the table of
  // EveryFaultClassGetsItsText. The faults have no fields, hence "A managed object " here and not
  // "The managed object ", which begins the text with a reference.
  const Case kCases[] = {
      {"ManagedObjectNotFoundText", HeskSdkClient::ManagedObjectNotFoundText,
       &Oskan::Fault::ManagedObjectNotFound, "A managed object "},
      {"AlreadyExistsText", HeskSdkClient::AlreadyExistsText, &Qiv::Fault::AlreadyExists,
       "The object/virtual machine "},
      {"InvalidDatastoreText", HeskSdkClient::InvalidDatastoreText, &Qiv::Fault::InvalidDatastore,
       "The datastore name "},
      {"InvalidArgumentText", HeskSdkClient::InvalidArgumentText, &Oskan::Fault::InvalidArgument,
       "Invalid argument: "},
      {"MethodNotFoundText", HeskSdkClient::MethodNotFoundText, &Oskan::Fault::MethodNotFound,
       kUpgradeHead},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    std::string text = "earlier text";
    // The temporary Ref lives until the end of the full expression, so the fault stays valid
    // throughout the call.
    c.build(*MakeFault(*c.type, "message"), text);
    // With position 0, rfind can match only at the very start, so this is a prefix test. Had a
    // builder appended, the string would begin with "earlier text" and the result would be npos.
    EXPECT_EQ(text.rfind(c.expectedStart, 0), 0u) << text;
  }
}

/* A client exception that is not exactly the client's own class. */
class DerivedHeskSdkException : public HeskSdkClient::HeskSdkException {
 public:
  using HeskSdkException::HeskSdkException;
};

// Only the client's exact exception class passes its message on bare; a class derived from it is
// treated like any foreign exception and gets the prefix.
TEST_F(FaultTextTest, ExceptionsBecomeTheirMessageOrOtherError) {
  struct Case {
    const char *label;
    // A pointer keeps the dynamic type, which decides the text; storing std::exception by value
    // would slice it away. The pointed-to exceptions are locals declared before the table, so they
    // outlive it.
    const std::exception *exception;
    std::string expected;
  };
  const HeskSdkClient::HeskSdkException own("Cannot conect to server");
  const DerivedHeskSdkException derived("derived message");
  const Tandrel::Exception runtime("socket closed");
  const Tandrel::Http::TimeoutException timeout("HTTP request timed out while reading");
  const std::runtime_error standard("standard failure");
  const Case kCases[] = {
      {"client exception", &own, "Cannot conect to server"},
      {"derived client exception", &derived, "Other error encountered: derived message"},
      {"runtime exception", &runtime, "Other error encountered: socket closed"},
      {"runtime time-out", &timeout,
       "Other error encountered: HTTP request timed out while reading"},
      {"standard exception", &standard, "Other error encountered: standard failure"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.label);
    std::string text = "stale text";
    // The argument's static type is std::exception in every row, so the function has to tell the
    // classes apart at run time.
    HeskSdkClient::ExceptionToMessage(*c.exception, text);
    EXPECT_EQ(text, c.expected);
  }
}

// Covers the path through a real throw and catch, where the other tests build the fault or the
// exception by hand.
TEST_F(FaultTextTest, ThrownFaultKeepsItsFields) {
  // Left empty so that the final comparison also fails if ThrowFault returns without throwing; no
  // separate failure statement is needed in the try block.
  std::string text;
  try {
    Oskan::ThrowFault(Qiv::Fault::FileNotFound, "gone", {{"file", Oskan::Value("b.sprx")}});
  } catch (const Tandrel::Exception &e) {
    // The handler catches a base class by reference, so the fault's type and its "file" field are
    // still there to be read; catching by value would cut the exception down to the base.
    HeskSdkClient::ExceptionToMessage(e, text);
  }
  EXPECT_EQ(text, "File not found: \"b.sprx\"");
}

}  // namespace

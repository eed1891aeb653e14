/*
 * The SOAP encoding of docs/soapWireFormat.md as the simulated management server reads and writes
 * it: one generic value type for every kind the document names, the parser of a call and the
 * encoders of answers, faults and version documents.
 *
 * Written from the document alone, on libxml2 directly: requests are parsed with the network off,
 * without entity substitution, and a request that declares a DTD is refused before anything in it
 * is used. Type names are read as qualified names: a prefix bound to the XML Schema or SOAP
 * encoding namespace reads as "xsd:" or "soapenc:" whatever the sender called it.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Testbed::Soap {

inline constexpr const char *kTypeString = "xsd:string";
inline constexpr const char *kTypeBoolean = "xsd:boolean";
inline constexpr const char *kTypeLong = "xsd:long";
inline constexpr const char *kTypeDateTime = "xsd:dateTime";
inline constexpr const char *kTypeMoRef = "ManagedObjectReference";
inline constexpr const char *kTypeArray = "soapenc:Array";

/*
 * One value: its wire type and, by kind, the scalar text, the reference (managed type, id), the
 * array items or the data object's fields in the order the object holds them.
 */
struct Value {
  enum class Kind { kScalar, kMoRef, kArray, kObject };

  std::string type;
  std::string text;
  std::string moType;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> fields;

  Kind GetKind() const;
  /* The field of that name, or nullptr. */
  const Value *Field(const std::string &name) const;
  Value *Field(const std::string &name);
  /* Replaces the field of that name, or appends it. */
  void SetField(const std::string &name, Value value);
  void RemoveField(const std::string &name);

  static Value Scalar(const std::string &type, std::string text);
  static Value String(std::string text) { return Scalar(kTypeString, std::move(text)); }
  static Value Boolean(bool value) { return Scalar(kTypeBoolean, value ? "true" : "false"); }
  static Value Long(int64_t value) { return Scalar(kTypeLong, std::to_string(value)); }
  static Value MoRef(std::string moType, std::string id);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::string type);
};

/* A scalar wire type that the document names ("xsd:int", ...). */
bool IsScalarType(const std::string &type);
/* False when the text is not a valid scalar of the type (an integer out of 64 bits, ...). */
bool IsValidScalar(const std::string &type, const std::string &text);
bool IsIntegerType(const std::string &type);

/* A request that is not a well-formed call; the server answers InvalidRequest. */
class RequestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/* One call: the method, the object called and the parameters in the order they came. */
struct Call {
  std::string method;
  Value self;
  std::vector<std::pair<std::string, Value>> params;
};

/*
 * Parses a request body. `method` receives the method element's name as soon as it is found, so
 * that a call with malformed parameters is still known by name. Throws RequestError.
 */
Call ParseCall(const std::string &body, std::string *method);

/* The answer to `method`: "<method>Response" holding `result` as "returnval", or empty. */
std::string EncodeResponse(const std::string &method, const Value *result);

struct Fault {
  std::string type;
  std::string message;
  std::vector<std::pair<std::string, Value>> fields;
};

std::string EncodeFault(const Fault &fault);

/* A fault a call answers with, thrown by the server's handlers. */
struct FaultError {
  Fault fault;
};

[[noreturn]] inline void ThrowFault(const std::string &type, const std::string &message,
                                    std::vector<std::pair<std::string, Value>> fields = {}) {
  throw FaultError{{type, message, std::move(fields)}};
}

/* A version document naming "urn:<wsdlName>", its version and the prior versions in order. */
std::string EncodeVersionDocument(const std::string &wsdlName, const std::string &version,
                                  const std::vector<std::string> &priorVersions);

}  // namespace Testbed::Soap

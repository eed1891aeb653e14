/*
 * The SOAP stub adapter: one POST per call, encoded and decoded as docs/soapWireFormat.md says.
 *
 * Answers come from a server, so they are parsed as the runtime's XML parser parses documents:
 * network off, no entity substitution, no DTD loading, and any document declaring a DTD refused.
 * libxml2 bounds the nesting depth, which bounds the decoder's recursion; the encoder bounds its
 * own, since data objects built in code may hold themselves. Parameters carry passwords and
 * tokens: only method names reach the log.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "oskan/oskan.h"
#include "oskan/oskanInternal.h"
#include "win32/winCrtPoison.h"

namespace Oskan {

namespace {

using Tandrel::Exception;
using Tandrel::Ref;

// Answers are matched against these URIs, so a server may pick its own prefixes. EncodeCall spells
// the same URIs out in its envelope text; change both together.
constexpr char kSoapEnvNs[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kSoapEncNs[] = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr char kXsdNs[] = "http://www.w3.org/2001/XMLSchema";
constexpr char kXsiNs[] = "http://www.w3.org/2001/XMLSchema-instance";
constexpr char kMoRefType[] = "ManagedObjectReference";

/* Deeper values than this are refused when encoding (a data object may hold itself). */
constexpr int kMaxEncodeDepth = 64;

/* ---- Encoding ----------------------------------------------------------------------------- */

/* Element names come from code and type tables; checking them keeps markup out of the call. */
bool IsXmlName(std::string_view name) {
  auto isLetter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  // The first character is held to a stricter rule than the rest: "disk-1" passes and "1disk" does
  // not. A colon is refused everywhere, so a name cannot bring in a prefix.
  if (name.empty() || !isLetter(name[0])) {
    return false;
  }
  for (char c : name) {
    if (!isLetter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

// Returns its argument so that the check fits inside the expression that builds an opening tag.
// The closing tags reuse the name unchecked because the opening one has already passed.
const std::string &CheckedName(const std::string &name) {
  if (!IsXmlName(name)) {
    throw Exception("Cannot encode the SOAP name \"" + name + "\"");
  }
  return name;
}

/*
 * Appends the text escaped for element content or an attribute value. Characters that parsers
 * would normalise away are written as references; control characters XML cannot carry are
 * refused rather than sent to fail on the server.
 */
void AppendEscaped(std::string &out, std::string_view text, bool attribute) {
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\r':
        // A parser turns a bare carriage return into a line feed even in element content, so it is
        // a reference in both places. Line feeds and tabs are changed to spaces only in
        // attributes, hence the flag below.
        out += "&#13;";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#9;" : "\t";
        break;
      default:
        // Without the cast, the bytes of non-ASCII UTF-8 characters would be negative where char
        // is signed and would be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          throw Exception("Cannot encode a control character in a SOAP text");
        }
        out += c;
    }
  }
}

// The text is escaped but xsiType goes in as it is, so callers must pass a fixed type name, as
// EncodeValue does.
void AppendElement(std::string &out, const std::string &name, std::string_view xsiType,
                   std::string_view text) {
  out += '<' + CheckedName(name) + " xsi:type=\"";
  out += xsiType;
  out += "\">";
  AppendEscaped(out, text, false);
  out += "</" + name + '>';
}

// Writes two type attributes: xsi:type marks the value as a reference, and the plain one names the
// managed class. That class name may have come from a server through GetMoType, so it is escaped
// like data.
void AppendMoRef(std::string &out, const std::string &name, const MoRef &ref) {
  out += '<' + CheckedName(name) + " xsi:type=\"" + kMoRefType + "\" type=\"";
  AppendEscaped(out, ref.GetType().GetName(), true);
  out += "\">";
  AppendEscaped(out, ref.GetId(), false);
  out += "</" + name + '>';
}

void EncodeValue(std::string &out, const std::string &name, const Value &value, int depth) {
  // Parameters start at depth 0 and each object or array adds one, so depth 64 is still written
  // and 65 throws. An object that holds itself ends here instead of exhausting the stack.
  if (depth > kMaxEncodeDepth) {
    throw Exception("Cannot encode a SOAP value nested this deeply");
  }
  switch (value.GetKind()) {
    case Value::Kind::kUnset:
      // Nothing is written, not even an empty element. Inside an array this means that an unset
      // item disappears and the later ones move up.
      return;
    case Value::Kind::kBool:
      AppendElement(out, name, "xsd:boolean", value.AsBool() ? "true" : "false");
      return;
    case Value::Kind::kInt: {
      int64_t number = value.AsInt();
      // The wire type follows the number, not the C++ type it was built from, since Value keeps
      // every integer as int64_t: 2147483647 goes out as xsd:int, 2147483648 as xsd:long.
      bool fits = number >= INT32_MIN && number <= INT32_MAX;
      AppendElement(out, name, fits ? "xsd:int" : "xsd:long", std::to_string(number));
      return;
    }
    case Value::Kind::kString:
      AppendElement(out, name, "xsd:string", value.AsString());
      return;
    case Value::Kind::kMoRef:
      AppendMoRef(out, name, *value.AsMoRef());
      return;
    case Value::Kind::kObject: {
      const DataObject &object = *value.AsObject();
      // The type name carries no prefix. GetXsiType reads such a name back with an empty
      // namespace, which DecodeValue takes for a data object or a reference.
      out += '<' + CheckedName(name) + " xsi:type=\"" + CheckedName(object.GetType().GetName()) +
             "\">";
      for (const auto &[field, fieldValue] : object.GetFields()) {
        EncodeValue(out, field, fieldValue, depth + 1);
      }
      out += "</" + name + '>';
      return;
    }
    case Value::Kind::kArray:
      out += '<' + CheckedName(name) + " xsi:type=\"soapenc:Array\">";
      for (const Value &item : value.AsArray()) {
        // The element name is fixed; DecodeValue refuses an array whose children are called
        // anything else.
        EncodeValue(out, "item", item, depth + 1);
      }
      out += "</" + name + '>';
      return;
  }
}

std::string EncodeCall(const MoRef &self, const std::string &method, const Params &params) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\""
      " xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\""
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<soapenv:Body>";
  // The default namespace set here also covers the unprefixed elements inside, the target and the
  // parameters.
  out += '<' + CheckedName(method) + " xmlns=\"urn:qiv\">";
  AppendMoRef(out, "_this", self);
  for (const auto &[name, value] : params) {
    EncodeValue(out, name, value, 0);
  }
  out += "</" + method + "></soapenv:Body></soapenv:Envelope>";
  return out;
}

/* ---- Decoding ----------------------------------------------------------------------------- */

struct DocFree {
  // Frees the whole tree, so no node pointer, nor a view from Name, may be used after the DocPtr
  // is gone. Decoded values hold copies.
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

DocPtr ParseAnswer(const std::string &body) {
  static std::once_flag once;
  // The parser's global state is set up once, before the first parse, even when several threads
  // make their first call together.
  std::call_once(once, [] { xmlInitParser(); });
  // xmlReadMemory takes the length as an int, so a larger body would be passed with a wrong size
  // by the cast below.
  if (body.size() > static_cast<size_t>(INT_MAX)) {
    throw Exception("SOAP answer too large");
  }
  /* No XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or XML_PARSE_HUGE. */
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  DocPtr doc(xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, options));
  if (!doc) {
    throw Exception("Malformed SOAP answer");
  }
  // The options keep an external DTD from being loaded but do not reject a declaration, so it is
  // looked for in the finished tree.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    throw Exception("SOAP answer with a document type declaration refused");
  }
  return doc;
}

// The local name without its prefix, as a view into the document.
std::string_view Name(xmlNodePtr node) {
  return reinterpret_cast<const char *>(node->name);
}

bool InNamespace(xmlNodePtr node, const char *href) {
  return node->ns != nullptr && node->ns->href != nullptr &&
         reinterpret_cast<const char *>(node->ns->href) == std::string_view(href);
}

// Returns the node itself if it is already an element, so loops must pass child->next to move on.
// Skips the whitespace text and comments between elements; null gives null.
xmlNodePtr NextElement(xmlNodePtr node) {
  while (node != nullptr && node->type != XML_ELEMENT_NODE) {
    node = node->next;
  }
  return node;
}

xmlNodePtr FirstChildElement(xmlNodePtr node) {
  return NextElement(node->children);
}

// Compares local names only, whatever the namespace, and the first match wins when a name is
// repeated.
xmlNodePtr FindChild(xmlNodePtr node, std::string_view name) {
  for (xmlNodePtr child = FirstChildElement(node); child != nullptr;
       child = NextElement(child->next)) {
    if (Name(child) == name) {
      return child;
    }
  }
  return nullptr;
}

/* The element's own text and CDATA content; entity references are never expanded. */
std::string Text(xmlNodePtr node) {
  std::string text;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    // Pieces are joined because a comment or CDATA section splits the content into several nodes.
    // Text inside child elements is not included, and whitespace is kept.
    if ((child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) &&
        child->content != nullptr) {
      text += reinterpret_cast<const char *>(child->content);
    }
  }
  return text;
}

std::optional<std::string> Attribute(xmlNodePtr node, const char *name, const char *href) {
  // A null href asks for the attribute that has no namespace. The distinction matters on
  // references, which carry both a plain type and an xsi:type. An attribute that is present but
  // empty gives an empty string, not nullopt.
  xmlChar *value = href != nullptr ? xmlGetNsProp(node, reinterpret_cast<const xmlChar *>(name),
                                                  reinterpret_cast<const xmlChar *>(href))
                                   : xmlGetNoNsProp(node, reinterpret_cast<const xmlChar *>(name));
  if (value == nullptr) {
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char *>(value));
  // libxml2 allocated the string for the caller, so it is released once copied.
  xmlFree(value);
  return text;
}

/* An xsi:type: the namespace its prefix stands for (none without a prefix) and its local name. */
struct XsiType {
  std::string href;
  std::string local;
};

std::optional<XsiType> GetXsiType(xmlNodePtr node) {
  std::optional<std::string> text = Attribute(node, "type", kXsiNs);
  if (!text) {
    return std::nullopt;
  }
  // Only the first colon splits: "xsd:int" gives "xsd" and "int", while "a:b:c" leaves "b:c",
  // which the name check refuses.
  size_t colon = text->find(':');
  // The type names the value's record, which goes out again under that name.
  if (!IsXmlName(colon == std::string::npos ? *text : text->substr(colon + 1))) {
    throw Exception("SOAP value of the malformed type \"" + *text + "\"");
  }
  if (colon == std::string::npos) {
    // Without a prefix the namespace stays empty, even where a default namespace is in scope.
    return XsiType{"", *text};
  }
  std::string prefix = text->substr(0, colon);
  // The prefix is resolved from this element outwards, so a declaration on the element itself or
  // on any ancestor counts.
  xmlNsPtr ns = xmlSearchNs(node->doc, node, reinterpret_cast<const xmlChar *>(prefix.c_str()));
  if (ns == nullptr || ns->href == nullptr) {
    throw Exception("SOAP value of type \"" + *text + "\" with an undeclared prefix");
  }
  return XsiType{reinterpret_cast<const char *>(ns->href), text->substr(colon + 1)};
}

std::string_view Trimmed(std::string_view text) {
  const char *kSpace = " \t\r\n";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  // For " 42 " first is 1 and the last non-space is at 2, so the length is 2 - 1 + 1 = 2. Text of
  // spaces alone has already returned an empty view.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Declared early because DecodeFields and DecodeValue call each other.
Value DecodeValue(xmlNodePtr node, const std::string &identity);

// Builds the exception for the caller to throw. It names the element but not its content, so the
// value stays out of the message.
Exception ValueError(xmlNodePtr node, const char *what) {
  std::string message = "SOAP value \"";
  message.append(Name(node)).append("\" ").append(what);
  return Exception(message);
}

/* XML takes names the adapter never sends (non-ASCII letters); an object named so could not go
 * back out in a call, so the answer is refused. */
const std::string &DecodedName(xmlNodePtr node, const std::string &name) {
  if (!IsXmlName(name)) {
    throw ValueError(node, "has a name the adapter cannot encode");
  }
  return name;
}

void DecodeFields(xmlNodePtr node, DataObject &object, const std::string &identity) {
  for (xmlNodePtr child = FirstChildElement(node); child != nullptr;
       child = NextElement(child->next)) {
    // A repeated field name replaces the earlier value through Set, so the last one counts but
    // keeps the first one's place.
    object.Set(DecodedName(child, std::string(Name(child))), DecodeValue(child, identity));
  }
}

Value DecodeSchemaValue(xmlNodePtr node, const std::string &local) {
  // These three keep their text exactly, whitespace included; dates and base64 are not decoded
  // here.
  if (local == "string" || local == "dateTime" || local == "base64Binary") {
    return Value(Text(node));
  }
  std::string text = Text(node);
  // The view points into text, which therefore has to stay a named local.
  std::string_view trimmed = Trimmed(text);
  if (local == "int" || local == "long" || local == "short") {
    int64_t number = 0;
    auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), number);
    // from_chars stops at the first character it can't use, so "12a" yields 12 with end at the "a"
    // and is caught by the end check. A number beyond int64_t sets the error instead.
    if (error != std::errc() || end != trimmed.data() + trimmed.size() || trimmed.empty()) {
      throw ValueError(node, "is not an integer");
    }
    return Value(number);
  }
  if (local == "boolean") {
    if (trimmed == "true" || trimmed == "1") {
      return Value(true);
    }
    if (trimmed == "false" || trimmed == "0") {
      return Value(false);
    }
    throw ValueError(node, "is not a boolean");
  }
  throw Exception("SOAP value of the unsupported type xsd:" + local);
}

Value DecodeValue(xmlNodePtr node, const std::string &identity) {
  std::optional<XsiType> type = GetXsiType(node);
  if (!type) {
    throw ValueError(node, "without a type");
  }
  if (type->href == kXsdNs) {
    return DecodeSchemaValue(node, type->local);
  }
  if (type->href == kSoapEncNs) {
    if (type->local != "Array") {
      throw Exception("SOAP value of the unsupported type soapenc:" + type->local);
    }
    std::vector<Value> items;
    for (xmlNodePtr child = FirstChildElement(node); child != nullptr;
         child = NextElement(child->next)) {
      if (Name(child) != "item") {
        throw Exception("SOAP array with an element other than item");
      }
      items.push_back(DecodeValue(child, identity));
    }
    return Value(std::move(items));
  }
  // By now the xsd and soapenc namespaces have been dealt with, so the local name alone separates
  // a reference from a data object.
  if (type->local == kMoRefType) {
    std::optional<std::string> moType = Attribute(node, "type", nullptr);
    if (!moType) {
      throw Exception("SOAP managed object reference without a type");
    }
    // The element's text is the object's id. The identity is that of the adapter that received the
    // answer, which keeps equal ids from two servers apart in MoRef::AreEqual.
    return Value(MakeMoRef(GetMoType(*moType), Text(node), identity));
  }
  Ref<DataObject> object =
      Tandrel::MakeRef<DataObject>(GetDataType(type->local));  // GetXsiType checked the name
  DecodeFields(node, *object, identity);
  return Value(object);
}

[[noreturn]] void ThrowDecodedFault(xmlNodePtr fault, const std::string &identity) {
  xmlNodePtr faultString = FindChild(fault, "faultstring");
  // Missing parts do not hide the fault: without a faultstring the message is empty, and without a
  // detail object a plain MethodFault with no fields is thrown.
  std::string message = faultString != nullptr ? Text(faultString) : "";
  xmlNodePtr detail = FindChild(fault, "detail");
  xmlNodePtr object = detail != nullptr ? FirstChildElement(detail) : nullptr;
  const Type *type = &Fault::MethodFault;
  if (object != nullptr) {
    std::optional<XsiType> xsiType = GetXsiType(object);
    const Type *found = xsiType ? FindType(xsiType->local) : nullptr;
    // FindType also knows plain data-object types, so a name that is registered but is no fault
    // type must fall back to MethodFault too.
    if (found != nullptr && found->IsA(Fault::MethodFault)) {
      type = found;
    }
  }
  Ref<MethodFault> result = Tandrel::MakeRef<MethodFault>(*type, message);
  if (object != nullptr) {
    // A field that cannot be decoded throws a plain Exception from here, and the caller then sees
    // that instead of the fault.
    DecodeFields(object, *result, identity);
  }
  throw MethodFaultException(result);
}

/* The result of the answer's envelope, or its fault thrown. */
Value DecodeEnvelope(const std::string &body, const std::string &method,
                     const std::string &identity, bool expectResult) {
  DocPtr doc = ParseAnswer(body);
  xmlNodePtr envelope = xmlDocGetRootElement(doc.get());
  if (envelope == nullptr || Name(envelope) != "Envelope" || !InNamespace(envelope, kSoapEnvNs)) {
    throw Exception("SOAP answer without an envelope");
  }
  xmlNodePtr soapBody = FindChild(envelope, "Body");
  xmlNodePtr content = soapBody != nullptr ? FirstChildElement(soapBody) : nullptr;
  // Looked for before the response name and whatever the HTTP status, so a fault sent with status
  // 200 is thrown as a fault as well.
  if (content != nullptr && Name(content) == "Fault" && InNamespace(content, kSoapEnvNs)) {
    ThrowDecodedFault(content, identity);
  }
  // expectResult is false for HTTP 500, where only a fault is acceptable; a regular response in
  // such an answer is not taken as a result.
  if (!expectResult) {
    throw Exception("SOAP answer without a fault");
  }
  if (content == nullptr || Name(content) != method + "Response") {
    throw Exception("SOAP answer without a " + method + "Response");
  }
  xmlNodePtr result = FindChild(content, "returnval");
  // A method without a result sends no returnval, which becomes an unset Value.
  return result != nullptr ? DecodeValue(result, identity) : Value();
}

/* ---- The adapter -------------------------------------------------------------------------- */

std::string ServerIdentity(const Tandrel::Http::HttpUserAgent &agent) {
  Ref<Tandrel::Http::ConnectionSpec> spec = agent.GetConnectionSpec();
  if (!spec) {
    return "";
  }
  std::string host = spec->GetHost();
  // A colon in the host means an IPv6 address, which needs brackets to keep the port apart: "::1"
  // with port 443 becomes "[::1]:443".
  if (host.find(':') != std::string::npos) {
    host = '[' + host + ']';
  }
  return host + ':' + std::to_string(spec->GetPort());
}

class SoapStubAdapterImpl : public Tandrel::ObjectImpl, public virtual StubAdapter {
 public:
  SoapStubAdapterImpl(Ref<Tandrel::Http::HttpUserAgent> agent, std::string path,
                      const Version &version, Ref<Tandrel::Service::Logger> logger,
                      int64_t callTimeoutMs)
      : agent_(std::move(agent)),
        path_(std::move(path)),
        version_(version),
        logger_(std::move(logger)),
        identity_(ServerIdentity(*agent_)),
        callTimeoutMs_(callTimeoutMs) {}

  std::string GetServerIdentity() const override { return identity_; }
  const Version &GetVersion() const override { return version_; }
  Value Invoke(const MoRef &self, const std::string &method, const Params &params) override;
  // Sets a flag and nothing more: a call that is already past the check in Invoke runs to its end,
  // and the user agent is left open.
  void Close() override { closed_ = true; }

 private:
  // Must stay declared before identity_: members are initialised in declaration order, and
  // identity_ is computed from this one.
  Ref<Tandrel::Http::HttpUserAgent> agent_;
  std::string path_;
  const Version &version_;
  Ref<Tandrel::Service::Logger> logger_;
  std::string identity_;
  const int64_t callTimeoutMs_;
  // Atomic so that Close may run on one thread while Invoke reads the flag on another.
  std::atomic<bool> closed_{false};
};

Value SoapStubAdapterImpl::Invoke(const MoRef &self, const std::string &method,
                                  const Params &params) {
  if (closed_) {
    throw Exception("The SOAP stub adapter is closed");
  }
  Tandrel::Service::LogInternal(logger_, Tandrel::Service::kLogTrivia, "SOAP call %1", method);
  Ref<Tandrel::Http::HttpRequest> request = Tandrel::Http::CreateHttpRequest("POST", path_);
  request->SetHeader("Content-Type", "text/xml; charset=utf-8");
  // The quotes are part of the header value; version text "11.0" gives "urn:qiv/11.0" inside them.
  request->SetHeader("SOAPAction", "\"urn:qiv/" + version_.GetVersionText() + "\"");
  // An encoding error throws here, before anything has been sent.
  request->SetBody(EncodeCall(self, method, params));
  Ref<Tandrel::Http::HttpResponse> response = agent_->SendRequest(request, callTimeoutMs_);

  int32_t status = response->GetStatus();
  // SOAP servers send faults with status 500, so that body is decoded as well. With any other
  // status the body is not parsed, since it need not be SOAP at all.
  if (status != Tandrel::Http::kStatusOK && status != Tandrel::Http::kStatusInternalServerError) {
    throw Exception("SOAP call " + method + " failed: HTTP " + std::to_string(status) + " " +
                    response->GetStatusText());
  }
  try {
    return DecodeEnvelope(response->GetBody(), method, identity_,
                          status == Tandrel::Http::kStatusOK);
  } catch (const MethodFaultException &) {
    // MethodFaultException derives from Exception, so it has to be caught first. The handler below
    // would reduce it to text, and FaultTypeOf would then return nullptr.
    throw;
  } catch (const Exception &e) {
    // The decoder's messages don't tell which call failed, so the method and status are added
    // here.
    throw Exception("SOAP call " + method + " failed: HTTP " + std::to_string(status) + ", " +
                    e.GetMessage());
  }
}

}  // namespace

Ref<StubAdapter> CreateSoapStubAdapter(const Ref<Tandrel::Http::HttpUserAgent> &userAgent,
                                       const std::string &servicePath, const Version &version,
                                       const Ref<Tandrel::Service::Logger> &logger,
                                       int64_t callTimeoutMs) {
  // The constructor dereferences the agent to work out the server identity, so a null one has to
  // be refused before that.
  if (!userAgent) {
    throw Exception("A SOAP stub adapter needs an HTTP user agent");
  }
  return Tandrel::MakeRef<SoapStubAdapterImpl>(userAgent, servicePath, version, logger,
                                               callTimeoutMs);
}

}  // namespace Oskan

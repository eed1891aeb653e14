/*
 * The SOAP encoding of the simulated management server on libxml2 (see mgmtSoap.h).
 */
#include "mgmtSoap.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <limits>
#include <memory>
#include <mutex>

#include "win32/winCrtPoison.h"

namespace Testbed::Soap {

namespace {

// Namespaces are compared by these addresses and never by prefix, so a sender may pick its own
// prefixes; the writer below declares the same addresses.
constexpr const char *kNsEnvelope = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr const char *kNsEncoding = "http://schemas.xmlsoap.org/soap/encoding/";
constexpr const char *kNsSchema = "http://www.w3.org/2001/XMLSchema";
constexpr const char *kNsInstance = "http://www.w3.org/2001/XMLSchema-instance";
constexpr const char *kNsApi = "urn:qiv";

const xmlChar *X(const char *text) {
  return reinterpret_cast<const xmlChar *>(text);
}

// Turns libxml2's possibly null strings into a std::string, so callers can compare names and
// contents without a null check of their own; null reads as empty.
std::string Text(const xmlChar *text) {
  return text != nullptr ? std::string(reinterpret_cast<const char *>(text)) : std::string();
}

struct DocFree {
  void operator()(xmlDocPtr doc) const { xmlFreeDoc(doc); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

struct ContextFree {
  void operator()(xmlParserCtxtPtr context) const { xmlFreeParserCtxt(context); }
};

// xmlInitParser runs once per process, even when several threads parse their first request at the
// same time.
void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

/* The SAX hook of a document type declaration: the parse ends there, and the request with it. */
void RefuseInternalSubset(void *context, const xmlChar *, const xmlChar *, const xmlChar *) {
  // libxml2 hands its SAX hooks the parser context as user data by default, so the cast holds;
  // _private carries the address of the flag in ParseDocument.
  auto *parser = static_cast<xmlParserCtxtPtr>(context);
  *static_cast<bool *>(parser->_private) = true;
  xmlStopParser(parser);
}

// Parses the body into a tree that the caller owns. Nodes found in it are plain pointers into that
// tree, so the returned DocPtr must outlive every use of them.
DocPtr ParseDocument(const std::string &body) {
  InitLibrary();
  // xmlCtxtReadMemory takes the size as an int; a larger body would be cut or turn negative in the
  // cast below.
  if (body.size() > static_cast<size_t>(INT_MAX)) {
    throw RequestError("request too large");
  }
  std::unique_ptr<xmlParserCtxt, ContextFree> parser(xmlNewParserCtxt());
  if (!parser) {
    throw RequestError("out of memory");
  }
  bool sawDtd = false;
  parser->_private = &sawDtd;
  // This replaces the default handler, the one that would build the internal subset in the tree.
  // The flag is therefore the main sign of a DTD, and the subset test after the parse is a second
  // one.
  parser->sax->internalSubset = RefuseInternalSubset;
  /* No XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or XML_PARSE_HUGE. */
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  DocPtr doc(xmlCtxtReadMemory(parser.get(), body.data(), static_cast<int>(body.size()), nullptr,
                               nullptr, options));
  // Tested before the null check: a parse stopped by the hook may yield no document, and would
  // otherwise be reported as malformed XML.
  if (sawDtd || (doc && (doc->intSubset != nullptr || doc->extSubset != nullptr))) {
    throw RequestError("document type declarations are refused");
  }
  if (!doc || xmlDocGetRootElement(doc.get()) == nullptr) {
    throw RequestError("malformed XML");
  }
  return doc;
}

bool InNamespace(xmlNodePtr node, const char *href) {
  return node->ns != nullptr && Text(node->ns->href) == href;
}

// Matches by node kind, local name and namespace address, so "s:Body" and "soapenv:Body" are equal
// when both prefixes are bound to the envelope namespace.
bool IsNamed(xmlNodePtr node, const char *name, const char *href) {
  return node->type == XML_ELEMENT_NODE && Text(node->name) == name && InNamespace(node, href);
}

/* The element children of a node; any text between them must be blank. */
std::vector<xmlNodePtr> Children(xmlNodePtr node) {
  std::vector<xmlNodePtr> out;
  // Comments and processing instructions match neither branch and are skipped without an error.
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      out.push_back(child);
    } else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      std::string text = Text(child->content);
      if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
        throw RequestError("text beside elements in " + Text(node->name));
      }
    }
  }
  return out;
}

// Joins all text and CDATA pieces, since a comment or CDATA section splits the content into
// several nodes: "12", a comment and "34" read as "1234". Whitespace is kept, so " 5 " later fails
// as an integer.
std::string ElementText(xmlNodePtr node) {
  std::string text;
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      text += Text(child->content);
    } else if (child->type == XML_ELEMENT_NODE) {
      throw RequestError("element inside the scalar " + Text(node->name));
    }
  }
  return text;
}

/* The xsi:type of an element with its prefix read through the namespaces in scope. */
std::string WireType(xmlNodePtr node) {
  // Asks for the attribute in the schema instance namespace only; a reference also carries a plain
  // "type" attribute, which must not be mistaken for this one. The result is a copy that has to be
  // released with xmlFree.
  xmlChar *raw = xmlGetNsProp(node, X("type"), X(kNsInstance));
  if (raw == nullptr) {
    throw RequestError("value " + Text(node->name) + " has no xsi:type");
  }
  std::string qname = Text(raw);
  xmlFree(raw);
  size_t colon = qname.find(':');
  if (colon == std::string::npos) {
    return qname;
  }
  std::string prefix = qname.substr(0, colon);
  std::string local = qname.substr(colon + 1);
  // Looks through the node and its ancestors for the prefix. With "s" bound to the XML Schema
  // namespace, "s:int" becomes "xsd:int"; an unbound prefix matches none of the three namespaces
  // and ends in the throw.
  xmlNsPtr ns = xmlSearchNs(node->doc, node, X(prefix.c_str()));
  std::string href = ns != nullptr ? Text(ns->href) : std::string();
  if (href == kNsSchema) {
    return "xsd:" + local;
  }
  if (href == kNsEncoding) {
    return "soapenc:" + local;
  }
  // API types lose their prefix, so a prefixed ManagedObjectReference compares equal to kTypeMoRef
  // in GetKind.
  if (href == kNsApi) {
    return local;
  }
  throw RequestError("type " + qname + " of an unknown namespace");
}

// True when the whole text is one integer that fits T. from_chars skips no blanks and takes no
// plus sign, and the end check refuses trailing characters: for int16_t "32767" passes, while
// "32768", "+5", "12x" and an empty text fail.
template <typename T>
bool ParsesAs(const std::string &text) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Reads an element and everything below it, with the wire type deciding which members of Value are
// filled. It recurses for items and fields; libxml2's own nesting limit, in force without
// XML_PARSE_HUGE, bounds the depth.
Value ParseValue(xmlNodePtr node) {
  Value value;
  value.type = WireType(node);
  switch (value.GetKind()) {
    case Value::Kind::kScalar:
      value.text = ElementText(node);
      // GetKind calls anything starting with "xsd:" a scalar, so an unsupported type such as
      // "xsd:float" is refused here and not there.
      if (!IsValidScalar(value.type, value.text)) {
        throw RequestError("value " + Text(node->name) + " is not a valid " + value.type);
      }
      break;
    case Value::Kind::kMoRef: {
      value.text = ElementText(node);
      // The managed type is in the attribute without a namespace, the id in the element text. A
      // missing attribute gives null, which reads as empty and is refused below.
      xmlChar *moType = xmlGetNoNsProp(node, X("type"));
      value.moType = Text(moType);
      xmlFree(moType);
      if (value.moType.empty() || value.text.empty()) {
        throw RequestError("reference " + Text(node->name) + " without type or id");
      }
      break;
    }
    case Value::Kind::kArray:
      for (xmlNodePtr item : Children(node)) {
        if (Text(item->name) != "item") {
          throw RequestError("array element " + Text(item->name) + " is not an item");
        }
        value.items.push_back(ParseValue(item));
      }
      break;
    case Value::Kind::kObject:
      // A colon still present here means a SOAP encoding type other than Array, because "xsd:"
      // names are scalars and API names have lost their prefix. Any name without a colon is
      // accepted as an object type.
      if (value.type.find(':') != std::string::npos) {
        throw RequestError("unknown type " + value.type);
      }
      for (xmlNodePtr field : Children(node)) {
        // Fields keep their order, and repeated names are all kept; Value::Field then finds the
        // first of them.
        value.fields.emplace_back(Text(field->name), ParseValue(field));
      }
      break;
  }
  return value;
}

/* ---- Writing ---- */

struct Writer {
  Writer() : doc(xmlNewDoc(X("1.0"))) {
    if (!doc) {
      throw std::bad_alloc();
    }
  }

  // Builds the envelope and returns its Body, to which callers attach their content. It must run
  // before Add, which needs xsiNs. The "soapenc" and "xsd" prefixes are declared although no
  // element uses them, because they occur inside xsi:type values, which libxml2 treats as plain
  // text.
  xmlNodePtr Envelope() {
    xmlNodePtr envelope = Element(nullptr, nullptr, "Envelope");
    envNs = xmlNewNs(envelope, X(kNsEnvelope), X("soapenv"));
    xmlSetNs(envelope, envNs);
    xmlNewNs(envelope, X(kNsEncoding), X("soapenc"));
    xmlNewNs(envelope, X(kNsSchema), X("xsd"));
    xsiNs = xmlNewNs(envelope, X(kNsInstance), X("xsi"));
    return Element(envelope, envNs, "Body");
  }

  /* A child element in exactly the namespace given (none for nullptr), with `text` as its text. */
  xmlNodePtr Element(xmlNodePtr parent, xmlNsPtr ns, const std::string &name,
                     const std::string *text = nullptr) {
    // The raw variant takes the text literally and leaves escaping to the dump, so a value such as
    // "a & b" survives. The namespace is passed explicitly because xmlNewChild would let a null
    // one inherit the parent's.
    xmlNodePtr node = xmlNewDocRawNode(doc.get(), ns, X(name.c_str()),
                                       text != nullptr ? X(text->c_str()) : nullptr);
    if (node == nullptr) {
      throw std::bad_alloc();
    }
    if (parent != nullptr) {
      xmlAddChild(parent, node);
    } else {
      xmlDocSetRootElement(doc.get(), node);
    }
    return node;
  }

  // The writing counterpart of ParseValue. The namespace given is passed down to all items and
  // fields, and an empty array or object becomes an element with only its xsi:type.
  void Add(xmlNodePtr parent, xmlNsPtr ns, const std::string &name, const Value &value) {
    Value::Kind kind = value.GetKind();
    bool hasText = kind == Value::Kind::kScalar || kind == Value::Kind::kMoRef;
    xmlNodePtr node = Element(parent, ns, name, hasText ? &value.text : nullptr);
    /* xsi:type first, as the wire format's examples write it. */
    xmlNewNsProp(node, xsiNs, X("type"), X(value.type.c_str()));
    if (kind == Value::Kind::kMoRef) {
      xmlNewProp(node, X("type"), X(value.moType.c_str()));
    } else if (kind == Value::Kind::kArray) {
      for (const Value &item : value.items) {
        Add(node, ns, "item", item);
      }
    } else if (kind == Value::Kind::kObject) {
      for (const auto &[fieldName, field] : value.fields) {
        Add(node, ns, fieldName, field);
      }
    }
  }

  // Serializes the whole document as UTF-8; with indent set, libxml2 adds line breaks and
  // indentation between elements.
  std::string Dump(bool indent) {
    xmlChar *memory = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc.get(), &memory, &size, "UTF-8", indent ? 1 : 0);
    if (memory == nullptr) {
      throw std::bad_alloc();
    }
    std::string out(reinterpret_cast<const char *>(memory), static_cast<size_t>(size));
    xmlFree(memory);
    return out;
  }

  DocPtr doc;
  // Both point to declarations owned by the envelope element, so they are released with doc and
  // must not be freed separately. They stay null until Envelope runs.
  xmlNsPtr envNs = nullptr;
  xmlNsPtr xsiNs = nullptr;
};

}  // namespace

/* ---- Value ---- */

Value::Kind Value::GetKind() const {
  if (type == kTypeMoRef) {
    return Kind::kMoRef;
  }
  if (type == kTypeArray) {
    return Kind::kArray;
  }
  // Decided by prefix alone, so this does not promise a supported type; IsScalarType holds the
  // actual list.
  if (type.starts_with("xsd:")) {
    return Kind::kScalar;
  }
  return Kind::kObject;
}

const Value *Value::Field(const std::string &name) const {
  for (const auto &field : fields) {
    if (field.first == name) {
      return &field.second;
    }
  }
  return nullptr;
}

// The cast only removes the const added on this line, as the object itself is not const here.
Value *Value::Field(const std::string &name) {
  return const_cast<Value *>(static_cast<const Value *>(this)->Field(name));
}

// A replaced field keeps its place in the order, which is also the order on the wire. Appending
// may reallocate the vector, so pointers obtained from Field earlier must not be used afterwards.
void Value::SetField(const std::string &name, Value value) {
  if (Value *field = Field(name)) {
    *field = std::move(value);
  } else {
    fields.emplace_back(name, std::move(value));
  }
}

// Removes every field of that name, not just the first; an unknown name changes nothing.
void Value::RemoveField(const std::string &name) {
  std::erase_if(fields, [&name](const auto &field) { return field.first == name; });
}

// The text is taken as it is; checking it is left to IsValidScalar.
Value Value::Scalar(const std::string &type, std::string text) {
  Value value;
  value.type = type;
  value.text = std::move(text);
  return value;
}

Value Value::MoRef(std::string moType, std::string id) {
  Value value;
  value.type = kTypeMoRef;
  value.moType = std::move(moType);
  value.text = std::move(id);
  return value;
}

Value Value::Array(std::vector<Value> items) {
  Value value;
  value.type = kTypeArray;
  value.items = std::move(items);
  return value;
}

Value Value::Object(std::string type) {
  Value value;
  value.type = std::move(type);
  return value;
}

bool IsScalarType(const std::string &type) {
  static const char *const kTypes[] = {"xsd:string", "xsd:dateTime", "xsd:base64Binary", "xsd:int",
                                       "xsd:long",   "xsd:short",    "xsd:boolean"};
  return std::any_of(std::begin(kTypes), std::end(kTypes),
                     [&type](const char *known) { return type == known; });
}

bool IsIntegerType(const std::string &type) {
  return type == "xsd:int" || type == "xsd:long" || type == "xsd:short";
}

// Integers are checked by range and booleans by the exact words, so "1" is no boolean here.
// Strings, dateTime and base64Binary pass with any text, and an unlisted type fails.
bool IsValidScalar(const std::string &type, const std::string &text) {
  if (type == "xsd:int") {
    return ParsesAs<int32_t>(text);
  }
  if (type == "xsd:long") {
    return ParsesAs<int64_t>(text);
  }
  if (type == "xsd:short") {
    return ParsesAs<int16_t>(text);
  }
  if (type == "xsd:boolean") {
    return text == "true" || text == "false";
  }
  return IsScalarType(type);
}

/* ---- Calls ---- */

Call ParseCall(const std::string &body, std::string *method) {
  // Must stay alive to the end of the function, since all nodes below point into it; the Call
  // returned holds copies only.
  DocPtr doc = ParseDocument(body);
  xmlNodePtr envelope = xmlDocGetRootElement(doc.get());
  if (!IsNamed(envelope, "Envelope", kNsEnvelope)) {
    throw RequestError("the root is not a SOAP envelope");
  }
  xmlNodePtr bodyNode = nullptr;
  for (xmlNodePtr child : Children(envelope)) {
    // Allows any number of headers, unread, and then one body. Once bodyNode is set, a second Body
    // fails the first test and a late Header fails the second, so both end in the throw.
    if (IsNamed(child, "Body", kNsEnvelope) && bodyNode == nullptr) {
      bodyNode = child;
    } else if (!IsNamed(child, "Header", kNsEnvelope) || bodyNode != nullptr) {
      throw RequestError("unexpected element " + Text(child->name) + " in the envelope");
    }
  }
  if (bodyNode == nullptr) {
    throw RequestError("the envelope has no body");
  }
  std::vector<xmlNodePtr> calls = Children(bodyNode);
  if (calls.size() != 1) {
    throw RequestError("the body must hold exactly one call");
  }
  xmlNodePtr methodNode = calls[0];
  Call call;
  call.method = Text(methodNode->name);
  // Set before the namespace and parameter checks, so a call failing those is still known by name.
  // After an earlier failure *method keeps what the caller put there.
  if (method != nullptr) {
    *method = call.method;
  }
  if (!InNamespace(methodNode, kNsApi)) {
    throw RequestError("the call is not in the namespace urn:qiv");
  }
  std::vector<xmlNodePtr> params = Children(methodNode);
  // The object called must come first; a _this further back is not looked for.
  if (params.empty() || Text(params[0]->name) != "_this") {
    throw RequestError("the call has no _this");
  }
  call.self = ParseValue(params[0]);
  if (call.self.GetKind() != Value::Kind::kMoRef) {
    throw RequestError("_this is not a ManagedObjectReference");
  }
  for (size_t i = 1; i < params.size(); i++) {
    call.params.emplace_back(Text(params[i]->name), ParseValue(params[i]));
  }
  return call;
}

std::string EncodeResponse(const std::string &method, const Value *result) {
  Writer writer;
  xmlNodePtr body = writer.Envelope();
  // Created without a namespace, because a declaration needs an element to sit on. The null prefix
  // then makes urn:qiv the default, so returnval and unprefixed type names below belong to it.
  xmlNodePtr response = writer.Element(body, nullptr, method + "Response");
  xmlNsPtr api = xmlNewNs(response, X(kNsApi), nullptr);
  xmlSetNs(response, api);
  if (result != nullptr) {
    writer.Add(response, api, "returnval", *result);
  }
  return writer.Dump(false);
}

std::string EncodeFault(const Fault &fault) {
  Writer writer;
  xmlNodePtr body = writer.Envelope();
  xmlNodePtr faultNode = writer.Element(body, writer.envNs, "Fault");
  // The prefix is part of the text, so it must be the one Envelope binds to the SOAP envelope
  // namespace.
  const std::string code = "soapenv:Server";
  writer.Element(faultNode, nullptr, "faultcode", &code);
  writer.Element(faultNode, nullptr, "faultstring", &fault.message);
  xmlNodePtr detail = writer.Element(faultNode, nullptr, "detail");
  // The fault is wrapped as an object value so that Add writes its type and fields like those of
  // any other object.
  Value object = Value::Object(fault.type);
  object.fields = fault.fields;
  writer.Add(detail, nullptr, "fault", object);
  return writer.Dump(false);
}

std::string EncodeVersionDocument(const std::string &wsdlName, const std::string &version,
                                  const std::vector<std::string> &priorVersions) {
  // Envelope is not called for this plain document, so there is no xsi namespace and only Element
  // may be used, not Add.
  Writer writer;
  xmlNodePtr root = writer.Element(nullptr, nullptr, "serviceVersions");
  xmlNodePtr namespaces = writer.Element(root, nullptr, "namespaces");
  xmlNewProp(namespaces, X("version"), X("1.0"));
  xmlNodePtr entry = writer.Element(namespaces, nullptr, "namespace");
  const std::string name = "urn:" + wsdlName;
  writer.Element(entry, nullptr, "name", &name);
  writer.Element(entry, nullptr, "version", &version);
  xmlNodePtr prior = writer.Element(entry, nullptr, "priorVersions");
  // With no prior versions the priorVersions element is still written, just empty.
  for (const std::string &text : priorVersions) {
    writer.Element(prior, nullptr, "version", &text);
  }
  return writer.Dump(true);
}

}  // namespace Testbed::Soap

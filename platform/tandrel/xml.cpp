/*
 * The XML parser of the runtime, on libxml2. Documents come from servers, so the parser reads
 * them with the network off, no entity substitution and no DTD loading, and refuses any document
 * that declares a DTD: no entity declared there can be expanded, on parsing or on reading text.
 * Text is gathered from text and CDATA nodes only, never through an entity reference.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <mutex>

#include "tandrel/tandrel.h"

namespace Tandrel::Xml {

namespace {

// Turns an XML text into a libxml2 tree and reads element text from it by slash-separated paths.
// CreateXMLParser gives the parser, Parse wraps the finished tree in a document object, and its
// root element is where the two path functions start. The document object owns the whole tree; an
// element holds a counted reference to it beside a bare node pointer, which keeps the node valid
// after the caller drops the document.
class DocumentImpl : public ObjectImpl, public virtual Document {
 public:
  explicit DocumentImpl(xmlDocPtr doc) : doc_(doc) {}
  Ref<Element> GetRootElement() const override;
  xmlDocPtr Native() const { return doc_; }

 protected:
  ~DocumentImpl() override { xmlFreeDoc(doc_); }

 private:
  xmlDocPtr doc_;
};

class ElementImpl : public ObjectImpl, public virtual Element {
 public:
  ElementImpl(Ref<DocumentImpl> doc, xmlNodePtr node) : doc_(std::move(doc)), node_(node) {}
  std::string GetName() const override {
    return node_->name != nullptr ? reinterpret_cast<const char *>(node_->name) : "";
  }
  std::string GetText() const override;
  xmlNodePtr Native() const { return node_; }

 private:
  Ref<DocumentImpl> doc_;
  xmlNodePtr node_;
};

// Appends depth first, in document order: an element holding "x", a child with "y", then "z" gives
// "xyz". It does not clear the text, so callers pass an empty one.
void GatherText(xmlNodePtr node, std::string &text) {
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      if (child->content != nullptr) {
        text += reinterpret_cast<const char *>(child->content);
      }
    } else if (child->type == XML_ELEMENT_NODE) {
      GatherText(child, text);
    }
  }
}

std::string ElementImpl::GetText() const {
  std::string text;
  GatherText(node_, text);
  return text;
}

Ref<Element> DocumentImpl::GetRootElement() const {
  xmlNodePtr root = xmlDocGetRootElement(doc_);
  if (root == nullptr) {
    return nullptr;
  }
  return MakeRef<ElementImpl>(Ref<DocumentImpl>(const_cast<DocumentImpl *>(this)), root);
}

class XMLParserImpl : public ObjectImpl, public virtual XMLParser {
 public:
  Ref<Document> Parse(const std::string &body) override;
};

Ref<Document> XMLParserImpl::Parse(const std::string &body) {
  // xmlReadMemory takes the length as an int; a larger size would be changed by the cast below.
  if (body.size() > static_cast<size_t>(INT_MAX)) {
    throw Exception("XML document too large");
  }
  /* No XML_PARSE_NOENT, XML_PARSE_DTDLOAD, XML_PARSE_DTDATTR or XML_PARSE_HUGE. */
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  xmlDocPtr doc =
      xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, options);
  if (doc == nullptr) {
    throw Exception("Malformed XML document");
  }
  // The tree gets its owner before the checks below, so a throw from them still frees it.
  Ref<DocumentImpl> document = MakeRef<DocumentImpl>(doc);
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    throw Exception("XML document with a document type declaration refused");
  }
  if (xmlDocGetRootElement(doc) == nullptr) {
    throw Exception("XML document without a root element");
  }
  return document;
}

// Prefixes are dropped, not resolved: "ns:item" and "item" select the same elements.
std::string_view LocalName(std::string_view step) {
  size_t colon = step.rfind(':');
  return colon == std::string_view::npos ? step : step.substr(colon + 1);
}

// Empty steps vanish, so "/a//ns:b/" gives "a" and "b". The views point into the path's
// characters, which must outlive them.
std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> steps;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view step = path.substr(0, slash);
    if (!step.empty()) {
      steps.push_back(LocalName(step));
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return steps;
}

/* Appends the matches below `node` of steps[index...] in document order; stops after the first
 * when `first` is set. */
bool Match(xmlNodePtr node, const std::vector<std::string_view> &steps, size_t index, bool first,
           std::vector<xmlNodePtr> &out) {
  // All steps are used up, so this node is a match. An empty path, or "/", gets here at once and
  // selects the starting element itself; otherwise the first step names a child of it, not the
  // element. Returning true makes every level of the recursion stop.
  if (index == steps.size()) {
    out.push_back(node);
    return first;
  }
  for (xmlNodePtr child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && child->name != nullptr &&
        steps[index] == reinterpret_cast<const char *>(child->name) &&
        Match(child, steps, index + 1, first, out)) {
      return true;
    }
  }
  return false;
}

std::vector<xmlNodePtr> Evaluate(const Ref<Element> &root, const std::string &path, bool first) {
  std::vector<xmlNodePtr> out;
  // Element is a virtual base, from which static_cast cannot go down. A null pointer or another
  // kind of element ends as no match.
  const auto *element = dynamic_cast<const ElementImpl *>(root.Get());
  if (element == nullptr) {
    return out;
  }
  std::vector<std::string_view> steps = SplitPath(path);
  Match(element->Native(), steps, 0, first, out);
  return out;
}

}  // namespace

Ref<XMLParser> CreateXMLParser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
  return MakeRef<XMLParserImpl>();
}

// Without a match the caller's text is left as it was.
bool EvaluateSimplePath(const Ref<Element> &root, const std::string &path, std::string &text) {
  std::vector<xmlNodePtr> nodes = Evaluate(root, path, true);
  if (nodes.empty()) {
    return false;
  }
  text.clear();
  GatherText(nodes.front(), text);
  return true;
}

// Unlike the single form, this empties the result even when nothing matches. A matching element
// without text still adds an empty string.
bool EvaluateMultiPath(const Ref<Element> &root, const std::string &path,
                       std::vector<std::string> &texts) {
  std::vector<xmlNodePtr> nodes = Evaluate(root, path, false);
  texts.clear();
  for (xmlNodePtr node : nodes) {
    texts.emplace_back();
    GatherText(node, texts.back());
  }
  return !nodes.empty();
}

}  // namespace Tandrel::Xml

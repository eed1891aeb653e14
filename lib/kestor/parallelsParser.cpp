/*
 * The "DiskDescriptor.xml" of a Parallels 3.x bundle: its disk parameters, its snapshots (GUID to
 * parent GUID) and its storages (sector ranges, each with one image per snapshot), read through
 * libxml2, which is loaded at run time on the first parse and stays loaded.
 *
 * Concurrency: only the library's load is locked ("parInitLock"); once it has succeeded the entry
 * points are only read. A parsed descriptor belongs to its caller.
 */
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dict/dictionary.h"
#include "kestor/descriptorProbeFormats.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "tandrel/tandrel.h"
#include "unicode/unicode.h"
#include "win32/win32Path.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kInitLockRank = 0xf0005070;
// A number the descriptor does not give. The text "4294967295" parses to the same value, so it
// counts as missing too.
constexpr uint32_t kUnset = 0xFFFFFFFF;
// The parent GUID of a snapshot that has no parent; ParallelsParserGetParent ends a chain on it.
constexpr char kNoParent[] = "{00000000-0000-0000-0000-000000000000}";
/* The longest snapshot GUID the map holds whole. */
constexpr size_t kMaxGuidBytes = 1023;

// The decltype members take their signatures from the libxml2 headers without referring to the
// functions themselves, so nothing here needs the library at link time.
struct XmlLibrary {
  decltype(&xmlSetGenericErrorFunc) setGenericErrorFunc;
  decltype(&xmlParseFile) parseFile;
  decltype(&xmlXPathNewContext) newContext;
  decltype(&xmlXPathEval) eval;
  decltype(&xmlXPathFreeContext) freeContext;
  decltype(&xmlXPathFreeObject) freeObject;
  decltype(&xmlFreeDoc) freeDoc;
  decltype(&xmlStrEqual) strEqual;
};

// Filled in one assignment by ParallelsLoadXmlLibrary; the helpers below call through it
// unchecked, so the load must have succeeded first.
XmlLibrary xml;
std::atomic<bool> xmlLoaded{false};
std::atomic<MXUserExclLock *> initLockSlot{nullptr};

struct BundleImage {
  std::string guid;
  std::string type;
  std::string file;
  // False when the image has no "Flags" text; the link information then carries NULL instead of an
  // empty string.
  bool hasFlags;
  std::string flags;
};

// The range runs from start up to but not including end: the storage that follows starts at this
// one's end.
struct BundleStorage {
  uint32_t start;
  uint32_t end;
  uint32_t blockSize;
  std::vector<BundleImage> images; /* the last one read first */
};

struct Bundle {
  // Owned through a plain pointer: deleting the bundle does not release it, so ParallelsParserFree
  // disposes of it first.
  Dictionary *snapshots;               /* GUID -> parent GUID */
  std::vector<BundleStorage> storages; /* the last one read first */
};

// NULL for a parser that has been freed or whose parse failed; the callers check for it.
Bundle *BundleOf(const ParallelsParser *parser) {
  return static_cast<Bundle *>(parser->bundle);
}

// Swallows libxml2's messages. A NULL handler would not do, as the library takes that as a request
// for its default one, which prints to stderr.
void QuietXmlError(void *, const char *, ...) {}

template <typename Entry>
bool Resolve(HMODULE module, const char *name, Entry *entry) {
  *entry = reinterpret_cast<Entry>(GetProcAddress(module, name));
  return *entry != nullptr;
}

/* Loads the library once per process; a failure leaves it to the next parse. */
bool ParallelsLoadXmlLibrary() {
  // The acquire pairs with the release store below: a thread that reads true here also sees the
  // whole of "xml".
  if (xmlLoaded.load(std::memory_order_acquire)) {
    return true;
  }
  MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&initLockSlot, "parInitLock", kInitLockRank);
  MXUser_AcquireExclLock(lock);
  // Another thread may have finished the load while this one waited for the lock. The lock already
  // gives the ordering, so a relaxed read is enough.
  bool loaded = xmlLoaded.load(std::memory_order_relaxed);
  if (!loaded) {
    HMODULE module = Win32U_LoadLibrary("libxml2.dll");
    // Resolved into a local first, so that a library lacking one of the functions leaves "xml"
    // untouched.
    XmlLibrary entries = {};
    loaded = module != nullptr &&
             Resolve(module, "xmlSetGenericErrorFunc", &entries.setGenericErrorFunc) &&
             Resolve(module, "xmlParseFile", &entries.parseFile) &&
             Resolve(module, "xmlXPathNewContext", &entries.newContext) &&
             Resolve(module, "xmlXPathEval", &entries.eval) &&
             Resolve(module, "xmlXPathFreeContext", &entries.freeContext) &&
             Resolve(module, "xmlXPathFreeObject", &entries.freeObject) &&
             Resolve(module, "xmlFreeDoc", &entries.freeDoc) &&
             Resolve(module, "xmlStrEqual", &entries.strEqual);
    if (loaded) {
      entries.setGenericErrorFunc(nullptr, QuietXmlError);
      xml = entries;
      xmlLoaded.store(true, std::memory_order_release);
    } else if (module != nullptr) {
      // Only a failed load gives the module back. After a success it must stay mapped, because
      // "xml" points into it.
      FreeLibrary(module);
    }
  }
  MXUser_ReleaseExclLock(lock);
  return loaded;
}

/* An unsigned 32-bit number: decimal, "0x" hexadecimal or leading-zero octal, nothing after. */
bool ParseU32(const char *text, uint32_t *value) {
  const char *p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f') {
    p++;
  }
  p += *p == '+' ? 1 : 0;
  uint32_t base = 10;
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  } else if (p[0] == '0') {
    base = 8;
  }
  uint64_t number = 0;
  const char *digits = p;
  for (; *p != '\0'; p++) {
    char c = *p;
    // 99 exceeds every base, so the one comparison below rejects foreign characters as well as
    // digits too large for the base.
    uint32_t digit = c >= '0' && c <= '9'   ? static_cast<uint32_t>(c - '0')
                     : c >= 'a' && c <= 'f' ? static_cast<uint32_t>(c - 'a' + 10)
                     : c >= 'A' && c <= 'F' ? static_cast<uint32_t>(c - 'A' + 10)
                                            : 99;
    if (digit >= base) {
      return false;
    }
    number = number * base + digit;
    // Checked after each digit, so the 64-bit number cannot wrap: it enters a round as at most
    // 4294967295, and that times 16 plus 15 still fits. "4294967296" is refused at its last digit.
    if (number > UINT32_MAX) {
      return false;
    }
  }
  // Catches an empty text and a bare "0x". A lone "0" passes, since in octal the digits begin at
  // the zero itself.
  if (p == digits) {
    return false;
  }
  *value = static_cast<uint32_t>(number);
  return true;
}

/* The text of the element's first child; NULL when it has none. */
const char *TextOf(const xmlNode *element) {
  const xmlNode *first = element->children;
  return first != nullptr && first->content != nullptr
             ? reinterpret_cast<const char *>(first->content)
             : nullptr;
}

/* The first child element of that name. */
const xmlNode *ChildNamed(const xmlNode *node, const char *name) {
  for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
    // Blanks between elements are text nodes in the same sibling list, hence the type check.
    if (child->type == XML_ELEMENT_NODE &&
        xml.strEqual(child->name, reinterpret_cast<const xmlChar *>(name)) != 0) {
      return child;
    }
  }
  return nullptr;
}

// False when the child is missing or has no content, so an empty element counts as missing; *text
// is then unchanged.
bool ChildText(const xmlNode *node, const char *name, std::string *text) {
  const xmlNode *child = ChildNamed(node, name);
  const char *value = child != nullptr ? TextOf(child) : nullptr;
  if (value == nullptr) {
    return false;
  }
  *text = value;
  return true;
}

// *value changes only on success, which lets ReadDiskParameters set its defaults beforehand and
// ignore the result.
bool ChildNumber(const xmlNode *node, const char *name, uint32_t *value) {
  std::string text;
  return ChildText(node, name, &text) && ParseU32(text.c_str(), value);
}

/* The nodes an expression selects, freed with the object. */
class NodeSet {
 public:
  // The selected nodes belong to the document, so a NodeSet must be gone before the document is
  // freed. The readers below keep theirs local, and ParallelsParserParse frees the document after
  // they return.
  NodeSet(xmlXPathContextPtr context, const char *expression)
      : object_(xml.eval(reinterpret_cast<const xmlChar *>(expression), context)) {}
  ~NodeSet() {
    if (object_ != nullptr) {
      xml.freeObject(object_);
    }
  }
  NodeSet(const NodeSet &) = delete;
  NodeSet &operator=(const NodeSet &) = delete;
  // A failed evaluation, a result that is no node set and an empty selection all count as 0, so
  // callers need no separate error check.
  int Count() const {
    return object_ != nullptr && object_->type == XPATH_NODESET && object_->nodesetval != nullptr
               ? object_->nodesetval->nodeNr
               : 0;
  }
  // Requires an index below Count(); with a count of 0 there may be no object to read.
  const xmlNode *At(int index) const { return object_->nodesetval->nodeTab[index]; }

 private:
  xmlXPathObjectPtr object_;
};

// Uses the first "Disk_Parameters" element only. The fields are stored even when the result is
// false; the failed parse then clears them.
bool ReadDiskParameters(xmlXPathContextPtr context, ParallelsParser *parser) {
  uint32_t diskSize = kUnset;
  uint32_t cylinders = kUnset;
  uint32_t heads = kUnset;
  uint32_t sectors = kUnset;
  uint32_t padding = 0;
  NodeSet nodes(context, "//Disk_Parameters");
  if (nodes.Count() > 0) {
    const xmlNode *parameters = nodes.At(0);
    ChildNumber(parameters, "Disk_size", &diskSize);
    ChildNumber(parameters, "Cylinders", &cylinders);
    ChildNumber(parameters, "Heads", &heads);
    ChildNumber(parameters, "Sectors", &sectors);
    ChildNumber(parameters, "Padding", &padding);
  }
  parser->diskSize = diskSize;
  parser->cylinders = cylinders;
  parser->heads = heads;
  parser->sectors = sectors;
  parser->padding = padding;
  // Missing values are still kUnset and fail here. Padding is optional and stays 0 when not given.
  return diskSize < 0xFFFFFFFE && cylinders < 0xFFFFFFFE && heads < 0xFFFFFFFE &&
         sectors < 0xFFFFFFFF;
}

bool ReadSnapshots(xmlXPathContextPtr context, Bundle *bundle) {
  NodeSet nodes(context, "//Snapshots/Shot");
  for (int i = 0; i < nodes.Count(); i++) {
    std::string guid;
    std::string parent;
    // Both GUIDs are required, and a repeated snapshot GUID fails the whole parse.
    if (!ChildText(nodes.At(i), "GUID", &guid) || !ChildText(nodes.At(i), "ParentGUID", &parent) ||
        guid.size() > kMaxGuidBytes || Dictionary_IsDefined(bundle->snapshots, guid.c_str())) {
      return false;
    }
    Dictionary_PutTextF(bundle->snapshots, parent.c_str(), "%s", guid.c_str());
  }
  return Dictionary_CountEntries(bundle->snapshots) > 0;
}

// All three numbers and at least one image are required, and an image without its GUID, type or
// file fails the storage.
bool ReadStorage(const xmlNode *node, BundleStorage *storage) {
  if (!ChildNumber(node, "Start", &storage->start) || !ChildNumber(node, "End", &storage->end) ||
      !ChildNumber(node, "Blocksize", &storage->blockSize)) {
    return false;
  }
  for (const xmlNode *child = node->children; child != nullptr; child = child->next) {
    if (child->type != XML_ELEMENT_NODE ||
        xml.strEqual(child->name, reinterpret_cast<const xmlChar *>("Image")) == 0) {
      continue;
    }
    BundleImage image = {};
    if (!ChildText(child, "GUID", &image.guid) || !ChildText(child, "Type", &image.type) ||
        !ChildText(child, "File", &image.file)) {
      return false;
    }
    image.hasFlags = ChildText(child, "Flags", &image.flags);
    // Inserting at the front reverses the order: images A, B, C are kept as C, B, A, so a search
    // from the front meets the last one in the document first.
    storage->images.insert(storage->images.begin(), std::move(image));
  }
  return !storage->images.empty();
}

bool ReadStorages(xmlXPathContextPtr context, Bundle *bundle) {
  NodeSet nodes(context, "//StorageData/Storage");
  for (int i = 0; i < nodes.Count(); i++) {
    BundleStorage storage = {};
    if (!ReadStorage(nodes.At(i), &storage)) {
      return false;
    }
    bundle->storages.insert(bundle->storages.begin(), std::move(storage));
  }
  return !bundle->storages.empty();
}

// The GUID must match byte for byte, including case and braces. The result points into the storage
// and lives as long as the bundle does.
const BundleImage *ImageOf(const BundleStorage &storage, const std::string &guid) {
  for (const BundleImage &image : storage.images) {
    if (image.guid == guid) {
      return &image;
    }
  }
  return nullptr;
}

// Leaves the record itself alone, because it sits either in a vector or in the array handed to the
// caller.
void FreeLinkTexts(ParallelsLinkInfo *link) {
  free(link->guid);
  free(link->type);
  free(link->flags);
  free(link->file);
}

char *CopyOf(const std::string &text) {
  return Util_MustStrdup(text.c_str());
}

}  // namespace

bool ParallelsParserParse(const char *path, ParallelsParser *parser) {
  *parser = {};
  if (!ParallelsLoadXmlLibrary()) {
    return false;
  }
  // Attached to the parser before any step that can fail, so the one ParallelsParserFree below
  // cleans up after all of them.
  Bundle *bundle = new Bundle{Dictionary_New(), {}};
  parser->bundle = bundle;
  char16_t *wide = Unicode_ToUtf16(path);
  std::string hostPath;
  bool mapped = wide != nullptr && StandIn_HostPath(wide, &hostPath);
  free(wide);
  xmlDocPtr doc = mapped ? xml.parseFile(hostPath.c_str()) : nullptr;
  xmlXPathContextPtr context = doc != nullptr ? xml.newContext(doc) : nullptr;
  // Stops at the first reader that fails, leaving the bundle partly filled until it is freed
  // below.
  bool parsed = context != nullptr && ReadDiskParameters(context, parser) &&
                ReadSnapshots(context, bundle) && ReadStorages(context, bundle);
  if (context != nullptr) {
    xml.freeContext(context);
  }
  if (doc != nullptr) {
    xml.freeDoc(doc);
  }
  if (!parsed) {
    ParallelsParserFree(parser);
  }
  return parsed;
}

// Clearing the parser drops the bundle pointer, so a second call, or one after a failed parse,
// does nothing.
void ParallelsParserFree(ParallelsParser *parser) {
  Bundle *bundle = BundleOf(parser);
  if (bundle != nullptr) {
    Dictionary_Dispose(bundle->snapshots);
    delete bundle;
  }
  *parser = {};
}

// Finds the snapshot that imageFile belongs to, then collects that snapshot's image from each
// storage in sector order. With a disk size of 1000 and storages 0-600 and 600-1000, the walk goes
// 0, 600, 1000 and returns two links. A gap fails the call; a disk size of 0 succeeds with no
// links.
bool ParallelsParserGetLinkInfo(const ParallelsParser *parser, const char *imageFile,
                                ParallelsLinkInfo **links, uint32_t *count) {
  *links = nullptr;
  *count = 0;
  const Bundle *bundle = BundleOf(parser);
  if (bundle == nullptr) {
    return false;
  }
  const std::string *guid = nullptr;
  for (const BundleStorage &storage : bundle->storages) {
    for (const BundleImage &image : storage.images) {
      if (guid == nullptr && image.file == imageFile) {
        guid = &image.guid;
      }
    }
  }
  if (guid == nullptr) {
    return false;
  }
  std::vector<ParallelsLinkInfo> found;
  /* Each step starts at the previous storage's end, which lies above its start: the walk visits
   * every storage at most once. */
  for (uint64_t sector = 0; sector < parser->diskSize;) {
    const BundleStorage *next = nullptr;
    const BundleImage *image = nullptr;
    for (const BundleStorage &storage : bundle->storages) {
      // A storage that starts at the right sector but has no image for the snapshot is passed
      // over, and the search goes on.
      if (storage.start == sector && (image = ImageOf(storage, *guid)) != nullptr) {
        next = &storage;
        break;
      }
    }
    if (next == nullptr || next->end <= next->start) {
      // The vector holds plain pointers and would not free the texts of the links found so far.
      for (ParallelsLinkInfo &link : found) {
        FreeLinkTexts(&link);
      }
      return false;
    }
    found.push_back({CopyOf(image->guid), CopyOf(image->type),
                     image->hasFlags ? CopyOf(image->flags) : nullptr, CopyOf(image->file),
                     next->start, next->end, next->blockSize});
    sector = next->end;
  }
  if (!found.empty()) {
    *links =
        static_cast<ParallelsLinkInfo *>(Util_MustMalloc(found.size() * sizeof(ParallelsLinkInfo)));
    // The byte copy hands the texts over to the array; the vector's end frees only its own
    // records.
    memcpy(*links, found.data(), found.size() * sizeof(ParallelsLinkInfo));
    *count = static_cast<uint32_t>(found.size());
  }
  return true;
}

// Takes the array and count from ParallelsParserGetLinkInfo; NULL with a count of 0 is fine.
void ParallelsParserFreeLinkInfo(ParallelsLinkInfo *links, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    FreeLinkTexts(&links[i]);
  }
  free(links);
}

// True with a NULL path means the snapshot has no parent. False means that the GUID is unknown or
// that no storage has an image for the parent. A path returned is the caller's to free.
bool ParallelsParserGetParent(const ParallelsParser *parser, const char *guid, char **parentPath) {
  *parentPath = nullptr;
  const Bundle *bundle = BundleOf(parser);
  const char *parent = bundle != nullptr ? Dictionary_LookupText(bundle->snapshots, guid) : nullptr;
  if (parent == nullptr) {
    return false;
  }
  if (strcmp(parent, kNoParent) == 0) {
    return true;
  }
  // Only the first match is returned, so on a disk of several storages the path names the parent's
  // image in just one of them.
  for (const BundleStorage &storage : bundle->storages) {
    const BundleImage *image = ImageOf(storage, parent);
    if (image != nullptr) {
      *parentPath = CopyOf(image->file);
      return true;
    }
  }
  return false;
}

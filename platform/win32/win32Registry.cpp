/* The registry of the Win32 stand-in, in the state directory. */
#include "win32/win32Registry.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"

#include <cstring>
#include <sstream>
#include <vector>

namespace {

// An open key is only a path: no values are cached, so each call reads the state again and sees
// what other handles wrote in between.
class KeyObject : public StandInObject {
 public:
  explicit KeyObject(std::string path) : path_(std::move(path)) {}
  std::string path_;  // state path, for example "registry/hklm/software"
};

// One line of a ".values" file. The data is kept as raw bytes; for string types set through the
// functions here these are the UTF-16 units, whichever of the A or W forms was called.
struct Value {
  std::u16string name;
  DWORD type;
  std::string data;
};

// Cuts the id at its newline, since KeyExists compares it with the text behind "volatile ". When
// the file cannot be read the id is the empty string.
std::string BootId() {
  char buf[64] = {};
  if (FILE *f = std::fopen("/proc/sys/kernel/random/boot_id", "r")) {
    if (std::fgets(buf, sizeof buf, f) == nullptr) {
      buf[0] = 0;
    }
    std::fclose(f);
  }
  std::string id(buf);
  return id.substr(0, id.find('\n'));
}

// Folds only A to Z; every other unit keeps its case, both in key file names and in value names.
char16_t Lower(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
}

bool SameName(const std::u16string &a, const std::u16string &b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

/* A key name component as a file name: lower-cased, with "/", "%" and a leading "." escaped. */
std::string ComponentFile(const std::u16string &component) {
  std::u16string lower;
  for (char16_t c : component) {
    lower.push_back(Lower(c));
  }
  std::string out;
  // Escaping a leading dot keeps a key named ".key" or ".values" apart from the files of those
  // names: ".key" becomes "%2ekey" and ".." becomes "%2e.", a plain directory name. "%" is escaped
  // so that an escape cannot be mistaken for a name that contains it. "A/B.c" gives "a%2fb.c".
  for (char c : StandIn_Narrow(lower)) {
    if (c == '/' || c == '%' || (c == '.' && out.empty())) {
      char esc[4];
      std::snprintf(esc, sizeof esc, "%%%02x", static_cast<unsigned char>(c));
      out += esc;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The predefined keys are plain constants and not objects, so they are compared first; everything
// else must be a handle of a KeyObject. Success does not mean that the key still exists, which
// OpenKeyPath checks as well.
bool RootPath(HKEY key, std::string *path) {
  if (key == HKEY_LOCAL_MACHINE) {
    *path = "registry/hklm";
  } else if (key == HKEY_CURRENT_USER) {
    *path = "registry/hkcu";
  } else if (auto object = StandIn_Find<KeyObject>(reinterpret_cast<HANDLE>(key))) {
    *path = object->path_;
  } else {
    return false;
  }
  return true;
}

// Splits at backslashes and drops empty components, so leading, trailing and doubled ones do no
// harm: "Software\Foo\" gives "software" and "foo". A null or empty name gives no parts, and
// OpenOrCreate then opens the given key itself.
std::vector<std::string> SubKeyFiles(const char16_t *subKey) {
  std::vector<std::string> parts;
  std::u16string part;
  for (const char16_t *p = subKey; p != nullptr && *p != 0; p++) {
    if (*p == u'\\') {
      if (!part.empty()) {
        parts.push_back(ComponentFile(part));
      }
      part.clear();
    } else {
      part.push_back(*p);
    }
  }
  if (!part.empty()) {
    parts.push_back(ComponentFile(part));
  }
  return parts;
}

// The roots have no ".key" marker and always exist; they also end the upward walk of KeyExists.
bool IsRoot(const std::string &path) {
  return path == "registry/hklm" || path == "registry/hkcu";
}

/* A key exists when it was created and no volatile key on its way is from an earlier boot. */
bool KeyExists(const std::string &path) {
  if (IsRoot(path)) {
    return true;
  }
  std::string marker;
  if (!StandIn_ReadState(path + "/.key", &marker)) {
    return false;
  }
  // The marker is empty for a lasting key and "volatile <boot id>" otherwise; 9 is the length of
  // "volatile " with its blank.
  if (marker.rfind("volatile ", 0) == 0 && marker.substr(9) != BootId()) {
    return false;
  }
  // The parent is asked too, so a lasting key made below a volatile one disappears together with
  // it after a boot.
  return KeyExists(path.substr(0, path.find_last_of('/')));
}

// Writes "-" for no bytes, because ReadValues splits lines at blanks and an empty field would
// shift the ones behind it.
std::string Hex(const std::string &bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    std::snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out.empty() ? "-" : out;
}

// Reverses Hex; "-" gives no bytes, and a single digit left at the end is ignored.
std::string Unhex(const std::string &hex) {
  std::string out;
  for (size_t i = 0; hex != "-" && i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// A key without a ".values" file has no values, which is no error. Reading stops at the first line
// that does not hold the three fields name, type and data.
std::vector<Value> ReadValues(const std::string &path) {
  std::vector<Value> values;
  std::string text;
  if (!StandIn_ReadState(path + "/.values", &text)) {
    return values;
  }
  std::istringstream lines(text);
  std::string name, data;
  DWORD type;
  while (lines >> name >> type >> data) {
    std::string raw = Unhex(name);
    values.push_back({StandIn_Widen(raw), type, Unhex(data)});
  }
  return values;
}

// Replaces the whole file, so callers pass every value that is to stay. The REG_DWORD "Ab" with
// value 1 becomes the line "4162 4 01000000"; the default value has "-" as its name.
bool WriteValues(const std::string &path, const std::vector<Value> &values) {
  std::string text;
  for (const Value &v : values) {
    text += Hex(StandIn_Narrow(v.name)) + " " + std::to_string(v.type) + " " + Hex(v.data) + "\n";
  }
  return StandIn_WriteState(path + "/.values", text);
}

// Walks down from the given key one component at a time. On failure the result stays untouched,
// but levels created before the failing one remain.
LSTATUS OpenOrCreate(HKEY key, const char16_t *subKey, bool create, DWORD options, HKEY *result,
                     DWORD *disposition) {
  std::string path;
  if (result == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  // Checked on each call, since a handle may outlive the existence of its key.
  if (!RootPath(key, &path) || !KeyExists(path)) {
    return ERROR_INVALID_HANDLE;
  }
  // Set when at least one level was missing: creating "A\B" below an existing "A" still reports
  // REG_CREATED_NEW_KEY.
  bool created = false;
  for (const std::string &part : SubKeyFiles(subKey)) {
    path += "/" + part;
    if (KeyExists(path)) {
      continue;
    }
    if (!create) {
      return ERROR_FILE_NOT_FOUND;
    }
    // Each missing level gets this marker, so the levels in between are as volatile as the last
    // one; existing levels keep theirs.
    std::string marker = (options & REG_OPTION_VOLATILE) != 0 ? "volatile " + BootId() : "";
    // This comes before the marker is written: once the marker is there the key exists, and old
    // values would show up in it.
    StandIn_RemoveState(path + "/.values");  // left by a volatile key of an earlier boot
    if (!StandIn_WriteState(path + "/.key", marker)) {
      return ERROR_ACCESS_DENIED;
    }
    created = true;
  }
  if (disposition != nullptr) {
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  }
  *result = reinterpret_cast<HKEY>(StandIn_NewHandle(std::make_shared<KeyObject>(path)));
  return ERROR_SUCCESS;
}

bool OpenKeyPath(HKEY key, std::string *path) {
  return RootPath(key, path) && KeyExists(*path);
}

// The cast to unsigned char stops sign extension: the byte 0xE4 becomes U+00E4 and not U+FFE4.
// Null gives an empty name.
std::u16string FromCodePage(const char *text) {
  std::u16string out;
  for (const char *p = text; p != nullptr && *p != 0; p++) {
    out.push_back(static_cast<unsigned char>(*p));
  }
  return out;
}

bool IsString(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ;
}

// Type and needed size are reported even when the data does not fit: for a value of 10 bytes and a
// buffer of 4, the caller gets ERROR_MORE_DATA, a size of 10 and an untouched buffer. A buffer
// without a size is refused.
LSTATUS CopyOut(const std::string &bytes, DWORD type, DWORD *typeOut, BYTE *data, DWORD *dataSize) {
  if (typeOut != nullptr) {
    *typeOut = type;
  }
  if (dataSize == nullptr) {
    return data == nullptr ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
  }
  // The size is both input and output, so the room available must be saved before it is
  // overwritten.
  DWORD available = *dataSize;
  *dataSize = static_cast<DWORD>(bytes.size());
  if (data == nullptr) {
    return ERROR_SUCCESS;
  }
  if (available < bytes.size()) {
    return ERROR_MORE_DATA;
  }
  std::memcpy(data, bytes.data(), bytes.size());
  return ERROR_SUCCESS;
}

}  // namespace

// Options and access mask are ignored, so a handle opened for reading also takes writes.
LSTATUS RegOpenKeyExW(HKEY key, const char16_t *subKey, DWORD, REGSAM, HKEY *result) {
  return OpenOrCreate(key, subKey, false, 0, result, nullptr);
}

LSTATUS RegCreateKeyExW(HKEY key, const char16_t *subKey, DWORD, char16_t *, DWORD options, REGSAM,
                        SECURITY_ATTRIBUTES *, HKEY *result, DWORD *disposition) {
  return OpenOrCreate(key, subKey, true, options, result, disposition);
}

LSTATUS RegQueryValueExW(HKEY key, const char16_t *valueName, DWORD *, DWORD *type, BYTE *data,
                         DWORD *dataSize) {
  std::string path;
  if (!OpenKeyPath(key, &path)) {
    return ERROR_INVALID_HANDLE;
  }
  // A null name and an empty one both mean the default value of the key.
  std::u16string name = valueName != nullptr ? valueName : u"";
  for (const Value &v : ReadValues(path)) {
    if (SameName(v.name, name)) {
      return CopyOut(v.data, v.type, type, data, dataSize);
    }
  }
  return ERROR_FILE_NOT_FOUND;
}

LSTATUS RegSetValueExW(HKEY key, const char16_t *valueName, DWORD, DWORD type, const BYTE *data,
                       DWORD dataSize) {
  std::string path;
  // The roots hold no values of their own, so setting one there is refused. For an unknown handle
  // the path stays empty, which is not a root, and the answer is ERROR_INVALID_HANDLE.
  if (!OpenKeyPath(key, &path) || IsRoot(path)) {
    return IsRoot(path) ? ERROR_ACCESS_DENIED : ERROR_INVALID_HANDLE;
  }
  std::u16string name = valueName != nullptr ? valueName : u"";
  std::vector<Value> values = ReadValues(path);
  // Removing the old entry first keeps names unique without regard to case; the new entry goes to
  // the end and takes the spelling of this call.
  std::erase_if(values, [&](const Value &v) { return SameName(v.name, name); });
  values.push_back({name, type, std::string(reinterpret_cast<const char *>(data), dataSize)});
  return WriteValues(path, values) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegDeleteValueW(HKEY key, const char16_t *valueName) {
  std::string path;
  if (!OpenKeyPath(key, &path)) {
    return ERROR_INVALID_HANDLE;
  }
  std::u16string name = valueName != nullptr ? valueName : u"";
  std::vector<Value> values = ReadValues(path);
  size_t removed = std::erase_if(values, [&](const Value &v) { return SameName(v.name, name); });
  // Nothing is written when no value matched.
  if (removed == 0) {
    return ERROR_FILE_NOT_FOUND;
  }
  return WriteValues(path, values) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

LSTATUS RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM desired, HKEY *result) {
  return RegOpenKeyExW(key, FromCodePage(subKey).c_str(), options, desired, result);
}

LSTATUS RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *, DWORD options,
                        REGSAM desired, SECURITY_ATTRIBUTES *security, HKEY *result,
                        DWORD *disposition) {
  return RegCreateKeyExW(key, FromCodePage(subKey).c_str(), reserved, nullptr, options, desired,
                         security, result, disposition);
}

LSTATUS RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                         DWORD *dataSize) {
  DWORD valueType = REG_NONE;
  DWORD size = 0;
  std::u16string name = FromCodePage(valueName);
  // Asks for type and size only. The caller's buffer cannot be handed on, because a string takes
  // twice as many bytes in the stored form as in the code page.
  LSTATUS status = RegQueryValueExW(key, name.c_str(), reserved, &valueType, nullptr, &size);
  if (status != ERROR_SUCCESS) {
    return status;
  }
  std::string raw(size, '\0');
  RegQueryValueExW(key, name.c_str(), reserved, &valueType, reinterpret_cast<BYTE *>(raw.data()),
                   &size);
  if (IsString(valueType)) {
    std::string narrow;
    // Turns each pair of bytes into one character, and units from 256 up into "?". A stored "abc"
    // with its terminator shrinks from 8 bytes to 4, and that 4 is the size CopyOut checks and
    // reports. An odd last byte is dropped.
    for (size_t i = 0; i + 1 < raw.size(); i += 2) {
      char16_t unit;
      std::memcpy(&unit, &raw[i], 2);
      narrow.push_back(unit < 256 ? static_cast<char>(unit) : '?');
    }
    raw = narrow;
  }
  return CopyOut(raw, valueType, type, data, dataSize);
}

LSTATUS RegSetValueExA(HKEY key, const char *valueName, DWORD reserved, DWORD type,
                       const BYTE *data, DWORD dataSize) {
  std::string bytes(reinterpret_cast<const char *>(data), data != nullptr ? dataSize : 0);
  // Only strings are widened, each byte to one unit, so "ab" with its terminator grows from 3
  // bytes to 6. Other types are stored byte for byte.
  if (IsString(type)) {
    std::string wide;
    for (unsigned char c : bytes) {
      char16_t unit = c;
      wide.append(reinterpret_cast<const char *>(&unit), 2);
    }
    bytes = wide;
  }
  return RegSetValueExW(key, FromCodePage(valueName).c_str(), reserved, type,
                        reinterpret_cast<const BYTE *>(bytes.data()),
                        static_cast<DWORD>(bytes.size()));
}

LSTATUS RegCloseKey(HKEY key) {
  // The lookup by type comes first, so that a handle of another kind is refused here and not
  // closed.
  if (StandIn_Find<KeyObject>(reinterpret_cast<HANDLE>(key)) == nullptr) {
    return ERROR_INVALID_HANDLE;
  }
  StandIn_CloseObject(reinterpret_cast<HANDLE>(key));
  return ERROR_SUCCESS;
}

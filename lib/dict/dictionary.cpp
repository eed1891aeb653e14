/* The dictionary store: entries, typed requests and text forms. */
#include "dict/dictionary.h"

#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "dict/dictionaryInt.h"
#include "misc/hashTable.h"
#include "misc/hexEscape.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kIndexBuckets = 512;
constexpr size_t kMaxNameBytes = 1024;

/* Value storage of one type, as a typed request reads it. */
union DictValue {
  char *text;
  bool flag;
  int32_t int32;
  double real;
  int64_t int64;
};

const bool kFalse = false;
const bool kTrue = true;
const int32_t kZero32 = 0;
const int32_t kMinusOne32 = -1;
const int64_t kZero64 = 0;
const double kPlusZero = 0.0;
const double kMinusZero = -0.0;
char *const kNoText = nullptr;

void CheckType(int32_t type) {
  if (type < DICT_ANY || type > DICT_INT64) {
    NOT_REACHED();
  }
}

/* The shared constant equal to a default that creates no entry, or NULL. */
const void *TrivialDefault(int32_t type, const void *defaultValue) {
  switch (type) {
    case DICT_ANY:
    case DICT_STRING:
      return *static_cast<char *const *>(defaultValue) == nullptr ? &kNoText : nullptr;
    case DICT_BOOL:
      return *static_cast<const bool *>(defaultValue) ? &kTrue : &kFalse;
    case DICT_LONG:
    case DICT_TRISTATE: {
      int32_t v = *static_cast<const int32_t *>(defaultValue);
      return v == 0 ? &kZero32 : v == -1 ? &kMinusOne32 : nullptr;
    }
    case DICT_DOUBLE: {
      double v = *static_cast<const double *>(defaultValue);
      return v != 0.0 ? nullptr : std::signbit(v) ? &kMinusZero : &kPlusZero;  // NaN != 0.0
    }
    case DICT_INT64:
      return *static_cast<const int64_t *>(defaultValue) == 0 ? &kZero64 : nullptr;
  }
  NOT_REACHED();
}

const void *EntryStorage(const DictEntry *entry) {
  return &entry->value;  // every member of the union starts at its address
}

void StoreValue(DictEntry *entry, int32_t type, const void *value) {
  switch (type) {
    case DICT_ANY:
    case DICT_STRING: {
      const char *text = *static_cast<char *const *>(value);
      entry->value.text = text == nullptr ? nullptr : Util_MustStrdup(text);
      break;
    }
    case DICT_BOOL:
      entry->value.flag = *static_cast<const bool *>(value);
      break;
    case DICT_LONG:
    case DICT_TRISTATE:
      entry->value.int32 = *static_cast<const int32_t *>(value);
      break;
    case DICT_DOUBLE:
      entry->value.real = *static_cast<const double *>(value);
      break;
    case DICT_INT64:
      entry->value.int64 = *static_cast<const int64_t *>(value);
      break;
  }
}

/* Bool text: the empty text and true words, or false words (ignoring case); "1" and "0" exactly. */
bool ParseBool(const char *text, bool *out) {
  static const char *const kTrueWords[] = {"", "true", "t", "yes", "y", "on"};
  static const char *const kFalseWords[] = {"false", "f", "no", "n", "off"};
  if (text == nullptr) {
    return false;
  }
  for (const char *word : kTrueWords) {
    if (WinCrt_stricmp(text, word) == 0) {
      *out = true;
      return true;
    }
  }
  for (const char *word : kFalseWords) {
    if (WinCrt_stricmp(text, word) == 0) {
      *out = false;
      return true;
    }
  }
  if (strcmp(text, "1") == 0 || strcmp(text, "0") == 0) {
    *out = text[0] == '1';
    return true;
  }
  return false;
}

const char *BoolWord(bool value) {
  return value ? "TRUE" : "FALSE";
}

/* How a text failed to parse as a type. */
enum class ParseFailure { None, Invalid, TooBig };

/* The 32-bit parse: a signed value, else (on a range error) an unsigned one. */
ParseFailure ParseInt32(const char *text, int32_t *out) {
  char *end;
  *WinCrt_errno() = 0;
  int32_t value = WinCrt_strtol(text, &end, 0);
  if (*WinCrt_errno() == WINCRT_ERANGE) {
    *WinCrt_errno() = 0;
    value = static_cast<int32_t>(WinCrt_strtoul(text, &end, 0));
    if (*WinCrt_errno() == WINCRT_ERANGE) {
      return ParseFailure::TooBig;
    }
  }
  if (*end != '\0') {
    return ParseFailure::Invalid;
  }
  *out = value;
  return ParseFailure::None;
}

ParseFailure ParseInt64(const char *text, int64_t *out) {
  char *end;
  *WinCrt_errno() = 0;
  uint64_t value = WinCrt_strtoull(text, &end, 0);
  if (*WinCrt_errno() == WINCRT_ERANGE) {
    return ParseFailure::TooBig;
  }
  if (*end != '\0') {
    return ParseFailure::Invalid;
  }
  *out = static_cast<int64_t>(value);
  return ParseFailure::None;
}

ParseFailure ParseText(int32_t type, const char *text, DictValue *out) {
  switch (type) {
    case DICT_BOOL:
      return ParseBool(text, &out->flag) ? ParseFailure::None : ParseFailure::Invalid;
    case DICT_LONG:
      return ParseInt32(text, &out->int32);
    case DICT_DOUBLE: {
      char *end;
      out->real = WinCrt_strtod(text, &end);
      return *end == '\0' ? ParseFailure::None : ParseFailure::Invalid;
    }
    case DICT_TRISTATE: {
      bool flag;
      if (ParseBool(text, &flag)) {
        out->int32 = flag ? 1 : 0;
      } else if (WinCrt_stricmp(text, "default") == 0 || WinCrt_stricmp(text, "dontcare") == 0 ||
                 WinCrt_stricmp(text, "auto") == 0) {
        out->int32 = -1;
      } else {
        return ParseFailure::Invalid;
      }
      return ParseFailure::None;
    }
    case DICT_INT64:
      return ParseInt64(text, &out->int64);
  }
  NOT_REACHED();
}

/* The message of a value that a request of `type` could not use, naming the default it gives. */
void ReportUnusable(MsgList **msgs, int32_t type, ParseFailure failure, const char *text,
                    const char *name, const void *defaultValue) {
  switch (type) {
    case DICT_BOOL:
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.notBoolean)Value \"%s\" for variable \"%s\" is not a "
                     "valid boolean value. Using value \"%s\".\n",
                     text, name, BoolWord(*static_cast<const bool *>(defaultValue)));
      break;
    case DICT_LONG:
      MsgList_Append(msgs,
                     failure == ParseFailure::TooBig
                         ? "@&!*@*@(msg.dictionary.integerTooBig)Value \"%s\" for variable \"%s\" "
                           "is too large. Using value \"%d\".\n"
                         : "@&!*@*@(msg.dictionary.notInteger)Value \"%s\" for variable \"%s\" is "
                           "not a valid integer value. Using value \"%d\".\n",
                     text, name, *static_cast<const int32_t *>(defaultValue));
      break;
    case DICT_DOUBLE:
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.notFloat)Value \"%s\" for variable \"%s\" is not a "
                     "valid floating point value. Using value \"%f\".\n",
                     text, name, *static_cast<const double *>(defaultValue));
      break;
    case DICT_TRISTATE: {
      int32_t value = *static_cast<const int32_t *>(defaultValue);
      MsgList_Append(msgs,
                     "@&!*@*@(msg.dictionary.notTristate)Value \"%s\" for variable \"%s\" is not a "
                     "valid tristate value. Using value \"%s\".\n",
                     text, name,
                     value == 1   ? "TRUE"
                     : value == 0 ? "FALSE"
                                  : "default");
      break;
    }
    case DICT_INT64:
      MsgList_Append(msgs,
                     failure == ParseFailure::TooBig
                         ? "@&!*@*@(msg.dictionary.integer64TooBig)Value \"%s\" for variable "
                           "\"%s\" is too large. Using value \"%I64d\".\n"
                         : "@&!*@*@(msg.dictionary.notInteger64)Value \"%s\" for variable \"%s\" "
                           "is not a valid integer value. Using value \"%I64d\".\n",
                     text, name, *static_cast<const int64_t *>(defaultValue));
      break;
    default:
      NOT_REACHED();
  }
}

/* The entry's value as text; non-text values are formatted into the entry's text cache. */
const char *EntryText(DictEntry *entry) {
  char scratch[32];
  switch (entry->type) {
    case DICT_ANY:
    case DICT_STRING:
      return entry->value.text;
    case DICT_BOOL:
      Str_FormatTruncated(scratch, sizeof scratch, "%s", BoolWord(entry->value.flag));
      break;
    case DICT_LONG:
      Str_FormatTruncated(scratch, sizeof scratch, "%d", entry->value.int32);
      break;
    case DICT_DOUBLE:
      Str_FormatTruncated(scratch, sizeof scratch, "%g", entry->value.real);
      break;
    case DICT_TRISTATE:
      Str_FormatTruncated(scratch, sizeof scratch, "%s",
                          entry->value.int32 == -1 ? "DEFAULT" : BoolWord(entry->value.int32 != 0));
      break;
    case DICT_INT64:
      Str_FormatTruncated(scratch, sizeof scratch, "%I64d", entry->value.int64);
      break;
    default:
      NOT_REACHED();
  }
  Util_ZeroFreeString(entry->textCache);
  entry->textCache = Util_MustStrdup(scratch);
  return entry->textCache;
}

/* Types an untyped entry by parsing its text; bad text takes the default. */
void TypeEntry(DictEntry *entry, int32_t type, const void *defaultValue, MsgList **msgs) {
  if (type == DICT_STRING) {
    entry->type = DICT_STRING;
    return;
  }
  DictValue parsed;
  ParseFailure failure = ParseText(type, entry->value.text, &parsed);
  if (failure != ParseFailure::None) {
    ReportUnusable(msgs, type, failure, entry->value.text, entry->name, defaultValue);
  }
  Util_ZeroFreeString(entry->value.text);
  entry->type = type;
  if (failure == ParseFailure::None) {
    memcpy(&entry->value, &parsed, sizeof parsed);
  } else {
    StoreValue(entry, type, defaultValue);
  }
}

void FreeEntry(DictEntry *entry) {
  Util_ZeroFreeString(entry->name);
  if (DictionaryIsTextType(entry->type)) {
    Util_ZeroFreeString(entry->value.text);
  }
  Util_ZeroFreeString(entry->textCache);
  free(entry);
}

}  // namespace

DictEntry *DictionaryFind(const Dictionary *dict, const char *name) {
  void *entry = nullptr;
  return HashTable_Find(dict->index, name, &entry) ? static_cast<DictEntry *>(entry) : nullptr;
}

DictEntry *DictionaryAddEntry(Dictionary *dict, char *name, int32_t type, char *text) {
  auto *entry = static_cast<DictEntry *>(Util_MustCalloc(1, sizeof(DictEntry)));
  entry->name = name;
  entry->type = type;
  entry->value.text = text;
  VERIFY(HashTable_Add(dict->index, entry->name, entry));
  *dict->tail = entry;
  dict->tail = &entry->next;
  return entry;
}

char *DictionaryEscape(const char *bytes, size_t length) {
  static const auto kFlags = [] {
    struct {
      uint32_t flags[256];
    } table{};
    for (int c = 0; c < 256; c++) {
      table.flags[c] = c < 0x20 || c == '\\' || c >= 0x7F;
    }
    return table;
  }();
  char *escaped = HexEscape_EncodePrefixed("\\x", kFlags.flags, bytes, length, nullptr);
  VERIFY(escaped != nullptr);
  return escaped;
}

Dictionary *Dictionary_New() {
  auto *dict = static_cast<Dictionary *>(Util_MustCalloc(1, sizeof(Dictionary)));
  dict->tail = &dict->first;
  dict->index = HashTable_Alloc(kIndexBuckets, HASH_ISTRING_KEY, nullptr);
  dict->encoding = UNICODE_ENCODING_UNKNOWN;
  return dict;
}

void Dictionary_Dispose(Dictionary *dict) {
  if (dict != nullptr) {
    Dictionary_Clear(dict);
    HashTable_Destroy(dict->index);
    free(dict);
  }
}

void Dictionary_Clear(Dictionary *dict) {
  HashTable_RemoveAll(dict->index);  // its keys are the names freed below
  for (DictEntry *entry = dict->first, *next; entry != nullptr; entry = next) {
    next = entry->next;
    FreeEntry(entry);
  }
  dict->first = nullptr;
  dict->tail = &dict->first;
  dict->encoding = UNICODE_ENCODING_UNKNOWN;
}

const void *Dictionary_Get(Dictionary *dict, const void *defaultValue, int32_t type,
                           const char *name, MsgList **msgs) {
  CheckType(type);
  DictEntry *entry = DictionaryFind(dict, name);
  if (entry == nullptr) {
    const void *trivial = TrivialDefault(type, defaultValue);
    if (trivial != nullptr) {
      return trivial;
    }
    entry = DictionaryAddEntry(dict, Util_MustStrdup(name), type, nullptr);
    StoreValue(entry, type, defaultValue);
    entry->isDefault = true;
    return EntryStorage(entry);
  }
  if (entry->type == DICT_ANY && type != DICT_ANY) {
    TypeEntry(entry, type, defaultValue, msgs);
    return EntryStorage(entry);
  }
  if (type == entry->type || (type == DICT_ANY && DictionaryIsTextType(entry->type))) {
    return EntryStorage(entry);
  }
  if (DictionaryIsTextType(type)) {
    EntryText(entry);
    return &entry->textCache;
  }
  /* Stored under another type: its storage means something else, so the request gets its own
   * default, reported as for text it cannot use. */
  ReportUnusable(msgs, type, ParseFailure::Invalid, EntryText(entry), entry->name, defaultValue);
  return defaultValue;
}

char *Dictionary_GetTextF(Dictionary *dict, const char *defaultText, const char *nameFormat, ...) {
  char name[kMaxNameBytes];
  va_list args;
  va_start(args, nameFormat);
  Str_FormatV(name, sizeof name, nameFormat, args);
  va_end(args);
  const char *text =
      *static_cast<char *const *>(Dictionary_Get(dict, &defaultText, DICT_STRING, name, nullptr));
  return text == nullptr ? nullptr : Util_MustStrdup(text);
}

const char *Dictionary_LookupText(Dictionary *dict, const char *name) {
  DictEntry *entry = DictionaryFind(dict, name);
  return entry == nullptr ? nullptr : EntryText(entry);
}

bool Dictionary_IsDefined(const Dictionary *dict, const char *name) {
  return DictionaryFind(dict, name) != nullptr;
}

void Dictionary_PutTextF(Dictionary *dict, const char *text, const char *nameFormat, ...) {
  char name[kMaxNameBytes];
  va_list args;
  va_start(args, nameFormat);
  Str_FormatV(name, sizeof name, nameFormat, args);
  va_end(args);
  char *copy = text == nullptr ? nullptr : Util_MustStrdup(text);
  DictEntry *entry = DictionaryFind(dict, name);
  if (entry == nullptr) {
    DictionaryAddEntry(dict, Util_MustStrdup(name), DICT_STRING, copy);
    return;
  }
  const char *old = entry->value.text;
  if (!DictionaryIsTextType(entry->type) ||
      strcmp(old == nullptr ? "" : old, text == nullptr ? "" : text) == 0) {
    Util_ZeroFreeString(copy);
    return;
  }
  Util_ZeroFreeString(entry->value.text);
  entry->value.text = copy;
}

uint32_t Dictionary_CountEntries(const Dictionary *dict) {
  uint32_t count = 0;
  for (const DictEntry *entry = dict->first; entry != nullptr; entry = entry->next) {
    count += entry->isDefault ? 0 : 1;
  }
  return count;
}

/*
 * A dictionary file (the preference and feature-switch form) made of the input, loaded from a
 * temporary file. A file that loads holds UTF-8 values; written again as name = "value" lines
 * under a UTF-8 encoding line, it must load to the same names and values in the same order. Each
 * entry is then asked as one of the typed values and as text.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dict/dictionary.h"
#include "dict/dictionaryInt.h"
#include "fuzzScratch.h"
#include "misc/msgList.h"

namespace {

std::string hostPath;
std::string winPath;

using Entries = std::vector<std::pair<std::string, std::string>>;

bool Load(Dictionary *dict) {
  MsgList *msgs = nullptr;
  bool loaded = Dictionary_Load(dict, winPath.c_str(), &msgs);
  MsgList_Destroy(msgs);
  return loaded;
}

Entries Read(const Dictionary *dict) {
  Entries entries;
  for (const DictEntry *entry = dict->first; entry != nullptr; entry = entry->next) {
    if (entry->type != DICT_ANY || entry->value.text == nullptr) {
      abort();  // a file's entries stay untyped text until asked
    }
    entries.emplace_back(entry->name, entry->value.text);
  }
  return entries;
}

/* The file form of the entries; every byte that would end or cut a quoted value is escaped. */
std::string Compose(const Entries &entries) {
  std::string text = "config.encoding = \"UTF-8\"\n";
  for (const auto &[name, value] : entries) {
    text += name + " = \"";
    for (unsigned char c : value) {
      if (c < 0x20 || c == '"' || c == '|' || c == 0x7F) {
        static const char kHex[] = "0123456789ABCDEF";
        text += '|';
        text += kHex[c >> 4];
        text += kHex[c & 15];
      } else {
        text += static_cast<char>(c);
      }
    }
    text += "\"\n";
  }
  return text;
}

void AskTyped(Dictionary *dict, const Entries &entries) {
  const bool flag = true;
  const int32_t number = 7;
  const double real = 0.5;
  const int32_t tristate = 1;
  const int64_t wide = 7;
  const void *defaults[] = {&flag, &number, &real, &tristate, &wide};
  const int32_t types[] = {DICT_BOOL, DICT_LONG, DICT_DOUBLE, DICT_TRISTATE, DICT_INT64};
  for (size_t i = 0; i < entries.size(); i++) {
    const char *name = entries[i].first.c_str();
    MsgList *msgs = nullptr;
    if (Dictionary_Get(dict, defaults[i % 5], types[i % 5], name, &msgs) == nullptr ||
        Dictionary_LookupText(dict, name) == nullptr) {
      abort();
    }
    MsgList_Destroy(msgs);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzScratch_Paths("config.ini", &hostPath, &winPath);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzScratch_WriteFile(hostPath, data, size);
  Dictionary *dict = Dictionary_New();
  if (Load(dict)) {
    Entries entries = Read(dict);
    if (Dictionary_CountEntries(dict) != entries.size()) {
      abort();
    }
    std::string text = Compose(entries);
    FuzzScratch_WriteFile(hostPath, text.data(), text.size());
    Dictionary *again = Dictionary_New();
    if (!Load(again) || Read(again) != entries) {
      abort();
    }
    Dictionary_Dispose(again);
    AskTyped(dict, entries);
  }
  Dictionary_Dispose(dict);
  return 0;
}

/*
 * A preference file made of the input after a first byte that picks which one it is (the global
 * "settings.ini", the user's "preferences.ini", the user's "config.ini", the global "config.ini"),
 * loaded as the process loads its preferences. Every key the file's dictionary holds must be
 * answered with the value that the dictionary read alone gives, and a key it lacks with the
 * default.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dict/dictionary.h"
#include "dict/dictionaryInt.h"
#include "fuzzScratch.h"
#include "misc/msgList.h"
#include "preferences/preferences.h"
#include "productState/productState.h"
#include "win32/standinState.h"
#include "win32/winCrt.h"

namespace {

/* The files in the order of the first byte, host and Windows forms. */
std::string hostPaths[4];
std::string winPaths[4];

/* What the process takes from the file's own dictionary: the first text request types it. */
std::string Expected(Dictionary *dict, const char *name) {
  const char *none = nullptr;
  const char *text = *static_cast<char *const *>(Dictionary_Get(dict, &none, DICT_STRING, name,
                                                                nullptr));
  return text == nullptr ? "(null)" : text;
}

std::string Answer(const char *name) {
  char *text = Preference_GetText(nullptr, name);
  std::string copy = text == nullptr ? "(null)" : text;
  free(text);
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &scratch = FuzzScratch_Get().host;
  if (!StandIn_WriteState("folders", "appdata " + scratch + "/roaming\ncommonappdata " + scratch +
                                         "/programdata\n")) {
    abort();
  }
  std::string product = "/programdata/Orbalt/" + std::string(ProductState_ShortProductName());
  const std::string names[4] = {product + "/settings.ini", "/roaming/Orbalt/preferences.ini",
                                "/roaming/Orbalt/config.ini", product + "/config.ini"};
  std::filesystem::create_directories(scratch + product);
  std::filesystem::create_directories(scratch + "/roaming/Orbalt");
  for (int i = 0; i < 4; i++) {
    hostPaths[i] = scratch + names[i];
    winPaths[i] = FuzzScratch_Get().win + names[i];
    for (char &c : winPaths[i]) {
      c = c == '/' ? '\\' : c;
    }
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) {
    return 0;
  }
  int which = data[0] & 3;
  for (const std::string &path : hostPaths) {
    std::filesystem::remove(path);
  }
  FuzzScratch_WriteFile(hostPaths[which], data + 1, size - 1);
  Dictionary *dict = Dictionary_New();
  MsgList *msgs = nullptr;
  Dictionary_Load(dict, winPaths[which].c_str(), &msgs);  // entries read before a failure count
  MsgList_Destroy(msgs);

  Preference_Load();
  for (const DictEntry *entry = dict->first; entry != nullptr; entry = entry->next) {
    /* The global file's switch of the user files is asked as a flag before any text request. */
    if (WinCrt_stricmp(entry->name, "disableUserPreferences") == 0) {
      continue;
    }
    if (Answer(entry->name) != Expected(dict, entry->name)) {
      abort();
    }
  }
  if (!Dictionary_IsDefined(dict, "fuzz.undefined") && Answer("fuzz.undefined") != "(null)") {
    abort();
  }
  Preference_Unload();
  Dictionary_Dispose(dict);
  return 0;
}

/* Loading the feature switches from their file. */
#include "featureState/featureState.h"

#include <cstdlib>
#include <cstring>

#include "dict/dictionary.h"
#include "log/log.h"
#include "misc/msgList.h"
#include "misc/utf8Posix.h"
#include "misc/util.h"
#include "string/str.h"
#include "tandrel/tandrel.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

const bool kEnabled = true;
const bool kDisabled = false;

const char kFileSuffix[] = "\\calyraFeatures\\calyraFeatures.cfg";  // 34 characters
/* What the messages name when there is no configuration directory; never opened, because this
 * default is not expanded and would be looked for relative to the working directory. */
const char kUnsetPath[] =
    "%SystemDrive%\\%ProgramData%\\Orbalt\\cordexServer\\cfg"
    "\\calyraFeatures\\calyraFeatures.cfg";

struct FeatureSwitch {
  const char *name;
  const bool *builtInDefault;
  std::atomic<const bool *> *global;
};

const FeatureSwitch kSwitches[] = {
    {"NBD_AIO", &kDisabled, &FeatureStateLib_NBD_AIO},
    {"Lockfen", &kEnabled, &FeatureStateLib_Lockfen},
};

std::atomic<bool> loaded{false};

}  // namespace

std::atomic<const bool *> FeatureStateLib_NBD_AIO{&kDisabled};
std::atomic<const bool *> FeatureStateLib_Lockfen{&kEnabled};

char *FeatureStateLibConfigPath() {
  const char *dir = Utf8Posix_Getenv("ORBALT_CFG_DIR");
  if (dir == nullptr) {
    return nullptr;
  }
  /* The directory, the 34 characters of the suffix and the NUL. */
  size_t size = strlen(dir) + sizeof kFileSuffix;
  char *path = static_cast<char *>(malloc(size));
  if (path == nullptr) {
    Panic("Error: cannot allocate memory for Feature State config file path.\n");
  }
  int32_t length = Str_FormatTruncated(path, size, "%s%s", dir, kFileSuffix);
  if (length < 0 || static_cast<size_t>(length) != size - 1) {
    Panic("Error: cannot write Feature State config file path.\n");
  }
  return path;
}

const bool *FeatureStateLibReadSwitch(Dictionary *dict, const char *name,
                                      const bool *builtInDefault) {
  char *value = Dictionary_GetTextF(dict, nullptr, "%s", name);
  if (value == nullptr) {
    LogInfo("FeatureStateLib: %s = entry not in dict\n", name);
    return builtInDefault;
  }
  LogInfo("FeatureStateLib: %s = %s\n", name, value);
  const bool *state = WinCrt_stricmp(value, "enabled") == 0    ? &kEnabled
                      : WinCrt_stricmp(value, "disabled") == 0 ? &kDisabled
                                                               : builtInDefault;
  free(value);
  return state;
}

void FeatureStateLib_Load() {
  if (loaded.load()) {
    return;
  }
  char *path = FeatureStateLibConfigPath();
  Dictionary *dict = Dictionary_New();
  MsgList *msgs = nullptr;
  if (path != nullptr && Dictionary_Load(dict, path, &msgs)) {
    LogInfo("FeatureStateLib: reading feature states from config file: %s\n", path);
    for (const FeatureSwitch &sw : kSwitches) {
      sw.global->store(FeatureStateLibReadSwitch(dict, sw.name, sw.builtInDefault));
    }
    loaded.store(true);
  } else {
    MsgList_LogAll(msgs);
    MsgList_Destroy(msgs);
    LogInfo(
        "FeatureStateLib: Error while loading feature config file: %s, using default feature "
        "state values.\n",
        path != nullptr ? path : kUnsetPath);
  }
  Dictionary_Dispose(dict);
  free(path);
}

/* Loading the preference files and looking keys up in them. */
#include "preferences/preferences.h"

#include <atomic>
#include <cstdlib>

#include "dict/dictionary.h"
#include "file/fileLock.h"
#include "log/log.h"
#include "misc/appData.h"
#include "misc/msgList.h"
#include "misc/util.h"
#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kPreferenceLockRank = 0xF0007100;
constexpr MX_Rank kUnloadLockRank = 0xF0007000;  // taken before "preferenceLock"
constexpr uint32_t kUserFileLockWaitMsec = 2500;

/* The dictionaries in lookup order. The global "config.ini" is read twice: the first copy also
 * decides about the user files. */
enum : int {
  PREF_GLOBAL_SETTINGS,
  PREF_USER_PREFERENCES,
  PREF_USER_CONFIG,
  PREF_GLOBAL_CONFIG,
  PREF_GLOBAL_CONFIG_AGAIN,
  PREF_NUM_FILES,
};

struct PreferenceState {
  MXUserRecLock *lock;
  Dictionary *dicts[PREF_NUM_FILES];
  char *paths[PREF_NUM_FILES];  // NULL when the folder is not available or user files are off
};

std::atomic<PreferenceState *> preferenceState{nullptr};
std::atomic<MXUserRWLock *> unloadLockSlot{nullptr};

MXUserRWLock *UnloadLock() {
  return MXUser_CreateSingletonRWLock(&unloadLockSlot, "preferenceUnloadLock", kUnloadLockRank);
}

void PreferenceLoadFile(PreferenceState *state, int which) {
  const char *path = state->paths[which];
  if (path == nullptr) {
    return;
  }
  MsgList *msgs = nullptr;
  if (!Dictionary_Load(state->dicts[which], path, &msgs)) {
    MsgList_LogAll(msgs);
    LogInfo("PREF Optional preferences file not found at %s. Using default values.\n", path);
  }
  MsgList_Destroy(msgs);
}

PreferenceState *PreferenceStateNew(bool userAllowed) {
  auto *state = static_cast<PreferenceState *>(Util_MustCalloc(1, sizeof(PreferenceState)));
  state->lock = MXUser_CreateRecLock("preferenceLock", kPreferenceLockRank);
  for (Dictionary *&dict : state->dicts) {
    dict = Dictionary_New();
  }
  state->paths[PREF_GLOBAL_CONFIG] = AppData_ProductFilePath("config.ini");
  PreferenceLoadFile(state, PREF_GLOBAL_CONFIG);
  const bool notDisabled = false;
  if (*static_cast<const bool *>(Dictionary_Get(state->dicts[PREF_GLOBAL_CONFIG], &notDisabled,
                                                DICT_BOOL, "disableUserPreferences", nullptr))) {
    LogInfo("PREF Disabling user preferences because disableUserPreferences is set.\n");
    userAllowed = false;
  }
  state->paths[PREF_GLOBAL_SETTINGS] = AppData_ProductFilePath("settings.ini");
  state->paths[PREF_GLOBAL_CONFIG_AGAIN] = AppData_ProductFilePath("config.ini");
  if (userAllowed) {
    state->paths[PREF_USER_CONFIG] = AppData_UserFilePath("config.ini");
    state->paths[PREF_USER_PREFERENCES] = AppData_UserFilePath("preferences.ini");
  }
  PreferenceLoadFile(state, PREF_GLOBAL_SETTINGS);
  PreferenceLoadFile(state, PREF_GLOBAL_CONFIG_AGAIN);
  PreferenceLoadFile(state, PREF_USER_CONFIG);
  if (state->paths[PREF_USER_PREFERENCES] != nullptr) {
    /* Read even when the lock is not had in time: a writer holding it does not hide the file. */
    FileLockTicket *ticket = FileLock_Acquire(state->paths[PREF_USER_PREFERENCES], true,
                                              kUserFileLockWaitMsec, nullptr, nullptr);
    PreferenceLoadFile(state, PREF_USER_PREFERENCES);
    if (ticket != nullptr) {
      FileLock_Release(ticket, nullptr, nullptr);
    }
  }
  return state;
}

void PreferenceStateDestroy(PreferenceState *state) {
  for (int i = 0; i < PREF_NUM_FILES; i++) {
    Dictionary_Dispose(state->dicts[i]);
    free(state->paths[i]);
  }
  MXUser_DestroyRecLock(state->lock);
  free(state);
}

/* The address of the key's value in the first dictionary that defines it; else the user
 * "preferences.ini" records the default. The caller holds the state's lock. */
const void *PreferenceGet(PreferenceState *state, const void *defaultValue, int32_t type,
                          const char *key) {
  if (state == nullptr) {
    LogInfo("PREF early PreferenceGet(%s), using default\n", key);
    return defaultValue;
  }
  Dictionary *answering = state->dicts[PREF_USER_PREFERENCES];
  for (Dictionary *dict : state->dicts) {
    if (Dictionary_IsDefined(dict, key)) {
      answering = dict;
      break;
    }
  }
  return Dictionary_Get(answering, defaultValue, type, key, nullptr);
}

}  // namespace

bool Preference_Load() {
  if (preferenceState.load() != nullptr) {
    return true;
  }
  PreferenceState *state = PreferenceStateNew(true);
  PreferenceState *expected = nullptr;
  if (!preferenceState.compare_exchange_strong(expected, state)) {
    PreferenceStateDestroy(state);
  }
  return true;
}

void Preference_Unload() {
  MXUserRWLock *unloadLock = UnloadLock();
  MXUser_AcquireForWrite(unloadLock);  // waits for the lookups in progress
  PreferenceState *state = preferenceState.exchange(nullptr);
  MXUser_ReleaseRWLock(unloadLock);
  if (state != nullptr) {
    PreferenceStateDestroy(state);
  }
}

char *Preference_GetText(const char *defaultText, const char *key) {
  MXUserRWLock *unloadLock = UnloadLock();
  MXUser_AcquireForRead(unloadLock);
  PreferenceState *state = preferenceState.load();
  if (state != nullptr) {
    MXUser_AcquireRecLock(state->lock);
  }
  /* Copied under the lock: a later lookup may replace the text it points at. */
  const char *text =
      *static_cast<char *const *>(PreferenceGet(state, &defaultText, DICT_STRING, key));
  char *copy = text == nullptr ? nullptr : Util_MustStrdup(text);
  if (state != nullptr) {
    MXUser_ReleaseRecLock(state->lock);
  }
  MXUser_ReleaseRWLock(unloadLock);
  return copy;
}

/*
 * The plug-in registry: loading plug-in DLLs, the rules by which their descriptors are
 * accepted, the list with its reference counts and iteration, the log callbacks handed to
 * plug-ins, and the unloading at the library's exit.
 */
#include "kestor/kestorPlugin.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "tandrel/tandrel.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kPluginLockRank = 0xf0005010;
constexpr size_t kPluginLogBytes = 1024;

MXUserExclLock *pluginLock = nullptr;
KestorPluginNode *pluginList = nullptr;
/* Nodes still in use at an exit: kept reachable, so that their last users release them. */
KestorPluginNode *pluginOrphans = nullptr;
/* Set while this thread runs a plug-in's Init or Exit, which hold the lock. */
thread_local bool inPluginCallback = false;

void PluginLog(const char *format, va_list args) {
  char text[kPluginLogBytes];
  Str_FormatV(text, sizeof text, format, args);
  LogInfo("%s", text);
}

void PluginWarning(const char *format, va_list args) {
  char text[kPluginLogBytes];
  Str_FormatV(text, sizeof text, format, args);
  LogWarning("%s", text);
}

void PluginPanic(const char *format, va_list args) {
  char text[kPluginLogBytes];
  Str_FormatV(text, sizeof text, format, args);
  Panic("%s", text);
}

bool EndsWithDll(const char *path) {
  size_t length = strlen(path);
  return length >= 4 && strcmp(path + length - 4, ".dll") == 0;
}

bool SlotsComplete(const KestorPluginDescriptor *descriptor) {
  bool disk = KestorPlugin_OpenSlot(descriptor) != nullptr && descriptor->close != nullptr &&
              descriptor->readWrite != nullptr;
  switch (descriptor->type) {
    case KESTOR_PLUGIN_TYPE_NAS:
      return disk && descriptor->printablePath != nullptr;
    case KESTOR_PLUGIN_TYPE_DISK:
    case KESTOR_PLUGIN_TYPE_DISK2:
      return disk;
    default:
      LogInfo("KESTOR-PLUGIN : Warning: Attempted to register plugin of unsupported type!\n");
      return false;
  }
}

/* Registers every acceptable descriptor the DLL's export leads to. */
void RegisterAll(KestorPluginLibrary *library, const char *path, KestorPluginList list) {
  for (; *list != nullptr; list++) {
    const KestorPluginDescriptor *descriptor = *list;
    if (descriptor->name == nullptr) {
      LogInfo(
          "KESTOR-PLUGIN : A plugin in library \"%s\" does not specify a name; not "
          "registering the unnamed plugin.\n",
          path);
    } else if (descriptor->version != 1) {
      LogInfo(
          "KESTOR-PLUGIN : Version mismatch: This version of kestor only supports plugins of "
          "version %d, but plugin \"%s\" in library \"%s\" is version %d.\n",
          1, descriptor->name, path, static_cast<int32_t>(descriptor->version));
    } else if (descriptor->active >= 0) {
      KestorPlugin_Register(library, descriptor);
    }
  }
}

/* Marks the time a plug-in's Init or Exit runs: a call back into the registry is refused. */
struct PluginCallbackScope {
  PluginCallbackScope() { inPluginCallback = true; }
  ~PluginCallbackScope() { inPluginCallback = false; }
};

/* Unloads the first node of the list; the caller holds the lock. */
void UnloadFirst() {
  KestorPluginNode *node = pluginList;
  pluginList = node->next;
  if (node->users >= 1) {
    LogInfo("KESTOR-PLUGIN : Warning: plugin %s is still in use when unloading.\n",
            node->descriptor->name);
    node->next = pluginOrphans;
    pluginOrphans = node;
    return;
  }
  if (node->descriptor->exit != nullptr) {
    PluginCallbackScope scope;
    node->descriptor->exit();
  }
  KestorPluginLibrary *library = node->library;
  if (library != nullptr && --library->count == 0) {
    /* A type-2 plug-in's DLL stays loaded. */
    if (node->descriptor->type != KESTOR_PLUGIN_TYPE_DISK2) {
      FreeLibrary(library->module);
    }
    free(library);
  }
  free(node);
}

}  // namespace

void KestorPlugin_InitLock() {
  pluginLock = MXUser_CreateExclLock("kestorPluginLock", kPluginLockRank);
}

void KestorPlugin_UnloadAll() {
  if (pluginLock == nullptr) {
    return;
  }
  MXUser_AcquireExclLock(pluginLock);
  while (pluginList != nullptr) {
    UnloadFirst();
  }
  MXUser_ReleaseExclLock(pluginLock);
  MXUser_DestroyExclLock(pluginLock);
  pluginLock = nullptr;
}

KestorError KestorPlugin_LoadLibrary(const char *path) {
  if (path == nullptr || !EndsWithDll(path)) {
    LogInfo("KESTOR-PLUGIN : Not loading plugin %s: Not a shared library.\n",
            path != nullptr ? path : "(null)");
    return KESTOR_INVAL;
  }
  if (inPluginCallback) {
    return KESTOR_INVAL;
  }
  auto *library =
      static_cast<KestorPluginLibrary *>(Util_MustCalloc(1, sizeof(KestorPluginLibrary)));
  library->module = Win32U_LoadLibrary(path);
  if (library->module == nullptr) {
    free(library);
    return KESTOR_INVAL;
  }
  KestorError result = KESTOR_INVAL;
  auto entry = reinterpret_cast<const KestorPluginList *>(
      GetProcAddress(library->module, "QelKestorPlugin_EntryPoint"));
  if (entry != nullptr && *entry != nullptr) {
    RegisterAll(library, path, *entry);
    result = KESTOR_SUCCESS;
  }
  /* Only this call registers this library's descriptors, so its count is settled. */
  if (library->count == 0) {
    FreeLibrary(library->module);
    free(library);
  }
  return result;
}

KestorError KestorPlugin_Register(KestorPluginLibrary *library,
                                  const KestorPluginDescriptor *descriptor) {
  if (!SlotsComplete(descriptor) || !KestorPlugin_Lock()) {
    return KESTOR_INVAL;
  }
  KestorError result = KESTOR_SUCCESS;
  if (KestorPlugin_Find(descriptor->name, descriptor->type) != nullptr) {
    result = KESTOR_INVAL;
  } else if (descriptor->init != nullptr) {
    PluginCallbackScope scope;
    result = Kestor_PluginErrorToKestor(descriptor->init(PluginLog, PluginWarning, PluginPanic));
  }
  if (result == KESTOR_SUCCESS) {
    auto *node = static_cast<KestorPluginNode *>(Util_MustCalloc(1, sizeof(KestorPluginNode)));
    *node = {descriptor, 0, library, pluginList};
    pluginList = node;
    if (library != nullptr) {
      library->count++;
    }
  }
  KestorPlugin_Unlock();
  return result;
}

KestorPluginNode **KestorPlugin_Find(const char *name, uint32_t type) {
  for (KestorPluginNode **link = &pluginList; *link != nullptr; link = &(*link)->next) {
    const KestorPluginDescriptor *descriptor = (*link)->descriptor;
    if (descriptor->type == type && strcmp(descriptor->name, name) == 0) {
      return link;
    }
  }
  return nullptr;
}

bool KestorPlugin_Lock() {
  if (inPluginCallback || pluginLock == nullptr) {
    return false;
  }
  MXUser_AcquireExclLock(pluginLock);
  return true;
}

void KestorPlugin_Unlock() {
  MXUser_ReleaseExclLock(pluginLock);
}

KestorPluginNode *KestorPlugin_IterFirst(KestorPluginIter *iter, uint32_t type) {
  *iter = {nullptr, type};
  return KestorPlugin_IterNext(iter);
}

KestorPluginNode *KestorPlugin_IterNext(KestorPluginIter *iter) {
  if (!KestorPlugin_Lock()) {
    return nullptr;
  }
  KestorPluginNode *left = iter->current;
  KestorPluginNode *node = left != nullptr ? left->next : pluginList;
  while (node != nullptr && node->descriptor->type != iter->type) {
    node = node->next;
  }
  if (left != nullptr) {
    left->users--;
  }
  if (node != nullptr) {
    node->users++;
  }
  iter->current = node;
  KestorPlugin_Unlock();
  return node;
}

void KestorPlugin_IterEnd(KestorPluginIter *iter, bool drop) {
  if (drop) {
    KestorPlugin_AddUsers(iter->current, -1);
  }
  iter->current = nullptr;
}

void KestorPlugin_AddUsers(KestorPluginNode *node, int32_t delta) {
  if (node != nullptr && KestorPlugin_Lock()) {
    node->users = static_cast<uint32_t>(static_cast<int64_t>(node->users) + delta);
    KestorPlugin_Unlock();
  }
}

/*
 * The disk library's plug-in registry: disk plug-ins (types 0 and 2, serving "scheme://rest"
 * paths) and NAS offload plug-ins (type 1), loaded from DLLs that export
 * "QelKestorPlugin_EntryPoint".
 *
 * The registry is a singly linked list, newest first, guarded by "kestorPluginLock", which
 * exists from the library's start to its exit. Every read or change of the list and of a node's
 * `users` happens under that lock; a plug-in's Init and Exit run with it held. A plug-in that
 * calls back into the registry from its Init or Exit is refused (the lock is not taken again).
 * Nodes live until KestorPlugin_UnloadAll; a node still in use then is reported and kept, so
 * that a late release still finds it.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "public/pluginTables.h"
#include "win32/win32Loader.h"

constexpr uint32_t KESTOR_PLUGIN_TYPE_DISK = 0;
constexpr uint32_t KESTOR_PLUGIN_TYPE_NAS = 1;
constexpr uint32_t KESTOR_PLUGIN_TYPE_DISK2 = 2;

/* One loaded DLL: how many of its descriptors are registered. */
struct KestorPluginLibrary {
  uint32_t count;
  HMODULE module;
};

struct KestorPluginNode {
  const KestorPluginDescriptor *descriptor;
  uint32_t users; /* open plug-in paths, sessions and iterators */
  KestorPluginLibrary *library;
  KestorPluginNode *next;
};

struct KestorPluginIter {
  KestorPluginNode *current;
  uint32_t type;
};

/* The descriptor's Open slot: system sources cannot name it, "open" being a poisoned C runtime
 * name there. */
inline auto KestorPlugin_OpenSlot(const KestorPluginDescriptor *descriptor) {
  return descriptor->open;
}

/* Creates "kestorPluginLock"; called by the library's start. */
void KestorPlugin_InitLock();
/* Unloads every plug-in no one uses and destroys the lock; called by the library's exit. */
void KestorPlugin_UnloadAll();
/* Loads one DLL (its path must end in ".dll") and registers its descriptors. */
KestorError KestorPlugin_LoadLibrary(const char *path);
/* Registers one descriptor of `library` (NULL: none). */
KestorError KestorPlugin_Register(KestorPluginLibrary *library,
                                  const KestorPluginDescriptor *descriptor);
/* The link that leads to the node of that name and type, or NULL; the caller holds the lock. */
KestorPluginNode **KestorPlugin_Find(const char *name, uint32_t type);
/* False, with nothing taken, before the start, after the exit or inside a plug-in's Init/Exit. */
bool KestorPlugin_Lock();
void KestorPlugin_Unlock();
/*
 * The nodes of one type, newest first; the iterator holds a reference on the node it returned.
 * End drops that reference, or with `drop` false hands it to the caller.
 */
KestorPluginNode *KestorPlugin_IterFirst(KestorPluginIter *iter, uint32_t type);
KestorPluginNode *KestorPlugin_IterNext(KestorPluginIter *iter);
void KestorPlugin_IterEnd(KestorPluginIter *iter, bool drop);
/* Adds `delta` to the node's `users` under the lock; nothing for a NULL node. */
void KestorPlugin_AddUsers(KestorPluginNode *node, int32_t delta);

/*
 * NAS offload: handing file clones and the space reservation of new flat extents to a storage
 * vendor's NAS offload plug-in (a type-1 plug-in of the registry, kestorPlugin.h). The plug-ins
 * load from one built-in path that names no file, so none is ever loaded in this system; and
 * both offloads start with a file-system query that this platform never answers, so they answer
 * NOTSUPPORTED before any plug-in is asked.
 *
 * Which plug-in claims a file system is remembered in a bounded mapping (32 entries, least
 * recently used evicted) under "NasPluginMappingLockH"; each entry has its own reader-writer
 * lock, held for reading while its plug-in starts a session. A file system no plug-in claimed is
 * remembered too, and answered 6 until an ageing pass (every 1200 seconds) marks it stale. The
 * load state and the per-plug-in statistics are under "nasPluginLock". Neither of those locks is
 * held while the mapping lock is taken; "kestorPluginLock" is taken last, around `users` only.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"
#include "kestor/kestorPlugin.h"
#include "kestor/kestorProgress.h"
#include "public/nasOffloadTables.h"

/* The longest file-system key the mapping holds; longer ones are refused. */
constexpr size_t NAS_MAPPING_KEY_MAX = 39;
constexpr uint32_t NAS_MAPPING_MAX_ENTRIES = 32;

struct NasPluginSession {
  KestorPluginNode *node;
  KestorPluginDiskInfo *handle; /* the plug-in's own */
  const KestorPluginDescriptor *descriptor;
};

/* 0 ready; 1 the plug-ins could not be loaded (tried again on the next call). */
uint32_t NasPlugin_Init();
/*
 * 0 with a session; 6 when no plug-in claims the file system; 3 for a claim whose key does not
 * fit the mapping; 1 when the plug-ins cannot be loaded; else the plug-in's code.
 */
uint32_t KestorNasPluginFindAndStartSession(const NasOffloadClaim *claim, uint32_t unused,
                                            NasPluginSession *session);
/* Ends the plug-in's session and gives back its reference. */
void KestorNasPluginEndSession(NasPluginSession *session);
/* 0 added, 1 refused, 6 mapping not running. */
uint32_t NasPluginAddMapping(const char *key, const KestorPluginDescriptor *descriptor,
                             KestorPluginNode *node);
/* 0 removed, 1 not found. */
uint32_t NasPluginDeleteMapping(const char *key);
/* Flags: bit 0 lazy, bit 2 dry run, bits 2-3 moved into the mode; bit 1 is refused. */
KestorError Kestor_NasPluginClone(const char *source, const char *destination, uint32_t flags,
                                  KestorProgress *progress);
KestorError Kestor_NasPluginReserveSpace(const char *path, uint32_t weight,
                                         KestorProgress *progress);
/* Called by the library's exit. */
void NasPlugin_Shutdown();
KestorError Kestor_NasErrorToKestor(QelError error);

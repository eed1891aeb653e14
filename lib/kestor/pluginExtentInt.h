/*
 * Plug-in disks: a path "scheme://rest" whose scheme a registered disk plug-in serves, opened
 * through the plug-in as the one extent of a disk.
 *
 * The glue resolves the path to a registry node (a PluginUri, which holds a reference counted in
 * the node's `users`), opens the disk through the plug-in and wraps it in an extent, and forwards
 * metadata, geometry and printable paths. The extent's close closes the plug-in disk and clears
 * the PluginUri's info; an extent that the glue opened also owns its PluginUri and closes it
 * then. Everything a plug-in hands back is bounded by the size it announced and terminated
 * before use. Requests that the plug-in finishes later complete on its threads and touch only
 * their own context, the completion record and the record's count of requests in flight.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kestor/descriptor.h"
#include "kestor/extent.h"
#include "kestor/kestorPlugin.h"
#include "misc/ddb.h"
#include "public/pluginTables.h"

/* A path served by a plug-in. */
struct PluginUri {
  KestorPluginNode *node;     /* the plug-in serving the path's scheme (one of its users) */
  char *rest;                 /* the text after the first "://" */
  KestorPluginDiskInfo *info; /* the open disk (its handle); NULL until opened */
};

struct PluginExtent {
  ExtentHeader header; /* access read-write, first sector 0, the disk's capacity, type 25 */
  PluginUri *uri;
  std::atomic<uint32_t> inFlight; /* requests the plug-in finishes later */
  KestorError waitError;          /* a failed wait, reported by the next sync */
  bool ownsUri;                   /* closes the PluginUri with the extent */
};

/* The extent over the disk that `uri` holds open, opened with the disk open flags. */
ExtentHeader *PluginExtentNew(PluginUri *uri, uint32_t openFlags, size_t callerAreaSize);

/* The PluginUri of a path whose scheme a type-0 or type-2 plug-in serves, else NULL. */
PluginUri *PluginUri_Open(const char *path);
void PluginUri_Close(PluginUri *uri);
/*
 * Opens the disk of the record's path through its plug-in, fills the record (one plug-in extent
 * line, the identity, the disk data base entries) and makes the extent, which owns the PluginUri.
 */
KestorError PluginExtent_Open(DescriptorInfo *info, uint32_t openFlags, size_t callerAreaSize,
                              ExtentHeader **extent);
PluginUri *PluginExtent_GetUri(const ExtentHeader *extent);
/* The key's value, a new text; NULL (with success) when the key or the operation is missing. */
KestorError PluginUri_GetMetadata(PluginUri *uri, const char *key, char **value);
KestorError PluginUri_SetMetadata(PluginUri *uri, const char *key, const char *value);
/* The plug-in's keys, new texts in a NULL-terminated array; NULL when it gives none. */
char **PluginUri_GetMetadataKeys(PluginUri *uri);
/* Hands the adapter type and geometry of `ddb` to the plug-in; `ddb` then holds the disk's. */
KestorError PluginUri_SetGeometry(PluginUri *uri, DDB *ddb);
/* The path as logs may show it, a new text; "???" stands for what the plug-in cannot give. */
char *PluginUri_PrintablePath(PluginUri *uri, const char *path);
/* The "adapterType" and six geometry entries of the disk, completing a missing geometry. */
void PluginDiskInfo_ToDdb(KestorPluginDiskInfo *info, DDB *ddb);

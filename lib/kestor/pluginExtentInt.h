/*
 * Plug-in extents: a whole disk served by a disk plug-in, as the one extent of a disk. The
 * plug-in glue opens the disk through the plug-in, keeps what it opened in a PluginUri and wraps
 * it in an extent; the extent's close closes the plug-in disk and clears the PluginUri's info,
 * while the PluginUri itself stays the glue's. Requests that the plug-in finishes later complete
 * on its threads and touch only their own context, the completion record and the record's count
 * of requests in flight.
 */
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kestor/extent.h"
#include "public/pluginTables.h"

/* A path served by a plug-in. */
struct PluginUri {
  const KestorPluginDescriptor *plugin; /* the plug-in serving the path's scheme */
  char *rest;                           /* the text after the first "://" */
  KestorPluginDiskInfo *info;           /* the open disk (its handle); NULL until opened */
};

struct PluginExtent {
  ExtentHeader header; /* access read-write, first sector 0, the disk's capacity, type 25 */
  PluginUri *uri;
  std::atomic<uint32_t> inFlight; /* requests the plug-in finishes later */
  KestorError waitError;          /* a failed wait, reported by the next sync */
};

/* The extent over the disk that `uri` holds open, opened with the disk open flags. */
ExtentHeader *PluginExtentNew(PluginUri *uri, uint32_t openFlags, size_t callerAreaSize);

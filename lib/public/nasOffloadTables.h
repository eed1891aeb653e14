/*
 * The records a NAS offload plug-in (a disk-library plug-in of type 1) is handed, laid out as
 * the plug-ins expect them (64-bit pointers). A type-1 plug-in uses three slots of its
 * KestorPluginDescriptor (pluginTables.h) in its own way:
 * - open(claim, 0, out): `rest` points to a NasOffloadClaim; on success `*out` is the plug-in's
 *   session handle (opaque to the library);
 * - close(session): ends the session;
 * - readWrite(session, false, 0, 0, request, NULL, NULL): `buffer` points to a NasOffloadRequest
 *   that the plug-in executes, filling its result.
 */
#pragma once

#include <cstdint>

/* A file system as an offload names it; also the file-system information a clone carries. */
struct NasOffloadClaim {
  const char *fsType;
  uint32_t fsVersion;
  const char *fsId; /* may be NULL */
};

struct NasOffloadProgress;
/* Reports `bytes` more done. */
using NasOffloadProgressFn = void (*)(NasOffloadProgress *progress, uint64_t bytes);

struct NasOffloadProgressContext {
  void *record; /* the caller's progress record */
  uint32_t weight;
};

struct NasOffloadProgress {
  NasOffloadProgressContext context;
  uint64_t totalBytes;
  uint64_t doneBytes;
  NasOffloadProgressFn progress;
};

/* The tags, four bytes as they stand. */
constexpr char NAS_OFFLOAD_TAG_CLONE[4] = {'1', 'S', 'A', 'N'};
constexpr char NAS_OFFLOAD_TAG_RESERVE[4] = {'2', 'S', 'A', 'N'};

/* Clone modes: 3 lazy, bits 3-4 from the caller's flags, +4 across file systems. */
constexpr uint32_t NAS_OFFLOAD_MODE_LAZY = 3;
constexpr uint32_t NAS_OFFLOAD_MODE_CROSS_FS = 4;

struct NasOffloadRequest {
  char tag[4];
  NasOffloadProgress *progress;
  uint32_t *result; /* a QelError the plug-in fills */
  const char *source;
  /* Clone only. */
  const char *destination;
  uint32_t mode;
  const NasOffloadClaim *sourceFs; /* when source and destination differ in file system */
};

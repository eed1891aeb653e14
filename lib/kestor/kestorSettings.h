/*
 * The disk library's settings block: the built-in defaults, and the copy that the library and
 * the extent formats read. Only the fields that the built parts read are here yet; start-up
 * copies the defaults into the block, and nothing changes it afterwards.
 */
#pragma once

#include <cstdint>

struct KestorSettings {
  uint64_t flatCreateChunkSectors;   /* piece size of flat-extent zero-fill */
  const char *bufferedIOManager;     /* OPEN_BUFFERED opens and physical drives */
  const char *unbufferedIOManager;   /* every other open */
  uint8_t lockFiles;                 /* OPEN_LOCK becomes a locking object open */
  uint32_t descriptorLockRetries;    /* retries of an object open that meets a lock */
};

extern const KestorSettings kestorDefaultSettings;
extern KestorSettings kestorSettings;

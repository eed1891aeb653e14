/*
 * The disk library's settings block: the built-in defaults, and the copy that the library and
 * the extent formats read. Only the fields that the built parts read are here yet; start-up
 * copies the defaults into the block, and nothing changes it afterwards.
 */
#pragma once

#include <cstdint>

#include "kestor/kestorError.h"

struct ObjLibCreateParams;

/* createPermissionMode values; any other value hands file creation to createPermissionHook. */
constexpr uint64_t KESTOR_PERMISSION_OWNER = 0;    /* 0600 */
constexpr uint64_t KESTOR_PERMISSION_EVERYONE = 1; /* 0666 */
constexpr uint64_t KESTOR_PERMISSION_DEFAULT = 2;  /* 0600, with a warning */
using KestorCreatePermissionHook = KestorError (*)(ObjLibCreateParams *record, const char *hint,
                                                   bool truncate);

struct KestorSettings {
  uint64_t flatCreateChunkSectors;   /* piece size of flat-extent zero-fill */
  const char *bufferedIOManager;     /* OPEN_BUFFERED opens and physical drives */
  const char *unbufferedIOManager;   /* every other open */
  uint8_t lockFiles;                 /* OPEN_LOCK becomes a locking object open */
  uint64_t createPermissionMode;     /* permissions of new files (KESTOR_PERMISSION_*) */
  KestorCreatePermissionHook createPermissionHook; /* creates files for any other mode */
  uint32_t descriptorLockRetries;    /* retries of a descriptor file that meets a lock */
};

extern const KestorSettings kestorDefaultSettings;
extern KestorSettings kestorSettings;

/*
 * The disk library's settings block: the built-in defaults, and the copy that the library and
 * the extent formats read. The first start of the library copies the defaults into the block;
 * nothing changes it afterwards except the sparse shrink, which swaps sparseCacheEntries while
 * it runs.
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

/* The optional hook of the block; nothing in the system installs one. */
using KestorSettingsHook = void (*)(void *arg1, void *arg2);

struct KestorSettings {
  uint64_t flatCreateChunkSectors;    /* piece size of flat-extent zero-fill */
  uint64_t freeSpaceReserveSectors;   /* margin of every free-space check */
  uint64_t embeddedDescriptorSectors; /* descriptor area of a new monolithic sparse extent */
  uint32_t legacySectorSize;          /* sector size of one kind of legacy sparse extent */
  uint32_t grainTableCacheKB;
  const char *bufferedIOManager;   /* OPEN_BUFFERED opens and physical drives */
  const char *unbufferedIOManager; /* every other open */
  const char *tempSuffix;          /* of temporary files made beside a disk */
  uint8_t lockFiles;               /* OPEN_LOCK becomes a locking object open */
  uint8_t redundantGrainDirectory;
  uint8_t sparseCheckerDisabled;
  uint8_t ignoreExtentAccess; /* the link skips the read-only and no-access checks */
  uint32_t ioTraceLevel;      /* 0 to 5 */
  uint32_t cloneOptions;
  uint32_t sparseCacheHint0[2];
  uint32_t sparseCacheHint1[2];
  uint32_t sparseCheckFlag;
  uint32_t sparseCacheEntries;
  uint32_t sparseFlushThreshold;
  uint32_t combineChunkSectors;
  uint32_t sparseMaxIOSectors; /* 0: no limit */
  uint32_t legacyIgnoreHoles;
  uint32_t childGrainSectors;
  uint8_t sparseOpenFlag;
  uint8_t checkLargeFileSupport;
  uint32_t combineAltChunkSectors;
  uint64_t sparseCheckLimit;
  const char *sparseCheckMode; /* "off", "auto", "ondemand" or "preempt" */
  uint64_t createPermissionMode; /* permissions of new files (KESTOR_PERMISSION_*) */
  KestorCreatePermissionHook createPermissionHook; /* creates files for any other mode */
  uint64_t progressChunk;        /* bytes between two progress reports of flat creation */
  uint32_t descriptorLockRetries; /* retries of a descriptor file that meets a lock */
  KestorSettingsHook hook;
};

extern const KestorSettings kestorDefaultSettings;
extern KestorSettings kestorSettings;

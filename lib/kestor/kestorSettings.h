/*
 * The disk library's settings block: the built-in defaults, and the copy that the library and
 * the extent formats read. Only the fields that the built parts read are here yet; start-up
 * copies the defaults into the block, and nothing changes it afterwards.
 */
#pragma once

#include <cstdint>

struct KestorSettings {
  uint64_t flatCreateChunkSectors;   /* piece size of flat-extent zero-fill */
  uint32_t grainTableCacheKB;        /* size of a sparse extent's grain-table cache */
  const char *bufferedIOManager;     /* OPEN_BUFFERED opens and physical drives */
  const char *unbufferedIOManager;   /* every other open */
  uint8_t lockFiles;                 /* OPEN_LOCK becomes a locking object open */
  uint8_t redundantGrainDirectory;   /* sparse extents keep a redundant grain directory */
  uint8_t sparseCheckerDisabled;     /* the sparse checker answers success at once */
  uint32_t sparseCacheHint0[2];      /* sparse table flush modes of performance hint 0 */
  uint32_t sparseCacheHint1[2];      /* the same for hint 1 */
  uint32_t sparseCheckFlag;          /* sparse reads merge physically contiguous grains */
  uint32_t sparseCacheEntries;       /* tables that one contiguity scan may cross */
  uint32_t sparseFlushThreshold;     /* writes shorter than this fill their grain in one read */
  uint32_t sparseMaxIOSectors;       /* largest sparse run handed on, 0 for no limit */
  uint8_t sparseOpenFlag;            /* sparse opens always run the regular check */
  uint8_t checkLargeFileSupport;     /* sparse opens check that the file system takes the size */
  uint32_t descriptorLockRetries;    /* retries of an object open that meets a lock */
};

extern const KestorSettings kestorDefaultSettings;
extern KestorSettings kestorSettings;

#include "kestor/kestorSettings.h"

#include "win32/winCrtPoison.h"

const KestorSettings kestorDefaultSettings = {
    .flatCreateChunkSectors = 128,
    .grainTableCacheKB = 1024,
    .bufferedIOManager = "Simple",
    .unbufferedIOManager = "Unbuf",
    .lockFiles = 1,
    .redundantGrainDirectory = 1,
    .sparseCheckerDisabled = 0,
    .sparseCacheHint0 = {0, 0},
    .sparseCacheHint1 = {1, 1},
    .sparseCheckFlag = 1,
    .sparseCacheEntries = 10,
    .sparseFlushThreshold = 32,
    .sparseMaxIOSectors = 0,
    .sparseOpenFlag = 0,
    .checkLargeFileSupport = 1,
    .descriptorLockRetries = 5,
};

KestorSettings kestorSettings = kestorDefaultSettings;

/*
 * Defines the built-in defaults and the live block that the library reads. The live block is
 * writable and starts as a copy, so a change to it leaves the defaults intact for a later copy.
 */
#include "kestor/kestorSettings.h"

#include "win32/winCrtPoison.h"

// The initializers must keep the order of the struct's fields, as C++ requires of designated
// initializers; a field left out here would be zero.
const KestorSettings kestorDefaultSettings = {
    .flatCreateChunkSectors = 128,
    .freeSpaceReserveSectors = 8192,
    .embeddedDescriptorSectors = 20,
    .legacySectorSize = 512,
    .grainTableCacheKB = 1024,
    .bufferedIOManager = "Simple",
    .unbufferedIOManager = "Unbuf",
    .tempSuffix = "-dfgshkgrw-tmp",
    .lockFiles = 1,
    .redundantGrainDirectory = 1,
    .sparseCheckerDisabled = 0,
    .ignoreExtentAccess = 0,
    .ioTraceLevel = 0,
    .cloneOptions = 3,
    .sparseCacheHint0 = {0, 0},
    .sparseCacheHint1 = {1, 1},
    .sparseCheckFlag = 1,
    .sparseCacheEntries = 10,
    .sparseFlushThreshold = 32,
    .combineChunkSectors = 128,
    .sparseMaxIOSectors = 0,
    .legacyIgnoreHoles = 1,
    .childGrainSectors = 128,
    .sparseOpenFlag = 0,
    .checkLargeFileSupport = 1,
    .combineAltChunkSectors = 1280,
    .sparseCheckLimit = 102400,
    .sparseCheckMode = "auto",
    .createPermissionMode = KESTOR_PERMISSION_OWNER,
    .createPermissionHook = nullptr,
    .progressChunk = 0x280000000,
    .descriptorLockRetries = 5,
    .hook = nullptr,
};

/* Holds the defaults from the start, so that extents used without a started library read them. */
KestorSettings kestorSettings = kestorDefaultSettings;

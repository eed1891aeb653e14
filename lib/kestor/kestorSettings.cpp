#include "kestor/kestorSettings.h"

#include "win32/winCrtPoison.h"

const KestorSettings kestorDefaultSettings = {
    .flatCreateChunkSectors = 128,
    .bufferedIOManager = "Simple",
    .unbufferedIOManager = "Unbuf",
    .lockFiles = 1,
    .descriptorLockRetries = 5,
};

KestorSettings kestorSettings = kestorDefaultSettings;

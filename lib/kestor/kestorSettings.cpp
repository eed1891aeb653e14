#include "kestor/kestorSettings.h"

#include "win32/winCrtPoison.h"

const KestorSettings kestorDefaultSettings = {
    .flatCreateChunkSectors = 128,
    .bufferedIOManager = "Simple",
    .unbufferedIOManager = "Unbuf",
    .lockFiles = 1,
    .createPermissionMode = KESTOR_PERMISSION_OWNER,
    .createPermissionHook = nullptr,
    .descriptorLockRetries = 5,
};

KestorSettings kestorSettings = kestorDefaultSettings;

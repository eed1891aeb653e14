/*
 * SEAM (disk plug-ins and network-attached storage plug-ins): what the library's start and stop
 * do with the plug-in registry, and loading a plug-in file. Replaced, with this header's .cpp,
 * when the registry arrives; until then there is nothing to set up, unload or shut down, the
 * registry finds no plug-in and every load is refused with INVAL.
 */
#pragma once

#include "kestor/kestorError.h"

/* Creates the registry's lock "kestorPluginLock". */
void KestorPlugin_CreateLock();
void KestorPlugin_UnloadAll();
void NasPlugin_Shutdown();
/* Loads the plug-in file at `path` into the registry. */
KestorError KestorPlugin_Load(const char *path);

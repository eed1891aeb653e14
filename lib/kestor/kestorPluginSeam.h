/*
 * SEAM (disk plug-ins and network-attached storage plug-ins): what the library's start and stop
 * do with the plug-in registry. Replaced, with this header's .cpp, when the registry arrives;
 * until then there is nothing to set up, unload or shut down.
 */
#pragma once

/* Creates the registry's lock "kestorPluginLock". */
void KestorPlugin_CreateLock();
void KestorPlugin_UnloadAll();
void NasPlugin_Shutdown();

/*
 * The exported transport table through which the host drives the transports. Its entries keep
 * the process-wide settings of Init (the temporary directory, the host's mode list and its
 * normalised form) under the runtime's process lock.
 */
#pragma once

#include <cstdint>

#include "public/pluginTables.h"

extern "C" {
/* Version 3, revision 1, the 13 entries. */
__attribute__((visibility("default"))) extern const TransportPluginTable TransportPlugin_EntryPoint;
}

/* How long Exit lets the worker pool's threads wind down after the shut-down (1 s unless set). */
void TransportPlugin_SetExitPause(int64_t microseconds);

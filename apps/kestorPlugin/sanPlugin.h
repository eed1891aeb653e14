/*
 * The "san" disk plug-in: the exported descriptor list that the host's disk library reads. The
 * plug-in turns a SAN disk token into an open disk through the block-list interface and serves
 * its sectors, its descriptor entries and a printable, password-masked form of the token.
 *
 * Plain procedural code without a lock of its own: Init and Exit come from one host thread at a
 * time; the disk calls may come from any thread, and what they reach guards itself.
 */
#pragma once

#include "public/pluginTables.h"

extern "C" {
/* A NULL-terminated list holding the one "san" descriptor (version 1, type 2). */
__attribute__((visibility("default"))) extern const KestorPluginList QelKestorPlugin_EntryPoint;
}

/*
 * The host's backup of a SAN disk: it opens the disk token ("san") through the loaded "san" disk
 * plug-in, as the host's disk library does for a "san://" path, and copies the whole disk into a
 * local raw file: Init with the host's callbacks, Open of the token without its "san://"
 * read-only, ReadWrite in pieces of kRingPieceSectors, Close, Exit. No text here names the
 * token beyond what the plug-in's own masking logs.
 */
#pragma once

#include <string>

#include "host/networkDiskCopy.h"
#include "public/pluginTables.h"

namespace QelKestorHost {

/* The "san" descriptor of the plug-in list, or null when it has none. */
const KestorPluginDescriptor *FindSanPlugin(KestorPluginList plugins);

/*
 * Copies the disk of the token (with or without its "san://") into `localFile` (replaced) through
 * the plug-in, reporting progress after each piece; the copy's size and SHA-256 go to *copy.
 * False with the reason in *why when a step fails; the disk is closed and the plug-in's Init
 * undone in every case.
 */
bool CopySanDisk(const KestorPluginDescriptor &plugin, const std::string &token,
                 const std::string &localFile, const CopyProgress &progress, NetworkDiskCopy *copy,
                 std::string *why);

}  // namespace QelKestorHost

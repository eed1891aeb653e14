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
 * Reads the disk of the token (with or without its "san://") through the plug-in in pieces of
 * kRingPieceSectors into sector-aligned memory, which the plug-in reads into in place, and hands
 * each piece to the sink in disk order; the disk's size in bytes goes to *capacity once it is
 * open, before the first piece. False with
 * the reason in *why when a step fails or the sink stops the read; the disk is closed and the
 * plug-in's Init undone in every case.
 */
bool ReadSanDisk(const KestorPluginDescriptor &plugin, const std::string &token,
                 const PieceSink &sink, uint64_t *capacity, std::string *why);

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

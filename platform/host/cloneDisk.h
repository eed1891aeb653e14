/*
 * The host's full clone of a disk by path: it starts its copy of the disk library, opens the
 * source read-only and locked, creates the destination as a full clone of the given create type
 * (and adapter, else the source's) with progress lines, closes the source and stops the library.
 */
#pragma once

#include <string>

namespace QelKestorHost {

/* Host paths as OpenDiskAndDigest takes them. An empty adapter keeps the source's. Status 0
 * when the clone was made, else 1. */
int CloneDisk(const std::string &source, const std::string &dest, const std::string &createType,
              const std::string &adapter);

}  // namespace QelKestorHost

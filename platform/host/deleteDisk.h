/*
 * The host's delete of a disk by path: it starts its copy of the disk library and removes the
 * disk with every file that belongs to it (Kestor_UnlinkDisk), then stops the library.
 */
#pragma once

#include <string>

namespace QelKestorHost {

/* A host path as OpenDiskAndDigest takes it. Status 0 when the disk was deleted, else 1. */
int DeleteDisk(const std::string &path);

}  // namespace QelKestorHost

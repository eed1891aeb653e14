/*
 * The host's own open of a disk by path: it starts its copy of the disk library, opens the disk
 * read-only and locked, reads all of it in 1 MiB pieces with progress lines, prints its SHA-256
 * (optionally copying the data into a local file), closes the disk and stops the library.
 * Encrypted disks and sealed descriptors open with a user ring holding the password of a file,
 * handed to the open as its parameter; the password is never printed.
 */
#pragma once

#include <string>

namespace QelKestorHost {

/* The library names the host's files by their Windows form; "C:" is the host's root. */
std::string LibraryPath(const std::string &path);

/* A host path ("/...") is given to the library in its Windows form on drive C:. A non-empty
 * `ringPasswordFile` holds the ring's password (one line; a final line end is not part of it).
 * Status 0 when the disk was read whole (and, with `expect`, its SHA-256 equals it), else 1. */
int OpenDiskAndDigest(const std::string &path, const std::string &copyTo,
                      const std::string &expect, const std::string &ringPasswordFile);

}  // namespace QelKestorHost

/*
 * The host's backup of a network disk: it opens the disk token ("nbd"/"nbdssl": an NFC ticket
 * token) through its own copy of the disk library, as it opens any disk by path, so the open
 * runs through the library's network extent and NBD client, and copies the whole disk into a
 * local raw file.
 *
 * The copy overlaps the network and the local write as a backup program does: a reader thread
 * keeps a read outstanding (asynchronous Kestor_ReadSectors) on every free piece of a small ring
 * while the calling thread writes the finished pieces in disk order. With the feature switch
 * "NBD_AIO" on, the reads of the ring are in flight at once; off, each read completes before
 * the next is asked for, but still while the previous piece is written. Only the reader thread
 * issues I/O on the disk: a network disk serves one thread at a time.
 *
 * The NBD client takes the daemon's expected thumbprint from the process's thumbprint table
 * (hostThumbprint.h) at the open. No text here names the token beyond its path.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "kestor/kestor.h"

namespace QelKestorHost {

/* Each read asks for one piece of the ring: 1 MiB. */
constexpr uint64_t kRingPieceSectors = 2048;
/* Pieces of the ring: reads in flight and the piece being written. Deep enough that a server
 * which holds several replies back and sends them together still has the next requests queued
 * while the client takes one such batch. */
constexpr uint32_t kRingPieces = 16;

/* Given each piece in disk order: its first sector, its data and its length in bytes; false
 * stops the read. */
using PieceSink = std::function<bool(uint64_t sector, const uint8_t *data, size_t length)>;

/*
 * Reads sectors 0 to `capacity` of the open disk through the ring and hands each piece to the
 * sink on the calling thread. The first failed read's error, else KESTOR_SUCCESS (also when the
 * sink stopped the read, which *stopped then says). Returns once no read is outstanding.
 */
KestorError ReadDiskThroughRing(KestorHandle *handle, uint64_t capacity, const PieceSink &sink,
                                bool *stopped);

/* Called after each piece is written with the bytes copied so far and the disk's capacity. */
using CopyProgress = std::function<void(uint64_t done, uint64_t total)>;

struct NetworkDiskCopy {
  uint64_t capacity = 0;  // bytes
  std::string sha256;     // of the local file, lower-case hex
};

/* Run once the library has started, before the open (loading plug-ins); false, with the reason
 * in *why, stops the copy. */
using LibrarySetup = std::function<bool(std::string *why)>;

/*
 * Starts the host's disk library (then runs `setup`, when given), opens the token read-only,
 * copies the disk into `localFile` (replaced), closes the disk and stops the library again.
 * False with the reason in *why when a step fails; the disk is closed in every case.
 */
bool CopyNetworkDisk(const std::string &token, const std::string &localFile,
                     const CopyProgress &progress, NetworkDiskCopy *copy, std::string *why,
                     const LibrarySetup &setup = {});

}  // namespace QelKestorHost

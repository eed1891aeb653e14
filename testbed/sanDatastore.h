/*
 * The testbed's SAN view of the datastore ds1: the disks of a machine laid out in 1 MiB blocks
 * over two thin LUN images, each LUN a line (or two) of the Win32 stand-in's device table, and
 * the disk manager's placement records for the blocks, so a client reads the same content over
 * SAN as the NFC service serves from the datastore directory.
 *
 * One LUN carries a cluster file system and is named by its volume id ("ZRFS:..."); the other
 * has no partition table and is named by its NAA identity with a suffix the client cuts, and is
 * reached over two paths. A disk's blocks alternate between them; a block of zeros is left
 * unallocated (a hole), as a thin disk leaves it. The host is attached to both LUNs, so that
 * the NFC service and a SAN client read and write one copy of each disk.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testbed/hypervisorHost.h"
#include "testbed/mgmtServer.h"

namespace Testbed {

struct SanDatastoreDisk {
  std::string datastorePath;
  std::vector<uint8_t> content;
};

/*
 * Writes the two LUN images into `dir` (created), the device table "devices" of the stand-ins'
 * state directory, and the placement of each disk on the server, and attaches the LUNs to the
 * host, which serves those disks from them from then on. Throws std::runtime_error.
 */
void SanDatastore_Place(MgmtServer &server, HypervisorHost &host, const std::string &dir,
                        const std::vector<SanDatastoreDisk> &disks);

}  // namespace Testbed

/*
 * A SAN disk's bytes as the hypervisor host reads and writes them: through the disk manager's
 * placement record onto the LUN images the host is attached to, as a host reads a file of its
 * cluster file system. So the host's NFC service and raw NBD server and a SAN client share one
 * copy of the disk, and a write of any is what the others read.
 *
 * Holes, "<ZERO>" ranges and lazily zeroed blocks read as zeros. The host allocates nothing: a
 * write must lie wholly on stored blocks (not lazily zeroed); any other is refused.
 */
#pragma once

#include <map>
#include <memory>
#include <string>

#include "testbed/mgmtServer.h"
#include "testbed/diskStore.h"

namespace Testbed {

/* The LUN image of each name a placement uses ("ZRFS:...", "NAA:.../lun0"). */
using SanLunFiles = std::map<std::string, std::string>;

/* The store of the disk the server places at `datastorePath`; nullptr when it places none. */
std::unique_ptr<DiskStore> SanDiskStore_Open(const MgmtServer &server, SanLunFiles luns,
                                             const std::string &datastorePath);

}  // namespace Testbed

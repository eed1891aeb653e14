/*
 * The simulated raw NBD server of a hypervisor host, written from the wire format (its own
 * encoder and parser, little-endian):
 *
 *   open request 280 bytes: u32 type 0 at 0, u32 length 280 at 12, the NUL-terminated datastore
 *                           path at 24 (a field of 256 bytes)
 *   open reply    80 bytes: u32 status at 8, u64 capacity at 24, u32 cylinders, heads, sectors
 *                           per track at 64, 68, 72
 *   read/write    40 bytes: u32 type 2/3 at 0, u32 length 40 at 12, u64 offset at 24, u32 count
 *                           at 32 (at most 10,240); a write's data follows
 *   reply         24 bytes: u32 status at 8, u32 data length at 16; a read's data follows
 *
 * Connections are served one at a time on the server's thread, each until the peer closes, a
 * request breaks the protocol, Stop, or the idle time-out. A disk is the datastore file that the
 * resolver names for the path, or its store when SetDiskStores gives one (a disk on the host's
 * LUNs); reads and writes stay inside it. Faults are one-shot and may be
 * injected while a connection is served.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testbed/diskStore.h"

namespace Testbed {

enum class NbdServerFault {
  DropMidStream,    // half of the next reply, then the connection is closed
  ErrorStatus,      // the next read or write reply has status 5 (and no data)
  LongerReply,      // the next read reply announces 512 bytes more than asked, and sends them
  ReadWithoutData,  // the next read reply has status 0 and no data
};

/* One request as the server received it. */
struct NbdServerRequest {
  uint32_t type;
  uint64_t offset;
  uint32_t count;  // the open's path length
};

class NbdServer {
 public:
  /* `resolveDisk`: the host file of a datastore path, "" when there is none. */
  explicit NbdServer(std::function<std::string(const std::string &)> resolveDisk);
  ~NbdServer();
  NbdServer(const NbdServer &) = delete;
  NbdServer &operator=(const NbdServer &) = delete;

  /* Listens on the loopback address ("127.0.0.1" or "::1") on an ephemeral port. */
  void Start(const std::string &address = "127.0.0.1");
  void Stop();
  int32_t GetPort() const;

  /* Applies to the disks opened from now on. */
  void SetDiskStores(DiskStoreLookup lookup);
  void InjectFault(NbdServerFault fault);
  /* The requests received, in order, across connections (the last 1,048,576). */
  std::vector<NbdServerRequest> GetRequests() const;
  void ClearRequests();
  /* Connections served so far. */
  int32_t GetConnectionCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Testbed

/*
 * The simulated hypervisor host: its authentication daemon (TLS with the host's certificate,
 * session ids of the NFC tickets the management server issued, each good for one session), the
 * NFC file service behind it, a direct NFC endpoint on a port of its own (greeting handshake
 * first), a raw NBD server over the flat extents of the same disks on a port of its own, and the
 * datastore directory that holds the disks: descriptors beside their extent files, which the NFC
 * service serves through the system's disk library (a disk on the host's attached LUNs, there and
 * on the raw NBD server, through its placement; see AttachLun).
 *
 * The host and the management server share one state: a ticket's session id is honoured once
 * (MgmtServer::ConsumeNfcTicket), a descriptor the host writes is the server's file under
 * "/folder/" (MgmtServer::ShareDatastoreFile), and Start points the server's tickets at this host (its
 * address, daemon port and thumbprint) unless told otherwise.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testbed/hostedDisk.h"
#include "testbed/mgmtServer.h"

namespace Testbed {

class AuthDaemon;
class NbdServer;
class NfcService;

class HypervisorHost {
 public:
  /* `server` may be NULL (no tickets; sessions only by AuthDaemon::AddSessionId). */
  HypervisorHost(MgmtServer *server, const std::string &datastoreDir);
  ~HypervisorHost();
  HypervisorHost(const HypervisorHost &) = delete;
  HypervisorHost &operator=(const HypervisorHost &) = delete;

  /*
   * Listens on the loopback address ("127.0.0.1" or "::1"). With a server and
   * `pointTickets`, the server's ticket settings become this host's address, daemon port,
   * thumbprint and the service "nfc".
   */
  void Start(const std::string &address = "127.0.0.1", bool pointTickets = true);
  void Stop();

  AuthDaemon &GetDaemon();
  NfcService &GetNfcService();
  NbdServer &GetNbdServer();
  int32_t GetDaemonPort() const;
  int32_t GetDirectPort() const;
  int32_t GetNbdPort() const;
  const std::string &GetThumbprint() const;
  const std::string &GetDatastoreDir() const;

  /*
   * Writes a "monolithicFlat" disk at a datastore path: the descriptor (with the disk data base
   * `database`) and beside it its flat extent ("dir/disk-flat.sprx" for "dir/disk.sprx"), whose
   * content of `size` bytes, rounded up to whole sectors, follows from `seed` (runs of zeros,
   * repeated and random bytes, so every compression type has work). Returns the content's
   * SHA-256 as lower-case hex. Throws std::runtime_error.
   */
  std::string CreateDisk(const std::string &datastorePath, uint64_t size, uint32_t seed,
                         const DiskDatabase &database = {});
  /*
   * Writes a machine's disk as the fixture lays it out, with content as CreateDisk gives it: a
   * thin disk as sparse extents (its first extent ends 7 sectors past half of the content, so
   * that both end inside a grain; every fifth grain holds zeros, left unallocated in the first
   * extent and as zero-grain entries in the second), any other as one flat extent. Returns the
   * SHA-256 of the content it generated, and the content in *generated when given. Throws
   * std::runtime_error.
   */
  std::string CreateVmDisk(const VmDisk &disk, uint64_t size, uint32_t seed,
                           std::vector<uint8_t> *generated = nullptr);
  /*
   * Attaches a LUN image under the name the server's placements give it. A disk the server's
   * disk manager places (with a server given) is served from then on through its placement from
   * the attached LUNs, not from its extent files: the LUNs hold its one copy.
   */
  void AttachLun(const std::string &lunName, const std::string &imageFile);
  /* The SHA-256 as lower-case hex of the flat extent of a disk that CreateDisk wrote ("" when it
   * does not exist). */
  std::string GetDiskSha256(const std::string &datastorePath) const;

 private:
  /* The management server serves the descriptor the host wrote, the file itself, under its
   * "/folder/" path. */
  void ServeDescriptor(const std::string &datastorePath, const std::string &descriptor);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Testbed

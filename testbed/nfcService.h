/*
 * The simulated NFC file service of a hypervisor host, written from the wire format of the NFC
 * control message (its own encoder and parser; it shares only the compression codecs with the
 * client). It serves one session on a stream: a session handed over by the authentication daemon
 * starts greeted (credentials message, capability probe, version exchange); a direct one starts
 * with the greeting handshake. Then: open a disk (geometry in the reply), read and write by
 * offset, extended I/O in every compression type, close, the disk database's list, get and set,
 * pings (type 8, accepted at any point, never answered) and the session end.
 *
 * After type 52 the session speaks the asynchronous stream until its close-session exchange:
 * open and close session, open and close disks by handle, I/O in pieces, the disk database, and
 * cancel. Replies are held while requests keep coming (up to 8) and then sent newest first; a read
 * is answered by a progress report and pieces of at most 16 KiB, the last first, each compressed
 * in the request's type when that is shorter; a run of writes on one handle is answered by the
 * first one's reply naming the last operation id. On a greeted session an error reply is followed
 * by the request's own reply. The version reported stays 3.
 *
 * Disks are descriptors under the datastore directory: "[ds1] dir/disk.sprx" is
 * <datastore>/ds1/dir/disk.sprx, a path that must stay inside the directory. As a real host
 * serves through its own disk library, this one serves through the system's: each open disk is a
 * handle of Kestor_OpenByPath with the request's open flags (holding one start of the library),
 * byte transfers become sector reads and writes of the whole sectors they touch, and the disk
 * database is the descriptor's, whose changes the close writes back. A refused request gets an
 * error reply of the kind a real host sends (NFC, disk library with the library's error, or file
 * library) with a text.
 *
 * A disk that lies on the host's LUNs keeps its bytes there alone: SetDiskStores names the store
 * of such a disk, and its transfers go to that store while the descriptor still gives its open,
 * geometry and disk database.
 *
 * Every peer-given length is checked before anything is allocated; a request that breaks the
 * protocol ends the session. Faults are one-shot and may be injected while sessions run.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testbed/diskStore.h"

namespace Testbed {

class HostStream;

enum class NfcServiceFault {
  DropMidMessage,    // half of the next reply message, then the connection is closed
  ShortWrite,        // the next read's data is cut short, then the connection is closed
  SlowReply,         // the next reply comes after the slow-reply delay
  UnknownErrorKind,  // the next request is refused with an error reply of kind 7
  OversizedLength,   // the next reply announces a length far beyond its request (or 4 GiB - 1)
  /* Of the asynchronous stream (reply order and pieces are the host's own; see Serve). */
  BadMagic,            // the next frame sent has a wrong magic
  UnknownOpId,         // the next frame sent names an operation the client never asked for
  ReplyType17,         // a reply of type 17 (inject error, which has none) comes first
  PieceBeyondRequest,  // the next read's piece lies partly beyond its request
  ErrorStatus,         // the next request fails with an error reply (then its own reply)
  LongerReply,         // the next read is answered with more bytes than it asked for
  ReadWithoutData,     // the next read is answered with a piece of no bytes
};

struct NfcServeOptions {
  bool greeted = true;  // handed over by the daemon; false: a direct session (handshake first)
  std::string thumbprintToken;  // the daemon's THUMBPRINT token the credentials must repeat
};

class NfcService {
 public:
  explicit NfcService(const std::string &datastoreDir);
  ~NfcService();
  NfcService(const NfcService &) = delete;
  NfcService &operator=(const NfcService &) = delete;

  /* Serves one session until its end, the peer's close, a protocol fault or Stop. */
  void Serve(HostStream &stream, const NfcServeOptions &options);
  /* Ends every session being served (their next wait returns). */
  void Stop();

  /* The server's NFC version in the version reply; 0 answers the capability probe with 0 at
   * byte 16 (no version message). Default 3. */
  void SetVersion(uint32_t version);
  /* The two greeting texts of the direct kind (the shared defaults unless set). */
  void SetGreetings(const std::string &clientText, const std::string &serverText);
  void InjectFault(NfcServiceFault fault);
  void SetSlowReplyMs(uint32_t milliseconds);
  /* Applies to the disks opened from now on. */
  void SetDiskStores(DiskStoreLookup lookup);

  /* The datastore path's file (empty when it leaves the directory). */
  std::string GetDiskFile(const std::string &datastorePath) const;
  /* Message types received, in order, across sessions (the last 1,048,576). */
  std::vector<uint32_t> GetReceivedTypes() const;
  void ClearReceivedTypes();
  /* Sessions served so far and sessions now open. */
  int32_t GetSessionCount() const;
  int32_t GetOpenSessions() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Testbed

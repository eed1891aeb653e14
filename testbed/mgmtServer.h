/*
 * The simulated management server: HTTPS on 127.0.0.1 with a certificate made at construction,
 * serving the version documents, the SOAP service "/sdk/qivService" and the file paths
 * "/folder/..." of docs/soapWireFormat.md from an inventory fixture (JSON, testbed/fixtures/).
 *
 * It runs on its own threads inside the test process. Stop closes the listener and every open
 * connection; Start listens again on the same port with the same certificate, and a restart
 * forgets every session, as a rebooted server would. Every setter may be called while it runs.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testbed/sanBlockCalls.h"
#include "testbed/sanPlacement.h"

namespace Testbed {

/*
 * One state that a scripted task's `info` reports (MgmtServer::ScriptTasks). "success" carries
 * the result the method gives and "error" a fault of `faultType` with `message` as its
 * localizedMessage and `fields` as its text fields; any other state is reported as it is, and an
 * empty one leaves the state unset.
 */
struct TaskStep {
  std::string state;
  std::string faultType;
  std::string message;
  std::vector<std::pair<std::string, std::string>> fields;

  static TaskStep Queued() { return {"queued", "", "", {}}; }
  static TaskStep Running() { return {"running", "", "", {}}; }
  static TaskStep Success() { return {"success", "", "", {}}; }
  static TaskStep Error(const std::string &faultType, const std::string &message,
                        const std::vector<std::pair<std::string, std::string>> &fields = {}) {
    return {"error", faultType, message, fields};
  }
};

/*
 * What the NFC service puts into the tickets it issues (GetVmFileTicket, GetVmTicket). An empty
 * host or thumbprint and a port of 0 are left out of the ticket.
 */
struct NfcTicketSettings {
  std::string host = "127.0.0.1";
  int32_t port = 0;
  std::string sslThumbprint;
  std::string service = "nfc";
};

/* A ticket as issued, for a simulated host to honour: diskKey is -1 for a machine's ticket. */
struct IssuedNfcTicket {
  std::string method;
  bool used = false;
  std::string vmId;
  int32_t diskKey = -1;
  std::string sessionId;
  NfcTicketSettings settings;
};

/*
 * A virtual disk of a machine as the fixture lays it out: its descriptor (the backing's file
 * name), whether it is thin provisioned (sparse extents) or not (one flat extent), and its
 * extent files, the entries of type "diskExtent" of the machine's fileMap for the disk.
 */
struct VmDisk {
  std::string descriptor;
  bool thinProvisioned = false;
  std::vector<std::string> extents;
};

/*
 * The proxy machine the system runs in, and how its guest sees disks appear and go: a
 * reconfiguration of that machine writes each added disk into the Win32 stand-in's device table
 * (testbed/mgmtProxy.h) and takes each removed one out.
 */
struct ProxyGuest {
  std::string vmId;
  /* The host file behind a datastore path; none: the disk gets no device-table line. */
  std::function<std::string(const std::string &datastorePath)> hostFileOf;
  /* Re-enumerations of the adapter before an added disk is present; -1: never. */
  int32_t appearAfterRescans = 0;
  /* A removed disk's line stays in the table. */
  bool staysAfterRemove = false;
  /*
   * The disk service's state of the next added disks, one per disk in the order they are added
   * (a line of "vds/disks" without its drive, platform/vds/vds.h); once used up, added disks have
   * the service's defaults. A removed disk's state goes with its device.
   */
  std::vector<std::string> vdsStates;
};

class MgmtServer {
 public:
  /* Loads the fixture (a JSON text, see testbed/fixtures/README.md); throws std::runtime_error. */
  explicit MgmtServer(const std::string &fixtureJson);
  /* The built-in fixture testbed/fixtures/basic.json. */
  MgmtServer();
  ~MgmtServer();
  MgmtServer(const MgmtServer &) = delete;
  MgmtServer &operator=(const MgmtServer &) = delete;

  void Start();
  void Stop();
  /* The port, fixed at the first Start. */
  int32_t GetPort() const;
  /* "127.0.0.1:<port>". */
  std::string GetServerText() const;
  /* SHA-1 of the certificate's DER as lower-case colon-separated hex pairs. */
  std::string GetThumbprint() const;
  /* The certificate in PEM, for tests that trust it through the certificate store. */
  std::string GetCertificatePem() const;

  /* ---- Version documents: path -> XML text; a path without a document answers 404. */
  void SetVersionDocument(const std::string &path, const std::string &xml);
  void RemoveVersionDocument(const std::string &path);
  /* A document naming "urn:<wsdlName>", `version` and the prior versions in order. */
  static std::string MakeVersionDocument(const std::string &wsdlName, const std::string &version,
                                         const std::vector<std::string> &priorVersions);

  /* ---- Logins. Users and extension keys come from the fixture; these add to them. */
  void AddUser(const std::string &userName, const std::string &password);
  /* LoginExtension accepts this key too (logged in as a user of the key's name). */
  void AddExtensionKey(const std::string &extensionKey);
  /*
   * LoginBySSPI answers the first `challenges` tokens of each login with the fault SSPIChallenge
   * (token "CHALLENGE<n>") and accepts the next; the user is the part of the first token after
   * "NEG1:" and before '@' (the scripted Negotiate package's form).
   */
  void SetSspiChallenges(int32_t challenges);
  /* The Base64 tokens LoginBySSPI received, in order. */
  std::vector<std::string> GetSspiTokens() const;
  /* The ids of the sessions now logged in. */
  std::vector<std::string> GetLoggedInSessions() const;
  /* The cookie and key of every session the server holds, logged in or not. */
  std::vector<std::string> GetSessionSecrets() const;

  /*
   * ---- Fault injection; each applies to the next `count` calls of the method ("*" any), a
   * method's own injections before those of "*". Drops and delays match any request by its call
   * name (see GetCalls); faults match SOAP calls only.
   */
  /* Answers with a fault of the wire type, message and string fields ("name", "value" pairs). */
  void InjectFault(const std::string &method, const std::string &faultType,
                   const std::string &message,
                   const std::vector<std::pair<std::string, std::string>> &fields = {},
                   int32_t count = 1);
  /* Closes the connection without an answer. */
  void InjectDrop(const std::string &method, int32_t count = 1);
  /* Waits `delayMs` before answering. */
  void InjectDelay(const std::string &method, int32_t delayMs, int32_t count = 1);

  /*
   * ---- Scripted tasks. Without a script a task method's task is created finished: "success",
   * not cancelable. A script applies to the tasks that the next `count` calls of the method
   * ("CreateSnapshotTask" or "RemoveSnapshotTask"; another name throws std::invalid_argument)
   * create, the scripts of a method in the order given. Each RetrieveProperty of the task's "info"
   * reports the next step, so a test never waits on time; the last step repeats, and a "success"
   * or "error" step ends the task. The method changes the inventory only at the read that reports
   * "success"; a task that ends in "error" or is cancelled changes nothing.
   *
   * CancelTask looks at the state the last read reported (the first step's before any read): a
   * queued or running task makes the next read "error" with RequestCanceled when the script is
   * `cancelable`, and the call answers the fault NotSupported when it is not; any other state
   * stays as it is. No steps, or an "error" step without a fault class, throw
   * std::invalid_argument.
   */
  void ScriptTasks(const std::string &method, std::vector<TaskStep> steps, bool cancelable = true,
                   int32_t count = 1);

  /*
   * ---- NFC tickets: each has a fresh random session id. The settings apply to the tickets
   * issued after the call; GetIssuedTickets lists every ticket issued so far, oldest first.
   */
  void SetNfcTicketSettings(const NfcTicketSettings &settings);
  std::vector<IssuedNfcTicket> GetIssuedTickets() const;
  /*
   * For a host honouring a ticket: true (and the ticket) when the session id is of an issued
   * ticket not yet used; the id is then used up.
   */
  bool ConsumeNfcTicket(const std::string &sessionId, IssuedNfcTicket *ticket = nullptr);
  /* A machine's virtual disks in device order (none: no machine). */
  std::vector<VmDisk> GetVmDisks(const std::string &vmId) const;

  /* ---- What clients sent. Method names for SOAP calls, "GET <path>" / "PUT <path>" else. */
  int32_t GetCallCount(const std::string &name) const;
  std::vector<std::string> GetCalls() const;
  void ResetCalls();
  /* The headers and body of the last request of that name, as received. */
  std::string GetLastRequest(const std::string &name) const;

  /*
   * ---- SAN: the disk manager ("HostDiskManager" "diskManager") serves lease requests for the
   * disks set here, by datastore path; see testbed/sanPlacement.h and docs/soapWireFormat.md.
   */
  void SetSanDisk(const SanDiskPlacement &disk);
  /* The disk's record with the allocations made since; false when the path has no disk. */
  bool GetSanDisk(const std::string &datastorePath, SanDiskPlacement *disk) const;
  /* The lease time the lease answers grant (seconds; default 120). */
  void SetLeaseTime(int32_t seconds);
  /* False: the request with the read-only flag answers MethodNotFound, as an old server does. */
  void SetNewerLeaseRequestKnown(bool known);
  /* 0 (the default): the lease answer maps the whole disk; else each answer maps at most this. */
  void SetMapPieceBytes(int64_t bytes);
  /* -1 (the default): each map query's answer gives the length it maps; else it claims this. */
  void SetMapQueryMappedLength(int64_t bytes);
  /* The clock leases end by (milliseconds, monotonic); the default is the steady clock. */
  void SetLeaseClock(std::function<int64_t()> nowMs);
  /*
   * Runs inside each renewal call (renew-all or one lease) before it renews, on the server's
   * thread and under its lock: a test's slow server. It must not call the server.
   */
  void SetRenewHook(std::function<void()> hook);
  /* The nth renewal call from now (1 = the next) answers a fault of the wire type. */
  void FailRenewal(int32_t nth, const std::string &faultType = "LeaseFault");
  /* The allocations and clears the disk manager received and what they answer (its own lock:
   * usable from any thread while the server runs). */
  SanBlockCalls &GetSanBlockCalls();
  /* Leases neither released nor ended by time. */
  int32_t GetLiveLeaseCount() const;
  /* The host's summary.config.product name and version (the hypervisor's product). */
  void SetHostProduct(const std::string &hostId, const std::string &name,
                      const std::string &version);

  /*
   * ---- The proxy: reconfigurations (ReconfigVM_Task, scriptable with ScriptTasks) of its
   * machine reach the device table as ProxyGuest says; Reload answers nothing (faults by
   * InjectFault). The default names no machine.
   */
  void SetProxyGuest(const ProxyGuest &guest);

  /*
   * ---- Files under "/folder/": the path before any query, as sent (not percent-decoded). Each
   * disk file of the inventory starts with a descriptor of its own (hostedDisk.h's form: one flat
   * extent of the disk's capacity, the data base adapterType "lsilogic" and the backing's uuid);
   * a disk a hypervisor host writes is served from its datastore instead (ShareDatastoreFile).
   */
  /* The path under which a datastore path's file is served: each byte but letters, digits,
   * "-._~/" percent-encoded. */
  static std::string FolderPath(const std::string &datastorePath);
  void SetFile(const std::string &path, const std::string &content);
  /* The content, or "" with found false. */
  std::string GetFile(const std::string &path, bool *found = nullptr) const;
  /*
   * From now on the folder path of a datastore path is the host file `file`: GET and GetFile
   * read it, PUT and SetFile replace it whole (a temporary file renamed over it), so that what
   * the host's NFC service serves and what is served here stay one state.
   */
  void ShareDatastoreFile(const std::string &datastorePath, const std::string &file);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Testbed

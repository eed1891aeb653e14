/*
 * The simulated authentication daemon of a hypervisor host: its line protocol on a loopback
 * address (127.0.0.1 or ::1), written from the wire texts (its own parser). Greeting, BANNER,
 * THUMBPRINT, USER with PASS or XPAS, TOKENKEY, SESSION with PROXY, GLOBAL, CONNECT_ZELA and the
 * virtual machine CONNECT commands.
 *
 * With a TLS identity the greeting and banner offer "SSL" (and "NFCSSL supported/t"), the
 * dialogue is upgraded to TLS with that certificate right after the greeting, and THUMBPRINT
 * answers its thumbprint. After a "200 Connect " reply (or the PROXY reply) the connection belongs
 * to the service: the dialogue's TLS ends without an alert and, for a service whose name ends in
 * "ssl", a fresh TLS handshake with the same certificate follows on the same socket; other
 * services go on in clear. The service handler then gets the stream on a thread of its own;
 * without a handler the daemon reads and drops what comes until the peer closes.
 *
 * The dialogues are served one at a time on the daemon's thread; each handed-over connection has
 * a thread of its own, which Stop ends (its socket is shut down) and joins. Every loop is bounded:
 * a connection ends after 64 commands or when it is idle for the idle time-out. Every setter may
 * be called while it runs; faults are one-shot.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Testbed {

class HostStream;
class TlsIdentity;

/* What the daemon learnt of a connection it hands to a service. */
struct AuthDaemonHandOver {
  std::string service;
  std::string user;       // empty for a session-id login
  std::string sessionId;  // empty for a user login
  std::string thumbprintToken;  // the THUMBPRINT argument, empty when none was sent
  bool tls = false;             // the service's stream is TLS
};

/* Serves one handed-over connection; runs on its own thread and owns the stream. */
using AuthDaemonServiceHandler =
    std::function<void(std::unique_ptr<HostStream> stream, const AuthDaemonHandOver &handOver)>;

enum class AuthDaemonFault {
  DropMidReply,   // half of the reply's first line, then the connection is closed
  MalformedLine,  // a line without a reply code
  SlowReply,      // the reply comes after the slow-reply delay
};

class AuthDaemon {
 public:
  AuthDaemon();
  ~AuthDaemon();
  AuthDaemon(const AuthDaemon &) = delete;
  AuthDaemon &operator=(const AuthDaemon &) = delete;

  /* Listens on the loopback address ("127.0.0.1" or "::1") on an ephemeral port. */
  void Start(const std::string &address = "127.0.0.1");
  /* Stops listening, ends the dialogue and joins every service thread. */
  void Stop();
  int32_t GetPort() const;

  /* The identity for TLS (NULL: none, the daemon speaks plain text); kept, not copied. */
  void SetTlsIdentity(const TlsIdentity *identity);
  void SetServiceHandler(AuthDaemonServiceHandler handler);
  /*
   * Decides whether a SESSION id is valid at its PROXY command (after AddSessionId's ids, which
   * stay valid); a check that consumes the id makes it single-use.
   */
  void SetSessionIdCheck(std::function<bool(const std::string &sessionId)> check);

  /* The version after "Version " in the greeting and banner ("1.10" unless set). */
  void SetVersion(const std::string &version);
  /* Text after the version in the greeting, such as capabilities. */
  void SetGreetingExtra(const std::string &extra);
  /* Whether BANNER is understood (500 otherwise), and the text after the version in it. */
  void SetBanner(bool supported, const std::string &extra);
  /* The thumbprint text of the "200 " reply to THUMBPRINT (the identity's unless set). */
  void SetThumbprint(const std::string &thumbprint);
  void AddUser(const std::string &user, const std::string &password);
  void AddSessionId(const std::string &sessionId);
  void SetTokenKey(const std::string &token);
  /* The XPAS key: an 8-character text and a byte constant (the shared defaults unless set). */
  void SetScrambleKey(const std::string &text, uint8_t constant);
  /*
   * Replaces the reply to a command word ("GLOBAL", "PROXY", ...; "" for the greeting) by these
   * lines, sent as they are with CR LF each.
   */
  void SetReply(const std::string &command, const std::vector<std::string> &lines);
  /* The next reply to the command word ("" for the greeting) suffers the fault. */
  void InjectFault(const std::string &command, AuthDaemonFault fault);
  /*
   * Makes the daemon its own HTTPS proxy: each connection first reads an HTTP request up to its
   * empty line (recorded as calls) and gets these lines with CR LF each; an empty list ends proxy
   * mode.
   */
  void SetProxyReply(const std::vector<std::string> &lines);
  void SetSlowReplyMs(uint32_t milliseconds);
  void SetIdleTimeoutMs(uint32_t milliseconds);

  /* The command lines received, in order, across connections (CR LF removed). */
  std::vector<std::string> GetCalls() const;
  void ClearCalls();
  /* Connections that reached a service ("200 Connect " or the PROXY reply). */
  int32_t GetHandOvers() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Testbed

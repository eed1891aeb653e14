/* The daemon connection's TCP side: address lookup and connect, and the HTTPS proxy's tunnel. */
#include "connect/cnx.h"

#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "connect/cnxInt.h"
#include "err/err.h"
#include "log/log.h"
#include "misc/utf8Posix.h"
#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

/* ASCII case folding: host names. */
bool CnxEqualIgnoringCase(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps the index into b within range in the loop below. Two empty views
  // count as equal.
  if (a.size() != b.size()) {
    return false;
  }
  // Folds only the bytes A to Z, independent of the locale; other bytes must match exactly.
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) {
      return false;
    }
  }
  return true;
}

/* "HTTP/" version, a space, three digits, a space, the reason; false with the error set. */
bool CnxParseHTTPStatusLine(CnxConnection *cnx, const char *line, int32_t *status,
                            const char **reason) {
  // Both out values are written only once the whole line has passed, so after a false return they
  // hold what the caller put there. The reason is not copied: it points into the line and lasts
  // only as long as that buffer is left alone.
  constexpr char kPrefix[] = "HTTP/";
  if (!CnxStartsWith(line, kPrefix)) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Response status line did not begin with '%s'.", kPrefix);
    return false;
  }
  const char *space = strchr(line, ' ');
  if (space == nullptr) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Premature end of status line while getting version number.");
    return false;
  }
  const char *digits = space + 1;
  int32_t value = 0;
  // For "HTTP/1.1 200 OK" the value grows 2, 20, 200 over the first three passes, and the fourth
  // demands the space before "OK". A line that ends right after the digits is refused, because
  // that space is missing.
  for (int i = 0; i < 4; i++) {
    // The terminator is tested before the character is judged, so the loop never reads past the
    // end of a short line.
    if (digits[i] == '\0') {
      CnxSetError(cnx, CNX_ERR_PROXY, "Premature end of status line while getting status code.");
      return false;
    }
    if (i < 3 ? (digits[i] < '0' || digits[i] > '9') : digits[i] != ' ') {
      CnxSetError(cnx, CNX_ERR_PROXY, "Invalid data read while getting status code.");
      return false;
    }
    if (i < 3) {
      value = value * 10 + (digits[i] - '0');
    }
  }
  *status = value;
  *reason = digits + 4;
  return true;
}

}  // namespace

// The environment is read once, on the first call; the static's initialisation is thread-safe and
// later changes to the variable have no effect. "proxy.example:3128" gives that host and port
// 3128. With the variable unset, the host is empty and the port 0.
const CnxProxySetting &CnxGetProxySetting() {
  static const CnxProxySetting setting = [] {
    CnxProxySetting s = {};
    const char *value = Utf8Posix_Getenv("ORBALT_HTTPSPROXY");
    if (value != nullptr) {
      const char *colon = strchr(value, ':');
      size_t hostLength = colon != nullptr ? static_cast<size_t>(colon - value) : strlen(value);
      // Strictly less, to leave room for the terminator. A host that is too long leaves the field
      // empty instead of cut short, while the port is still parsed.
      if (hostLength < sizeof(s.host)) {
        memcpy(s.host, value, hostLength);
        s.host[hostLength] = '\0';
      }
      if (colon != nullptr) {
        const char *p = colon + 1;
        if (!CnxParseUnsigned(&p, &s.port)) {
          s.port = 0;
        }
      }
    }
    return s;
  }();
  return setting;
}

// Resolves the host, tries its addresses one after another and leaves the first that connects in
// cnx->workingSocket, switched to non-blocking. The field is assigned only at the very end, and
// each failing path closes the socket it opened, so after false the caller has nothing to close.
bool CnxOpenTCPSocket(CnxConnection *cnx, CnxParams *params, const char *host, uint32_t port) {
  char portText[16];
  Str_FormatTruncated(portText, sizeof(portText), "%u", port);
  WsAddrInfo hints = {};
  // The port is passed as decimal text, so the numeric flag spares a service name lookup.
  hints.ai_flags = WS_AI_ADDRCONFIG | WS_AI_NUMERICSERV;
  hints.ai_family = WS_AF_UNSPEC;
  hints.ai_socktype = WS_SOCK_STREAM;
  hints.ai_protocol = WS_IPPROTO_TCP;
  WsAddrInfo *list = nullptr;
  int32_t rc = Ws_getaddrinfo(host, portText, &hints, &list);
  if (rc != 0) {
    CnxSetError(cnx, CNX_ERR_SOCKET, "Host address lookup for server %s failed: %s", host,
                Err_CodeToText(static_cast<uint32_t>(rc)));
    return false;
  }
  SOCKET connected = INVALID_SOCKET;
  // IPv4 addresses are all tried before IPv6 ones, whatever order the lookup returned; within a
  // family the list's order holds. Once a socket is connected, the inner loop's condition stops
  // further attempts in both families.
  static const int32_t kFamilies[] = {WS_AF_INET, WS_AF_INET6};
  for (int32_t family : kFamilies) {
    for (WsAddrInfo *ai = list; ai != nullptr && connected == INVALID_SOCKET; ai = ai->ai_next) {
      if (ai->ai_family != family) {
        continue;
      }
      SOCKET s = Ws_socket(ai->ai_family, WS_SOCK_STREAM, WS_IPPROTO_TCP);
      if (s == INVALID_SOCKET) {
        LogInfo("Cannot open TCP stream socket for address family %d: %s\n", family,
                Err_LastErrorText());
        continue;
      }
      // The local address is looked up for the family of the socket just opened, since a socket
      // can't be bound to an address of another family. Without a service name the local port is
      // 0, which lets the system choose one. Only the first result is tried, and a failure moves
      // on to the next server address.
      if (params->bindAddress != nullptr) {
        WsAddrInfo bindHints = hints;
        bindHints.ai_family = family;
        WsAddrInfo *local = nullptr;
        if (Ws_getaddrinfo(params->bindAddress, nullptr, &bindHints, &local) != 0) {
          LogInfo("Local address lookup for %s failed: %s\n", host, Err_LastErrorText());
          Ws_closesocket(s);
          continue;
        }
        int32_t bound = Ws_bind(s, local->ai_addr, static_cast<int32_t>(local->ai_addrlen));
        Ws_freeaddrinfo(local);
        if (bound != 0) {
          LogInfo("%s: Cannot bind to local address %s: %s\n", __func__, params->bindAddress,
                  Err_LastErrorText());
          Ws_closesocket(s);
          continue;
        }
      }
      // The socket is still blocking here, so the result is final. If it were made non-blocking
      // earlier, a connect still in progress would return an error and be taken for a failure.
      if (Ws_connect(s, ai->ai_addr, static_cast<int32_t>(ai->ai_addrlen)) != 0) {
        LogInfo("%s: Cannot connect to server %s:%d: %s\n", __func__, host,
                static_cast<int32_t>(port), Err_LastErrorText());
        Ws_closesocket(s);
        continue;
      }
      connected = s;
    }
  }
  Ws_freeaddrinfo(list);
  if (connected == INVALID_SOCKET) {
    CnxSetError(cnx, CNX_ERR_SOCKET, "Failed to connect to server %s:%d", host,
                static_cast<int32_t>(port));
    return false;
  }
  // The dialogue waits on readiness itself, so the socket is non-blocking as with event select.
  uint32_t nonBlocking = 1;
  if (Ws_ioctlsocket(connected, WS_FIONBIO, &nonBlocking) != 0) {
    CnxSetError(cnx, CNX_ERR_SOCKET, "WSAEventSelect failed: (error %d)", WSAGetLastError());
    Ws_closesocket(connected);
    return false;
  }
  // Commands go out back to back without a reply between them ("SESSION " then "PROXY "), and
  // the NFC session that takes the socket sends a message and its bulk bytes the same way: with
  // Nagle's algorithm each such pair waits for the peer's delayed acknowledgement.
  int32_t noDelay = 1;
  // A failure here costs only speed, so it is logged and the connection is kept.
  if (Ws_setsockopt(connected, WS_IPPROTO_TCP, WS_TCP_NODELAY,
                    reinterpret_cast<const char *>(&noDelay), sizeof(noDelay)) != 0) {
    LogInfo("%s: Cannot turn off the send delay on the connection to %s:%d\n", __func__, host,
            static_cast<int32_t>(port));
  }
  if (params->earlyTcpTimeout) {
    // This platform has no early TCP time-out; the flag stays clear.
    LogInfo("%s: Couldn't set early TCP timeout connecting to server %s:%d: %d\n", __func__, host,
            static_cast<int32_t>(port), 19);
  }
  cnx->workingSocket = connected;
  return true;
}

// Decides whether the connection goes through the proxy: false when the proxy is off or an entry
// of the comma-separated exception list matches the end of the host name. Without a list each host
// uses the proxy.
bool CnxUseProxyForHost(const CnxParams *params, const char *host) {
  if (!params->useProxy) {
    return false;
  }
  if (params->noProxyList == nullptr) {
    return true;
  }
  std::string_view list(params->noProxyList);
  // A null host becomes an empty name, which no entry can match, so the proxy is used.
  std::string_view name(host != nullptr ? host : "");
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    // The remainder is cut off before the entry is examined, so skipping a blank entry with
    // continue still advances. After the last entry the list is empty and the loop ends.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    size_t first = entry.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      continue;
    }
    entry = entry.substr(first, entry.find_last_not_of(" \t\r\n") - first + 1);
    // The entry is compared with the name's tail, ignoring case: ".Example.com" matches
    // "db.example.com". The size test comes first because the subtraction would wrap around for an
    // entry longer than the name.
    if (entry.size() <= name.size() &&
        CnxEqualIgnoringCase(name.substr(name.size() - entry.size()), entry)) {
      return false;
    }
  }
  return true;
}

/* The daemon's host as an HTTP authority names it: an IPv6 literal in brackets. */
std::string CnxAuthorityHost(const CnxParams *params) {
  // A colon can't occur in a DNS name, so its presence marks an IPv6 literal. The brackets keep
  // the literal's colons apart from the one before the port. A null host gives an empty string.
  std::string host = params->host != nullptr ? params->host : "";
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Connects to the proxy, asks it for a tunnel to the daemon's host and the given port, and reads
// the reply up to the blank line. On success cnx->workingSocket carries the tunnel, ready for the
// daemon's own dialogue.
bool CnxAuthdConnectProxy(CnxParams *params, CnxConnection *cnx, uint32_t port) {
  if (params->proxyHost == nullptr) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Proxy host not specified.");
    return false;
  }
  if (params->proxyPort == 0) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Proxy port not specified.");
    return false;
  }
  // A failed open has already closed its own sockets, so only the error is set here; the failures
  // further down have a connection to close as well.
  if (!CnxOpenTCPSocket(cnx, params, params->proxyHost, params->proxyPort)) {
    CnxSetError(cnx, CNX_ERR_PROXY, "Could not establish a connection to the proxy.");
    return false;
  }
  CnxAllocSSLSocket(cnx);
  const std::string host = CnxAuthorityHost(params);
  if (!CnxSendCommand(cnx, "CONNECT %s:%d HTTP/1.1%sHost: %s%s", host.c_str(),
                      static_cast<int32_t>(port), "\r\n", host.c_str(), "\r\n")) {
    CnxCloseWithError(cnx, CNX_ERR_PROXY, "Could not establish a tunnel through proxy.");
    return false;
  }
  char line[4096];
  if (!CnxReadLine(cnx, line, sizeof(line), params->replyTimeoutMs)) {
    CnxCloseWithError(cnx, CNX_ERR_PROXY, "Invalid response from proxy while requesting tunnel.");
    return false;
  }
  int32_t status = 0;
  const char *reason = nullptr;
  if (!CnxParseHTTPStatusLine(cnx, line, &status, &reason)) {
    // The parser has already set a specific error, so the sockets are closed without setting
    // another.
    CnxCloseSockets(cnx);
    return false;
  }
  // Any 2xx status means the tunnel stands. The reason still points into the line buffer, so it
  // has to be used before the next read overwrites it.
  if (status < 200 || status > 299) {
    CnxCloseWithError(cnx, CNX_ERR_PROXY, "Failed to connect to proxy %s:%d.  Error %d: %s.",
                      params->proxyHost, static_cast<int32_t>(params->proxyPort), status, reason);
    return false;
  }
  // The header lines are read and dropped up to the empty one; any left unread would be taken for
  // the daemon's first words. The empty line must come within 256 lines.
  for (int i = 0; i < 256; i++) {
    if (!CnxReadLine(cnx, line, sizeof(line), params->replyTimeoutMs)) {
      CnxCloseWithError(cnx, CNX_ERR_PROXY, "Tunnel connection was closed unexpectedly.");
      return false;
    }
    if (line[0] == '\0') {
      CnxReleaseSocketObject(cnx);
      // The socket itself has to outlive the release of the object around it, so success depends
      // on it still being there.
      return cnx->workingSocket != INVALID_SOCKET;
    }
  }
  // A proxy that never ends its headers is not trusted with the dialogue.
  CnxCloseWithError(cnx, CNX_ERR_PROXY, "Tunnel connection was closed unexpectedly.");
  return false;
}

// Works on cnx->socket, not on the workingSocket used while connecting. Returns 0, or 3 with the
// error set; options applied before a failure stay in force.
int32_t Cnx_SetTCPTimeouts(CnxConnection *cnx, uint32_t idleSeconds, uint32_t intervalSeconds,
                           uint32_t count) {
  const std::pair<int32_t, uint32_t> kOptions[] = {
      {WS_TCP_KEEPIDLE, idleSeconds}, {WS_TCP_KEEPINTVL, intervalSeconds}, {WS_TCP_KEEPCNT, count}};
  uint32_t on = 1;
  bool set = Ws_setsockopt(cnx->socket, WS_SOL_SOCKET, WS_SO_KEEPALIVE,
                           reinterpret_cast<char *>(&on), sizeof(on)) == 0;
  for (const auto &[name, value] : kOptions) {
    // After the first failure the remaining calls are skipped, so the error code reported below
    // belongs to the call that failed.
    set = set && Ws_setsockopt(cnx->socket, WS_IPPROTO_TCP, name,
                               reinterpret_cast<const char *>(&value), sizeof(value)) == 0;
  }
  if (!set) {
    CnxSetError(cnx, CNX_ERR_ARGUMENT, "Failed to set keepalive options. Error: %d",
                WSAGetLastError());
    return 3;
  }
  return 0;
}

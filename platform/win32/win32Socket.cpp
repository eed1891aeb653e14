/* Winsock of the Win32 stand-in over POSIX sockets; see win32Socket.h for the rules it keeps. */
#include "win32/win32Socket.h"

#include "win32/standinObject.h"
#include "win32/standinState.h"

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <map>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Carries Winsock calls over to POSIX sockets, translating handles, addresses, options, flags and
// error codes on the way. A call on a socket looks up its handle with Find, which needs a prior
// WSAStartup, runs the host call on the descriptor and turns a failing errno into the Winsock last
// error. The socket object is shared and owns its descriptor, so a running call keeps it open. A
// non-blocking connect spans several calls: Ws_connect marks it, Ws_select settles it and
// Ws_getsockopt hands out the saved failure. Name lookup converts host results into a list that
// Ws_freeaddrinfo releases.
class StandInSocket : public StandInObject {
 public:
  explicit StandInSocket(int fd) : fd(fd) {}
  ~StandInSocket() override { close(fd); }

  // Owned by the object and closed only by its destructor, when the last reference goes.
  const int fd;
  // A non-blocking connect in flight, and the Winsock code it ended with once select saw it fail
  // (Linux clears SO_ERROR when it is read; Windows keeps it for getsockopt).
  std::atomic<bool> connecting{false};
  // A Winsock code, not an errno; 0 means none. Ws_connect resets it, and Ws_getsockopt takes it
  // out once.
  std::atomic<int32_t> connectError{0};
};

// WSAStartup calls not yet matched by WSACleanup. Socket calls work only while it is above 0.
std::atomic<int32_t> startups{0};

// Several host codes may share one Winsock code, so the mapping cannot be reversed. An errno of 0
// would come out as WSAEINVAL, which is why callers that may hold 0 test for it first.
int32_t WsaFromErrno(int error) {
  switch (error) {
    case EINTR:
      return WSAEINTR;
    case EACCES:
    case EPERM:
      return WSAEACCES;
    case EFAULT:
      return WSAEFAULT;
    case EINVAL:
      return WSAEINVAL;
    case EMFILE:
    case ENFILE:
      return WSAEMFILE;
    // EWOULDBLOCK is the same number as EAGAIN on Linux, so a label of its own would not compile.
    // EINPROGRESS joins them because Winsock reports a connect just started on a non-blocking
    // socket as WSAEWOULDBLOCK.
    case EAGAIN:
    case EINPROGRESS:
      return WSAEWOULDBLOCK;
    case EALREADY:
      return WSAEALREADY;
    case EBADF:
    case ENOTSOCK:
      return WSAENOTSOCK;
    case EDESTADDRREQ:
      return WSAEDESTADDRREQ;
    case EMSGSIZE:
      return WSAEMSGSIZE;
    case EPROTOTYPE:
      return WSAEPROTOTYPE;
    case ENOPROTOOPT:
      return WSAENOPROTOOPT;
    case EPROTONOSUPPORT:
      return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP:
      return WSAEOPNOTSUPP;
    case EAFNOSUPPORT:
      return WSAEAFNOSUPPORT;
    case EADDRINUSE:
      return WSAEADDRINUSE;
    case EADDRNOTAVAIL:
      return WSAEADDRNOTAVAIL;
    case ENETDOWN:
      return WSAENETDOWN;
    case ENETUNREACH:
      return WSAENETUNREACH;
    case ECONNABORTED:
      return WSAECONNABORTED;
    case ECONNRESET:
    // Winsock has no broken-pipe code; writing to a connection the peer has closed counts as a
    // reset.
    case EPIPE:
      return WSAECONNRESET;
    case ENOBUFS:
    case ENOMEM:
      return WSAENOBUFS;
    case EISCONN:
      return WSAEISCONN;
    case ENOTCONN:
      return WSAENOTCONN;
    case ESHUTDOWN:
      return WSAESHUTDOWN;
    case ETIMEDOUT:
      return WSAETIMEDOUT;
    case ECONNREFUSED:
      return WSAECONNREFUSED;
    case EHOSTUNREACH:
    case EHOSTDOWN:
      return WSAEHOSTUNREACH;
    default:
      return WSAEINVAL;
  }
}

// Functions that return a SOCKET use this only to set the code and then return INVALID_SOCKET
// themselves.
int32_t Fail(int32_t code) {
  WSASetLastError(code);
  return SOCKET_ERROR;
}

// Call it directly after the failing host call, before anything else can change errno.
int32_t FailFromErrno() {
  return Fail(WsaFromErrno(errno));
}

/* The socket object, or NULL with the last error set (not started, or not a socket). */
std::shared_ptr<StandInSocket> Find(SOCKET socket) {
  // Tested before the handle, so a program that has not started Winsock gets WSANOTINITIALISED
  // whatever handle it passes.
  if (startups.load() <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  // The shared pointer returned keeps the descriptor open until the caller is done, even if
  // another thread closes the socket meanwhile.
  auto object = StandIn_Find<StandInSocket>(reinterpret_cast<HANDLE>(socket));
  if (object == nullptr) {
    WSASetLastError(WSAENOTSOCK);
  }
  return object;
}

// The IPv6 family has different numbers on the two systems, so families cannot be passed through.
// Unknown ones give -1, because AF_UNSPEC is itself 0.
int HostFamily(int32_t family) {
  switch (family) {
    case WS_AF_UNSPEC:
      return AF_UNSPEC;
    case WS_AF_INET:
      return AF_INET;
    case WS_AF_INET6:
      return AF_INET6;
    default:
      return -1;
  }
}

int32_t WsFamily(int family) {
  return family == AF_INET ? WS_AF_INET : family == AF_INET6 ? WS_AF_INET6 : WS_AF_UNSPEC;
}

// Other types pass unchanged, among them the 0 that means any type in lookup hints.
int HostType(int32_t type) {
  return type == WS_SOCK_STREAM ? SOCK_STREAM : type == WS_SOCK_DGRAM ? SOCK_DGRAM : type;
}

int32_t WsType(int type) {
  return type == SOCK_STREAM ? WS_SOCK_STREAM : type == SOCK_DGRAM ? WS_SOCK_DGRAM : type;
}

/* A Windows address as the host's; false (WSAEFAULT or WSAEAFNOSUPPORT set) when it is not one. */
bool ToHost(const WsSockAddr *address, int32_t length, sockaddr_storage *host,
            socklen_t *hostLength) {
  std::memset(host, 0, sizeof *host);
  // This length is enough to read the family; the larger IPv6 form gets its own length test once
  // the family is known.
  if (address == nullptr || length < static_cast<int32_t>(sizeof(WsSockAddr))) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  if (address->sa_family == WS_AF_INET) {
    WsSockAddrIn in;
    // Copied into a local first, so the caller's buffer needs no particular alignment.
    std::memcpy(&in, address, sizeof in);
    auto *out = reinterpret_cast<sockaddr_in *>(host);
    out->sin_family = AF_INET;
    // Ports are in network byte order on both sides and are copied without swapping.
    out->sin_port = in.sin_port;
    std::memcpy(&out->sin_addr, in.sin_addr, sizeof in.sin_addr);
    *hostLength = sizeof(sockaddr_in);
    return true;
  }
  if (address->sa_family == WS_AF_INET6) {
    // A buffer long enough for IPv4 but not for IPv6 is refused here, before the copy could read
    // past its end.
    if (length < static_cast<int32_t>(sizeof(WsSockAddrIn6))) {
      WSASetLastError(WSAEFAULT);
      return false;
    }
    WsSockAddrIn6 in6;
    std::memcpy(&in6, address, sizeof in6);
    auto *out = reinterpret_cast<sockaddr_in6 *>(host);
    out->sin6_family = AF_INET6;
    out->sin6_port = in6.sin6_port;
    out->sin6_flowinfo = in6.sin6_flowinfo;
    std::memcpy(&out->sin6_addr, in6.sin6_addr, sizeof in6.sin6_addr);
    out->sin6_scope_id = in6.sin6_scope_id;
    *hostLength = sizeof(sockaddr_in6);
    return true;
  }
  WSASetLastError(WSAEAFNOSUPPORT);
  return false;
}

/* The host's address in Windows form; its length, or 0 when it is of another family. */
size_t FromHost(const sockaddr *host, WsSockAddrStorage *out) {
  // Clears the whole storage, so unused bytes are zero and an unsupported family leaves an
  // all-zero address.
  std::memset(out, 0, sizeof *out);
  if (host->sa_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(host);
    WsSockAddrIn win = {};
    win.sin_family = WS_AF_INET;
    win.sin_port = in->sin_port;
    std::memcpy(win.sin_addr, &in->sin_addr, sizeof win.sin_addr);
    std::memcpy(out, &win, sizeof win);
    return sizeof win;
  }
  if (host->sa_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(host);
    WsSockAddrIn6 win = {};
    win.sin6_family = WS_AF_INET6;
    win.sin6_port = in6->sin6_port;
    win.sin6_flowinfo = in6->sin6_flowinfo;
    std::memcpy(win.sin6_addr, &in6->sin6_addr, sizeof win.sin6_addr);
    win.sin6_scope_id = in6->sin6_scope_id;
    std::memcpy(out, &win, sizeof win);
    return sizeof win;
  }
  return 0;
}

/* Copies a host address out to a caller's buffer with Winsock's length rules. */
int32_t CopyAddressOut(const sockaddr *host, WsSockAddr *address, int32_t *length) {
  // A NULL address means the caller does not want it, which is a success.
  if (address == nullptr) {
    return 0;
  }
  WsSockAddrStorage win;
  size_t size = FromHost(host, &win);
  // An IPv4 address needs 16 bytes, so a length of 10 fails with WSAEFAULT and leaves both buffer
  // and length as they were. A host address of another family has size 0: nothing is copied and
  // the length becomes 0.
  if (length == nullptr || *length < static_cast<int32_t>(size)) {
    return Fail(WSAEFAULT);
  }
  std::memcpy(address, &win, size);
  *length = static_cast<int32_t>(size);
  return 0;
}

// Takes over `fd`; from here on the object closes it.
SOCKET NewSocket(int fd) {
  return reinterpret_cast<SOCKET>(StandIn_NewHandle(std::make_shared<StandInSocket>(fd)));
}

// Flags other than these three are dropped without an error.
int HostMsgFlags(int32_t flags) {
  return ((flags & WS_MSG_OOB) != 0 ? MSG_OOB : 0) | ((flags & WS_MSG_PEEK) != 0 ? MSG_PEEK : 0) |
         ((flags & WS_MSG_WAITALL) != 0 ? MSG_WAITALL : 0);
}

/* The host's level and name of a Windows option, or false. */
bool HostOption(int32_t level, int32_t name, int *hostLevel, int *hostName) {
  // Only the options listed in this function are supported; for anything else the outputs stay
  // untouched and the callers answer WSAENOPROTOOPT.
  if (level == WS_SOL_SOCKET && name == WS_SO_KEEPALIVE) {
    *hostLevel = SOL_SOCKET;
    *hostName = SO_KEEPALIVE;
    return true;
  }
  if (level == WS_SOL_SOCKET && name == WS_SO_REUSEADDR) {
    *hostLevel = SOL_SOCKET;
    *hostName = SO_REUSEADDR;
    return true;
  }
  if (level == WS_IPPROTO_TCP && name == WS_TCP_NODELAY) {
    *hostLevel = IPPROTO_TCP;
    *hostName = TCP_NODELAY;
    return true;
  }
  static const std::pair<int32_t, int> kPeriods[] = {{WS_TCP_KEEPIDLE, TCP_KEEPIDLE},
                                                     {WS_TCP_KEEPCNT, TCP_KEEPCNT},
                                                     {WS_TCP_KEEPINTVL, TCP_KEEPINTVL}};
  for (const auto &[windowsName, host] : kPeriods) {
    if (level == WS_IPPROTO_TCP && name == windowsName) {
      *hostLevel = IPPROTO_TCP;
      *hostName = host;
      return true;
    }
  }
  return false;
}

/* The keep-alive periods are DWORD counts; every other option a switch. */
bool IsCountOption(int32_t level, int32_t name) {
  // Must name the same options as the table of periods in HostOption, or a period would be written
  // as a switch.
  return level == WS_IPPROTO_TCP &&
         (name == WS_TCP_KEEPIDLE || name == WS_TCP_KEEPCNT || name == WS_TCP_KEEPINTVL);
}

/* Settles a connect in flight that poll reported on: true when it failed (the code is kept). */
bool ConnectFailed(StandInSocket &socket, short revents) {
  // Nothing is settled without a connect in flight, or while poll has reported neither writability
  // nor an error.
  if (!socket.connecting.load() || (revents & (POLLOUT | POLLERR | POLLHUP)) == 0) {
    return false;
  }
  int error = 0;
  socklen_t size = sizeof error;
  // This read clears the host's copy of the error, so the code has to be stored below or it would
  // be lost.
  getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &size);
  // Cleared on success as well as failure: the attempt is over either way, and later readiness is
  // judged as for an ordinary socket.
  socket.connecting.store(false);
  if (error == 0) {
    return false;
  }
  socket.connectError.store(WsaFromErrno(error));
  return true;
}

}  // namespace

void Ws_FdZero(WsFdSet *set) {
  // Resetting the count is enough, since entries beyond it are not read.
  set->fd_count = 0;
}

void Ws_FdSet(SOCKET socket, WsFdSet *set) {
  // A socket already in the set, or a full set, leaves it unchanged without any report.
  if (Ws_FdIsSet(socket, set) || set->fd_count >= WS_FD_SETSIZE) {
    return;
  }
  set->fd_array[set->fd_count++] = socket;
}

void Ws_FdClr(SOCKET socket, WsFdSet *set) {
  for (uint32_t i = 0; i < set->fd_count; i++) {
    if (set->fd_array[i] == socket) {
      // The ranges overlap, hence memmove. Removing the second of three entries moves 3 - 1 - 1 =
      // 1 socket down and keeps the order.
      std::memmove(&set->fd_array[i], &set->fd_array[i + 1],
                   (set->fd_count - i - 1) * sizeof(SOCKET));
      set->fd_count--;
      return;
    }
  }
}

bool Ws_FdIsSet(SOCKET socket, const WsFdSet *set) {
  for (uint32_t i = 0; i < set->fd_count; i++) {
    if (set->fd_array[i] == socket) {
      return true;
    }
  }
  return false;
}

// Returns its error code directly instead of SOCKET_ERROR and does not set the last error.
int32_t WSAStartup(WORD versionRequested, WSADATA *data) {
  if (data == nullptr) {
    return WSAEFAULT;
  }
  std::memset(data, 0, sizeof *data);
  // Whatever version is asked for is granted.
  data->wVersion = versionRequested;
  data->wHighVersion = 0x0202;
  std::strcpy(data->szDescription, "WinSock 2.0");
  std::strcpy(data->szSystemStatus, "Running");
  // Windows has no SIGPIPE: a write to a closed connection (ours, or the TLS library's on the
  // host descriptor) must fail, not end the process. A handler the host installed stays.
  struct sigaction current = {};
  if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    signal(SIGPIPE, SIG_IGN);
  }
  // Calls may nest; each successful one needs its own WSACleanup.
  startups.fetch_add(1);
  return 0;
}

int32_t WSACleanup() {
  int32_t count = startups.load();
  // A plain decrement could take the count below 0 when cleanups race. The exchange succeeds only
  // from a positive value and reloads `count` when it loses, so the last allowed cleanup sees 1
  // and the next one 0.
  while (count > 0 && !startups.compare_exchange_weak(count, count - 1)) {
  }
  if (count <= 0) {
    return Fail(WSANOTINITIALISED);
  }
  // Open sockets are not closed here. Once the count is 0 even Ws_closesocket refuses them, so
  // close them before the last cleanup.
  return 0;
}

int32_t WSAGetLastError() {
  // Shares one slot with the Win32 last error, so read it before another Win32 call can replace
  // it.
  return static_cast<int32_t>(GetLastError());
}

void WSASetLastError(int32_t error) {
  SetLastError(static_cast<DWORD>(error));
}

SOCKET Ws_socket(int32_t family, int32_t type, int32_t protocol) {
  // There is no handle to look up yet, so the startup check that Find normally makes is made here.
  if (startups.load() <= 0) {
    Fail(WSANOTINITIALISED);
    return INVALID_SOCKET;
  }
  int hostFamily = HostFamily(family);
  // HostFamily accepts the unspecified family for name lookup, but a socket needs a definite one.
  if (hostFamily < 0 || hostFamily == AF_UNSPEC) {
    Fail(WSAEAFNOSUPPORT);
    return INVALID_SOCKET;
  }
  // SOCK_CLOEXEC keeps the descriptor from leaking into programs the process starts.
  int fd = socket(hostFamily, HostType(type) | SOCK_CLOEXEC, protocol);
  if (fd < 0) {
    FailFromErrno();
    return INVALID_SOCKET;
  }
  return NewSocket(fd);
}

int32_t Ws_connect(SOCKET socket, const WsSockAddr *address, int32_t length) {
  auto object = Find(socket);
  sockaddr_storage host;
  socklen_t hostLength = 0;
  if (object == nullptr || !ToHost(address, length, &host, &hostLength)) {
    return SOCKET_ERROR;
  }
  // Forgets the failure of an earlier attempt, which SO_ERROR would otherwise report for this one.
  object->connectError.store(0);
  if (connect(object->fd, reinterpret_cast<sockaddr *>(&host), hostLength) == 0) {
    return 0;
  }
  // Marks the attempt for Ws_select. The caller still gets SOCKET_ERROR, with WSAEWOULDBLOCK as
  // the last error.
  if (errno == EINPROGRESS) {
    object->connecting.store(true);
  }
  return FailFromErrno();
}

int32_t Ws_bind(SOCKET socket, const WsSockAddr *address, int32_t length) {
  auto object = Find(socket);
  sockaddr_storage host;
  socklen_t hostLength = 0;
  if (object == nullptr || !ToHost(address, length, &host, &hostLength)) {
    return SOCKET_ERROR;
  }
  return bind(object->fd, reinterpret_cast<sockaddr *>(&host), hostLength) == 0 ? 0
                                                                                : FailFromErrno();
}

int32_t Ws_listen(SOCKET socket, int32_t backlog) {
  auto object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  // "As many as possible" is a different number on each system, so that value is translated and
  // any other passed on.
  return listen(object->fd, backlog == WS_SOMAXCONN ? SOMAXCONN : backlog) == 0 ? 0
                                                                                : FailFromErrno();
}

SOCKET Ws_accept(SOCKET socket, WsSockAddr *address, int32_t *length) {
  auto object = Find(socket);
  if (object == nullptr) {
    return INVALID_SOCKET;
  }
  sockaddr_storage host;
  socklen_t hostLength = sizeof host;
  // In Winsock an accepted socket takes over the listener's non-blocking mode; Linux does not do
  // this by itself, so the mode is read here and given to accept4.
  int inherit = fcntl(object->fd, F_GETFL) & O_NONBLOCK;
  int fd = accept4(object->fd, reinterpret_cast<sockaddr *>(&host), &hostLength,
                   SOCK_CLOEXEC | (inherit != 0 ? SOCK_NONBLOCK : 0));
  if (fd < 0) {
    FailFromErrno();
    return INVALID_SOCKET;
  }
  SOCKET accepted = NewSocket(fd);
  // When the caller's address buffer is too small the new connection is closed, as its handle
  // could not be returned. The error is then set again in case closing changed it.
  if (CopyAddressOut(reinterpret_cast<sockaddr *>(&host), address, length) != 0) {
    Ws_closesocket(accepted);
    WSASetLastError(WSAEFAULT);
    return INVALID_SOCKET;
  }
  return accepted;
}

int32_t Ws_getsockname(SOCKET socket, WsSockAddr *address, int32_t *length) {
  auto object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  sockaddr_storage host;
  socklen_t hostLength = sizeof host;
  if (getsockname(object->fd, reinterpret_cast<sockaddr *>(&host), &hostLength) != 0) {
    return FailFromErrno();
  }
  // CopyAddressOut would treat NULL as "not wanted" and succeed, but here the address is the whole
  // point of the call.
  if (address == nullptr) {
    return Fail(WSAEFAULT);
  }
  return CopyAddressOut(reinterpret_cast<sockaddr *>(&host), address, length);
}

int32_t Ws_recv(SOCKET socket, char *buffer, int32_t length, int32_t flags) {
  auto object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  ssize_t n;
  // Signals are a matter of the host only, so an interrupted receive is repeated and the caller
  // does not see WSAEINTR.
  do {
    // A negative length becomes 0; converted directly to size_t it would be huge.
    n = recv(object->fd, buffer, static_cast<size_t>(length < 0 ? 0 : length), HostMsgFlags(flags));
  } while (n < 0 && errno == EINTR);
  // For a stream, 0 bytes on a nonzero length means the peer has closed its side in order.
  return n < 0 ? FailFromErrno() : static_cast<int32_t>(n);
}

int32_t Ws_send(SOCKET socket, const char *buffer, int32_t length, int32_t flags) {
  auto object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  ssize_t n;
  do {
    // May take fewer bytes than asked, so callers must go by the count returned. MSG_NOSIGNAL
    // turns a write to a closed connection into an error even if the host has its own SIGPIPE
    // handler.
    n = send(object->fd, buffer, static_cast<size_t>(length < 0 ? 0 : length),
             HostMsgFlags(flags) | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? FailFromErrno() : static_cast<int32_t>(n);
}

int32_t Ws_closesocket(SOCKET socket) {
  // Confirms that the handle is a socket, so that another kind of handle passed by mistake is not
  // closed.
  if (Find(socket) == nullptr) {
    return SOCKET_ERROR;
  }
  // The descriptor closes with the last reference, so a call still running in another thread
  // never meets a reused descriptor.
  return StandIn_CloseObject(reinterpret_cast<HANDLE>(socket)) ? 0 : Fail(WSAENOTSOCK);
}

int32_t Ws_shutdown(SOCKET socket, int32_t how) {
  std::shared_ptr<StandInSocket> object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  // Indexed by the Winsock value, so the order must stay receive, send, both; the range test has
  // to come before the lookup.
  const int hostHow[] = {SHUT_RD, SHUT_WR, SHUT_RDWR};
  if (how < WS_SD_RECEIVE || how > WS_SD_BOTH) {
    return Fail(WSAEINVAL);
  }
  return shutdown(object->fd, hostHow[how]) == 0 ? 0 : FailFromErrno();
}

int32_t Ws_select(int32_t, WsFdSet *readSet, WsFdSet *writeSet, WsFdSet *exceptSet,
                  const WsTimeval *timeout) {
  // Runs in four steps: merge the three sets into one poll entry per socket, wait, work out
  // readiness, then rewrite each set with its ready sockets. An invalid socket fails the call
  // before any set is changed.
  if (startups.load() <= 0) {
    return Fail(WSANOTINITIALISED);
  }
  WsFdSet *sets[3] = {readSet, writeSet, exceptSet};
  // The order read, write, exception is relied on again below, where set number s is tested with
  // bit 1 << s.
  const short wanted[3] = {POLLIN, POLLOUT, POLLPRI};
  std::vector<SOCKET> sockets;
  // `sockets`, `objects` and `polls` run in parallel under one index. The references held here
  // keep every descriptor open while poll waits.
  std::vector<std::shared_ptr<StandInSocket>> objects;
  std::vector<pollfd> polls;
  for (int s = 0; s < 3; s++) {
    // Capping the count at WS_FD_SETSIZE keeps a damaged one from reading past the array.
    for (uint32_t i = 0; sets[s] != nullptr && i < sets[s]->fd_count && i < WS_FD_SETSIZE; i++) {
      SOCKET socket = sets[s]->fd_array[i];
      size_t at = 0;
      // A socket named in several sets gets one poll entry, whose events are joined below.
      while (at < sockets.size() && sockets[at] != socket) {
        at++;
      }
      if (at == sockets.size()) {
        auto object = Find(socket);
        if (object == nullptr) {
          return SOCKET_ERROR;
        }
        sockets.push_back(socket);
        polls.push_back(pollfd{object->fd, 0, 0});
        objects.push_back(std::move(object));
      }
      // A failed connect shows in the exception set, so a connect in flight is watched there too.
      short events = wanted[s] | (s == 2 && objects[at]->connecting.load() ? POLLOUT : 0);
      polls[at].events = static_cast<short>(polls[at].events | events);
    }
  }
  // Winsock refuses a select without sockets, so it cannot serve as a sleep.
  if (polls.empty()) {
    return Fail(WSAEINVAL);
  }
  using Clock = std::chrono::steady_clock;
  // For poll, -1 means no time limit, which is what a NULL timeout asks for.
  int64_t waitMillis = -1;
  if (timeout != nullptr) {
    // Rounded up, so a short wait does not turn into a busy loop: 1 microsecond gives 1 ms, and 2
    // s plus 1500 microseconds gives 2002 ms.
    waitMillis = static_cast<int64_t>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
    // A negative timeout has to become 0, or poll would take it as no limit.
    waitMillis = waitMillis < 0 ? 0 : waitMillis;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(waitMillis);
  int ready;
  while ((ready = poll(polls.data(), polls.size(), static_cast<int>(waitMillis))) < 0 &&
         errno == EINTR) {
    // After a signal only the time left until the deadline is waited again, so repeated signals
    // cannot stretch the wait. Without a limit, `deadline` is not used.
    if (waitMillis >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      waitMillis = left.count() < 0 ? 0 : left.count();
    }
  }
  if (ready < 0) {
    return FailFromErrno();
  }
  // Readiness by Windows' rules: a connect in flight is writable once it succeeded and
  // exceptional once it failed, never readable.
  std::vector<uint8_t> readiness(polls.size(), 0);
  for (size_t at = 0; at < polls.size(); at++) {
    short revents = polls[at].revents;
    // Read before ConnectFailed, which clears the flag; the other way round a connect that has
    // just ended would be judged as an ordinary socket.
    bool wasConnecting = objects[at]->connecting.load();
    bool failed = ConnectFailed(*objects[at], revents);
    // A hang-up or error counts as readable because a receive would return at once and report it.
    bool readable = !wasConnecting && (revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    // An error on an established socket makes it writable too, but a failed connect shows only as
    // exceptional.
    bool writable = !failed && (revents & (POLLOUT | POLLHUP | POLLERR)) != 0;
    bool exceptional = failed || (revents & POLLPRI) != 0;
    // One bit per set: a socket that is readable and writable gets 1 + 2 = 3. After a timeout all
    // values are 0, so every set comes back empty and the result is 0.
    readiness[at] =
        static_cast<uint8_t>((readable ? 1 : 0) | (writable ? 2 : 0) | (exceptional ? 4 : 0));
  }
  int32_t count = 0;
  for (int s = 0; s < 3; s++) {
    if (sets[s] == nullptr) {
      continue;
    }
    WsFdSet kept;
    Ws_FdZero(&kept);
    for (uint32_t i = 0; i < sets[s]->fd_count && i < WS_FD_SETSIZE; i++) {
      size_t at = 0;
      // Needs no end test, because the first pass entered every socket of these sets. The caller
      // must therefore not change the sets during the call.
      while (sockets[at] != sets[s]->fd_array[i]) {
        at++;
      }
      if ((readiness[at] & (1 << s)) != 0) {
        kept.fd_array[kept.fd_count++] = sets[s]->fd_array[i];
      }
    }
    // Counted per set, so a socket ready for both reading and writing adds 2.
    count += static_cast<int32_t>(kept.fd_count);
    *sets[s] = kept;
  }
  return count;
}

int32_t Ws_ioctlsocket(SOCKET socket, int32_t command, uint32_t *argument) {
  auto object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  if (argument == nullptr) {
    return Fail(WSAEFAULT);
  }
  if (command == WS_FIONBIO) {
    int flags = fcntl(object->fd, F_GETFL);
    // Changes only the non-blocking bit; writing back the flags just read preserves the others.
    flags = *argument != 0 ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return fcntl(object->fd, F_SETFL, flags) == 0 ? 0 : FailFromErrno();
  }
  if (command == WS_FIONREAD) {
    // The host call writes an int, so it gets one of its own before the value is converted for the
    // caller.
    int pending = 0;
    if (ioctl(object->fd, FIONREAD, &pending) != 0) {
      return FailFromErrno();
    }
    *argument = static_cast<uint32_t>(pending);
    return 0;
  }
  return Fail(WSAEINVAL);
}

int32_t Ws_setsockopt(SOCKET socket, int32_t level, int32_t name, const char *value,
                      int32_t length) {
  auto object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  int hostLevel = 0;
  int hostName = 0;
  // An unsupported option is reported before the value is looked at, even if the value is NULL.
  if (!HostOption(level, name, &hostLevel, &hostName)) {
    return Fail(WSAENOPROTOOPT);
  }
  if (value == nullptr || length < 1) {
    return Fail(WSAEFAULT);
  }
  if (IsCountOption(level, name)) {
    int32_t count = 0;
    // A period needs its full four bytes; the single-byte form is accepted only for switches.
    if (length < static_cast<int32_t>(sizeof count)) {
      return Fail(WSAEFAULT);
    }
    // `value` is a char pointer with no promised alignment, so the number is copied out, not read
    // through a cast.
    std::memcpy(&count, value, sizeof count);
    int hostCount = count;
    return setsockopt(object->fd, hostLevel, hostName, &hostCount, sizeof hostCount) == 0
               ? 0
               : FailFromErrno();
  }
  // Windows takes a BOOL, or a single byte for these switches.
  int on = 0;
  // With four bytes or more the whole number counts: 0x100 is on, although its first byte is 0.
  // Lengths 1 to 3 use the first byte alone.
  if (length >= static_cast<int32_t>(sizeof(int32_t))) {
    int32_t flag;
    std::memcpy(&flag, value, sizeof flag);
    on = flag != 0;
  } else {
    on = value[0] != 0;
  }
  return setsockopt(object->fd, hostLevel, hostName, &on, sizeof on) == 0 ? 0 : FailFromErrno();
}

int32_t Ws_SetKeepAliveVals(SOCKET socket, bool on, uint32_t idleMs, uint32_t intervalMs) {
  auto object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  int flag = on ? 1 : 0;
  // The host counts whole seconds and refuses 0, so periods are rounded up and kept at 1 or more:
  // 1500 ms gives 2 s, 0 ms gives 1 s.
  int idle = static_cast<int>(std::max<uint32_t>(1, (idleMs + 999) / 1000));
  int interval = static_cast<int>(std::max<uint32_t>(1, (intervalMs + 999) / 1000));
  // The periods are set only when switching on. The steps are not undone, so a failure at a period
  // leaves keep-alive already enabled.
  if (setsockopt(object->fd, SOL_SOCKET, SO_KEEPALIVE, &flag, sizeof flag) != 0 ||
      (on &&
       (setsockopt(object->fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) != 0 ||
        setsockopt(object->fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) != 0))) {
    return FailFromErrno();
  }
  return 0;
}

int32_t Ws_getsockopt(SOCKET socket, int32_t level, int32_t name, char *value, int32_t *length) {
  auto object = Find(socket);
  if (object == nullptr) {
    return SOCKET_ERROR;
  }
  // Results are always a four-byte number, even for switches, so a smaller buffer is refused.
  if (value == nullptr || length == nullptr || *length < static_cast<int32_t>(sizeof(int32_t))) {
    return Fail(WSAEFAULT);
  }
  int32_t result = 0;
  if (level == WS_SOL_SOCKET && name == WS_SO_ERROR) {
    // The failure Ws_select kept comes first and is handed out once; a second query goes to the
    // host.
    result = object->connectError.exchange(0);
    if (result == 0) {
      int error = 0;
      socklen_t size = sizeof error;
      getsockopt(object->fd, SOL_SOCKET, SO_ERROR, &error, &size);
      // Zero must be tested apart, since WsaFromErrno would turn "no error" into WSAEINVAL.
      result = error == 0 ? 0 : WsaFromErrno(error);
    }
  } else {
    int hostLevel = 0;
    int hostName = 0;
    if (!HostOption(level, name, &hostLevel, &hostName)) {
      return Fail(WSAENOPROTOOPT);
    }
    int on = 0;
    socklen_t size = sizeof on;
    if (getsockopt(object->fd, hostLevel, hostName, &on, &size) != 0) {
      return FailFromErrno();
    }
    result = on != 0;
  }
  std::memcpy(value, &result, sizeof result);
  *length = sizeof result;
  return 0;
}

/*
 * The addresses the state's host table ("hosts": lines "name=address,address...", names compared
 * ignoring case) gives a name, in its order; none when the table does not name it. The table
 * stands in for the machine's name service, so that a test can name an IPv6-only or mixed host.
 */
static void MappedAddresses(const char *node, std::vector<std::string> *addresses) {
  std::map<std::string, std::string> hosts;
  if (!StandIn_ReadSettings("hosts", &hosts)) {
    return;
  }
  // The whole table is walked because names are compared ignoring case; entries that differ only
  // in case all contribute.
  for (const auto &[name, value] : hosts) {
    if (strcasecmp(name.c_str(), node) != 0) {
      continue;
    }
    size_t start = 0;
    while (start <= value.size()) {
      size_t comma = value.find(',', start);
      std::string address =
          value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!address.empty()) {
        addresses->push_back(address);
      }
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  }
}

/* The families WS_AI_ADDRCONFIG keeps, as Ws_getaddrinfo's comment gives them. */
static void ConfiguredFamilies(bool *ipv4, bool *ipv6) {
  *ipv4 = false;
  *ipv6 = false;
  std::string text;
  // The state text replaces the real interfaces entirely. If it names neither family both stay
  // false, and the lookup then keeps no address.
  if (StandIn_ReadState("addrconfig", &text)) {
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find_first_of(", \t\r\n", start);
      // With no separator left the length is npos, which takes the rest of the text.
      std::string word = text.substr(start, end == std::string::npos ? end : end - start);
      *ipv4 = *ipv4 || word == "ipv4";
      *ipv6 = *ipv6 || word == "ipv6";
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return;
  }
  ifaddrs *interfaces = nullptr;
  if (getifaddrs(&interfaces) != 0) {
    *ipv4 = *ipv6 = true;  // not known: nothing is left out
    return;
  }
  for (const ifaddrs *entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
    // An interface may have no address, hence the NULL test. Loopback is not excluded, so a
    // machine with nothing else still counts as having its families.
    if (entry->ifa_addr != nullptr && (entry->ifa_flags & IFF_UP) != 0) {
      *ipv4 = *ipv4 || entry->ifa_addr->sa_family == AF_INET;
      *ipv6 = *ipv6 || entry->ifa_addr->sa_family == AF_INET6;
    }
  }
  freeifaddrs(interfaces);
}

int32_t Ws_getaddrinfo(const char *node, const char *service, const WsAddrInfo *hints,
                       WsAddrInfo **result) {
  // Errors are returned directly as well as set as the last error. Every failure after this check
  // leaves `*result` NULL, so there is then nothing to free.
  if (result == nullptr) {
    WSASetLastError(WSAEINVAL);
    return WSAEINVAL;
  }
  *result = nullptr;
  if (startups.load() <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return WSANOTINITIALISED;
  }
  addrinfo hostHints = {};
  if (hints != nullptr) {
    // Flags are translated one by one. WS_AI_ADDRCONFIG is deliberately not among them, because it
    // is applied to the finished results below.
    hostHints.ai_flags = ((hints->ai_flags & WS_AI_PASSIVE) != 0 ? AI_PASSIVE : 0) |
                         ((hints->ai_flags & WS_AI_CANONNAME) != 0 ? AI_CANONNAME : 0) |
                         ((hints->ai_flags & WS_AI_NUMERICHOST) != 0 ? AI_NUMERICHOST : 0) |
                         ((hints->ai_flags & WS_AI_NUMERICSERV) != 0 ? AI_NUMERICSERV : 0);
    hostHints.ai_family = HostFamily(hints->ai_family);
    hostHints.ai_socktype = HostType(hints->ai_socktype);
    hostHints.ai_protocol = hints->ai_protocol;
    if (hostHints.ai_family < 0) {
      WSASetLastError(WSAEAFNOSUPPORT);
      return WSAEAFNOSUPPORT;
    }
  }
  std::vector<addrinfo *> lists;
  int status = 0;
  std::vector<std::string> mapped;
  // The table is asked only for names; a lookup without a node or marked numeric goes straight to
  // the host.
  if (node != nullptr && (hostHints.ai_flags & AI_NUMERICHOST) == 0) {
    MappedAddresses(node, &mapped);
  }
  if (mapped.empty()) {
    addrinfo *list = nullptr;
    status = getaddrinfo(node, service, &hostHints, &list);
    lists.push_back(list);
  } else {
    // Each address in the state's order; those of another family than asked are left out.
    addrinfo numericHints = hostHints;
    // Keeps a table entry from being looked up as a name: one that is not a plain address simply
    // fails and is left out.
    numericHints.ai_flags |= AI_NUMERICHOST;
    for (const std::string &address : mapped) {
      addrinfo *list = nullptr;
      if (getaddrinfo(address.c_str(), service, &numericHints, &list) == 0) {
        lists.push_back(list);
      }
    }
    // If no entry could be used, the name counts as not found.
    status = lists.empty() ? EAI_NONAME : 0;
  }
  if (status != 0) {
    // Only EAI_SYSTEM leaves its reason in errno; the other codes stand for themselves.
    int32_t code = status == EAI_NONAME     ? WSAHOST_NOT_FOUND
                   : status == EAI_AGAIN    ? WSATRY_AGAIN
                   : status == EAI_FAIL     ? WSANO_RECOVERY
                   : status == EAI_NODATA   ? WSANO_DATA
                   : status == EAI_FAMILY   ? WSAEAFNOSUPPORT
                   : status == EAI_SERVICE  ? WSATYPE_NOT_FOUND
                   : status == EAI_SOCKTYPE ? WSAESOCKTNOSUPPORT
                   : status == EAI_MEMORY   ? WSA_NOT_ENOUGH_MEMORY
                   : status == EAI_SYSTEM   ? WsaFromErrno(errno)
                                            : WSAEINVAL;
    WSASetLastError(code);
    return code;
  }
  // The families of this machine are judged here, not by the host's resolver, whose rule for
  // loopback differs.
  bool keepIpv4 = true;
  bool keepIpv6 = true;
  const bool addrConfig = hints != nullptr && (hints->ai_flags & WS_AI_ADDRCONFIG) != 0;
  if (addrConfig) {
    ConfiguredFamilies(&keepIpv4, &keepIpv6);
  }
  // `tail` points at the link the next entry goes into, first the caller's pointer and then each
  // ai_next. This keeps the order without a special case for the first entry.
  WsAddrInfo **tail = result;
  for (addrinfo *list : lists) {
    for (const addrinfo *entry = list; entry != nullptr; entry = entry->ai_next) {
      if ((entry->ai_family == AF_INET && !keepIpv4) ||
          (entry->ai_family == AF_INET6 && !keepIpv6)) {
        continue;
      }
      WsSockAddrStorage address;
      // Entries without an address, or of a family FromHost does not know, have size 0 and are
      // skipped.
      size_t size = entry->ai_addr == nullptr ? 0 : FromHost(entry->ai_addr, &address);
      if (size == 0) {
        continue;
      }
      auto *out = new WsAddrInfo{};
      out->ai_flags = hints == nullptr ? 0 : hints->ai_flags;
      out->ai_family = WsFamily(entry->ai_family);
      out->ai_socktype = WsType(entry->ai_socktype);
      out->ai_protocol = entry->ai_protocol;
      out->ai_addrlen = size;
      // A full storage block is allocated although ai_addrlen gives the shorter real size;
      // Ws_freeaddrinfo deletes it by that same type.
      out->ai_addr = reinterpret_cast<WsSockAddr *>(new WsSockAddrStorage(address));
      out->ai_canonname = entry->ai_canonname == nullptr ? nullptr : strdup(entry->ai_canonname);
      *tail = out;
      tail = &out->ai_next;
    }
    // The converted entries are copies and keep nothing of the host's list, so it can go now.
    freeaddrinfo(list);
  }
  // The name did resolve, but only to families this machine lacks; the caller sees it as not
  // found.
  if (addrConfig && *result == nullptr) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return WSAHOST_NOT_FOUND;
  }
  return 0;
}

// Each part is released the way Ws_getaddrinfo made it: delete for the entry and its address, free
// for the strdup'ed name. The next link is read before its entry goes. NULL is an empty list.
void Ws_freeaddrinfo(WsAddrInfo *list) {
  while (list != nullptr) {
    WsAddrInfo *next = list->ai_next;
    delete reinterpret_cast<WsSockAddrStorage *>(list->ai_addr);
    free(list->ai_canonname);
    delete list;
    list = next;
  }
}

// Lends the descriptor without a reference: it stays the socket's, must not be closed by the
// caller, and is good only while the socket is open. On failure the result is -1 with the last
// error set by Find.
int Ws_HostDescriptor(SOCKET socket) {
  auto object = Find(socket);
  return object == nullptr ? -1 : object->fd;
}

void Ws_SetLastErrorFromHost() {
  // For code that used the host descriptor directly; call it before errno changes. An errno of 0
  // clears the last error.
  WSASetLastError(errno == 0 ? 0 : WsaFromErrno(errno));
}

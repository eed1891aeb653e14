/*
 * Winsock of the Win32 stand-in, over POSIX sockets, under names of its own (Ws_...).
 *
 * A SOCKET is a handle value of the stand-in's table, never the host descriptor; a closed or
 * unknown SOCKET fails with WSAENOTSOCK. Results are Winsock's: SOCKET_ERROR or INVALID_SOCKET
 * with the code in WSAGetLastError, which shares the thread's last error with GetLastError as on
 * Windows. Numbers at the border (address families, option levels and names, flags, ioctl
 * commands) are Windows' and translated here. Every call but WSAStartup and WSAGetLastError fails
 * with WSANOTINITIALISED until WSAStartup has succeeded.
 *
 * A WsFdSet is Windows' fd_set: a count and a list of up to 64 SOCKETs; Ws_select serves it with
 * poll and keeps Windows' readiness rules (a failed non-blocking connect is reported in the
 * exception set, not the write set).
 */
#pragma once

#include "win32/win32.h"

#include <cstddef>
#include <cstdint>

using SOCKET = uintptr_t;
constexpr SOCKET INVALID_SOCKET = ~static_cast<SOCKET>(0);
constexpr int32_t SOCKET_ERROR = -1;

/* Winsock error codes. */
constexpr int32_t WSA_NOT_ENOUGH_MEMORY = 8;
constexpr int32_t WSAEINTR = 10004;
constexpr int32_t WSAEBADF = 10009;
constexpr int32_t WSAEACCES = 10013;
constexpr int32_t WSAEFAULT = 10014;
constexpr int32_t WSAEINVAL = 10022;
constexpr int32_t WSAEMFILE = 10024;
constexpr int32_t WSAEWOULDBLOCK = 10035;
constexpr int32_t WSAEINPROGRESS = 10036;
constexpr int32_t WSAEALREADY = 10037;
constexpr int32_t WSAENOTSOCK = 10038;
constexpr int32_t WSAEDESTADDRREQ = 10039;
constexpr int32_t WSAEMSGSIZE = 10040;
constexpr int32_t WSAEPROTOTYPE = 10041;
constexpr int32_t WSAENOPROTOOPT = 10042;
constexpr int32_t WSAEPROTONOSUPPORT = 10043;
constexpr int32_t WSAESOCKTNOSUPPORT = 10044;
constexpr int32_t WSAEOPNOTSUPP = 10045;
constexpr int32_t WSAEAFNOSUPPORT = 10047;
constexpr int32_t WSAEADDRINUSE = 10048;
constexpr int32_t WSAEADDRNOTAVAIL = 10049;
constexpr int32_t WSAENETDOWN = 10050;
constexpr int32_t WSAENETUNREACH = 10051;
constexpr int32_t WSAECONNABORTED = 10053;
constexpr int32_t WSAECONNRESET = 10054;
constexpr int32_t WSAENOBUFS = 10055;
constexpr int32_t WSAEISCONN = 10056;
constexpr int32_t WSAENOTCONN = 10057;
constexpr int32_t WSAESHUTDOWN = 10058;
constexpr int32_t WSAETIMEDOUT = 10060;
constexpr int32_t WSAECONNREFUSED = 10061;
constexpr int32_t WSAEHOSTUNREACH = 10065;
constexpr int32_t WSANOTINITIALISED = 10093;
constexpr int32_t WSATYPE_NOT_FOUND = 10109;
constexpr int32_t WSAHOST_NOT_FOUND = 11001;
constexpr int32_t WSATRY_AGAIN = 11002;
constexpr int32_t WSANO_RECOVERY = 11003;
constexpr int32_t WSANO_DATA = 11004;

/* Address families, types and protocols (Windows numbers). */
constexpr int32_t WS_AF_UNSPEC = 0;
constexpr int32_t WS_AF_INET = 2;
constexpr int32_t WS_AF_INET6 = 23;
constexpr int32_t WS_SOCK_STREAM = 1;
constexpr int32_t WS_SOCK_DGRAM = 2;
constexpr int32_t WS_IPPROTO_TCP = 6;
constexpr int32_t WS_IPPROTO_UDP = 17;
constexpr int32_t WS_SOMAXCONN = 0x7fffffff;

/* Socket options and their levels. Values are BOOL or DWORD (4 bytes). */
constexpr int32_t WS_SOL_SOCKET = 0xffff;
constexpr int32_t WS_SO_REUSEADDR = 0x0004;
constexpr int32_t WS_SO_KEEPALIVE = 0x0008;
constexpr int32_t WS_SO_ERROR = 0x1007;
constexpr int32_t WS_TCP_NODELAY = 0x0001;
/* TCP keep-alive periods (DWORD values): idle seconds, probe count, seconds between probes. */
constexpr int32_t WS_TCP_KEEPIDLE = 3;
constexpr int32_t WS_TCP_KEEPCNT = 16;
constexpr int32_t WS_TCP_KEEPINTVL = 17;

/* recv/send flags. */
constexpr int32_t WS_MSG_OOB = 0x1;
constexpr int32_t WS_MSG_PEEK = 0x2;
constexpr int32_t WS_MSG_WAITALL = 0x8;

/* ioctlsocket commands; the argument is a 32-bit u_long. */
constexpr int32_t WS_FIONBIO = static_cast<int32_t>(0x8004667eu);
constexpr int32_t WS_FIONREAD = 0x4004667f;

/* getaddrinfo hint flags. */
constexpr int32_t WS_AI_PASSIVE = 0x01;
constexpr int32_t WS_AI_CANONNAME = 0x02;
constexpr int32_t WS_AI_NUMERICHOST = 0x04;
/* The service must be a port number: other text fails with WSAHOST_NOT_FOUND. */
constexpr int32_t WS_AI_NUMERICSERV = 0x08;
/* Only addresses of the families configured on this machine; none left fails with
 * WSAHOST_NOT_FOUND (see Ws_getaddrinfo). */
constexpr int32_t WS_AI_ADDRCONFIG = 0x0400;

/* Windows' sockaddr layouts; the family field carries Windows' numbers. */
struct WsSockAddr {
  uint16_t sa_family;
  char sa_data[14];
};
struct WsSockAddrIn {
  uint16_t sin_family;
  uint16_t sin_port;  // network order
  uint8_t sin_addr[4];
  char sin_zero[8];
};
struct WsSockAddrIn6 {
  uint16_t sin6_family;
  uint16_t sin6_port;  // network order
  uint32_t sin6_flowinfo;
  uint8_t sin6_addr[16];
  uint32_t sin6_scope_id;
};
struct WsSockAddrStorage {
  uint16_t ss_family;
  char ss_pad[126];
};

/* Windows' ADDRINFOA, in its field order. */
struct WsAddrInfo {
  int32_t ai_flags;
  int32_t ai_family;
  int32_t ai_socktype;
  int32_t ai_protocol;
  size_t ai_addrlen;
  char *ai_canonname;
  WsSockAddr *ai_addr;
  WsAddrInfo *ai_next;
};

constexpr uint32_t WS_FD_SETSIZE = 64;
struct WsFdSet {
  uint32_t fd_count;
  SOCKET fd_array[WS_FD_SETSIZE];
};
/* Windows' timeval: 32-bit fields. */
struct WsTimeval {
  int32_t tv_sec;
  int32_t tv_usec;
};

/* The FD_ macros of Windows: FD_SET adds a socket once and ignores it when the list is full. */
void Ws_FdZero(WsFdSet *set);
void Ws_FdSet(SOCKET socket, WsFdSet *set);
void Ws_FdClr(SOCKET socket, WsFdSet *set);
bool Ws_FdIsSet(SOCKET socket, const WsFdSet *set);

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
};
/* Counts its calls; WSACleanup undoes one. Both return 0 or a Winsock code. */
int32_t WSAStartup(WORD versionRequested, WSADATA *data);
int32_t WSACleanup();
int32_t WSAGetLastError();
void WSASetLastError(int32_t error);

SOCKET Ws_socket(int32_t family, int32_t type, int32_t protocol);
/* A non-blocking connect that has not completed yet fails with WSAEWOULDBLOCK. */
int32_t Ws_connect(SOCKET socket, const WsSockAddr *address, int32_t length);
int32_t Ws_bind(SOCKET socket, const WsSockAddr *address, int32_t length);
int32_t Ws_listen(SOCKET socket, int32_t backlog);
/* The new socket inherits the listening socket's non-blocking mode, as on Windows. */
SOCKET Ws_accept(SOCKET socket, WsSockAddr *address, int32_t *length);
int32_t Ws_getsockname(SOCKET socket, WsSockAddr *address, int32_t *length);
/* Bytes moved, 0 at the peer's orderly close (recv), or SOCKET_ERROR. Never raises SIGPIPE. */
int32_t Ws_recv(SOCKET socket, char *buffer, int32_t length, int32_t flags);
int32_t Ws_send(SOCKET socket, const char *buffer, int32_t length, int32_t flags);
int32_t Ws_closesocket(SOCKET socket);
/* Ends one or both directions (WS_SD_RECEIVE, WS_SD_SEND, WS_SD_BOTH); a call waiting on the
 * socket in another thread returns. */
constexpr int32_t WS_SD_RECEIVE = 0;
constexpr int32_t WS_SD_SEND = 1;
constexpr int32_t WS_SD_BOTH = 2;
int32_t Ws_shutdown(SOCKET socket, int32_t how);
/*
 * The number of sockets ready in all three sets (each set is cut down to its ready sockets), 0
 * when the time ran out (NULL waits for ever), SOCKET_ERROR with WSAEINVAL when every set is
 * empty or absent. `nfds` is ignored, as on Windows.
 */
int32_t Ws_select(int32_t nfds, WsFdSet *readSet, WsFdSet *writeSet, WsFdSet *exceptSet,
                  const WsTimeval *timeout);
int32_t Ws_ioctlsocket(SOCKET socket, int32_t command, uint32_t *argument);
/*
 * The keep-alive control (Windows' SIO_KEEPALIVE_VALS): the switch, the idle time and the
 * interval between probes in milliseconds; the host counts whole seconds, so both round up.
 */
int32_t Ws_SetKeepAliveVals(SOCKET socket, bool on, uint32_t idleMs, uint32_t intervalMs);
int32_t Ws_setsockopt(SOCKET socket, int32_t level, int32_t name, const char *value,
                      int32_t length);
/* WS_SO_ERROR reads and clears the pending error as a Winsock code. */
int32_t Ws_getsockopt(SOCKET socket, int32_t level, int32_t name, char *value, int32_t *length);
/*
 * Returns 0 or a Winsock code (also set as the last error); the list is freed by
 * Ws_freeaddrinfo. A name of the state's host table ("hosts": "name=address,address...") gives
 * those addresses, in that order, instead of the machine's name service.
 *
 * The families WS_AI_ADDRCONFIG keeps are those the state file "addrconfig" names ("ipv4" and
 * "ipv6", separated by commas or blanks; an empty file names none). Without the file they are the
 * families of the addresses this machine's interfaces that are up hold, loopback included: unlike
 * Windows, which does not count loopback, so that the peers on 127.0.0.1 and ::1 stay reachable on
 * a machine with no other address of that family.
 */
int32_t Ws_getaddrinfo(const char *node, const char *service, const WsAddrInfo *hints,
                       WsAddrInfo **result);
void Ws_freeaddrinfo(WsAddrInfo *list);

/*
 * The host descriptor behind a SOCKET, or -1. Only for handing a socket to a third-party library
 * that does its own I/O on it (the TLS library's SSL_set_fd).
 */
int Ws_HostDescriptor(SOCKET socket);
/*
 * Sets the last error from the host's errno after socket I/O of such a library failed, so that
 * WSAGetLastError tells why, as it does on Windows.
 */
void Ws_SetLastErrorFromHost();

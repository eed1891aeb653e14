/*
 * The TCP network operations of NFC sessions: one SSLSocket per handle, plain or TLS. Reads and
 * writes wait for the socket with select, so they work on blocking and non-blocking sockets.
 */
#include <cstdlib>
#include <cstring>

#include "err/err.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionInt.h"
#include "ssl/sslSocket.h"
#include "win32/win32CodePage.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kNoTotalWriteWaits = 100;
constexpr uint32_t kAcceptPollMs = 50;
// One read or write call moves at most this much, so the length fits the socket calls' int32.
constexpr size_t kMaxPiece = size_t{1} << 30;

void NfcNetTcpSetText(NfcNetHandle *handle, const char *text) {
  size_t length = strnlen(text, NFC_ERROR_TEXT_SIZE - 1);
  memcpy(handle->errorText, text, length);
  handle->errorText[length] = '\0';
}

/* Stores the operating-system text of a socket error code. */
void NfcNetTcpSetError(NfcNetHandle *handle, int32_t code) {
  NfcNetTcpSetText(handle, Err_CodeToText(static_cast<uint32_t>(code)));
}

/*
 * Whether a transfer that returned -1 only has to be repeated. A TLS socket tells by its TLS
 * code: the socket's last error is not set for every TLS failure and may be an old would-block.
 */
bool NfcNetTcpWouldBlock(const SSLSocket *sock) {
  if (sock->encrypted) {
    return sock->lastError == SSL_ERROR_WANT_READ || sock->lastError == SSL_ERROR_WANT_WRITE;
  }
  return WSAGetLastError() == WSAEWOULDBLOCK;
}

/* The text of a failed transfer: the socket error's, or a TLS protocol failure's. */
void NfcNetTcpSetTransferError(NfcNetHandle *handle) {
  if (handle->sslSocket->encrypted && handle->sslSocket->lastError == SSL_ERROR_SSL) {
    NfcNetTcpSetText(handle, "TLS protocol error");
  } else {
    NfcNetTcpSetError(handle, WSAGetLastError());
  }
}

/* The socket's readiness within timeoutMs (0: no limit): 1 ready, 0 time-out, SOCKET_ERROR. */
int32_t NfcNetTcpWait(SOCKET socket, bool forWrite, uint32_t timeoutMs) {
  return SSLSocket_WaitReady(socket, forWrite, timeoutMs == 0 ? -1 : int64_t{timeoutMs});
}

NfcNetHandle *NfcNetTcpNewHandle(const char *caller) {
  auto *handle = static_cast<NfcNetHandle *>(calloc(1, sizeof(NfcNetHandle)));
  if (handle == nullptr) {
    NfcLog_Error("%s: calloc failed\n", caller);
    return nullptr;
  }
  handle->listenSocket = INVALID_SOCKET;
  return handle;
}

/* A handle with a new IPv4 stream socket; the handle is handed out even when the socket fails. */
NfcErr NfcNetTcpOpen(const char *caller, const char *socketFailure, NfcNetHandle **handleOut,
                     SOCKET *socket) {
  NfcNetHandle *handle = NfcNetTcpNewHandle(caller);
  *handleOut = handle;
  if (handle == nullptr) {
    return NFC_NO_MEMORY;
  }
  *socket = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  if (*socket == INVALID_SOCKET) {
    NfcLog_Error(socketFailure, caller);
    NfcNetTcpSetError(handle, WSAGetLastError());
    return NFC_NETWORK_ERROR;
  }
  return NFC_SUCCESS;
}

/* Closes the socket after storing the last socket error's text; NFC_NETWORK_ERROR. */
NfcErr NfcNetTcpFailSocket(NfcNetHandle *handle, SOCKET *socket) {
  NfcNetTcpSetError(handle, WSAGetLastError());
  Ws_closesocket(*socket);
  *socket = INVALID_SOCKET;
  return NFC_NETWORK_ERROR;
}

uint16_t NetOrder16(uint16_t value) {
  return static_cast<uint16_t>(((value & 0xff) << 8) | (value >> 8));
}

/* The host name in the current code page; false when a character has no exact form there. */
bool NfcNetTcpHostInCodePage(const char *utf8, char *out, size_t size) {
  int wideLength = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
  if (wideLength <= 0 || static_cast<size_t>(wideLength) > NFC_HOST_SIZE) {
    return false;
  }
  char16_t wide[NFC_HOST_SIZE];
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, wide, wideLength);
  BOOL usedDefault = FALSE;
  int length = WideCharToMultiByte(GetACP(), WC_NO_BEST_FIT_CHARS, wide, -1, out,
                                   static_cast<int>(size), nullptr, &usedDefault);
  return length > 0 && !usedDefault;
}

/* The first IPv4 address of the host into `address`; false (last error set) when none. */
bool NfcNetTcpLookUp(const char *host, WsSockAddrIn *address) {
  char name[NFC_HOST_SIZE * 3];
  if (!NfcNetTcpHostInCodePage(host, name, sizeof name)) {
    WSASetLastError(WSAHOST_NOT_FOUND);
    return false;
  }
  WsAddrInfo hints = {};
  hints.ai_family = WS_AF_INET;
  hints.ai_socktype = WS_SOCK_STREAM;
  hints.ai_protocol = WS_IPPROTO_TCP;
  WsAddrInfo *list = nullptr;
  if (Ws_getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) {
    return false;
  }
  memcpy(address, list->ai_addr, sizeof(*address));
  Ws_freeaddrinfo(list);
  return true;
}

NfcErr NfcNetTcpCreateListener(NfcClientParams *params, NfcNetHandle **handleOut) {
  SOCKET socket = INVALID_SOCKET;
  NfcErr result = NfcNetTcpOpen(__func__, "%s: socked failed\n", handleOut, &socket);
  if (result != NFC_SUCCESS) {
    return result;
  }
  NfcNetHandle *handle = *handleOut;
  if (!NfcNetTcpSetFlag(socket, WS_SOL_SOCKET, WS_SO_REUSEADDR)) {
    NfcLog_Error("NfcNetTcpCreateListener: setsockopt() so_reuseaddr failed");
    return NfcNetTcpFailSocket(handle, &socket);
  }
  WsSockAddrIn address = {};
  address.sin_family = WS_AF_INET;
  address.sin_port = NetOrder16(params->port);
  if (Ws_bind(socket, reinterpret_cast<WsSockAddr *>(&address), sizeof address) != 0) {
    NfcLog_Error("%s: bind failed\n", __func__);
    return NfcNetTcpFailSocket(handle, &socket);
  }
  int32_t size = sizeof address;
  if (Ws_getsockname(socket, reinterpret_cast<WsSockAddr *>(&address), &size) != 0) {
    return NfcNetTcpFailSocket(handle, &socket);
  }
  params->port = NetOrder16(address.sin_port);
  NfcLog_Info("Bound to port %d\n", static_cast<int32_t>(params->port));
  if (Ws_listen(socket, 0) != 0) {
    NfcLog_Error("%s: listed failed\n", __func__);
    return NfcNetTcpFailSocket(handle, &socket);
  }
  handle->listenSocket = socket;
  return NFC_SUCCESS;
}

NfcErr NfcNetTcpAccept(NfcClientParams *params, NfcNetHandle *handle,
                       const volatile int32_t *stopFlag, uint32_t timeoutSeconds) {
  (void)params;
  uint64_t waitedMs = 0;
  for (;;) {
    if (stopFlag != nullptr && *stopFlag != 0) {
      NfcLog_Error("%s: termination requsted\n", __func__);
      return NFC_CANCELLED;
    }
    if (timeoutSeconds != 0 && waitedMs >= uint64_t{timeoutSeconds} * 1000) {
      NfcLog_Error("Timeout waiting for accept\n");
      NfcNetTcpSetText(handle, "Timeout waiting for accept");
      return NFC_NETWORK_ERROR;
    }
    int32_t ready = NfcNetTcpWait(handle->listenSocket, false, kAcceptPollMs);
    if (ready == SOCKET_ERROR) {
      NfcLog_Error("%s: Select failed\n", __func__);
      NfcNetTcpSetError(handle, WSAGetLastError());
      return NFC_NETWORK_ERROR;
    }
    if (ready > 0) {
      break;
    }
    waitedMs += kAcceptPollMs;
  }
  NfcLog_Debug("%s: ready to accept!\n", __func__);
  SOCKET socket = Ws_accept(handle->listenSocket, nullptr, nullptr);
  if (socket == INVALID_SOCKET) {
    NfcLog_Error("%s: accept failed\n", __func__);
    NfcNetTcpSetError(handle, WSAGetLastError());
    return NFC_NETWORK_ERROR;
  }
  if (!NfcNetTcpSetFlag(socket, WS_IPPROTO_TCP, WS_TCP_NODELAY)) {
    NfcLog_Error("%s: setsockopt failed\n", __func__);
    return NfcNetTcpFailSocket(handle, &socket);
  }
  Ws_closesocket(handle->listenSocket);
  handle->listenSocket = INVALID_SOCKET;
  handle->sslSocket = SSLSocket_New(socket, true);
  return NFC_SUCCESS;
}

NfcErr NfcNetTcpConnect(NfcClientParams *params, NfcNetHandle **handleOut) {
  SOCKET socket = INVALID_SOCKET;
  NfcErr result = NfcNetTcpOpen(__func__, "%s: socket() failed\n", handleOut, &socket);
  if (result != NFC_SUCCESS) {
    return result;
  }
  NfcNetHandle *handle = *handleOut;
  // Dead peers are found by keep-alive probes: idle t * 1000 ms, interval t * 10 ms, t the read
  // time-out in whole seconds or 120.
  uint32_t t = Nfc_GetParams().readTimeoutMs / 1000;
  if (t == 0) {
    t = 120;
  }
  if (Ws_SetKeepAliveVals(socket, true, t * 1000, t * 10) != 0) {
    NfcLog_Error("%s: Failed to set keepalive options.\n", __func__);
    return NfcNetTcpFailSocket(handle, &socket);
  }
  WsSockAddrIn address = {};
  if (!NfcNetTcpLookUp(params->host, &address)) {
    NfcLog_Error("%s: gethostbyname failed\n", __func__);
    return NfcNetTcpFailSocket(handle, &socket);
  }
  address.sin_port = NetOrder16(params->port);
  if (Ws_connect(socket, reinterpret_cast<WsSockAddr *>(&address), sizeof address) != 0) {
    NfcLog_Error("%s: connect failed\n", __func__);
    return NfcNetTcpFailSocket(handle, &socket);
  }
  handle->sslSocket = SSLSocket_New(socket, true);
  return NFC_SUCCESS;
}

int64_t NfcNetTcpWrite(NfcNetHandle *handle, const void *data, size_t length) {
  if (handle == nullptr || handle->sslSocket == nullptr) {
    return -1;
  }
  const uint32_t waitMs = Nfc_GetParams().writeTimeoutMs;
  const uint32_t allowedWaits = handle->totalWriteTimeoutMs != 0 && waitMs != 0
                                    ? handle->totalWriteTimeoutMs / waitMs + 1
                                    : kNoTotalWriteWaits;
  const SOCKET socket = static_cast<SOCKET>(handle->sslSocket->fd);
  const char *bytes = static_cast<const char *>(data);
  size_t written = 0;
  uint32_t waits = 0;
  while (written < length) {
    int32_t ready = NfcNetTcpWait(socket, true, waitMs);
    if (ready == SOCKET_ERROR) {
      int32_t error = WSAGetLastError();
      NfcLog_Error("%s: numFdsReady: %d, GLE: 0x%X.\n", __func__, ready, error);
      NfcNetTcpSetError(handle, error);
      break;
    }
    if (ready == 0) {
      waits++;
      if (waits > allowedWaits) {
        NfcLog_Info("%s: timed out waiting for socket to be ready (%d)\n", __func__,
                    static_cast<int32_t>(waits));
        NfcNetTcpSetError(handle, WSAETIMEDOUT);
        break;
      }
      NfcLog_Debug("%s: timed out waiting for socket to be ready (%d)\n", __func__,
                   static_cast<int32_t>(waits));
      continue;
    }
    size_t piece = length - written < kMaxPiece ? length - written : kMaxPiece;
    int32_t n = SSLSocket_Write(handle->sslSocket, bytes + written, static_cast<int32_t>(piece));
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && NfcNetTcpWouldBlock(handle->sslSocket)) {
      continue;
    }
    NfcNetTcpSetTransferError(handle);
    NfcLog_Error("%s: bWritten: %d\n", __func__, n);
    break;
  }
  // A failure reports what went out, which is always short of the full length.
  return static_cast<int64_t>(written);
}

NfcErr NfcNetTcpRead(NfcNetHandle *handle, void *buffer, size_t length, uint32_t timeoutMs,
                     size_t *received) {
  *received = 0;
  if (handle == nullptr || handle->sslSocket == nullptr) {
    return NFC_SESSION_ERROR;
  }
  const SOCKET socket = static_cast<SOCKET>(handle->sslSocket->fd);
  char *bytes = static_cast<char *>(buffer);
  size_t got = 0;
  while (got < length) {
    int32_t pending = SSLSocket_Pending(handle->sslSocket);
    if (pending <= 0) {
      int32_t ready = NfcNetTcpWait(socket, false, timeoutMs);
      if (ready == SOCKET_ERROR) {
        int32_t error = WSAGetLastError();
        NfcLog_Error("%s: pending: %d, numFdsReady: %d, GLE: 0x%X.\n", __func__, pending, ready,
                     error);
        NfcNetTcpSetError(handle, error);
        return NFC_SESSION_ERROR;
      }
      if (ready == 0) {
        NfcNetTcpSetError(handle, WSAETIMEDOUT);
        return NFC_TIMEOUT;
      }
    }
    size_t piece = length - got < kMaxPiece ? length - got : kMaxPiece;
    int32_t n = SSLSocket_Read(handle->sslSocket, bytes + got, static_cast<int32_t>(piece));
    if (n > 0) {
      got += static_cast<size_t>(n);
      *received = got;
      continue;
    }
    // A TLS peer's close alert is the end of the stream as well.
    if (n == 0 ||
        (handle->sslSocket->encrypted && handle->sslSocket->lastError == SSL_ERROR_ZERO_RETURN)) {
      NfcNetTcpSetText(handle, "Unexpected EOF");
      NfcLog_Error("%s: EOF should not be reached\n", __func__);
      return NFC_SESSION_ERROR;
    }
    if (NfcNetTcpWouldBlock(handle->sslSocket)) {
      continue;
    }
    NfcNetTcpSetTransferError(handle);
    NfcLog_Error("%s: bRead: %d\n", __func__, n);
    return NFC_SESSION_ERROR;
  }
  return NFC_SUCCESS;
}

void NfcNetTcpClose(NfcNetHandle *handle) {
  if (handle == nullptr) {
    return;
  }
  if (handle->sslSocket != nullptr) {
    SSLSocket_Close(handle->sslSocket);
  }
  if (handle->listenSocket != INVALID_SOCKET) {
    Ws_closesocket(handle->listenSocket);
  }
  memset(handle, 0, sizeof *handle);
  free(handle);
}

const char *NfcNetTcpErrorString(NfcNetHandle *handle) {
  return handle != nullptr ? handle->errorText : "Socket not open";
}

SOCKET NfcNetTcpGetSockFd(NfcNetHandle *handle) {
  if (handle == nullptr) {
    NfcLog_Error("%s: handle null \n", __func__);
    return INVALID_SOCKET;
  }
  if (handle->sslSocket == nullptr) {
    return handle->listenSocket;
  }
  return static_cast<SOCKET>(handle->sslSocket->fd);
}

void NfcNetTcpSetTimeout(NfcNetHandle *handle, uint32_t milliseconds) {
  if (handle != nullptr) {
    handle->totalWriteTimeoutMs = milliseconds;
  }
}

NfcErr NfcNetTcpGetPending(NfcNetHandle *handle, uint32_t *count) {
  *count = 0;
  if (handle == nullptr || handle->sslSocket == nullptr) {
    return NFC_NETWORK_ERROR;
  }
  if (handle->useTls) {
    int32_t pending = SSLSocket_Pending(handle->sslSocket);
    *count = pending > 0 ? static_cast<uint32_t>(pending) : 0;
    return NFC_SUCCESS;
  }
  if (Ws_ioctlsocket(static_cast<SOCKET>(handle->sslSocket->fd), WS_FIONREAD, count) != 0) {
    NfcLog_Error("%s: Failed to retrieve the number of available bytes\n", __func__);
    NfcNetTcpSetError(handle, WSAGetLastError());
    return NFC_NETWORK_ERROR;
  }
  return NFC_SUCCESS;
}

}  // namespace

bool NfcNetTcpSetFlag(SOCKET socket, int32_t level, int32_t name) {
  uint32_t on = 1;
  return Ws_setsockopt(socket, level, name, reinterpret_cast<char *>(&on), sizeof on) == 0;
}

const NfcNetOps kNfcNetTcpOps = {
    .createListener = NfcNetTcpCreateListener,
    .accept = NfcNetTcpAccept,
    .connect = NfcNetTcpConnect,
    .write = NfcNetTcpWrite,
    .read = NfcNetTcpRead,
    .close = NfcNetTcpClose,
    .errorString = NfcNetTcpErrorString,
    .getSockFd = NfcNetTcpGetSockFd,
    .setTimeout = NfcNetTcpSetTimeout,
    .getPending = NfcNetTcpGetPending,
};

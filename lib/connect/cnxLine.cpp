/* Line I/O of the daemon dialogue, through the connection's socket object (plain or TLS). */
#include "connect/cnx.h"

#include <cstdarg>
#include <cstring>

#include "connect/cnxInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"
#include "ssl/sslSocket.h"
#include "ssl/sslVerify.h"
#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

/*
 * Whether a failed read or write of the socket object is to be repeated once the socket is ready;
 * `forWrite` says for what (TLS may need to read to write, or to write to read).
 */
bool CnxWouldBlock(const SSLSocket *sock, bool *forWrite) {
  if (WSAGetLastError() != WSAEWOULDBLOCK) {
    return false;
  }
  if (sock->encrypted) {
    *forWrite = sock->lastError == SSL_ERROR_WANT_WRITE;
  }
  return true;
}

bool CnxWriteLine(CnxConnection *cnx, const char *text, size_t bufferSize, uint32_t timeoutMs) {
  char line[CNX_LINE_SIZE];
  size_t length = strlen(text);
  VERIFY(bufferSize <= sizeof(line) && length + 2 < bufferSize);
  memcpy(line, text, length);
  line[length++] = '\r';
  line[length++] = '\n';
  size_t sent = 0;
  bool ok = true;
  while (sent < length) {
    int32_t n = SSLSocket_Write(cnx->tlsSocket, line + sent, static_cast<int32_t>(length - sent));
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    int32_t error = WSAGetLastError();
    bool forWrite = true;
    if (n < 0 && CnxWouldBlock(cnx->tlsSocket, &forWrite)) {
      int32_t waited = SSLSocket_WaitReady(cnx->workingSocket, forWrite, timeoutMs);
      if (waited == 0) {
        CnxCloseWithError(cnx, CNX_ERR_TIMEOUT, "Timeout while attempting write");
        ok = false;
        break;
      }
      if (waited == SOCKET_ERROR) {
        CnxCloseWithError(cnx, CNX_ERR_CLOSED, "Wait error %u while attempting write",
                          static_cast<uint32_t>(WSAGetLastError()));
        ok = false;
        break;
      }
      continue;
    }
    CnxCloseWithError(cnx, CNX_ERR_CLOSED, "Error writing to orbalt-authd socket. error %d", error);
    ok = false;
    break;
  }
  Util_Zero(line, sizeof(line));  // commands carry passwords and session ids
  if (ok) {
    CnxClearError(cnx);
  }
  return ok;
}

bool CnxSendCommandV(CnxConnection *cnx, const char *format, va_list args) {
  if (!CnxHasSocket(cnx)) {
    CnxSetError(cnx, CNX_ERR_NO_SOCKET, nullptr);
    return false;
  }
  char command[CNX_COMMAND_SIZE];
  Str_FormatV(command, sizeof(command), format, args);
  bool ok = CnxWriteLine(cnx, command, CNX_LINE_SIZE, cnx->writeTimeoutMs);
  Util_Zero(command, sizeof(command));
  return ok;
}

}  // namespace

/* Releases the dialogue's socket object; the socket itself stays open. */
void CnxReleaseSocketObject(CnxConnection *cnx) {
  if (cnx->tlsSocket != nullptr) {
    SSLSocket_Close(cnx->tlsSocket);
    cnx->tlsSocket = nullptr;
  }
}

/* A plain socket object over the working socket, not owning it. */
void CnxAllocSSLSocket(CnxConnection *cnx) {
  CnxReleaseSocketObject(cnx);
  cnx->tlsSocket = SSLSocket_New(cnx->workingSocket, false);
}

void CnxCloseSockets(CnxConnection *cnx) {
  CnxReleaseSocketObject(cnx);
  if (cnx->workingSocket != INVALID_SOCKET) {
    Ws_closesocket(cnx->workingSocket);
    cnx->workingSocket = INVALID_SOCKET;
  }
}

void CnxCloseWithError(CnxConnection *cnx, uint32_t code, const char *format, ...) {
  CnxCloseSockets(cnx);
  va_list args;
  va_start(args, format);
  CnxSetErrorV(cnx, code, format, args);
  va_end(args);
}

bool CnxHasSocket(const CnxConnection *cnx) {
  return cnx->workingSocket != INVALID_SOCKET && cnx->tlsSocket != nullptr;
}

/* TLS over the dialogue's socket object; false with code 2 and the check's findings. */
bool CnxStartTls(CnxConnection *cnx, SSLVerifyParam *verify, bool checked) {
  bool ok = checked ? SSL_ConnectAndVerify(cnx->tlsSocket, verify) : SSL_Connect(cnx->tlsSocket);
  if (ok) {
    return true;
  }
  LogInfo("%s: Returning false because %s failed\n", __func__,
          checked ? "SSL_ConnectAndVerify" : "SSL_Connect");
  if (checked && verify->problems[0] != '\0') {
    CnxCloseWithError(cnx, CNX_ERR_SOCKET, "%s", verify->problems);
  } else {
    CnxCloseWithError(cnx, CNX_ERR_SOCKET, "TLS handshake with the authentication daemon failed");
  }
  return false;
}

bool CnxSendCommand(CnxConnection *cnx, const char *format, ...) {
  va_list args;
  va_start(args, format);
  bool ok = CnxSendCommandV(cnx, format, args);
  va_end(args);
  return ok;
}

bool CnxReadLine(CnxConnection *cnx, char *buffer, size_t size, uint32_t timeoutMs) {
  if (!CnxHasSocket(cnx)) {
    CnxSetError(cnx, CNX_ERR_NO_SOCKET, nullptr);
    return false;
  }
  size_t used = 0;
  for (;;) {
    char byte;
    // One byte at a time: nothing beyond the line is taken from the socket (or, under TLS,
    // beyond its record), so the service's first bytes stay there after the hand-over.
    int32_t n = SSLSocket_Read(cnx->tlsSocket, &byte, 1);
    if (n < 0) {
      int32_t error = WSAGetLastError();
      bool forWrite = false;
      if (!CnxWouldBlock(cnx->tlsSocket, &forWrite)) {
        if (cnx->tlsSocket->encrypted && cnx->tlsSocket->lastError == SSL_ERROR_ZERO_RETURN) {
          CnxCloseWithError(cnx, CNX_ERR_CLOSED, "Connection terminated by server");
        } else {
          CnxCloseWithError(cnx, CNX_ERR_CLOSED, "Connection terminated by server, ret %d err %d",
                            -1, error);
        }
        return false;
      }
      int32_t waited = SSLSocket_WaitReady(cnx->workingSocket, forWrite, timeoutMs);
      if (waited == 0) {
        CnxCloseWithError(cnx, CNX_ERR_TIMEOUT, "Timeout while attempting read");
        return false;
      }
      if (waited == SOCKET_ERROR) {
        CnxCloseWithError(cnx, CNX_ERR_CLOSED, "Wait error %u while attempting read",
                          static_cast<uint32_t>(WSAGetLastError()));
        return false;
      }
      continue;
    }
    if (n == 0) {
      CnxCloseWithError(cnx, CNX_ERR_CLOSED, "Connection terminated by server");
      return false;
    }
    if (used + 1 >= size) {
      CnxCloseWithError(cnx, CNX_ERR_MALFORMED,
                        "Buffer overrun while reading from network connection");
      return false;
    }
    buffer[used++] = byte;
    if (byte == '\n') {
      if (used < 2 || buffer[used - 2] != '\r') {
        CnxCloseWithError(cnx, CNX_ERR_MALFORMED, "Malformed response from server");
        return false;
      }
      buffer[used - 2] = '\0';
      CnxClearError(cnx);
      return true;
    }
  }
}

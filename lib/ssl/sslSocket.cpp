/* TLS sockets: plain until a handshake, through TLS afterwards. */
#include "ssl/sslSocket.h"

#include <cstdlib>
#include <ctime>

#include "err/err.h"
#include "log/log.h"
#include "misc/util.h"
#include "ssl/ssl.h"
#include "ssl/sslSocketInt.h"
#include "ssl/sslVerify.h"
#include "tandrel/tandrel.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr int64_t kConnectBudgetSeconds = 120;
constexpr uint32_t kConnectRetryMicros = 100000;

int64_t WallClockSeconds() {
  return static_cast<int64_t>(time(nullptr));
}

SSLSocketClock clockSeconds = WallClockSeconds;

/* Whether the newest queued error is OpenSSL 3's report of a peer that closed without an alert. */
bool SSLSocketUnexpectedEof() {
  unsigned long error = Ssl_ERR_peek_last_error();
  return ERR_GET_LIB(error) == ERR_LIB_SSL &&
         ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

/*
 * The result of a TLS read, write or connect step as SSL_get_error's code, logged, with the
 * would-block codes turned into the socket error callers wait on.
 */
int32_t SSLSocketHandleError(SSL *ssl, int result) {
  int32_t code = Ssl_SSL_get_error(ssl, result);
  // OpenSSL 3 queues a close without an alert (every peer's quiet shutdown) as a protocol error;
  // it is the end of the stream in violation of the protocol, and no system call failed.
  bool unexpectedEof = code == SSL_ERROR_SSL && SSLSocketUnexpectedEof();
  if (unexpectedEof) {
    code = SSL_ERROR_SYSCALL;
  }
  switch (code) {
    case SSL_ERROR_SSL:
      LogWarning("SSL: Unknown SSL Error\n");
      SSL_LogErrorQueue(LOG_INFO);
      break;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      WSASetLastError(WSAEWOULDBLOCK);
      break;
    case SSL_ERROR_SYSCALL:
      if (!unexpectedEof) {
        // The library did the failed I/O on the host descriptor: take its reason first.
        Ws_SetLastErrorFromHost();
      }
      SSL_LogErrorQueue(LOG_INFO);
      if (result == 0 || unexpectedEof) {
        LogInfo("SSL: EOF in violation of protocol\n");
      } else {
        DWORD error = GetLastError();
        LogInfo("SSL: syscall error %d: %s\n", static_cast<int32_t>(error), Err_CodeToText(error));
      }
      break;
    default:
      break;
  }
  return code;
}

/* The connection object on the socket, in the role given; false (logged, `failed`) otherwise. */
bool SSLSocketSetUp(SSLSocket *sslSock, SSL_CTX *ctx, bool server, const char *newFailure) {
  sslSock->ssl = Ssl_SSL_new(ctx);
  if (sslSock->ssl == nullptr) {
    SSL_LogErrorQueue(LOG_WARNING);
    LogWarning("%s", newFailure);
    sslSock->failed = true;
    return false;
  }
  if (server) {
    Ssl_SSL_set_accept_state(sslSock->ssl);
  } else {
    Ssl_SSL_set_connect_state(sslSock->ssl);
  }
  return true;
}

/* Binds the socket's host descriptor to the connection; false (logged, `failed`) otherwise. */
bool SSLSocketBindFd(SSLSocket *sslSock) {
  if (Ssl_SSL_set_fd(sslSock->ssl, Ws_HostDescriptor(static_cast<SOCKET>(sslSock->fd))) != 1) {
    SSL_LogErrorQueue(LOG_WARNING);
    LogWarning("Error setting fd for SSL connection\n");
    sslSock->failed = true;
    return false;
  }
  return true;
}

void SSLSocketDetachParam(SSLSocket *sslSock) {
  Ssl_SSL_set_ex_data(sslSock->ssl, SSL_VerifyParamIndex(), nullptr);
}

/* One client handshake step: 1 completed, 0 to be repeated, -1 failed. */
int32_t SSLSocketConnectStep(SSLSocket *sslSock) {
  int result = Ssl_SSL_connect(sslSock->ssl);
  sslSock->lastError = SSLSocketHandleError(sslSock->ssl, result);
  if (sslSock->lastError == SSL_ERROR_NONE) {
    SSLSocketDetachParam(sslSock);
    sslSock->encrypted = true;
    return 1;
  }
  if (sslSock->lastError == SSL_ERROR_WANT_READ || sslSock->lastError == SSL_ERROR_WANT_WRITE) {
    return 0;
  }
  sslSock->failed = true;
  SSL_LogErrorQueue(LOG_INFO);
  return -1;
}

/* The result of a TLS read or write: the byte count, or -1 with lastError set. */
int32_t SSLSocketTransferResult(SSLSocket *sslSock, int result) {
  sslSock->lastError = SSLSocketHandleError(sslSock->ssl, result);
  return sslSock->lastError != SSL_ERROR_NONE ? -1 : result;
}

}  // namespace

int32_t SSLSocket_WaitReady(SOCKET socket, bool forWrite, int64_t timeoutMs) {
  WsFdSet set;
  Ws_FdZero(&set);
  Ws_FdSet(socket, &set);
  WsFdSet except;
  Ws_FdZero(&except);
  Ws_FdSet(socket, &except);
  WsTimeval timeout = {static_cast<int32_t>(timeoutMs / 1000),
                       static_cast<int32_t>((timeoutMs % 1000) * 1000)};
  return Ws_select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, &except,
                   timeoutMs < 0 ? nullptr : &timeout);
}

void SSLSocket_SetClock(SSLSocketClock clock) {
  clockSeconds = clock == nullptr ? WallClockSeconds : clock;
}

SSLSocket *SSLSocket_New(SOCKET fd, bool closeFd) {
  SSLCheckLockingCallback();
  auto *sslSock = static_cast<SSLSocket *>(Util_MustCalloc(1, sizeof(SSLSocket)));
  sslSock->fd = static_cast<int32_t>(fd);
  sslSock->closeFd = closeFd;
  return sslSock;
}

int32_t SSLSocket_Read(SSLSocket *sslSock, char *buffer, int32_t length) {
  SSLCheckLockingCallback();
  if (sslSock->failed) {
    WSASetLastError(WSAEACCES);
    return -1;
  }
  if (!sslSock->encrypted) {
    return Ws_recv(static_cast<SOCKET>(sslSock->fd), buffer, length, 0);
  }
  return SSLSocketTransferResult(sslSock, Ssl_SSL_read(sslSock->ssl, buffer, length));
}

int32_t SSLSocket_Write(SSLSocket *sslSock, const char *buffer, int32_t length) {
  SSLCheckLockingCallback();
  if (sslSock->failed) {
    WSASetLastError(WSAEACCES);
    return -1;
  }
  if (!sslSock->encrypted) {
    return Ws_send(static_cast<SOCKET>(sslSock->fd), buffer, length, 0);
  }
  return SSLSocketTransferResult(sslSock, Ssl_SSL_write(sslSock->ssl, buffer, length));
}

int32_t SSLSocket_Pending(SSLSocket *sslSock) {
  SSLCheckLockingCallback();
  return sslSock->encrypted ? Ssl_SSL_pending(sslSock->ssl) : 0;
}

int32_t SSLSocket_Close(SSLSocket *sslSock) {
  SSLCheckLockingCallback();
  // With the contexts' quiet shutdown this sends nothing and does not wait. It fails on a
  // handshake that never completed; drained, so no stale error misleads the thread's next call.
  if (sslSock->encrypted && Ssl_SSL_shutdown(sslSock->ssl) < 0) {
    SSL_LogErrorQueue(LOG_INFO);
  }
  if (sslSock->ssl != nullptr) {
    Ssl_SSL_free(sslSock->ssl);
  }
  int32_t result = sslSock->closeFd ? Ws_closesocket(static_cast<SOCKET>(sslSock->fd)) : 0;
  free(sslSock);
  return result;
}

bool SSLSocket_ConnectWithContext(SSLSocket *sslSock, SSLVerifyParam *verifyParam, SSL_CTX *ctx) {
  SSLCheckLockingCallback();
  if (!SSL_IsInitialised()) {
    // The library's checks name its own source.
    Panic("VERIFY %s:%d bugNr=%d\n", "lib/ssl/ssl", __LINE__, 0);
  }
  if (!SSLSocketSetUp(sslSock, ctx, false, "Error creating sslCnx from ctx\n")) {
    return false;
  }
  if (verifyParam != nullptr) {
    if (verifyParam->trustedCerts != nullptr) {
      SSL_SetTrustedCerts(ctx, verifyParam->trustedCerts, verifyParam->trustedCertCount);
    }
    Ssl_SSL_set_ex_data(sslSock->ssl, SSL_VerifyParamIndex(), verifyParam);
    Ssl_SSL_set_verify(sslSock->ssl, SSL_VERIFY_PEER, SSLVerifyCallback);
  }
  if (!SSLSocketBindFd(sslSock)) {
    SSLSocketDetachParam(sslSock);
    return false;
  }
  int32_t step = SSLSocketConnectStep(sslSock);
  int64_t start = clockSeconds();
  while (step == 0 && clockSeconds() - start < kConnectBudgetSeconds) {
    // Each pause ends as soon as the peer answers: a handshake costs round trips, not pauses.
    if (SSLSocket_WaitReady(static_cast<SOCKET>(sslSock->fd),
                            sslSock->lastError == SSL_ERROR_WANT_WRITE,
                            kConnectRetryMicros / 1000) == SOCKET_ERROR) {
      Util_SleepMicros(kConnectRetryMicros);
    }
    step = SSLSocketConnectStep(sslSock);
  }
  SSLSocketDetachParam(sslSock);
  if (step != 1) {
    SSL_LogErrorQueue(LOG_WARNING);
    LogWarning("SSL: connect failed (%d)\n", sslSock->lastError);
    sslSock->failed = true;
    return false;
  }
  return true;
}

bool SSL_ConnectAndVerify(SSLSocket *sslSock, SSLVerifyParam *verifyParam) {
  return SSLSocket_ConnectWithContext(sslSock, verifyParam, SSL_DefaultContext());
}

bool SSL_Connect(SSLSocket *sslSock) {
  LogWarning("SSL_Connect: SECURITY WARNING: Should use SSL_ConnectAndVerify instead\n");
  return SSLSocket_ConnectWithContext(sslSock, nullptr, SSL_DefaultContext());
}

bool SSLSocket_Accept(SSLSocket *sslSock, SSL_CTX *ctx) {
  SSLCheckLockingCallback();
  if (ctx == SSL_DefaultContext() && !SSLLoadCertificatesDefault()) {
    sslSock->failed = true;
    return false;
  }
  if (!SSLSocketSetUp(sslSock, ctx, true, "Error Creating SSL connection structure\n") ||
      !SSLSocketBindFd(sslSock)) {
    return false;
  }
  sslSock->encrypted = true;
  Ssl_ERR_clear_error();
  sslSock->lastError = Ssl_SSL_get_error(sslSock->ssl, Ssl_SSL_accept(sslSock->ssl));
  if (sslSock->lastError != SSL_ERROR_NONE && sslSock->lastError != SSL_ERROR_WANT_READ &&
      sslSock->lastError != SSL_ERROR_WANT_WRITE) {
    sslSock->failed = true;
    SSL_LogErrorQueue(LOG_INFO);
  }
  return true;
}

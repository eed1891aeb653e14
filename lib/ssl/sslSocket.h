/*
 * TLS sockets: one connected stream socket read and written in the clear until a client or
 * server TLS handshake has completed on it, and through TLS afterwards, so that a connection can
 * start with a plain-text exchange and be secured on the same socket.
 *
 * Operations that must be repeated later report as a non-blocking Windows socket does: -1 with
 * WSAGetLastError 10035 (WSAEWOULDBLOCK). Once a handshake or its set-up has failed, `failed`
 * stays set and every read and write fails with 10013 (WSAEACCES) without touching the socket.
 * An SSLSocket takes at most one handshake; it has no lock and serves one thread at a time. The
 * connects require SSL_InitLibrary to have run.
 */
#pragma once

#include <cstdint>

#include "ssl/sslBinding.h"
#include "win32/win32Socket.h"

struct SSLVerifyParam;

struct SSLSocket {
  SSL *ssl;           // the TLS connection, absent until a handshake is set up
  int32_t fd;         // the SOCKET; callers select on it
  bool encrypted;     // reads and writes go through TLS
  bool closeFd;       // SSLSocket_Close also closes the socket
  bool failed;        // a handshake or its set-up failed; never cleared
  int32_t lastError;  // SSL_get_error's code of the last TLS operation
};

/* A new plain SSLSocket; allocation failure stops the process. */
SSLSocket *SSLSocket_New(SOCKET fd, bool closeFd);
/* Bytes read or written, or -1 (see WSAGetLastError and lastError). Plain sockets return what
 * Ws_recv / Ws_send return. */
int32_t SSLSocket_Read(SSLSocket *sslSock, char *buffer, int32_t length);
int32_t SSLSocket_Write(SSLSocket *sslSock, const char *buffer, int32_t length);
/* Bytes TLS has already decrypted and buffered (0 while plain): data the socket itself no
 * longer shows to select. */
int32_t SSLSocket_Pending(SSLSocket *sslSock);
/*
 * Waits until the socket can be read (or written, `forWrite`) or reports an exception, for at
 * most timeoutMs (negative: no limit): 1 ready, 0 time-out, SOCKET_ERROR on a failed wait. The
 * callers' select loops use it on the socket beneath an SSLSocket.
 */
int32_t SSLSocket_WaitReady(SOCKET socket, bool forWrite, int64_t timeoutMs);
/* Shuts TLS down and frees everything; Ws_closesocket's result when closeFd, else 0. */
int32_t SSLSocket_Close(SSLSocket *sslSock);

/*
 * Client handshake on `ctx`, retried every 100 ms while it would block, for up to 120 s. With a
 * verify parameter block the peer is judged by the verification callback, and the block holds
 * its findings afterwards; without one the peer's certificate is not checked.
 */
bool SSLSocket_ConnectWithContext(SSLSocket *sslSock, SSLVerifyParam *verifyParam, SSL_CTX *ctx);
/* SSLSocket_ConnectWithContext on the default context. */
bool SSL_ConnectAndVerify(SSLSocket *sslSock, SSLVerifyParam *verifyParam);
/* An unverified connect on the default context, logged as a security warning. */
bool SSL_Connect(SSLSocket *sslSock);
/*
 * Server set-up and one handshake step; the socket is encrypted at once and a handshake that
 * would block finishes inside the first reads and writes. True once the connection is set up: a
 * handshake that failed shows only through `failed`.
 */
bool SSLSocket_Accept(SSLSocket *sslSock, SSL_CTX *ctx);

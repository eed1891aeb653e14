/*
 * The TLS library: one-time set-up of OpenSSL (sslBinding.h) and the TLS contexts of the
 * system, each made with the same protocol options, the cipher list of "tls.ciphers" and the
 * protocol versions of "tls.protocols".
 *
 * Process-wide state (the default context, the extra-data index, the setting texts, the server
 * file paths and DH parameters) is made once and never freed; "sslStateLock" guards the one-time
 * set-up and the server material. Every failed OpenSSL call is followed by SSL_LogErrorQueue.
 */
#pragma once

#include <cstdint>

#include "ssl/sslBinding.h"

/* True once SSL_InitLibrary has completed. */
bool SSL_IsInitialised();

/* A new context configured as every context of the system; a failure stops the process. */
SSL_CTX *SSL_NewContext();
void SSL_FreeContext(SSL_CTX *ctx);
/* The context SSL_ConnectAndVerify, SSL_Connect and the default server set-up use. */
SSL_CTX *SSL_DefaultContext();

/* The extra-data index under which a connection object carries its SSLVerifyParam. */
int SSL_VerifyParamIndex();

/* Logs, once OpenSSL 1.x-style locking callbacks are in use, when they are no longer ours. */
void SSLCheckLockingCallback();

/* Drains OpenSSL's error queue into the log at `level` (LOG_WARNING or LOG_INFO). */
void SSL_LogErrorQueue(int32_t level);

/* The texts of "tls.ciphers" and "tls.protocols", and the SSL_OP_NO_* word of the latter. */
const char *SSL_CipherList();
const char *SSL_ProtocolList();
uint64_t SSL_ProtocolOptions();

/* Server certificate and key of the context (true when installed); see sslServer.cpp. */
bool SSLLoadCertificates(SSL_CTX *ctx);
bool SSLLoadCertificatesDefault();

/*
 * Private to the daemon connection: what its four parts share. cnxParams.cpp holds the records
 * and the connection's error state, cnxTcp.cpp the TCP connect and the HTTPS proxy, cnxLine.cpp
 * the line I/O over the connection's socket object, and cnx.cpp the dialogue itself.
 *
 * Every failure sets one code and text on the connection (CnxSetError); a failure that closes
 * also releases the socket object and closes the working socket (CnxCloseWithError).
 */
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

#include "connect/cnx.h"

/* Frees the text in the slot and puts a copy of `text` (or NULL) there. */
void CnxReplace(char **slot, const char *text);

/* Sets the code and text (NULL format: no text); code 0 clears the text. */
void CnxSetErrorV(CnxConnection *cnx, uint32_t code, const char *format, va_list args);
void CnxSetError(CnxConnection *cnx, uint32_t code, const char *format, ...);
void CnxClearError(CnxConnection *cnx);

/* Releases the dialogue's socket object; the socket itself stays open. */
void CnxReleaseSocketObject(CnxConnection *cnx);
/* A plain socket object over the working socket, not owning it. */
void CnxAllocSSLSocket(CnxConnection *cnx);
/* Releases the socket object and closes the working socket. */
void CnxCloseSockets(CnxConnection *cnx);
/* Closes as CnxCloseSockets, then sets the code and text. */
void CnxCloseWithError(CnxConnection *cnx, uint32_t code, const char *format, ...);
/* Whether the dialogue has a socket and its socket object. */
bool CnxHasSocket(const CnxConnection *cnx);
/* TLS over the dialogue's socket object; false with code 2 and the check's findings. */
bool CnxStartTls(CnxConnection *cnx, SSLVerifyParam *verify, bool checked);

/* Host:port of the process's HTTPS proxy, read once. */
struct CnxProxySetting {
  char host[256];
  uint32_t port;
};

const CnxProxySetting &CnxGetProxySetting();
/* A TCP connection to the host (the bind address applies) as the working socket. */
bool CnxOpenTCPSocket(CnxConnection *cnx, CnxParams *params, const char *host, uint32_t port);
bool CnxUseProxyForHost(const CnxParams *params, const char *host);
/* The daemon's host as an HTTP authority names it: an IPv6 literal in brackets. */
std::string CnxAuthorityHost(const CnxParams *params);
/* The working socket through the proxy's tunnel to the daemon's host at `port`. */
bool CnxAuthdConnectProxy(CnxParams *params, CnxConnection *cnx, uint32_t port);

/* Leading decimal digits; false when there are none. */
bool CnxParseUnsigned(const char **text, uint32_t *value);
bool CnxStartsWith(const char *text, const char *prefix);

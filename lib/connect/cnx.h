/*
 * The connection through the authentication daemon and its text protocol (client side).
 *
 * A caller fills a CnxParams record, makes a CnxConnection and runs Cnx_Connect once: TCP connect,
 * greeting and version check, login, and the connect command that hands the connection to a
 * service. On success the caller takes the socket. Every text in CnxParams is a heap copy owned by
 * the record; the password is wiped before it is freed. The connection owns its working socket
 * during the dialogue and the connected socket until it is taken. One thread at a time.
 *
 * The dialogue's lines go through the connection's TLS socket object over the working socket, plain
 * until the daemon offers TLS and the client upgrades right after the greeting; at hand-over that
 * object is closed without an alert and the bare socket goes to the caller. Built here: TCP (also
 * through an HTTPS proxy's CONNECT tunnel, and through a tunnel port), the TLS upgrade, and connect
 * kinds 1, 2, 4, 5 and 6. The local named pipe and the kinds that need it (7, 8) are not built and
 * fail with code 2 and a text saying so.
 *
 * The TLS check of the daemon works on a local copy of the caller's verification block, with the
 * daemon's host name (never a proxy's): the caller's block is never changed. The HTTPS proxy of
 * "ORBALT_HTTPSPROXY" is read once per process.
 *
 * Passwords, session ids, token keys and the scramble key never reach a log line.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32/win32Socket.h"

struct SSLSocket;
struct SSLVerifyParam;

enum : uint32_t {
  CNX_AUTH_NONE = 0,
  CNX_AUTH_USER_PASSWORD = 1,
  CNX_AUTH_TOKEN_KEY = 2,
  CNX_AUTH_SESSION_ID = 3,
};

enum : uint32_t {
  CNX_TRANSPORT_NONE = 0,
  CNX_TRANSPORT_TCP = 1,
  CNX_TRANSPORT_PIPE = 2,
};

enum : uint32_t {
  CNX_CONNECT_GLOBAL = 1,
  CNX_CONNECT_VM = 2,
  CNX_CONNECT_ZELA = 4,
  CNX_CONNECT_GREETING_ONLY = 5,
  CNX_CONNECT_SESSION_PROXY = 6,
  CNX_CONNECT_AUTOMATION = 7,
  CNX_CONNECT_START_SERVICE = 8,
};

/* Error codes of a connection. */
enum : uint32_t {
  CNX_OK = 0,
  CNX_ERR_TLS_SOCKET = 1,
  CNX_ERR_SOCKET = 2,
  CNX_ERR_ARGUMENT = 3,
  CNX_ERR_LOGIN = 4,
  CNX_ERR_NO_SOCKET = 5,
  CNX_ERR_VERSION = 6,
  CNX_ERR_TIMEOUT = 7,
  CNX_ERR_REPLY_9 = 9,
  CNX_ERR_CLOSED = 10,
  CNX_ERR_UNEXPECTED = 11,
  CNX_ERR_MALFORMED = 12,
  CNX_ERR_REPLY_552 = 13,
  CNX_ERR_PROXY = 14,
  CNX_ERR_REPLY_513 = 15,
};

constexpr uint32_t CNX_DEFAULT_TIMEOUT_MS = 10000;
constexpr uint32_t CNX_REPLY_TIMEOUT_MS = 600000;
constexpr size_t CNX_LINE_SIZE = 1024;
constexpr size_t CNX_COMMAND_SIZE = 1016;

struct CnxParams {
  uint32_t authKind;
  char *userName;
  char *password;
  uint8_t scramblePassword;
  uint32_t transport;
  char *host;
  uint32_t port;
  SSLVerifyParam *verifyParams;  // the caller's; not owned
  char *thumbprintToken;
  uint8_t useProxy;
  char *proxyHost;
  uint32_t proxyPort;
  char *noProxyList;  // comma-separated host-name suffixes; NULL: the proxy serves every host
  char *bindAddress;
  uint32_t tunnelPort;  // non-zero: connect to this port and tunnel to the daemon's port
  uint32_t connectKind;
  char *service;       // kind 2: the connect argument text
  char *configPath;    // kind 2
  uint8_t start;       // kind 2: "CONNECT " rather than "CONNECT_NOSTART "
  uint8_t debug;       // kind 2: argument-vector variant
  uint8_t statistics;  // kind 2: argument-vector variant
  char **extraArgs;    // kind 2: owned, extraArgCount texts
  int32_t extraArgCount;
  uint32_t connectionId;  // kind 2: appended as ",id:" when non-zero
  uint8_t bannerUnsupported;
  char *sessionId;
  uint32_t timeoutMs;       // greeting read
  uint32_t replyTimeoutMs;  // every reply after the greeting, and writes
  uint8_t earlyTcpTimeout;
};

struct CnxConnection {
  SOCKET socket;
  SOCKET workingSocket;
  uint32_t errorCode;
  char *errorText;
  uint32_t displayProtocols;
  uint8_t soap;
  SSLVerifyParam *peerBlock;
  SSLSocket *tlsSocket;  // the dialogue's socket object (plain until TLS); NULL outside it
  uint8_t tlsOffered;
  uint8_t argvSupported;
  uint8_t earlyTcpTimeoutSet;  // the early TCP time-out took effect: undone at hand-over
  char *host;
  char token[32];
  uint32_t writeTimeoutMs;  // from the parameters at connect
};

CnxParams *Cnx_NewParams();
void Cnx_FreeParams(CnxParams *params);
void Cnx_SetRemote(CnxParams *params, const char *host, uint32_t port, SSLVerifyParam *verifyParams,
                   const char *user, const char *password);
void Cnx_SetBindAddress(CnxParams *params, const char *address);
void Cnx_SetTimeout(CnxParams *params, uint32_t milliseconds);
/* The time-out of replies after the greeting and of writes; 600,000 ms unless set. */
void Cnx_SetReplyTimeout(CnxParams *params, uint32_t milliseconds);
void Cnx_SetEarlyTCPTimeout(CnxParams *params);
void Cnx_SetGlobalService(CnxParams *params, const char *service);
void Cnx_SetZelaService(CnxParams *params, const char *service);
void Cnx_SetSessionService(CnxParams *params, const char *service, const char *sessionId);
const char *Cnx_GetThumbprintToken(const CnxParams *params);

CnxConnection *Cnx_NewConnection();
void Cnx_FreeConnection(CnxConnection *cnx);
bool Cnx_Connect(CnxParams *params, CnxConnection *cnx);
SOCKET Cnx_TakeSocket(CnxConnection *cnx, bool take);
/*
 * False when the THUMBPRINT exchange did not run. The block's expected and peer thumbprints both
 * hold the daemon's reply, so the block can judge the service's own TLS handshake as it is.
 */
bool Cnx_GetPeerBlock(const CnxConnection *cnx, SSLVerifyParam *out);
/* For a non-zero code and a non-NULL outText, a heap copy of the text (NULL when none). */
uint32_t Cnx_GetError(const CnxConnection *cnx, char **outText);
int32_t Cnx_SetTCPTimeouts(CnxConnection *cnx, uint32_t idleSeconds, uint32_t intervalSeconds,
                           uint32_t count);

/* Line I/O of the dialogue. */
bool CnxSendCommand(CnxConnection *cnx, const char *format, ...);
bool CnxReadLine(CnxConnection *cnx, char *buffer, size_t size, uint32_t timeoutMs);

/* The text protocol. */
int32_t CnxAuthdProtoReadResponse(CnxConnection *cnx, char *buffer, size_t size,
                                  uint32_t timeoutMs);
bool CnxAuthdCheckAuthdVersion(CnxConnection *cnx, const char *text);
bool CnxAuthdProtoSecureConnect(CnxParams *params, CnxConnection *cnx, bool encrypted);
bool CnxAuthdProtoAuthenticate(CnxParams *params, CnxConnection *cnx);
bool CnxAuthdProtoConnect(CnxParams *params, CnxConnection *cnx);
/* The "XPAS " form of a password: a new heap text, NULL when memory is short. */
char *CnxScramblePassword(const char *password);

/*
 * The XPAS scramble key: an 8-character text and a byte constant, shared with the daemon;
 * process-wide, read at each login. NULL restores the defaults of cnxScramble.h. False (and
 * nothing changed) when the text is not 8 characters long.
 */
bool Cnx_SetScrambleKey(const char *text, uint8_t constant);

/* Test seam: replaces the scrambler used by the login (NULL restores the built-in one). */
using CnxScrambleFunc = char *(*)(const char *password);
void Cnx_SetScrambleFuncForTest(CnxScrambleFunc func);

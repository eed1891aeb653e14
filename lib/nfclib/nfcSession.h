/*
 * One NFC connection (NfcSession), the network layer beneath it and the session's set-up: the
 * greeting handshake of a direct connection, the binding through the host's authentication
 * daemon, the version exchange, and closing.
 *
 * Sends and receives are all-or-nothing: a short transfer is a failure, recorded as the session's
 * last error (code and text, under the session's "nfcLastErrorLock"). A synchronous receive waits
 * at most the read time-out, sends one keep-alive ping (type 8) when it runs out and waits once
 * more. A session belongs to one thread at a time and is freed only by NfcSessionClose.
 *
 * The process-wide NFC memory budget counts the bytes of NFC buffers in use against two limits
 * that start at values the transfers of this library fit in, and that hosts may change.
 *
 * Greeting texts, passwords and session ids never reach a log line.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "nfclib/nfcMessage.h"
#include "win32/win32Socket.h"

struct CnxConnection;
struct CnxParams;
struct MXUserRWLock;
struct SSLSocket;
struct SSLVerifyParam;

/* Process-wide constants of the NFC library. */
struct NfcParams {
  uint32_t clientHandshakeTimeoutMs;  // 180000
  uint32_t readTimeoutMs;             // 60000: receives, TCP keep-alive of new connections
  uint32_t writeTimeoutMs;            // 6000: one wait of the TCP write
  uint32_t openWord1;                 // 0: bytes 20 and 24 of every open message
  uint32_t openWord2;                 // 0
  uint32_t pingLimit;                 // 1: keep-alive pings one receive may send
};
const NfcParams &Nfc_GetParams();
/* Sets the read time-out of later receives and connects (a setting for hosts and tests). */
void Nfc_SetReadTimeout(uint32_t milliseconds);

constexpr uint32_t NFC_SESSION_MAGIC = 0x12345678;
constexpr size_t NFC_GREETING_SIZE = 128;
constexpr size_t NFC_ERROR_TEXT_SIZE = 256;
constexpr size_t NFC_HOST_SIZE = 256;
constexpr int32_t NFC_LAST_ERROR_LOCK_RANK = static_cast<int32_t>(0xf0004506);

enum : uint32_t { NFC_ROLE_SERVER = 0, NFC_ROLE_CLIENT = 1, NFC_ROLE_NO_NETWORK = 2 };
enum : uint32_t { NFC_OPEN_KIND_FILE = 0, NFC_OPEN_KIND_DISK = 2 };
enum : uint32_t { NFC_CLIENT_KIND_TCP = 0, NFC_CLIENT_KIND_NO_NETWORK = 1 };

/* The parameters of a direct connection. */
struct NfcClientParams {
  uint32_t kind;
  char greetingSend[NFC_GREETING_SIZE];    // NUL-padded
  char greetingExpect[NFC_GREETING_SIZE];  // NUL-padded
  uint32_t handshakeTimeoutMs;
  uint16_t port;  // a listener writes the bound port back here
  char host[NFC_HOST_SIZE];
};

/* The TCP network handle. */
struct NfcNetHandle {
  SOCKET listenSocket;  // INVALID_SOCKET when none
  SSLSocket *sslSocket;
  char errorText[NFC_ERROR_TEXT_SIZE];  // the operating-system text of the last failure
  uint32_t totalWriteTimeoutMs;         // 0: not set
  uint8_t useTls;
};

/* The network operation table, in slot order. */
struct NfcNetOps {
  NfcErr (*createListener)(NfcClientParams *params, NfcNetHandle **handle);
  NfcErr (*accept)(NfcClientParams *params, NfcNetHandle *handle, const volatile int32_t *stopFlag,
                   uint32_t timeoutSeconds);
  NfcErr (*connect)(NfcClientParams *params, NfcNetHandle **handle);
  /*
   * The full length when every byte went out; on a failure (error, time-out) the bytes that went
   * out before it, or -1: never the full length.
   */
  int64_t (*write)(NfcNetHandle *handle, const void *data, size_t length);
  /* Waits at most timeoutMs for each piece (0: no limit); NFC_TIMEOUT when that ran out. */
  NfcErr (*read)(NfcNetHandle *handle, void *buffer, size_t length, uint32_t timeoutMs,
                 size_t *received);
  void (*close)(NfcNetHandle *handle);
  const char *(*errorString)(NfcNetHandle *handle);
  SOCKET (*getSockFd)(NfcNetHandle *handle);  // INVALID_SOCKET without a handle
  void (*setTimeout)(NfcNetHandle *handle, uint32_t milliseconds);
  NfcErr (*getPending)(NfcNetHandle *handle, uint32_t *count);
};
extern const NfcNetOps kNfcNetTcpOps;

constexpr size_t NFC_BANDWIDTH_SAMPLES = 16;

struct NfcBandwidthLimiter {
  uint8_t enabled;
  uint32_t limitMbps;
  uint8_t secondLimitEnabled;
  uint32_t secondLimitMbps;
  uint8_t started;
  uint64_t windowBytes;
  struct {
    uint32_t bytes;
    uint64_t timeUs;
  } samples[NFC_BANDWIDTH_SAMPLES];
  uint32_t nextSample;
  uint8_t wrapped;
};

struct NfcSession {
  uint32_t magic;
  char greetingSend[NFC_GREETING_SIZE];
  char greetingExpect[NFC_GREETING_SIZE];
  uint8_t greeted;  // closing sends the session-end message
  NfcNetHandle *netHandle;
  const NfcNetOps *netOps;
  char lastErrorText[NFC_ERROR_TEXT_SIZE];
  uint32_t lastError;
  MXUserRWLock *lastErrorLock;
  NfcBandwidthLimiter bandwidth;
  uint32_t openKind;  // of the last successful synchronous open
  uint32_t role;
  uint32_t serverNfcVersion;  // 0 until the version exchange stored the server's answer
  void *aioContext;           // non-NULL while the asynchronous mode is open
};

/* ---- Session level. */
NfcErr NfcSessionAlloc(NfcSession **session);
NfcErr NfcSendMessage(NfcSession *session, const NfcMessage *message);
NfcErr NfcGetMessage(NfcSession *session, NfcMessage *message);
NfcErr NfcNet_Send(NfcSession *session, const void *data, size_t length);
NfcErr NfcNet_Recv(NfcSession *session, void *buffer, size_t length);
NfcErr NfcNet_GetSockFd(NfcSession *session, SOCKET *descriptor);
NfcErr NfcNet_GetPending(NfcSession *session, uint32_t *count);
NfcErr NfcNet_Connect(NfcSession *session, NfcClientParams *clientParams);
NfcErr NfcNet_Close(NfcSession *session);
/* Records code and text ("<code's text>[ -- message[: detail]]", cut to 255); returns code. */
NfcErr NfcSetSessionError(NfcSession *session, NfcErr code, const char *message,
                          const char *detail);
/* The last error's code, and its text copied into `text` (NUL-terminated) when non-NULL. */
NfcErr NfcGetSessionError(NfcSession *session, char *text, size_t size);
NfcErr NfcRecvString(NfcSession *session, char *buffer, size_t length, const char *what,
                     const char *caller);
/* A new zeroed buffer of `length` bytes received as a text; the caller frees it with free(). */
NfcErr NfcRecvAllocString(NfcSession *session, size_t length, char **text, const char *what,
                          const char *caller);
void Nfc_TurnOffNagle(NfcSession *session);
NfcNetHandle *NfcNet_MakeHandleFromFdEx(bool useTls, bool isServer, SOCKET socket,
                                        SSLVerifyParam *verifyParams);
NfcErr NfcNet_SessionFromFd(NfcSession **session, bool useTls, bool isServer, SOCKET socket,
                            SSLVerifyParam *verifyParams);
/* errorText: a new heap text (free()) on failure, when non-NULL. */
bool NfcNewAuthdConnectionEx(CnxParams *cnxParams, NfcSession **session, bool useTls,
                             CnxConnection **connection, char **errorText);
void NfcSessionClose(NfcSession *session);
void Nfc_CloseAuthdConnection(NfcSession *session, CnxConnection *connection);

/* ---- The process-wide memory budget. */
NfcErr NfcCheckAndReserveMem(uint32_t size);
void NfcUnreserveMem(uint32_t size);
NfcErr NfcReserveStreamMem(uint32_t size);
void NfcUnreserveStreamMem(uint32_t size);
/* A reserved buffer (malloc) of `size` bytes, or NULL; its freer calls NfcUnreserveMem(size). */
void *NfcFssrvrAllocateIoBuf(uint32_t size);
/* Defaults: 1 GiB of NFC buffers, of which at most 256 MiB stream buffers. */
constexpr uint32_t NFC_DEFAULT_MAX_MEMORY = 1u << 30;
constexpr uint32_t NFC_DEFAULT_MAX_STREAM_MEMORY = 256u << 20;
void Nfc_SetMemoryLimits(uint32_t maxMemory, uint32_t maxStreamMemory);
/* The maximum of all NFC buffers. */
uint32_t Nfc_GetMemoryLimit();
/* Bytes now reserved (all NFC buffers; stream buffers). */
uint32_t Nfc_GetMemoryInUse();
uint32_t Nfc_GetStreamMemoryInUse();

/* ---- Greeting handshake, daemon binding, version exchange. */
void NfcClientParams_Init(NfcClientParams *params);
NfcErr NfcClientDoHandshake(NfcClientParams *params, NfcSession *session);
NfcErr NfcDoHandshake(NfcSession *session, const char *textToSend, const char *textExpected);
/*
 * A session over the authentication daemon. Without a user, `password` is the session id. On
 * failure `errorText` gets a new heap text (free()) when non-NULL. timeoutMs < 0: none.
 */
bool Nfc_BindAndEstablishAuthdCnx2(const char *host, SSLVerifyParam *verifyParams,
                                   const char *user, const char *password, bool haService,
                                   uint32_t port, bool useTls, NfcSession **session,
                                   CnxConnection **connection, const char *bindAddress,
                                   char **errorText, int32_t timeoutMs);
bool Nfc_BindAndEstablishAuthdCnx(const char *host, SSLVerifyParam *verifyParams,
                                  const char *user, const char *password, bool haService,
                                  uint32_t port, bool useTls, NfcSession **session,
                                  CnxConnection **connection, char **errorText);
NfcErr NfcRetrieveServerNfcVersion(NfcSession *session);
NfcErr Nfc_SendPingMsg(NfcSession *session);

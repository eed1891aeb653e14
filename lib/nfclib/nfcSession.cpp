/*
 * NFC sessions: the record, all-or-nothing sends and receives with their keep-alive ping, the
 * last error, sessions over an existing socket or a daemon connection, and closing.
 */
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "connect/cnx.h"
#include "misc/util.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcSession.h"
#include "nfclib/nfcSessionInt.h"
#include "public/verify.h"
#include "ssl/ssl.h"
#include "ssl/sslSocket.h"
#include "ssl/sslVerify.h"
#include "string/str.h"
#include "tandrel/tandrel.h"
#include "win32/win32.h"
#include "win32/winCrtPoison.h"

namespace {

NfcParams nfcParams = {
    .clientHandshakeTimeoutMs = 180000,
    .readTimeoutMs = 60000,
    .writeTimeoutMs = 6000,
    .openWord1 = 0,
    .openWord2 = 0,
    .pingLimit = 1,
};

constexpr uint32_t kBandwidthWaitMs = 50;
constexpr uint32_t kKeepAliveCount = 8;

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void BandwidthRecord(NfcBandwidthLimiter *limiter, uint32_t bytes) {
  auto &slot = limiter->samples[limiter->nextSample];
  limiter->windowBytes = limiter->windowBytes - slot.bytes + bytes;
  slot.bytes = bytes;
  slot.timeUs = NowMicros();
  limiter->nextSample = (limiter->nextSample + 1) % NFC_BANDWIDTH_SAMPLES;
  if (limiter->nextSample == 0) {
    limiter->wrapped = 1;
  }
}

void BandwidthStart(NfcBandwidthLimiter *limiter) {
  memset(limiter->samples, 0, sizeof limiter->samples);
  limiter->windowBytes = 0;
  limiter->nextSample = 0;
  limiter->wrapped = 0;
  limiter->started = 1;
  BandwidthRecord(limiter, 0);
}

/* Mbit/s over the samples of the ring. */
double BandwidthRate(const NfcBandwidthLimiter *limiter) {
  if (limiter->windowBytes == 0) {
    return 0;
  }
  uint32_t newest = (limiter->nextSample + NFC_BANDWIDTH_SAMPLES - 1) % NFC_BANDWIDTH_SAMPLES;
  uint32_t oldest = limiter->wrapped ? limiter->nextSample : 0;
  uint64_t newestUs = limiter->samples[newest].timeUs;
  uint64_t oldestUs = limiter->samples[oldest].timeUs;
  if (newestUs <= oldestUs) {
    return 0;
  }
  double megabits = static_cast<double>(limiter->windowBytes) * 8 / 1000000;
  return megabits / (static_cast<double>(newestUs - oldestUs) / 1000000);
}

/* Waits while the rate is at or above the limit; a limit of 0 is no limit. */
void BandwidthWait(NfcSession *session) {
  NfcBandwidthLimiter *limiter = &session->bandwidth;
  if (!limiter->started) {
    BandwidthStart(limiter);
  }
  uint32_t limit = limiter->limitMbps;
  if (session->role == NFC_ROLE_SERVER && limiter->secondLimitEnabled) {
    limit = limit != 0 && limit < limiter->secondLimitMbps ? limit : limiter->secondLimitMbps;
  }
  while (limit != 0 && BandwidthRate(limiter) >= limit) {
    Sleep(kBandwidthWaitMs);
    BandwidthRecord(limiter, 0);
  }
}

const char *NfcNetErrorString(NfcSession *session) {
  return session->netOps != nullptr ? session->netOps->errorString(session->netHandle)
                                    : "Socket not open";
}

/* The keep-alive of a daemon connection from the read time-out; false (cnx error set) on failure.
 */
bool NfcSetAuthdKeepAlive(CnxConnection *cnx) {
  uint32_t t = Nfc_GetParams().readTimeoutMs;
  if (t < 1) {
    NfcLog_Info("%s: Not setting TCP timeouts. No read timeout is set.\n",
                "NfcNewAuthdConnectionEx");
    return true;
  }
  uint32_t idle = t / 1000 > 1 ? t / 1000 : 1;
  uint32_t interval = t / 10000 < 2 ? 1 : t / 10000;
  if (Cnx_SetTCPTimeouts(cnx, idle, interval, kKeepAliveCount) != 0) {
    return false;
  }
  NfcLog_Info("%s: Setting TCP timeouts: keepIdle %d keepIntvl %d keepCnt %d\n",
              "NfcNewAuthdConnectionEx", static_cast<int32_t>(idle), static_cast<int32_t>(interval),
              static_cast<int32_t>(kKeepAliveCount));
  return true;
}

/*
 * How a TLS service handed over by the daemon is judged: by the thumbprint the daemon reported
 * for it (its peer block), else by the caller's block, else by the host name alone. A local copy,
 * so the caller's block keeps its contents; the service is never taken unchecked.
 */
void NfcServiceVerifyBlock(const CnxParams *cnxParams, const CnxConnection *cnx,
                           SSLVerifyParam *verify) {
  if (cnxParams->verifyParams != nullptr) {
    *verify = *cnxParams->verifyParams;
    // Only the inputs: this handshake writes its own findings.
    memset(verify->peerThumbprint, 0, sizeof verify->peerThumbprint);
    verify->chainOK = false;
    verify->result = 0;
    verify->selfSigned = false;
    memset(verify->problems, 0, sizeof verify->problems);
    verify->problemMask = 0;
    verify->checks = 0;
  } else {
    memset(verify, 0, sizeof *verify);
    if (cnxParams->host != nullptr) {
      Str_FormatTruncated(verify->hostName, sizeof verify->hostName, "%s", cnxParams->host);
    }
  }
  SSLVerifyParam peer;
  memset(&peer, 0, sizeof peer);
  if (Cnx_GetPeerBlock(cnx, &peer) && peer.peerThumbprint[0] != '\0') {
    Str_FormatTruncated(verify->expectedThumbprint, sizeof verify->expectedThumbprint, "%s",
                        peer.peerThumbprint);
  }
}

}  // namespace

const NfcParams &Nfc_GetParams() {
  return nfcParams;
}

void Nfc_SetReadTimeout(uint32_t milliseconds) {
  nfcParams.readTimeoutMs = milliseconds;
}

NfcErr NfcSessionAlloc(NfcSession **session) {
  *session = static_cast<NfcSession *>(calloc(1, sizeof(NfcSession)));
  if (*session == nullptr) {
    return NFC_NO_MEMORY;
  }
  (*session)->lastErrorLock = MXUser_CreateRWLock("nfcLastErrorLock", NFC_LAST_ERROR_LOCK_RANK);
  return NFC_SUCCESS;
}

NfcErr NfcSendMessage(NfcSession *session, const NfcMessage *message) {
  NfcErr result = NfcNet_Send(session, message->bytes, sizeof message->bytes);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: send failed: %s\n", __func__, NfcErr_Name(result));
  }
  return result;
}

NfcErr NfcGetMessage(NfcSession *session, NfcMessage *message) {
  NfcErr result = NfcNet_Recv(session, message->bytes, sizeof message->bytes);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: recv failed: \n", __func__);
  }
  return result;
}

NfcErr NfcNet_Send(NfcSession *session, const void *data, size_t length) {
  if (session->netOps == nullptr) {
    return NfcSetSessionError(session, NFC_NETWORK_ERROR, "Failed to send complete message",
                              NfcNetErrorString(session));
  }
  if (session->bandwidth.enabled) {
    BandwidthWait(session);
  }
  int64_t written = session->netOps->write(session->netHandle, data, length);
  if (written >= 0 && static_cast<uint64_t>(written) == length) {
    if (session->bandwidth.enabled) {
      BandwidthRecord(&session->bandwidth,
                      length > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(length));
    }
    return NFC_SUCCESS;
  }
  if (written != -1) {
    NfcLog_Error("%s: sending %I64d, only %I64d bytes made it\n", __func__,
                 static_cast<int64_t>(length), written);
  }
  return NfcSetSessionError(session, NFC_NETWORK_ERROR, "Failed to send complete message",
                            NfcNetErrorString(session));
}

NfcErr NfcNet_Recv(NfcSession *session, void *buffer, size_t length) {
  size_t got = 0;
  NfcErr result = NFC_NETWORK_ERROR;
  if (session->netOps != nullptr) {
    const uint32_t timeoutMs = Nfc_GetParams().readTimeoutMs;
    result = session->netOps->read(session->netHandle, buffer, length, timeoutMs, &got);
    uint32_t pings = 0;
    while (result == NFC_TIMEOUT && pings < Nfc_GetParams().pingLimit) {
      NfcLog_Debug("%s: Timed out. Sending ping message\n", __func__);
      pings++;
      if (Nfc_SendPingMsg(session) != NFC_SUCCESS) {
        break;
      }
      size_t more = 0;
      result = session->netOps->read(session->netHandle, static_cast<char *>(buffer) + got,
                                     length - got, timeoutMs, &more);
      got += more;
    }
  }
  if (result == NFC_SUCCESS) {
    return NFC_SUCCESS;
  }
  NfcLog_Error("%s: requested %I64d, recevied only %I64d bytes\n", __func__,
               static_cast<int64_t>(length), static_cast<int64_t>(got));
  return NfcSetSessionError(session, NFC_NETWORK_ERROR, "Failed to receive requested message",
                            NfcNetErrorString(session));
}

NfcErr NfcNet_GetSockFd(NfcSession *session, SOCKET *descriptor) {
  *descriptor =
      session->netOps != nullptr ? session->netOps->getSockFd(session->netHandle) : INVALID_SOCKET;
  return *descriptor != INVALID_SOCKET ? NFC_SUCCESS : NFC_NETWORK_ERROR;
}

NfcErr NfcNet_GetPending(NfcSession *session, uint32_t *count) {
  if (session->netOps == nullptr) {
    *count = 0;
    return NFC_NETWORK_ERROR;
  }
  return session->netOps->getPending(session->netHandle, count);
}

NfcErr NfcNet_Connect(NfcSession *session, NfcClientParams *clientParams) {
  if (clientParams->kind != NFC_CLIENT_KIND_TCP) {
    NOT_IMPLEMENTED();
  }
  session->netOps = &kNfcNetTcpOps;
  NfcNetHandle *handle = nullptr;
  NfcErr result = session->netOps->connect(clientParams, &handle);
  if (result != NFC_SUCCESS) {
    NfcSetSessionError(session, result, "Connection to remote host failed",
                       session->netOps->errorString(handle));
    session->netOps->close(handle);
    session->netHandle = nullptr;
    return result;
  }
  session->netHandle = handle;
  return NFC_SUCCESS;
}

NfcErr NfcNet_Close(NfcSession *session) {
  if (session->netOps != nullptr && session->netHandle != nullptr) {
    session->netOps->close(session->netHandle);
  }
  session->netHandle = nullptr;
  return NFC_SUCCESS;
}

NfcErr NfcSetSessionError(NfcSession *session, NfcErr code, const char *message,
                          const char *detail) {
  char text[NFC_ERROR_TEXT_SIZE];
  const char *codeText = NfcErr_Text(code, 0);
  if (message != nullptr && *message != '\0') {
    if (detail != nullptr && *detail != '\0') {
      Str_FormatTruncated(text, sizeof text, "%s -- %s: %s", codeText, message, detail);
    } else {
      Str_FormatTruncated(text, sizeof text, "%s -- %s", codeText, message);
    }
  } else {
    Str_FormatTruncated(text, sizeof text, "%s", codeText);
  }
  MXUser_AcquireForWrite(session->lastErrorLock);
  session->lastError = code;
  memcpy(session->lastErrorText, text, sizeof text);
  MXUser_ReleaseRWLock(session->lastErrorLock);
  return code;
}

NfcErr NfcGetSessionError(NfcSession *session, char *text, size_t size) {
  MXUser_AcquireForRead(session->lastErrorLock);
  NfcErr code = static_cast<NfcErr>(session->lastError);
  if (text != nullptr && size > 0) {
    size_t length = strnlen(session->lastErrorText, sizeof session->lastErrorText);
    length = length < size - 1 ? length : size - 1;
    memcpy(text, session->lastErrorText, length);
    text[length] = '\0';
  }
  MXUser_ReleaseRWLock(session->lastErrorLock);
  return code;
}

NfcErr NfcRecvString(NfcSession *session, char *buffer, size_t length, const char *what,
                     const char *caller) {
  if (length == 0) {
    return NFC_INVALID_ARGUMENT;
  }
  NfcErr result = NfcNet_Recv(session, buffer, length);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Failed to receive %s\n", caller, what);
    memset(buffer, 0, length);
    return result;
  }
  if (buffer[length - 1] != '\0' && memchr(buffer, '\0', length) == nullptr) {
    NfcLog_Error("%s: Received %s not NULL-terminated.\n", caller, what);
    memset(buffer, 0, length);
    return NFC_INVALID_REQUEST;
  }
  return NFC_SUCCESS;
}

NfcErr NfcRecvAllocString(NfcSession *session, size_t length, char **text, const char *what,
                          const char *caller) {
  *text = nullptr;
  if (length == 0) {
    NfcLog_Error("%s: Specified %s size is 0.\n", caller, what);
    return NFC_INVALID_ARGUMENT;
  }
  char *buffer = static_cast<char *>(calloc(length, 1));
  if (buffer == nullptr) {
    NfcLog_Error("%s: Failed to allocate memory for %s, size %u\n", caller, what,
                 static_cast<uint32_t>(length));
    return NFC_NO_MEMORY;
  }
  NfcErr result = NfcRecvString(session, buffer, length, what, caller);
  if (result != NFC_SUCCESS) {
    free(buffer);
    return result;
  }
  *text = buffer;
  return NFC_SUCCESS;
}

void Nfc_TurnOffNagle(NfcSession *session) {
  SOCKET socket = INVALID_SOCKET;
  if (NfcNet_GetSockFd(session, &socket) != NFC_SUCCESS ||
      !NfcNetTcpSetFlag(socket, WS_IPPROTO_TCP, WS_TCP_NODELAY)) {
    NfcLog_Error("%s: setsockopt TCP_NODELAY=1 failedperformance degraded\n", __func__);
  }
}

/* The handle owns the socket from the call on: on any failure the socket is closed. */
NfcNetHandle *NfcNet_MakeHandleFromFdEx(bool useTls, bool isServer, SOCKET socket,
                                        SSLVerifyParam *verifyParams) {
  auto *handle = static_cast<NfcNetHandle *>(calloc(1, sizeof(NfcNetHandle)));
  if (handle == nullptr) {
    NfcLog_Error("%s: calloc failed\n", __func__);
    Ws_closesocket(socket);
    return nullptr;
  }
  handle->listenSocket = INVALID_SOCKET;
  handle->sslSocket = SSLSocket_New(socket, true);
  if (!useTls) {
    return handle;
  }
  SSL_CTX *context = SSL_NewContext();
  bool ok = isServer ? SSLLoadCertificates(context) && SSLSocket_Accept(handle->sslSocket, context)
                     : SSLSocket_ConnectWithContext(handle->sslSocket, verifyParams, context);
  SSL_FreeContext(context);
  if (!ok || handle->sslSocket->failed) {
    NfcLog_Error("%s: SSL connection failed\n", __func__);
    kNfcNetTcpOps.close(handle);
    return nullptr;
  }
  handle->useTls = 1;
  return handle;
}

NfcErr NfcNet_SessionFromFd(NfcSession **session, bool useTls, bool isServer, SOCKET socket,
                            SSLVerifyParam *verifyParams) {
  *session = nullptr;
  NfcNetHandle *handle = NfcNet_MakeHandleFromFdEx(useTls, isServer, socket, verifyParams);
  if (handle == nullptr) {
    return NFC_NETWORK_ERROR;
  }
  NfcSession *made = nullptr;
  if (NfcSessionAlloc(&made) != NFC_SUCCESS) {
    kNfcNetTcpOps.close(handle);
    return NFC_NO_MEMORY;
  }
  made->magic = NFC_SESSION_MAGIC;
  made->netHandle = handle;
  made->netOps = &kNfcNetTcpOps;
  made->greeted = 1;
  made->role = NFC_ROLE_SERVER;
  *session = made;
  return NFC_SUCCESS;
}

bool NfcNewAuthdConnectionEx(CnxParams *cnxParams, NfcSession **session, bool useTls,
                             CnxConnection **connection, char **errorText) {
  *session = nullptr;
  *connection = nullptr;
  CnxConnection *cnx = Cnx_NewConnection();
  char *failure = nullptr;
  if (!Cnx_Connect(cnxParams, cnx)) {
    Cnx_GetError(cnx, &failure);
  } else if (!NfcSetAuthdKeepAlive(cnx)) {
    failure = Util_MustStrdup("Cnx_SetTCPTimeouts failed");
  } else {
    SOCKET socket = Cnx_TakeSocket(cnx, true);
    SSLVerifyParam verify;
    NfcServiceVerifyBlock(cnxParams, cnx, &verify);
    NfcSession *made = nullptr;
    if (NfcNet_SessionFromFd(&made, useTls, false, socket, &verify) != NFC_SUCCESS) {
      failure = Util_MustStrdup("Error turning a connection into a session");
    } else {
      made->role = NFC_ROLE_CLIENT;
      made->magic = NFC_SESSION_MAGIC;
      made->greeted = 1;
      *session = made;
      *connection = cnx;
      return true;
    }
  }
  NfcLog_Error("%s: Failed to connect to peer. Error: %s\n", __func__,
               failure != nullptr ? failure : "");
  if (errorText != nullptr) {
    *errorText = failure != nullptr ? failure : Util_MustStrdup("");
  } else {
    free(failure);
  }
  Cnx_FreeConnection(cnx);
  return false;
}

void NfcSessionClose(NfcSession *session) {
  if (session == nullptr) {
    return;
  }
  NfcAio_CloseSession(session);
  if (session->role != NFC_ROLE_NO_NETWORK) {
    if (session->greeted) {
      NfcMessage message;
      NfcMessage_Init(&message, NFC_MSG_SESSION_END);
      NfcMessage_SetU32(&message, NFC_SESSION_END_RESULT_OFFSET,
                        NfcGetSessionError(session, nullptr, 0));
      NfcSendMessage(session, &message);
    }
    NfcNet_Close(session);
  }
  MXUser_DestroyRWLock(session->lastErrorLock);
  memset(session, 0, sizeof *session);
  free(session);
}

void Nfc_CloseAuthdConnection(NfcSession *session, CnxConnection *connection) {
  NfcSessionClose(session);
  Cnx_FreeConnection(connection);
}

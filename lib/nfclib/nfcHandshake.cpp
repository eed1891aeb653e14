/*
 * Setting up NFC sessions: the greeting handshake of a direct connection, the binding through
 * the authentication daemon with its credentials message, and the version exchange.
 */
#include <cstdlib>
#include <cstring>

#include "connect/cnx.h"
#include "misc/util.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcSession.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

/* A text as a NUL-padded field of `size` bytes, at most `keep` of them, never read past its NUL. */
void PutPadded(uint8_t *field, size_t size, size_t keep, const char *text) {
  memset(field, 0, size);
  if (text != nullptr) {
    memcpy(field, text, strnlen(text, keep));
  }
}

/* Compares in a time that does not depend on where the texts differ. */
bool SameBytes(const uint8_t *a, const uint8_t *b, size_t size) {
  uint8_t difference = 0;
  for (size_t i = 0; i < size; i++) {
    difference |= static_cast<uint8_t>(a[i] ^ b[i]);
  }
  return difference == 0;
}

/*
 * Reads the text of an error reply so that the stream stays at a message boundary; false when
 * the announced length is beyond the cap (the stream is then out of step).
 */
bool DrainErrorText(NfcSession *session, const NfcMessage *reply) {
  uint32_t length = NfcMessage_GetU32(reply, NFC_ERROR_TEXT_LENGTH_OFFSET);
  if (length == 0) {
    return true;
  }
  if (length > NFC_MAX_ERROR_TEXT_LENGTH) {
    return false;
  }
  char *text = static_cast<char *>(malloc(length));
  if (text == nullptr) {
    return false;
  }
  bool ok = NfcNet_Recv(session, text, length) == NFC_SUCCESS;
  free(text);
  return ok;
}

const char *ServiceName(bool withUser, bool haService, bool useTls) {
  if (withUser) {
    if (haService) {
      return useTls ? "ha-nfcssl" : "ha-nfc";
    }
    return useTls ? "zela-nfcssl" : "zela-nfc";
  }
  if (haService) {
    return useTls ? "nfcssl" : "nfc";
  }
  return useTls ? "zela-nfcssl" : "zela-nfc";
}

char *CopyText(const char *text) {
  size_t length = strlen(text);
  char *copy = static_cast<char *>(malloc(length + 1));
  if (copy != nullptr) {
    memcpy(copy, text, length + 1);
  }
  return copy;
}

}  // namespace

void NfcClientParams_Init(NfcClientParams *params) {
  memset(params, 0, sizeof *params);
  params->kind = NFC_CLIENT_KIND_TCP;
  params->handshakeTimeoutMs = Nfc_GetParams().clientHandshakeTimeoutMs;
}

NfcErr NfcClientDoHandshake(NfcClientParams *params, NfcSession *session) {
  session->magic = NFC_SESSION_MAGIC;
  if (params->kind == NFC_CLIENT_KIND_NO_NETWORK) {
    session->role = NFC_ROLE_NO_NETWORK;
    return NFC_SUCCESS;
  }
  session->role = NFC_ROLE_CLIENT;
  memcpy(session->greetingSend, params->greetingSend, NFC_GREETING_SIZE);
  memcpy(session->greetingExpect, params->greetingExpect, NFC_GREETING_SIZE);
  NfcErr result = NfcNet_Connect(session, params);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: Connect failed (%d:%d)\n", "Nfc_NewClient", static_cast<int32_t>(result),
                 *WinCrt_errno());
    return result;
  }
  NfcLog_Debug("%s: doing client handshake\n", __func__);
  // The session's fields are full 128-byte texts; pass them as such.
  char send[NFC_GREETING_SIZE + 1] = {};
  char expect[NFC_GREETING_SIZE + 1] = {};
  memcpy(send, session->greetingSend, NFC_GREETING_SIZE);
  memcpy(expect, session->greetingExpect, NFC_GREETING_SIZE);
  result = NfcDoHandshake(session, send, expect);
  Util_Zero(send, sizeof send);
  Util_Zero(expect, sizeof expect);
  if (result != NFC_SUCCESS) {
    return NFC_HANDSHAKE_FAILED;
  }
  session->greeted = 1;
  return NFC_SUCCESS;
}

NfcErr NfcDoHandshake(NfcSession *session, const char *textToSend, const char *textExpected) {
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_HANDSHAKE);
  PutPadded(message.bytes + NFC_HANDSHAKE_GREETING_OFFSET, NFC_HANDSHAKE_GREETING_SIZE,
            NFC_HANDSHAKE_GREETING_SIZE, textToSend);
  NfcLog_Debug("%s: sending the greeting\n", __func__);
  NfcErr result = NfcSendMessage(session, &message);
  Util_Zero(&message, sizeof message);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: netSend failed!\n", __func__);
    return result;
  }
  NfcMessage reply;
  result = NfcGetMessage(session, &reply);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: netRecv failed!\n", __func__);
    return result;
  }
  if (NfcMessage_Type(&reply) != NFC_MSG_HANDSHAKE) {
    NfcLog_Error("%s: reply wasn't a handshake!\n", __func__);
    return NfcSetSessionError(session, NFC_HANDSHAKE_FAILED, "Failed to receive handshake message",
                              "");
  }
  uint8_t expected[NFC_HANDSHAKE_GREETING_SIZE];
  PutPadded(expected, sizeof expected, sizeof expected, textExpected);
  bool same = SameBytes(reply.bytes + NFC_HANDSHAKE_GREETING_OFFSET, expected, sizeof expected);
  Util_Zero(expected, sizeof expected);
  Util_Zero(&reply, sizeof reply);
  if (same) {
    NfcLog_Debug("%s: secrets matched!\n", __func__);
    return NFC_SUCCESS;
  }
  NfcLog_Error("%s: the peer's greeting failed verification\n", __func__);
  return NfcSetSessionError(session, NFC_HANDSHAKE_FAILED, "secrets don't match", "");
}

bool Nfc_BindAndEstablishAuthdCnx2(const char *host, SSLVerifyParam *verifyParams, const char *user,
                                   const char *password, bool haService, uint32_t port, bool useTls,
                                   NfcSession **session, CnxConnection **connection,
                                   const char *bindAddress, char **errorText, int32_t timeoutMs) {
  *session = nullptr;
  *connection = nullptr;
  CnxParams *params = Cnx_NewParams();
  if (params == nullptr) {
    if (errorText != nullptr) {
      *errorText = CopyText("Out of memory");
    }
    return false;
  }
  const bool withUser = user != nullptr;
  Cnx_SetRemote(params, host, port, verifyParams, user, withUser ? password : nullptr);
  Cnx_SetBindAddress(params, bindAddress);
  const char *service = ServiceName(withUser, haService, useTls);
  if (withUser) {
    NfcLog_Debug("Using username/password authentication, user=%s, useSSL=%d\n", user,
                 static_cast<int32_t>(useTls));
    if (haService) {
      Cnx_SetGlobalService(params, service);
    } else {
      Cnx_SetZelaService(params, service);
    }
  } else {
    NfcLog_Debug("Using proxy/session authentication, useSSL=%d\n", static_cast<int32_t>(useTls));
    Cnx_SetSessionService(params, service, password);
  }
  if (!useTls) {
    NfcLog_Info("Plain-text connection is deprecated; use SSL to connect to NFC server");
  }
  if (timeoutMs >= 0) {
    Cnx_SetTimeout(params, static_cast<uint32_t>(timeoutMs));
    Cnx_SetEarlyTCPTimeout(params);
  }
  NfcSession *made = nullptr;
  CnxConnection *cnx = nullptr;
  if (!NfcNewAuthdConnectionEx(params, &made, useTls, &cnx, errorText)) {
    Cnx_FreeParams(params);
    return false;
  }
  const char *token = Cnx_GetThumbprintToken(params);
  if (token != nullptr && *token != '\0') {
    NfcMessage message;
    NfcMessage_Init(&message, NFC_MSG_CREDENTIALS);
    PutPadded(message.bytes + NFC_CREDENTIALS_TOKEN_OFFSET, NFC_CREDENTIALS_TOKEN_SIZE,
              NFC_CREDENTIALS_TOKEN_SIZE - 1, token);
    NfcErr result = NfcSendMessage(made, &message);
    Util_Zero(&message, sizeof message);
    if (result != NFC_SUCCESS) {
      NfcLog_Error("%s: Sending NFC Client authentication credentials failed.\n", __func__);
      if (errorText != nullptr) {
        char text[NFC_ERROR_TEXT_SIZE];
        NfcGetSessionError(made, text, sizeof text);
        *errorText = CopyText(text);
      }
      Nfc_CloseAuthdConnection(made, cnx);
      Cnx_FreeParams(params);
      return false;
    }
  }
  *session = made;
  *connection = cnx;
  NfcRetrieveServerNfcVersion(made);
  Cnx_FreeParams(params);
  return true;
}

bool Nfc_BindAndEstablishAuthdCnx(const char *host, SSLVerifyParam *verifyParams, const char *user,
                                  const char *password, bool haService, uint32_t port, bool useTls,
                                  NfcSession **session, CnxConnection **connection,
                                  char **errorText) {
  return Nfc_BindAndEstablishAuthdCnx2(host, verifyParams, user, password, haService, port, useTls,
                                       session, connection, nullptr, errorText, -1);
}

NfcErr NfcRetrieveServerNfcVersion(NfcSession *session) {
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_CAPABILITY);
  NfcErr result = NfcSendMessage(session, &message);
  if (result != NFC_SUCCESS) {
    return result;
  }
  NfcMessage reply;
  result = NfcGetMessage(session, &reply);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: recv failed: \n", __func__);
    return result;
  }
  if (NfcMessage_GetU8(&reply, NFC_CAPABILITY_VERSION_MSG_OFFSET) == 0) {
    NfcLog_Debug(
        "%s: The server does not support the version message so no detailed version info can be "
        "retrieved",
        __func__);
    return NFC_SUCCESS;
  }
  NfcMessage_Init(&message, NFC_MSG_VERSION);
  NfcMessage_SetU32(&message, NFC_VERSION_VALUE_OFFSET, NFC_CLIENT_VERSION);
  result = NfcSendMessage(session, &message);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to send host version message\n", __func__);
    return result;
  }
  result = NfcGetMessage(session, &reply);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: failed to receive version reply\n", __func__);
    return result;
  }
  uint32_t type = NfcMessage_Type(&reply);
  if (type != NFC_MSG_VERSION) {
    NfcLog_Error("%s: received unexpected message %d from server\n", __func__,
                 static_cast<int32_t>(type));
    // The session stays usable only when an error reply's text is off the stream.
    if (type == NFC_MSG_ERROR) {
      DrainErrorText(session, &reply);
    }
    return NFC_SESSION_ERROR;
  }
  session->serverNfcVersion = NfcMessage_GetU32(&reply, NFC_VERSION_VALUE_OFFSET);
  return NFC_SUCCESS;
}

NfcErr Nfc_SendPingMsg(NfcSession *session) {
  NfcMessage message;
  NfcMessage_Init(&message, NFC_MSG_PING);
  NfcErr result = NfcSendMessage(session, &message);
  if (result != NFC_SUCCESS) {
    NfcLog_Error("%s: NFC_PING msg failed\n", __func__);
  }
  return result;
}

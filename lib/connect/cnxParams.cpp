/* The records of the daemon connection: parameters, the connection and its error state. */
#include "connect/cnx.h"

#include <cstdarg>
#include <cstdlib>

#include "connect/cnxInt.h"
#include "misc/util.h"
#include "public/verify.h"
#include "ssl/sslVerify.h"
#include "string/str.h"
#include "win32/winCrtPoison.h"

void CnxReplace(char **slot, const char *text) {
  free(*slot);
  *slot = text != nullptr ? Util_MustStrdup(text) : nullptr;
}

/* Sets the code and text (NULL format: no text); code 0 clears the text. */
void CnxSetErrorV(CnxConnection *cnx, uint32_t code, const char *format, va_list args) {
  free(cnx->errorText);
  cnx->errorText = nullptr;
  cnx->errorCode = code;
  if (code != CNX_OK && format != nullptr) {
    cnx->errorText = Str_AllocFormatV(nullptr, format, args);
  }
}

void CnxSetError(CnxConnection *cnx, uint32_t code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  CnxSetErrorV(cnx, code, format, args);
  va_end(args);
}

void CnxClearError(CnxConnection *cnx) {
  CnxSetError(cnx, CNX_OK, nullptr);
}

CnxParams *Cnx_NewParams() {
  CnxParams *params = static_cast<CnxParams *>(calloc(1, sizeof(CnxParams)));
  if (params != nullptr) {
    params->timeoutMs = CNX_DEFAULT_TIMEOUT_MS;
    params->replyTimeoutMs = CNX_REPLY_TIMEOUT_MS;
  }
  return params;
}

void Cnx_FreeParams(CnxParams *params) {
  if (params == nullptr) {
    return;
  }
  if (params->authKind > CNX_AUTH_SESSION_ID || params->transport > CNX_TRANSPORT_PIPE ||
      params->connectKind > CNX_CONNECT_START_SERVICE) {
    NOT_IMPLEMENTED();
  }
  free(params->userName);
  Util_ZeroFreeString(params->password);
  Util_ZeroFreeString(params->sessionId);
  free(params->host);
  free(params->thumbprintToken);
  free(params->bindAddress);
  free(params->proxyHost);
  free(params->noProxyList);
  free(params->service);
  free(params->configPath);
  for (int32_t i = 0; i < params->extraArgCount; i++) {
    free(params->extraArgs[i]);
  }
  free(params->extraArgs);
  free(params);
}

void Cnx_SetRemote(CnxParams *params, const char *host, uint32_t port, SSLVerifyParam *verifyParams,
                   const char *user, const char *password) {
  params->transport = CNX_TRANSPORT_TCP;
  CnxReplace(&params->host, host);
  params->port = port;
  params->verifyParams = verifyParams;
  if (user != nullptr) {
    params->authKind = CNX_AUTH_USER_PASSWORD;
    CnxReplace(&params->userName, user);
    Util_ZeroFreeString(params->password);
    params->password = Util_MustStrdup(password != nullptr ? password : "");
    params->scramblePassword = 1;
  }
}

void Cnx_SetBindAddress(CnxParams *params, const char *address) {
  CnxReplace(&params->bindAddress, address);
}

void Cnx_SetTimeout(CnxParams *params, uint32_t milliseconds) {
  params->timeoutMs = milliseconds;
}

void Cnx_SetReplyTimeout(CnxParams *params, uint32_t milliseconds) {
  params->replyTimeoutMs = milliseconds;
}

void Cnx_SetEarlyTCPTimeout(CnxParams *params) {
  params->earlyTcpTimeout = 1;
}

void Cnx_SetGlobalService(CnxParams *params, const char *service) {
  params->connectKind = CNX_CONNECT_GLOBAL;
  CnxReplace(&params->service, service);
}

void Cnx_SetZelaService(CnxParams *params, const char *service) {
  params->connectKind = CNX_CONNECT_ZELA;
  CnxReplace(&params->service, service);
}

void Cnx_SetSessionService(CnxParams *params, const char *service, const char *sessionId) {
  params->connectKind = CNX_CONNECT_SESSION_PROXY;
  params->authKind = CNX_AUTH_SESSION_ID;
  CnxReplace(&params->service, service);
  Util_ZeroFreeString(params->sessionId);
  params->sessionId = sessionId != nullptr ? Util_MustStrdup(sessionId) : nullptr;
}

const char *Cnx_GetThumbprintToken(const CnxParams *params) {
  return params->transport == CNX_TRANSPORT_TCP ? params->thumbprintToken : nullptr;
}

CnxConnection *Cnx_NewConnection() {
  CnxConnection *cnx = static_cast<CnxConnection *>(calloc(1, sizeof(CnxConnection)));
  if (cnx != nullptr) {
    cnx->socket = INVALID_SOCKET;
    cnx->workingSocket = INVALID_SOCKET;
    cnx->writeTimeoutMs = CNX_REPLY_TIMEOUT_MS;
  }
  return cnx;
}

void Cnx_FreeConnection(CnxConnection *cnx) {
  if (cnx == nullptr) {
    return;
  }
  CnxCloseSockets(cnx);
  if (cnx->socket != INVALID_SOCKET) {
    Ws_closesocket(cnx->socket);
  }
  free(cnx->errorText);
  free(cnx->peerBlock);
  free(cnx->host);
  Util_Zero(cnx->token, sizeof(cnx->token));
  free(cnx);
}

SOCKET Cnx_TakeSocket(CnxConnection *cnx, bool take) {
  SOCKET socket = cnx->socket;
  if (take) {
    cnx->socket = INVALID_SOCKET;
  }
  return socket;
}

bool Cnx_GetPeerBlock(const CnxConnection *cnx, SSLVerifyParam *out) {
  if (cnx->peerBlock == nullptr) {
    return false;
  }
  if (out != nullptr) {
    *out = *cnx->peerBlock;
  }
  return true;
}

uint32_t Cnx_GetError(const CnxConnection *cnx, char **outText) {
  if (cnx == nullptr) {
    if (outText != nullptr) {
      *outText = Util_MustStrdup("NULL connection handle");
    }
    return CNX_ERR_NO_SOCKET;
  }
  if (cnx->errorCode != CNX_OK && outText != nullptr) {
    *outText = cnx->errorText != nullptr ? Util_MustStrdup(cnx->errorText) : nullptr;
  }
  return cnx->errorCode;
}

/* The daemon dialogue: greeting, TLS upgrade, login and the connect command of each kind. */
#include "connect/cnx.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "connect/cnxInt.h"
#include "connect/cnxScramble.h"
#include "log/log.h"
#include "misc/base64.h"
#include "misc/util.h"
#include "public/verify.h"
#include "ssl/sslVerify.h"
#include "string/str.h"
#include "user/random.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char kGreetingPrefix[] = "220 Orbalt Authentication Daemon Version ";
constexpr uint32_t kMaxMinorVersion = 10;
constexpr char kDisplayProtocolKey[] = "DisplayProtocols:";
constexpr size_t kThumbprintRandomBytes = 12;

CnxScrambleFunc gScrambleFunc = nullptr;

/* The XPAS key setting; never logged. */
std::mutex gScrambleLock;
char gScrambleText[CNX_SCRAMBLE_KEY_SIZE + 1] = {};
uint8_t gScrambleConstant = kCnxScrambleDefaultConstant;
bool gScrambleSet = false;  // false: the defaults

/* The reply code of a line: digits after optional white space and sign, then ' ' or '-'. */
bool CnxParseCode(const char *line, int32_t *code, char *separator) {
  const char *p = line;
  while (*p == ' ' || *p == '\t') {
    p++;
  }
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    p++;
  }
  if (*p < '0' || *p > '9') {
    return false;
  }
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) {
      return false;
    }
    p++;
  }
  if (*p != ' ' && *p != '-') {
    return false;
  }
  *code = static_cast<int32_t>(negative ? -value : value);
  *separator = *p;
  return true;
}

uint32_t CnxDisplayProtocols(const char *text) {
  const char *key = strstr(text, kDisplayProtocolKey);
  if (key == nullptr) {
    return 1;
  }
  const char *start = key + strlen(kDisplayProtocolKey);
  size_t length = strcspn(start, " ,\n");
  uint32_t protocols = 0;
  if (Str_BoundedFind(start, "IPC", length) != nullptr) {
    protocols |= 1;
  }
  if (Str_BoundedFind(start, "VNC", length) != nullptr) {
    protocols |= 2;
  }
  return protocols != 0 ? protocols : 1;
}

/* Capabilities named by a greeting or banner. */
void CnxRecordCapabilities(CnxConnection *cnx, const char *text) {
  cnx->tlsOffered = strstr(text, "SSL") != nullptr;
  cnx->argvSupported = strstr(text, "KVRARGS supported") != nullptr;
  cnx->displayProtocols = CnxDisplayProtocols(text);
  cnx->soap = strstr(text, "ServerDaemonProtocol:SOAP") != nullptr;
}

bool CnxServiceEncrypted(const char *service) {
  static const char *const kPlainServices[] = {"kvr-plexa", "zela-nfc", "ha-nfc"};
  for (const char *plain : kPlainServices) {
    if (service != nullptr && strcmp(service, plain) == 0) {
      return false;
    }
  }
  return true;
}

/*
 * The block the daemon's certificate is checked with: a copy of the caller's (or a zeroed one)
 * naming the daemon's host, also behind a proxy. The caller's block is never written, so a later
 * connect with it starts from what the caller gave.
 */
void CnxPrepareVerifyBlock(const CnxParams *params, SSLVerifyParam *verify) {
  if (params->verifyParams != nullptr) {
    *verify = *params->verifyParams;
  } else {
    *verify = SSLVerifyParam{};
  }
  Str_FormatTruncated(verify->hostName, sizeof(verify->hostName), "%s",
                      params->host != nullptr ? params->host : "");
}

bool CnxAuthdConnect(CnxParams *params, CnxConnection *cnx) {
  if (params->transport == CNX_TRANSPORT_PIPE) {
    CnxSetError(cnx, CNX_ERR_SOCKET, "The local pipe transport is not supported");
    LogInfo("%s: Returning false because CnxAuthdConnectPipe failed\n", __func__);
    return false;
  }
  if (params->transport != CNX_TRANSPORT_TCP) {
    NOT_IMPLEMENTED();
  }
  if (params->connectKind == CNX_CONNECT_AUTOMATION ||
      params->connectKind == CNX_CONNECT_START_SERVICE) {
    // Both are served only over the local pipe.
    CnxSetError(cnx, CNX_ERR_SOCKET, "Connect kind %u needs the local pipe, which is not supported",
                params->connectKind);
    return false;
  }
  SSLVerifyParam verify;
  CnxPrepareVerifyBlock(params, &verify);
  uint32_t port = params->tunnelPort != 0 ? params->tunnelPort : params->port;
  if (CnxUseProxyForHost(params, params->host)) {
    if (!CnxAuthdConnectProxy(params, cnx, port)) {
      LogInfo("%s: Returning false because CnxAuthdConnectProxy failed\n", __func__);
      return false;
    }
  } else {
    if (params->userName == nullptr && params->connectKind != CNX_CONNECT_GREETING_ONLY &&
        params->authKind != CNX_AUTH_SESSION_ID) {
      CnxSetError(cnx, CNX_ERR_ARGUMENT, "Must specify username and password");
      LogInfo("%s: Returning false because CnxAuthdConnectTCP failed\n", __func__);
      return false;
    }
    if (!CnxOpenTCPSocket(cnx, params, params->host, port)) {
      LogInfo("%s: Returning false because CnxAuthdConnectTCP failed\n", __func__);
      return false;
    }
  }
  if (params->connectKind == 3) {
    return true;
  }
  CnxAllocSSLSocket(cnx);
  if (params->tunnelPort != 0) {
    // The tunnel end is the daemon's host: it is held to the caller's block like the daemon.
    if (!CnxStartTls(cnx, &verify, params->verifyParams != nullptr)) {
      return false;
    }
    if (!CnxSendCommand(cnx, "CONNECT %s:%d HTTP/1.1%s", CnxAuthorityHost(params).c_str(),
                        static_cast<int32_t>(params->port), "\r\n")) {
      return false;
    }
    CnxAllocSSLSocket(cnx);
  }
  char greeting[CNX_LINE_SIZE];
  if (CnxAuthdProtoReadResponse(cnx, greeting, sizeof(greeting), params->timeoutMs) == 0) {
    LogInfo("%s: Returning false because CnxAuthdProtoReadResponse2 failed\n", __func__);
    return false;
  }
  if (!CnxAuthdCheckAuthdVersion(cnx, greeting)) {
    LogInfo("%s: Returning false because CnxAuthdCheckAuthdVersion failed\n", __func__);
    CnxCloseSockets(cnx);
    return false;
  }
  if (strstr(greeting, "SSL") != nullptr) {
    cnx->tlsOffered = 1;
    if (!CnxStartTls(cnx, &verify, true)) {
      return false;
    }
  } else if (params->verifyParams != nullptr) {
    LogInfo(
        "%s: Returning false because SSL verification requested and target authd does not "
        "support SSL\n",
        __func__);
    CnxCloseWithError(cnx, CNX_ERR_VERSION, "SSL required");
    return false;
  }
  CnxRecordCapabilities(cnx, greeting);
  return true;
}

bool CnxConnectAuthd(CnxParams *params, CnxConnection *cnx) {
  const CnxProxySetting &proxy = CnxGetProxySetting();
  if (params->transport == CNX_TRANSPORT_TCP && proxy.host[0] != '\0' && proxy.port != 0) {
    params->useProxy = 1;
    CnxReplace(&params->proxyHost, proxy.host);
    params->proxyPort = proxy.port;
    CnxReplace(&params->noProxyList, "");
  }
  if (!CnxAuthdConnect(params, cnx)) {
    LogInfo("%s: Returning false because CnxAuthdConnect failed\n", __func__);
    return false;
  }
  uint32_t kind = params->connectKind;
  if (kind != CNX_CONNECT_GREETING_ONLY) {
    if (!CnxAuthdProtoAuthenticate(params, cnx)) {
      LogInfo("%s: Returning false because CnxAuthdProtoAuthenticate failed\n", __func__);
      return false;
    }
    if (!CnxAuthdProtoConnect(params, cnx)) {
      LogInfo("%s: Returning false because CnxAuthdProtoConnect failed\n", __func__);
      return false;
    }
  }
  // Hand-over: the dialogue's TLS ends without an alert (quiet shutdown) and the bare socket goes
  // to the caller; the dialogue read no byte past its last line. An early TCP time-out never takes
  // effect on this platform, so there is none to restore.
  CnxReleaseSocketObject(cnx);
  cnx->earlyTcpTimeoutSet = 0;
  cnx->socket = cnx->workingSocket;
  cnx->workingSocket = INVALID_SOCKET;
  return true;
}

/* Reads one reply after the greeting; 0 on failure with the error set. */
int32_t CnxReadReply(CnxParams *params, CnxConnection *cnx, char *reply) {
  return CnxAuthdProtoReadResponse(cnx, reply, CNX_LINE_SIZE, params->replyTimeoutMs);
}

/* Appends `text` with space, CR, LF and '%' as '%' and two upper-case hex digits; false when
 * it does not fit. */
bool CnxAppendEscaped(std::string_view text, char *line, size_t size, size_t *used) {
  static const char kHex[] = "0123456789ABCDEF";
  for (char ch : text) {
    bool escape = ch == ' ' || ch == '\r' || ch == '\n' || ch == '%';
    size_t need = escape ? 3 : 1;
    if (*used + need >= size) {
      return false;
    }
    if (escape) {
      line[(*used)++] = '%';
      line[(*used)++] = kHex[static_cast<uint8_t>(ch) >> 4];
      line[(*used)++] = kHex[static_cast<uint8_t>(ch) & 0xf];
    } else {
      line[(*used)++] = ch;
    }
  }
  line[*used] = '\0';
  return true;
}

bool CnxAppendRaw(std::string_view text, char *line, size_t size, size_t *used) {
  if (*used + text.size() >= size) {
    return false;
  }
  memcpy(line + *used, text.data(), text.size());
  *used += text.size();
  line[*used] = '\0';
  return true;
}

/* A reply with the code and separator of each line removed. */
std::string CnxReplyWithoutCodes(const char *reply) {
  std::string result;
  std::string_view rest(reply);
  while (true) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    result.append(line.size() > 4 ? line.substr(4) : std::string_view());
    if (end == std::string_view::npos) {
      return result;
    }
    result.push_back('\n');
    rest.remove_prefix(end + 1);
  }
}

bool CnxConnectVm(CnxParams *params, CnxConnection *cnx, bool encrypted) {
  if (!CnxAuthdProtoSecureConnect(params, cnx, encrypted)) {
    return false;
  }
  const char *config = params->configPath != nullptr ? params->configPath : "";
  const char *argument = params->service != nullptr ? params->service : "";
  char idText[24] = "";
  if (params->connectionId != 0) {
    Str_FormatTruncated(idText, sizeof(idText), ",id:%u", params->connectionId);
  }
  bool sent;
  if (params->start && cnx->argvSupported) {
    const char *word = params->debug        ? "CONNECT_DEBUG_ARGV "
                       : params->statistics ? "CONNECT_STATS_ARGV "
                                            : "CONNECT_ARGV ";
    // The whole line must go out: the command writer would cut a longer one.
    char line[CNX_COMMAND_SIZE];
    size_t used = 0;
    bool fits = CnxAppendRaw(word, line, sizeof(line), &used);
    for (int32_t i = 0; fits && i < params->extraArgCount; i++) {
      fits = CnxAppendRaw(params->extraArgs[i], line, sizeof(line), &used) &&
             CnxAppendRaw(" ", line, sizeof(line), &used);
    }
    fits = fits && CnxAppendEscaped(config, line, sizeof(line), &used) &&
           CnxAppendRaw(" ", line, sizeof(line), &used) &&
           CnxAppendEscaped(std::string(argument) + idText, line, sizeof(line), &used) &&
           CnxAppendRaw(" ", line, sizeof(line), &used);
    if (!fits) {
      CnxSetError(cnx, CNX_ERR_ARGUMENT, nullptr);
      return false;
    }
    sent = CnxSendCommand(cnx, "%s", line);
  } else {
    sent = CnxSendCommand(cnx, "%s%s %s%s", params->start ? "CONNECT " : "CONNECT_NOSTART ", config,
                          argument, idText);
  }
  if (!sent) {
    return false;
  }
  char reply[CNX_LINE_SIZE];
  int32_t code = CnxReadReply(params, cnx, reply);
  if (code == 0) {
    return false;
  }
  if (code == 200 && CnxStartsWith(reply, "200 Connect ")) {
    return true;
  }
  std::string text = CnxReplyWithoutCodes(reply);
  switch (code) {
    case 550:
      CnxSetError(cnx, CNX_ERR_LOGIN, "%s", text.c_str());
      break;
    case 551:
      CnxSetError(cnx, CNX_ERR_REPLY_9, "%s", text.c_str());
      break;
    case 552:
      CnxSetError(cnx, CNX_ERR_REPLY_552, "Check to see if it is running in a Local Console.");
      break;
    case 553:
      CnxSetError(cnx, CNX_ERR_REPLY_9, "Virtual machine config file does not exist.");
      break;
    case 513:
      CnxSetError(cnx, CNX_ERR_REPLY_513, "%s", text.c_str());
      break;
    default:
      CnxSetError(cnx, CNX_ERR_UNEXPECTED, "%s", text.c_str());
      break;
  }
  return false;
}

}  // namespace

/* Leading decimal digits; false when there are none. */
bool CnxParseUnsigned(const char **text, uint32_t *value) {
  const char *p = *text;
  if (*p < '0' || *p > '9') {
    return false;
  }
  uint64_t v = 0;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > UINT32_MAX) {
      return false;
    }
    p++;
  }
  *value = static_cast<uint32_t>(v);
  *text = p;
  return true;
}

bool CnxStartsWith(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

bool Cnx_Connect(CnxParams *params, CnxConnection *cnx) {
  cnx->writeTimeoutMs = params->replyTimeoutMs;
  if (!CnxConnectAuthd(params, cnx)) {
    CnxCloseSockets(cnx);
    LogInfo("%s: Returning false because CnxConnectAuthd failed\n", __func__);
    if (cnx->errorText != nullptr) {
      LogInfo("%s: Error message: %s\n", __func__, cnx->errorText);
    }
    return false;
  }
  if (params->transport == CNX_TRANSPORT_TCP) {
    CnxReplace(&cnx->host, params->host);
  }
  return true;
}

int32_t CnxAuthdProtoReadResponse(CnxConnection *cnx, char *buffer, size_t size,
                                  uint32_t timeoutMs) {
  if (!CnxHasSocket(cnx)) {
    CnxSetError(cnx, CNX_ERR_NO_SOCKET, nullptr);
    return 0;
  }
  VERIFY(size > 0);
  buffer[0] = '\0';
  size_t used = 0;
  bool full = false;
  bool first = true;
  int32_t code = 0;
  char line[CNX_LINE_SIZE];
  for (;;) {
    if (!CnxReadLine(cnx, line, sizeof(line), timeoutMs)) {
      buffer[0] = '\0';
      return 0;
    }
    size_t length = strlen(line);
    bool more;
    if (length < 4) {
      CnxCloseWithError(cnx, CNX_ERR_MALFORMED, "Badly formed response from orbalt-authd: '%s'",
                        line);
      buffer[0] = '\0';
      return 0;
    }
    if (!first && strncmp(line, "    ", 4) == 0) {
      more = true;
    } else {
      int32_t lineCode;
      char separator;
      // Code 0 is this function's failure: a reply carrying it would fail with no error set.
      if (!CnxParseCode(line, &lineCode, &separator) || (first && lineCode == 0)) {
        CnxCloseWithError(cnx, CNX_ERR_MALFORMED, "Badly formed response from orbalt-authd: '%s'",
                          line);
        buffer[0] = '\0';
        return 0;
      }
      if (first) {
        code = lineCode;
      } else if (lineCode != code) {
        CnxCloseWithError(cnx, CNX_ERR_MALFORMED,
                          "Error code mismatch in multi-line orbalt-authd response. First line "
                          "error code %d, next line %d.",
                          code, lineCode);
        buffer[0] = '\0';
        return 0;
      }
      more = separator == '-';
    }
    first = false;
    size_t need = length + (more ? 1 : 0);
    if (!full && used + need < size) {
      memcpy(buffer + used, line, length);
      used += length;
      if (more) {
        buffer[used++] = '\n';
      }
      buffer[used] = '\0';
    } else if (!full) {
      full = true;
      LogWarning("Buffer full, discarding the rest of the data\n");
      LogWarning("buffer: %s\n", buffer);
      LogWarning("discarded: %s\n", line);
    } else {
      LogWarning("discarded: %s\n", line);
    }
    if (!more) {
      buffer[used] = '\0';
      return code;
    }
  }
}

bool CnxAuthdCheckAuthdVersion(CnxConnection *cnx, const char *text) {
  const char *version = strstr(text, "Version ");
  const char *shown = version != nullptr ? version + strlen("Version ") : "";
  uint32_t major = 0;
  uint32_t minor = 0;
  bool parsed = false;
  if (version != nullptr) {
    const char *p = shown;
    parsed = CnxParseUnsigned(&p, &major) && *p++ == '.' && CnxParseUnsigned(&p, &minor);
  }
  if (parsed && CnxStartsWith(text, kGreetingPrefix) && major == 1 && minor <= kMaxMinorVersion) {
    CnxClearError(cnx);
    return true;
  }
  CnxSetError(cnx, CNX_ERR_VERSION,
              "orbalt-authd version (%s) does not match that of client (%u.%u)", shown, 1u,
              kMaxMinorVersion);
  return false;
}

bool CnxAuthdProtoSecureConnect(CnxParams *params, CnxConnection *cnx, bool encrypted) {
  if (params->bannerUnsupported) {
    LogInfo("%s: BANNER check skipped.\n", __func__);
    return true;
  }
  char reply[CNX_LINE_SIZE];
  if (!CnxSendCommand(cnx, "BANNER ")) {
    return false;
  }
  int32_t code = CnxReadReply(params, cnx, reply);
  if (code == 0) {
    return false;
  }
  if (code != 220) {
    LogInfo("%s: Target authd does not support BANNER (%d).\n", __func__, code);
    params->bannerUnsupported = 1;
    if (code == 500 || code == 530) {
      return true;
    }
    CnxSetError(cnx, CNX_ERR_UNEXPECTED, "%s", reply);
    return false;
  }
  if (!CnxAuthdCheckAuthdVersion(cnx, reply)) {
    LogInfo("%s: Returning false because CnxAuthdCheckAuthdVersion failed\n", __func__);
    CnxCloseSockets(cnx);
    return false;
  }
  CnxRecordCapabilities(cnx, reply);
  if (strstr(reply, "SSL") == nullptr) {
    LogInfo("%s: Unencrypted connection, skipping thumbprint exchange.\n", __func__);
    return true;
  }
  if (params->connectKind != CNX_CONNECT_VM) {
    if (strstr(reply, "NFCSSL supported") == nullptr) {
      LogInfo("%s: NFC Server does not support the SSL commands\n", __func__);
      return true;
    }
    if (params->connectKind == CNX_CONNECT_GLOBAL &&
        strstr(reply, "NFCSSL supported/t") == nullptr) {
      LogInfo("%s: NFC Server does not support the THUMBPRINT with morrowd\n", __func__);
      return true;
    }
  }
  free(params->thumbprintToken);
  params->thumbprintToken = nullptr;
  if (encrypted) {
    uint8_t bytes[kThumbprintRandomBytes];
    VERIFY(Random_Crypto(sizeof(bytes), bytes));
    char *token = nullptr;
    VERIFY(Base64_EncodeAlloc(bytes, sizeof(bytes), &token));
    Util_Zero(bytes, sizeof(bytes));
    params->thumbprintToken = token;
  } else {
    params->thumbprintToken =
        Util_MustStrdup(params->connectKind == CNX_CONNECT_VM ? "" : "PlainText");
  }
  if (!CnxSendCommand(cnx, "THUMBPRINT %s", params->thumbprintToken)) {
    return false;
  }
  code = CnxReadReply(params, cnx, reply);
  if (code == 0) {
    return false;
  }
  if (code != 200) {
    LogInfo("%s: Failed to retrieve server thumbprint (%d).\n", __func__, code);
    CnxSetError(cnx, CNX_ERR_UNEXPECTED, "%s", reply);
    return false;
  }
  free(cnx->peerBlock);
  cnx->peerBlock = static_cast<SSLVerifyParam *>(calloc(1, sizeof(SSLVerifyParam)));
  VERIFY(cnx->peerBlock != nullptr);
  // The thumbprint the daemon vouches for is also the expected one of the service's handshake,
  // so the block can judge that handshake as it is.
  const char *thumbprint = strlen(reply) > 4 ? reply + 4 : "";
  Str_FormatTruncated(cnx->peerBlock->peerThumbprint, sizeof(cnx->peerBlock->peerThumbprint), "%s",
                      thumbprint);
  Str_FormatTruncated(cnx->peerBlock->expectedThumbprint, SSL_THUMBPRINT_SIZE, "%s", thumbprint);
  return true;
}

bool CnxAuthdProtoAuthenticate(CnxParams *params, CnxConnection *cnx) {
  char reply[CNX_LINE_SIZE];
  switch (params->authKind) {
    case CNX_AUTH_USER_PASSWORD: {
      const char *password = params->password != nullptr ? params->password : "";
      char *prepared = nullptr;
      if (params->scramblePassword) {
        prepared = (gScrambleFunc != nullptr ? gScrambleFunc : CnxScramblePassword)(password);
        if (prepared == nullptr) {
          params->scramblePassword = 0;
        }
      }
      if (prepared == nullptr) {
        prepared = Util_MustStrdup(password);
      }
      bool ok = false;
      int32_t code = 0;
      if (CnxSendCommand(cnx, "USER %s", params->userName != nullptr ? params->userName : "")) {
        code = CnxReadReply(params, cnx, reply);
        if (code == 331) {
          code = CnxSendCommand(cnx, params->scramblePassword ? "XPAS %s" : "PASS %s", prepared)
                     ? CnxReadReply(params, cnx, reply)
                     : 0;
        }
      }
      if (code == 230) {
        ok = true;
      } else if (code == 530) {
        CnxSetError(cnx, CNX_ERR_LOGIN, "Login (username/password) incorrect");
      } else if (code != 0) {
        CnxSetError(cnx, CNX_ERR_UNEXPECTED, "%s", reply);
      }
      Util_ZeroFreeString(prepared);
      return ok;
    }
    case CNX_AUTH_TOKEN_KEY: {
      if (!CnxSendCommand(cnx, "TOKENKEY %.32s", cnx->token)) {
        return false;
      }
      int32_t code = CnxReadReply(params, cnx, reply);
      if (code == 230) {
        return true;
      }
      if (code != 0) {
        CnxSetError(cnx, CNX_ERR_UNEXPECTED, "%s", reply);
      }
      return false;
    }
    case CNX_AUTH_SESSION_ID:
      return true;
    default:
      NOT_REACHED();
  }
}

bool CnxAuthdProtoConnect(CnxParams *params, CnxConnection *cnx) {
  char reply[CNX_LINE_SIZE];
  const char *service = params->service != nullptr ? params->service : "";
  bool encrypted = CnxServiceEncrypted(params->service);
  int32_t code;
  switch (params->connectKind) {
    case CNX_CONNECT_GLOBAL:
    case CNX_CONNECT_ZELA: {
      bool global = params->connectKind == CNX_CONNECT_GLOBAL;
      if ((global || encrypted) && !CnxAuthdProtoSecureConnect(params, cnx, encrypted)) {
        return false;
      }
      if (!CnxSendCommand(cnx, global ? "GLOBAL %s" : "CONNECT_ZELA %s", service)) {
        return false;
      }
      code = CnxReadReply(params, cnx, reply);
      if (code == 0) {
        return false;
      }
      if (code == 200 && CnxStartsWith(reply, "200 Connect ")) {
        return true;
      }
      if (code == 550) {
        CnxSetError(cnx, CNX_ERR_LOGIN, "%s", reply);
      } else if (!global && code == 500) {
        CnxSetError(cnx, CNX_ERR_VERSION, "%s", reply);
      } else {
        CnxSetError(cnx, CNX_ERR_UNEXPECTED, "%s", reply);
      }
      return false;
    }
    case CNX_CONNECT_SESSION_PROXY:
      if (params->sessionId != nullptr && !CnxSendCommand(cnx, "SESSION %s", params->sessionId)) {
        return false;
      }
      if (!CnxAuthdProtoSecureConnect(params, cnx, encrypted)) {
        return false;
      }
      if (!CnxSendCommand(cnx, "PROXY %s", service)) {
        return false;
      }
      code = CnxReadReply(params, cnx, reply);
      if (code == 0) {
        return false;
      }
      if (code == 200) {
        return true;
      }
      CnxSetError(cnx, CNX_ERR_UNEXPECTED, "%s", reply);
      return false;
    case CNX_CONNECT_VM:
      return CnxConnectVm(params, cnx, encrypted);
    case CNX_CONNECT_GREETING_ONLY:
    case CNX_CONNECT_AUTOMATION:
    case CNX_CONNECT_START_SERVICE:
      return true;
    default:
      NOT_REACHED();
  }
}

char *CnxScramblePassword(const char *password) {
  size_t length = strlen(password);
  size_t padded = (length + 2) / 3 * 3;
  uint8_t *buffer = static_cast<uint8_t *>(calloc(padded + 1, 1));
  if (buffer == nullptr) {
    return nullptr;
  }
  memcpy(buffer, password, length);
  uint8_t key[CNX_SCRAMBLE_KEY_SIZE];
  {
    std::lock_guard<std::mutex> guard(gScrambleLock);
    CnxScrambleBuildKey(gScrambleSet ? gScrambleText : kCnxScrambleDefaultText,
                        gScrambleSet ? gScrambleConstant : kCnxScrambleDefaultConstant, key);
  }
  for (size_t i = 0; i < padded; i++) {
    buffer[i] ^= key[i % CNX_SCRAMBLE_KEY_SIZE];
  }
  Util_Zero(key, sizeof(key));
  char *text = nullptr;
  if (!Base64_EncodeAlloc(buffer, padded, &text)) {
    text = nullptr;
  }
  Util_Zero(buffer, padded);
  free(buffer);
  return text;
}

bool Cnx_SetScrambleKey(const char *text, uint8_t constant) {
  if (text != nullptr && strlen(text) != CNX_SCRAMBLE_KEY_SIZE) {
    return false;
  }
  std::lock_guard<std::mutex> guard(gScrambleLock);
  Util_Zero(gScrambleText, sizeof(gScrambleText));
  gScrambleSet = text != nullptr;
  gScrambleConstant = text != nullptr ? constant : kCnxScrambleDefaultConstant;
  if (text != nullptr) {
    memcpy(gScrambleText, text, CNX_SCRAMBLE_KEY_SIZE);
  }
  return true;
}

void Cnx_SetScrambleFuncForTest(CnxScrambleFunc func) {
  gScrambleFunc = func;
}

/*
 * The host's copy of a network disk through an NFC session opened with a ticket token.
 */
#include "host/nfcDiskCopy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "heskSdkClient/rpcConnection.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcSession.h"
#include "ssl/sslBinding.h"
#include "ssl/sslIdDb.h"
#include "ssl/sslVerify.h"
#include "win32/win32Socket.h"
#include "win32/winCrtPoison.h"

namespace QelKestorHost {

namespace {

/* The disk library's read-only open. */
constexpr uint32_t kOpenReadOnly = 0x4;

bool StartsWithNoCase(const std::string &text, const std::string &prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) ==
                  std::tolower(static_cast<unsigned char>(b));
         });
}

bool Refuse(std::string *why, const std::string &text) {
  *why = text;
  return false;
}

/* A port in strict decimal, 1 to 65535. */
bool ParsePort(const std::string &text, uint32_t *port) {
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  uint32_t value = 0;
  for (char c : text) {
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  *port = value;
  return value >= 1 && value <= 65535;
}

/* The text with every copy of the secret replaced. */
std::string WithoutSecret(std::string text, const std::string &secret) {
  constexpr std::string_view kHidden = "<hidden>";
  for (size_t at = secret.empty() ? std::string::npos : text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kHidden.size())) {
    text.replace(at, secret.size(), kHidden);
  }
  return text;
}

/* The session and its daemon connection, closed when the copy ends whichever way. */
class Session {
 public:
  Session() = default;
  ~Session() {
    if (session_ != nullptr) {
      if (diskOpen_) {
        uint32_t detail = 0;
        NfcFssrvr_Close(session_, &detail);
      }
      Nfc_CloseAuthdConnection(session_, connection_);
    }
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  NfcSession **SessionOut() { return &session_; }
  CnxConnection **ConnectionOut() { return &connection_; }
  NfcSession *Get() const { return session_; }
  void SetDiskOpen(bool isOpen) { diskOpen_ = isOpen; }

  /* The text of a failed operation: the code's, the session's last error when it has one. */
  std::string Failure(const std::string &step, NfcErr code, uint32_t detail) const {
    std::string text = step + " failed: " + NfcErr_Text(code, detail);
    char last[NFC_ERROR_TEXT_SIZE] = {};
    if (NfcGetSessionError(session_, last, sizeof last) != NFC_SUCCESS && last[0] != '\0') {
      text.append(" (").append(last).append(")");
    }
    return text;
  }

 private:
  NfcSession *session_ = nullptr;
  CnxConnection *connection_ = nullptr;
  bool diskOpen_ = false;
};

/* The thumbprint the table holds for the host, "" without one. */
std::string ExpectedThumbprint(const std::string &host) {
  SSLId *id = SSLIdDb_Lookup(SSLIdDb_GetMemoryDb(), HeskSdkClient::GetThumbprintKey(host).c_str(),
                             SSLID_TYPE_SHA1);
  if (id == nullptr) {
    return "";
  }
  std::string text = SSLId_ToString(id);
  SSLId_Free(id);
  return text;
}

}  // namespace

bool ParseNfcDiskToken(const std::string &token, NfcDiskToken *parts, std::string *why) {
  static const char *const kServices[] = {"zela-nfc", "zela-nfcssl", "ha-nfc", "ha-nfcssl"};
  NfcDiskToken out;
  for (const char *service : kServices) {
    if (StartsWithNoCase(token, std::string(service) + "://")) {
      out.service = service;
      break;
    }
  }
  if (out.service.empty()) {
    return Refuse(why, "not an NFC ticket token");
  }
  out.haService = out.service.starts_with("ha-");
  out.useTls = out.service.ends_with("ssl");
  std::string rest = token.substr(out.service.size() + 3);
  size_t at = rest.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == rest.size()) {
    return Refuse(why, "the token names no disk path and host");
  }
  out.path = rest.substr(0, at);
  std::string endpoint = rest.substr(at + 1);
  size_t colon;
  if (endpoint.front() == '[') {
    size_t close = endpoint.find(']');
    if (close == std::string::npos || close + 1 >= endpoint.size() || endpoint[close + 1] != ':') {
      return Refuse(why, "the token's bracketed host is malformed");
    }
    out.host = endpoint.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = endpoint.find(':');
    if (colon == std::string::npos) {
      return Refuse(why, "the token names no port");
    }
    out.host = endpoint.substr(0, colon);
  }
  size_t bang = endpoint.find('!', colon);
  if (out.host.empty() || bang == std::string::npos || bang + 1 == endpoint.size()) {
    return Refuse(why, "the token names no host or no session id");
  }
  if (!ParsePort(endpoint.substr(colon + 1, bang - colon - 1), &out.port)) {
    return Refuse(why, "the token's port is not a TCP port");
  }
  out.sessionId = endpoint.substr(bang + 1);
  *parts = std::move(out);
  return true;
}

bool RegisterHostThumbprint(const std::string &host, const std::string &thumbprint) {
  SSLId *id = SSLId_FromString(SSLID_TYPE_SHA1, thumbprint.c_str());
  if (id == nullptr) {
    return false;
  }
  SSLIdDb_Add(SSLIdDb_GetMemoryDb(), HeskSdkClient::GetThumbprintKey(host).c_str(), id);
  SSLId_Free(id);
  return true;
}

bool CopyNfcDisk(const NfcDiskToken &token, const std::string &localFile, uint32_t pieceSize,
                 const CopyProgress &progress, NfcDiskCopy *copy, std::string *why) {
  if (pieceSize == 0) {
    return Refuse(why, "no piece size");
  }
  const std::string thumbprint = ExpectedThumbprint(token.host);
  if (thumbprint.empty()) {
    return Refuse(why, "no thumbprint is registered for host " + token.host);
  }
  // The host's own start-up of the socket and TLS libraries, once per process.
  static const bool socketsReady = [] {
    WSADATA data;
    return WSAStartup(0x0202, &data) == 0;
  }();
  if (!socketsReady) {
    return Refuse(why, "the socket library did not start");
  }
  SSL_InitLibrary(nullptr, nullptr, false);
  SSLVerifyParam verify;
  SSL_InitVerifyParam(&verify, token.host.c_str(), thumbprint.c_str());

  Session session;
  char *errorText = nullptr;
  if (!Nfc_BindAndEstablishAuthdCnx(token.host.c_str(), &verify, nullptr, token.sessionId.c_str(),
                                    token.haService, token.port, token.useTls, session.SessionOut(),
                                    session.ConnectionOut(), &errorText)) {
    std::string text = errorText != nullptr ? errorText : "no reason given";
    free(errorText);
    // The daemon's replies are the peer's text: keep the session id out of what is printed.
    return Refuse(why, "the NFC session to " + token.host + ":" + std::to_string(token.port) +
                           " was refused: " + WithoutSecret(text, token.sessionId));
  }

  NfcDiskGeometry geometry{};
  uint32_t detail = 0;
  NfcErr err =
      NfcFssrvr_OpenDisk(session.Get(), token.path.c_str(), kOpenReadOnly, &geometry, &detail);
  if (err != NFC_SUCCESS) {
    return Refuse(why, session.Failure("Opening the disk", err, detail));
  }
  session.SetDiskOpen(true);

  std::ofstream out(localFile, std::ios::binary | std::ios::trunc);
  if (!out) {
    return Refuse(why, "cannot create " + localFile);
  }
  std::vector<char> buffer(pieceSize);
  for (uint64_t done = 0; done < geometry.capacity;) {
    uint32_t length =
        static_cast<uint32_t>(std::min<uint64_t>(pieceSize, geometry.capacity - done));
    err = NfcFssrvr_IO(session.Get(), false, done, length, buffer.data(), &detail);
    if (err != NFC_SUCCESS) {
      return Refuse(why,
                    session.Failure("Reading the disk at " + std::to_string(done), err, detail));
    }
    if (!out.write(buffer.data(), length)) {
      return Refuse(why, "cannot write " + localFile);
    }
    done += length;
    if (progress) {
      progress(done, geometry.capacity);
    }
  }
  out.close();
  if (!out) {
    return Refuse(why, "cannot write " + localFile);
  }
  session.SetDiskOpen(false);
  err = NfcFssrvr_Close(session.Get(), &detail);
  if (err != NFC_SUCCESS) {
    return Refuse(why, session.Failure("Closing the disk", err, detail));
  }
  copy->capacity = geometry.capacity;
  copy->sha256 = FileSha256(localFile);
  return true;
}

std::string FileSha256(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "";
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
    return "";
  }
  std::vector<char> buffer(1 << 20);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(in.gcount())) != 1) {
      return "";
    }
  }
  if (!in.eof()) {
    return "";
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    return "";
  }
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; i++) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace QelKestorHost

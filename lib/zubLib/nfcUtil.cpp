/*
 * NFC tickets from the management server's NFC service, the disk token built from one, and NFC
 * sessions opened with a ticket to read a disk's database.
 */
#include "zubLib/nfcUtil.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "heskSdkClient/heskSdkException.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcSession.h"
#include "qiv/qiv.h"
#include "ssl/sslVerify.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::NfcUtil {

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using Oskan::DataObject;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;
using Tandrel::Service::kLogInfo;
using Tandrel::Service::kLogWarning;

constexpr const char *kSourcePath = "lib/zubLib/nfcUtil";

#define NFCUTIL_VERIFY(cond)                              \
  do {                                                    \
    if (!(cond)) {                                        \
      Tandrel::PanicVerify(#cond, kSourcePath, __LINE__); \
    }                                                     \
  } while (0)

/* An optional text field of the ticket; empty when unset. */
std::string OptionalText(const DataObject &ticket, const char *field) {
  const Value &value = ticket.Get(field);
  return value.GetKind() == Value::Kind::kString ? value.AsString() : std::string();
}

/* The ticket's port, or kDefaultNfcPort when it names none; a port no TCP peer can have throws. */
int64_t TicketPort(const DataObject &ticket, bool *given) {
  const Value &value = ticket.Get("port");
  *given = value.GetKind() == Value::Kind::kInt;
  int64_t port = *given ? value.AsInt() : kDefaultNfcPort;
  // Cut to the 16 bits of a TCP port (in the token the NBD client parses, or in the connect), a
  // larger one would name another port.
  if (port <= 0 || port > 65535) {
    throw HeskSdkException("Got NFC ticket with an invalid port " + std::to_string(port) + ".");
  }
  return port;
}

/* The host name to resolve: an IPv6 literal without the brackets of its URL form. */
std::string ConnectHost(const std::string &host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

/* The text with every copy of the secret replaced, for texts that may end up in a log. */
std::string WithoutSecret(std::string text, const std::string &secret) {
  if (secret.empty()) {
    return text;
  }
  constexpr std::string_view kHidden = "<hidden>";
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kHidden.size())) {
    text.replace(at, secret.size(), kHidden);
  }
  return text;
}

/* Closes the disk and frees the key list whichever way the read of the database ends. */
class OpenDisk {
 public:
  explicit OpenDisk(NfcSession *session) : session_(session) {}
  ~OpenDisk() {
    NfcFssrvr_FreeDDBList(&keys_);
    uint32_t detail = 0;
    NfcFssrvr_Close(session_, &detail);
  }
  OpenDisk(const OpenDisk &) = delete;
  OpenDisk &operator=(const OpenDisk &) = delete;

  NfcDDBList &Keys() { return keys_; }

 private:
  NfcSession *const session_;
  NfcDDBList keys_{};
};

/* The NFC service of the connection's server, as a stub on the connection's adapter. */
Ref<Qiv::NfcService> GetNfcService(const Ref<RpcConnection> &conn) {
  Ref<MoRef> ref = conn->GetServiceInstance()->RetrieveContent()->GetMoRef("nfcService");
  Ref<Qiv::NfcService> nfc =
      Oskan::NarrowStub<Qiv::NfcService>(ref->GetType().CreateStub(ref, conn->GetStubAdapter()));
  NFCUTIL_VERIFY(nfc != 0);
  return nfc;
}

}  // namespace

void BuildNfcDiskToken(const std::string &defaultHost, bool useTls, const std::string &diskPath,
                       const Ref<DataObject> &ticket, std::string &token) {
  NFCUTIL_VERIFY(ticket != 0);
  const std::string &service = ticket->GetString("service");
  std::string scheme;
  if (service == "zela-nfc") {
    scheme = useTls ? "zela-nfcssl" : "zela-nfc";
  } else if (service == "nfc") {
    scheme = useTls ? "ha-nfcssl" : "ha-nfc";
  } else {
    throw HeskSdkException("Cannot establish NFC connection. Unknown service type: " + service);
  }
  std::string host = OptionalText(*ticket, "host");
  if (host.empty()) {
    host = defaultHost;
  }
  if (host.empty()) {
    throw HeskSdkException("Got NFC ticket without a host name and no default host name known.");
  }
  if (host.find('[') == std::string::npos && std::count(host.begin(), host.end(), ':') >= 2) {
    host = "[" + host + "]";
  }
  bool given = false;
  int64_t port = TicketPort(*ticket, &given);
  token = scheme;
  token.append("://").append(diskPath).append("@").append(host).append(":");
  token.append(std::to_string(port)).append("!").append(ticket->GetString("sessionId"));
}

void GetVmFileTicket(const Ref<RpcConnection> &conn, const Ref<MoRef> &vmMoRef, int32_t diskKey,
                     bool vmLevel, Ref<DataObject> &ticket) {
  NFCUTIL_VERIFY(conn != 0);
  NFCUTIL_VERIFY(vmMoRef != 0);
  if (vmLevel) {
    GetVmTicket(conn, vmMoRef, ticket);
    return;
  }
  ticket = GetNfcService(conn)->GetVmFileTicket(vmMoRef, diskKey, std::nullopt);
}

void GetVmTicket(const Ref<RpcConnection> &conn, const Ref<MoRef> &vmMoRef,
                 Ref<DataObject> &ticket) {
  NFCUTIL_VERIFY(conn != 0);
  NFCUTIL_VERIFY(vmMoRef != 0);
  ticket = GetNfcService(conn)->GetVmTicket(vmMoRef, std::nullopt);
}

void ConnectWithTicket(const Ref<DataObject> &ticket, const std::string &defaultHost, bool tlsOnly,
                       NfcSession **session, CnxConnection **connection) {
  NFCUTIL_VERIFY(ticket != 0);
  *session = nullptr;
  *connection = nullptr;
  Ref<Tandrel::Service::Logger> logger = Tandrel::Service::GetApp()->GetDefaultLogger();
  std::string host = OptionalText(*ticket, "host");
  if (host.empty()) {
    host = defaultHost;
  }
  if (host.empty()) {
    throw HeskSdkException(
        "Received an NFC ticket without a host name and no host name associated with the "
        "current connection.");
  }
  bool given = false;
  int64_t port = TicketPort(*ticket, &given);
  if (!given) {
    LogInternal(logger, kLogWarning,
                "NFC ticket did not specify a port to establish an NFC connection to host %1. If "
                "this ticket was granted by an Quarl host, make sure the orbalt-authd service is "
                "listed in /etc/services. Look for a line reading \"orbalt-authd 902/tcp\" in "
                "/etc/services.",
                host);
    LogInternal(logger, kLogWarning, "Falling back to default port #%1", port);
  }
  const std::string &service = ticket->GetString("service");
  LogInternal(logger, kLogInfo, "Establishing NFC connection to host %1 on port %2, service %3",
              host, port, service);
  bool haService = false;
  if (service == "nfc") {
    haService = true;
  } else if (service != "zela-nfc") {
    throw HeskSdkException("Cannot establish NFC connection. Unknown service type: " + service);
  }

  const std::string connectHost = ConnectHost(host);
  const std::string thumbprint = OptionalText(*ticket, "sslThumbprint");
  const std::string &sessionId = ticket->GetString("sessionId");
  char *errorText = nullptr;
  bool connected = false;
  for (bool useTls : {true, false}) {
    if (!useTls && tlsOnly) {
      break;
    }
    // Each attempt gets a block of its own: a failed handshake leaves its findings in the block.
    SSLVerifyParam verify;
    SSL_InitVerifyParam(&verify, connectHost.c_str(), thumbprint.c_str());
    free(errorText);
    errorText = nullptr;
    connected = Nfc_BindAndEstablishAuthdCnx(
        connectHost.c_str(), &verify, nullptr, sessionId.c_str(), haService,
        static_cast<uint32_t>(port), useTls, session, connection, &errorText);
    if (connected) {
      break;
    }
  }
  std::string why = errorText != nullptr ? errorText : "";
  free(errorText);
  if (!connected) {
    // The text comes from the daemon's replies; the session id stays out of it all the same.
    throw HeskSdkException("Could not connect to Quarl host " + host + ": " +
                           WithoutSecret(why, sessionId));
  }
}

void GetDiskDatabase(const std::string &diskPath, NfcSession *session,
                     std::map<std::string, std::string> &ddb) {
  constexpr uint32_t kMetadataOpenFlags = 7;
  NfcDiskGeometry geometry{};
  uint32_t detail = 0;
  if (NfcFssrvr_OpenDisk(session, diskPath.c_str(), kMetadataOpenFlags, &geometry, &detail) !=
      NFC_SUCCESS) {
    throw HeskSdkException("Could not open disk for metadata retrieval.");
  }
  // Open from here on, also when the reply carried an error detail.
  OpenDisk disk(session);
  if (detail != 0) {
    throw HeskSdkException("Could not open disk for metadata retrieval.");
  }
  if (NfcFssrvr_DDBEnum(session, &disk.Keys()) != NFC_SUCCESS) {
    throw HeskSdkException("Failed to get disk database using NFC.");
  }
  for (int32_t i = 0; i < disk.Keys().count; i++) {
    char *value = nullptr;
    detail = 0;
    NfcErr err = NfcFssrvr_DDBGet(session, disk.Keys().keys[i], &value, &detail);
    std::unique_ptr<char, decltype(&free)> held(value, free);
    if (err != NFC_SUCCESS || detail != 0) {
      throw HeskSdkException("Failed to get disk database using NFC.");
    }
    // A key listed without a value still names an entry of the database.
    ddb[disk.Keys().keys[i]] = value != nullptr ? value : "";
  }
}

void OpenMetadataSession(const Ref<RpcConnection> &conn, const Ref<MoRef> &vmMoRef,
                         const std::string &diskPath, bool tlsOnly,
                         std::map<std::string, std::string> &ddb) {
  NFCUTIL_VERIFY(conn != 0);
  NFCUTIL_VERIFY(vmMoRef != 0);
  Ref<DataObject> ticket;
  GetVmTicket(conn, vmMoRef, ticket);
  NfcSession *session = nullptr;
  CnxConnection *connection = nullptr;
  ConnectWithTicket(ticket, conn->GetHost(), tlsOnly, &session, &connection);
  ticket.Reset();
  LogInternal(conn->GetLogger(), kLogInfo, "Established NFC session for metadata access.");
  try {
    GetDiskDatabase(diskPath, session, ddb);
  } catch (...) {
    Nfc_CloseAuthdConnection(session, connection);
    throw;
  }
  Nfc_CloseAuthdConnection(session, connection);
}

}  // namespace ZubLib::NfcUtil

/*
 * NFC tickets from the management server's NFC service and the disk token built from one.
 */
#include "zubLib/nfcUtil.h"

#include <algorithm>
#include <string>

#include "heskSdkClient/heskSdkException.h"
#include "qiv/qiv.h"
#include "win32/winCrtPoison.h"

namespace ZubLib::NfcUtil {

namespace {

using HeskSdkClient::HeskSdkException;
using HeskSdkClient::RpcConnection;
using Oskan::DataObject;
using Oskan::MoRef;
using Oskan::Value;
using Tandrel::Ref;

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
  int64_t port = kDefaultNfcPort;
  const Value &ticketPort = ticket->Get("port");
  if (ticketPort.GetKind() == Value::Kind::kInt) {
    port = ticketPort.AsInt();
  }
  // The token is parsed again by the NBD client; a port it cannot hold would name another one.
  if (port <= 0 || port > 65535) {
    throw HeskSdkException("Got NFC ticket with an invalid port " + std::to_string(port) + ".");
  }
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

}  // namespace ZubLib::NfcUtil

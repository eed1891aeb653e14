/*
 * NFC tickets and the network disk token. The management server's NFC service grants access to a
 * virtual machine's files as a ticket (a Qiv "NfcTicket" data object: host, port, TLS thumbprint,
 * service, and a one-time session id for the host's authentication daemon); the token built from
 * it is the connection text the host disk library hands to its NBD client.
 *
 * A ticket's session id is a secret: it lives only in the ticket and the token, never in a log
 * line (tokens are logged masked). Failures throw HeskSdkClient::HeskSdkException.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "oskan/oskan.h"
#include "tandrel/tandrel.h"

struct CnxConnection;
struct NfcSession;

namespace ZubLib::NfcUtil {

/* The port of a host's authentication daemon when the ticket names none. */
inline constexpr int32_t kDefaultNfcPort = 902;

/*
 * service "://" diskPath "@" host ":" port "!" sessionId. The service is "zela-nfc[ssl]" for a
 * ticket of service "zela-nfc", "ha-nfc[ssl]" for "nfc"; the host is the ticket's or else
 * `defaultHost`, bracketed when it is an IPv6 address; the port the ticket's or else 902.
 */
void BuildNfcDiskToken(const std::string &defaultHost, bool useTls, const std::string &diskPath,
                       const Tandrel::Ref<Oskan::DataObject> &ticket, std::string &token);

/* With `vmLevel` a ticket for the machine (as GetVmTicket); otherwise for the disk `diskKey`. */
void GetVmFileTicket(const Tandrel::Ref<HeskSdkClient::RpcConnection> &conn,
                     const Tandrel::Ref<Oskan::MoRef> &vm, int32_t diskKey, bool vmLevel,
                     Tandrel::Ref<Oskan::DataObject> &ticket);
void GetVmTicket(const Tandrel::Ref<HeskSdkClient::RpcConnection> &conn,
                 const Tandrel::Ref<Oskan::MoRef> &vm, Tandrel::Ref<Oskan::DataObject> &ticket);

/*
 * An NFC session through the host's authentication daemon with the ticket's session id: TLS
 * first (the ticket's thumbprint pins the host), and once more in clear unless `tlsOnly`. The
 * caller closes both with Nfc_CloseAuthdConnection.
 */
void ConnectWithTicket(const Tandrel::Ref<Oskan::DataObject> &ticket,
                       const std::string &defaultHost, bool tlsOnly, NfcSession **session,
                       CnxConnection **connection);
/* Every key of the disk's database and its value (a key listed without a value maps to ""). */
void GetDiskDatabase(const std::string &diskPath, NfcSession *session,
                     std::map<std::string, std::string> &ddb);
/* A machine ticket, a session, the disk database of `diskPath`, and the session closed again. */
void OpenMetadataSession(const Tandrel::Ref<HeskSdkClient::RpcConnection> &conn,
                         const Tandrel::Ref<Oskan::MoRef> &vm, const std::string &diskPath,
                         bool tlsOnly, std::map<std::string, std::string> &ddb);

}  // namespace ZubLib::NfcUtil

/*
 * NFC tickets from the simulated server's NFC service, the network disk token, and NFC sessions
 * opened with a ticket against the simulated hypervisor host.
 */
#include "zubLib/nfcUtil.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "mountTestSupport.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcMessage.h"
#include "nfclib/nfcSession.h"
#include "support/logLines.h"

namespace {

using HeskSdkClient::HeskSdkException;
using Oskan::DataObject;
using Tandrel::MakeRef;
using Tandrel::Ref;
using ZubLib::NfcUtil::BuildNfcDiskToken;

// The disk path for tests that call the token builder directly. It appears verbatim, with its
// space and brackets, in the expected tokens.
constexpr const char *kDisk = "[ds] vm/vm.sprx";

// Builds a ticket by hand, so a test can combine field values freely. An unset host or port stays
// unset in the object, which lets the cases tell a missing host from an empty one.
Ref<DataObject> Ticket(const std::string &service, const std::optional<std::string> &host,
                       const std::optional<int32_t> &port, const std::string &sessionId) {
  // The types are initialised before the lookup by name because the next line dereferences the
  // lookup's result without a check.
  Qiv::InitTypes();
  Ref<DataObject> ticket = MakeRef<DataObject>(*Oskan::FindType("NfcTicket"));
  if (host) {
    ticket->Set("host", *host);
  }
  if (port) {
    ticket->Set("port", *port);
  }
  ticket->Set("service", service);
  ticket->Set("sessionId", sessionId);
  return ticket;
}

TEST(NfcDiskToken, ServiceHostAndPortFollowTheTicket) {
  struct Case {
    const char *what;
    const char *service;
    std::optional<std::string> host;
    std::optional<int32_t> port;
    const char *defaultHost;
    bool tls;
    const char *token;
  };
  // A bare IPv6 address needs brackets, or its colons would run into the port separator.
  // "2001:db8::5" is therefore wrapped, "[2001:db8::5]" is not wrapped twice, and "host1:77" with
  // its single colon passes through and still gets ":902" appended. The default host goes through
  // the same bracketing, and 65535 is the largest port accepted; the next test refuses 65536.
  const Case kCases[] = {
      {"IPv6 host bracketed, default port, TLS", "nfc", "2001:db8::5", std::nullopt, "mgmt", true,
       "ha-nfcssl://[ds] vm/vm.sprx@[2001:db8::5]:902!s1"},
      {"host's own service in clear", "nfc", "host1", 903, "mgmt", false,
       "ha-nfc://[ds] vm/vm.sprx@host1:903!s1"},
      {"agent's service", "zela-nfc", "host1", std::nullopt, "mgmt", false,
       "zela-nfc://[ds] vm/vm.sprx@host1:902!s1"},
      {"agent's service over TLS", "zela-nfc", "host1", 9020, "mgmt", true,
       "zela-nfcssl://[ds] vm/vm.sprx@host1:9020!s1"},
      {"bracketed host kept", "nfc", "[2001:db8::5]", 902, "", false,
       "ha-nfc://[ds] vm/vm.sprx@[2001:db8::5]:902!s1"},
      {"a single colon is no IPv6 address", "nfc", "host1:77", std::nullopt, "", false,
       "ha-nfc://[ds] vm/vm.sprx@host1:77:902!s1"},
      {"no host: the default", "nfc", std::nullopt, std::nullopt, "mgmt1", false,
       "ha-nfc://[ds] vm/vm.sprx@mgmt1:902!s1"},
      {"empty host: the default", "nfc", "", std::nullopt, "mgmt1", false,
       "ha-nfc://[ds] vm/vm.sprx@mgmt1:902!s1"},
      {"an IPv6 default is bracketed too", "nfc", std::nullopt, std::nullopt, "fe80::1", true,
       "ha-nfcssl://[ds] vm/vm.sprx@[fe80::1]:902!s1"},
      {"the ticket's host wins", "nfc", "host2", std::nullopt, "mgmt1", false,
       "ha-nfc://[ds] vm/vm.sprx@host2:902!s1"},
      {"highest port", "nfc", "host1", 65535, "", false, "ha-nfc://[ds] vm/vm.sprx@host1:65535!s1"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    // Starting from a non-empty string shows that the builder replaces the output instead of
    // appending to it.
    std::string token = "stale";
    BuildNfcDiskToken(c.defaultHost, c.tls, kDisk, Ticket(c.service, c.host, c.port, "s1"), token);
    EXPECT_EQ(token, c.token);
  }
}

// Each case spoils one input and expects the full message, which names the offending service or
// port. The service is compared with case, so "NFC" is as unknown as "other". Port 0 counts as
// invalid, not as a request for the default: only an unset port becomes 902.
TEST(NfcDiskToken, UnknownServiceMissingHostAndBadPortsThrow) {
  struct Case {
    const char *what;
    const char *service;
    std::optional<std::string> host;
    std::optional<int32_t> port;
    const char *defaultHost;
    const char *text;
  };
  const Case kCases[] = {
      {"unknown service", "other", "host1", std::nullopt, "mgmt",
       "Cannot establish NFC connection. Unknown service type: other"},
      {"service in another case", "NFC", "host1", std::nullopt, "mgmt",
       "Cannot establish NFC connection. Unknown service type: NFC"},
      {"no host anywhere", "nfc", std::nullopt, std::nullopt, "",
       "Got NFC ticket without a host name and no default host name known."},
      {"port zero", "nfc", "host1", 0, "", "Got NFC ticket with an invalid port 0."},
      {"negative port", "nfc", "host1", -902, "", "Got NFC ticket with an invalid port -902."},
      {"port beyond 16 bits", "nfc", "host1", 65536, "",
       "Got NFC ticket with an invalid port 65536."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    std::string token = "stale";
    try {
      BuildNfcDiskToken(c.defaultHost, true, kDisk, Ticket(c.service, c.host, c.port, "s1"), token);
      // Reached only if the builder returned normally; without it the missing exception itself
      // would not be reported.
      ADD_FAILURE() << "no exception";
    } catch (const HeskSdkException &e) {
      EXPECT_EQ(e.GetMessage(), c.text);
    }
    // A refused ticket must leave the caller's string as it was, so no half-built token can be
    // picked up after the exception.
    EXPECT_EQ(token, "stale");
  }
}

class NfcTicketTest : public BackupServerTest {
 protected:
  void SetUp() override {
    // The base set-up must run first because the login uses the server it starts. The login also
    // resets the server's recorded calls, so the call counts checked below start after it.
    BackupServerTest::SetUp();
    LogIn();
  }
};

// Compares what the helper returns with what the server recorded as issued, for both ticket kinds.
// The machine's ticket is reachable in two ways, through the flag of the file-ticket helper and
// through its own helper.
TEST_F(NfcTicketTest, FileAndMachineTicketsComeFromTheNfcService) {
  struct Case {
    const char *what;
    bool vmLevel;
    const char *method;
    // Both cases pass disk key 2001, but a machine ticket is recorded with -1: with the VM-level
    // flag set the disk key is ignored.
    int32_t recordedKey;
  };
  const Case kCases[] = {
      {"a disk's ticket", false, "GetVmFileTicket", 2001},
      {"the machine's ticket through the VM-level flag", true, "GetVmTicket", -1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Ref<DataObject> ticket;
    ZubLib::NfcUtil::GetVmFileTicket(session_, VmRef(), 2001, c.vmLevel, ticket);
    ASSERT_TRUE(ticket);
    EXPECT_STREQ(ticket->GetType().GetName(), "NfcTicket");
    std::vector<Testbed::IssuedNfcTicket> issued = server_->GetIssuedTickets();
    ASSERT_FALSE(issued.empty());
    EXPECT_EQ(issued.back().method, c.method);
    EXPECT_EQ(issued.back().vmId, kVmId);
    EXPECT_EQ(issued.back().diskKey, c.recordedKey);
    // The matching session id proves that the ticket handed back is the one just issued.
    EXPECT_EQ(ticket->GetString("sessionId"), issued.back().sessionId);
    std::string token;
    // The default host is a marker that must not show up in the token, since this ticket already
    // names 127.0.0.1.
    BuildNfcDiskToken("unused", false, "[ds1] gamma/data-000002.sprx", ticket, token);
    EXPECT_EQ(token,
              "ha-nfc://[ds1] gamma/data-000002.sprx@127.0.0.1:902!" + issued.back().sessionId);
  }
  Ref<DataObject> ticket;
  ZubLib::NfcUtil::GetVmTicket(session_, VmRef(), ticket);
  EXPECT_EQ(server_->GetIssuedTickets().back().method, "GetVmTicket");
  // The loop asks once for each kind and the direct call adds one machine ticket, hence 1 and 2. A
  // helper that called the wrong method, or asked twice, would upset these counts.
  EXPECT_EQ(server_->GetCallCount("GetVmFileTicket"), 1);
  EXPECT_EQ(server_->GetCallCount("GetVmTicket"), 2);
}

TEST_F(NfcTicketTest, TicketFieldsTravelIntoTheToken) {
  // Gives the server's tickets no host, a port other than 902 and the agent's service, so that
  // none of the token's parts can come from the usual defaults by accident.
  server_->SetNfcTicketSettings({"", 9021, "aa:bb:cc", "zela-nfc"});
  Ref<DataObject> ticket;
  ZubLib::NfcUtil::GetVmFileTicket(session_, VmRef(), 2000, false, ticket);
  // An empty host in the settings arrives as an unset field, which is what makes the builder turn
  // to the default host below.
  EXPECT_EQ(ticket->Get("host").IsSet(), false);
  EXPECT_EQ(ticket->GetInt("port"), 9021);
  EXPECT_EQ(ticket->GetString("sslThumbprint"), "aa:bb:cc");
  std::string token;
  // The session's own host stands in for the missing one and appears as 127.0.0.1. The thumbprint
  // is carried by the ticket alone; the expected token has no place for it.
  BuildNfcDiskToken(session_->GetHost(), true, "[ds1] gamma/gamma.sprx", ticket, token);
  EXPECT_EQ(token, "zela-nfcssl://[ds1] gamma/gamma.sprx@127.0.0.1:9021!" +
                       server_->GetIssuedTickets().back().sessionId);
}

TEST_F(NfcTicketTest, ServerRefusalsPassOnAsFaults) {
  // The injected fault answers the first request only. The second case depends on that: its key
  // 1234 must reach the server's own check and come back as InvalidArgument, so the order of the
  // cases matters.
  server_->InjectFault("GetVmFileTicket", "NoPermission",
                       "Permission to perform this "
                       "operation was denied.");
  struct Case {
    const char *what;
    int32_t diskKey;
    const char *fault;
  };
  const Case kCases[] = {
      {"injected", 2000, "NoPermission"},
      {"a key no disk has", 1234, "InvalidArgument"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Ref<DataObject> ticket;
    try {
      ZubLib::NfcUtil::GetVmFileTicket(session_, VmRef(), c.diskKey, false, ticket);
      ADD_FAILURE() << "no fault";
    } catch (const Oskan::MethodFaultException &e) {
      EXPECT_STREQ(e.GetFault()->GetType().GetName(), c.fault);
    }
    // After a fault the output reference is still null, so a caller cannot mistake a refusal for a
    // ticket.
    EXPECT_FALSE(ticket);
  }
  EXPECT_TRUE(server_->GetIssuedTickets().empty());
}

// Null arguments are programming errors here: they end the process with a VERIFY message instead
// of throwing. EXPECT_DEATH runs each statement in a child process, so the session and the ticket
// reference of this test are untouched and can be used again in the next check.
TEST_F(NfcTicketTest, MissingConnectionMachineOrTicketStops) {
  Ref<DataObject> ticket;
  EXPECT_DEATH(ZubLib::NfcUtil::GetVmFileTicket(nullptr, VmRef(), 2000, false, ticket),
               "VERIFY lib/zubLib/nfcUtil:");
  EXPECT_DEATH(ZubLib::NfcUtil::GetVmTicket(session_, nullptr, ticket),
               "VERIFY lib/zubLib/nfcUtil:");
  EXPECT_DEATH(
      {
        NfcSession *session = nullptr;
        CnxConnection *connection = nullptr;
        ZubLib::NfcUtil::ConnectWithTicket(nullptr, "h", false, &session, &connection);
      },
      "VERIFY lib/zubLib/nfcUtil:");
  std::map<std::string, std::string> ddb;
  EXPECT_DEATH(ZubLib::NfcUtil::OpenMetadataSession(nullptr, VmRef(), "[ds1] a.sprx", false, ddb),
               "VERIFY lib/zubLib/nfcUtil:");
  EXPECT_DEATH(ZubLib::NfcUtil::OpenMetadataSession(session_, nullptr, "[ds1] a.sprx", false, ddb),
               "VERIFY lib/zubLib/nfcUtil:");
}

/* ---- Sessions opened with a ticket, against the simulated host ---- */

constexpr const char *kDisk1 = "[ds1] gamma/gamma.sprx";

/* The NFC library's own lines too, at its most detailed level. */
class NfcTicketSessionTest : public NfcHostServerTest {
 protected:
  void SetUp() override {
    // The host and the login come first; raising the level afterwards limits the detailed library
    // output to the test itself.
    NfcHostServerTest::SetUp();
    LogLines_Attach();
    // The call returns the level it replaces. It is kept because the level outlives the fixture
    // and would otherwise carry over into later tests.
    savedNfcLevel_ = NfcSetLogLevel(4);
  }
  void TearDown() override {
    NfcSetLogLevel(savedNfcLevel_);
    NfcHostServerTest::TearDown();
  }

  /* A machine ticket of the server, naming the host. */
  Ref<DataObject> MachineTicket() {
    Ref<DataObject> ticket;
    ZubLib::NfcUtil::GetVmTicket(session_, VmRef(), ticket);
    return ticket;
  }

  /* No line of the runtime or of the NFC library holds the text. */
  bool NowhereLogged(const std::string &secret) {
    // The library and the runtime log through separate recorders, so a secret counts as unlogged
    // only when both are free of it.
    return !LogLines_Mention(secret) && NeverLogged(secret);
  }

  int32_t savedNfcLevel_ = 0;
};

// Runs the four combinations of a working or failing first attempt with TLS required or optional.
// When the first connection is dropped and plain text is allowed, the second connection asks for
// "nfc"; when TLS is required there is no second connection at all.
TEST_F(NfcTicketSessionTest, TlsComesFirstAndPlainTextOnlyWhenTlsIsNotRequired) {
  struct Case {
    const char *what;
    bool tlsRefused;  // the daemon drops the first connection in its greeting
    bool tlsOnly;
    const char *service;  // the service the daemon hands the session to; null: no session
  };
  const Case kCases[] = {
      {"TLS", false, false, "PROXY nfcssl"},
      {"TLS required", false, true, "PROXY nfcssl"},
      {"TLS fails, plain text allowed", true, false, "PROXY nfc"},
      {"TLS fails and is required", true, true, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    Ref<DataObject> ticket = MachineTicket();
    const std::string sessionId = ticket->GetString("sessionId");
    // Must stay directly before the connection attempt: it empties the list of calls examined
    // below and arms the drop for the very next connection.
    ResetDaemon(c.tlsRefused);
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    if (c.service == nullptr) {
      std::string text = ThrownText([&] {
        ZubLib::NfcUtil::ConnectWithTicket(ticket, "unused", c.tlsOnly, &session, &connection);
      });
      EXPECT_TRUE(text.starts_with("Could not connect to Quarl host 127.0.0.1: ")) << text;
      EXPECT_EQ(session, nullptr);
      // No second attempt: the daemon never got a command, and the ticket is still unused.
      EXPECT_TRUE(host_->GetDaemon().GetCalls().empty());
      EXPECT_TRUE(server_->ConsumeNfcTicket(sessionId));
    } else {
      ZubLib::NfcUtil::ConnectWithTicket(ticket, "unused", c.tlsOnly, &session, &connection);
      ASSERT_NE(session, nullptr);
      // Comparing the whole list also rules out extra attempts. In the fallback case the dropped
      // connection leaves no PROXY line, because it ended before any command was sent.
      EXPECT_EQ(DaemonCalls("PROXY "), std::vector<std::string>{c.service});
      EXPECT_EQ(DaemonCalls("SESSION "), std::vector<std::string>{"SESSION " + sessionId});
      Nfc_CloseAuthdConnection(session, connection);
      // The host notices the close in its own time, so this polls instead of checking once.
      EXPECT_TRUE(AllSessionsClosed());
      // The host took the ticket's session id: it is good for one session.
      EXPECT_FALSE(server_->ConsumeNfcTicket(sessionId));
    }
    // The session id is what admits a client to the host, so it must not reach a log on the
    // successful or the failing path.
    EXPECT_TRUE(NowhereLogged(sessionId));
  }
}

TEST_F(NfcTicketSessionTest, TicketsWithoutHostWithAnUnknownServiceOrABadPortAreRefused) {
  struct Case {
    const char *what;
    const char *service;
    std::optional<std::string> host;
    std::optional<int32_t> port;  // the daemon's when unset
    const char *defaultHost;
    std::string text;
  };
  // Adding 65536 leaves the low 16 bits unchanged: with a daemon port of 9020 the ticket says
  // 74556, which truncates to 9020. A missing range check would then connect successfully instead
  // of being refused.
  const int32_t wrapped = 65536 + host_->GetDaemonPort();
  // "ha-nfc" is a scheme of the disk token and not a service name of a ticket, so it is refused
  // like any other unknown word. The text for a missing host differs from the one the token
  // builder uses.
  const Case kCases[] = {
      {"no host anywhere", "nfc", std::nullopt, std::nullopt, "",
       "Received an NFC ticket without a host name and no host name associated with the current "
       "connection."},
      {"unknown service", "other", "127.0.0.1", std::nullopt, "",
       "Cannot establish NFC connection. Unknown service type: other"},
      {"unknown service, default host", "ha-nfc", std::nullopt, std::nullopt, "127.0.0.1",
       "Cannot establish NFC connection. Unknown service type: ha-nfc"},
      // Cut to 16 bits it would be the daemon's port.
      {"a port beyond 16 bits", "nfc", "127.0.0.1", wrapped, "",
       "Got NFC ticket with an invalid port " + std::to_string(wrapped) + "."},
      {"a negative port", "nfc", "127.0.0.1", -1, "", "Got NFC ticket with an invalid port -1."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    EXPECT_EQ(ThrownText([&] {
                ZubLib::NfcUtil::ConnectWithTicket(
                    Ticket(c.service, c.host, c.port.value_or(host_->GetDaemonPort()), "s1"),
                    c.defaultHost, false, &session, &connection);
              }),
              c.text);
    EXPECT_EQ(session, nullptr);
  }
  // Checked once for all cases together: the tickets were turned down before the daemon handed
  // over a connection.
  EXPECT_EQ(host_->GetDaemon().GetHandOvers(), 0);
}

TEST_F(NfcTicketSessionTest, ATicketWithoutAPortFallsBackTo902AndSaysSo) {
  const std::string portLine =
      "8|NFC ticket did not specify a port to establish an NFC connection to host 127.0.0.1. If "
      "this ticket was granted by an Quarl host, make sure the orbalt-authd service is listed in "
      "/etc/services. Look for a line reading \"orbalt-authd 902/tcp\" in /etc/services.";
  struct Case {
    std::optional<int32_t> port;
    bool fallback;
    std::string establishing;
  };
  // The fallback lines stay in the log: the ticket with a port goes first.
  const Case kCases[] = {
      {host_->GetDaemonPort(), false,
       "16|Establishing NFC connection to host 127.0.0.1 on port " +
           std::to_string(host_->GetDaemonPort()) + ", service nfc"},
      {std::nullopt, true,
       "16|Establishing NFC connection to host 127.0.0.1 on port 902, service nfc"},
  };

  // TLS is required in both runs, so each makes a single attempt. The log lines are checked
  // although the connection fails, which shows they are written before its outcome is known.
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.establishing);
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    // A session id the daemon does not know: the connection fails either way.
    std::string text = ThrownText([&] {
      ZubLib::NfcUtil::ConnectWithTicket(Ticket("nfc", "127.0.0.1", c.port, "not-a-session"),
                                         "unused", true, &session, &connection);
    });
    EXPECT_TRUE(text.starts_with("Could not connect to Quarl host 127.0.0.1: ")) << text;
    // Comparing with the flag checks absence as well as presence: a ticket that names its port
    // must not produce the fallback warnings.
    EXPECT_EQ(Logged("Default", portLine), c.fallback);
    EXPECT_EQ(Logged("Default", "8|Falling back to default port #902"), c.fallback);
    EXPECT_TRUE(Logged("Default", c.establishing));
    EXPECT_TRUE(NowhereLogged("not-a-session"));
  }
}

// Follows the whole path: a machine ticket is fetched, a session opened, the disk's database read
// key by key, and disk and session closed. The values include spaces, a dash and an empty string,
// which must all survive the transfer.
TEST_F(NfcTicketSessionTest, TheDiskDatabaseComesOverAMetadataSessionThatIsClosedAgain) {
  CreateDisk(kDisk1, {{"adapterType", "lsilogic"},
                      {"geometry.cylinders", "1024"},
                      {"uuid", "60 00 C2 91 0a 1b 2c 3d-4e 5f 60 71 82 93 a4 b5"},
                      {"empty", ""}});
  // The stale entry uses a key the disk has too, so the comparison shows that an existing value is
  // overwritten.
  std::map<std::string, std::string> ddb = {{"adapterType", "stale"}};
  ZubLib::NfcUtil::OpenMetadataSession(session_, VmRef(), kDisk1, false, ddb);
  const std::map<std::string, std::string> expected = {
      {"adapterType", "lsilogic"},
      {"geometry.cylinders", "1024"},
      {"uuid", "60 00 C2 91 0a 1b 2c 3d-4e 5f 60 71 82 93 a4 b5"},
      {"empty", ""}};
  EXPECT_EQ(ddb, expected);
  EXPECT_TRUE(Logged("transport", "16|Established NFC session for metadata access."));
  // A machine ticket, used up by the host.
  std::vector<Testbed::IssuedNfcTicket> issued = server_->GetIssuedTickets();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(issued[0].method, "GetVmTicket");
  EXPECT_FALSE(server_->ConsumeNfcTicket(issued[0].sessionId));
  // Waiting here also makes the next step reliable: the list of received messages is read only
  // after the session has ended, so its last entry is final.
  EXPECT_TRUE(AllSessionsClosed());
  std::vector<uint32_t> types = host_->GetNfcService().GetReceivedTypes();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), NFC_MSG_SESSION_END);
  // One request for each of the four keys, the one with the empty value included, and a single
  // close for the one disk opened.
  EXPECT_EQ(std::count(types.begin(), types.end(), NFC_MSG_DDB_GET), 4);
  EXPECT_EQ(std::count(types.begin(), types.end(), NFC_MSG_CLOSE), 1);
}

// The loop uses a session the test opened itself, to tell failures of the open from failures of
// the read by their texts. The last part repeats the missing disk through the call that owns its
// session, where closing is that call's duty.
TEST_F(NfcTicketSessionTest, FailuresOfTheMetadataSessionCloseItFirst) {
  CreateDisk(kDisk1, {{"adapterType", "lsilogic"}});
  struct Case {
    const char *what;
    std::string disk;
    std::optional<Testbed::NfcServiceFault> fault;
    const char *text;
  };
  const Case kCases[] = {
      {"no such disk", "[ds1] gamma/none.sprx", std::nullopt,
       "Could not open disk for metadata retrieval."},
      {"the open refused with an unknown error kind", kDisk1,
       Testbed::NfcServiceFault::UnknownErrorKind, "Could not open disk for metadata retrieval."},
      {"the key list announced far too long", kDisk1, Testbed::NfcServiceFault::OversizedLength,
       "Failed to get disk database using NFC."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    // Each case needs a new ticket and session, as a ticket admits one session and a fault may
    // leave the old one unusable.
    ZubLib::NfcUtil::ConnectWithTicket(MachineTicket(), "unused", true, &session, &connection);
    ASSERT_NE(session, nullptr);
    if (c.fault) {
      // Injected after connecting, so that the fault strikes the disk request and not the set-up
      // of the session.
      host_->GetNfcService().InjectFault(*c.fault);
    }
    std::map<std::string, std::string> ddb;
    EXPECT_EQ(ThrownText([&] { ZubLib::NfcUtil::GetDiskDatabase(c.disk, session, ddb); }), c.text);
    // The database reader leaves the session to its caller even when it throws, so the test closes
    // it here.
    Nfc_CloseAuthdConnection(session, connection);
    EXPECT_TRUE(AllSessionsClosed());
  }
  // The same failure through the metadata session, which closes its session before it passes on.
  host_->GetNfcService().ClearReceivedTypes();
  std::map<std::string, std::string> ddb;
  EXPECT_EQ(ThrownText([&] {
              ZubLib::NfcUtil::OpenMetadataSession(session_, VmRef(), "[ds1] gamma/none.sprx", true,
                                                   ddb);
            }),
            "Could not open disk for metadata retrieval.");
  EXPECT_TRUE(AllSessionsClosed());
  std::vector<uint32_t> types = host_->GetNfcService().GetReceivedTypes();
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), NFC_MSG_SESSION_END);
}

}  // namespace

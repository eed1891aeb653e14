/* NFC tickets from the simulated server's NFC service and the network disk token. */
#include "zubLib/nfcUtil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "heskSdkClient/heskSdkException.h"
#include "mountTestSupport.h"

namespace {

using HeskSdkClient::HeskSdkException;
using Oskan::DataObject;
using Tandrel::MakeRef;
using Tandrel::Ref;
using ZubLib::NfcUtil::BuildNfcDiskToken;

constexpr const char *kDisk = "[ds] vm/vm.sprx";

Ref<DataObject> Ticket(const std::string &service, const std::optional<std::string> &host,
                       const std::optional<int32_t> &port, const std::string &sessionId) {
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
    std::string token = "stale";
    BuildNfcDiskToken(c.defaultHost, c.tls, kDisk, Ticket(c.service, c.host, c.port, "s1"), token);
    EXPECT_EQ(token, c.token);
  }
}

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
      ADD_FAILURE() << "no exception";
    } catch (const HeskSdkException &e) {
      EXPECT_EQ(e.GetMessage(), c.text);
    }
    EXPECT_EQ(token, "stale");
  }
}

class NfcTicketTest : public BackupServerTest {
 protected:
  void SetUp() override {
    BackupServerTest::SetUp();
    LogIn();
  }
};

TEST_F(NfcTicketTest, FileAndMachineTicketsComeFromTheNfcService) {
  struct Case {
    const char *what;
    bool vmLevel;
    const char *method;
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
    EXPECT_EQ(ticket->GetString("sessionId"), issued.back().sessionId);
    std::string token;
    BuildNfcDiskToken("unused", false, "[ds1] gamma/data-000002.sprx", ticket, token);
    EXPECT_EQ(token,
              "ha-nfc://[ds1] gamma/data-000002.sprx@127.0.0.1:902!" + issued.back().sessionId);
  }
  Ref<DataObject> ticket;
  ZubLib::NfcUtil::GetVmTicket(session_, VmRef(), ticket);
  EXPECT_EQ(server_->GetIssuedTickets().back().method, "GetVmTicket");
  EXPECT_EQ(server_->GetCallCount("GetVmFileTicket"), 1);
  EXPECT_EQ(server_->GetCallCount("GetVmTicket"), 2);
}

TEST_F(NfcTicketTest, TicketFieldsTravelIntoTheToken) {
  server_->SetNfcTicketSettings({"", 9021, "aa:bb:cc", "zela-nfc"});
  Ref<DataObject> ticket;
  ZubLib::NfcUtil::GetVmFileTicket(session_, VmRef(), 2000, false, ticket);
  EXPECT_EQ(ticket->Get("host").IsSet(), false);
  EXPECT_EQ(ticket->GetInt("port"), 9021);
  EXPECT_EQ(ticket->GetString("sslThumbprint"), "aa:bb:cc");
  std::string token;
  BuildNfcDiskToken(session_->GetHost(), true, "[ds1] gamma/gamma.sprx", ticket, token);
  EXPECT_EQ(token, "zela-nfcssl://[ds1] gamma/gamma.sprx@127.0.0.1:9021!" +
                       server_->GetIssuedTickets().back().sessionId);
}

TEST_F(NfcTicketTest, ServerRefusalsPassOnAsFaults) {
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
    EXPECT_FALSE(ticket);
  }
  EXPECT_TRUE(server_->GetIssuedTickets().empty());
}

TEST_F(NfcTicketTest, MissingConnectionOrMachineStops) {
  Ref<DataObject> ticket;
  EXPECT_DEATH(ZubLib::NfcUtil::GetVmFileTicket(nullptr, VmRef(), 2000, false, ticket),
               "VERIFY lib/zubLib/nfcUtil:");
  EXPECT_DEATH(ZubLib::NfcUtil::GetVmTicket(session_, nullptr, ticket),
               "VERIFY lib/zubLib/nfcUtil:");
}

}  // namespace

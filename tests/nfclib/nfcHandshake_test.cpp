#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connect/cnx.h"
#include "support/nfcScriptedPeer.h"
#include "nfclib/nfcGreeting.h"
#include "nfclib/nfcSession.h"
#include "ssl/sslBinding.h"
#include "ssl/sslVerify.h"
#include "support/logLines.h"
#include "support/recordQueue.h"
#include "testbed/authDaemon.h"
#include "testbed/hostStream.h"
#include "testbed/tlsIdentity.h"

namespace {

/* The host's keep-alive setting `name` (TCP_KEEPIDLE, ...) of the session's socket. */
int KeepAliveOption(NfcSession *session, int name) {
  SOCKET socket = INVALID_SOCKET;
  EXPECT_EQ(NfcNet_GetSockFd(session, &socket), NFC_SUCCESS);
  int value = -1;
  socklen_t size = sizeof value;
  EXPECT_EQ(getsockopt(Ws_HostDescriptor(socket), IPPROTO_TCP, name, &value, &size), 0);
  return value;
}

using NfcScriptedPeer::LastErrorText;
using NfcScriptedPeer::RawMessage;

/* A 128-byte greeting field holding the text, NUL-padded. */
std::string Field(const std::string &text) {
  std::string field = text.substr(0, NFC_GREETING_SIZE);
  field.resize(NFC_GREETING_SIZE, '\0');
  return field;
}

class NfcHandshakeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    WSADATA data;
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
  }
  static void TearDownTestSuite() { WSACleanup(); }
  void SetUp() override {
    LogLines_Attach();
    NfcSetLogLevel(4);
  }
  void TearDown() override {
    NfcSessionClose(session_);
    NfcSetLogLevel(0);
  }

  NfcSession *session_ = nullptr;
};

TEST_F(NfcHandshakeTest, GreetingSettingsStartAtTheSharedDefaults) {
  NfcClientParams params;
  NfcClientParams_Init(&params);
  EXPECT_EQ(params.kind, NFC_CLIENT_KIND_TCP);
  EXPECT_EQ(params.handshakeTimeoutMs, 180000u);
  NfcClientParams_SetLocalGreetings(&params);
  EXPECT_EQ(std::string(params.greetingSend, NFC_GREETING_SIZE), Field(kNfcDefaultClientGreeting));
  EXPECT_EQ(std::string(params.greetingExpect, NFC_GREETING_SIZE),
            Field(kNfcDefaultServerGreeting));

  Nfc_SetLocalGreetings("other-client", nullptr);
  NfcClientParams_SetLocalGreetings(&params);
  EXPECT_EQ(std::string(params.greetingSend, NFC_GREETING_SIZE), Field("other-client"));
  EXPECT_EQ(std::string(params.greetingExpect, NFC_GREETING_SIZE),
            Field(kNfcDefaultServerGreeting));
  const std::string kLong(300, 's');
  Nfc_SetLocalGreetings(nullptr, kLong.c_str());
  NfcClientParams_SetLocalGreetings(&params);
  EXPECT_EQ(std::string(params.greetingExpect, NFC_GREETING_SIZE), Field(kLong.substr(0, 127)));
  Nfc_SetLocalGreetings(kNfcDefaultClientGreeting, kNfcDefaultServerGreeting);
}

TEST_F(NfcHandshakeTest, DirectConnectionGreetsAndComparesTheWholeField) {
  const std::string kFull(NFC_GREETING_SIZE, 'g');  // fills the field, no NUL
  struct Case {
    const char *name;
    std::string send;
    std::string expect;
    // The peer's reply: type and greeting field; no reply at all when `close` is set.
    uint32_t replyType;
    std::string replyField;
    bool close;
    NfcErr result;
    std::string lastError;
  };
  const std::string kSecret = kNfcDefaultServerGreeting;
  std::string sameStart = Field(kSecret);
  sameStart[100] = 'x';
  const Case kCases[] = {
      {"matching texts", kNfcDefaultClientGreeting, kSecret, NFC_MSG_HANDSHAKE, Field(kSecret),
       false, NFC_SUCCESS, ""},
      {"full-length texts", kFull, kFull, NFC_MSG_HANDSHAKE, kFull, false, NFC_SUCCESS, ""},
      {"reply of another type", kNfcDefaultClientGreeting, kSecret, NFC_MSG_ERROR, Field(kSecret),
       false, NFC_HANDSHAKE_FAILED, "The handshake failed -- Failed to receive handshake message"},
      {"equal first 13 bytes, a difference later", kNfcDefaultClientGreeting, kSecret,
       NFC_MSG_HANDSHAKE, sameStart, false, NFC_HANDSHAKE_FAILED,
       "The handshake failed -- secrets don't match"},
      {"full-length text against a shorter one", kFull, kFull.substr(0, 127), NFC_MSG_HANDSHAKE,
       kFull, false, NFC_HANDSHAKE_FAILED, "The handshake failed -- secrets don't match"},
      {"peer closes", kNfcDefaultClientGreeting, kSecret, 0, "", true, NFC_HANDSHAKE_FAILED,
       "The operation experienced a network error -- Failed to receive requested message: "
       "Unexpected EOF"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    uint16_t port = 0;
    SOCKET listener = NfcScriptedPeer::Listen(&port);
    NfcClientParams params;
    NfcClientParams_Init(&params);
    memcpy(params.greetingSend, c.send.data(), c.send.size());
    memcpy(params.greetingExpect, c.expect.data(), c.expect.size());
    params.port = port;
    strcpy(params.host, "127.0.0.1");
    RawMessage seen;
    bool peerRead = false;
    std::thread peer([&] {
      SOCKET s = Ws_accept(listener, nullptr, nullptr);
      peerRead = NfcScriptedPeer::ReadMessage(s, &seen);
      if (!c.close) {
        RawMessage reply(c.replyType);
        reply.SetText(4, c.replyField);
        NfcScriptedPeer::WriteMessage(s, reply);
      }
      if (!c.close && c.result == NFC_SUCCESS) {
        RawMessage end;
        EXPECT_TRUE(NfcScriptedPeer::ReadMessage(s, &end));  // the session end at close
        EXPECT_EQ(end.Type(), NFC_MSG_SESSION_END);
      }
      Ws_closesocket(s);
    });
    LogLines_Clear();
    ASSERT_EQ(NfcSessionAlloc(&session_), NFC_SUCCESS);
    EXPECT_EQ(NfcClientDoHandshake(&params, session_), c.result);
    EXPECT_EQ(session_->magic, NFC_SESSION_MAGIC);
    EXPECT_EQ(session_->role, NFC_ROLE_CLIENT);
    EXPECT_EQ(session_->greeted, c.result == NFC_SUCCESS ? 1 : 0);
    if (c.result != NFC_SUCCESS) {
      EXPECT_EQ(LastErrorText(session_), c.lastError);
    } else {
      // Idle 60,000 ms and 600 ms between probes, in the host's whole seconds.
      EXPECT_EQ(KeepAliveOption(session_, TCP_KEEPIDLE), 60);
      EXPECT_EQ(KeepAliveOption(session_, TCP_KEEPINTVL), 1);
    }
    NfcSessionClose(session_);
    session_ = nullptr;
    peer.join();
    Ws_closesocket(listener);
    ASSERT_TRUE(peerRead);
    EXPECT_EQ(seen.Type(), NFC_MSG_HANDSHAKE);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(seen.bytes) + 4, NFC_GREETING_SIZE),
              Field(c.send));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(seen.bytes) + 132, 132),
              std::string(132, '\0'));
    EXPECT_TRUE(LogLines_Mention("[NFC DEBUG] NfcClientDoHandshake: doing client handshake"));
    // Neither text reaches the log.
    for (const std::string &line : LogLines_All()) {
      EXPECT_EQ(line.find(c.send.substr(0, 13)), std::string::npos) << line;
      EXPECT_EQ(line.find(c.expect.substr(0, 13)), std::string::npos) << line;
    }
  }
}

TEST_F(NfcHandshakeTest, ConnectFailureIsRecordedAndReturned) {
  uint16_t closedPort = 0;
  Ws_closesocket(NfcScriptedPeer::Listen(&closedPort));
  struct Case {
    const char *name;
    const char *host;
    uint16_t port;
  };
  const Case kCases[] = {
      {"nothing listens", "127.0.0.1", closedPort},
      {"name outside the code page", "\xe4\xb8\xad\xe6\x96\x87.example", 902},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    NfcClientParams params;
    NfcClientParams_Init(&params);
    NfcClientParams_SetLocalGreetings(&params);
    params.port = c.port;
    strcpy(params.host, c.host);
    ASSERT_EQ(NfcSessionAlloc(&session_), NFC_SUCCESS);
    EXPECT_EQ(NfcClientDoHandshake(&params, session_), NFC_NETWORK_ERROR);
    EXPECT_EQ(session_->netHandle, nullptr);
    const std::string prefix =
        "The operation experienced a network error -- Connection to remote host failed: ";
    std::string text = LastErrorText(session_);
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    EXPECT_GT(text.size(), prefix.size());
    EXPECT_TRUE(LogLines_Mention("[NFC ERROR] Nfc_NewClient: Connect failed (3:"));
    NfcSessionClose(session_);
    session_ = nullptr;
  }
}

TEST_F(NfcHandshakeTest, SessionWithoutNetworkNeedsNoPeer) {
  NfcClientParams params;
  NfcClientParams_Init(&params);
  params.kind = NFC_CLIENT_KIND_NO_NETWORK;
  ASSERT_EQ(NfcSessionAlloc(&session_), NFC_SUCCESS);
  EXPECT_EQ(NfcClientDoHandshake(&params, session_), NFC_SUCCESS);
  EXPECT_EQ(session_->role, NFC_ROLE_NO_NETWORK);
  EXPECT_EQ(session_->magic, NFC_SESSION_MAGIC);
  EXPECT_EQ(session_->netHandle, nullptr);
}

TEST_F(NfcHandshakeTest, VersionExchangeAsksOnlyServersThatUnderstandIt) {
  struct Case {
    const char *name;
    // What the peer answers: nothing, the capability reply only, or a second reply as well.
    bool answersProbe;
    uint8_t understandsVersion;
    uint32_t secondType;
    uint32_t secondValue;
    std::string errorText;  // text after a type-20 reply
    NfcErr result;
    uint32_t version;
    const char *logged;
  };
  const Case kCases[] = {
      {"version reply", true, 1, NFC_MSG_VERSION, 7, "", NFC_SUCCESS, 7, nullptr},
      {"server without the version message", true, 0, 0, 0, "", NFC_SUCCESS, 0,
       "NfcRetrieveServerNfcVersion: The server does not support the version message so no "
       "detailed version info can be retrieved"},
      {"error reply to the version message", true, 1, NFC_MSG_ERROR, 0,
       std::string("no version\0", 11), NFC_SESSION_ERROR, 0,
       "[NFC ERROR] NfcRetrieveServerNfcVersion: received unexpected message 20 from server"},
      {"no capability reply", false, 0, 0, 0, "", NFC_NETWORK_ERROR, 0,
       "[NFC ERROR] NfcRetrieveServerNfcVersion: recv failed: "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    NfcScriptedPeer::SocketPair pair = NfcScriptedPeer::MakePair();
    ASSERT_EQ(NfcNet_SessionFromFd(&session_, false, false, pair.client, nullptr), NFC_SUCCESS);
    session_->greeted = 0;
    Nfc_SetReadTimeout(c.answersProbe ? 60000 : 20);
    std::thread peer([&] {
      RawMessage probe;
      ASSERT_TRUE(NfcScriptedPeer::ReadMessage(pair.peer, &probe));
      EXPECT_EQ(
          memcmp(probe.bytes, RawMessage(NFC_MSG_CAPABILITY).bytes, NfcScriptedPeer::kMessageSize),
          0);
      if (!c.answersProbe) {
        return;
      }
      RawMessage capability(0x1234);  // the reply's type is not looked at
      capability.bytes[16] = c.understandsVersion;
      NfcScriptedPeer::WriteMessage(pair.peer, capability);
      if (c.understandsVersion == 0) {
        return;
      }
      RawMessage ask;
      ASSERT_TRUE(NfcScriptedPeer::ReadMessage(pair.peer, &ask));
      RawMessage expected(NFC_MSG_VERSION);
      expected.Set32(4, 1);
      EXPECT_EQ(memcmp(ask.bytes, expected.bytes, NfcScriptedPeer::kMessageSize), 0);
      RawMessage reply(c.secondType);
      if (c.secondType == NFC_MSG_ERROR) {
        reply.Set32(4, 1);
        reply.Set32(8, NFC_NOT_SUPPORTED);
        reply.Set32(12, static_cast<uint32_t>(c.errorText.size()));
      } else {
        reply.Set32(4, c.secondValue);
      }
      NfcScriptedPeer::WriteMessage(pair.peer, reply);
      NfcScriptedPeer::WriteAll(pair.peer, c.errorText.data(), c.errorText.size());
    });
    EXPECT_EQ(NfcRetrieveServerNfcVersion(session_), c.result);
    peer.join();
    EXPECT_EQ(session_->serverNfcVersion, c.version);
    if (c.logged != nullptr) {
      EXPECT_TRUE(LogLines_Mention(c.logged));
    }
    if (!c.answersProbe) {
      // The receive pinged once and gave up: nothing else went out.
      RawMessage ping;
      ASSERT_TRUE(NfcScriptedPeer::ReadMessage(pair.peer, &ping));
      EXPECT_EQ(ping.Type(), NFC_MSG_PING);
    } else {
      // The session is still at a message boundary and usable.
      RawMessage next(NFC_MSG_CLOSE);
      ASSERT_TRUE(NfcScriptedPeer::WriteMessage(pair.peer, next));
      NfcMessage got;
      ASSERT_EQ(NfcGetMessage(session_, &got), NFC_SUCCESS);
      EXPECT_EQ(NfcMessage_Type(&got), NFC_MSG_CLOSE);
    }
    EXPECT_TRUE(NfcScriptedPeer::Quiet(pair.peer));
    NfcSessionClose(session_);
    session_ = nullptr;
    Ws_closesocket(pair.peer);
  }
}

/* What the NFC service behind the daemon saw of one handed-over connection. */
struct ServiceRecord {
  Testbed::AuthDaemonHandOver handOver;
  bool streamTls = false;
  std::vector<RawMessage> messages;  // in order, up to the session end or the connection's end
};

/*
 * The NFC service side of handed-over connections: answers the capability probe (understanding
 * the version message) and the version message with kServerVersion, records everything.
 */
class ScriptedService {
 public:
  static constexpr uint32_t kServerVersion = 5;

  Testbed::AuthDaemonServiceHandler Handler() {
    return [this](std::unique_ptr<Testbed::HostStream> stream,
                  const Testbed::AuthDaemonHandOver &handOver) {
      ServiceRecord record{handOver, stream->IsTls(), {}};
      for (int i = 0; i < 16; i++) {
        RawMessage message;
        if (!stream->ReadExact(message.bytes, NfcScriptedPeer::kMessageSize,
                               NfcScriptedPeer::kWaitLimitMs)) {
          break;
        }
        record.messages.push_back(message);
        if (message.Type() == NFC_MSG_CAPABILITY) {
          RawMessage reply(NFC_MSG_CAPABILITY);
          reply.bytes[16] = 1;
          stream->Write(reply.bytes, NfcScriptedPeer::kMessageSize);
        } else if (message.Type() == NFC_MSG_VERSION) {
          RawMessage reply(NFC_MSG_VERSION);
          reply.Set32(4, kServerVersion);
          stream->Write(reply.bytes, NfcScriptedPeer::kMessageSize);
        } else if (message.Type() == NFC_MSG_SESSION_END) {
          break;
        }
      }
      records_.Add(record);
    };
  }

  /* The next record (bounded wait); false when none came. */
  bool Next(ServiceRecord *out) { return records_.Next(out); }

 private:
  RecordQueue<ServiceRecord> records_;
};

std::vector<uint32_t> Types(const ServiceRecord &record) {
  std::vector<uint32_t> types;
  for (const RawMessage &message : record.messages) {
    types.push_back(message.Type());
  }
  return types;
}

/* The credentials message carrying the token, NUL-padded in its 32-byte field. */
RawMessage Credentials(const std::string &token) {
  RawMessage message(NFC_MSG_CREDENTIALS);
  message.SetText(4, token);
  return message;
}

RawMessage SessionEnd(uint32_t lastError) {
  RawMessage message(NFC_MSG_SESSION_END);
  message.Set32(4, lastError);
  return message;
}

bool SameMessage(const RawMessage &a, const RawMessage &b) {
  return memcmp(a.bytes, b.bytes, NfcScriptedPeer::kMessageSize) == 0;
}

const char kPassword[] = "s3cret-pw";
const char kSessionId[] = "52-session-id-77";

class NfcAuthdTest : public NfcHandshakeTest {
 protected:
  static void SetUpTestSuite() {
    NfcHandshakeTest::SetUpTestSuite();
    SSL_InitLibrary(nullptr, nullptr, false);
  }
  void SetUp() override {
    NfcHandshakeTest::SetUp();
    daemon_.AddUser("backup", kPassword);
    daemon_.AddSessionId(kSessionId);
    daemon_.SetIdleTimeoutMs(5000);
    daemon_.SetServiceHandler(service_.Handler());
    daemon_.Start();
  }
  void TearDown() override {
    Nfc_CloseAuthdConnection(session_, connection_);
    session_ = nullptr;
    connection_ = nullptr;
    daemon_.Stop();
    NfcHandshakeTest::TearDown();
  }

  bool Bind(SSLVerifyParam *verify, const char *user, bool haService, bool useTls,
            char **errorText) {
    const char *secret = user != nullptr ? kPassword : kSessionId;
    return Nfc_BindAndEstablishAuthdCnx2("127.0.0.1", verify, user, secret, haService,
                                         static_cast<uint32_t>(daemon_.GetPort()), useTls,
                                         &session_, &connection_, nullptr, errorText, 5000);
  }

  /* Closes the session; the service's record is complete afterwards. */
  void Close() {
    Nfc_CloseAuthdConnection(session_, connection_);
    session_ = nullptr;
    connection_ = nullptr;
  }

  bool Called(const std::string &line) {
    for (const std::string &call : daemon_.GetCalls()) {
      if (call == line) {
        return true;
      }
    }
    return false;
  }

  void ExpectNoSecretLogged() {
    for (const std::string &line : LogLines_All()) {
      EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
      EXPECT_EQ(line.find(kSessionId), std::string::npos) << line;
    }
  }

  Testbed::AuthDaemon daemon_;
  ScriptedService service_;
  CnxConnection *connection_ = nullptr;
};

TEST_F(NfcAuthdTest, PlainLoginsReachTheirServiceAndExchangeVersions) {
  struct Case {
    const char *name;
    const char *user;  // NULL: session id
    bool haService;
    const char *command;  // the daemon's line that names the service
    const char *service;
    uint32_t readTimeoutMs;
    const char *keepAliveLine;
    int keepIdle;  // the socket's periods; 0: left as the host has them
    int keepInterval;
  };
  const Case kCases[] = {
      {"user, HA service", "backup", true, "GLOBAL ha-nfc", "ha-nfc", 60000,
       "[NFC INFO] NfcNewAuthdConnectionEx: Setting TCP timeouts: keepIdle 60 keepIntvl 6 "
       "keepCnt 8",
       60, 6},
      {"user, zela service", "backup", false, "CONNECT_ZELA zela-nfc", "zela-nfc", 15000,
       "[NFC INFO] NfcNewAuthdConnectionEx: Setting TCP timeouts: keepIdle 15 keepIntvl 1 "
       "keepCnt 8",
       15, 1},
      {"session id, HA service", nullptr, true, "PROXY nfc", "nfc", 0,
       "[NFC INFO] NfcNewAuthdConnectionEx: Not setting TCP timeouts. No read timeout is set.", 0,
       0},
      {"session id, zela service", nullptr, false, "PROXY zela-nfc", "zela-nfc", 60000,
       "keepIdle 60 keepIntvl 6 keepCnt 8", 60, 6},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.ClearCalls();
    LogLines_Clear();
    Nfc_SetReadTimeout(c.readTimeoutMs);
    char *errorText = nullptr;
    ASSERT_TRUE(Bind(nullptr, c.user, c.haService, false, &errorText)) << errorText;
    EXPECT_EQ(errorText, nullptr);
    EXPECT_TRUE(Called(c.command));
    if (c.user == nullptr) {
      EXPECT_TRUE(Called(std::string("SESSION ") + kSessionId));
    }
    EXPECT_EQ(session_->role, NFC_ROLE_CLIENT);
    EXPECT_EQ(session_->greeted, 1);
    EXPECT_EQ(session_->magic, NFC_SESSION_MAGIC);
    EXPECT_EQ(session_->serverNfcVersion, ScriptedService::kServerVersion);
    if (c.keepIdle != 0) {
      EXPECT_EQ(KeepAliveOption(session_, TCP_KEEPIDLE), c.keepIdle);
      EXPECT_EQ(KeepAliveOption(session_, TCP_KEEPINTVL), c.keepInterval);
      EXPECT_EQ(KeepAliveOption(session_, TCP_KEEPCNT), 8);
    }
    Close();
    ServiceRecord record;
    ASSERT_TRUE(service_.Next(&record));
    EXPECT_EQ(record.handOver.service, c.service);
    EXPECT_FALSE(record.streamTls);
    // No THUMBPRINT without SSL in the banner, so no credentials message.
    EXPECT_EQ(Types(record),
              (std::vector<uint32_t>{NFC_MSG_CAPABILITY, NFC_MSG_VERSION, NFC_MSG_SESSION_END}));
    RawMessage version(NFC_MSG_VERSION);
    version.Set32(4, NFC_CLIENT_VERSION);
    EXPECT_TRUE(SameMessage(record.messages[1], version));
    EXPECT_TRUE(SameMessage(record.messages[2], SessionEnd(NFC_SUCCESS)));
    EXPECT_TRUE(LogLines_Mention(
        "[NFC INFO] Plain-text connection is deprecated; use SSL to connect to NFC "
        "server"));
    EXPECT_TRUE(LogLines_Mention(c.keepAliveLine));
    ExpectNoSecretLogged();
  }
  Nfc_SetReadTimeout(60000);
}

TEST_F(NfcAuthdTest, ThumbprintTokenOfTheDialogueGoesOutAsCredentials) {
  struct Case {
    const char *name;
    const char *bannerExtra;
    bool credentials;
  };
  const Case kCases[] = {
      {"banner offers NFC over TLS", " , SSL , NFCSSL supported/t", true},
      {"banner without TLS", "", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.SetBanner(true, c.bannerExtra);
    ASSERT_TRUE(Bind(nullptr, "backup", true, false, nullptr));
    Close();
    ServiceRecord record;
    ASSERT_TRUE(service_.Next(&record));
    std::vector<uint32_t> expected = {NFC_MSG_CAPABILITY, NFC_MSG_VERSION, NFC_MSG_SESSION_END};
    if (c.credentials) {
      expected.insert(expected.begin(), NFC_MSG_CREDENTIALS);
      ASSERT_FALSE(record.handOver.thumbprintToken.empty());
      EXPECT_TRUE(SameMessage(record.messages[0], Credentials(record.handOver.thumbprintToken)));
    } else {
      EXPECT_TRUE(record.handOver.thumbprintToken.empty());
    }
    EXPECT_EQ(Types(record), expected);
  }
}

TEST_F(NfcAuthdTest, RefusedLoginHandsOutTheConnectionsText) {
  struct Case {
    const char *name;
    const char *user;
    const char *password;
  };
  const Case kCases[] = {
      {"unknown session id", nullptr, "no-such-session"},
      {"wrong password", "backup", "wrong-pw"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    char *errorText = nullptr;
    EXPECT_FALSE(Nfc_BindAndEstablishAuthdCnx("127.0.0.1", nullptr, c.user, c.password, true,
                                              static_cast<uint32_t>(daemon_.GetPort()), false,
                                              &session_, &connection_, &errorText));
    EXPECT_EQ(session_, nullptr);
    EXPECT_EQ(connection_, nullptr);
    ASSERT_NE(errorText, nullptr);
    EXPECT_NE(std::string(errorText), "");
    EXPECT_TRUE(
        LogLines_Mention(std::string("[NFC ERROR] NfcNewAuthdConnectionEx: Failed to connect to "
                                     "peer. Error: ") +
                         errorText));
    free(errorText);
    for (const std::string &line : LogLines_All()) {
      EXPECT_EQ(line.find(c.password), std::string::npos) << line;
    }
  }
  EXPECT_EQ(daemon_.GetHandOvers(), 0);
}

/* The host's TLS identity, made once. */
const Testbed::TlsIdentity &HostIdentity() {
  static const Testbed::TlsIdentity identity;
  return identity;
}

SSLVerifyParam ThumbprintBlock(const std::string &thumbprint) {
  SSLVerifyParam block = {};
  strcpy(block.hostName, "127.0.0.1");
  strcpy(block.expectedThumbprint, thumbprint.c_str());
  return block;
}

class NfcAuthdTlsTest : public NfcAuthdTest {
 protected:
  void SetUp() override {
    NfcAuthdTest::SetUp();
    daemon_.SetTlsIdentity(&HostIdentity());
  }
};

TEST_F(NfcAuthdTlsTest, TlsDialogueAndFreshTlsOnTheSslServices) {
  struct Case {
    const char *name;
    const char *user;
    bool haService;
    bool useTls;
    const char *service;
  };
  const Case kCases[] = {
      {"user, HA, TLS", "backup", true, true, "ha-nfcssl"},
      {"user, zela, TLS", "backup", false, true, "zela-nfcssl"},
      {"session id, HA, TLS", nullptr, true, true, "nfcssl"},
      {"session id, zela, TLS", nullptr, false, true, "zela-nfcssl"},
      {"user, HA, plain service after a TLS dialogue", "backup", true, false, "ha-nfc"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    LogLines_Clear();
    SSLVerifyParam caller = ThumbprintBlock(HostIdentity().GetThumbprint());
    const SSLVerifyParam before = caller;
    char *errorText = nullptr;
    ASSERT_TRUE(Bind(&caller, c.user, c.haService, c.useTls, &errorText)) << errorText;
    EXPECT_EQ(session_->netHandle->useTls, c.useTls ? 1 : 0);
    EXPECT_EQ(session_->serverNfcVersion, ScriptedService::kServerVersion);
    EXPECT_EQ(memcmp(&caller, &before, sizeof caller), 0) << "the caller's block is only read";
    Close();
    ServiceRecord record;
    ASSERT_TRUE(service_.Next(&record));
    EXPECT_EQ(record.handOver.service, c.service);
    EXPECT_EQ(record.streamTls, c.useTls);
    // The token of a TLS service is fresh and random, that of a plain one fixed; it comes first.
    ASSERT_FALSE(record.handOver.thumbprintToken.empty());
    EXPECT_EQ(record.handOver.thumbprintToken == "PlainText", !c.useTls);
    EXPECT_EQ(Types(record), (std::vector<uint32_t>{NFC_MSG_CREDENTIALS, NFC_MSG_CAPABILITY,
                                                    NFC_MSG_VERSION, NFC_MSG_SESSION_END}));
    EXPECT_TRUE(SameMessage(record.messages[0], Credentials(record.handOver.thumbprintToken)));
    EXPECT_EQ(LogLines_Mention("Plain-text connection is deprecated"), !c.useTls);
    ExpectNoSecretLogged();
  }
}

TEST_F(NfcAuthdTlsTest, ServiceWhoseCertificateIsNotTheReportedOneIsRefused) {
  // The daemon vouches for another thumbprint than the service's certificate has.
  daemon_.SetThumbprint("00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33");
  SSLVerifyParam caller = ThumbprintBlock(HostIdentity().GetThumbprint());
  char *errorText = nullptr;
  EXPECT_FALSE(Bind(&caller, "backup", true, true, &errorText));
  ASSERT_NE(errorText, nullptr);
  EXPECT_STREQ(errorText, "Error turning a connection into a session");
  free(errorText);
  EXPECT_EQ(session_, nullptr);
  EXPECT_EQ(connection_, nullptr);
  EXPECT_TRUE(LogLines_Mention("[NFC ERROR] NfcNet_MakeHandleFromFdEx: SSL connection failed"));
}

}  // namespace

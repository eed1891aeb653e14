#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "nfcTestPeer.h"
#include "nfclib/nfcGreeting.h"
#include "nfclib/nfcSession.h"
#include "support/logLines.h"

namespace {

using nfcTest::RawMessage;

void AttachLogOnce() {
  static bool attached = false;
  if (!attached) {
    LogLines_Attach();
    attached = true;
  }
}

bool Logged(const std::string &text) {
  std::lock_guard<std::mutex> hold(logLinesMutex);
  for (const std::string &line : logLines) {
    if (line.find(text) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string LastErrorText(NfcSession *session) {
  char text[NFC_ERROR_TEXT_SIZE];
  NfcGetSessionError(session, text, sizeof text);
  return text;
}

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
    AttachLogOnce();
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
    SOCKET listener = nfcTest::Listen(&port);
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
      peerRead = nfcTest::ReadMessage(s, &seen);
      if (!c.close) {
        RawMessage reply(c.replyType);
        reply.PutText(4, c.replyField);
        nfcTest::WriteMessage(s, reply);
      }
      if (!c.close && c.result == NFC_SUCCESS) {
        RawMessage end;
        EXPECT_TRUE(nfcTest::ReadMessage(s, &end));  // the session end at close
        EXPECT_EQ(end.Type(), NFC_MSG_SESSION_END);
      }
      Ws_closesocket(s);
    });
    {
      std::lock_guard<std::mutex> hold(logLinesMutex);
      logLines.clear();
    }
    ASSERT_EQ(NfcSessionAlloc(&session_), NFC_SUCCESS);
    EXPECT_EQ(NfcClientDoHandshake(&params, session_), c.result);
    EXPECT_EQ(session_->magic, NFC_SESSION_MAGIC);
    EXPECT_EQ(session_->role, NFC_ROLE_CLIENT);
    EXPECT_EQ(session_->greeted, c.result == NFC_SUCCESS ? 1 : 0);
    if (c.result != NFC_SUCCESS) {
      EXPECT_EQ(LastErrorText(session_), c.lastError);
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
    EXPECT_TRUE(Logged("[NFC DEBUG] NfcClientDoHandshake: doing client handshake"));
    // Neither text reaches the log.
    std::lock_guard<std::mutex> hold(logLinesMutex);
    for (const std::string &line : logLines) {
      EXPECT_EQ(line.find(c.send.substr(0, 13)), std::string::npos) << line;
      EXPECT_EQ(line.find(c.expect.substr(0, 13)), std::string::npos) << line;
    }
  }
}

TEST_F(NfcHandshakeTest, ConnectFailureIsRecordedAndReturned) {
  uint16_t closedPort = 0;
  Ws_closesocket(nfcTest::Listen(&closedPort));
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
    EXPECT_TRUE(Logged("[NFC ERROR] Nfc_NewClient: Connect failed (3:"));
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
    nfcTest::SocketPair pair = nfcTest::MakePair();
    ASSERT_EQ(NfcNet_SessionFromFd(&session_, false, false, pair.client, nullptr), NFC_SUCCESS);
    session_->greeted = 0;
    Nfc_SetReadTimeout(c.answersProbe ? 60000 : 20);
    std::thread peer([&] {
      RawMessage probe;
      ASSERT_TRUE(nfcTest::ReadMessage(pair.peer, &probe));
      EXPECT_EQ(memcmp(probe.bytes, RawMessage(NFC_MSG_CAPABILITY).bytes, nfcTest::kMessageSize),
                0);
      if (!c.answersProbe) {
        return;
      }
      RawMessage capability(0x1234);  // the reply's type is not looked at
      capability.bytes[16] = c.understandsVersion;
      nfcTest::WriteMessage(pair.peer, capability);
      if (c.understandsVersion == 0) {
        return;
      }
      RawMessage ask;
      ASSERT_TRUE(nfcTest::ReadMessage(pair.peer, &ask));
      RawMessage expected(NFC_MSG_VERSION);
      expected.PutU32(4, 1);
      EXPECT_EQ(memcmp(ask.bytes, expected.bytes, nfcTest::kMessageSize), 0);
      RawMessage reply(c.secondType);
      if (c.secondType == NFC_MSG_ERROR) {
        reply.PutU32(4, 1);
        reply.PutU32(8, NFC_NOT_SUPPORTED);
        reply.PutU32(12, static_cast<uint32_t>(c.errorText.size()));
      } else {
        reply.PutU32(4, c.secondValue);
      }
      nfcTest::WriteMessage(pair.peer, reply);
      nfcTest::WriteAll(pair.peer, c.errorText.data(), c.errorText.size());
    });
    EXPECT_EQ(NfcRetrieveServerNfcVersion(session_), c.result);
    peer.join();
    EXPECT_EQ(session_->serverNfcVersion, c.version);
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged));
    }
    if (!c.answersProbe) {
      // The receive pinged once and gave up: nothing else went out.
      RawMessage ping;
      ASSERT_TRUE(nfcTest::ReadMessage(pair.peer, &ping));
      EXPECT_EQ(ping.Type(), NFC_MSG_PING);
    } else {
      // The session is still at a message boundary and usable.
      RawMessage next(NFC_MSG_CLOSE);
      ASSERT_TRUE(nfcTest::WriteMessage(pair.peer, next));
      NfcMessage got;
      ASSERT_EQ(NfcGetMessage(session_, &got), NFC_SUCCESS);
      EXPECT_EQ(NfcMessage_Type(&got), NFC_MSG_CLOSE);
    }
    EXPECT_TRUE(nfcTest::Quiet(pair.peer));
    NfcSessionClose(session_);
    session_ = nullptr;
    Ws_closesocket(pair.peer);
  }
}

}  // namespace

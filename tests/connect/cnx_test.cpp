/*
 * Drives the client side of a daemon login over loopback sockets and checks the result code, the
 * error text, the lines the daemon received and the fate of the socket. A fixture starts a daemon
 * with known users and a session id, helpers build parameter blocks aimed at it, and Cnx_Connect
 * runs the dialogue on a new connection object. Cases in a loop share that daemon, so whatever one
 * case sets is still there for the next unless it is overwritten. A second fixture adds a TLS
 * identity and an echo service, which carries tests past the hand-over. Captured log lines are
 * searched for secrets that must stay out.
 */
#include "connect/cnx.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "connect/cnxScramble.h"
#include "heskSdkClient/heskSdkTestSupport.h"
#include "log/log.h"
#include "misc/base64.h"
#include "ssl/ssl.h"
#include "ssl/sslSocket.h"
#include "ssl/sslVerify.h"
#include "support/logLines.h"
#include "support/recordQueue.h"
#include "support/stateDir.h"
#include "testbed/authDaemon.h"
#include "testbed/hostStream.h"
#include "testbed/loopbackListener.h"
#include "testbed/tlsIdentity.h"
#include "win32/standinState.h"

namespace {

// Cnx_GetError hands out an allocated text that the caller frees, so it is copied first. A null
// text becomes an empty string, which lets tests compare without a null check.
std::string ErrorText(const CnxConnection *cnx) {
  char *text = nullptr;
  Cnx_GetError(cnx, &text);
  std::string result = text != nullptr ? text : "";
  free(text);
  return result;
}

// Compares the whole line, trailing blanks included: the empty password is expected as "XPAS " and
// the banner request as "BANNER ", and neither would match without its last blank.
bool Called(const Testbed::AuthDaemon &daemon, const std::string &line) {
  for (const std::string &call : daemon.GetCalls()) {
    if (call == line) {
      return true;
    }
  }
  return false;
}

// rfind with position 0 can match at the start only, so this is a prefix test. A blank in the word
// matters: "CONNECT" also covers CONNECT_ARGV and CONNECT_NOSTART, whereas "PASS " covers nothing
// but the plain password line.
bool CalledWord(const Testbed::AuthDaemon &daemon, const std::string &word) {
  for (const std::string &call : daemon.GetCalls()) {
    if (call.rfind(word, 0) == 0) {
      return true;
    }
  }
  return false;
}

/* A scrambler that is out of memory. */
char *FailScramble(const char *) {
  // A null result is the scrambler's failure sign. The login then falls back to a PASS line, which
  // the login tests look for.
  return nullptr;
}

// Lets a parameter block go out of scope on any path, a failed ASSERT included, which returns from
// the test early.
struct ParamsDeleter {
  void operator()(CnxParams *p) const { Cnx_FreeParams(p); }
};
// Frees the connection at scope end, along with a socket that was not taken over. One test resets
// the pointer early, just to close the socket.
struct CnxDeleter {
  void operator()(CnxConnection *c) const { Cnx_FreeConnection(c); }
};
using ParamsPtr = std::unique_ptr<CnxParams, ParamsDeleter>;
using CnxPtr = std::unique_ptr<CnxConnection, CnxDeleter>;

// GoogleTest makes a new object for each test, so the daemon, its users and its canned replies
// start afresh every time. The captured log and the scramble settings belong to the process and
// outlive a test.
class CnxTest : public StateDirTest {
 protected:
  // Static and inherited, so it runs once for CnxTest and once more for CnxTlsTest when both are
  // in the same run. Whatever is added here has to stand being repeated in one process.
  static void SetUpTestSuite() {
    WSADATA data;
    // 0x0202 asks for Winsock 2.2. Each successful start is matched by the WSACleanup below.
    ASSERT_EQ(WSAStartup(0x0202, &data), 0);
    LogLines_Attach(150);
    SSL_InitLibrary(nullptr, nullptr, false);
  }
  static void TearDownTestSuite() { WSACleanup(); }

  // Users and the session id are in place before the daemon starts listening. The user with an
  // empty password is there for the edge case where the scrambled text is empty as well.
  void SetUp() override {
    StateDirTest::SetUp();
    daemon_.AddUser("backup", "s3cret-pw");
    daemon_.AddUser("empty", "");
    daemon_.AddSessionId("52-session-id-77");
    daemon_.SetIdleTimeoutMs(2000);
    daemon_.Start();
  }
  // The scramble hook is process-wide, so it is put back even when a test ended early. The daemon
  // stops before the base class cleans up.
  void TearDown() override {
    Cnx_SetScrambleFuncForTest(nullptr);
    daemon_.Stop();
    StateDirTest::TearDown();
  }

  // Builds the usual login: the daemon's own port, a user with password, and a service asked for
  // with GLOBAL. No verify block is given, so TLS is not demanded and the dialogue may run in
  // clear. Tests override single fields afterwards.
  ParamsPtr UserParams(const char *user, const char *password, const char *service) {
    ParamsPtr params(Cnx_NewParams());
    Cnx_SetRemote(params.get(), "127.0.0.1", static_cast<uint32_t>(daemon_.GetPort()), nullptr,
                  user, password);
    Cnx_SetGlobalService(params.get(), service);
    Cnx_SetTimeout(params.get(), 2000);
    Cnx_SetReplyTimeout(params.get(), 2000);
    return params;
  }

  /* Parameters to `host` port 902 through the daemon as their HTTPS proxy. */
  ParamsPtr ProxiedParams(const char *host) {
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfc");
    // This second call replaces the daemon's address with the target host, while the proxy fields
    // below point at the daemon. The daemon therefore sees the tunnel request first and the login
    // after it on the same connection.
    Cnx_SetRemote(params.get(), host, 902, nullptr, "backup", "s3cret-pw");
    params->useProxy = 1;
    // The strings of a parameter block live on the malloc heap, as the tests that call free on its
    // fields show, so a literal has to be duplicated.
    params->proxyHost = strdup("127.0.0.1");
    params->proxyPort = static_cast<uint32_t>(daemon_.GetPort());
    return params;
  }

  // Leaves user and password null; Cnx_SetSessionService makes the session id take their place.
  // The optional verify block is passed through as the caller's TLS demand.
  ParamsPtr SessionParams(const char *service, const char *sessionId,
                          SSLVerifyParam *verify = nullptr) {
    ParamsPtr params(Cnx_NewParams());
    Cnx_SetRemote(params.get(), "127.0.0.1", static_cast<uint32_t>(daemon_.GetPort()), verify,
                  nullptr, nullptr);
    Cnx_SetSessionService(params.get(), service, sessionId);
    Cnx_SetReplyTimeout(params.get(), 2000);
    return params;
  }

  /* A connection whose working socket is connected to the daemon, for the reply reader. */
  CnxPtr RawConnection() {
    // Puts the connection together by hand, without Cnx_Connect, so the first thing to be read is
    // the daemon's greeting and a test can judge the reply reader alone.
    CnxPtr cnx(Cnx_NewConnection());
    SOCKET s = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
    WsSockAddrIn address = {};
    address.sin_family = WS_AF_INET;
    // Swaps the two bytes into network order on a little-endian machine: port 902 is 0x0386 and is
    // stored as 0x8603, which lies in memory as 03 86.
    address.sin_port = static_cast<uint16_t>(((daemon_.GetPort() & 0xff) << 8) |
                                             ((daemon_.GetPort() >> 8) & 0xff));
    // The two middle bytes stay zero from the initializer, which gives 127.0.0.1.
    address.sin_addr[0] = 127;
    address.sin_addr[3] = 1;
    EXPECT_EQ(Ws_connect(s, reinterpret_cast<WsSockAddr *>(&address), sizeof(address)), 0);
    // Switched to non-blocking only after the connect, which can thus be checked for a plain 0.
    // The reader waits with a timeout of its own.
    uint32_t on = 1;
    Ws_ioctlsocket(s, WS_FIONBIO, &on);
    cnx->workingSocket = s;
    cnx->tlsSocket = SSLSocket_New(s, false);
    return cnx;
  }

  Testbed::AuthDaemon daemon_;
};

// Calls the check on bare text, with no socket involved. Major and minor count as separate
// numbers: 1.10 passes as minor 10 and 1.11 fails, although both would lie below 1.2 as decimal
// fractions. The product name must match as well, and text after the version is ignored.
TEST_F(CnxTest, VersionCheckAcceptsOneZeroToOneTen) {
  struct Case {
    const char *greeting;
    bool accepted;
  };
  const Case kCases[] = {
      {"220 Orbalt Authentication Daemon Version 1.0", true},
      {"220 Orbalt Authentication Daemon Version 1.2", true},
      {"220 Orbalt Authentication Daemon Version 1.10 , SSL", true},
      {"220 Orbalt Authentication Daemon Version 0.9", false},
      {"220 Orbalt Authentication Daemon Version 1.11", false},
      {"220 Orbalt Authentication Daemon Version 2.0", false},
      {"220 Other Daemon Version 1.2", false},
      {"220 Orbalt Authentication Daemon", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.greeting);
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(CnxAuthdCheckAuthdVersion(cnx.get(), c.greeting), c.accepted);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.accepted ? CNX_OK : CNX_ERR_VERSION);
    if (!c.accepted) {
      EXPECT_NE(ErrorText(cnx.get()).find("does not match that of client (1.10)"),
                std::string::npos);
    }
  }
}

// Takes the same limits through a live connection, where a refused greeting must fail the whole
// connect. The version needs no reset at the end, because the daemon belongs to this test only.
TEST_F(CnxTest, GreetingVersionDecidesTheConnect) {
  struct Case {
    const char *version;
    uint32_t code;
  };
  const Case kCases[] = {{"1.0", CNX_OK},
                         {"1.10", CNX_OK},
                         {"1.11", CNX_ERR_VERSION},
                         {"0.9", CNX_ERR_VERSION},
                         {"2.0", CNX_ERR_VERSION}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.version);
    daemon_.SetVersion(c.version);
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfc");
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.code == CNX_OK);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.code);
  }
}

// A reply may span several lines. They are joined with a line feed, the CR LF ends are dropped,
// and the code of the first line is the result. An indented line without a code is taken as part
// of the reply, but a different code is an error. Zero means failure, hence a reply with code 000
// cannot be valid.
TEST_F(CnxTest, ReplyReaderJoinsLinesAndRejectsBadOnes) {
  // The edge cases are cut from this string. substr(4) leaves 1017 characters, and with "220 " and
  // CR LF that makes 1023 bytes, which still fit. substr(3) leaves one more, 1024 bytes in all,
  // and overruns.
  const std::string kLong(1021, 'x');
  struct Case {
    const char *name;
    std::vector<std::string> lines;
    int32_t code;
    std::string text;
    uint32_t error;
    const char *message;
  };
  const Case kCases[] = {
      {"three-line 550",
       {"550-first line", "    second line", "550 third line"},
       550,
       "550-first line\n    second line\n550 third line",
       CNX_OK,
       ""},
      {"code mismatch",
       {"550-first", "551 second"},
       0,
       "",
       CNX_ERR_MALFORMED,
       "Error code mismatch in multi-line orbalt-authd response. First line error code 550, next "
       "line 551."},
      {"no code", {"hello there"}, 0, "", CNX_ERR_MALFORMED, "Badly formed response"},
      {"code 0, the failure's own value",
       {"000 zero"},
       0,
       "",
       CNX_ERR_MALFORMED,
       "Badly formed response"},
      {"too short", {"22"}, 0, "", CNX_ERR_MALFORMED, "Badly formed response"},
      {"LF without CR", {"220 x\n"}, 0, "", CNX_ERR_MALFORMED, "Malformed response from server"},
      {"line of 1023 bytes", {"220 " + kLong.substr(4)}, 220, "220 " + kLong.substr(4), CNX_OK, ""},
      {"line of 1024 bytes",
       {"220 " + kLong.substr(3)},
       0,
       "",
       CNX_ERR_MALFORMED,
       "Buffer overrun while reading from network connection"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The empty command word stands for the greeting, the one thing the daemon says unasked.
    daemon_.SetReply("", c.lines);
    CnxPtr cnx = RawConnection();
    // Left uninitialized on purpose of the check below: the failing cases expect an empty string,
    // so the reader must terminate the buffer even when it returns 0.
    char buffer[CNX_LINE_SIZE];
    EXPECT_EQ(CnxAuthdProtoReadResponse(cnx.get(), buffer, sizeof(buffer), 2000), c.code);
    EXPECT_EQ(std::string(buffer), c.text);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    EXPECT_NE(ErrorText(cnx.get()).find(c.message), std::string::npos);
    if (c.error != CNX_OK) {
      // After a bad reply the position in the stream is unknown, so the reader closes the
      // connection instead of leaving it open for another command.
      EXPECT_EQ(cnx->workingSocket, INVALID_SOCKET);
    }
  }
}

// The password is padded with NULs to a multiple of three bytes, so Base64 needs no '=' and gives
// four characters per three bytes. "abcd" grows to 6 bytes and 8 characters, "abcdefg" to 9 bytes
// and 12 characters, and the empty password stays empty.
TEST_F(CnxTest, ScrambleLengthFollowsThePaddedPassword) {
  struct Case {
    const char *password;
    size_t length;
  };
  const Case kCases[] = {{"", 0},     {"a", 4},      {"ab", 4},      {"abc", 4},
                         {"abcd", 8}, {"abcdef", 8}, {"abcdefg", 12}};
  uint8_t key[CNX_SCRAMBLE_KEY_SIZE];
  CnxScrambleBuildKey(kCnxScrambleDefaultText, kCnxScrambleDefaultConstant, key);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.password);
    char *text = CnxScramblePassword(c.password);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), c.length);
    EXPECT_EQ(strchr(text, '='), nullptr);
    uint8_t *bytes = nullptr;
    size_t count = 0;
    // The empty text has nothing to decode, so the buffer stays null and is not freed.
    if (c.length > 0) {
      ASSERT_TRUE(Base64_DecodeAlloc(text, &bytes, &count));
      std::string plain;
      for (size_t i = 0; i < count; i++) {
        // XOR with the same key restores the plain bytes. The key repeats after 8 bytes: "abcdefg"
        // is padded to 9, and its last byte meets key[0] again.
        plain.push_back(static_cast<char>(bytes[i] ^ key[i % 8]));
      }
      EXPECT_EQ(plain.substr(0, strlen(c.password)), c.password);
      // Whatever follows the password must be padding. For "abc" the search starts at the end of
      // the string and finds nothing, which passes too.
      EXPECT_EQ(plain.find_first_not_of('\0', strlen(c.password)), std::string::npos);
      free(bytes);
    }
    free(text);
  }
}

// Covers the scrambled login, the fallback and a refusal. After a successful login the service
// must have been asked for by name, and the socket must be ready to leave the connection object.
TEST_F(CnxTest, LoginsAgainstTheDaemon) {
  struct Case {
    const char *name;
    const char *user;
    const char *password;
    bool failScramble;
    bool ok;
    uint32_t error;
    const char *sent;  // the password line the daemon must have received, or NULL
  };
  const Case kCases[] = {
      {"XPAS", "backup", "s3cret-pw", false, true, CNX_OK, nullptr},
      {"wrong password", "backup", "nope", false, false, CNX_ERR_LOGIN, nullptr},
      {"PASS when scrambling fails", "backup", "s3cret-pw", true, true, CNX_OK, "PASS s3cret-pw"},
      {"empty password", "empty", "", false, true, CNX_OK, "XPAS "},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The daemon collects lines over all its connections. Without this, the PASS line of one case
    // would still be found in the next.
    daemon_.ClearCalls();
    Cnx_SetScrambleFuncForTest(c.failScramble ? FailScramble : nullptr);
    ParamsPtr params = UserParams(c.user, c.password, "ha-nfc");
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.ok);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    if (c.error == CNX_ERR_LOGIN) {
      EXPECT_EQ(ErrorText(cnx.get()), "Login (username/password) incorrect");
    }
    if (c.sent != nullptr) {
      EXPECT_TRUE(Called(daemon_, c.sent));
    }
    // Checked in both directions: the unscrambled password line must appear when scrambling fails
    // and must be absent otherwise.
    EXPECT_EQ(CalledWord(daemon_, "PASS "), c.failScramble);
    if (c.ok) {
      EXPECT_TRUE(Called(daemon_, "GLOBAL ha-nfc"));
      // Taking the socket moves ownership to the caller, who has to close it. A second take gives
      // INVALID_SOCKET, so two owners can never close the same handle.
      SOCKET s = Cnx_TakeSocket(cnx.get(), true);
      EXPECT_NE(s, INVALID_SOCKET);
      EXPECT_EQ(Cnx_TakeSocket(cnx.get(), false), INVALID_SOCKET);
      Ws_closesocket(s);
    }
  }
  EXPECT_FALSE(LogLines_Mention("s3cret-pw"));
}

// The session id replaces user and password altogether. PROXY is the last line for the unknown id
// too, so the client goes on to name the service before the attempt fails.
TEST_F(CnxTest, SessionIdLoginSendsSessionThenProxy) {
  struct Case {
    const char *sessionId;
    bool ok;
  };
  const Case kCases[] = {{"52-session-id-77", true}, {"unknown-id", false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.sessionId);
    daemon_.ClearCalls();
    ParamsPtr params = SessionParams("nfc", c.sessionId);
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.ok);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.ok ? CNX_OK : CNX_ERR_UNEXPECTED);
    std::vector<std::string> calls = daemon_.GetCalls();
    // Guards front() and back(), which are undefined on an empty vector.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), std::string("SESSION ") + c.sessionId);
    EXPECT_EQ(calls.back(), "PROXY nfc");
    EXPECT_FALSE(CalledWord(daemon_, "USER "));
  }
  EXPECT_FALSE(LogLines_Mention("52-session-id-77"));
}

// The two service requests read their replies differently. PROXY is content with code 200 and any
// text, while GLOBAL also wants "Connect" after the code. A 550 is a login error for GLOBAL but
// only an unexpected reply for PROXY.
TEST_F(CnxTest, ConnectRepliesGiveTheirCodes) {
  struct Case {
    const char *name;
    bool session;
    const char *service;
    const char *word;
    std::vector<std::string> reply;
    uint32_t error;
  };
  const Case kCases[] = {
      {"PROXY 200 with any text", true, "nfc", "PROXY", {"200 fine"}, CNX_OK},
      {"PROXY 550", true, "nfc", "PROXY", {"550 no"}, CNX_ERR_UNEXPECTED},
      {"GLOBAL 200 without Connect", false, "ha-nfc", "GLOBAL", {"200 OK"}, CNX_ERR_UNEXPECTED},
      {"GLOBAL 550", false, "ha-nfc", "GLOBAL", {"550 refused"}, CNX_ERR_LOGIN},
      {"GLOBAL 200 Connect", false, "ha-nfc", "GLOBAL", {"200 Connect ha-nfc"}, CNX_OK},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.SetReply(c.word, c.reply);
    ParamsPtr params = UserParams("backup", "s3cret-pw", c.service);
    // Laid over a block that already has a user and a password, so the later call must win and
    // select the session login.
    if (c.session) {
      Cnx_SetSessionService(params.get(), c.service, "52-session-id-77");
    }
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.error == CNX_OK);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    if (c.error != CNX_OK) {
      // The error text is the daemon's line as received, code included. The virtual machine
      // connect differs here and strips the code.
      EXPECT_EQ(ErrorText(cnx.get()), c.reply[0]);
    }
    // An empty reply list gives the command back to the daemon's own logic, so a canned answer
    // does not leak into a case that uses another word.
    daemon_.SetReply(c.word, {});
  }
}

// The reply code alone picks the error: 500 counts as a version problem, 550 as a refused login,
// and any other failure, such as 421, as unexpected.
TEST_F(CnxTest, ZelaRepliesGiveTheirCodes) {
  struct Case {
    std::string reply;
    uint32_t error;
  };
  const Case kCases[] = {{"200 Connect zela-nfc", CNX_OK},
                         {"500 not here", CNX_ERR_VERSION},
                         {"550 refused", CNX_ERR_LOGIN},
                         {"421 busy", CNX_ERR_UNEXPECTED}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.reply);
    daemon_.ClearCalls();
    daemon_.SetReply("CONNECT_ZELA", {c.reply});
    ParamsPtr params = UserParams("backup", "s3cret-pw", "zela-nfc");
    // Replaces the global service that UserParams has chosen, so the request goes out as
    // CONNECT_ZELA.
    Cnx_SetZelaService(params.get(), "zela-nfc");
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.error == CNX_OK);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    // A plain-text service skips the banner.
    EXPECT_FALSE(CalledWord(daemon_, "BANNER "));
  }
}

TEST_F(CnxTest, BannerRefusedOnceIsNotAskedAgain) {
  daemon_.SetBanner(false, "");
  ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfcssl");
  // Both rounds use the same parameter block with a new connection object, so the refusal has to
  // be remembered outside the connection. A reconnect thus saves a question whose answer is known.
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    daemon_.ClearCalls();
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_TRUE(Cnx_Connect(params.get(), cnx.get()));
    EXPECT_EQ(CalledWord(daemon_, "BANNER"), round == 0);
    EXPECT_FALSE(CalledWord(daemon_, "THUMBPRINT"));
    // Without a banner there is no thumbprint exchange, and so no peer block for the service
    // connection.
    EXPECT_FALSE(Cnx_GetPeerBlock(cnx.get(), nullptr));
  }
}

// The "/t" at the end of the banner's NFCSSL text is what allows the exchange; the first and third
// cases differ in nothing else. The service name then decides the token: ha-nfcssl gets 16
// characters, and ha-nfc, which goes on in clear, sends the word PlainText.
TEST_F(CnxTest, ThumbprintExchangeByService) {
  struct Case {
    const char *service;
    const char *bannerExtra;
    bool exchanged;
    size_t tokenLength;  // 0: "PlainText"
  };
  const Case kCases[] = {
      {"ha-nfcssl", " SSL NFCSSL supported/t", true, 16},
      {"ha-nfc", " SSL NFCSSL supported/t", true, 0},
      {"ha-nfcssl", " SSL NFCSSL supported", false, 0},
      {"ha-nfcssl", "", false, 0},
  };
  daemon_.SetThumbprint("12:34:56:78");
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.service) + c.bannerExtra);
    daemon_.ClearCalls();
    daemon_.SetBanner(true, c.bannerExtra);
    ParamsPtr params = UserParams("backup", "s3cret-pw", c.service);
    CnxPtr cnx(Cnx_NewConnection());
    ASSERT_TRUE(Cnx_Connect(params.get(), cnx.get())) << ErrorText(cnx.get());
    EXPECT_TRUE(Called(daemon_, "BANNER "));
    // Not initialized, so its content may be read only in the branch where the exchange took
    // place.
    SSLVerifyParam peer;
    EXPECT_EQ(Cnx_GetPeerBlock(cnx.get(), &peer), c.exchanged);
    const char *token = Cnx_GetThumbprintToken(params.get());
    if (c.exchanged) {
      EXPECT_STREQ(peer.peerThumbprint, "12:34:56:78");
      ASSERT_NE(token, nullptr);
      if (c.tokenLength == 0) {
        EXPECT_STREQ(token, "PlainText");
      } else {
        EXPECT_EQ(strlen(token), c.tokenLength);
      }
      // The token kept in the parameters has to be the very one the daemon was sent, since a
      // service can later use it to recognize the client.
      EXPECT_TRUE(Called(daemon_, std::string("THUMBPRINT ") + token));
    } else {
      EXPECT_EQ(token, nullptr);
    }
  }
}

// Each fault strikes at a different step of the dialogue, and a different code tells the caller
// whether the peer closed, answered nonsense or was too slow. An empty command means the greeting.
TEST_F(CnxTest, InjectedFaultsGiveTheirCodes) {
  struct Case {
    const char *name;
    const char *command;
    Testbed::AuthDaemonFault fault;
    uint32_t error;
  };
  const Case kCases[] = {
      {"greeting dropped", "", Testbed::AuthDaemonFault::DropMidReply, CNX_ERR_CLOSED},
      {"USER reply dropped", "USER", Testbed::AuthDaemonFault::DropMidReply, CNX_ERR_CLOSED},
      {"XPAS reply malformed", "XPAS", Testbed::AuthDaemonFault::MalformedLine, CNX_ERR_MALFORMED},
      {"GLOBAL reply slow", "GLOBAL", Testbed::AuthDaemonFault::SlowReply, CNX_ERR_TIMEOUT},
  };
  daemon_.SetSlowReplyMs(500);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.InjectFault(c.command, c.fault);
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfc");
    // 20 ms against a reply that takes 500 ms, so the slow case ends in the client's timeout and
    // not in a late success.
    Cnx_SetReplyTimeout(params.get(), 20);
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_FALSE(Cnx_Connect(params.get(), cnx.get()));
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    // A failed connect leaves nothing to take over: the working socket is closed and marked
    // invalid, and asking for it is harmless.
    EXPECT_EQ(cnx->workingSocket, INVALID_SOCKET);
    EXPECT_EQ(Cnx_TakeSocket(cnx.get(), true), INVALID_SOCKET);
  }
  // The log is captured, so the checks that secrets stay out of it are not vacuous.
  EXPECT_TRUE(LogLines_Mention("Returning false because CnxConnectAuthd failed"));
}

// Both refusals come from the client before it has sent a line, which the empty call list proves.
// A password without a user name is not enough, and a verify block turns TLS from an option into a
// demand.
TEST_F(CnxTest, ConnectRefusedBeforeTheDialogue) {
  struct Case {
    const char *name;
    bool user;
    bool verify;
    const char *greetingExtra;
    uint32_t error;
    const char *message;
  };
  const Case kCases[] = {
      {"no user name", false, false, "", CNX_ERR_ARGUMENT, "Must specify username and password"},
      {"TLS required, not offered", true, true, "", CNX_ERR_VERSION, "SSL required"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.ClearCalls();
    daemon_.SetGreetingExtra(c.greetingExtra);
    // All zero, because only the presence of the block matters here: the greeting offers no TLS,
    // so no certificate is ever looked at.
    SSLVerifyParam verify = {};
    ParamsPtr params(Cnx_NewParams());
    Cnx_SetRemote(params.get(), "127.0.0.1", static_cast<uint32_t>(daemon_.GetPort()),
                  c.verify ? &verify : nullptr, c.user ? "backup" : nullptr, "s3cret-pw");
    Cnx_SetGlobalService(params.get(), "ha-nfc");
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_FALSE(Cnx_Connect(params.get(), cnx.get()));
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    EXPECT_NE(ErrorText(cnx.get()).find(c.message), std::string::npos) << ErrorText(cnx.get());
    EXPECT_TRUE(daemon_.GetCalls().empty());
  }
  daemon_.SetGreetingExtra("");
}

// The first line takes 14 characters and a line feed, 15 of the 24 bytes. The second needs 14 more
// and is dropped whole, not cut. After that the third is dropped too, although its 7 characters
// would still fit, so the kept text has no gap. Reading goes on to the last line, which keeps the
// dialogue in step, and the code is still 220.
TEST_F(CnxTest, ReplyBeyondTheBufferKeepsWhatFits) {
  daemon_.SetReply("", {"220-0123456789", "220-abcdefghij", "220 end"});
  CnxPtr cnx = RawConnection();
  char buffer[24];
  EXPECT_EQ(CnxAuthdProtoReadResponse(cnx.get(), buffer, sizeof(buffer), 2000), 220);
  EXPECT_STREQ(buffer, "220-0123456789\n");
  EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), CNX_OK);
  EXPECT_TRUE(LogLines_Mention("Buffer full, discarding the rest of the data"));
  EXPECT_TRUE(LogLines_Mention("discarded: 220 end"));
}

/* Parameters of the virtual machine connect, which no setter selects. */
ParamsPtr VmParams(ParamsPtr params, bool start, bool debug, const std::string &config,
                   uint32_t id) {
  // Works on the block it is given and returns it, so ownership passes through. The fields are
  // written directly and must follow the same heap rules as those the setters fill.
  params->connectKind = CNX_CONNECT_VM;
  params->start = start;
  params->debug = debug;
  params->configPath = strdup(config.c_str());
  // UserParams has already stored a service name, which would leak if it were simply overwritten.
  free(params->service);
  // The percent sign makes escaping visible: the vector form must send arg%251, the plain form
  // arg%1.
  params->service = strdup("arg%1");
  params->extraArgs = static_cast<char **>(calloc(2, sizeof(char *)));
  params->extraArgs[0] = strdup("-a");
  params->extraArgs[1] = strdup("-b");
  // Has to agree with the two entries above, as the array carries no end mark.
  params->extraArgCount = 2;
  params->connectionId = id;
  return params;
}

// The request word follows from three inputs: whether the daemon offers argument vectors, and the
// start and debug flags. In the vector form blanks separate the arguments, so a blank inside one
// becomes %20 and a percent sign %25. The plain form sends the same values unescaped. The id is
// appended only when it is not 0, and without start the plain form is used even if vectors are
// offered.
TEST_F(CnxTest, VmConnectLineByFlags) {
  struct Case {
    const char *name;
    bool argv;
    bool start;
    bool debug;
    uint32_t id;
    std::string config;
    const char *line;  // NULL: refused with code 3 before sending
  };
  const Case kCases[] = {
      {"argument vector", true, true, false, 7, "C:\\vm dir\\x.cfg",
       "CONNECT_ARGV -a -b C:\\vm%20dir\\x.cfg arg%251,id:7 "},
      {"debug vector", true, true, true, 0, "C:\\x.cfg",
       "CONNECT_DEBUG_ARGV -a -b C:\\x.cfg arg%251 "},
      {"no vectors offered", false, true, false, 7, "C:\\vm dir\\x.cfg",
       "CONNECT C:\\vm dir\\x.cfg arg%1,id:7"},
      {"no start", true, false, false, 0, "C:\\x.cfg", "CONNECT_NOSTART C:\\x.cfg arg%1"},
      {"vector line too long", true, true, false, 0, std::string(995, 'c'), nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.ClearCalls();
    // The banner's capabilities replace the greeting's.
    daemon_.SetGreetingExtra(c.argv ? " , KVRARGS supported" : "");
    daemon_.SetBanner(true, c.argv ? " , KVRARGS supported" : "");
    ParamsPtr params =
        VmParams(UserParams("backup", "s3cret-pw", "unused"), c.start, c.debug, c.config, c.id);
    CnxPtr cnx(Cnx_NewConnection());
    // A null line in the table means that the connect must fail. In that case 995 characters of
    // path bring the request to 1023 characters before its line end: 19 up to the path, then a
    // blank, arg%251 and the closing blank.
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.line != nullptr) << ErrorText(cnx.get());
    if (c.line != nullptr) {
      EXPECT_TRUE(Called(daemon_, c.line));
    } else {
      EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), CNX_ERR_ARGUMENT);
      // The prefix covers every variant of the request, so the overlong line was neither sent in
      // part nor replaced by another form.
      EXPECT_FALSE(CalledWord(daemon_, "CONNECT"));
    }
  }
  daemon_.SetGreetingExtra("");
  daemon_.SetBanner(true, "");
}

// With start off the request is CONNECT_NOSTART, whose reply is canned here. The text comes
// without codes, even inside a multi-line reply, so "550-no such" and "550 user" become two bare
// lines. 552 and 553 have fixed texts of the client's own, and 551 and 553 share an error code.
TEST_F(CnxTest, VmConnectRepliesGiveTheirCodes) {
  struct Case {
    std::vector<std::string> reply;
    uint32_t error;
    const char *message;
  };
  const Case kCases[] = {
      {{"550-no such", "550 user"}, CNX_ERR_LOGIN, "no such\nuser"},
      {{"551 busy"}, CNX_ERR_REPLY_9, "busy"},
      {{"552 x"}, CNX_ERR_REPLY_552, "Check to see if it is running in a Local Console."},
      {{"553 x"}, CNX_ERR_REPLY_9, "Virtual machine config file does not exist."},
      {{"513 limit"}, CNX_ERR_REPLY_513, "limit"},
      {{"511 other"}, CNX_ERR_UNEXPECTED, "other"},
      {{"200 OK"}, CNX_ERR_UNEXPECTED, "OK"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.reply[0]);
    daemon_.SetReply("CONNECT_NOSTART", c.reply);
    ParamsPtr params =
        VmParams(UserParams("backup", "s3cret-pw", "unused"), false, false, "C:\\x.cfg", 0);
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_FALSE(Cnx_Connect(params.get(), cnx.get()));
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    EXPECT_EQ(ErrorText(cnx.get()), c.message);
  }
}

// The first line of the proxy's answer is taken apart step by step: the HTTP/ prefix, the end of
// the version, then three digits. Each way to fail has its own text under the same error code. A
// status of 200 is not sufficient, for the headers must also end with an empty line.
TEST_F(CnxTest, ProxyTunnelStatusDecides) {
  struct Case {
    const char *name;
    std::vector<std::string> reply;
    uint32_t error;
    std::string message;
  };
  const Case kCases[] = {
      {"200", {"HTTP/1.1 200 Connection established", "Via: x", ""}, CNX_OK, ""},
      {"407",
       {"HTTP/1.1 407 Proxy Authentication Required", ""},
       CNX_ERR_PROXY,
       "Failed to connect to proxy 127.0.0.1:PORT.  Error 407: Proxy Authentication Required."},
      {"not HTTP",
       {"FTP/1.0 200 x", ""},
       CNX_ERR_PROXY,
       "Response status line did not begin with 'HTTP/'."},
      {"short status",
       {"HTTP/1.1 20", ""},
       CNX_ERR_PROXY,
       "Premature end of status line while getting status code."},
      {"letters in status",
       {"HTTP/1.1 2x0 OK", ""},
       CNX_ERR_PROXY,
       "Invalid data read while getting status code."},
      {"no version end",
       {"HTTP/1.1", ""},
       CNX_ERR_PROXY,
       "Premature end of status line while getting version number."},
      {"closed in headers",
       {"HTTP/1.1 200 OK", "Via: x"},
       CNX_ERR_PROXY,
       "Tunnel connection was closed unexpectedly."},
  };
  const std::string port = std::to_string(daemon_.GetPort());
  // Much shorter than the client's reply timeout of 2000 ms, so in the last case the daemon closes
  // first and the client reports a closed tunnel instead of a timeout.
  daemon_.SetIdleTimeoutMs(200);  // a tunnel that never ends its headers
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.ClearCalls();
    daemon_.SetProxyReply(c.reply);
    ParamsPtr params = ProxiedParams("authd.example");
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.error == CNX_OK);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    std::string message = c.message;
    if (message.find("PORT") != std::string::npos) {
      // The daemon's port is known only at run time, so the table holds a 4-character mark that is
      // replaced here.
      message.replace(message.find("PORT"), 4, port);
    }
    EXPECT_EQ(ErrorText(cnx.get()), message);
    std::vector<std::string> calls = daemon_.GetCalls();
    ASSERT_GE(calls.size(), 2u);
    // The target is handed over by name and left to the proxy to resolve. The port stands in the
    // request line, but not in the Host header.
    EXPECT_EQ(calls[0], "CONNECT authd.example:902 HTTP/1.1");
    EXPECT_EQ(calls[1], "Host: authd.example");
  }
  daemon_.SetProxyReply({});
}

// An IPv6 address needs brackets before a port is added, since fd00::5:902 would read as a longer
// address. The IPv4 case makes sure that brackets are not added everywhere.
TEST_F(CnxTest, ProxyRequestNamesAnIpv6DaemonInBrackets) {
  struct Case {
    const char *host;
    const char *connect;
    const char *hostHeader;
  };
  const Case kCases[] = {
      {"fd00::5", "CONNECT [fd00::5]:902 HTTP/1.1", "Host: [fd00::5]"},
      {"10.0.0.5", "CONNECT 10.0.0.5:902 HTTP/1.1", "Host: 10.0.0.5"},
  };
  daemon_.SetProxyReply({"HTTP/1.1 200 OK", ""});
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.host);
    daemon_.ClearCalls();
    ParamsPtr params = ProxiedParams(c.host);
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_TRUE(Cnx_Connect(params.get(), cnx.get())) << ErrorText(cnx.get());
    std::vector<std::string> calls = daemon_.GetCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0], c.connect);
    EXPECT_EQ(calls[1], c.hostHeader);
  }
  daemon_.SetProxyReply({});
}

// The list is split at commas, and blanks around an entry and letter case do not count: " .LOCAL "
// matches localhost.local by its ending. An entry for another domain and an empty list both leave
// the proxy in use.
TEST_F(CnxTest, NoProxyListBypassesTheProxy) {
  struct Case {
    const char *list;
    bool proxied;
  };
  const Case kCases[] = {{" .LOCAL , other.net", false}, {"other.net", true}, {"", true}};
  daemon_.SetProxyReply({"HTTP/1.1 200 OK", ""});
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.list);
    daemon_.ClearCalls();
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfc");
    Cnx_SetRemote(params.get(), "127.0.0.1", static_cast<uint32_t>(daemon_.GetPort()), nullptr,
                  "backup", "s3cret-pw");
    // Only the host name is swapped, with the old string freed first; the port stays the daemon's,
    // whether the road is direct or through the proxy.
    free(params->host);
    params->host = strdup("localhost.local");
    params->useProxy = 1;
    params->proxyHost = strdup("127.0.0.1");
    params->proxyPort = static_cast<uint32_t>(daemon_.GetPort());
    params->noProxyList = strdup(c.list);
    CnxPtr cnx(Cnx_NewConnection());
    // The result is ignored, because the name may not resolve on the direct road. The test asks
    // only whether a tunnel was requested.
    Cnx_Connect(params.get(), cnx.get());
    EXPECT_EQ(CalledWord(daemon_, "CONNECT localhost.local:"), c.proxied);
  }
  daemon_.SetProxyReply({});
}

// Starting and stopping a second daemon yields a port on which nothing listens any more, so the
// refusal is real and needs no fixed port number.
TEST_F(CnxTest, RefusedConnectNamesTheServer) {
  Testbed::AuthDaemon gone;
  gone.Start();
  const int32_t port = gone.GetPort();
  gone.Stop();
  ParamsPtr params(Cnx_NewParams());
  Cnx_SetRemote(params.get(), "127.0.0.1", static_cast<uint32_t>(port), nullptr, "backup", "pw");
  Cnx_SetGlobalService(params.get(), "ha-nfc");
  CnxPtr cnx(Cnx_NewConnection());
  EXPECT_FALSE(Cnx_Connect(params.get(), cnx.get()));
  EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), CNX_ERR_SOCKET);
  EXPECT_EQ(ErrorText(cnx.get()), "Failed to connect to server 127.0.0.1:" + std::to_string(port));
}

// A null handle is a valid argument for the error query and gives an allocated text like any
// other, which the caller frees.
TEST_F(CnxTest, NullConnectionHasItsOwnText) {
  char *text = nullptr;
  Cnx_GetError(nullptr, &text);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "NULL connection handle");
  free(text);
}

/* The host's TLS identity, made once. */
const Testbed::TlsIdentity &HostIdentity() {
  // Built on first use and kept until the process ends, so daemons may hold its address without
  // caring about test order or lifetime.
  static const Testbed::TlsIdentity identity;
  return identity;
}

// Starts from a zeroed block, which makes every unset field defined and lets tests compare two
// blocks with memcmp. The copy is bounded and terminated by snprintf.
SSLVerifyParam ThumbprintBlock(const std::string &thumbprint) {
  SSLVerifyParam block = {};
  snprintf(block.expectedThumbprint, sizeof(block.expectedThumbprint), "%s", thumbprint.c_str());
  return block;
}

/* What a service handler saw of one handed-over connection. */
struct ServiceRecord {
  Testbed::AuthDaemonHandOver handOver;
  // What the stream really is, as opposed to handOver.tls, which is the daemon's view of the
  // service; a test compares both with its expectation.
  bool streamTls = false;
  std::string received;
};

/* A service handler that reads "hello", answers "world" and records what it saw. */
Testbed::AuthDaemonServiceHandler EchoService(RecordQueue<ServiceRecord> *records) {
  // The returned handler keeps the bare pointer to the queue, so the queue has to live until the
  // daemon that runs the handler has stopped.
  return [records](std::unique_ptr<Testbed::HostStream> stream,
                   const Testbed::AuthDaemonHandOver &handOver) {
    ServiceRecord record{handOver, stream->IsTls(), ""};
    char buffer[5];
    if (stream->ReadExact(buffer, sizeof(buffer), 5000)) {
      record.received.assign(buffer, sizeof(buffer));
      stream->Write("world", 5);
    }
    // Added even when the read failed, so a waiting test gets a record with empty text and fails
    // on its content rather than on a missing entry.
    records->Add(record);
  };
}

/*
 * The client's side of a service after the hand-over: on the bare socket, TLS judged by the
 * daemon's peer block when asked, then "hello" out and the answer back.
 */
std::string ServiceExchange(SOCKET socket, const SSLVerifyParam *peerBlock) {
  // The dialogue works on a non-blocking socket. Zero switches it back, so that the handshake and
  // the reads below wait for data instead of returning at once.
  uint32_t blocking = 0;
  EXPECT_EQ(Ws_ioctlsocket(socket, WS_FIONBIO, &blocking), 0);
  SSLSocket *sock = SSLSocket_New(socket, true);
  std::string answer;
  // The handshake works on a copy, because the caller's peer block is const and the connect takes
  // a block it can write to.
  SSLVerifyParam verify = {};
  if (peerBlock != nullptr) {
    verify = *peerBlock;
  }
  // Without a peer block the handshake is skipped and the exchange runs in clear. A failed
  // handshake sends nothing and leaves the answer empty, which the callers see as a mismatch with
  // "world".
  if (peerBlock == nullptr || SSLSocket_ConnectWithContext(sock, &verify, SSL_DefaultContext())) {
    if (SSLSocket_Write(sock, "hello", 5) == 5) {
      char buffer[5];
      int32_t got = 0;
      // A stream read may return fewer bytes than asked for, so the loop gathers until it has 5.
      // An end or error breaks it off, and the part received so far is returned.
      while (got < 5) {
        int32_t n = SSLSocket_Read(sock, buffer + got, 5 - got);
        if (n <= 0) {
          break;
        }
        got += n;
      }
      answer.assign(buffer, static_cast<size_t>(got));
    }
  }
  SSLSocket_Close(sock);
  return answer;
}

// Runs the dialogue against a daemon that can do TLS and passes accepted connections to an echo
// service, so a test can prove that the socket it took over really works.
class CnxTlsTest : public CnxTest {
 protected:
  void SetUp() override {
    CnxTest::SetUp();
    // Set after the base class has started the daemon, so it applies to the connections accepted
    // from here on.
    daemon_.SetTlsIdentity(&HostIdentity());
    daemon_.SetServiceHandler(EchoService(&services_));
  }
  void TearDown() override {
    // services_ belongs to this class and is destroyed before daemon_ of the base class, so no
    // handler may still be running by then. The base class stops the daemon a second time, which
    // has to be harmless.
    daemon_.Stop();  // its handlers record into services_
    CnxTest::TearDown();
  }

  /* A daemon on ::1 only, and host names that lead to it alone or after an IPv4 address. */
  void StartIpv6Daemon(Testbed::AuthDaemon *daemon) {
    // Needs its own user, identity and handler, as nothing is shared with daemon_ except the
    // queue. The caller owns the daemon and stops it at the end of the test.
    daemon->AddUser("backup", "s3cret-pw");
    daemon->SetTlsIdentity(&HostIdentity());
    daemon->SetServiceHandler(EchoService(&services_));
    daemon->Start("::1");
    // mixed.test lists the IPv4 address first. This daemon listens on ::1 only, so the first
    // attempt is refused and the client has to go on to the second address.
    ASSERT_TRUE(StandIn_WriteState("hosts", "v6only.test=::1\nmixed.test=127.0.0.1,::1\n"));
  }

  RecordQueue<ServiceRecord> services_;
};

// Combines each way to log in with a service in clear and one in TLS. The dialogue itself is
// encrypted in every case; the service name alone decides what happens on the socket afterwards.
TEST_F(CnxTlsTest, LoginsOverTheTlsDialogueHandTheServiceOver) {
  struct Case {
    const char *name;
    const char *user;  // NULL: session id
    const char *service;
    bool failScramble;
    const char *passwordWord;  // the word of the password line, NULL: none
    bool serviceTls;
  };
  const Case kCases[] = {
      {"XPAS, plain service", "backup", "ha-nfc", false, "XPAS ", false},
      {"XPAS, TLS service", "backup", "ha-nfcssl", false, "XPAS ", true},
      {"PASS when scrambling fails", "backup", "ha-nfcssl", true, "PASS ", true},
      {"session id, plain service", nullptr, "nfc", false, nullptr, false},
      {"session id, TLS service", nullptr, "nfcssl", false, nullptr, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.ClearCalls();
    Cnx_SetScrambleFuncForTest(c.failScramble ? FailScramble : nullptr);
    SSLVerifyParam caller = ThumbprintBlock(HostIdentity().GetThumbprint());
    ParamsPtr params(Cnx_NewParams());
    Cnx_SetRemote(params.get(), "127.0.0.1", static_cast<uint32_t>(daemon_.GetPort()), &caller,
                  c.user, "s3cret-pw");
    if (c.user != nullptr) {
      Cnx_SetGlobalService(params.get(), c.service);
    } else {
      Cnx_SetSessionService(params.get(), c.service, "52-session-id-77");
    }
    Cnx_SetReplyTimeout(params.get(), 5000);
    CnxPtr cnx(Cnx_NewConnection());
    ASSERT_TRUE(Cnx_Connect(params.get(), cnx.get())) << ErrorText(cnx.get());
    EXPECT_TRUE(cnx->tlsOffered);
    // The TLS session of the dialogue has ended by the time the connect returns. What is handed
    // over is the bare socket, on which the service may start a session of its own.
    EXPECT_EQ(cnx->tlsSocket, nullptr);
    if (c.passwordWord != nullptr) {
      EXPECT_TRUE(CalledWord(daemon_, c.passwordWord));
    } else {
      EXPECT_FALSE(CalledWord(daemon_, "USER "));
    }
    SSLVerifyParam peer;
    ASSERT_TRUE(Cnx_GetPeerBlock(cnx.get(), &peer));
    // The thumbprint the daemon reported must be that of its certificate. Hex digits may differ in
    // case, so the comparison ignores it.
    EXPECT_EQ(strcasecmp(peer.peerThumbprint, HostIdentity().GetThumbprint().c_str()), 0);
    SOCKET socket = Cnx_TakeSocket(cnx.get(), true);
    ASSERT_NE(socket, INVALID_SOCKET);
    EXPECT_EQ(ServiceExchange(socket, c.serviceTls ? &peer : nullptr), "world");
    ServiceRecord record;
    // The handler works on the daemon's side of the connection, so its record is waited for rather
    // than expected to be there already.
    ASSERT_TRUE(services_.Next(&record));
    EXPECT_EQ(record.received, "hello");
    EXPECT_EQ(record.handOver.service, c.service);
    EXPECT_EQ(record.handOver.tls, c.serviceTls);
    EXPECT_EQ(record.streamTls, c.serviceTls);
    // The same token on both sides ties the service connection to the dialogue that opened it.
    EXPECT_EQ(record.handOver.thumbprintToken, Cnx_GetThumbprintToken(params.get()));
    EXPECT_EQ(record.handOver.user, c.user != nullptr ? c.user : "");
    EXPECT_EQ(record.handOver.sessionId, c.user != nullptr ? "" : "52-session-id-77");
    // The caller's block is only read.
    SSLVerifyParam untouched = ThumbprintBlock(HostIdentity().GetThumbprint());
    // Compares every byte of the block, so a result written into the caller's copy would be
    // noticed, not just a changed thumbprint.
    EXPECT_EQ(memcmp(&caller, &untouched, sizeof(caller)), 0);
  }
  EXPECT_FALSE(LogLines_Mention("s3cret-pw"));
  EXPECT_FALSE(LogLines_Mention("52-session-id-77"));
}

// The certificate is judged before any credentials leave the client: no case may get as far as a
// USER line. An unacceptable certificate and a failed handshake give a socket error, while a
// daemon that offers no TLS gives a version error.
TEST_F(CnxTlsTest, DaemonCertificateIsChecked) {
  struct Case {
    const char *name;
    bool identity;         // the daemon can do TLS
    const char *greeting;  // extra greeting text
    std::string expected;  // the caller's expected thumbprint
    bool block;
    uint32_t error;
    const char *message;
  };
  const std::string wrong = "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33";
  const Case kCases[] = {
      // The check's findings are the text.
      {"wrong thumbprint", true, "", wrong, true, CNX_ERR_SOCKET, "untrusted root"},
      // Without a block of the caller the daemon's name and a trusted chain are needed.
      {"no block, untrusted certificate", true, "", "", false, CNX_ERR_SOCKET, "untrusted root"},
      {"offered, handshake fails", false, " , SSL", HostIdentity().GetThumbprint(), true,
       CNX_ERR_SOCKET, ""},
      {"required, not offered", false, "", HostIdentity().GetThumbprint(), true, CNX_ERR_VERSION,
       "SSL required"},
  };
  // In the third case the daemon offers TLS but has no identity for it. The short limit lets it
  // drop the stalled handshake soon.
  daemon_.SetIdleTimeoutMs(200);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    daemon_.ClearCalls();
    daemon_.SetTlsIdentity(c.identity ? &HostIdentity() : nullptr);
    daemon_.SetGreetingExtra(c.greeting);
    SSLVerifyParam caller = ThumbprintBlock(c.expected);
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfcssl");
    Cnx_SetRemote(params.get(), "127.0.0.1", static_cast<uint32_t>(daemon_.GetPort()),
                  c.block ? &caller : nullptr, "backup", "s3cret-pw");
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_FALSE(Cnx_Connect(params.get(), cnx.get()));
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.error);
    EXPECT_NE(ErrorText(cnx.get()).find(c.message), std::string::npos) << ErrorText(cnx.get());
    // The handshake case has an empty expected text, which find accepts anywhere, so this is the
    // check that some message is given.
    EXPECT_FALSE(ErrorText(cnx.get()).empty());
    EXPECT_EQ(cnx->workingSocket, INVALID_SOCKET);
    EXPECT_EQ(cnx->tlsSocket, nullptr);
    EXPECT_FALSE(CalledWord(daemon_, "USER "));
  }
}

// The same daemon is reached by literal address, by a name with one address and by a name whose
// first address is refused. Only the last may log a failed attempt, and that attempt must not
// spoil the connect.
TEST_F(CnxTlsTest, DaemonOnlyOnIpv6IsReached) {
  Testbed::AuthDaemon daemon6;
  StartIpv6Daemon(&daemon6);
  struct Case {
    const char *host;
    bool triedIpv4;  // an IPv4 address came first and was refused
  };
  const Case kCases[] = {{"::1", false}, {"v6only.test", false}, {"mixed.test", true}};
  const std::string port = std::to_string(daemon6.GetPort());
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.host);
    SSLVerifyParam caller = ThumbprintBlock(HostIdentity().GetThumbprint());
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfcssl");
    Cnx_SetRemote(params.get(), c.host, static_cast<uint32_t>(daemon6.GetPort()), &caller, "backup",
                  "s3cret-pw");
    CnxPtr cnx(Cnx_NewConnection());
    ASSERT_TRUE(Cnx_Connect(params.get(), cnx.get())) << ErrorText(cnx.get());
    // The name given by the caller is kept, not the address that finally answered; later checks
    // and messages refer to it.
    EXPECT_STREQ(cnx->host, c.host);
    SSLVerifyParam peer;
    ASSERT_TRUE(Cnx_GetPeerBlock(cnx.get(), &peer));
    EXPECT_EQ(ServiceExchange(Cnx_TakeSocket(cnx.get(), true), &peer), "world");
    ServiceRecord record;
    ASSERT_TRUE(services_.Next(&record));
    EXPECT_TRUE(record.streamTls);
    EXPECT_EQ(LogLines_Mention("Cannot connect to server " + std::string(c.host) + ":" + port),
              c.triedIpv4);
  }
  // Stopped here, since the fixture's TearDown knows only its own daemon.
  daemon6.Stop();
}

/* The daemon's address is looked up for the families this machine has configured only. */
TEST_F(CnxTlsTest, LookupKeepsToTheConfiguredFamilies) {
  Testbed::AuthDaemon daemon6;
  StartIpv6Daemon(&daemon6);
  const std::string port = std::to_string(daemon6.GetPort());
  struct Case {
    const char *configured;
    const char *host;
    const char *error;  // nullptr: connected
    bool triedIpv4;     // an IPv4 address was tried and refused first
  };
  // The log keeps the lines of earlier cases: the one that tries IPv4 comes last.
  const Case kCases[] = {
      {"ipv4", "v6only.test", "Host address lookup for server v6only.test failed", false},
      {"ipv6", "mixed.test", nullptr, false},
      {"ipv4", "mixed.test", "Failed to connect to server mixed.test:", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.configured << " " << c.host);
    ASSERT_TRUE(StandIn_WriteState("addrconfig", c.configured));
    SSLVerifyParam caller = ThumbprintBlock(HostIdentity().GetThumbprint());
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfcssl");
    Cnx_SetRemote(params.get(), c.host, static_cast<uint32_t>(daemon6.GetPort()), &caller, "backup",
                  "s3cret-pw");
    CnxPtr cnx(Cnx_NewConnection());
    bool connected = Cnx_Connect(params.get(), cnx.get());
    EXPECT_EQ(connected, c.error == nullptr) << ErrorText(cnx.get());
    if (c.error != nullptr) {
      EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), CNX_ERR_SOCKET);
      EXPECT_NE(ErrorText(cnx.get()).find(c.error), std::string::npos) << ErrorText(cnx.get());
    } else {
      SSLVerifyParam peer;
      ASSERT_TRUE(Cnx_GetPeerBlock(cnx.get(), &peer));
      EXPECT_EQ(ServiceExchange(Cnx_TakeSocket(cnx.get(), true), &peer), "world");
    }
    EXPECT_EQ(LogLines_Mention("Cannot connect to server " + std::string(c.host) + ":" + port),
              c.triedIpv4);
  }
  daemon6.Stop();
}

/*
 * Through the proxy of the process's setting: the daemon's certificate is judged by the daemon's
 * host name (never the proxy's) and the caller's thumbprint, on a copy of the caller's block.
 * The setting is read once per process, so the cases run in a process of their own.
 */
TEST_F(CnxTlsTest, ProxiedTlsChecksTheDaemonOnACopyOfTheBlock) {
  // The child's environment and its one reading of the setting end with it, so the proxy does not
  // reach into other tests.
  RunInChild([this] {
    daemon_.SetProxyReply({"HTTP/1.1 200 Connection established", ""});
    // The proxy's name matches the certificate; "authd.example" does not.
    setenv("ORBALT_HTTPSPROXY", ("localhost:" + std::to_string(daemon_.GetPort())).c_str(), 1);
    const char *pem = HostIdentity().GetPem().c_str();
    enum Login { kXpas, kPassOnScrambleFailure, kSessionId };
    struct Case {
      const char *name;
      const char *host;
      bool tls;  // the daemon offers TLS and the caller asks for it
      bool thumbprint;
      bool trustedChain;
      Login login;
      const char *problem;  // NULL: accepted
    };
    const Case kCases[] = {
        {"thumbprint, XPAS", "authd.example", true, true, false, kXpas, nullptr},
        {"thumbprint, PASS", "authd.example", true, true, false, kPassOnScrambleFailure, nullptr},
        {"thumbprint, session id", "authd.example", true, true, false, kSessionId, nullptr},
        {"trusted chain, daemon named", "localhost", true, false, true, kXpas, nullptr},
        {"trusted chain, daemon's name differs from the proxy's", "authd.example", true, false,
         true, kXpas, "Host name does not match"},
        {"plain, XPAS", "authd.example", false, false, false, kXpas, nullptr},
        {"plain, session id", "authd.example", false, false, false, kSessionId, nullptr},
    };
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.name);
      daemon_.ClearCalls();
      daemon_.SetTlsIdentity(c.tls ? &HostIdentity() : nullptr);
      Cnx_SetScrambleFuncForTest(c.login == kPassOnScrambleFailure ? FailScramble : nullptr);
      SSLVerifyParam caller = ThumbprintBlock(c.thumbprint ? HostIdentity().GetThumbprint() : "");
      // A trusted chain takes the place of a thumbprint here: the certificate itself is the one
      // trusted root, and the host name has to match as well. That is why localhost passes and
      // authd.example does not.
      if (c.trustedChain) {
        caller.trustedCerts = &pem;
        caller.trustedCertCount = 1;
      }
      // A snapshot with the trusted certificates already in it, to compare with the caller's block
      // after the connect.
      const SSLVerifyParam given = caller;
      bool session = c.login == kSessionId;
      ParamsPtr params(Cnx_NewParams());
      // Port 902 on this host is never contacted directly; the address only goes into the tunnel
      // request, and the connection itself runs to the proxy.
      Cnx_SetRemote(params.get(), c.host, 902, c.tls ? &caller : nullptr,
                    session ? nullptr : "backup", "s3cret-pw");
      const char *service = session ? (c.tls ? "nfcssl" : "nfc") : (c.tls ? "ha-nfcssl" : "ha-nfc");
      if (session) {
        Cnx_SetSessionService(params.get(), service, "52-session-id-77");
      } else {
        Cnx_SetGlobalService(params.get(), service);
      }
      CnxPtr cnx(Cnx_NewConnection());
      EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.problem == nullptr) << ErrorText(cnx.get());
      EXPECT_TRUE(Called(daemon_, std::string("CONNECT ") + c.host + ":902 HTTP/1.1"));
      EXPECT_EQ(CalledWord(daemon_, "PASS "), c.login == kPassOnScrambleFailure);
      EXPECT_EQ(memcmp(&caller, &given, sizeof(caller)), 0);
      if (c.problem != nullptr) {
        EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), CNX_ERR_SOCKET);
        EXPECT_NE(ErrorText(cnx.get()).find(c.problem), std::string::npos) << ErrorText(cnx.get());
        // A refused certificate leaves no socket and no service record, so the remaining steps do
        // not apply.
        continue;
      }
      SSLVerifyParam peer;
      bool exchanged = Cnx_GetPeerBlock(cnx.get(), &peer);
      EXPECT_EQ(exchanged, c.tls);
      EXPECT_EQ(ServiceExchange(Cnx_TakeSocket(cnx.get(), true), c.tls ? &peer : nullptr), "world");
      ServiceRecord record;
      ASSERT_TRUE(services_.Next(&record));
      EXPECT_EQ(record.streamTls, c.tls);
      EXPECT_EQ(record.handOver.service, service);
    }
  });
}

/* The setting names a host and a port, or else no proxy is used; it is read once. */
TEST_F(CnxTest, ProxySettingIsReadOncePerProcess) {
  struct Case {
    const char *name;
    std::string first;  // "PORT" stands for the daemon's port; "": unset
    bool proxied;
  };
  const Case kCases[] = {
      {"host and port", "127.0.0.1:PORT", true},
      {"no colon", "127.0.0.1", false},
      {"not set", "", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A new child for each case: within one process the first value read would hold for all the
    // cases after it.
    RunInChild([this, &c] {
      // Only the proxied case gets a canned tunnel answer. The others must greet the client at
      // once, as a daemon reached directly does.
      if (c.proxied) {
        daemon_.SetProxyReply({"HTTP/1.1 200 OK", ""});
      }
      std::string value = c.first;
      if (value.find("PORT") != std::string::npos) {
        value.replace(value.find("PORT"), 4, std::to_string(daemon_.GetPort()));
      }
      if (value.empty()) {
        unsetenv("ORBALT_HTTPSPROXY");
      } else {
        setenv("ORBALT_HTTPSPROXY", value.c_str(), 1);
      }
      // The variable is changed between the rounds to port 1, where the daemon is not listening.
      // If the second round read it again, its connect or the check for the tunnel line would
      // fail. This holds for the unset case too, so having no proxy is remembered as well.
      for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        daemon_.ClearCalls();
        // The daemon is its own proxy: both roads end at it.
        ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfc");
        CnxPtr cnx(Cnx_NewConnection());
        EXPECT_TRUE(Cnx_Connect(params.get(), cnx.get())) << ErrorText(cnx.get());
        EXPECT_EQ(CalledWord(daemon_, "CONNECT 127.0.0.1:"), c.proxied);
        // A later change of the variable is not seen.
        setenv("ORBALT_HTTPSPROXY", "127.0.0.1:1", 1);
      }
    });
  }
}

TEST_F(CnxTest, SessionIdCheckMayMakeIdsSingleUse) {
  std::mutex lock;
  std::set<std::string> tickets = {"ticket-sid-1"};
  // The check is called on the daemon's side while this thread drives the client, hence the lock.
  // erase returns the number of ids removed: 1 on the first use and 0 on the second, so looking up
  // and using up are one step.
  daemon_.SetSessionIdCheck([&](const std::string &id) {
    std::lock_guard<std::mutex> guard(lock);
    return tickets.erase(id) == 1;
  });
  struct Case {
    const char *sessionId;
    bool ok;
  };
  // The ids of AddSessionId stay valid; the check's are used up.
  const Case kCases[] = {{"ticket-sid-1", true},
                         {"ticket-sid-1", false},
                         {"52-session-id-77", true},
                         {"52-session-id-77", true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.sessionId);
    ParamsPtr params = SessionParams("nfc", c.sessionId);
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.ok);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.ok ? CNX_OK : CNX_ERR_UNEXPECTED);
  }
  // The lambda refers to locals of this test, and daemon_ outlives them, so it has to be taken out
  // before they go.
  daemon_.SetSessionIdCheck(nullptr);
  EXPECT_FALSE(LogLines_Mention("ticket-sid-1"));
}

// Text and constant both enter the key, and the login works only if both sides agree on both. A
// difference shows up as a wrong password, since the daemon cannot tell the two apart.
TEST_F(CnxTest, ScrambleKeyIsASettingSharedWithTheDaemon) {
  struct Case {
    const char *name;
    const char *clientText;  // NULL: left at the defaults
    uint8_t clientConstant;
    bool accepted;  // by Cnx_SetScrambleKey
    std::string daemonText;
    uint8_t daemonConstant;
    bool loggedIn;
  };
  const Case kCases[] = {
      {"defaults", nullptr, 0, true, kCnxScrambleDefaultText, kCnxScrambleDefaultConstant, true},
      {"both set alike", "Kq9!vB2x", 0x21, true, "Kq9!vB2x", 0x21, true},
      {"constants differ", "Kq9!vB2x", 0x21, true, "Kq9!vB2x", 0x22, false},
      {"texts differ", "Kq9!vB2x", 0x21, true, "Kq9!vB2y", 0x21, false},
      {"text not 8 characters", "Kq9!vB2", 0x21, false, kCnxScrambleDefaultText,
       kCnxScrambleDefaultConstant, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The client's key is a process-wide setting, so each case starts from the defaults. In the
    // last case a text of 7 characters is refused, and the login succeeds because those defaults
    // are left untouched.
    ASSERT_TRUE(Cnx_SetScrambleKey(nullptr, 0));
    if (c.clientText != nullptr) {
      EXPECT_EQ(Cnx_SetScrambleKey(c.clientText, c.clientConstant), c.accepted);
    }
    daemon_.SetScrambleKey(c.daemonText, c.daemonConstant);
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfc");
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.loggedIn);
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), c.loggedIn ? CNX_OK : CNX_ERR_LOGIN);
  }
  // Puts the defaults back for the tests that follow in this process.
  Cnx_SetScrambleKey(nullptr, 0);
  // The first 7 characters are common to all the key texts in the table, so one search covers them
  // all.
  EXPECT_FALSE(LogLines_Mention("Kq9!vB2"));
  EXPECT_FALSE(LogLines_Mention(kCnxScrambleDefaultText));
}

// No setter leads to these combinations, so the fields are written directly. They must end in a
// clear error with no socket, and the hand-over count shows that the daemon gave no connection to
// a service.
TEST_F(CnxTest, PipeRoadsAreRefusedClearly) {
  struct Case {
    const char *name;
    uint32_t transport;
    uint32_t connectKind;
  };
  const Case kCases[] = {
      {"pipe transport", CNX_TRANSPORT_PIPE, CNX_CONNECT_GLOBAL},
      {"automation socket", CNX_TRANSPORT_TCP, CNX_CONNECT_AUTOMATION},
      {"service start", CNX_TRANSPORT_TCP, CNX_CONNECT_START_SERVICE},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfc");
    params->transport = c.transport;
    params->connectKind = c.connectKind;
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_FALSE(Cnx_Connect(params.get(), cnx.get()));
    EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), CNX_ERR_SOCKET);
    EXPECT_NE(ErrorText(cnx.get()).find("not supported"), std::string::npos);
    EXPECT_EQ(Cnx_TakeSocket(cnx.get(), false), INVALID_SOCKET);
  }
  EXPECT_EQ(daemon_.GetHandOvers(), 0);
}

// The option is a wish, not a condition: when the platform cannot set it, the connect logs the
// fact, leaves the flag false and goes on to succeed.
TEST_F(CnxTest, EarlyTcpTimeoutIsUnsupportedHere) {
  ParamsPtr params = UserParams("backup", "s3cret-pw", "ha-nfc");
  Cnx_SetEarlyTCPTimeout(params.get());
  CnxPtr cnx(Cnx_NewConnection());
  ASSERT_TRUE(Cnx_Connect(params.get(), cnx.get())) << ErrorText(cnx.get());
  EXPECT_TRUE(LogLines_Mention("Couldn't set early TCP timeout connecting to server 127.0.0.1:" +
                               std::to_string(daemon_.GetPort()) + ": 19"));
  EXPECT_FALSE(cnx->earlyTcpTimeoutSet);
}

/* Reads lines of a testbed stream up to the empty one. */
std::vector<std::string> ReadRequest(Testbed::HostStream &stream) {
  std::vector<std::string> lines;
  std::string line;
  char byte;
  // Reads one byte at a time so that nothing beyond the empty line is consumed; what follows
  // belongs to the next stage of the stream. The limit of 8 lines ends the loop for a peer that
  // never sends the empty line.
  while (lines.size() < 8 && stream.ReadSome(&byte, 1, 5000) == 1) {
    if (byte != '\n') {
      line.push_back(byte);
      continue;
    }
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    // The empty line is stored before the loop ends, so a complete request can be told from one
    // that broke off.
    lines.push_back(line);
    if (line.empty()) {
      break;
    }
    line.clear();
  }
  return lines;
}

/*
 * A tunnel port: the CONNECT line to the daemon goes inside a TLS session held to the caller's
 * block, which then ends; the daemon's greeting follows in clear on the same socket.
 */
TEST_F(CnxTlsTest, TunnelPortCarriesTheConnectLineInTls) {
  struct Case {
    const char *name;
    std::string thumbprint;
    bool ok;
  };
  const Case kCases[] = {
      {"the host's thumbprint", HostIdentity().GetThumbprint(), true},
      {"another thumbprint", "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    int32_t port = 0;
    // Listening starts before the thread does, so a connect that arrives early waits in the queue
    // instead of being refused.
    int listener = Testbed::ListenOnLoopback("127.0.0.1", "tunnel", &port);
    std::vector<std::string> request;
    // The thread plays the host's side and writes into request without a lock. That is sound
    // because the test reads request only after join.
    std::thread peer([&] {
      int fd = Testbed::AcceptWithin(listener, 5000);
      if (fd < 0) {
        return;
      }
      Testbed::HostStream stream(fd, nullptr);
      std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_server_method()),
                                                                SSL_CTX_free);
      HostIdentity().UseIn(context.get());
      // With TLS 1.3 a server sends session tickets after the handshake. None are wanted here,
      // because the same socket soon goes back to clear text and stray TLS records would get in
      // the way.
      SSL_CTX_set_num_tickets(context.get(), 0);
      if (!stream.StartTls(context.get(), 5000)) {
        return;
      }
      request = ReadRequest(stream);
      // The tunnel's session has to be closed properly on both sides before the greeting is
      // written in clear, or one side would take plain bytes for TLS records.
      stream.EndTls();
      const std::string greeting = "220 Orbalt Authentication Daemon Version 1.10 , SSL\r\n";
      stream.Write(greeting.data(), greeting.size());
      // The dialogue's own TLS, as the daemon's.
      if (stream.StartTls(context.get(), 5000)) {
        request.push_back("<dialogue in TLS>");
      }
      char byte;
      stream.ReadSome(&byte, 1, 5000);  // until the client closes
    });
    // The tunnel's port is on the daemon's host.
    ASSERT_TRUE(StandIn_WriteState("hosts", "authd.example=127.0.0.1\n"));
    SSLVerifyParam caller = ThumbprintBlock(c.thumbprint);
    ParamsPtr params(Cnx_NewParams());
    Cnx_SetRemote(params.get(), "authd.example", 902, &caller, nullptr, nullptr);
    // Stops after the greeting, so no user or session id is needed and the thread does not have to
    // speak the login dialogue.
    params->connectKind = CNX_CONNECT_GREETING_ONLY;
    params->tunnelPort = static_cast<uint32_t>(port);
    CnxPtr cnx(Cnx_NewConnection());
    EXPECT_EQ(Cnx_Connect(params.get(), cnx.get()), c.ok) << ErrorText(cnx.get());
    // The tunnel port is used for the connection only. The port in the parameters must stay 902,
    // as the CONNECT line names it.
    EXPECT_EQ(params->port, 902u);
    if (!c.ok) {
      EXPECT_EQ(Cnx_GetError(cnx.get(), nullptr), CNX_ERR_SOCKET);
    }
    // The thread's last read waits for the client to close, up to 5000 ms, so the connection is
    // released before join.
    cnx.reset();  // closes the socket
    peer.join();
    ::close(listener);
    const std::vector<std::string> expected = {"CONNECT authd.example:902 HTTP/1.1", "",
                                               "<dialogue in TLS>"};
    // With the wrong thumbprint nothing at all may have been received, not even the CONNECT line:
    // the certificate is judged before the first byte of the request is sent.
    EXPECT_EQ(request, c.ok ? expected : std::vector<std::string>());
  }
}

}  // namespace

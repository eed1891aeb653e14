#include "testbed/authDaemon.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connect/cnxScramble.h"
#include "misc/base64.h"
#include "support/recordQueue.h"
#include "testbed/hostStream.h"
#include "testbed/tlsIdentity.h"

namespace {

/* A bare client of the daemon, so that its tests do not lean on the system's protocol code. */
class RawClient {
 public:
  explicit RawClient(int32_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
  }
  ~RawClient() {
    EndTls();
    if (context_ != nullptr) {
      SSL_CTX_free(context_);
    }
    ::close(fd_);
  }

  bool connected() const { return connected_; }
  void Send(const std::string &line) { SendBytes(line + "\r\n"); }
  void SendBytes(const std::string &data) {
    if (ssl_ != nullptr) {
      ASSERT_EQ(SSL_write(ssl_, data.data(), static_cast<int>(data.size())),
                static_cast<int>(data.size()));
      return;
    }
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  /* A client TLS session (the peer unchecked: the test compares its thumbprint); its text. */
  std::string StartTls() {
    if (context_ == nullptr) {
      context_ = SSL_CTX_new(TLS_client_method());
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) {
      return "<handshake failed>";
    }
    X509 *cert = SSL_get1_peer_certificate(ssl_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(cert, EVP_sha1(), digest, &length);
    X509_free(cert);
    return Testbed::Hex(digest, length, ":");
  }
  /* Drops the session without a close alert; the socket goes on in clear. */
  void EndTls() {
    if (ssl_ != nullptr) {
      SSL_set_quiet_shutdown(ssl_, 1);
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
  }
  /* One line with its CR LF, "" at the end of the stream, "<timeout>" when none comes. */
  std::string Line(int timeoutMs = 2000) { return Read(4096, timeoutMs, true); }
  /* Up to `length` bytes, or up to a LF when `toLineEnd`. */
  std::string Read(size_t length, int timeoutMs = 2000, bool toLineEnd = false) {
    std::string line;
    while (line.size() < length) {
      pollfd p = {fd_, POLLIN, 0};
      if ((ssl_ == nullptr || SSL_pending(ssl_) == 0) && ::poll(&p, 1, timeoutMs) <= 0) {
        return "<timeout>";
      }
      char byte;
      if ((ssl_ != nullptr ? SSL_read(ssl_, &byte, 1) : ::recv(fd_, &byte, 1, 0)) != 1) {
        return line;
      }
      line.push_back(byte);
      if (toLineEnd && byte == '\n') {
        return line;
      }
    }
    return line;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  SSL_CTX *context_ = nullptr;
  SSL *ssl_ = nullptr;
};

/* The XPAS form, written here from the wire description. */
std::string Scramble(const std::string &password) {
  std::vector<uint8_t> buffer((password.size() + 2) / 3 * 3, 0);
  for (size_t i = 0; i < password.size(); i++) {
    buffer[i] = static_cast<uint8_t>(password[i]);
  }
  for (size_t i = 0; i < buffer.size(); i++) {
    buffer[i] ^= static_cast<uint8_t>(kCnxScrambleDefaultText[i % 8] + kCnxScrambleDefaultConstant);
  }
  char text[256];
  size_t length = 0;
  EXPECT_TRUE(Base64_EncodeInto(buffer.data(), buffer.size(), text, sizeof(text), &length));
  return std::string(text, length);
}

class AuthDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.AddUser("backup", "pw-1234");
    daemon_.AddSessionId("sid-42");
    daemon_.SetIdleTimeoutMs(2000);
    daemon_.Start();
    daemon_.ClearCalls();
  }
  Testbed::AuthDaemon daemon_;
};

TEST_F(AuthDaemonTest, DialoguesFollowTheWireTexts) {
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> exchange;  // sent, expected reply ("": none)
  };
  const std::string xpas = Scramble("pw-1234");
  const Case kCases[] = {
      {"PASS",
       {{"USER backup", "331 Password required for backup.\r\n"},
        {"PASS pw-1234", "230 User backup logged in.\r\n"},
        {"GLOBAL ha-nfc", "200 Connect ha-nfc\r\n"}}},
      {"XPAS",
       {{"USER backup", "331 Password required for backup.\r\n"},
        {"XPAS " + xpas, "230 User backup logged in.\r\n"},
        {"CONNECT_ZELA zela-nfc", "200 Connect zela-nfc\r\n"}}},
      {"XPAS of another password",
       {{"USER backup", "331 Password required for backup.\r\n"},
        {"XPAS " + Scramble("pw-123"), "530 Login incorrect.\r\n"},
        {"GLOBAL ha-nfc", "550 Not logged in.\r\n"}}},
      {"session", {{"SESSION sid-42", ""}, {"PROXY nfc", "200 Connect nfc\r\n"}}},
      {"bad session", {{"SESSION sid-0", ""}, {"PROXY nfc", "550 Session not valid.\r\n"}}},
      {"banner and thumbprint",
       {{"BANNER ", "220 Orbalt Authentication Daemon Version 1.10\r\n"},
        {"THUMBPRINT PlainText", "200 AA:BB:CC\r\n"},
        {"NOOP x", "500 Unknown command\r\n"}}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    RawClient client(daemon_.GetPort());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.Line(), "220 Orbalt Authentication Daemon Version 1.10\r\n");
    for (const auto &[sent, expected] : c.exchange) {
      client.Send(sent);
      if (!expected.empty()) {
        EXPECT_EQ(client.Line(), expected) << sent;
      }
    }
  }
}

TEST_F(AuthDaemonTest, SettingsShapeTheReplies) {
  daemon_.SetVersion("1.4");
  daemon_.SetGreetingExtra(" , KVRARGS supported");
  daemon_.SetReply("USER", {"331-first", "    more", "331 last"});
  daemon_.ClearCalls();
  RawClient client(daemon_.GetPort());
  EXPECT_EQ(client.Line(), "220 Orbalt Authentication Daemon Version 1.4 , KVRARGS supported\r\n");
  client.Send("USER someone");
  EXPECT_EQ(client.Line(), "331-first\r\n");
  EXPECT_EQ(client.Line(), "    more\r\n");
  EXPECT_EQ(client.Line(), "331 last\r\n");
  client.Send("PASS x");
  EXPECT_EQ(client.Line(), "530 Login incorrect.\r\n");
  EXPECT_EQ(daemon_.GetCalls(), (std::vector<std::string>{"USER someone", "PASS x"}));
}

TEST_F(AuthDaemonTest, FaultsAreOneShot) {
  struct Case {
    Testbed::AuthDaemonFault fault;
    std::string first;  // what the greeting read gives
  };
  const Case kCases[] = {
      {Testbed::AuthDaemonFault::DropMidReply, "220 Orbalt Authenticat"},
      {Testbed::AuthDaemonFault::MalformedLine, "garbage line\r\n"},
      {Testbed::AuthDaemonFault::SlowReply, "220 Orbalt Authentication Daemon Version 1.10\r\n"},
  };
  daemon_.SetSlowReplyMs(5);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.first);
    daemon_.InjectFault("", c.fault);
    {
      RawClient client(daemon_.GetPort());
      EXPECT_EQ(client.Line(), c.first);
    }
    RawClient again(daemon_.GetPort());
    EXPECT_EQ(again.Line(), "220 Orbalt Authentication Daemon Version 1.10\r\n");
  }
}

TEST_F(AuthDaemonTest, HandOverCountsServiceConnections) {
  {
    RawClient client(daemon_.GetPort());
    client.Line();
    client.Send("SESSION sid-42");
    client.Send("PROXY nfc");
    EXPECT_EQ(client.Line(), "200 Connect nfc\r\n");
    // The connection is the service's now: the daemon no longer reads commands on it.
    client.Send("USER backup");
  }
  // The handed-over connection is the service's, on a thread of its own: the daemon greets the
  // next one.
  RawClient next(daemon_.GetPort());
  EXPECT_EQ(next.Line(), "220 Orbalt Authentication Daemon Version 1.10\r\n");
  EXPECT_EQ(daemon_.GetHandOvers(), 1);
  EXPECT_EQ(daemon_.GetCalls(), (std::vector<std::string>{"SESSION sid-42", "PROXY nfc"}));
}

/* What a service handler saw. */
struct Seen {
  Testbed::AuthDaemonHandOver handOver;
  std::string received;
};

TEST_F(AuthDaemonTest, TlsDialogueThenTheServiceInClearOrInFreshTls) {
  static const Testbed::TlsIdentity identity;
  RecordQueue<Seen> seen;
  daemon_.SetTlsIdentity(&identity);
  daemon_.SetServiceHandler([&seen](std::unique_ptr<Testbed::HostStream> stream,
                                    const Testbed::AuthDaemonHandOver &handOver) {
    char buffer[4];
    std::string received;
    if (stream->ReadExact(buffer, sizeof(buffer), 2000)) {
      received.assign(buffer, sizeof(buffer));
      stream->Write(stream->IsTls() ? "tls!" : "pong", 4);
    }
    seen.Add({handOver, received});
  });
  struct Case {
    const char *service;
    std::string thumbprintSetting;  // "": the identity's
    bool serviceTls;
  };
  const Case kCases[] = {
      {"nfcssl", "", true},
      {"nfc", "", false},
      {"ha-nfcssl", "12:34:56", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.service);
    daemon_.SetThumbprint(c.thumbprintSetting);
    RawClient client(daemon_.GetPort());
    EXPECT_EQ(client.Line(),
              "220 Orbalt Authentication Daemon Version 1.10 , SSL , NFCSSL supported/t\r\n");
    ASSERT_EQ(client.StartTls(), identity.GetThumbprint());
    client.Send("BANNER ");
    EXPECT_NE(client.Line().find("NFCSSL supported/t"), std::string::npos);
    client.Send("THUMBPRINT tok-1");
    EXPECT_EQ(client.Line(),
              "200 " +
                  (c.thumbprintSetting.empty() ? identity.GetThumbprint() : c.thumbprintSetting) +
                  "\r\n");
    client.Send("SESSION sid-42");
    client.Send(std::string("PROXY ") + c.service);
    EXPECT_EQ(client.Line(), std::string("200 Connect ") + c.service + "\r\n");
    client.EndTls();
    if (c.serviceTls) {
      // A fresh handshake with the same certificate.
      ASSERT_EQ(client.StartTls(), identity.GetThumbprint());
    }
    client.SendBytes("ping");
    EXPECT_EQ(client.Read(4), c.serviceTls ? "tls!" : "pong");
    Seen record;
    ASSERT_TRUE(seen.Next(&record));
    const Testbed::AuthDaemonHandOver &handOver = record.handOver;
    EXPECT_EQ(record.received, "ping");
    EXPECT_EQ(handOver.service, c.service);
    EXPECT_EQ(handOver.sessionId, "sid-42");
    EXPECT_EQ(handOver.user, "");
    EXPECT_EQ(handOver.thumbprintToken, "tok-1");
    EXPECT_EQ(handOver.tls, c.serviceTls);
  }
  daemon_.Stop();  // before `seen` goes
}

TEST_F(AuthDaemonTest, StopEndsAServiceThatWaitsOnItsStream) {
  std::atomic<bool> started{false};
  std::atomic<bool> ended{false};
  daemon_.SetServiceHandler(
      [&](std::unique_ptr<Testbed::HostStream> stream, const Testbed::AuthDaemonHandOver &) {
        started = true;
        char byte;
        stream->ReadExact(&byte, 1, 600000);  // the client never sends
        ended = true;
      });
  RawClient client(daemon_.GetPort());
  client.Line();
  client.Send("SESSION sid-42");
  client.Send("PROXY nfc");
  EXPECT_EQ(client.Line(), "200 Connect nfc\r\n");
  for (int i = 0; i < 5000 && !started; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(started);
  daemon_.Stop();
  EXPECT_TRUE(ended);
  EXPECT_EQ(client.Line(), "");  // the service's connection is closed
}

/* A client that stalls inside the dialogue's TLS holds the daemon neither past its idle time-out
 * nor past Stop. */
TEST_F(AuthDaemonTest, ClientStalledInsideTheTlsHandshakeIsLetGo) {
  static const Testbed::TlsIdentity identity;
  daemon_.SetTlsIdentity(&identity);
  daemon_.SetIdleTimeoutMs(50);
  const std::string greeting =
      "220 Orbalt Authentication Daemon Version 1.10 , SSL , NFCSSL supported/t\r\n";
  {
    RawClient stalled(daemon_.GetPort());
    EXPECT_EQ(stalled.Line(), greeting);
    stalled.SendBytes(std::string("\x16\x03\x01", 3));  // the start of a record header
    EXPECT_EQ(stalled.Line(), "");                      // let go: the connection is closed
    // The daemon serves the next one.
    RawClient next(daemon_.GetPort());
    EXPECT_EQ(next.Line(), greeting);
  }
  daemon_.SetIdleTimeoutMs(600000);
  RawClient stalled(daemon_.GetPort());
  EXPECT_EQ(stalled.Line(), greeting);
  stalled.SendBytes(std::string("\x16\x03\x01", 3));
  daemon_.Stop();
  EXPECT_EQ(stalled.Line(), "");
}

}  // namespace

/*
 * Runs the HTTP client against a small in-process server on the loopback address and checks both
 * the bytes it sends and what it makes of the answers. A test gives TestServer a handler, builds
 * an agent from a connection spec for the server's port, sends requests with a time limit, and
 * then looks at the response or at the raw request texts. The server thread stores a request
 * before it answers, so once SendRequest has returned a response the test can read Requests()
 * without further waiting. The TLS tests turn on the thumbprint: a given one decides alone, an
 * empty one leaves the decision to the root store and the host name.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/stateDir.h"
#include "support/testCerts.h"
#include "support/tlsPeer.h"
#include "tandrel/tandrel.h"

namespace {

using Tandrel::Ref;
using namespace Tandrel::Http;

/*
 * An HTTP(S) server on 127.0.0.1 for one test: each connection carries one request, answered by
 * the handler with a whole response text. With no identity it speaks plain HTTP. Every socket
 * read and write is bounded, so a confused client cannot hang the test.
 */
class TestServer {
 public:
  using Handler = std::function<std::string(const std::string &request)>;

  TestServer(X509 *cert, EVP_PKEY *key, Handler handler) : handler_(std::move(handler)) {
    if (cert != nullptr) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      // OpenSSL takes its own references to the certificate and the key here, so the caller still
      // owns and frees the ones it passed in.
      SSL_CTX_use_certificate(ctx_, cert);
      SSL_CTX_use_PrivateKey(ctx_, key);
    }
    // The thread starts last because Serve and ServeOne read ctx_ without a lock. A null
    // certificate leaves ctx_ null, which ServeOne takes as the sign for plain HTTP.
    thread_ = std::thread([this] { Serve(); });
  }
  // Stops the server thread, which is normally blocked in Accept. The flag is set before the
  // wake-up connection is made: the other way round, Serve could accept that connection, still
  // read false, treat it as a client and block in the next Accept, and join would not return. The
  // context is freed only after the join, since a connection may be using it until then.
  ~TestServer() {
    stop_ = true;
    int wake = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The listener gives its port in network byte order, so it goes into the address unchanged,
    // while Port() below converts it for the client.
    address.sin_port = listener_.Port();
    connect(wake, reinterpret_cast<sockaddr *>(&address), sizeof address);
    thread_.join();
    close(wake);
    SSL_CTX_free(ctx_);
  }

  int32_t Port() const { return ntohs(listener_.Port()); }
  // Returns a copy made under the lock, because the server thread may append while the test reads.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  // Handles one connection after another on the single server thread; a second client waits until
  // the first has been answered. The flag is tested after Accept, since that is the call the
  // destructor's connection wakes. A failed Accept during normal running just leads to the next
  // round.
  void Serve() {
    while (true) {
      int fd = listener_.Accept();
      if (stop_) {
        close(fd);
        return;
      }
      if (fd >= 0) {
        // The five seconds bound each single read or write, not the whole exchange. A read that
        // runs out of time returns an error, which ends the read loop in ServeOne.
        timeval limit = {.tv_sec = 5, .tv_usec = 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        ServeOne(fd);
        close(fd);
      }
    }
  }

  // Does the TLS handshake if there is a context, reads one request, stores it and writes the
  // handler's answer. The descriptor stays open on return and Serve closes it.
  void ServeOne(int fd) {
    SSL *ssl = nullptr;
    if (ctx_ != nullptr) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A failed handshake returns before anything is stored, so a client that rejects the
      // certificate leaves no entry in Requests(); the thumbprint and trust tests count on that.
      // The thread's OpenSSL error queue is emptied so that old errors do not colour the next
      // connection.
      if (SSL_accept(ssl) <= 0) {
        SSL_free(ssl);
        ERR_clear_error();
        return;
      }
    }
    auto readSome = [&](char *buffer, int size) {
      return ssl != nullptr ? SSL_read(ssl, buffer, size)
                            : static_cast<int>(read(fd, buffer, static_cast<size_t>(size)));
    };
    std::string request;
    // The largest value means that the end of the head has not been seen yet. Afterwards this is
    // the full request size: with the blank line found at 120 and a Content-Length of 7 it becomes
    // 120 + 4 + 7 = 131, and reading stops there instead of waiting for a close.
    size_t wanted = std::string::npos;
    char buffer[4096];
    while (wanted == std::string::npos || request.size() < wanted) {
      int got = readSome(buffer, sizeof buffer);
      // The peer closed, or the time limit passed. Whatever has arrived is still stored and given
      // to the handler, even if it is incomplete.
      if (got <= 0) {
        break;
      }
      request.append(buffer, static_cast<size_t>(got));
      size_t end = request.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        size_t length = 0;
        size_t field = request.find("Content-Length: ");
        // The search covers the whole text, so a match past the end of the head belongs to the
        // body and is ignored. Without the field the length stays 0, as for a GET. The 16 skips
        // the field name with its colon and space, and the number ends at the carriage return.
        if (field != std::string::npos && field < end) {
          length = std::stoul(request.substr(field + 16));
        }
        wanted = end + 4 + length;
      }
    }
    {
      // The lock covers only the append and is released before the handler runs, so a slow handler
      // does not block Requests().
      std::lock_guard<std::mutex> hold(lock_);
      requests_.push_back(request);
    }
    std::string response = handler_(request);
    if (ssl != nullptr) {
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      // Sends the TLS close notice, so the client sees an orderly end of the stream. SSL_free
      // leaves the descriptor open, because SSL_set_fd does not hand over its ownership.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    } else {
      (void)!write(fd, response.data(), response.size());
    }
    ERR_clear_error();
  }

  Handler handler_;
  SSL_CTX *ctx_ = nullptr;
  TlsPeerListener listener_;
  // Atomic because the test's thread sets it while the server thread reads it.
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::string> requests_;
  // Must be joined before it is destroyed, as destroying a joinable std::thread ends the process;
  // the destructor of the server does that.
  std::thread thread_;
};

// Builds a whole response with a matching Content-Length. Each extra header must bring its own
// line end, since the blank line follows directly. For example, status 200 with body "pinned"
// gives a Content-Length of 6, an empty line and then the body.
std::string Reply(int status, const std::string &body, const std::string &headers = "") {
  return "HTTP/1.1 " + std::to_string(status) +
         " Status\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" +
         body;
}

// Gives the SHA-1 digest of the certificate as hex pairs joined by colons: 20 bytes make 40 digits
// and 19 colons, 59 characters in all. The flag changes only the case of the letters.
std::string Thumbprint(X509 *cert, bool lower = false) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), digest, &length);
  std::string text;
  for (unsigned int i = 0; i < length; i++) {
    char pair[4];
    snprintf(pair, sizeof pair, lower ? "%02x" : "%02X", digest[i]);
    text += (i > 0 ? ":" : "") + std::string(pair);
  }
  return text;
}

Ref<HttpUserAgent> TlsAgent(int32_t port, const std::string &host, const std::string &thumbprint,
                            const Ref<CookieStore> &cookies = nullptr) {
  Tandrel::Ssl::InitSSL();
  Ref<Tandrel::Ssl::SSLContext> context =
      Tandrel::Ssl::CreateSSLContext(Tandrel::Crypto::CreateKeyStore());
  Ref<ConnectionSpec> tcp = CreateTCPConnectionSpec("127.0.0.1", port);
  return CreateHttpUserAgent(CreateSSLConnectionSpec(tcp, context, host, thumbprint), cookies);
}

TEST(TandrelHttp, ParseHttpURLSplitsTheParts) {
  struct Case {
    const char *url;
    bool ok;
    bool tls;
    const char *host;
    int32_t port;
    const char *path;
  };
  // The accepted rows pin down the defaults: port 443 or 80 by scheme, "/" for a missing path, a
  // slash put before a query that follows the host directly. Fragments are dropped and IPv6
  // brackets removed. The refused rows include ports outside 1 to 65535, a port with trailing
  // letters, user information and broken brackets.
  const Case kCases[] = {
      {"https://mgmt.example/sdk", true, true, "mgmt.example", 443, "/sdk"},
      {"HTTPS://mgmt.example:8443/sdk/x?y=1", true, true, "mgmt.example", 8443, "/sdk/x?y=1"},
      {"http://host", true, false, "host", 80, "/"},
      {"http://host:8080", true, false, "host", 8080, "/"},
      {"http://host?q", true, false, "host", 80, "/?q"},
      {"https://host/a#frag", true, true, "host", 443, "/a"},
      {"https://[::1]:902/nfc", true, true, "::1", 902, "/nfc"},
      {"https://[fe80::1]/", true, true, "fe80::1", 443, "/"},
      {"https://10.0.0.1:1/", true, true, "10.0.0.1", 1, "/"},
      {"ftp://host/", false, false, "", 0, ""},
      {"host/path", false, false, "", 0, ""},
      {"https:///path", false, false, "", 0, ""},
      {"https://host:/", false, false, "", 0, ""},
      {"https://host:0/", false, false, "", 0, ""},
      {"https://host:65536/", false, false, "", 0, ""},
      {"https://host:12a/", false, false, "", 0, ""},
      {"https://user:pw@host/", false, false, "", 0, ""},
      {"https://[::1/", false, false, "", 0, ""},
      {"https://[::1]x/", false, false, "", 0, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.url);
    // The outputs start with values that no accepted row expects, so a parser that reports success
    // without writing one of them fails the comparison.
    bool tls = !c.tls;
    std::string host = "unchanged";
    int32_t port = -1;
    std::string path;
    ASSERT_EQ(ParseHttpURL(c.url, tls, host, port, path), c.ok);
    if (c.ok) {
      EXPECT_EQ(tls, c.tls);
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
      EXPECT_EQ(path, c.path);
    } else {
      // A refused URL must leave the caller's host as it was.
      EXPECT_EQ(host, "unchanged");
    }
  }
}

// A status of 500 comes back as an ordinary response with its body, not as an exception, so a
// caller can read the fault text.
TEST(TandrelHttp, PlainRequestCarriesHeadersBodyAndGivesStatusAndBody) {
  TestServer server(nullptr, nullptr, [](const std::string &) {
    return Reply(500, "<fault/>", "Content-Type: text/xml\r\n");
  });
  Ref<HttpUserAgent> agent =
      CreateHttpUserAgent(CreateTCPConnectionSpec("127.0.0.1", server.Port()));
  Ref<HttpRequest> request = CreateHttpRequest("POST", "/sdk");
  request->SetHeader("SOAPAction", "urn:x/1");
  // The name differs only in case, so this must replace the first value and not add a second
  // header. The checks on the request text below look for the second value and for the absence of
  // the first.
  request->SetHeader("soapaction", "urn:x/2");
  request->SetBody("<call/>");
  Ref<HttpResponse> response = agent->SendRequest(request, 5000);
  EXPECT_EQ(response->GetStatus(), 500);
  EXPECT_EQ(response->GetStatusText(), "Status");
  EXPECT_EQ(response->GetBody(), "<fault/>");
  EXPECT_EQ(response->GetHeader("content-type"), "text/xml");
  EXPECT_EQ(response->GetHeader("X-Missing"), "");
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string &text = requests[0];
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // of the request line as a prefix.
  EXPECT_EQ(text.rfind("POST /sdk HTTP/1.1\r\n", 0), 0u) << text;
  EXPECT_NE(text.find("Host: 127.0.0.1:" + std::to_string(server.Port()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(text.find("Content-Length: 7\r\n"), std::string::npos);
  EXPECT_NE(text.find("urn:x/2\r\n"), std::string::npos);
  EXPECT_EQ(text.find("urn:x/1"), std::string::npos);
  // This agent was created without a cookie store, so the header must be missing altogether, not
  // merely empty.
  EXPECT_EQ(text.find("Cookie:"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 7), "<call/>");
}

// The 1300 bytes read in pieces of 512 give 512, 512 and 276. The end is reported as -1,
// separately from the last short piece, and stays -1 when asked again.
TEST(TandrelHttp, BodyReadsInPiecesUntilTheEnd) {
  const std::string body(1300, 'b');
  TestServer server(nullptr, nullptr, [&](const std::string &) { return Reply(200, body); });
  Ref<HttpResponse> response =
      CreateHttpUserAgent(CreateTCPConnectionSpec("127.0.0.1", server.Port()))
          ->SendRequest(CreateHttpRequest("GET", "/f"), 5000);
  std::string read;
  char piece[512];
  int32_t count;
  std::vector<int32_t> counts;
  while ((count = response->ReadBody(piece, sizeof piece)) != -1) {
    counts.push_back(count);
    read.append(piece, count);
  }
  EXPECT_EQ(read, body);
  EXPECT_EQ(counts, (std::vector<int32_t>{512, 512, 276}));
  EXPECT_EQ(response->ReadBody(piece, sizeof piece), -1);
}

// Each status has the required three digits, but its value lies below 100. The client must refuse
// the whole response: the request throws, and the cookie sent along must not replace the one in
// the store.
TEST(TandrelHttp, StatusBelow100IsRefusedWithItsCookies) {
  for (const char *status : {"000", "013", "099"}) {
    SCOPED_TRACE(status);
    TestServer server(nullptr, nullptr, [&](const std::string &) {
      return std::string("HTTP/1.1 ") + status +
             " Status\r\nSet-Cookie: session=2\r\nContent-Length: 0\r\n\r\n";
    });
    Ref<CookieStore> cookies = CreateCookieStore("session=1");
    Ref<HttpUserAgent> agent =
        CreateHttpUserAgent(CreateTCPConnectionSpec("127.0.0.1", server.Port()), cookies);
    try {
      agent->SendRequest(CreateHttpRequest("GET", "/f"), 5000);
      ADD_FAILURE() << "no exception";
    } catch (const TimeoutException &) {
      ADD_FAILURE() << "time-out";
    } catch (const Tandrel::Exception &e) {
      EXPECT_NE(e.GetMessage().find("receiving"), std::string::npos) << e.GetMessage();
    }
    EXPECT_EQ(cookies->GetCookieText(), "session=1");
  }
}

TEST(TandrelHttp, StatusTextsAreTheStandardPhrases) {
  EXPECT_EQ(GetStatusText(kStatusOK), "OK");
  EXPECT_EQ(GetStatusText(kStatusNotFound), "Not Found");
  EXPECT_EQ(GetStatusText(kStatusUnauthorized), "Unauthorized");
  // A code without a standard phrase gives an empty text, not an exception.
  EXPECT_EQ(GetStatusText(799), "");
}

TEST(TandrelHttp, RequestsCannotSmuggleLinesIntoTheHead) {
  struct Case {
    const char *method;
    const char *path;
    const char *header;
    const char *value;
  };
  // Rows with a null header have a faulty method or path, so CreateHttpRequest itself must throw.
  // The others have a good request line and a faulty header name or value, so there SetHeader
  // must. Nothing is sent in either case.
  const Case kCases[] = {
      {"GET\r\nX: 1", "/", nullptr, nullptr},
      {"GET /", "/", nullptr, nullptr},
      {"", "/", nullptr, nullptr},
      {"GET", "/a b", nullptr, nullptr},
      {"GET", "/a\r\nX: 1", nullptr, nullptr},
      {"GET", "", nullptr, nullptr},
      {"GET", "/", "X-A", "v\r\nX-B: 1"},
      {"GET", "/", "X-A\r\nX-B", "v"},
      {"GET", "/", "X A", "v"},
      {"GET", "/", "", "v"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_THROW(
        {
          Ref<HttpRequest> request = CreateHttpRequest(c.method, c.path);
          if (c.header != nullptr) {
            request->SetHeader(c.header, c.value);
          }
        },
        Tandrel::Exception);
  }
}

TEST(TandrelHttp, PinnedThumbprintDecidesAlone) {
  TestIssuer issuer;
  /* A certificate no store trusts and that names another host: only the pin can accept it. */
  TestCert cert = issuer.Issue({.commonName = "elsewhere.example"});
  // Same issuer and same common name as the served certificate, so only a comparison of the
  // certificate itself can tell the two apart.
  TestCert other = issuer.Issue({.commonName = "elsewhere.example"});
  TestServer server(cert.get(), issuer.key.get(),
                    [](const std::string &) { return Reply(200, "pinned"); });
  struct Case {
    const char *name;
    std::string thumbprint;
    bool accepted;
  };
  std::string wrongByte = Thumbprint(cert.get());
  // Changes the last digit to one that is certain to differ: a '0' becomes '1' and everything else
  // becomes '0'.
  wrongByte.back() = wrongByte.back() == '0' ? '1' : '0';
  const Case kCases[] = {
      {"upper case", Thumbprint(cert.get()), true},
      {"lower case", Thumbprint(cert.get(), true), true},
      {"another certificate", Thumbprint(other.get()), false},
      {"one digit off", wrongByte, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Ref<HttpUserAgent> agent = TlsAgent(server.Port(), "127.0.0.1", c.thumbprint);
    if (c.accepted) {
      EXPECT_EQ(agent->SendRequest(CreateHttpRequest("GET", "/"), 5000)->GetBody(), "pinned");
    } else {
      EXPECT_THROW(agent->SendRequest(CreateHttpRequest("GET", "/"), 5000), VerificationException);
    }
  }
  /* The refused handshakes never delivered a request. */
  EXPECT_EQ(server.Requests().size(), 2u);
}

// The text is checked when the spec is created, so no server is needed. The rows are too short,
// without colons, with letters that are not hex digits, with a trailing colon, with dashes, and
// with 19 pairs instead of 20.
TEST(TandrelHttp, MalformedThumbprintsAreRefusedAtCreation) {
  const std::string good(59, 'A');
  const char *kCases[] = {
      "AB",
      "AABBCCDDEEFF00112233445566778899AABBCCDD",
      "zz:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD",
      "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:",
      "AA-BB-CC-DD-EE-FF-00-11-22-33-44-55-66-77-88-99-AA-BB-CC-DD",
      "AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC",
  };
  Ref<Tandrel::Ssl::SSLContext> context =
      Tandrel::Ssl::CreateSSLContext(Tandrel::Crypto::CreateKeyStore());
  for (const char *thumbprint : kCases) {
    SCOPED_TRACE(thumbprint);
    EXPECT_THROW(CreateSSLConnectionSpec(CreateTCPConnectionSpec("127.0.0.1", 443), context,
                                         "127.0.0.1", thumbprint),
                 Tandrel::Exception);
  }
}

class TandrelHttpTrust : public StateDirTest {};

// With an empty thumbprint two conditions must hold together: the chain ends in a root from the
// state directory's store, and the certificate names the verified host. Each refused row breaks
// just one of them.
TEST_F(TandrelHttpTrust, WithoutThumbprintTheChainAndHostMustHold) {
  struct Case {
    const char *name;
    bool rootTrusted;
    std::string subjectAltName;
    std::string verifyHost;
    bool accepted;
  };
  const Case kCases[] = {
      {"trusted root, address named", true, "IP:127.0.0.1", "127.0.0.1", true},
      {"trusted root, host named", true, "DNS:localhost", "localhost", true},
      {"untrusted root", false, "IP:127.0.0.1", "127.0.0.1", false},
      {"trusted root, other address", true, "IP:127.0.0.2", "127.0.0.1", false},
      {"trusted root, other host", true, "DNS:other.example", "localhost", false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A new issuer for each row, together with the emptied store below, keeps a root from an
    // earlier row from vouching for this one.
    TestIssuer issuer;
    TestCert cert = issuer.Issue({.commonName = "server", .subjectAltName = c.subjectAltName});
    std::filesystem::remove_all(root_ + "/state/certstore");
    // The untrusted row still gets a root file, but that of an unrelated issuer, so the refusal
    // comes from the chain and not from an empty store.
    if (c.rootTrusted) {
      ASSERT_TRUE(StandIn_WriteState("certstore/root/ca.pem", TestCerts_Pem(issuer.ca.get())));
    } else {
      /* The server's own certificate is not a root, even when present in the store. */
      ASSERT_TRUE(
          StandIn_WriteState("certstore/root/other.pem", TestCerts_Pem(TestIssuer().ca.get())));
    }
    TestServer server(cert.get(), issuer.key.get(),
                      [](const std::string &) { return Reply(200, "chain"); });
    Ref<HttpUserAgent> agent = TlsAgent(server.Port(), c.verifyHost, "");
    if (c.accepted) {
      EXPECT_EQ(agent->SendRequest(CreateHttpRequest("GET", "/"), 5000)->GetBody(), "chain");
    } else {
      EXPECT_THROW(agent->SendRequest(CreateHttpRequest("GET", "/"), 5000), VerificationException);
      EXPECT_TRUE(server.Requests().empty());
    }
  }
}

TEST_F(TandrelHttpTrust, SelfSignedServerIsRefusedWithoutThumbprint) {
  TlsIdentity identity("127.0.0.1");
  TestServer server(identity.cert, identity.key,
                    [](const std::string &) { return Reply(200, "x"); });
  // The root file exists but is empty, so the store offers nothing that the server's certificate
  // could chain to.
  ASSERT_TRUE(StandIn_WriteState("certstore/root/none.pem", ""));
  Ref<HttpUserAgent> agent = TlsAgent(server.Port(), "127.0.0.1", "");
  EXPECT_THROW(agent->SendRequest(CreateHttpRequest("GET", "/"), 5000), VerificationException);
}

TEST(TandrelHttp, CookiesSetByTheServerAreKeptAndSentBack) {
  TestIssuer issuer;
  TestCert cert = issuer.Issue({.commonName = "server"});
  std::atomic<int> served{0};
  TestServer server(cert.get(), issuer.key.get(), [&served](const std::string &) {
    // The counter picks the answer by request number: the first sets a cookie, the second removes
    // one and adds another, and later ones change nothing.
    switch (served++) {
      case 0:
        return Reply(200, "", "Set-Cookie: session=\"abc\"; Path=/; HttpOnly\r\n");
      case 1:
        // Max-Age=0 deletes the cookie that the store started with. The response carries two
        // fields of the same name, and both must take effect.
        return Reply(200, "", "Set-Cookie: pre=; Max-Age=0\r\nSet-Cookie: b=2\r\n");
      default:
        return Reply(200, "");
    }
  });
  Ref<CookieStore> cookies = CreateCookieStore("pre=1; lang=en");
  EXPECT_EQ(cookies->GetCookieText(), "pre=1; lang=en");
  Ref<HttpUserAgent> agent = TlsAgent(server.Port(), "127.0.0.1", Thumbprint(cert.get()), cookies);
  EXPECT_EQ(agent->GetCookieStore(), cookies);
  for (int i = 0; i < 3; i++) {
    agent->SendRequest(CreateHttpRequest("GET", "/"), 5000);
  }
  std::vector<std::string> requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Request i shows what the answers before it did. The second has gained session, quotes included
  // but without Path and HttpOnly; the third has lost pre and gained b at the end. The line end in
  // each text rules out further cookies after the listed ones.
  const char *kSent[] = {
      "Cookie: pre=1; lang=en\r\n",
      "Cookie: pre=1; lang=en; session=\"abc\"\r\n",
      "Cookie: lang=en; session=\"abc\"; b=2\r\n",
  };
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_NE(requests[i].find(kSent[i]), std::string::npos) << requests[i];
  }
  EXPECT_EQ(cookies->GetCookie("session"), "\"abc\"");
  EXPECT_EQ(cookies->GetCookie("pre"), "");
}

TEST(TandrelHttp, SilentServerEndsInTimeout) {
  /* A listener that never accepts: the connection completes, nothing is ever answered. */
  TlsPeerListener silent;
  const int32_t port = ntohs(silent.Port());
  struct Case {
    const char *name;
    Ref<HttpUserAgent> agent;
  };
  // Twenty pairs of zeros form a valid thumbprint, so the spec can be created. Its value does not
  // matter, because no certificate ever arrives to compare with it.
  std::string anyPin = "00";
  for (int i = 1; i < 20; i++) {
    anyPin += ":00";
  }
  // The plain agent waits in vain for a response, the TLS agent already for the answer to its
  // handshake; the limit must cover both.
  const Case kCases[] = {
      {"plain", CreateHttpUserAgent(CreateTCPConnectionSpec("127.0.0.1", port))},
      {"tls", TlsAgent(port, "127.0.0.1", anyPin)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW(c.agent->SendRequest(CreateHttpRequest("GET", "/"), 200), TimeoutException);
  }
}

}  // namespace

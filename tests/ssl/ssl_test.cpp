/* TLS set-up, contexts from the preferences, a loopback handshake, DH parameters, error drains. */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "misc/appData.h"
#include "preferences/preferences.h"
#include "productState/productState.h"
#include "ssl/sslInt.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "win32/standinObject.h"
#include "win32/win32Path.h"

namespace {

// Mask of the five switch-off bits. Expected option words are made by clearing the bit of the
// protocol on offer, so a result with an extra protocol enabled differs from the expectation just
// as one with a missing protocol does.
constexpr uint64_t kVersionBits =
    SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 | SSL_OP_NO_TLSv1_2 | SSL_OP_NO_TLSv1_3;

class SslTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    ASSERT_TRUE(StandIn_WriteState("folders", "commonappdata " + Scratch() + "/programdata\n"));
    settings_ = Scratch() + "/programdata/Orbalt/" + ProductState_ShortProductName();
    std::filesystem::create_directories(settings_);
  }
  // Replaces the whole settings file, as opening the stream truncates it. It has to run before the
  // preferences are loaded or the library is initialised, because both tests that vary the lines
  // do so in that order.
  void Settings(const std::string &lines) { std::ofstream(settings_ + "/settings.ini") << lines; }
  /* Host path of a server file under the common application-data "SSL" directory. */
  static std::string ServerFile(const char *name) {
    // The path comes back in Windows form on the heap: it is widened for the host-path lookup and
    // released with free once that is done.
    char *dir = AppData_CommonFilePath("SSL");
    std::string host;
    EXPECT_TRUE(StandIn_HostPath(StandIn_Widen(dir).c_str(), &host));
    free(dir);
    // Neither BIO_new_file nor ofstream creates missing directories, so the directory is made here
    // before the caller opens the returned path.
    std::filesystem::create_directories(host);
    return host + "/" + name;
  }
  std::string settings_;
};

TEST_F(SslTest, ProtocolListGivesTheOptionsOfItsKnownWords) {
  struct Case {
    const char *line;  // empty: unset
    // The SSL_OP_NO_ bit that must be clear in the result. 0 means that no protocol is on offer
    // and the five bits stay set.
    uint64_t offered;
    int warnings;
  };
  // An unset preference falls back to TLS 1.2, while an empty one offers nothing and warns about
  // nothing. Words match regardless of case, and a word that gives no protocol costs one warning:
  // "TLS1.1, tls1.2" still offers TLS 1.2 and logs one line, "ssl3 tls1.0" offers nothing and logs
  // two.
  const Case kCases[] = {
      {"", SSL_OP_NO_TLSv1_2, 0},
      {"tls.protocols = \"TLS1.2\"\n", SSL_OP_NO_TLSv1_2, 0},
      {"tls.protocols = \"TLS1.1, tls1.2\"\n", SSL_OP_NO_TLSv1_2, 1},
      {"tls.protocols = \"tls1.3\"\n", 0, 1},
      {"tls.protocols = \"\"\n", 0, 0},
      {"tls.protocols = \"ssl3 tls1.0\"\n", 0, 2},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.line);
    // The body runs in a child process, so preferences loaded for one row cannot leak into the
    // next. A failed check inside the child would not reach the parent, hence the verdict travels
    // in the exit code. The "protocol list" lines are subtracted because they also match the
    // "lib/ssl: protocol " prefix but are no warnings.
    EXPECT_EXIT(
        {
          Settings(c.line);
          Preference_Load();
          uint64_t options = SSL_ProtocolOptions();
          bool ok = options == (kVersionBits & ~c.offered) &&
                    LogLines_Count("lib/ssl: unknown protocol") +
                            LogLines_Count("lib/ssl: protocol ") -
                            LogLines_Count("lib/ssl: protocol list") ==
                        c.warnings;
          std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(SslTest, DefaultsAreLoggedWithTheOptionWord) {
  SSL_InitLibrary(nullptr, nullptr, false);
  // With TLS 1.2 on offer the word holds the bits for SSL 3 (0x02000000), TLS 1.0 (0x04000000),
  // TLS 1.1 (0x10000000) and TLS 1.3 (0x20000000), which add up to 0x36000000.
  EXPECT_EQ(LogLines_Count("lib/ssl: protocol list tls1.2 (openssl flags 0x36000000)\n"), 1);
  EXPECT_EQ(LogLines_Count("lib/ssl: cipher list !aNULL:kECDH+AESGCM:ECDH+AESGCM:RSA+AESGCM:"
                           "kECDH+AES:ECDH+AES:RSA+AES\n"),
            1);
  EXPECT_EQ(LogLines_Count("lib/ssl: OpenSSL using RAND_SSLeay for RAND\n"), 1);
  EXPECT_NE(SSL_DefaultContext(), nullptr);
  EXPECT_GE(SSL_VerifyParamIndex(), 0);
}

TEST_F(SslTest, InitialisingFromTwoThreadsLoadsOnce) {
  std::thread a([] { SSL_InitLibrary(nullptr, nullptr, false); });
  std::thread b([] { SSL_InitLibrary(nullptr, nullptr, false); });
  a.join();
  b.join();
  EXPECT_TRUE(SSL_IsInitialised());
  // This line is logged during initialisation, so a count of one shows that the second caller
  // found the work done, whichever thread came first.
  EXPECT_EQ(LogLines_Count("lib/ssl: OpenSSL using"), 1);
}

TEST_F(SslTest, ContextTakesTheCipherPreference) {
  Settings("tls.ciphers = \"AES128-GCM-SHA256\"\n");
  SSL_InitLibrary(nullptr, nullptr, false);
  SSL_CTX *ctx = SSL_NewContext();
  int tls12Suites = 0;
  STACK_OF(SSL_CIPHER) *ciphers = SSL_CTX_get_ciphers(ctx);
  for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); i++) {
    const SSL_CIPHER *cipher = sk_SSL_CIPHER_value(ciphers, i);
    // OpenSSL keeps TLS 1.3 suites apart from the cipher list, so the preference does not remove
    // them and they still show up here. Their names start with "TLS_", which is how they are
    // skipped.
    if (std::string(SSL_CIPHER_get_name(cipher)).rfind("TLS_", 0) != 0) {  // not a TLS 1.3 suite
      tls12Suites++;
      EXPECT_STREQ(SSL_CIPHER_get_name(cipher), "AES128-GCM-SHA256");
    }
  }
  EXPECT_EQ(tls12Suites, 1);
  // The options are masked first because OpenSSL sets further bits by default. Within the mask the
  // match is exact, so SSL_OP_NO_TLSv1_2 must be clear as well as the others set.
  EXPECT_EQ(SSL_CTX_get_options(ctx) & (SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION |
                                        SSL_OP_CIPHER_SERVER_PREFERENCE | kVersionBits),
            SSL_OP_NO_TICKET | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE |
                (kVersionBits & ~SSL_OP_NO_TLSv1_2));
  EXPECT_EQ(SSL_CTX_get_session_cache_mode(ctx), SSL_SESS_CACHE_OFF);
  EXPECT_EQ(SSL_CTX_get_quiet_shutdown(ctx), 1);
  SSL_FreeContext(ctx);
}

/* A self-signed server context of the test's own, limited to one protocol version. */
SSL_CTX *ServerContext(int version) {
  EVP_PKEY *key = EVP_EC_gen("P-256");
  X509 *cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char *>("localhost"), -1, -1, 0);
  // Issuer equals subject and the signature below uses the certificate's own key, which makes it
  // self-signed. Names, dates and public key must be in place before X509_sign, as the signature
  // covers them.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // Equal minimum and maximum pin the server to a single version, so a handshake succeeds just
  // when the client offers that one.
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  // The context holds its own references to certificate and key, so these are dropped here. The
  // caller owns the returned context.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

/* Runs one handshake of a client context against a loopback server; the client's result. */
bool Handshake(SSL_CTX *client, int serverVersion) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is still zero from the initialiser, so the kernel picks a free one. getsockname then
  // writes it back into address, which the client uses to connect.
  EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  EXPECT_EQ(listen(listener, 1), 0);
  getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length);
  SSL_CTX *serverCtx = ServerContext(serverVersion);
  // The lambda captures by reference, so listener and serverCtx must outlive the thread. The
  // outcome of SSL_accept is ignored, as the client's view is what gets returned.
  std::thread server([&] {
    int fd = accept(listener, nullptr, nullptr);
    SSL *ssl = SSL_new(serverCtx);
    SSL_set_fd(ssl, fd);
    SSL_accept(ssl);
    SSL_free(ssl);
    close(fd);
  });
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  SSL *ssl = Ssl_SSL_new(client);
  Ssl_SSL_set_fd(ssl, fd);
  bool connected = Ssl_SSL_connect(ssl) == 1;
  // The client side is closed before the join: after a failed handshake the server may still wait
  // for data, and the closed socket ends that wait.
  Ssl_SSL_free(ssl);
  close(fd);
  server.join();
  close(listener);
  SSL_CTX_free(serverCtx);
  return connected;
}

TEST_F(SslTest, ContextSpeaksOnlyTheProtocolsOfThePreference) {
  struct Case {
    const char *protocols;
    int serverVersion;
    bool connects;
  };
  // The second row has no version in common. In the last two the server speaks just what the
  // preference names, yet the handshake must fail, because those words enable no protocol.
  const Case kCases[] = {
      {"tls1.2", TLS1_2_VERSION, true},
      {"tls1.2", TLS1_3_VERSION, false},
      {"tls1.3", TLS1_3_VERSION, false},
      {"tls1.1", TLS1_1_VERSION, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.protocols);
    EXPECT_EXIT(
        {
          Settings(std::string("tls.protocols = \"") + c.protocols + "\"\n");
          SSL_InitLibrary(nullptr, nullptr, false);
          std::exit(Handshake(SSL_DefaultContext(), c.serverVersion) == c.connects ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

/* The prime of DH parameters as bytes. */
std::string Prime(const DH *dh) {
  // The bytes are big-endian without leading zeros, so they compare directly with the built-in
  // prime tables.
  const BIGNUM *p = DH_get0_p(dh);
  std::string bytes(static_cast<size_t>(BN_num_bytes(p)), '\0');
  BN_bn2bin(p, reinterpret_cast<unsigned char *>(bytes.data()));
  return bytes;
}

TEST_F(SslTest, DhParametersComeFromTheFileOfTheSizeElseBuiltIn) {
  // A file of parameters made here (a 512-bit group keeps the test quick).
  DH *made = DH_new();
  // A 512-bit prime under the name dh1024.pem also tells the file apart from the built-in 1024-bit
  // group. The files are written before the first callback, which is when they are looked for.
  ASSERT_TRUE(DH_generate_parameters_ex(made, 512, 2, nullptr));
  BIO *out = BIO_new_file(ServerFile("dh1024.pem").c_str(), "w");
  PEM_write_bio_DHparams(out, made);
  BIO_free(out);
  std::ofstream(ServerFile("dh2048.pem")) << "not parameters\n";
  SSL_InitLibrary(nullptr, nullptr, false);

  struct Case {
    int keyLength;
    std::string prime;
  };
  // A key length is served by the next size that is large enough: 512 and 1024 use the 1024 file,
  // 1536 goes to the 2048 slot, whose file is unreadable and yields built-in group 1, and 3072
  // goes to the 4096 slot, which has no file and yields group 2.
  const Case kCases[] = {
      {1024, Prime(made)},
      {512, Prime(made)},
      {1536,
       std::string(reinterpret_cast<const char *>(sslDhGroups[1].prime), sslDhGroups[1].length)},
      {3072,
       std::string(reinterpret_cast<const char *>(sslDhGroups[2].prime), sslDhGroups[2].length)},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.keyLength);
    DH *dh = SSLTmpDhCallback(nullptr, 0, c.keyLength);
    ASSERT_NE(dh, nullptr);
    EXPECT_EQ(Prime(dh), c.prime);
    EXPECT_TRUE(BN_is_word(DH_get0_g(dh), 2));
  }
  // The malformed 2048 file accounts for the one line. The missing file of the largest size must
  // not be reported as a read error.
  EXPECT_EQ(LogLines_Count("Error reading DH parameter file \""), 1);
  DH_free(made);
}

TEST_F(SslTest, BuiltInGroupsAreSafePrimesOfTheirSizes) {
  const int kBits[] = {1024, 2048, 4096};
  for (size_t i = 0; i < SSL_DH_SIZES; i++) {
    SCOPED_TRACE(kBits[i]);
    BIGNUM *p = BN_bin2bn(sslDhGroups[i].prime, static_cast<int>(sslDhGroups[i].length), nullptr);
    BIGNUM *q = BN_dup(p);
    // A safe prime p has (p-1)/2 prime too. As p is odd, shifting right by one bit gives exactly
    // that: 23 becomes 11.
    BN_rshift1(q, q);
    EXPECT_EQ(BN_num_bits(p), kBits[i]);
    // BN_check_prime returns -1 on an error, which a plain truth test would accept, so the result
    // is compared with 1.
    EXPECT_EQ(BN_check_prime(p, nullptr, nullptr), 1);
    EXPECT_EQ(BN_check_prime(q, nullptr, nullptr), 1);
    BN_free(q);
    BN_free(p);
  }
  EXPECT_EQ(sslDhGroups[0].prime[0], 0xF4);
}

TEST_F(SslTest, DhFileCreatedAfterTheFirstUseIsNotRead) {
  SSL_InitLibrary(nullptr, nullptr, false);
  std::string builtIn(reinterpret_cast<const char *>(sslDhGroups[0].prime), sslDhGroups[0].length);
  EXPECT_EQ(Prime(SSLTmpDhCallback(nullptr, 0, 1024)), builtIn);
  DH *made = DH_new();
  ASSERT_TRUE(DH_generate_parameters_ex(made, 512, 2, nullptr));
  BIO *out = BIO_new_file(ServerFile("dh1024.pem").c_str(), "w");
  PEM_write_bio_DHparams(out, made);
  BIO_free(out);
  // The file now exists with a different prime, so getting the built-in one again shows that the
  // outcome of the first lookup is kept.
  EXPECT_EQ(Prime(SSLTmpDhCallback(nullptr, 0, 1024)), builtIn);
  DH_free(made);
}

TEST_F(SslTest, ErrorQueueIsDrainedIntoTheLog) {
  SSL_InitLibrary(nullptr, nullptr, false);
  for (int32_t level : {LOG_WARNING, LOG_INFO}) {
    SCOPED_TRACE(level);
    // Without clearing, the line logged in the first round would satisfy the count in the second.
    LogLines_Clear();
    EXPECT_EQ(Ssl_BIO_new_file("/nonexistent/file", "r"), nullptr);
    // Makes sure the failed open queued something, as otherwise the empty queue checked at the end
    // would prove nothing.
    ASSERT_NE(ERR_peek_error(), 0u);
    SSL_LogErrorQueue(level);
    EXPECT_GE(LogLines_Count("SSL Error: error:"), 1);
    EXPECT_EQ(Ssl_ERR_get_error(), 0u);
  }
}

TEST_F(SslTest, DefaultServerMaterialIsNotImplemented) {
  SSL_InitLibrary(nullptr, nullptr, false);
  EXPECT_DEATH(SSLLoadCertificatesDefault(), "NOT_IMPLEMENTED lib/zubStubs/stubs:");
}

}  // namespace

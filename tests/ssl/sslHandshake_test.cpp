/* Peer verification in real handshakes: a client of the system's context against a test server. */
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <filesystem>
#include <string>
#include <vector>

#include "productState/productState.h"
#include "ssl/sslInt.h"
#include "ssl/sslVerify.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "support/testCerts.h"
#include "support/verifyParam.h"
#include "win32/standinObject.h"

namespace {

const std::string kHeading = "The remote host certificate has these problems:";
const std::string kSep = "\n\n* ";
const std::string kHostProblem = "Host name does not match the subject name(s) in certificate.";
const std::string kUntrustedRoot =
    "A certificate in the host's chain is based on an untrusted root.";
const std::string kIssuerError = "unable to get local issuer certificate";
const std::string kWrongThumbprint = "The host certificate does not have the expected thumbprint.";

/* What the test server presents. */
struct Server {
  X509 *cert;
  EVP_PKEY *key;
  X509 *sentCa; /* sent after the peer's certificate, or NULL */
};

/* A client connection of `clientCtx` with the verification callback, and its parameter block
 * attached unless NULL. */
SSL *NewClient(SSL_CTX *clientCtx, SSLVerifyParam *param) {
  SSL *ssl = Ssl_SSL_new(clientCtx);
  Ssl_SSL_set_verify(ssl, SSL_VERIFY_PEER, SSLVerifyCallback);
  if (param != nullptr) {
    Ssl_SSL_set_ex_data(ssl, SSL_VerifyParamIndex(), param);
  }
  return ssl;
}

/* Runs a handshake over a memory BIO pair, both ends stepped in turn on this thread until
 * neither can go on; true when the client completed it. */
bool Handshake(SSL *client, const Server &server) {
  SSL_CTX *serverCtx = SSL_CTX_new(TLS_server_method());
  EXPECT_EQ(SSL_CTX_use_certificate(serverCtx, server.cert), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey(serverCtx, server.key), 1);
  if (server.sentCa != nullptr) {
    EXPECT_EQ(SSL_CTX_add1_chain_cert(serverCtx, server.sentCa), 1);
  }
  SSL *serverSsl = SSL_new(serverCtx);
  BIO *clientBio = nullptr;
  BIO *serverBio = nullptr;
  EXPECT_EQ(BIO_new_bio_pair(&clientBio, 0, &serverBio, 0), 1);
  SSL_set_bio(client, clientBio, clientBio);
  SSL_set_bio(serverSsl, serverBio, serverBio);
  auto wants = [](SSL *ssl, int rc) {
    int error = SSL_get_error(ssl, rc);
    return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
  };
  bool clientDone = false;
  bool clientGoing = true;
  bool serverGoing = true;
  // Each round moves at least one flight; a handshake takes a few.
  for (int round = 0; round < 20 && (clientGoing || serverGoing); round++) {
    if (clientGoing) {
      int rc = SSL_connect(client);
      clientDone = rc == 1;
      clientGoing = !clientDone && wants(client, rc);
    }
    if (serverGoing) {
      int rc = SSL_accept(serverSsl);
      serverGoing = rc != 1 && wants(serverSsl, rc);
    }
    if (clientDone && !serverGoing) {
      break;
    }
  }
  ERR_clear_error();
  SSL_free(serverSsl);
  SSL_CTX_free(serverCtx);
  return clientDone;
}

class SSLHandshakeTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    LogLines_Attach();
    ASSERT_TRUE(StandIn_WriteState("folders", "commonappdata " + Scratch() + "/programdata\n"));
    std::filesystem::create_directories(Scratch() + "/programdata/Orbalt/" +
                                        ProductState_ShortProductName());
    SSL_InitLibrary(nullptr, nullptr, false);
  }

  void TrustCaInWindows() {
    ASSERT_TRUE(StandIn_WriteState("certstore/root/ca.pem", TestCerts_Pem(issuer_.ca.get())));
  }

  TestIssuer issuer_;
};

TEST_F(SSLHandshakeTest, PeerIsJudgedByTheParameterBlock) {
  TestCert good = issuer_.Issue({.commonName = "host.test"});
  TestCert otherHost = issuer_.Issue({.commonName = "other.test"});
  TestKey selfKey = TestCerts_NewKey();
  TestCert selfSigned = TestCerts_Make({.commonName = "else.test"}, selfKey.get());
  // A CA of another name (one of the same name would be taken for the trusted CA's twin).
  TestKey strangerCaKey = TestCerts_NewKey();
  TestCert strangerCa =
      TestCerts_Make({.commonName = "Stranger CA", .ca = true}, strangerCaKey.get());
  TestCert strangerLeaf = TestCerts_Make({.commonName = "host.test"}, issuer_.key.get(),
                                         strangerCa.get(), strangerCaKey.get());
  const std::string caPem = TestCerts_Pem(issuer_.ca.get());
  const std::string strangerPem = TestCerts_Pem(strangerCa.get());
  const std::string badPem = "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  const std::string invalidLine = "SSL: Invalid certificate in list (0).\n";

  const Server goodServer = {good.get(), issuer_.key.get(), nullptr};
  const Server otherServer = {otherHost.get(), issuer_.key.get(), nullptr};
  const Server selfServer = {selfSigned.get(), selfKey.get(), nullptr};
  const Server strangerServer = {strangerLeaf.get(), issuer_.key.get(), strangerCa.get()};
  const std::string pin = TestVerify_Thumbprint(selfSigned.get());
  const SSLVerifyParam host = TestVerify_Param("host.test");
  enum Trust {
    kNothing,
    kWindows,
    kWindowsNoBlock,  /* no parameter block attached */
    kList,            /* SSL_SetTrustedCerts with the list, which the block names too */
    kListAfterCaList, /* the same, after a list of the CA was installed on the context */
  };
  struct Case {
    const char *name;
    const Server *server;
    SSLVerifyParam param;
    Trust trust;
    std::vector<std::string> list;
    bool connects;
    uint32_t result;
    std::string problems; /* "" when the report must be empty; else its start */
    std::string logged;   /* a line that must be logged once, or "" */
  };
  const Case kCases[] = {
      {"right thumbprint",
       &selfServer,
       TestVerify_Param("host.test", pin),
       kNothing,
       {},
       true,
       SSL_VERIFY_RESULT_THUMBPRINT,
       "",
       ""},
      {"wrong thumbprint",
       &goodServer,
       TestVerify_Param("host.test", pin, SSL_VERIFY_MODE_THUMBPRINT_ONLY),
       kList,
       {caPem},
       false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + kWrongThumbprint,
       ""},
      {"trusted by Windows, right host",
       &goodServer,
       host,
       kWindows,
       {},
       true,
       SSL_VERIFY_RESULT_TRUSTED_CHAIN,
       "",
       ""},
      {"trusted by Windows, wrong host",
       &otherServer,
       host,
       kWindows,
       {},
       false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + kHostProblem + kSep + kIssuerError,
       ""},
      {"unknown CA",
       &strangerServer,
       host,
       kWindows,
       {},
       false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + kUntrustedRoot,
       ""},
      {"report only",
       &selfServer,
       TestVerify_Param("else.test", "", SSL_VERIFY_MODE_REPORT_ONLY),
       kNothing,
       {},
       true,
       SSL_VERIFY_RESULT_LET_THROUGH,
       kHeading + kSep + kUntrustedRoot,
       ""},
      {"no parameter block",
       &goodServer,
       host,
       kWindowsNoBlock,
       {},
       false,
       0,
       "",
       "SSL: No verification parameters for the handshake"},
      {"trusted list",
       &goodServer,
       host,
       kList,
       {strangerPem, caPem},
       true,
       SSL_VERIFY_RESULT_TRUSTED_CHAIN,
       "",
       ""},
      {"trusted list, wrong host",
       &otherServer,
       host,
       kList,
       {caPem},
       false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + kHostProblem,
       ""},
      {"trusted list without the CA, Windows not asked",
       &goodServer,
       host,
       kList,
       {strangerPem},
       false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + kIssuerError,
       ""},
      {"bad text in the list is skipped",
       &goodServer,
       host,
       kList,
       {badPem, caPem},
       true,
       SSL_VERIFY_RESULT_TRUSTED_CHAIN,
       "",
       invalidLine},
      {"only bad text in the list",
       &goodServer,
       host,
       kList,
       {"no certificate here"},
       false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + kIssuerError,
       invalidLine},
      {"empty list replaces an earlier store",
       &goodServer,
       host,
       kListAfterCaList,
       {},
       false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + kIssuerError,
       ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_ + "/state/certstore");
    if (c.trust == kWindows || c.trust == kWindowsNoBlock || c.trust == kList) {
      TrustCaInWindows();  // with a list, only the list may count
    }
    LogLines_Clear();
    SSL_CTX *ctx = SSL_NewContext();
    const char *caText = caPem.c_str();
    if (c.trust == kListAfterCaList) {
      SSL_SetTrustedCerts(ctx, &caText, 1);
    }
    SSLVerifyParam param = c.param;
    std::vector<const char *> texts;
    for (const std::string &pem : c.list) {
      texts.push_back(pem.c_str());
    }
    texts.push_back(nullptr);  // an empty list is still a list
    if (c.trust == kList || c.trust == kListAfterCaList) {
      param.trustedCerts = texts.data();
      param.trustedCertCount = static_cast<int32_t>(c.list.size());
      SSL_SetTrustedCerts(ctx, param.trustedCerts, param.trustedCertCount);
    }
    SSL *client = NewClient(ctx, c.trust == kWindowsNoBlock ? nullptr : &param);
    EXPECT_EQ(Handshake(client, *c.server), c.connects);
    Ssl_SSL_free(client);
    SSL_FreeContext(ctx);
    if (!c.logged.empty()) {
      EXPECT_EQ(LogLines_Count(c.logged), 1);
    }
    if (c.trust == kWindowsNoBlock) {
      continue;
    }
    TestVerify_ExpectOutcome(param, c.server->cert, c.result, c.problems);
  }
}

}  // namespace

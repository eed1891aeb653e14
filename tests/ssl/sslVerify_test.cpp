/* Peer verification: the decision, the outputs and the problem report for each kind of peer. */
#include "ssl/sslVerify.h"

#include <gtest/gtest.h>

#include <string>

#include "ssl/sslChain.h"
#include "ssl/sslInt.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "support/testCerts.h"
#include "support/verifyParam.h"

namespace {

const std::string kHeading = "The remote host certificate has these problems:";
// Goes before every problem, the first one included, so the expected reports are the heading
// followed by pairs of separator and text.
const std::string kSep = "\n\n* ";
const std::string kHostProblem = "Host name does not match the subject name(s) in certificate.";
const std::string kIssuerError = "unable to get local issuer certificate";

// OpenSSL's callback has no argument for the caller's data, so Verify leaves the parameter block
// here before the walk starts.
SSLVerifyParam *gParam;

int HelperCallback(int, X509_STORE_CTX *ctx) {
  // The first argument, OpenSSL's own verdict for this step, is ignored; what the helper returns
  // decides whether the walk goes on.
  return SSL_VerifyCbHelper(ctx, gParam) ? 1 : 0;
}

class SSLVerifyTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    SSLLoadSharedLibraries();
  }

  void TrustCaInWindows() {
    // Puts the CA into the root store that the Windows side of the check reads. OpenSSL's store in
    // Verify is not touched by it.
    ASSERT_TRUE(StandIn_WriteState("certstore/root/ca.pem", TestCerts_Pem(issuer_.ca.get())));
  }
  TestCert Leaf(const TestCertSpec &spec) { return issuer_.Issue(spec); }

  /* Runs OpenSSL's chain walk over the peer (and the CA when sent) with the helper deciding at
   * each callback; `opensslTrustsCa` stands for a context store made from a trusted list. */
  bool Verify(SSLVerifyParam *param, X509 *peer, bool sendCa, bool opensslTrustsCa = false) {
    // The store is empty unless asked otherwise, so OpenSSL cannot find the issuer by itself and
    // acceptance depends on the helper.
    X509_STORE *store = X509_STORE_new();
    if (opensslTrustsCa) {
      X509_STORE_add_cert(store, issuer_.ca.get());
    }
    STACK_OF(X509) *sent = sk_X509_new_null();
    if (sendCa) {
      // The stack borrows the certificate. sk_X509_free below frees the stack and not its
      // elements, so issuer_ remains the owner.
      sk_X509_push(sent, issuer_.ca.get());
    }
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, peer, sent);
    X509_STORE_CTX_set_verify_cb(ctx, HelperCallback);
    gParam = param;
    // Only 1 means accepted; 0 is a refusal and a negative value an error.
    bool accepted = X509_verify_cert(ctx) == 1;
    // The context refers to the store and the stack without owning them, so it goes first.
    X509_STORE_CTX_free(ctx);
    sk_X509_free(sent);
    X509_STORE_free(store);
    return accepted;
  }

  TestIssuer issuer_;
};

TEST_F(SSLVerifyTest, ThumbprintIsUpperCaseSha1PairsOfTheDer) {
  TestCert cert = Leaf({.commonName = "a.test"});
  unsigned char digest[20];
  unsigned int length = 0;
  ASSERT_EQ(X509_digest(cert.get(), EVP_sha1(), digest, &length), 1);
  std::string expected;
  for (unsigned int i = 0; i < length; i++) {
    char pair[4];
    // The colon goes before every pair but the first: 2 + 19 * 3 = 59 characters for the 20 bytes.
    snprintf(pair, sizeof pair, i == 0 ? "%02X" : ":%02X", digest[i]);
    expected += pair;
  }
  EXPECT_EQ(TestVerify_Thumbprint(cert.get()), expected);
  EXPECT_EQ(expected.size(), 59u);
  char small[10];
  // A short buffer is no failure. Pairs are added at lengths 0, 2 and 5, which makes 8 characters;
  // 8 is not below 7, so the fourth pair is left out and the NUL still fits.
  EXPECT_TRUE(SSL_GetCertThumbprint(cert.get(), small, sizeof small));
  EXPECT_EQ(std::string(small), expected.substr(0, 8)) << "a pair only while fewer than 7 are in";
}

TEST_F(SSLVerifyTest, OutcomeForEachKindOfPeer) {
  // With the CA trusted by Windows, a refused leaf is refused for its own fault and not for its
  // issuer.
  TrustCaInWindows();
  TestCert good = Leaf({.commonName = "host.test"});
  TestCert otherHost = Leaf({.commonName = "other.test"});
  TestCert expired =
      Leaf({.commonName = "host.test", .notBeforeSeconds = -2 * 86400, .notAfterSeconds = -86400});
  TestCert version1 = Leaf({.commonName = "host.test", .version = 1});
  TestCert clientOnly = Leaf({.commonName = "host.test", .extendedKeyUsage = "clientAuth"});
  TestCert serverToo =
      Leaf({.commonName = "host.test", .extendedKeyUsage = "clientAuth,serverAuth"});
  TestKey selfKey = TestCerts_NewKey();
  TestCert selfSignedExpired = TestCerts_Make(
      {.commonName = "else.test", .notBeforeSeconds = -2 * 86400, .notAfterSeconds = -86400},
      selfKey.get());
  std::string selfPrint = TestVerify_Thumbprint(selfSignedExpired.get());
  std::string lowerPrint = selfPrint;
  // A user may type the pin in either case; the comparison has to ignore it.
  for (char &c : lowerPrint) {
    c = static_cast<char>(tolower(c));
  }
  struct Case {
    const char *name;
    X509 *peer;
    SSLVerifyParam param;
    bool accepted;
    uint32_t result;
    std::string problems; /* "" when the report must be empty; else a prefix */
  };
  // A matching pin accepts the peer whatever else is wrong with it: host, dates or version. In the
  // default mode a wrong pin does no harm as long as the chain and the host are good, while
  // thumbprint-only mode refuses the same peer. Report-only mode lets a bad peer through but still
  // fills the report, and a peer with a good chain keeps the ordinary result there. The issuer
  // error shows up even where Windows trusts the CA, because OpenSSL's store is empty in these
  // runs.
  const Case kCases[] = {
      {"pinned self-signed expired other host", selfSignedExpired.get(),
       TestVerify_Param("host.test", selfPrint), true, SSL_VERIFY_RESULT_THUMBPRINT, ""},
      {"pinned in lower case", selfSignedExpired.get(), TestVerify_Param("host.test", lowerPrint),
       true, SSL_VERIFY_RESULT_THUMBPRINT, ""},
      {"trusted by Windows", good.get(), TestVerify_Param("HOST.test"), true,
       SSL_VERIFY_RESULT_TRUSTED_CHAIN, ""},
      {"server auth among usages", serverToo.get(), TestVerify_Param("host.test"), true,
       SSL_VERIFY_RESULT_TRUSTED_CHAIN, ""},
      {"trusted, pinned too", good.get(),
       TestVerify_Param("host.test", TestVerify_Thumbprint(good.get())), true,
       SSL_VERIFY_RESULT_TRUSTED_CHAIN, ""},
      {"wrong host", otherHost.get(), TestVerify_Param("host.test"), false,
       SSL_VERIFY_RESULT_REJECTED, kHeading + kSep + kHostProblem + kSep + kIssuerError},
      {"expired", expired.get(), TestVerify_Param("host.test"), false, SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + "A certificate in the host's chain is not time-valid." + kSep +
           "The certificate is not time-valid."},
      {"version 1", version1.get(), TestVerify_Param("host.test"), false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + "Certificate with insecure version less than 3"},
      {"version 1 pinned", version1.get(),
       TestVerify_Param("host.test", TestVerify_Thumbprint(version1.get())), true,
       SSL_VERIFY_RESULT_THUMBPRINT, ""},
      {"client usage only", clientOnly.get(), TestVerify_Param("host.test"), false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + "Invalid certificate usage. Non server auth key usage."},
      {"self-signed unknown", selfSignedExpired.get(), TestVerify_Param("else.test"), false,
       SSL_VERIFY_RESULT_REJECTED,
       kHeading + kSep + "A certificate in the host's chain is not time-valid." + kSep +
           "A certificate in the host's chain is based on an untrusted root."},
      {"wrong pin, good chain", good.get(), TestVerify_Param("host.test", selfPrint), true,
       SSL_VERIFY_RESULT_TRUSTED_CHAIN, ""},
      {"thumbprint only: trusted chain, other pin", good.get(),
       TestVerify_Param("host.test", selfPrint, SSL_VERIFY_MODE_THUMBPRINT_ONLY), false,
       SSL_VERIFY_RESULT_REJECTED, kHeading + kSep + kIssuerError},
      {"thumbprint only: pinned", selfSignedExpired.get(),
       TestVerify_Param("x", selfPrint, SSL_VERIFY_MODE_THUMBPRINT_ONLY), true,
       SSL_VERIFY_RESULT_THUMBPRINT, ""},
      {"report only lets an untrusted peer through", selfSignedExpired.get(),
       TestVerify_Param("host.test", "", SSL_VERIFY_MODE_REPORT_ONLY), true,
       SSL_VERIFY_RESULT_LET_THROUGH,
       kHeading + kSep + "A certificate in the host's chain is not time-valid."},
      {"report only skips the usage check", clientOnly.get(),
       TestVerify_Param("host.test", "", SSL_VERIFY_MODE_REPORT_ONLY), true,
       SSL_VERIFY_RESULT_TRUSTED_CHAIN, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The walk writes its outputs into the block, so each row works on a copy of its constant
    // input.
    SSLVerifyParam param = c.param;
    EXPECT_EQ(Verify(&param, c.peer, false), c.accepted);
    TestVerify_ExpectOutcome(param, c.peer, c.result, c.problems);
    if (!c.problems.empty()) {
      EXPECT_NE(param.problemMask, 0u);
    }
  }
}

TEST_F(SSLVerifyTest, UnknownCaSentWithThePeerIsAnUntrustedRoot) {
  TestCert good = Leaf({.commonName = "host.test"});
  SSLVerifyParam param = TestVerify_Param("host.test");
  EXPECT_FALSE(Verify(&param, good.get(), true));
  // The text of the Windows check comes first and OpenSSL's own error second, and the mask has one
  // bit for each.
  EXPECT_EQ(std::string(param.problems),
            kHeading + kSep + "A certificate in the host's chain is based on an untrusted root." +
                kSep + "self-signed certificate in certificate chain");
  EXPECT_EQ(param.problemMask, 0x80u | 0x8000000u);
  EXPECT_FALSE(param.chainOK);
  // The self-signed certificate that OpenSSL complains about is the CA; the peer itself was issued
  // by it.
  EXPECT_FALSE(param.selfSigned);
}

TEST_F(SSLVerifyTest, CaSentWithThePeerLetsWindowsBuildTheChain) {
  TrustCaInWindows();
  TestCert good = Leaf({.commonName = "host.test"});
  SSLVerifyParam param = TestVerify_Param("host.test");
  EXPECT_TRUE(Verify(&param, good.get(), true));
  EXPECT_EQ(param.result, SSL_VERIFY_RESULT_TRUSTED_CHAIN);
  EXPECT_TRUE(param.chainOK);
}

TEST_F(SSLVerifyTest, TrustedListReplacesTheWindowsCheck) {
  TestCert good = Leaf({.commonName = "host.test"});
  // The entry's text is not parsed here. What counts is that the list is there, which moves the
  // decision from Windows to OpenSSL.
  const char *list[] = {"unused: the context's store stands for it"};
  SSLVerifyParam param = TestVerify_Param("host.test");
  param.trustedCerts = list;
  param.trustedCertCount = 1;
  EXPECT_TRUE(Verify(&param, good.get(), false, true));
  EXPECT_EQ(param.result, SSL_VERIFY_RESULT_TRUSTED_CHAIN);
  // Windows trusts the CA, but with a list only OpenSSL's verdict counts.
  TrustCaInWindows();
  SSLVerifyParam untrusted = TestVerify_Param("host.test");
  untrusted.trustedCerts = list;
  // The same peer is accepted with the CA in OpenSSL's store and refused without it, even though
  // Windows would now accept it.
  EXPECT_FALSE(Verify(&untrusted, good.get(), false, false));
  EXPECT_EQ(std::string(untrusted.problems), kHeading + kSep + kIssuerError);
}

TEST_F(SSLVerifyTest, RefusedPeerCarriesTheThumbprintMatchThatFailed) {
  TestCert good = Leaf({.commonName = "host.test"});
  const char *list[] = {"trusted"};
  SSLVerifyParam wrongPin = TestVerify_Param("host.test", "00:11", SSL_VERIFY_MODE_THUMBPRINT_ONLY);
  wrongPin.trustedCerts = list;
  // OpenSSL trusts the chain and the host name fits, so the thumbprint is the one thing left to
  // fail. A wrong pin and a missing pin are reported with different texts.
  EXPECT_FALSE(Verify(&wrongPin, good.get(), false, true));
  EXPECT_EQ(std::string(wrongPin.problems),
            kHeading + kSep + "The host certificate does not have the expected thumbprint.");
  SSLVerifyParam noPin = TestVerify_Param("host.test", "", SSL_VERIFY_MODE_THUMBPRINT_ONLY);
  noPin.trustedCerts = list;
  EXPECT_FALSE(Verify(&noPin, good.get(), false, true));
  EXPECT_EQ(std::string(noPin.problems),
            kHeading + kSep + "No thumbprint was given to check the host certificate against.");
}

TEST_F(SSLVerifyTest, EmptyHostNameNeverMatchesAndReportsNoHostProblem) {
  TrustCaInWindows();
  TestCert good = Leaf({.commonName = "host.test"});
  SSLVerifyParam param = TestVerify_Param("");
  EXPECT_FALSE(Verify(&param, good.get(), false));
  // An empty name is a missing input and not a mismatch, so the peer is refused without a line
  // that would blame its certificate.
  EXPECT_EQ(std::string(param.problems).find(kHostProblem), std::string::npos);
}

TEST_F(SSLVerifyTest, EmptyHostNameWithAnOtherwiseGoodChainIsRefusedWithAnEmptyReport) {
  TestCert good = Leaf({.commonName = "host.test"});
  const char *list[] = {"trusted"};
  SSLVerifyParam param = TestVerify_Param("");
  param.trustedCerts = list;
  EXPECT_FALSE(Verify(&param, good.get(), false, true));
  EXPECT_TRUE(param.chainOK);
  EXPECT_EQ(param.result, SSL_VERIFY_RESULT_REJECTED);
  // An empty report does not mean acceptance. Here the empty host name is the sole reason for the
  // refusal, so a caller has to go by the result.
  EXPECT_EQ(std::string(param.problems), "");
  EXPECT_EQ(param.problemMask, 0u);
}

TEST_F(SSLVerifyTest, WithoutParameterBlockThePeerIsRefused) {
  LogLines_Attach();
  TestCert good = Leaf({.commonName = "host.test"});
  // The null block reaches the helper through gParam, and the handshake must be refused rather
  // than go unchecked.
  EXPECT_FALSE(Verify(nullptr, good.get(), false));
  EXPECT_EQ(LogLines_Count("SSL: No verification parameters for the handshake"), 1);
}

TEST_F(SSLVerifyTest, HostNamesMatchCommonNamePatternsAndAlternativeNames) {
  struct Case {
    TestCertSpec spec;
    const char *host;
    bool matches;
  };
  const Case kCases[] = {
      {{.commonName = "*.x.y"}, "a.x.y", true},
      {{.commonName = "*.x.y"}, "A.X.Y", true},
      {{.commonName = "*.x.y"}, "x.y", false},
      {{.commonName = "*.x.y"}, "a.b.x.y", false},
      {{.commonName = "*x.y"}, "ax.y", false},
      {{.commonName = "a_b.test"}, "a_b.test", false},
      {{.commonName = "host-1.test"}, "HOST-1.test", true},
      {{.commonName = "host.test"}, "host.test.", false},
      {{.commonName = "other", .subjectAltName = "DNS:host.test"}, "Host.Test", true},
      {{.commonName = "other", .subjectAltName = "DNS:*.x.y"}, "a.x.y", true},
      {{.commonName = "other", .subjectAltName = "DNS:*.x.y"}, "x.y", false},
      {{.commonName = "other", .subjectAltName = "DNS:*.x.y"}, "a.b.x.y", false},
      {{.commonName = "other", .subjectAltName = "IP:2001:db8::1"}, "2001:DB8:0:0:0:0:0:1", true},
      {{.commonName = "other", .subjectAltName = "IP:2001:db8::1"}, "2001:db8:0:0:0:0:0:1", true},
      {{.commonName = "other", .subjectAltName = "IP:2001:db8::1"}, "2001:db8::1", false},
      {{.commonName = "other", .subjectAltName = "IP:127.0.0.1"}, "127.0.0.1", true},
      {{.commonName = "other", .subjectAltName = "IP:127.0.0.1"}, "127.0.0.10", false},
      {{.subjectAltName = "DNS:a.test,DNS:b.test"}, "b.test", true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.spec.commonName + " " + c.spec.subjectAltName + " / " + c.host);
    TestCert cert = Leaf(c.spec);
    SSLVerifyParam param = TestVerify_Param(c.host);
    // Calls the name check directly, with no chain walk, so the mask holds nothing but its own
    // bit.
    EXPECT_EQ(SSLVerifyHostName(cert.get(), &param), c.matches);
    EXPECT_EQ(param.problemMask, c.matches ? 0u : 0x2u);
  }
}

TEST_F(SSLVerifyTest, CommonNameWithEmbeddedNulIsRejected) {
  LogLines_Attach();
  TestCert cert = Leaf({});
  const unsigned char cn[] = {'h', 'o', 's', 't', 0, 'x'};
  // The explicit length of 6 keeps the NUL and the x behind it; the name is changed in place
  // inside the certificate. Read as a C string it would be "host" and match, which is the trick
  // the check has to see through.
  X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_ASC, cn,
                             sizeof cn, -1, 0);
  EXPECT_FALSE(SSL_MatchX509SubjectName(cert.get(), "host"));
  EXPECT_EQ(LogLines_Count("SSL_MatchX509SubjectName: Certificate with embedded NUL in the CN "
                           "rejected: CN is \"host\", yet length is claimed as 6.\n"),
            1);
}

TEST_F(SSLVerifyTest, ReportNeverGrowsBeyond511Characters) {
  SSLVerifyParam param = {};
  std::string text(100, 'p');
  for (int i = 0; i < 10; i++) {
    // Ten texts of 100 characters are far more than fit, but the mask still collects all ten bits,
    // 0x3FF, so no problem is lost when its text is cut.
    SSLVerifyAddProblem(&param, text.c_str(), 1ULL << i);
  }
  EXPECT_EQ(strlen(param.problems), 511u);
  EXPECT_EQ(param.problemMask, 0x3FFu);
  std::string expected = kHeading;
  while (expected.size() < 511) {
    // The heading has 47 characters and each entry 4 + 100. Four entries reach 463, and the last
    // 48 characters take a separator and 44 of the fifth text.
    expected += (511 - expected.size() > 4 ? kSep : "") + text;
  }
  EXPECT_EQ(std::string(param.problems), expected.substr(0, 511));
}

}  // namespace

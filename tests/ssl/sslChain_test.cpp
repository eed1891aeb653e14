/* The Windows chain check: status words to problem bits, and the check of real chains. */
#include "ssl/sslChain.h"

#include <gtest/gtest.h>

#include "ssl/sslInt.h"
#include "support/logLines.h"
#include "support/stateDir.h"
#include "support/testCerts.h"

namespace {

TEST(SSLChain, StatusWordsBecomeProblemBits) {
  struct Case {
    DWORD chain;
    bool hasCert;
    DWORD cert;
    uint64_t bits;
  };
  const Case kCases[] = {
      {0, true, 0, 0},
      {CERT_TRUST_IS_UNTRUSTED_ROOT, true, CERT_TRUST_IS_UNTRUSTED_ROOT, 0x80 | 0x8000000},
      {CERT_TRUST_IS_NOT_TIME_VALID, true, CERT_TRUST_IS_NOT_TIME_VALID, 0x4 | 0x400000},
      {CERT_TRUST_IS_PARTIAL_CHAIN, true, 0, 0x80000000},
      {CERT_TRUST_INVALID_EXTENSION, true, CERT_TRUST_INVALID_EXTENSION, 0x800},
      {CERT_TRUST_HAS_WEAK_SIGNATURE, false, CERT_TRUST_IS_REVOKED, 0x2000000000},
      {CERT_TRUST_IS_EXPLICIT_DISTRUST | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, true, 0,
       0x400 | 0x400000000},
      // A status only the chain level names is logged at the certificate, not counted.
      {CERT_TRUST_IS_PARTIAL_CHAIN, true, CERT_TRUST_IS_PARTIAL_CHAIN, 0x80000000},
      // A status no row names is never taken as trust.
      {0x40000000, true, 0, SSL_PROBLEM_CHECK_FAILED},
      {0, true, 0x40000000, SSL_PROBLEM_CHECK_FAILED},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.chain << " / " << c.cert);
    EXPECT_EQ(SSLChainProblemBits(c.chain, c.hasCert, c.cert), c.bits);
  }
}

TEST(SSLChain, LeftoverStatusesAreLogged) {
  LogLines_Attach();
  SSLChainProblemBits(0x40000000 | CERT_TRUST_IS_CYCLIC, true, CERT_TRUST_IS_PARTIAL_CHAIN);
  EXPECT_EQ(LogLines_Count("SSLSystemVerifyDERCert: Remaining chainErrors: 0x40000000\n"), 1);
  EXPECT_EQ(LogLines_Count("SSLSystemVerifyDERCert: Remaining certErrors: 0x10000\n"), 1);
}

class SSLChainTest : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    SSLLoadSharedLibraries();
    leaf_ = issuer_.Issue({.commonName = "host.test"});
  }

  /* The check over a store context of the peer and, when sent, the CA. */
  uint64_t Check(bool sendCa, SSLVerifyParam *param, X509 *peer = nullptr) {
    X509_STORE *store = X509_STORE_new();
    STACK_OF(X509) *sent = sk_X509_new_null();
    if (sendCa) {
      sk_X509_push(sent, issuer_.ca.get());
    }
    X509_STORE_CTX *ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, peer != nullptr ? peer : leaf_.get(), sent);
    X509_STORE_CTX_set_verify_cb(ctx, [](int, X509_STORE_CTX *) { return 1; });
    X509_verify_cert(ctx);
    uint64_t bits = SSLVerifyCertAgainstExternalStore(ctx, param);
    X509_STORE_CTX_free(ctx);
    sk_X509_free(sent);
    X509_STORE_free(store);
    return bits;
  }

  TestIssuer issuer_;
  TestCert leaf_;
};

TEST_F(SSLChainTest, UntrustedRootIsReportedChainLevelFirst) {
  SSLVerifyParam param = {};
  EXPECT_EQ(Check(true, &param), 0x80u) << "the CA, not the peer, is the untrusted root";
  TestCert self = TestCerts_Make({.commonName = "host.test"}, issuer_.key.get());
  SSLVerifyParam selfParam = {};
  EXPECT_EQ(Check(false, &selfParam, self.get()), 0x80u | 0x8000000u);
  EXPECT_STREQ(selfParam.problems,
               "The remote host certificate has these problems:\n\n* A certificate in the host's "
               "chain is based on an untrusted root.\n\n* The certificate is based on an "
               "untrusted root.");
  EXPECT_EQ(selfParam.problemMask, 0x80u | 0x8000000u);
}

TEST_F(SSLChainTest, PeerAloneGoesWithoutStoreAndIsIncomplete) {
  EXPECT_EQ(Check(false, nullptr), 0x80000000u);
  ASSERT_TRUE(StandIn_WriteState("certstore/root/ca.pem", TestCerts_Pem(issuer_.ca.get())));
  EXPECT_EQ(Check(false, nullptr), 0u);
  EXPECT_EQ(Check(true, nullptr), 0u);
}

TEST_F(SSLChainTest, DerFormCarriesTheThumbprint) {
  SSLDERCert *der = SSL_GetDERCert(leaf_.get());
  ASSERT_NE(der, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(der->der, der->der + der->length), TestCerts_Der(leaf_.get()));
  char thumbprint[SSL_THUMBPRINT_SIZE];
  ASSERT_TRUE(SSL_GetCertThumbprint(leaf_.get(), thumbprint, sizeof thumbprint));
  EXPECT_STREQ(der->thumbprint, thumbprint);
  SSL_FreeDERCert(der);
}

TEST_F(SSLChainTest, BytesThatAreNoCertificateFailTheCheck) {
  LogLines_Attach();
  const uint8_t garbage[] = {1, 2, 3};
  EXPECT_EQ(SSLSystemVerifyDERCert(garbage, sizeof garbage, nullptr), SSL_PROBLEM_CHECK_FAILED);
  EXPECT_EQ(LogLines_Count("SSLSystemVerifyDERCert: Failed to create a Win32 certficate context "
                           "for the peer sertificate. LastError = "),
            1);
}

}  // namespace

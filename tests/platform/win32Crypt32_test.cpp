/*
 * Builds certificate chains through the Crypt32 calls and compares the trust status bits with what
 * Windows reports. SetUp makes a CA and a leaf key, Leaf issues certificates from them, and Build
 * takes one certificate through context, optional store and chain. The CA becomes trusted only
 * when TrustCa writes it into the state directory, so whether a test calls it before Build decides
 * the result.
 */
#include "win32/win32Crypt32.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/stateDir.h"
#include "support/testCerts.h"

namespace {

class Win32Crypt32Test : public StateDirTest {
 protected:
  void SetUp() override {
    StateDirTest::SetUp();
    caKey_ = TestCerts_NewKey();
    ca_ = TestCerts_Make({.commonName = "Test CA", .ca = true}, caKey_.get());
    leafKey_ = TestCerts_NewKey();
  }

  void TrustCa() {
    ASSERT_TRUE(StandIn_WriteState("certstore/root/ca.pem", TestCerts_Pem(ca_.get())));
  }

  // Leaves share leafKey_ and are signed by the CA, so two of them differ only by what the spec
  // says.
  TestCert Leaf(TestCertSpec spec) {
    return TestCerts_Make(spec, leafKey_.get(), ca_.get(), caKey_.get());
  }

  // Plain copies of the status bits, valid after the chain is freed. Elements run from the leaf at
  // index 0 towards the root.
  struct Statuses {
    DWORD chain;
    std::vector<DWORD> elements;
  };

  /* The chain engine's statuses for the certificate, with the CA in the additional store when
   * asked. */
  Statuses Build(X509 *cert, bool caInStore) {
    std::vector<uint8_t> der = TestCerts_Der(cert);
    PCCERT_CONTEXT context =
        CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    EXPECT_NE(context, nullptr);
    // Stays null when the CA is not wanted; the chain call and CertCloseStore below are both
    // expected to accept that.
    HCERTSTORE store = nullptr;
    if (caInStore) {
      store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
      std::vector<uint8_t> caDer = TestCerts_Der(ca_.get());
      EXPECT_TRUE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, caDer.data(),
                                                   static_cast<DWORD>(caDer.size()),
                                                   CERT_STORE_ADD_ALWAYS, nullptr));
    }
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    EXPECT_TRUE(
        CertGetCertificateChain(nullptr, context, nullptr, store, &para, 0, nullptr, &chain));
    Statuses out{chain->TrustStatus.dwErrorStatus, {}};
    EXPECT_EQ(chain->cChain, 1u);
    for (DWORD i = 0; i < chain->rgpChain[0]->cElement; i++) {
      out.elements.push_back(chain->rgpChain[0]->rgpElement[i]->TrustStatus.dwErrorStatus);
    }
    // With a single simple chain, its status and the overall status must agree.
    EXPECT_EQ(chain->rgpChain[0]->TrustStatus.dwErrorStatus, out.chain);
    CertFreeCertificateChain(chain);
    EXPECT_TRUE(CertCloseStore(store, 0));
    CertFreeCertificateContext(context);
    return out;
  }

  TestKey caKey_;
  TestCert ca_;
  TestKey leafKey_;
};

TEST_F(Win32Crypt32Test, ChainToATrustedRootHasNoError) {
  TrustCa();
  TestCert leaf = Leaf({.commonName = "host.test"});
  Statuses s = Build(leaf.get(), false);
  EXPECT_EQ(s.chain, CERT_TRUST_NO_ERROR);
  // Leaf, then root: the CA was found through the state directory, as no store was passed.
  EXPECT_EQ(s.elements, (std::vector<DWORD>{0, 0}));
}

TEST_F(Win32Crypt32Test, StatusesOfUntrustedAndInvalidChains) {
  TestCert leaf = Leaf({.commonName = "host.test"});
  Statuses partial = Build(leaf.get(), false);
  EXPECT_EQ(partial.chain, CERT_TRUST_IS_PARTIAL_CHAIN);
  // The issuer is not found, so the chain ends at the leaf. The leaf itself has no error; only the
  // chain is marked.
  EXPECT_EQ(partial.elements, (std::vector<DWORD>{0}));

  Statuses untrusted = Build(leaf.get(), true);
  EXPECT_EQ(untrusted.chain, CERT_TRUST_IS_UNTRUSTED_ROOT);
  // A store helps to find the CA but does not make it trusted, so the error moves to the second
  // element.
  EXPECT_EQ(untrusted.elements, (std::vector<DWORD>{0, CERT_TRUST_IS_UNTRUSTED_ROOT}));

  // Without an issuer the certificate is its own root: the chain is complete with one element,
  // hence untrusted and not partial.
  TestCert self = TestCerts_Make({.commonName = "host.test"}, leafKey_.get());
  Statuses selfSigned = Build(self.get(), false);
  EXPECT_EQ(selfSigned.chain, CERT_TRUST_IS_UNTRUSTED_ROOT);
  EXPECT_EQ(selfSigned.elements, (std::vector<DWORD>{CERT_TRUST_IS_UNTRUSTED_ROOT}));

  // Trust comes first from here on, so that the expiry or the signature is the only error left.
  TrustCa();
  TestCert expired =
      Leaf({.commonName = "host.test", .notBeforeSeconds = -2 * 86400, .notAfterSeconds = -86400});
  Statuses late = Build(expired.get(), false);
  EXPECT_EQ(late.chain, CERT_TRUST_IS_NOT_TIME_VALID);
  EXPECT_EQ(late.elements, (std::vector<DWORD>{CERT_TRUST_IS_NOT_TIME_VALID, 0}));

  TestKey otherKey = TestCerts_NewKey();
  // Names the CA as issuer but signs with another key: the issuer matches and the signature does
  // not.
  TestCert forged =
      TestCerts_Make({.commonName = "host.test"}, leafKey_.get(), ca_.get(), otherKey.get());
  Statuses bad = Build(forged.get(), false);
  EXPECT_EQ(bad.chain, CERT_TRUST_IS_NOT_SIGNATURE_VALID);
  EXPECT_EQ(bad.elements[0], CERT_TRUST_IS_NOT_SIGNATURE_VALID);
}

TEST_F(Win32Crypt32Test, RefusesWhatItDoesNotServe) {
  const BYTE garbage[] = {0x30, 0x03, 0x02, 0x01};
  SetLastError(0);
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, garbage, sizeof garbage), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  EXPECT_EQ(CertOpenStore(reinterpret_cast<const char *>(10), 0, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, garbage, sizeof garbage,
                                                CERT_STORE_ADD_ALWAYS, nullptr));
  EXPECT_TRUE(CertCloseStore(store, 0));
  // A closed store has to stay recognisable as closed, so the second close fails cleanly.
  EXPECT_FALSE(CertCloseStore(store, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace

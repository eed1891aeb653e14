/*
 * The Windows certificate chain check: the chain engine's status words translated into the
 * problem bits and texts of the verification report.
 */
#include "ssl/sslChain.h"

#include <cstdlib>

#include "log/log.h"
#include "misc/util.h"
#include "ssl/sslInt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char kCheckFailedText[] =
    "There was an error when trying to check the server's SSL certificate.";

/* One status of the chain engine: its problem for the chain and for the peer's own certificate
 * (certBit 0 where the status says nothing of one certificate). */
struct ChainStatusRow {
  DWORD status;
  uint64_t chainBit;
  const char *chainText;
  uint64_t certBit;
  const char *certText;
};

#define SAME_FOR_CERT(bit, text) bit, text, bit, text

const ChainStatusRow kChainStatusRows[] = {
    {CERT_TRUST_IS_NOT_TIME_VALID, 0x4, "A certificate in the host's chain is not time-valid.",
     0x400000, "The certificate is not time-valid."},
    {CERT_TRUST_IS_NOT_TIME_NESTED, 0x8,
     "Certificates in the host's certificate chain are not properly time-nested.", 0x800000,
     "The certificate is not properly time-nested."},
    {CERT_TRUST_IS_REVOKED, 0x10, "Trust for a certificate in the host's chain has been revoked.",
     0x1000000, "Trust for the certificate has been revoked."},
    {CERT_TRUST_IS_NOT_SIGNATURE_VALID, 0x20,
     "A certificate in the host's chain does not have a valid signature.", 0x2000000,
     "The certificate has no valid signature."},
    {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, 0x40,
     "A certificate in the host's chain is not valid in its proposed usage.", 0x4000000,
     "The certificate is invalid for its proposed usage."},
    {CERT_TRUST_IS_UNTRUSTED_ROOT, 0x80,
     "A certificate in the host's chain is based on an untrusted root.", 0x8000000,
     "The certificate is based on an untrusted root."},
    {CERT_TRUST_REVOCATION_STATUS_UNKNOWN, 0x100,
     "A certificate in the host's chain has an unknown revocation status.", 0x10000000,
     "The revocation status of the certificate is unknown."},
    {CERT_TRUST_IS_CYCLIC, 0x200, "A cycle in the certificate chain of trust was detected.",
     0x20000000, "The certificate is part of a cycle in its chain of trust."},
    {CERT_TRUST_IS_EXPLICIT_DISTRUST, 0x400,
     "A certificate in the host's chain is explicitly not trusted.", 0x40000000,
     "The certificate is explicitly not trusted."},
    {CERT_TRUST_INVALID_EXTENSION,
     SAME_FOR_CERT(0x800, "One of the certificates has an invalid extension.")},
    {CERT_TRUST_INVALID_POLICY_CONSTRAINTS,
     SAME_FOR_CERT(0x1000,
                   "The certificate or one of the certificates in the certificate chain has a "
                   "policy constraints extension, and one of the issued certificates has a "
                   "disallowed policy mapping extension or a missing required issuance policies "
                   "extension.")},
    {CERT_TRUST_INVALID_BASIC_CONSTRAINTS,
     SAME_FOR_CERT(0x2000,
                   "The certificate or one of the certificates in the certificate chain has a "
                   "basic constraints extension, and either the certificate cannot be used to "
                   "issue other certificates, or the chain path length has been exceeded.")},
    {CERT_TRUST_INVALID_NAME_CONSTRAINTS,
     SAME_FOR_CERT(0x4000,
                   "The certificate or one of the certificates in the certificate chain has an "
                   "invalid name constraints extension.")},
    {CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT,
     SAME_FOR_CERT(0x8000,
                   "The name constraints extension of the certificate or one of the certificates "
                   "in the certificate chain contains unsupported fields. The minimum and maximum "
                   "fields are not supported. Minimum must always be zero and maximum must "
                   "always be absent.")},
    {CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT,
     SAME_FOR_CERT(0x10000,
                   "The certificate or one of the certificates in the certificate chain has a "
                   "name constraints extension and there is no name constraint for one of the "
                   "name choices in the end certificate.")},
    {CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT,
     SAME_FOR_CERT(0x20000,
                   "The certificate or one of the certificates in the certificate chain has a "
                   "name constraints extension, and a permitted name constraint is missing for "
                   "one of the name choices in the end certificate.")},
    {CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT,
     SAME_FOR_CERT(0x40000,
                   "The certificate or one of the certificates in the certificate chain has a "
                   "name constraints extension, and there is a name choice in the end "
                   "certificate that is explicitly excluded.")},
    {CERT_TRUST_IS_OFFLINE_REVOCATION,
     SAME_FOR_CERT(0x80000,
                   "The certificate or one of the certificates in the certificate chain has an "
                   "offline or stale revocation status.")},
    {CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY,
     SAME_FOR_CERT(0x100000,
                   "The end certificate has no resultant issuance policies, and there is an "
                   "issuing certification authority certificate that has a policy constraints "
                   "extension requiring it.")},
    {CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT,
     SAME_FOR_CERT(0x200000, "The certificate does not support a critical extension.")},
    {CERT_TRUST_HAS_WEAK_SIGNATURE,
     SAME_FOR_CERT(0x2000000000, "The certificate uses an unsafe digest algorithm.")},
    {CERT_TRUST_IS_PARTIAL_CHAIN, 0x80000000, "The host certificate chain is incomplete.", 0,
     nullptr},
    {CERT_TRUST_CTL_IS_NOT_TIME_VALID, 0x100000000,
     "A certificate trust list used to create this chain was not time-valid.", 0, nullptr},
    {CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID, 0x200000000,
     "A certificate trust list used to create this chain did not have a valid signature.", 0,
     nullptr},
    {CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE, 0x400000000,
     "A certificate trust list used to create this chain is not valid for this usage.", 0, nullptr},
};

#undef SAME_FOR_CERT

/* The problem bits of a status word, for the chain or for the peer's certificate. Statuses left
 * over are logged; one that no row names fails the check, so that a status this table does not
 * know is never taken as trust. */
uint64_t BitsOfStatus(DWORD status, bool forCert, const char *leftoverFormat) {
  uint64_t bits = 0;
  DWORD known = 0;
  for (const ChainStatusRow &row : kChainStatusRows) {
    known |= row.status;
    uint64_t bit = forCert ? row.certBit : row.chainBit;
    if ((status & row.status) != 0 && bit != 0) {
      bits |= bit;
      status &= ~row.status;
    }
  }
  if (status != 0) {
    LogInfo(leftoverFormat, "SSLSystemVerifyDERCert", status);
    if ((status & ~known) != 0) {
      bits |= SSL_PROBLEM_CHECK_FAILED;
    }
  }
  return bits;
}

const char *TextOfBit(uint64_t bit) {
  for (const ChainStatusRow &row : kChainStatusRows) {
    if (row.chainBit == bit) {
      return row.chainText;
    }
    if (row.certBit == bit) {
      return row.certText;
    }
  }
  return kCheckFailedText;
}

}  // namespace

uint64_t SSLVerifyCertAgainstExternalStore(X509_STORE_CTX *storeCtx, SSLVerifyParam *param) {
  STACK_OF(X509) *chain = Ssl_X509_STORE_CTX_get_chain(storeCtx);
  SSLDERCert *peer = SSLChainLength(chain) > 0 ? SSL_GetDERCert(SSLChainCert(chain, 0)) : nullptr;
  if (peer == nullptr) {
    LogWarning("%s: SSL_GetDERCert failed.\n", "SSLVerifyCertAgainstExternalStore");
    return SSL_PROBLEM_CHECK_FAILED;
  }
  HCERTSTORE store = SSLSystemStoreFromStoreCtx(storeCtx);
  uint64_t bits = SSLSystemVerifyDERCert(peer->der, peer->length, store);
  SSL_FreeDERCert(peer);
  CertCloseStore(store, 0);
  if (param == nullptr) {
    return bits;
  }
  for (int shift = 0; shift < 64; shift++) {
    uint64_t bit = 1ULL << shift;
    if ((bits & bit) != 0) {
      SSLVerifyAddProblem(param, TextOfBit(bit), bit);
    }
  }
  return bits;
}

uint64_t SSLSystemVerifyDERCert(const uint8_t *der, uint32_t length, HCERTSTORE additionalStore) {
  PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
  if (cert == nullptr) {
    LogWarning(
        "%s: Failed to create a Win32 certficate context for the peer sertificate. LastError = "
        "%d\n",
        "SSLSystemVerifyDERCert", GetLastError());
    return SSL_PROBLEM_CHECK_FAILED;
  }
  CERT_CHAIN_PARA para = {};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  uint64_t bits = 0;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, additionalStore, &para, 0, nullptr,
                               &chain)) {
    LogWarning("%s: CertGetCertificateChain failed. LastError = %d\n", "SSLSystemVerifyDERCert",
               GetLastError());
    bits = SSL_PROBLEM_CHECK_FAILED;
  } else {
    bits =
        BitsOfStatus(chain->TrustStatus.dwErrorStatus, false, "%s: Remaining chainErrors: 0x%x\n");
    // The peer's own certificate is the first element of the first simple chain.
    if (chain->cChain > 0 && chain->rgpChain[0]->cElement > 0) {
      DWORD status = chain->rgpChain[0]->rgpElement[0]->TrustStatus.dwErrorStatus;
      bits |= BitsOfStatus(status, true, "%s: Remaining certErrors: 0x%x\n");
    }
    CertFreeCertificateChain(chain);
  }
  CertFreeCertificateContext(cert);
  return bits;
}

HCERTSTORE SSLSystemStoreFromStoreCtx(X509_STORE_CTX *storeCtx) {
  STACK_OF(X509) *chain = Ssl_X509_STORE_CTX_get_chain(storeCtx);
  int count = SSLChainLength(chain);
  if (count < 2) {
    return nullptr;
  }
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) {
    return nullptr;
  }
  for (int i = 1; i < count; i++) {
    SSLDERCert *cert = SSL_GetDERCert(SSLChainCert(chain, i));
    if (cert == nullptr) {
      LogWarning("%s: SSL_GetDERCert failed.\n", "SSLSystemStoreFromStoreCtx");
      continue;
    }
    CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, cert->der, cert->length,
                                     CERT_STORE_ADD_ALWAYS, nullptr);
    SSL_FreeDERCert(cert);
  }
  return store;
}

SSLDERCert *SSL_GetDERCert(X509 *cert) {
  int length = Ssl_i2d_X509(cert, nullptr);
  if (length <= 0) {
    return nullptr;
  }
  auto *result = static_cast<SSLDERCert *>(Util_MustCalloc(1, sizeof(SSLDERCert)));
  result->der = static_cast<uint8_t *>(Util_MustMalloc(static_cast<size_t>(length)));
  unsigned char *out = result->der;
  result->length = static_cast<uint32_t>(Ssl_i2d_X509(cert, &out));
  if (result->length != static_cast<uint32_t>(length) ||
      !SSL_GetCertThumbprint(cert, result->thumbprint, sizeof result->thumbprint)) {
    LogWarning("%s: SSL_GetCertThumbprint failed.\n", "SSL_GetDERCert");
    SSL_FreeDERCert(result);
    return nullptr;
  }
  return result;
}

void SSL_FreeDERCert(SSLDERCert *cert) {
  if (cert != nullptr) {
    free(cert->der);
    free(cert);
  }
}

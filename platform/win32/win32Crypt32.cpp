/* CryptoAPI certificates of the Win32 stand-in, over OpenSSL's chain builder. */
#include "win32/win32Crypt32.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "win32/standinObject.h"
#include "win32/standinState.h"

namespace {

constexpr uint64_t kUnitsPerSecond = 10000000ULL;
constexpr uint64_t kEpochDelta = 11644473600ULL;

/* The public context first, so that the context pointer leads back to its certificate. */
struct CertContextImpl {
  CERT_CONTEXT pub;
  X509 *x509;
};

class MemoryStore : public StandInObject {
 public:
  ~MemoryStore() override {
    for (X509 *cert : certs) {
      X509_free(cert);
    }
  }
  std::vector<X509 *> certs;
};

struct ChainContextImpl {
  CERT_CHAIN_CONTEXT pub;
  CERT_SIMPLE_CHAIN simple;
  CERT_SIMPLE_CHAIN *simpleList[1];
  CERT_CHAIN_ELEMENT *elements;
  CERT_CHAIN_ELEMENT **elementList;
};

/* One certificate in X.509 ASN.1 encoding, or NULL with the last error set. */
X509 *ParseEncoded(DWORD encodingType, const BYTE *der, DWORD length) {
  if ((encodingType & X509_ASN_ENCODING) == 0) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  const unsigned char *p = der;
  X509 *cert = der != nullptr ? d2i_X509(nullptr, &p, static_cast<long>(length)) : nullptr;
  if (cert != nullptr && p != der + length) {
    X509_free(cert);
    cert = nullptr;
  }
  if (cert == nullptr) {
    ERR_clear_error();
    SetLastError(CRYPT_E_ASN1_BADTAG);
  }
  return cert;
}

PCCERT_CONTEXT NewContext(X509 *cert, DWORD encodingType) {
  unsigned char *der = nullptr;
  int length = i2d_X509(cert, &der);
  if (length <= 0) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  auto *impl = new CertContextImpl{};
  impl->pub.dwCertEncodingType = encodingType;
  impl->pub.pbCertEncoded = static_cast<BYTE *>(malloc(static_cast<size_t>(length)));
  memcpy(impl->pub.pbCertEncoded, der, static_cast<size_t>(length));
  impl->pub.cbCertEncoded = static_cast<DWORD>(length);
  OPENSSL_free(der);
  X509_up_ref(cert);
  impl->x509 = cert;
  return &impl->pub;
}

}  // namespace

void Crypt32_AddTrustedRoots(X509_STORE *store) {
  std::string dir = StandIn_StateDir();
  if (dir.empty()) {
    return;
  }
  std::error_code error;
  for (const auto &entry : std::filesystem::directory_iterator(dir + "/certstore/root", error)) {
    if (entry.path().extension() != ".pem") {
      continue;
    }
    BIO *bio = BIO_new_file(entry.path().c_str(), "r");
    if (bio == nullptr) {
      continue;
    }
    while (X509 *cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      X509_free(cert);
    }
    BIO_free(bio);
  }
  ERR_clear_error();
}

namespace {

/* The status word of one verification error found at a certificate. Errors without a status of
 * their own count as an invalid extension, so that none passes unreported. */
DWORD StatusOfError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_CERT_REVOKED:
      return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
      return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
      return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
      return CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT;
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_TRUST_IS_EXPLICIT_DISTRUST;
    case X509_V_ERR_PERMITTED_VIOLATION:
      return CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT;
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT;
    case X509_V_ERR_SUBTREE_MINMAX:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_TYPE:
    case X509_V_ERR_UNSUPPORTED_CONSTRAINT_SYNTAX:
    case X509_V_ERR_UNSUPPORTED_NAME_SYNTAX:
      return CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT;
    default:
      return CERT_TRUST_INVALID_EXTENSION;
  }
}

/* Status words by depth, gathered while the builder goes on past every error. */
using StatusByDepth = std::map<int, DWORD>;

int RecordStatus(int ok, X509_STORE_CTX *ctx) {
  if (!ok) {
    auto *found = static_cast<StatusByDepth *>(X509_STORE_CTX_get_app_data(ctx));
    (*found)[X509_STORE_CTX_get_error_depth(ctx)] |= StatusOfError(X509_STORE_CTX_get_error(ctx));
  }
  return 1;
}

ChainContextImpl *NewChain(STACK_OF(X509) * chain, const StatusByDepth &found) {
  auto *impl = new ChainContextImpl{};
  int count = sk_X509_num(chain);
  impl->elements = new CERT_CHAIN_ELEMENT[static_cast<size_t>(count)]{};
  impl->elementList = new CERT_CHAIN_ELEMENT *[static_cast<size_t>(count)];
  DWORD all = 0;
  for (int depth = 0; depth < count; depth++) {
    auto status = found.find(depth);
    DWORD own = status != found.end() ? status->second : 0;
    all |= own;
    CERT_CHAIN_ELEMENT &element = impl->elements[depth];
    element.cbSize = sizeof element;
    element.pCertContext = NewContext(sk_X509_value(chain, depth), X509_ASN_ENCODING);
    // A missing issuer is a property of the chain, not of the certificate that names it.
    element.TrustStatus.dwErrorStatus = own & ~CERT_TRUST_IS_PARTIAL_CHAIN;
    impl->elementList[depth] = &element;
  }
  impl->simple.cbSize = sizeof impl->simple;
  impl->simple.TrustStatus.dwErrorStatus = all;
  impl->simple.cElement = static_cast<DWORD>(count);
  impl->simple.rgpElement = impl->elementList;
  impl->simpleList[0] = &impl->simple;
  impl->pub.cbSize = sizeof impl->pub;
  impl->pub.TrustStatus.dwErrorStatus = all;
  impl->pub.cChain = 1;
  impl->pub.rgpChain = impl->simpleList;
  return impl;
}

}  // namespace

PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE *certEncoded,
                                            DWORD certEncodedLength) {
  X509 *cert = ParseEncoded(certEncodingType, certEncoded, certEncodedLength);
  if (cert == nullptr) {
    return nullptr;
  }
  PCCERT_CONTEXT context = NewContext(cert, certEncodingType);
  X509_free(cert);
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (context != nullptr) {
    auto *impl = reinterpret_cast<CertContextImpl *>(const_cast<CERT_CONTEXT *>(context));
    X509_free(impl->x509);
    free(impl->pub.pbCertEncoded);
    delete impl;
  }
  return TRUE;
}

HCERTSTORE CertOpenStore(const char *storeProvider, DWORD, HCRYPTPROV_LEGACY, DWORD, const void *) {
  if (storeProvider != CERT_STORE_PROV_MEMORY) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  return StandIn_NewHandle(std::make_shared<MemoryStore>());
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD certEncodingType,
                                      const BYTE *certEncoded, DWORD certEncodedLength,
                                      DWORD addDisposition, PCCERT_CONTEXT *storeContext) {
  std::shared_ptr<MemoryStore> memory = StandIn_Find<MemoryStore>(store);
  if (memory == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (addDisposition != CERT_STORE_ADD_ALWAYS) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  X509 *cert = ParseEncoded(certEncodingType, certEncoded, certEncodedLength);
  if (cert == nullptr) {
    return FALSE;
  }
  if (storeContext != nullptr) {
    *storeContext = NewContext(cert, certEncodingType);
  }
  memory->certs.push_back(cert);
  return TRUE;
}

BOOL CertCloseStore(HCERTSTORE store, DWORD) {
  if (store == nullptr) {
    return TRUE;
  }
  if (StandIn_Find<MemoryStore>(store) == nullptr || !StandIn_CloseObject(store)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certContext,
                             const FILETIME *time, HCERTSTORE additionalStore,
                             const CERT_CHAIN_PARA *chainPara, DWORD flags, void *,
                             PCCERT_CHAIN_CONTEXT *chainContext) {
  if (engine != nullptr || certContext == nullptr || chainPara == nullptr || flags != 0 ||
      chainPara->RequestedUsage.Usage.cUsageIdentifier != 0 || chainContext == nullptr) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  std::shared_ptr<MemoryStore> extra;
  if (additionalStore != nullptr &&
      (extra = StandIn_Find<MemoryStore>(additionalStore)) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  X509_STORE *roots = X509_STORE_new();
  STACK_OF(X509) *untrusted = sk_X509_new_null();
  X509_STORE_CTX *ctx = X509_STORE_CTX_new();
  if (roots == nullptr || untrusted == nullptr || ctx == nullptr) {
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(roots);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  Crypt32_AddTrustedRoots(roots);
  for (X509 *cert : extra != nullptr ? extra->certs : std::vector<X509 *>{}) {
    sk_X509_push(untrusted, cert);
  }
  const auto *impl = reinterpret_cast<const CertContextImpl *>(certContext);
  StatusByDepth found;
  BOOL built = FALSE;
  if (X509_STORE_CTX_init(ctx, roots, impl->x509, untrusted) == 1) {
    if (time != nullptr) {
      uint64_t units = (static_cast<uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime;
      X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(units / kUnitsPerSecond - kEpochDelta));
    }
    X509_STORE_CTX_set_app_data(ctx, &found);
    X509_STORE_CTX_set_verify_cb(ctx, RecordStatus);
    if (X509_verify_cert(ctx) >= 0) {
      STACK_OF(X509) *chain = X509_STORE_CTX_get1_chain(ctx);
      if (chain != nullptr) {
        *chainContext = &NewChain(chain, found)->pub;
        sk_X509_pop_free(chain, X509_free);
        built = TRUE;
      }
    }
  }
  ERR_clear_error();
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(roots);
  if (!built) {
    SetLastError(ERROR_INVALID_DATA);
  }
  return built;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext) {
  if (chainContext == nullptr) {
    return;
  }
  auto *impl = reinterpret_cast<ChainContextImpl *>(const_cast<CERT_CHAIN_CONTEXT *>(chainContext));
  for (DWORD i = 0; i < impl->simple.cElement; i++) {
    CertFreeCertificateContext(impl->elements[i].pCertContext);
  }
  delete[] impl->elementList;
  delete[] impl->elements;
  delete impl;
}

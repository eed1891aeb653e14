/*
 * The CryptoAPI certificate functions of the Win32 stand-in: certificate contexts, in-memory
 * stores and the default chain engine.
 *
 * The chain engine trusts the PEM certificates of the state directory's "certstore/root" (every
 * file ending in ".pem") (read at each chain build), takes issuers from the additional store, and
 * reports what it finds in the chain engine's status words: each element carries its own
 * certificate's status, the simple chain and the chain context the OR of their elements'. No
 * revocation is checked. A context, store or chain belongs to the caller until the matching free or
 * close.
 */
#pragma once

#include "win32/win32.h"

using HCERTSTORE = void *;
using HCERTCHAINENGINE = void *;
using HCRYPTPROV_LEGACY = ULONG_PTR;

constexpr DWORD X509_ASN_ENCODING = 0x1;
constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

/* CertOpenStore's provider names are small numbers in the place of a text pointer. */
inline const char *const CERT_STORE_PROV_MEMORY = reinterpret_cast<const char *>(2);
constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;

constexpr DWORD CERT_TRUST_NO_ERROR = 0x0;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
constexpr DWORD CERT_TRUST_IS_NOT_TIME_NESTED = 0x2;
constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x80;
constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x100;
constexpr DWORD CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x200;
constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x800;
constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x1000;
constexpr DWORD CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x2000;
constexpr DWORD CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x4000;
constexpr DWORD CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x8000;
constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;
constexpr DWORD CERT_TRUST_CTL_IS_NOT_TIME_VALID = 0x20000;
constexpr DWORD CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID = 0x40000;
constexpr DWORD CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE = 0x80000;
constexpr DWORD CERT_TRUST_HAS_WEAK_SIGNATURE = 0x100000;
constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x1000000;
constexpr DWORD CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x2000000;
constexpr DWORD CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x4000000;
constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x8000000;

constexpr DWORD USAGE_MATCH_TYPE_AND = 0;

constexpr DWORD E_INVALIDARG = 0x80070057;
constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE *pbCertEncoded;
  DWORD cbCertEncoded;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT *;

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
};

struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  CERT_CHAIN_ELEMENT **rgpElement;
};

struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  CERT_SIMPLE_CHAIN **rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT *;

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  char **rgpszUsageIdentifier;
};

struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};

/* A context of its own copy of the DER bytes; fails with CRYPT_E_ASN1_BADTAG on bytes that are not
 * one certificate, E_INVALIDARG on another encoding. */
PCCERT_CONTEXT CertCreateCertificateContext(DWORD certEncodingType, const BYTE *certEncoded,
                                            DWORD certEncodedLength);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);

/* Only the memory provider is served; other providers fail with E_INVALIDARG. */
HCERTSTORE CertOpenStore(const char *storeProvider, DWORD encodingType, HCRYPTPROV_LEGACY provider,
                         DWORD flags, const void *para);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD certEncodingType,
                                      const BYTE *certEncoded, DWORD certEncodedLength,
                                      DWORD addDisposition, PCCERT_CONTEXT *storeContext);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

/* The default engine (NULL) only; `time` NULL is now. Usage requests and flags are not served:
 * a usage list or flags other than 0 fail with E_INVALIDARG. */
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certContext,
                             const FILETIME *time, HCERTSTORE additionalStore,
                             const CERT_CHAIN_PARA *chainPara, DWORD flags, void *reserved,
                             PCCERT_CHAIN_CONTEXT *chainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext);

/* Adds the machine's trusted roots, every certificate of every "*.pem" in the state directory's
 * "certstore/root", to an OpenSSL store; the other stand-ins' TLS clients trust exactly these. */
using X509_STORE = struct x509_store_st;
void Crypt32_AddTrustedRoots(X509_STORE *store);

/*
 * The Windows certificate chain check of peer verification: the peer's certificate goes to the
 * system's chain engine with the rest of its chain as an additional store, and the engine's
 * status words become problem bits (0 when Windows trusts the chain). Any failure of the check
 * itself, and any status the table does not know, is the bit SSL_PROBLEM_CHECK_FAILED, so that a
 * chain is never taken as trusted unless the engine said so.
 */
#pragma once

#include <cstdint>

#include "ssl/sslBinding.h"
#include "ssl/sslVerify.h"
#include "win32/win32Crypt32.h"

constexpr uint64_t SSL_PROBLEM_CHECK_FAILED = 0x800000000ULL;

/* A certificate's DER form and thumbprint, owned and freed together. */
struct SSLDERCert {
  uint32_t length;
  uint8_t *der;
  char thumbprint[SSL_THUMBPRINT_SIZE];
};

/* The problem bits of the store context's peer chain; with a parameter block each bit's text is
 * added to its report, lowest bit first. */
uint64_t SSLVerifyCertAgainstExternalStore(X509_STORE_CTX *storeCtx, SSLVerifyParam *param);
/* The problem bits of the chain the engine builds for the DER certificate. */
uint64_t SSLSystemVerifyDERCert(const uint8_t *der, uint32_t length, HCERTSTORE additionalStore);
/* An in-memory store of the chain's certificates after the peer's; NULL for a chain of one. */
HCERTSTORE SSLSystemStoreFromStoreCtx(X509_STORE_CTX *storeCtx);
/* The DER form and thumbprint, or NULL. */
SSLDERCert *SSL_GetDERCert(X509 *cert);
void SSL_FreeDERCert(SSLDERCert *cert);

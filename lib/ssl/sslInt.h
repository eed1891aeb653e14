/* State and helpers shared by the parts of the TLS library. */
#pragma once

#include "ssl/sslBinding.h"
#include "tandrel/tandrel.h"

struct SSLVerifyParam;

/* "sslStateLock": guards the one-time set-up, the server files and the thumbprint table. */
MXUserRecLock *SSLStateLock();

/* The certificates of a store context's chain, the peer's first. */
inline int SSLChainLength(STACK_OF(X509) * chain) {
  return chain != nullptr ? Ssl_sk_num(reinterpret_cast<const OPENSSL_STACK *>(chain)) : 0;
}
inline X509 *SSLChainCert(STACK_OF(X509) * chain, int index) {
  return static_cast<X509 *>(Ssl_sk_value(reinterpret_cast<const OPENSSL_STACK *>(chain), index));
}

/* Adds a problem to the verification report: ORs the bits in and appends the text after the
 * heading, never beyond the report's 511 characters. */
void SSLVerifyAddProblem(SSLVerifyParam *param, const char *text, uint64_t bits);

/* The host check of the full checks: true when the certificate names the host; otherwise the
 * host problem is reported (an empty host name fails without one). */
bool SSLVerifyHostName(X509 *cert, SSLVerifyParam *param);

/*
 * Peer verification of client handshakes and certificate thumbprints.
 *
 * A handshake given an SSLVerifyParam judges the peer by these rules, not by OpenSSL's verdict:
 * the peer is accepted when its certificate has the expected thumbprint, or when its chain is
 * trusted (by the Windows chain engine, or by OpenSSL against the caller's trusted list), it is
 * of version 3, allows server authentication and names the host. The caller owns the block and
 * zeroes it before filling the inputs; the verification callback writes the outputs while the
 * block is attached to the connection, and a peer is never accepted without a block.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssl/sslBinding.h"

enum : uint32_t {
  SSL_VERIFY_MODE_VERIFY = 0,         /* thumbprint, or trusted chain and host name */
  SSL_VERIFY_MODE_REPORT_ONLY = 1,    /* verify, but let a failed peer through with the report */
  SSL_VERIFY_MODE_THUMBPRINT_ONLY = 2 /* only the expected thumbprint is accepted */
};

enum : uint32_t {
  SSL_VERIFY_RESULT_REJECTED = 1,
  SSL_VERIFY_RESULT_LET_THROUGH = 3,
  SSL_VERIFY_RESULT_THUMBPRINT = 4,
  SSL_VERIFY_RESULT_TRUSTED_CHAIN = 5,
};

/* Working flags kept in `checks` between the callbacks of one handshake. */
enum : uint32_t {
  SSL_CHECK_OPENSSL_PENDING = 0x1,
  SSL_CHECK_SYSTEM_CHAIN = 0x2,
  SSL_CHECK_HOST_NAME = 0x4,
  SSL_CHECK_THUMBPRINT = 0x8,
  SSL_CHECK_VERSION = 0x10,
  SSL_CHECK_USAGE = 0x20,
};

constexpr size_t SSL_THUMBPRINT_SIZE = 61;
constexpr size_t SSL_PROBLEMS_SIZE = 512;

struct SSLVerifyParam {
  /* In. */
  char hostName[512];
  char expectedThumbprint[64];
  const char **trustedCerts; /* PEM texts, or NULL */
  int32_t trustedCertCount;
  uint32_t mode;
  /* Out. */
  char peerThumbprint[SSL_THUMBPRINT_SIZE];
  bool chainOK;
  uint32_t result;
  bool selfSigned;
  char problems[SSL_PROBLEMS_SIZE];
  uint64_t problemMask;
  uint32_t checks;
};

/*
 * A zeroed block whose inputs name the peer: the host name (at most 511 bytes) and the expected
 * thumbprint (at most 60 characters; NULL or empty: none), each cut where it does not fit.
 */
void SSL_InitVerifyParam(SSLVerifyParam *param, const char *hostName, const char *thumbprint);

/* The SHA-1 thumbprint as upper-case hex pairs joined by ':' (empty on failure); false when the
 * digest fails or is empty. 61 bytes hold it. */
bool SSL_GetCertThumbprint(X509 *cert, char *buffer, size_t size);

/* True when the first common name of the subject matches the host name. */
bool SSL_MatchX509SubjectName(X509 *cert, const char *hostName);

/* The decision for one verification callback: true accepts, false rejects. */
bool SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SSLVerifyParam *param);

/* The verification callback to install with SSL_set_verify; the preverify flag is ignored. */
int SSLVerifyCallback(int preverify, X509_STORE_CTX *storeCtx);

/* Makes a store of the trusted PEM texts the context's store, for this and every later
 * handshake on it; a text that does not parse is skipped. */
void SSL_SetTrustedCerts(SSL_CTX *ctx, const char **trustedCerts, int32_t trustedCertCount);

/*
 * Peer verification: the full checks of the peer's certificate made at the first callback of a
 * walk, OpenSSL's errors taken at every callback until the first, and the decision.
 */
#include "ssl/sslVerify.h"

#include <cstring>

#include "log/log.h"
#include "ssl/sslChain.h"
#include "ssl/sslInt.h"
#include "string/str.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char kHeading[] = "The remote host certificate has these problems:";
constexpr char kSeparator[] = "\n\n* ";
// The longest report text, 511 bytes, which leaves one byte of `problems` for the NUL.
constexpr size_t kProblemsMax = SSL_PROBLEMS_SIZE - 1;

constexpr uint64_t kProblemVersion = 0x4000000000ULL;
constexpr uint64_t kProblemUsage = 0x8000000000ULL;

/* OpenSSL's verification error numbers and the problem bits they stand for. */
uint64_t ProblemBitOfError(long error) {
  switch (error) {
    case 2:
    case 19:
    case 20:
      return 0x8000000ULL;
    case 3:
    case 5:
    case 33:
      return 0x10000000ULL;
    case 4:
    case 6:
    case 7:
    case 8:
    case 21:
    case 22:
    case 32:
    case 35:
    case 39:
      return 0x2000000ULL;
    case 9:
    case 10:
    case 11:
    case 12:
      return 0x400000ULL;
    case 13:
    case 14:
    case 15:
    case 16:
    case 24:
    case 26:
    case 29:
    case 30:
    case 31:
    case 37:
    case 38:
    case 40:
      return 0x4000000ULL;
    case 17:
    case 50:
      return 0x800000000ULL;
    case 18:
      return 0x1ULL;
    case 23:
      return 0x1000000ULL;
    case 25:
      return 0x20000000ULL;
    case 27:
    case 28:
      return 0x40000000ULL;
    case 34:
    case 36:
      return 0x10000000000ULL;
    default:
      // Unlisted errors share the top bit, so that no OpenSSL error leaves the mask at 0.
      return 0x8000000000000000ULL;
  }
}

void FreeAsn1Object(void *object) {
  Ssl_ASN1_OBJECT_free(static_cast<ASN1_OBJECT *>(object));
}

/* A certificate without an extended key usage may serve; one with it must list server auth. */
bool CheckUsage(X509 *cert, SSLVerifyParam *param) {
  auto *usage =
      static_cast<OPENSSL_STACK *>(Ssl_X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (usage == nullptr) {
    return true;
  }
  bool serverAuth = false;
  for (int i = 0; i < Ssl_sk_num(usage); i++) {
    const auto *object = static_cast<const ASN1_OBJECT *>(Ssl_sk_value(usage, i));
    serverAuth = serverAuth || Ssl_OBJ_obj2nid(object) == NID_server_auth;
  }
  // The decoded extension belongs to this function: the call frees the stack and each object in
  // it, so nothing from `usage` may be used afterwards.
  Ssl_sk_pop_free(usage, FreeAsn1Object);
  if (!serverAuth) {
    SSLVerifyAddProblem(param, "Invalid certificate usage. Non server auth key usage.",
                        kProblemUsage);
  }
  return serverAuth;
}

/* Judges the peer's own certificate and keeps the findings in `checks` for the later callbacks
 * of the walk. */
void FullChecks(X509_STORE_CTX *storeCtx, X509 *cert, SSLVerifyParam *param) {
  // This must come before the comparison with the expected thumbprint below. On failure the buffer
  // is an empty string, which no expected thumbprint can equal, and the other checks still run.
  if (!SSL_GetCertThumbprint(cert, param->peerThumbprint, sizeof param->peerThumbprint)) {
    LogWarning("SSL: Error extracting the certificate thumbprint\n");
  }
  // Findings of an earlier walk are cleared before the first check, because SSLVerifyAddProblem
  // appends to whatever `problems` holds.
  param->chainOK = false;
  param->result = SSL_VERIFY_RESULT_REJECTED;
  param->selfSigned =
      Ssl_X509_NAME_cmp(Ssl_X509_get_subject_name(cert), Ssl_X509_get_issuer_name(cert)) == 0;
  param->problems[0] = '\0';
  param->problemMask = 0;
  param->checks = 0;
  // The external store is asked only when the caller gave no trusted list, and 0 is its success
  // result. With a list, the chain can be trusted only through SSL_CHECK_OPENSSL_PENDING.
  if (param->trustedCerts == nullptr && SSLVerifyCertAgainstExternalStore(storeCtx, param) == 0) {
    param->checks |= SSL_CHECK_SYSTEM_CHAIN;
  }
  if (SSLVerifyHostName(cert, param)) {
    param->checks |= SSL_CHECK_HOST_NAME;
  }
  // An empty expected thumbprint means none was given and must not count as a match. Case is
  // ignored, so a thumbprint typed in lower case matches the upper-case one made here.
  if (param->expectedThumbprint[0] != '\0' &&
      WinCrt_strnicmp(param->expectedThumbprint, param->peerThumbprint, SSL_THUMBPRINT_SIZE) == 0) {
    param->checks |= SSL_CHECK_THUMBPRINT;
  }
  // The flag means that no OpenSSL error has been seen in this walk. It starts set, and
  // SSL_VerifyCbHelper clears it at the first error, so OpenSSL's trust holds only while it
  // survives.
  param->checks |= SSL_CHECK_OPENSSL_PENDING;
  // The version field counts from 0: 2 is X.509 version 3.
  if (Ssl_X509_get_version(cert) >= 2) {
    param->checks |= SSL_CHECK_VERSION;
  } else {
    SSLVerifyAddProblem(param, "Certificate with insecure version less than 3", kProblemVersion);
  }
  // CheckUsage runs only in the verify mode; the other modes get the flag without a look at the
  // extension, and no usage problem enters their report.
  if (param->mode != SSL_VERIFY_MODE_VERIFY || CheckUsage(cert, param)) {
    param->checks |= SSL_CHECK_USAGE;
  }
}

/*
 * A report without a problem says which thumbprint match failed. A peer refused for want of a
 * host name to check keeps its report free of host problems.
 */
void ExplainRefusal(SSLVerifyParam *param) {
  if (param->problems[0] != '\0') {
    return;
  }
  if (param->expectedThumbprint[0] != '\0') {
    // The bits are 0, so this text appears in the report without changing `problemMask`.
    SSLVerifyAddProblem(param, "The host certificate does not have the expected thumbprint.", 0);
  } else if (param->mode == SSL_VERIFY_MODE_THUMBPRINT_ONLY) {
    SSLVerifyAddProblem(param, "No thumbprint was given to check the host certificate against.", 0);
  }
}

}  // namespace

// Appends one entry to the report and merges its bits. The bits are kept even when the text no
// longer fits. `problems` must be NUL-terminated on entry, since its length is measured anew each
// time. For the first problem the heading takes 47 bytes and the separator 4, so the text starts
// at offset 51.
void SSLVerifyAddProblem(SSLVerifyParam *param, const char *text, uint64_t bits) {
  param->problemMask |= bits;
  size_t used = strlen(param->problems);
  auto append = [&](const char *piece) {
    // A piece is cut to the room left, so `used` never passes 511 and the subtraction cannot wrap.
    size_t n = std::min(strlen(piece), kProblemsMax - used);
    memcpy(param->problems + used, piece, n);
    used += n;
    param->problems[used] = '\0';
  };
  if (used == 0) {
    append(kHeading);
  }
  // The separator is written only if at least one byte of text can follow it. With 506 bytes used,
  // 5 are left and it goes in; with 507 used, 4 are left and it is skipped.
  if (kProblemsMax - used > strlen(kSeparator)) {
    append(kSeparator);
  }
  append(text);
}

void SSL_InitVerifyParam(SSLVerifyParam *param, const char *hostName, const char *thumbprint) {
  *param = SSLVerifyParam{};
  if (hostName != nullptr) {
    Str_FormatTruncated(param->hostName, sizeof param->hostName, "%s", hostName);
  }
  if (thumbprint != nullptr) {
    // The limit is the size of a thumbprint, 61, and not that of the larger field, so both sides
    // of the later comparison have the same bound.
    Str_FormatTruncated(param->expectedThumbprint, SSL_THUMBPRINT_SIZE, "%s", thumbprint);
  }
}

bool SSL_GetCertThumbprint(X509 *cert, char *buffer, size_t size) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (size > 0) {
    buffer[0] = '\0';
  }
  if (Ssl_X509_digest(cert, Ssl_EVP_sha1(), digest, &length) == 0 || length == 0) {
    return false;
  }
  size_t used = 0;
  // Each step needs up to 4 bytes: a colon, two digits and the NUL. Testing size > 3 first keeps
  // size - 3 from wrapping, and the room test keeps Str_FormatTruncated from returning -1, which
  // would corrupt `used`. With 61 bytes, the 20th pair starts at 56, below 58, and the text ends
  // at 59 characters. A smaller buffer gets the leading whole pairs, and the result is still true.
  for (unsigned int i = 0; i < length && size > 3 && used < size - 3; i++) {
    used += static_cast<size_t>(
        Str_FormatTruncated(buffer + used, size - used, i == 0 ? "%02X" : ":%02X", digest[i]));
  }
  return true;
}

bool SSL_VerifyCbHelper(X509_STORE_CTX *storeCtx, SSLVerifyParam *param) {
  if (param == nullptr) {
    LogWarning("SSL: No verification parameters for the handshake; the peer is refused.\n");
    return false;
  }
  STACK_OF(X509) *chain = Ssl_X509_STORE_CTX_get_chain(storeCtx);
  int count = SSLChainLength(chain);
  // OpenSSL walks from the top of the chain down to the peer, so the top depth marks the start:
  // depth 2 for three certificates, depth 0 for a single one. The checks then judge certificate 0,
  // the peer's own, and callbacks at lower depths reuse `checks`.
  if (count > 0 && Ssl_X509_STORE_CTX_get_error_depth(storeCtx) == count - 1) {
    FullChecks(storeCtx, SSLChainCert(chain, 0), param);
  }
  if ((param->checks & SSL_CHECK_OPENSSL_PENDING) != 0) {
    int error = Ssl_X509_STORE_CTX_get_error(storeCtx);
    if (error != X509_V_OK) {
      SSLVerifyAddProblem(param, Ssl_X509_verify_cert_error_string(error),
                          ProblemBitOfError(error));
      // Clearing the flag also ends the recording, so the report names only the first OpenSSL
      // error of the walk.
      param->checks &= ~SSL_CHECK_OPENSSL_PENDING;
    }
  }
  uint32_t checks = param->checks;
  // One source of trust is enough. If OpenSSL reports error 20 but the system chain was trusted,
  // `checks` can be 0x36: pending is gone, while system chain, host name, version and usage are
  // set, and the chain still counts as good.
  bool chainOK = (checks & (SSL_CHECK_OPENSSL_PENDING | SSL_CHECK_SYSTEM_CHAIN)) != 0 &&
                 (checks & SSL_CHECK_VERSION) != 0 && (checks & SSL_CHECK_USAGE) != 0;
  bool thumbprint = (checks & SSL_CHECK_THUMBPRINT) != 0;
  bool hostName = (checks & SSL_CHECK_HOST_NAME) != 0;
  // The decision is made afresh at every callback, so an OpenSSL error further down the walk can
  // still refuse a peer accepted higher up. A matching thumbprint outweighs chain and host name in
  // every mode.
  bool accepted = param->mode == SSL_VERIFY_MODE_THUMBPRINT_ONLY
                      ? thumbprint
                      : (chainOK && hostName) || thumbprint;
  param->chainOK = chainOK;
  param->result = SSL_VERIFY_RESULT_REJECTED;
  if (accepted) {
    // An accepted peer carries no report: a thumbprint match also drops a host name problem noted
    // earlier.
    param->problems[0] = '\0';
    param->problemMask = 0;
    // When the thumbprint and the chain both hold, the trusted chain is the result reported.
    param->result = param->mode != SSL_VERIFY_MODE_THUMBPRINT_ONLY && hostName && chainOK
                        ? SSL_VERIFY_RESULT_TRUSTED_CHAIN
                        : SSL_VERIFY_RESULT_THUMBPRINT;
    return true;
  }
  // The problems stay in the block here, since they are what the caller of this mode reads.
  if (param->mode == SSL_VERIFY_MODE_REPORT_ONLY) {
    param->result = SSL_VERIFY_RESULT_LET_THROUGH;
    return true;
  }
  ExplainRefusal(param);
  return false;
}

/* Internal interfaces of the TLS library, shared by its files and its tests. */
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssl/ssl.h"
#include "tandrel/tandrel.h"
#include "win32/win32Loader.h"

/* "sslStateLock": the one-time set-up, the server files and the thumbprint table. */
MXUserRecLock *SSLStateLock();

/*
 * Loads the library pair beside this module, else beside the executable, else from the loader's
 * search path, and resolves every function of the table; a failure stops the process.
 */
void SSLLoadSharedLibraries();
/* The same with the two module paths given (Windows form, either may be NULL). */
void SSLLoadSharedLibrariesFrom(const char *modulePath, const char *executablePath);
/* Loads the pair from the directory of `path` (OpenSSL 3.0 or later); true on success. */
bool SSLOpenLibrariesDerived(const char *path, const char *cryptoName, const char *sslName);
/* The two loaded modules (NULL before loading). */
HMODULE SSLCryptoModule();
HMODULE SSLTlsModule();
/* The number of functions the table resolves. */
size_t SSLFunctionCount();

/* Works out the paths of the server files; a failure stops the process. Under sslStateLock. */
void SSLSetServerPaths();
/* The temporary DH callback installed in every context. */
DH *SSLTmpDhCallback(SSL *ssl, int isExport, int keyLength);

/* The built-in DH groups, for key lengths up to 1024 bits, up to 2048 bits and above. */
constexpr size_t SSL_DH_SIZES = 3;
struct SslDhGroup {
  const uint8_t *prime;
  size_t length;
};
extern const SslDhGroup sslDhGroups[SSL_DH_SIZES];

struct SSLVerifyParam;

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

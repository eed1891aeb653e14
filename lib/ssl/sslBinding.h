/*
 * The OpenSSL binding: the system never links OpenSSL. SSL_InitLibrary loads the crypto library
 * "libeay32.dll" and the TLS library "ssleay32.dll" as a pair at run time (OpenSSL 3.0 or later),
 * resolves every function of sslEntries.h at once, and each OpenSSL call of the system goes
 * through the guarded entry Ssl_<OpenSSL name>, which stops the process when its function was
 * never resolved.
 *
 * Where OpenSSL 3 dropped a 1.0.2 name the system uses, the entry keeps the 1.0.2 name and shape
 * and calls the OpenSSL 3 equivalent (Ssl_SSLv23_method is TLS_method, Ssl_sk_num is
 * OPENSSL_sk_num); where a context became opaque the entry is OpenSSL 3's allocator pair
 * (Ssl_EVP_CIPHER_CTX_new/_free, Ssl_HMAC_CTX_new/_free). OpenSSL 3 locks itself, so there are no
 * locking-callback entries. Options are OpenSSL 3's named SSL_OP_* words.
 *
 * The OpenSSL headers are included for their types only. The table is written once, before the
 * library is marked initialised, and only read afterwards: the entries take no lock.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>

/* The temporary DH callback of a TLS context (server role). */
using SslTmpDhCallback = DH *(SSL *ssl, int isExport, int keyLength);

/* Brings the TLS library up once per process; the arguments are unused (pass zeros). */
void SSL_InitLibrary(const char *libDir, const char *libName, bool useSystem);

/* Entries whose 1.0.2 functions are macros over OPENSSL_init_* in OpenSSL 3. None loads the
 * system's OpenSSL configuration. */
int Ssl_SSL_library_init(void);
void Ssl_SSL_load_error_strings(void);
void Ssl_OPENSSL_add_all_algorithms_noconf(void);
void Ssl_OpenSSL_add_all_ciphers(void);
/* CRYPTO_get_ex_new_index for connection objects, as SSL_get_ex_new_index was. */
int Ssl_SSL_get_ex_new_index(long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
                             CRYPTO_EX_free *freeFunc);

#define SSL_ENTRY(module, result, name, target, parameters, arguments) result Ssl_##name parameters;
#define SSL_SLOT(module, result, target, parameters)
#include "ssl/sslEntries.h"
#undef SSL_ENTRY
#undef SSL_SLOT

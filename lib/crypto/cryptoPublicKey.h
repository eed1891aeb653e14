/*
 * RSA and DSA keys: the import and export operations of the public-key rows of the cipher table.
 * A key of these ciphers keeps PEM text as its bytes (a private key as unencrypted PKCS #8, a
 * public RSA key as a PKCS #1 "RSA PUBLIC KEY" block, a public DSA key as a SubjectPublicKeyInfo
 * under "DSA PUBLIC KEY") and the parsed OpenSSL object as its state.
 *
 * Import reads a private key (under the password, if any) or else a public key, writes it anew in
 * the stored form and picks the cipher from the key's real size: RSA 512, 1024, 2048 or 4096 bits,
 * DSA 1024 bits, else 2. Export writes the text NUL-terminated (the length excludes the NUL); a
 * private key is encrypted PKCS #8 (AES-128-CBC, PBKDF2 with HMAC-SHA-1) when a password is given.
 */
#pragma once

#include <cstddef>

#include "crypto/crypto.h"

CryptoError CryptoRSA_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);
CryptoError CryptoRSA_Export(CryptoKey *key, const char *password, char **text, size_t *length);
CryptoError CryptoDSA_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);
CryptoError CryptoDSA_Export(CryptoKey *key, const char *password, char **text, size_t *length);

/*
 * Keys as text. A symmetric key becomes key text, the dictionary text (':' form)
 * "type=key:cipher=<name>:key=<Base64 of the bytes>"; with a password that text is wrapped:
 * "type=wrappedData:pass2key=PBKDF2-HMAC-SHA-1:cipher=AES-128:rounds=1000:salt=<8 bytes>:
 * mac=HMAC-SHA-1:data=<CryptoKey_EncryptWithMAC of the text under the derived key>", Base64 values
 * with their '=' escaped. Public-key keys use their cipher's PEM text. These are stored formats.
 *
 * Wrapped text read back names its own KDF, cipher, round count and MAC; a round count above
 * CRYPTO_PASS2KEY_MAX_ROUNDS is refused (1). Key material that passes through (inner key text,
 * unwrapped data, decoded key bytes) is zeroed before it is freed. Results are CryptoError; out
 * values are NULL and 0 on failure.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"

/* Far above the 1000 rounds the system writes; bounds the work a stored text can ask for. */
enum : uint32_t { CRYPTO_PASS2KEY_MAX_ROUNDS = 1000000 };

/* Key text, wrapped key text when a password is given, or PEM for public-key keys. The text is
 * NUL-terminated (free with Crypto_ZeroFree); the length excludes the NUL. */
CryptoError CryptoKey_Export(CryptoKey *key, const char *password, char **text, size_t *length);
/* Reads key text, wrapped text (with the password) or PEM text. When neither key text nor
 * wrapped text gives a key, every public-key cipher's import is tried in table order, and the
 * last one's code is the result: text that is not PEM ends with 1. */
CryptoError CryptoKey_Import(const char *text, size_t length, const char *password,
                             CryptoKey **key);
/* The wrapped branch of import: 6 without a password, 7 for a wrong one. */
CryptoError ImportEncryptedKey(const char *text, size_t length, const char *password,
                               CryptoKey **key);

/* The text is NUL-terminated (free with Crypto_ZeroFree); the length excludes the NUL. */
CryptoError Crypto_PasswordWrapData(const char *password, size_t passwordLength,
                                    const uint8_t *data, size_t length, char **text,
                                    size_t *textLength);
/* 7 when the data fails its padding or MAC under the derived key (a wrong password). The data
 * is freed with Crypto_ZeroFree. */
CryptoError Crypto_PasswordUnwrapData(const char *password, size_t passwordLength, const char *text,
                                      size_t length, uint8_t **data, size_t *dataLength);

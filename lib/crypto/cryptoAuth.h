/*
 * Padded and authenticated encryption of a whole message under a key, in one output buffer:
 * IV (B random bytes) | CBC of the message with PKCS #7 padding (1 to B bytes) | keyed hash,
 * keyed with the key's own bytes, over the plaintext. Public-key keys first carry a fresh
 * "AES-128" session key, RSA-encrypted (OAEP) to the modulus length, then the symmetric output of
 * the message under it. The layout is stored (wrapped key text, locators, descriptors).
 *
 * Each call allocates its own buffers; no partial output is handed out. Results are CryptoError.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "crypto/cryptoHash.h"

/* The output is allocated; the caller frees it (Crypto_ZeroFree). */
CryptoError CryptoKey_EncryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t length, uint8_t **out,
                                     size_t *outLength);
CryptoError CryptoKey_DecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                     const uint8_t *data, size_t length, uint8_t **out,
                                     size_t *outLength);

/* The padded CBC layer: the output length must be (B + length) / B * B. */
CryptoError EncryptWithPadding(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                               const uint8_t *plainText, size_t length, uint8_t *out,
                               size_t outLength);
/* *outLength: the room in, the plaintext length out. */
CryptoError DecryptWithPadding(CryptoKey *key, const uint8_t *iv, size_t ivLength,
                               const uint8_t *cipherText, size_t length, uint8_t *out,
                               size_t *outLength);
/* The symmetric half of CryptoKey_DecryptWithMAC. */
CryptoError SymmetricDecryptWithMAC(CryptoKey *key, const CryptoKeyedHash *keyedHash,
                                    const uint8_t *data, size_t length, uint8_t **out,
                                    size_t *outLength);

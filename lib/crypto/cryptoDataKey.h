/*
 * Per-disk data keys: a symmetric key and an IV that encrypt the contents of one encrypted disk
 * or storage object, sector by sector (512 bytes keyed by the sector number: XTS with the number
 * as tweak for "XTS-AES-256", else CBC under the ECB encryption of the IV with the number folded
 * in), and as records carrying a sequence number and an HMAC-SHA-1.
 *
 * Record layout, for a block size B, a plaintext of L bytes and p = (B - L mod B) mod B:
 * CBC(plaintext + p zero bytes) | IV (B random bytes) | HMAC-SHA-1 keyed with the key's bytes over
 * the sequence number (8 bytes little-endian), the ciphertext and IV, and the caller's extra data.
 *
 * A data key is shared by the layers of an open disk and used from several I/O threads at once:
 * the reference count is atomic, and each sector or record call works on a cipher context set of
 * its own, taken from the key's pool. Those contexts keep the key schedule, so a call sets only
 * the IV or tweak and allocates nothing. The key and IV never change after creation.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "crypto/crypto.h"
#include "crypto/cryptoHash.h"

struct CryptoDataKey;

enum { CRYPTO_DATAKEY_SECTOR_SIZE = 512 };

/* Holds a clone of the key and a copy of the IV, whose length must be the cipher's IV size.
 * NULL when memory runs out, the clone fails or the key is not one of the AES family. */
CryptoDataKey *CryptoDataKey_Create(CryptoKey *key, const uint8_t *iv, size_t ivLength);
/* A random key of the cipher and a random IV. */
CryptoError CryptoDataKey_Generate(const CryptoCipher *cipher, CryptoDataKey **dataKey);
CryptoDataKey *CryptoDataKey_Ref(CryptoDataKey *dataKey);
void CryptoDataKey_Release(CryptoDataKey *dataKey);

CryptoKey *CryptoDataKey_GetKey(const CryptoDataKey *dataKey);
const uint8_t *CryptoDataKey_GetIV(const CryptoDataKey *dataKey);
size_t CryptoDataKey_GetIVLength(const CryptoDataKey *dataKey);
const CryptoCipher *CryptoDataKey_GetCipher(const CryptoDataKey *dataKey);

/* Encrypts or decrypts one 512-byte sector; in and out may be the same buffer. */
CryptoError CryptoDataKey_CryptSector(bool encrypt, CryptoDataKey *dataKey, uint64_t sector,
                                      const uint8_t *in, uint8_t *out);
/* The same for `count` consecutive sectors from `firstSector`. */
CryptoError CryptoDataKey_CryptSectors(bool encrypt, CryptoDataKey *dataKey, uint64_t firstSector,
                                       size_t count, const uint8_t *in, uint8_t *out);

/* p + B + 20 for a plaintext of `length` bytes; the largest, 2B + 19, is that of one byte. */
size_t CryptoDataKey_MACOverhead(const CryptoDataKey *dataKey, size_t length);
size_t CryptoDataKey_MaxMACOverhead(const CryptoDataKey *dataKey);
/* Encrypts the record in place; the buffer has room for length + overhead bytes and the overhead
 * is CryptoDataKey_MACOverhead of the length (else 3). */
CryptoError CryptoDataKey_EncryptWithMAC(CryptoDataKey *dataKey, uint64_t sequence, uint8_t *buffer,
                                         size_t length, size_t overhead, const uint8_t *extra,
                                         size_t extraLength);
/* Checks and decrypts in place; `length` is the plaintext length. A record that fails its MAC
 * is left as it was and gives 1. */
CryptoError CryptoDataKey_DecryptWithMAC(CryptoDataKey *dataKey, uint64_t sequence, uint8_t *buffer,
                                         size_t length, size_t overhead, const uint8_t *extra,
                                         size_t extraLength);

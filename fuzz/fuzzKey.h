/*
 * The key of the encrypted-storage fuzz targets: one AES-128 key of fixed bytes, so that seeds
 * written under it open in every fuzz process.
 */
#pragma once

#include <cstdint>
#include <cstdlib>

#include "crypto/crypto.h"

/* Made once and kept for the process; a failure stops the fuzzer. */
inline CryptoKey *FuzzKey_Get() {
  static CryptoKey *const key = [] {
    uint8_t bytes[16];
    for (int i = 0; i < 16; i++) {
      bytes[i] = static_cast<uint8_t>(i * 29 + 7);
    }
    const CryptoCipher *cipher = nullptr;
    CryptoKey *made = nullptr;
    if (CryptoCipher_FromString("AES-128", &cipher) != CRYPTO_ERROR_SUCCESS ||
        CryptoKey_Create(cipher, bytes, sizeof bytes, &made) != CRYPTO_ERROR_SUCCESS) {
      abort();
    }
    return made;
  }();
  return key;
}

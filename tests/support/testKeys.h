/*
 * Keys for tests of the key libraries: a new random key of a named cipher, and a key's bytes.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"

inline CryptoKey *TestKey_New(const char *cipherName) {
  const CryptoCipher *cipher;
  CryptoKey *key = NULL;
  EXPECT_EQ(CryptoCipher_FromString(cipherName, &cipher), CRYPTO_ERROR_SUCCESS);
  EXPECT_EQ(CryptoKey_Generate(cipher, &key), CRYPTO_ERROR_SUCCESS);
  return key;
}

inline std::string TestKey_Bytes(const CryptoKey *key) {
  const uint8_t *bytes;
  size_t length;
  CryptoKey_GetData(key, &bytes, &length);
  return std::string(reinterpret_cast<const char *>(bytes), length);
}

/*
 * Encrypted disk tests: user rings of passwords or of one key, and the "keyID" and
 * "encryptionKeys" header lines of a descriptor whose new data key is sealed under a ring.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "crypto/cryptoDataKey.h"
#include "kestor/kestorDataKeyList.h"
#include "keySafe/keySafe.h"

inline KeySafeUserRing *PasswordRing(const std::vector<const char *> &passwords) {
  KeySafeUserRing *ring = nullptr;
  EXPECT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&ring));
  for (const char *password : passwords) {
    EXPECT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddPassword(ring, password, "AES-128"));
  }
  return ring;
}

/* A ring of one new AES-256 key. */
inline KeySafeUserRing *KeyRing() {
  KeySafeUserRing *ring = nullptr;
  const CryptoCipher *cipher = nullptr;
  CryptoKey *key = nullptr;
  EXPECT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_Create(&ring));
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("AES-256", &cipher));
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoKey_Generate(cipher, &key));
  EXPECT_EQ(KEYSAFE_SUCCESS, KeySafeUserRing_AddKey(ring, key));
  CryptoKey_Free(key);
  return ring;
}

/* The open parameter that hands a ring to every link open. */
inline uint64_t RingParam(const KeySafeUserRing *ring) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ring));
}

/* The list sealed under the ring, as key-safe text. */
inline std::string SealKeyList(const KeySafeUserRing *ring, const KestorDataKeyList *list) {
  KeySafe *safe = nullptr;
  EXPECT_EQ(KESTOR_SUCCESS, KestorDataKeyListSeal(ring, list, &safe));
  char *sealed = nullptr;
  size_t length = 0;
  if (safe != nullptr) {
    EXPECT_EQ(KEYSAFE_SUCCESS, KeySafe_Export(safe, &sealed, &length));
  }
  KeySafe_Destroy(safe);
  std::string out = sealed != nullptr ? sealed : "";
  free(sealed);
  return out;
}

/* `descriptor` (a "version=1" text) turned into an encrypted one: a new XTS-AES-256 data key
 * under keyId, sealed under the ring. */
inline std::string WithNewDataKey(std::string descriptor, const KeySafeUserRing *ring,
                                  uint32_t keyId) {
  const CryptoCipher *cipher = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoCipher_FromString("XTS-AES-256", &cipher));
  CryptoDataKey *key = nullptr;
  EXPECT_EQ(CRYPTO_ERROR_SUCCESS, CryptoDataKey_Generate(cipher, &key));
  KestorDataKeyList *list = KestorDataKeyListCreate();
  KestorDataKeyListAdd(list, keyId, key);
  CryptoDataKey_Release(key);
  std::string sealed = SealKeyList(ring, list);
  KestorDataKeyListDestroy(list);
  char id[16];
  snprintf(id, sizeof id, "%08x", keyId);
  const std::string version = "version=1\n";
  size_t at = descriptor.find(version);
  EXPECT_NE(std::string::npos, at);
  if (at != std::string::npos) {
    descriptor.replace(at, version.size(),
                       "version=2\nkeyID=" + std::string(id) + "\nencryptionKeys=\"" + sealed +
                           "\"\n");
  }
  return descriptor;
}

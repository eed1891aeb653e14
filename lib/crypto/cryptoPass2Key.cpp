/*
 * Password-based key derivation: PBKDF2 (RFC 2898) with HMAC-SHA-1 or HMAC-SHA-256.
 */
#include "crypto/cryptoInt.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "log/log.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kMadeSaltLength = 8;

const EVP_MD *Pass2KeyDigest(const CryptoPass2Key *pass2Key);

CryptoError Pass2KeyCompute(const CryptoPass2Key *pass2Key, int32_t rounds, const char *password,
                            size_t passwordLength, const uint8_t *salt, size_t saltLength,
                            uint8_t *output, size_t outputLength) {
  CryptoEnsureLibrary();
  if (passwordLength > INT_MAX || saltLength > INT_MAX || outputLength > INT_MAX) {
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return Ssl_PKCS5_PBKDF2_HMAC(password, static_cast<int>(passwordLength), salt,
                               static_cast<int>(saltLength), rounds, Pass2KeyDigest(pass2Key),
                               static_cast<int>(outputLength), output) == 1
             ? CRYPTO_ERROR_SUCCESS
             : CRYPTO_ERROR_OPERATION_FAILED;
}

const CryptoPass2Key kPass2Keys[] = {
    {.name = "PBKDF2-HMAC-SHA-1", .compute = Pass2KeyCompute},
    {.name = "PBKDF2-HMAC-SHA-256", .compute = Pass2KeyCompute},
};

const EVP_MD *Pass2KeyDigest(const CryptoPass2Key *pass2Key) {
  return pass2Key == &kPass2Keys[1] ? Ssl_EVP_sha256() : Ssl_EVP_sha1();
}

}  // namespace

CryptoError CryptoPass2Key_FromString(const char *name, const CryptoPass2Key **pass2Key) {
  *pass2Key = nullptr;
  for (const CryptoPass2Key &p : kPass2Keys) {
    if (name != nullptr && std::strcmp(p.name, name) == 0) {
      *pass2Key = &p;
      return CRYPTO_ERROR_SUCCESS;
    }
  }
  return CRYPTO_ERROR_UNKNOWN_ALGORITHM;
}

CryptoError CryptoPass2Key_Compute(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                   int32_t rounds, const char *password, size_t passwordLength,
                                   uint8_t **salt, size_t *saltLength, uint8_t **keyBytes,
                                   size_t *keyLength) {
  *keyBytes = nullptr;
  *keyLength = 0;
  uint8_t *madeSalt = nullptr;
  if (*salt == nullptr) {
    madeSalt = static_cast<uint8_t *>(malloc(kMadeSaltLength));
    if (madeSalt == nullptr) {
      return CRYPTO_ERROR_NOMEM;
    }
    CryptoError error = CryptoRandom_GetBytes(madeSalt, kMadeSaltLength);
    if (error != CRYPTO_ERROR_SUCCESS) {
      Crypto_ZeroFree(madeSalt, kMadeSaltLength);
      return error;
    }
    *salt = madeSalt;
    *saltLength = kMadeSaltLength;
  }
  size_t length = cipher->keySize;
  auto *bytes = static_cast<uint8_t *>(malloc(length));
  CryptoError error = CRYPTO_ERROR_NOMEM;
  if (bytes != nullptr && rounds < 1) {
    LogWarning("%s: at least one round required (%d requested)\n", "CryptoPass2Key_Compute",
               rounds);
    error = CRYPTO_ERROR_OPERATION_FAILED;
  } else if (bytes != nullptr) {
    error = pass2Key->compute(pass2Key, rounds, password, passwordLength, *salt, *saltLength, bytes,
                              length);
  }
  if (error != CRYPTO_ERROR_SUCCESS) {
    Crypto_ZeroFree(bytes, length);
    if (madeSalt != nullptr) {
      Crypto_ZeroFree(madeSalt, kMadeSaltLength);
      *salt = nullptr;
      *saltLength = 0;
    }
    return error;
  }
  *keyBytes = bytes;
  *keyLength = length;
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError CryptoPass2Key_ComputeKey(const CryptoPass2Key *pass2Key, const CryptoCipher *cipher,
                                      int32_t rounds, const char *password, size_t passwordLength,
                                      uint8_t **salt, size_t *saltLength, CryptoKey **key) {
  *key = nullptr;
  bool madeSalt = *salt == nullptr;
  uint8_t *bytes;
  size_t length;
  CryptoError error = CryptoPass2Key_Compute(pass2Key, cipher, rounds, password, passwordLength,
                                             salt, saltLength, &bytes, &length);
  if (error != CRYPTO_ERROR_SUCCESS) {
    return error;
  }
  error = CryptoKey_Create(cipher, bytes, length, key);
  Crypto_ZeroFree(bytes, length);
  if (error != CRYPTO_ERROR_SUCCESS && madeSalt) {
    Crypto_ZeroFree(*salt, *saltLength);
    *salt = nullptr;
    *saltLength = 0;
  }
  return error;
}

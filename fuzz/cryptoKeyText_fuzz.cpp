/*
 * Key text on arbitrary bytes, read as a stored key is read: key text, wrapped key text under the
 * fixed password, or PEM. A key that imports is exported without and with the password; each text
 * must import again to a key of the same cipher that exports to the same text (and, for a
 * symmetric key, holds the same bytes). Data that unwraps from the text under the password must
 * wrap again and unwrap to the same bytes.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "crypto/cryptoKeyText.h"

namespace {

const char kPassword[] = "fuzz-password";

std::string Export(CryptoKey *key, const char *password) {
  char *text = nullptr;
  size_t length = 0;
  if (CryptoKey_Export(key, password, &text, &length) != CRYPTO_ERROR_SUCCESS ||
      strlen(text) != length) {
    abort();  // every key that imports can be written
  }
  std::string copy(text, length);
  Crypto_ZeroFree(text, length + 1);
  return copy;
}

bool SameKey(const CryptoKey *a, const CryptoKey *b) {
  const uint8_t *aBytes;
  const uint8_t *bBytes;
  size_t aLength;
  size_t bLength;
  CryptoKey_GetData(a, &aBytes, &aLength);
  CryptoKey_GetData(b, &bBytes, &bLength);
  if (CryptoKey_GetCipher(a) != CryptoKey_GetCipher(b)) {
    return false;
  }
  return CryptoCipher_GetType(CryptoKey_GetCipher(a)) != CRYPTO_CIPHER_SYMMETRIC ||
         (aLength == bLength && memcmp(aBytes, bBytes, aLength) == 0);
}

void CheckReadsBack(CryptoKey *key, const char *password) {
  std::string text = Export(key, password);
  CryptoKey *again = nullptr;
  if (CryptoKey_Import(text.data(), text.size(), password, &again) != CRYPTO_ERROR_SUCCESS ||
      !SameKey(key, again)) {
    abort();
  }
  /* Wrapping takes a new salt each time, so only the plain text is a fixed point. */
  if (password == nullptr && Export(again, nullptr) != text) {
    abort();
  }
  CryptoKey_Free(again);
}

/* The wrapped data of the text under the password, or false when it does not unwrap. */
bool Unwrap(const char *text, size_t length, std::string *data) {
  uint8_t *bytes = nullptr;
  size_t size = 0;
  if (Crypto_PasswordUnwrapData(kPassword, strlen(kPassword), text, length, &bytes, &size) !=
      CRYPTO_ERROR_SUCCESS) {
    if (bytes != nullptr || size != 0) {
      abort();  // nothing is handed out on failure
    }
    return false;
  }
  data->assign(reinterpret_cast<const char *>(bytes), size);
  Crypto_ZeroFree(bytes, size);
  return true;
}

void CheckWrapsAgain(const std::string &data) {
  char *text = nullptr;
  size_t length = 0;
  std::string again;
  if (Crypto_PasswordWrapData(kPassword, strlen(kPassword),
                              reinterpret_cast<const uint8_t *>(data.data()), data.size(), &text,
                              &length) != CRYPTO_ERROR_SUCCESS ||
      !Unwrap(text, length, &again) || again != data) {
    abort();
  }
  Crypto_ZeroFree(text, length + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string wrapped;
  if (Unwrap(reinterpret_cast<const char *>(data), size, &wrapped)) {
    CheckWrapsAgain(wrapped);
  }
  CryptoKey *key = nullptr;
  CryptoError err = CryptoKey_Import(reinterpret_cast<const char *>(data), size, kPassword, &key);
  if ((err == CRYPTO_ERROR_SUCCESS) != (key != nullptr)) {
    abort();
  }
  if (key == nullptr) {
    return 0;
  }
  CheckReadsBack(key, nullptr);
  CheckReadsBack(key, kPassword);
  CryptoKey_Free(key);
  return 0;
}

/*
 * The random source: OpenSSL's generator behind a table of four operations of which the system
 * uses only the first.
 */
#include "crypto/cryptoInt.h"

#include <climits>
#include <cstring>

#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

struct CryptoRandomSource {
  CryptoError (*getBytes)(uint8_t *buffer, size_t length);
  CryptoError (*getPseudoBytes)(uint8_t *buffer, size_t length);
  void (*seed)(const uint8_t *buffer, size_t length);
  int (*status)();
};

CryptoError RandomDefaultGetBytes(uint8_t *buffer, size_t length) {
  CryptoEnsureLibrary();
  bool filled = true;
  for (size_t done = 0; filled && done < length;) {
    int chunk = static_cast<int>(length - done < INT_MAX ? length - done : INT_MAX);
    filled = Ssl_RAND_bytes(buffer + done, chunk) == 1;
    done += static_cast<size_t>(chunk);
  }
  if (!filled) {
    std::memset(buffer, 0, length);
    return CRYPTO_ERROR_OPERATION_FAILED;
  }
  return CRYPTO_ERROR_SUCCESS;
}

CryptoError RandomDefaultGetPseudoBytes(uint8_t *, size_t) {
  NOT_REACHED();
}

void RandomDefaultSeed(const uint8_t *buffer, size_t length) {
  CryptoEnsureLibrary();
  Ssl_RAND_seed(buffer, static_cast<int>(length < INT_MAX ? length : INT_MAX));
}

int RandomDefaultStatus() {
  return 1;
}

const CryptoRandomSource kRandomDefault = {
    .getBytes = RandomDefaultGetBytes,
    .getPseudoBytes = RandomDefaultGetPseudoBytes,
    .seed = RandomDefaultSeed,
    .status = RandomDefaultStatus,
};

}  // namespace

CryptoError CryptoRandom_GetBytes(void *buffer, size_t length) {
  return kRandomDefault.getBytes(static_cast<uint8_t *>(buffer), length);
}

/* Cryptographic random bytes through CryptoAPI. */
#include "user/random.h"

#include "log/log.h"
#include "win32/win32Crypt.h"
#include "win32/winCrtPoison.h"

bool RandomBytesWin32(uint64_t count, void *buffer) {
  if (count > 0xFFFFFFFFull) {
    LogInfo("%s: Overflow: %I64d\n", __func__, static_cast<int64_t>(count));
    return false;
  }
  HCRYPTPROV provider;
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    LogInfo("%s: CryptAcquireContext failed: %d\n", __func__, GetLastError());
    return false;
  }
  bool filled = CryptGenRandom(provider, static_cast<DWORD>(count), static_cast<BYTE *>(buffer));
  if (!filled) {
    LogInfo("%s: CryptGenRandom failed: %d\n", __func__, GetLastError());
  }
  if (!CryptReleaseContext(provider, 0)) {
    LogInfo("%s: CryptReleaseContext failed: %d\n", __func__, GetLastError());
    return false;
  }
  return filled;
}

bool Random_Crypto(size_t count, void *buffer) {
  return RandomBytesWin32(count, buffer);
}

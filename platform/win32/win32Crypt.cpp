/* The CryptoAPI random source of the Win32 stand-in. */
#include "win32/win32Crypt.h"

#include "win32/standinObject.h"

#include <cerrno>
#include <sys/random.h>

namespace {

class ProviderObject : public StandInObject {};

HANDLE AsHandle(HCRYPTPROV provider) {
  return reinterpret_cast<HANDLE>(provider);
}

}  // namespace

BOOL CryptAcquireContextW(HCRYPTPROV *provider, const char16_t *, const char16_t *, DWORD,
                          DWORD flags) {
  if (provider == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (flags != CRYPT_VERIFYCONTEXT) {
    SetLastError(NTE_BAD_FLAGS);
    return FALSE;
  }
  *provider = reinterpret_cast<HCRYPTPROV>(StandIn_NewHandle(std::make_shared<ProviderObject>()));
  return TRUE;
}

BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE *buffer) {
  if (StandIn_Find<ProviderObject>(AsHandle(provider)) == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  for (DWORD done = 0; done < length;) {
    ssize_t n = getrandom(buffer + done, length - done, 0);
    if (n < 0 && errno != EINTR) {
      return StandIn_FailFromErrno();
    }
    done += n > 0 ? static_cast<DWORD>(n) : 0;
  }
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags) {
  if (flags != 0 || StandIn_Find<ProviderObject>(AsHandle(provider)) == nullptr) {
    SetLastError(flags != 0 ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  StandIn_CloseObject(AsHandle(provider));
  return TRUE;
}

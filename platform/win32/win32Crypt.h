/*
 * The CryptoAPI random source of the Win32 stand-in: a verify-only context of any provider draws
 * from the kernel's generator (getrandom). Nothing else of CryptoAPI is served.
 */
#pragma once

#include "win32/win32.h"

using HCRYPTPROV = ULONG_PTR;

constexpr DWORD PROV_RSA_FULL = 1;
constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

/* Only CRYPT_VERIFYCONTEXT contexts exist here; other flags fail with NTE_BAD_FLAGS. */
BOOL CryptAcquireContextW(HCRYPTPROV *provider, const char16_t *container,
                          const char16_t *providerName, DWORD providerType, DWORD flags);
BOOL CryptGenRandom(HCRYPTPROV provider, DWORD length, BYTE *buffer);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

constexpr DWORD NTE_BAD_FLAGS = 0x80090009;

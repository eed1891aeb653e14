/*
 * The OpenSSL binding: loading the library pair, the function table and the guarded entries.
 *
 * The pair always comes from one place: a library that the loader found elsewhere than in the
 * directory asked for counts as missing there, so a crypto library of one build never meets a
 * TLS library of another.
 */
#include "ssl/sslInt.h"

#include <cstdlib>
#include <cstring>

#include "misc/win32u.h"
#include "log/log.h"
#include "string/str.h"
#include "user/hostinfo.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

enum SslModule { SSL_MODULE_CRYPTO, SSL_MODULE_TLS };

constexpr const char *kCryptoLibrary = "libeay32.dll";
constexpr const char *kTlsLibrary = "ssleay32.dll";
constexpr unsigned long kMinimumVersion = 0x30000000UL;  // OpenSSL 3.0.0

enum SslSlot {
#define SSL_ENTRY(owner, result, name, target, parameters, arguments) SSL_SLOT_##target,
#define SSL_SLOT(owner, result, target, parameters) SSL_SLOT_##target,
#include "ssl/sslEntries.h"
#undef SSL_ENTRY
#undef SSL_SLOT
  SSL_SLOT_COUNT
};

struct SslSlotName {
  SslModule module;
  const char *symbol;
};

const SslSlotName kSlotNames[SSL_SLOT_COUNT] = {
#define SSL_ENTRY(owner, result, name, target, parameters, arguments) \
  {.module = owner, .symbol = #target},
#define SSL_SLOT(owner, result, target, parameters) {.module = owner, .symbol = #target},
#include "ssl/sslEntries.h"
#undef SSL_ENTRY
#undef SSL_SLOT
};

FARPROC sslSlots[SSL_SLOT_COUNT];
HMODULE sslModules[2];

template <class Function>
Function SslGuard(SslSlot slot, const char *name) {
  FARPROC proc = sslSlots[slot];
  if (proc == nullptr) {
    Panic("SSL wrapper: invoked uninitialized function %s!\n", name);
  }
  return reinterpret_cast<Function>(proc);
}

[[noreturn]] void SslFailedToResolve(const char *name) {
  Panic("GetProcAddress: Failed to resolve %s: %d\n", name, static_cast<int>(GetLastError()));
}

/* Loads `path` and keeps it only when it came from `dir` (NULL: from the search path). */
HMODULE SslLoadFrom(const char *path, const char *dir) {
  HMODULE module = Win32U_LoadLibrary(path);
  if (module == nullptr || dir == nullptr) {
    return module;
  }
  char *loaded = Win32U_GetModuleFileName(module);
  char *sep = loaded != nullptr ? std::strrchr(loaded, '\\') : nullptr;
  bool there = sep != nullptr && (*sep = '\0', WinCrt_stricmp(loaded, dir) == 0);
  free(loaded);
  if (!there) {
    FreeLibrary(module);
    return nullptr;
  }
  return module;
}

/* Loads the pair (from `dir`, or the search path when NULL) with the version check. */
bool SslOpenPair(const char *dir, const char *cryptoPath, const char *sslPath) {
  HMODULE crypto = SslLoadFrom(cryptoPath, dir);
  if (crypto == nullptr) {
    return false;
  }
  HMODULE tls = SslLoadFrom(sslPath, dir);
  if (tls == nullptr) {
    FreeLibrary(crypto);
    return false;
  }
  // "SSLeay" of 1.0.2 is a macro over this in OpenSSL 3.
  const char *versionName = "OpenSSL_version_num";
  auto version = reinterpret_cast<unsigned long (*)()>(GetProcAddress(crypto, versionName));
  if (version == nullptr) {
    SslFailedToResolve(versionName);
  }
  if (static_cast<uint32_t>(version()) < kMinimumVersion) {
    FreeLibrary(tls);
    FreeLibrary(crypto);
    return false;
  }
  sslModules[SSL_MODULE_CRYPTO] = crypto;
  sslModules[SSL_MODULE_TLS] = tls;
  return true;
}

bool SslIsFullPath(const char *path) {
  return path != nullptr &&
         (path[0] == '\\' || (path[0] != '\0' && path[1] == ':' && path[2] == '\\'));
}

void SslResolveAll() {
  for (size_t i = 0; i < SSL_SLOT_COUNT; i++) {
    sslSlots[i] = GetProcAddress(sslModules[kSlotNames[i].module], kSlotNames[i].symbol);
    if (sslSlots[i] == nullptr) {
      SslFailedToResolve(kSlotNames[i].symbol);
    }
  }
}

}  // namespace

bool SSLOpenLibrariesDerived(const char *path, const char *cryptoName, const char *sslName) {
  const char *sep = std::strrchr(path, '\\');
  if (sep == nullptr) {
    LogWarning("%s: Valid path not specified (%s).\n", "SSLOpenLibrariesDerived", path);
    return false;
  }
  int dirLength = static_cast<int>(sep - path);
  char *dir = Str_AllocFormatOrPanic(nullptr, "%*.*s", dirLength, dirLength, path);
  char *cryptoPath =
      Str_AllocFormatOrPanic(nullptr, "%*.*s\\%s", dirLength, dirLength, path, cryptoName);
  char *sslPath = Str_AllocFormatOrPanic(nullptr, "%*.*s\\%s", dirLength, dirLength, path, sslName);
  bool opened = SslOpenPair(dir, cryptoPath, sslPath);
  free(sslPath);
  free(cryptoPath);
  free(dir);
  return opened;
}

void SSLLoadSharedLibrariesFrom(const char *modulePath, const char *executablePath) {
  bool loaded =
      SslIsFullPath(modulePath) && SSLOpenLibrariesDerived(modulePath, kCryptoLibrary, kTlsLibrary);
  if (!loaded && executablePath != nullptr) {
    loaded = SSLOpenLibrariesDerived(executablePath, kCryptoLibrary, kTlsLibrary);
  }
  if (!loaded) {
    // This machine keeps OpenSSL on the loader's search path rather than beside the program.
    loaded = SslOpenPair(nullptr, kCryptoLibrary, kTlsLibrary);
  }
  if (!loaded) {
    Panic("%s: Failed to load OpenSSL libraries. libdir is %s\n", "SSLLoadSharedLibraries",
          "(null)");
  }
  SslResolveAll();
}

void SSLLoadSharedLibraries() {
  char *modulePath =
      Hostinfo_GetModulePathOfAddress(reinterpret_cast<const void *>(&SSLLoadSharedLibraries));
  char *executablePath = Hostinfo_GetModulePath(0);
  SSLLoadSharedLibrariesFrom(modulePath, executablePath);
  free(executablePath);
  free(modulePath);
}

HMODULE SSLCryptoModule() {
  return sslModules[SSL_MODULE_CRYPTO];
}

HMODULE SSLTlsModule() {
  return sslModules[SSL_MODULE_TLS];
}

size_t SSLFunctionCount() {
  return SSL_SLOT_COUNT;
}

int Ssl_SSL_library_init(void) {
  return SslGuard<int (*)(uint64_t, const OPENSSL_INIT_SETTINGS *)>(
      SSL_SLOT_OPENSSL_init_ssl, "SSL_library_init")(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
}

void Ssl_SSL_load_error_strings(void) {
  SslGuard<int (*)(uint64_t, const OPENSSL_INIT_SETTINGS *)>(
      SSL_SLOT_OPENSSL_init_ssl, "SSL_load_error_strings")(OPENSSL_INIT_NO_LOAD_CONFIG |
                                                               OPENSSL_INIT_LOAD_SSL_STRINGS |
                                                               OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                                                           nullptr);
}

void Ssl_OPENSSL_add_all_algorithms_noconf(void) {
  SslGuard<int (*)(uint64_t, const OPENSSL_INIT_SETTINGS *)>(SSL_SLOT_OPENSSL_init_crypto,
                                                             "OPENSSL_add_all_algorithms_noconf")(
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS,
      nullptr);
}

void Ssl_OpenSSL_add_all_ciphers(void) {
  SslGuard<int (*)(uint64_t, const OPENSSL_INIT_SETTINGS *)>(SSL_SLOT_OPENSSL_init_crypto,
                                                             "OpenSSL_add_all_ciphers")(
      OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_ADD_ALL_CIPHERS, nullptr);
}

int Ssl_SSL_get_ex_new_index(long argl, void *argp, CRYPTO_EX_new *newFunc, CRYPTO_EX_dup *dupFunc,
                             CRYPTO_EX_free *freeFunc) {
  return SslGuard<int (*)(int, long, void *, CRYPTO_EX_new *, CRYPTO_EX_dup *, CRYPTO_EX_free *)>(
      SSL_SLOT_CRYPTO_get_ex_new_index, "SSL_get_ex_new_index")(CRYPTO_EX_INDEX_SSL, argl, argp,
                                                                newFunc, dupFunc, freeFunc);
}

#define SSL_ENTRY(owner, result, name, target, parameters, arguments)          \
  result Ssl_##name parameters {                                               \
    return SslGuard<result(*) parameters>(SSL_SLOT_##target, #name) arguments; \
  }
#define SSL_SLOT(owner, result, target, parameters)
#include "ssl/sslEntries.h"
#undef SSL_ENTRY
#undef SSL_SLOT

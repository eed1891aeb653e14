/*
 * The server material of the TLS library: the default server file paths and the temporary DH
 * parameters, read from files (each tried once per process) or built from the built-in groups.
 * Everything made here is made under sslStateLock, published by compare-and-exchange and kept
 * for the process.
 */
#include "ssl/sslInt.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/log.h"
#include "misc/appData.h"
#include "misc/codeset.h"
#include "misc/w32util.h"
#include "public/verify.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32CodePage.h"
#include "win32/win32Path.h"
#include "zubStubs/stubs.h"

#include "win32/winCrtPoison.h"

namespace {

enum SslServerFile {
  SSL_FILE_CERT,
  SSL_FILE_KEY,
  SSL_FILE_DH1024,
  SSL_FILE_DH2048,
  SSL_FILE_DH4096
};

const char *const kServerFileNames[] = {"rui.crt", "rui.key", "dh1024.pem", "dh2048.pem",
                                        "dh4096.pem"};

char *sslServerPaths[std::size(kServerFileNames)];

struct SslDhState {
  bool fileTried;
  std::atomic<DH *> fromFile;
  std::atomic<DH *> builtIn;
};

SslDhState sslDh[SSL_DH_SIZES];

size_t SslDhSize(int keyLength) {
  return keyLength <= 1024 ? 0 : keyLength > 2048 ? 2 : 1;
}

/* Installs `dh` unless another is there; the loser is freed. The one installed. */
DH *SslInstallDh(std::atomic<DH *> *slot, DH *dh) {
  DH *expected = nullptr;
  if (!slot->compare_exchange_strong(expected, dh)) {
    Ssl_DH_free(dh);
    return expected;
  }
  return dh;
}

/* A Windows path in the code page as UTF-16: for the path border. */
std::u16string SslWidenLocal(const char *local) {
  int units = MultiByteToWideChar(CP_ACP, 0, local, -1, nullptr, 0);
  std::u16string wide(units > 0 ? static_cast<size_t>(units) : 0, u'\0');
  if (units > 0) {
    MultiByteToWideChar(CP_ACP, 0, local, -1, wide.data(), units);
    wide.resize(static_cast<size_t>(units - 1));
  }
  return wide;
}

/*
 * Opens a file for OpenSSL, which takes a path in the code page: the path itself when the code
 * page can hold it, else its 8.3 form. NULL when it does not open.
 */
BIO *SslOpenForRead(const char *path) {
  char *local = nullptr;
  if (!Codeset_Utf8ToLocal(path, std::strlen(path), &local, nullptr)) {
    char16_t *wide = Unicode_ToUtf16(path);
    local = W32Util_ShortPath(wide);
    free(wide);
  }
  std::string hostPath;
  bool mapped = local != nullptr && StandIn_HostPath(SslWidenLocal(local).c_str(), &hostPath);
  free(local);
  return mapped ? Ssl_BIO_new_file(hostPath.c_str(), "r") : nullptr;
}

DH *SslFileDh(size_t size) {
  MXUserRecLock *lock = SSLStateLock();
  MXUser_AcquireRecLock(lock);
  SslDhState *state = &sslDh[size];
  if (!state->fileTried) {
    state->fileTried = true;
    const char *path = sslServerPaths[SSL_FILE_DH1024 + size];
    BIO *bio = path != nullptr ? SslOpenForRead(path) : nullptr;
    if (bio != nullptr) {
      DH *dh = Ssl_PEM_read_bio_DHparams(bio, nullptr, nullptr, nullptr);
      if (dh == nullptr) {
        LogWarning("Error reading DH parameter file \"%s\".\n", path);
      } else {
        SslInstallDh(&state->fromFile, dh);
      }
      Ssl_BIO_free(bio);
    }
  }
  MXUser_ReleaseRecLock(lock);
  return state->fromFile.load();
}

DH *SslBuiltInDh(size_t size) {
  SslDhState *state = &sslDh[size];
  DH *dh = state->builtIn.load();
  if (dh != nullptr) {
    return dh;
  }
  MXUserRecLock *lock = SSLStateLock();
  MXUser_AcquireRecLock(lock);
  if ((dh = Ssl_DH_new()) != nullptr) {
    static const uint8_t kGenerator = 2;
    const SslDhGroup &group = sslDhGroups[size];
    BIGNUM *p = Ssl_BN_bin2bn(group.prime, static_cast<int>(group.length), nullptr);
    BIGNUM *g = Ssl_BN_bin2bn(&kGenerator, 1, nullptr);
    if (p == nullptr || g == nullptr || !Ssl_DH_set0_pqg(dh, p, nullptr, g)) {
      Ssl_BN_free(p);
      Ssl_BN_free(g);
      Ssl_DH_free(dh);
      dh = nullptr;
    } else {
      dh = SslInstallDh(&state->builtIn, dh);
    }
  }
  MXUser_ReleaseRecLock(lock);
  return dh;
}

}  // namespace

void SSLSetServerPaths() {
  char *dir = AppData_CommonFilePath("SSL");
  VERIFY(dir != nullptr);
  for (size_t i = 0; i < std::size(kServerFileNames); i++) {
    sslServerPaths[i] = Str_AllocFormat(nullptr, "%s\\%s", dir, kServerFileNames[i]);
    VERIFY(sslServerPaths[i] != nullptr || i == SSL_FILE_DH4096);
  }
  free(dir);
}

bool SSLLoadCertificates(SSL_CTX *) {
  MXUserRecLock *lock = SSLStateLock();
  MXUser_AcquireRecLock(lock);
  char *certPath = sslServerPaths[SSL_FILE_CERT] != nullptr
                       ? Str_AllocFormatOrPanic(nullptr, "%s", sslServerPaths[SSL_FILE_CERT])
                       : nullptr;
  char *keyPath = sslServerPaths[SSL_FILE_KEY] != nullptr
                      ? Str_AllocFormatOrPanic(nullptr, "%s", sslServerPaths[SSL_FILE_KEY])
                      : nullptr;
  MXUser_ReleaseRecLock(lock);
  // This system has no routine that opens the server's files: the server role is never taken.
  Stubs_NotImplemented(certPath, keyPath, nullptr, nullptr);
}

bool SSLLoadCertificatesDefault() {
  return SSLLoadCertificates(SSL_DefaultContext());
}

DH *SSLTmpDhCallback(SSL *, int, int keyLength) {
  size_t size = SslDhSize(keyLength);
  if (DH *dh = SslFileDh(size)) {
    return dh;
  }
  Ssl_ERR_clear_error();
  // OpenSSL 3 makes a fresh DH key for every handshake: SSL_OP_SINGLE_DH_USE has no bits left.
  return SslBuiltInDh(size);
}

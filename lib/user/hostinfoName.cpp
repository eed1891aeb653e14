/*
 * The host name: the fully qualified physical DNS name, else what the socket library knows, looked
 * up in "ws2_32" or, failing that, "wsock32".
 */
#include "user/hostinfo.h"

#include "log/log.h"
#include "misc/win32u.h"
#include "unicode/unicode.h"
#include "win32/win32Winsock.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr int kSocketNameSize = 1024;

/* The official name of the host's short name, or the short name when it does not resolve; NULL
 * after logging for `caller` when the socket library cannot tell. */
char *SocketHostName(const char *caller) {
  HMODULE winsock = Win32U_LoadLibrary("ws2_32");
  if (winsock == nullptr) {
    LogInfo("%s Failed to load ws2_32, will try wsock32.\n", caller);
    winsock = Win32U_LoadLibrary("wsock32");
    if (winsock == nullptr) {
      LogInfo("%s Failed to wsock32.\n", caller);
      return nullptr;
    }
  }
  char *utf8 = nullptr;
  char name[kSocketNameSize];
  auto getHostName = reinterpret_cast<GetHostNameFn>(GetProcAddress(winsock, "gethostname"));
  auto getHostByName = reinterpret_cast<GetHostByNameFn>(GetProcAddress(winsock, "gethostbyname"));
  if (getHostName == nullptr) {
    LogInfo("%s Failed to find gethostname.\n", caller);
  } else if (getHostName(name, sizeof name) != 0) {
    LogInfo("%s gethostname failed.\n", caller);
  } else if (getHostByName == nullptr) {
    LogInfo("%s Failed to find gethostbyname.\n", caller);
  } else {
    const HOSTENT *host = getHostByName(name);
    if (host == nullptr) {
      LogInfo("%s gethostbyname failed.\n", caller);
    }
    utf8 = Unicode_AllocWithLength(host != nullptr ? host->h_name : name, -1,
                                   UNICODE_ENCODING_DEFAULT);
  }
  FreeLibrary(winsock);
  return utf8;
}

}  // namespace

char *Hostinfo_HostName() {
  char *name = Win32U_GetComputerNameEx(ComputerNamePhysicalDnsFullyQualified);
  if (name != nullptr) {
    return name;
  }
  LogInfo("%s GetComputerNameEx failed: %d\n", __func__, GetLastError());
  return SocketHostName(__func__);
}

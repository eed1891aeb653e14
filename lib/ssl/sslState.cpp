/* The process-wide lock of the TLS library, created on first use. */
#include "ssl/sslInt.h"

#include <atomic>

#include "win32/winCrtPoison.h"

namespace {

constexpr MX_Rank kSslStateLockRank = 0xf0007085;

std::atomic<MXUserRecLock *> gSslStateLock{nullptr};

}  // namespace

MXUserRecLock *SSLStateLock() {
  return MXUser_CreateSingletonRecLock(&gSslStateLock, "sslStateLock", kSslStateLockRank);
}

/* "sslStateLock", in a file of its own so that the thumbprint table does not bring in the set-up.
 */
#include <atomic>

#include "ssl/sslInt.h"
#include "win32/winCrtPoison.h"

namespace {

std::atomic<MXUserRecLock *> sslStateLockSlot;

}  // namespace

MXUserRecLock *SSLStateLock() {
  return MXUser_CreateSingletonRecLock(&sslStateLockSlot, "sslStateLock", 0xf0007085);
}

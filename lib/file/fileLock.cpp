/*
 * Lock files. The lock-file protocol is not built yet: acquiring reports ENOSYS, so FileIO opens
 * that ask for an advisory lock fail instead of running unlocked.
 */
#include "file/fileLock.h"

#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

FileLockTicket *FileLock_Acquire(const char *, bool, uint32_t, int *err, MsgList **) {
  if (err != nullptr) {
    *err = WINCRT_ENOSYS;
  }
  return nullptr;
}

bool FileLock_Release(FileLockTicket *ticket, int *err, MsgList **) {
  if (err != nullptr) {
    *err = ticket == nullptr ? WINCRT_EINVAL : 0;
  }
  return ticket != nullptr;
}

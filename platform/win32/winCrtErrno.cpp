/* Host errno values in Windows numbers. */
#include "win32/winCrt.h"

#include <cerrno>

int WinCrt_ErrnoFromHost(int hostErrno) {
  // Both number EPERM (1) to ERANGE (34) alike, except ETXTBSY, which Windows lacks.
  if (hostErrno >= 0 && hostErrno <= 34 && hostErrno != ETXTBSY) {
    return hostErrno;
  }
  switch (hostErrno) {
    case EDEADLK:
      return WINCRT_EDEADLK;
    case ENAMETOOLONG:
      return WINCRT_ENAMETOOLONG;
    case ENOLCK:
      return WINCRT_ENOLCK;
    case ENOSYS:
      return WINCRT_ENOSYS;
    case ENOTEMPTY:
      return WINCRT_ENOTEMPTY;
    case EILSEQ:
      return WINCRT_EILSEQ;
    default:
      return WINCRT_EIO;
  }
}

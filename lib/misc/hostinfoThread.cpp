#include "misc/hostinfo.h"

#include "win32/win32.h"
#include "win32/winCrtPoison.h"

uint32_t Hostinfo_ThreadAccessBits() {
  // Windows 8 and later know the limited query right, which any process may be granted.
  return THREAD_QUERY_LIMITED_INFORMATION;
}

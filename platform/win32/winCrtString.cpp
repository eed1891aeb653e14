/* The Windows C runtime's case-insensitive text functions in the "C" locale. */
#include "win32/winCrt.h"

int WinCrt_tolower(int c) {
  return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
}

int WinCrt_stricmp(const char *a, const char *b) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  int diff;
  while ((diff = WinCrt_tolower(*p) - WinCrt_tolower(*q)) == 0 && *p != '\0') {
    p++;
    q++;
  }
  return diff;
}

int WinCrt_strnicmp(const char *a, const char *b, size_t count) {
  const auto *p = reinterpret_cast<const unsigned char *>(a);
  const auto *q = reinterpret_cast<const unsigned char *>(b);
  for (size_t i = 0; i < count; i++) {
    int diff = WinCrt_tolower(p[i]) - WinCrt_tolower(q[i]);
    if (diff != 0 || p[i] == '\0') {
      return diff;
    }
  }
  return 0;
}

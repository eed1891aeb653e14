/* HTTP text functions. */
#include "misc/http.h"

#include <cstddef>

#include "log/log.h"
#include "misc/util.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

const char *const kErrorTexts[] = {
    "@&!*@*@(msg.http.success)Success",
    "@&!*@*@(msg.http.notinited)HTTP library not initialized",
    "@&!*@*@(msg.http.connect)HTTP connection error",
    "@&!*@*@(msg.http.fileNotFound)HTTP file not found error",
    "@&!*@*@(msg.http.inval)Invalid parameters",
    "@&!*@*@(msg.http.io)HTTP I/O failure after all retry attempts",
    "@&!*@*@(msg.http.asock)HTTP socket error",
    "@&!*@*@(msg.http.corruptData)Corrupt server response on connection",
    "@&!*@*@(msg.http.errorResponse)Server sent error response",
    "@&!*@*@(msg.http.ioTimeOut)HTTP I/O timed out",
    "@&!*@*@(msg.http.disconnected)HTTP connection disconnected",
    "@&!*@*@(msg.http.generic)HTTP error",
};

bool HttpIsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool HttpIsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

/* True when the byte at p is copied as it is; the NUL after it stops the look-ahead. */
bool HttpKeepsByte(const char *p, bool encodeAll) {
  auto c = static_cast<unsigned char>(*p);
  if (HttpIsUnreserved(c)) {
    return true;
  }
  if (encodeAll) {
    return false;
  }
  if (c == '%') {
    return HttpIsHexDigit(p[1]) && HttpIsHexDigit(p[2]);
  }
  return Http_IsReservedChar(c);
}

}  // namespace

char *Http_PercentEncode(const char *text, bool encodeAll) {
  size_t length = 0;
  for (const char *p = text; *p != '\0'; p++) {
    length += HttpKeepsByte(p, encodeAll) ? 1 : 3;
  }
  auto *encoded = static_cast<char *>(Util_MustMalloc(length + 1));
  char *out = encoded;
  for (const char *p = text; *p != '\0'; p++) {
    if (HttpKeepsByte(p, encodeAll)) {
      *out++ = *p;
    } else {
      auto c = static_cast<unsigned char>(*p);
      *out++ = '%';
      *out++ = kHexDigits[c >> 4];
      *out++ = kHexDigits[c & 15];
    }
  }
  *out = '\0';
  return encoded;
}

bool Http_IsReservedChar(unsigned char c) {
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

const char *Http_Err2MsgString(int32_t code) {
  if (code >= 0 && static_cast<size_t>(code) < sizeof kErrorTexts / sizeof kErrorTexts[0]) {
    return kErrorTexts[code];
  }
  LogWarning("%s: unknown error code: %d\n", "Http_Err2MsgString", code);
  return "@&!*@*@(msg.http.unknown)Unknown error";
}

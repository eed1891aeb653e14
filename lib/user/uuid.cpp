/*
 * Text forms of UUIDs. The parsers follow the Windows runtime's scanf for the formats the stored
 * texts were written with ("%x", "%lx", "%hx", "%2x"): leading white space skipped, an optional
 * sign and "0x", digits accumulated and cut to the conversion's width (a 32-bit long for "%lx").
 */
#include "user/uuid.h"

#include <cstdlib>

#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char kSpacedFormat[] =
    "%02x %02x %02x %02x %02x %02x %02x %02x-%02x %02x %02x %02x %02x %02x %02x %02x";
constexpr char kCanonicalFormat[] =
    "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x";

bool IsSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

/*
 * One hex conversion at *p reading at most `width` characters (0: no limit) after the white
 * space; the value is kept modulo 2^32, as the runtime stores an int or a long. False when no
 * digit was read (the scan stops there).
 */
bool ScanHex(const char **p, size_t width, uint32_t *value) {
  const char *s = *p;
  while (IsSpace(*s)) {
    s++;
  }
  size_t left = width == 0 ? SIZE_MAX : width;
  bool negative = false;
  if ((*s == '+' || *s == '-') && left > 1) {
    negative = *s == '-';
    s++;
    left--;
  }
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && left > 2 && HexDigit(s[2]) >= 0) {
    s += 2;
    left -= 2;
  }
  uint32_t v = 0;
  size_t digits = 0;
  for (; left > 0 && HexDigit(*s) >= 0; s++, left--, digits++) {
    v = v * 16 + static_cast<uint32_t>(HexDigit(*s));
  }
  if (digits == 0) {
    return false;
  }
  *value = negative ? 0u - v : v;
  *p = s;
  return true;
}

/* A literal character of the format; a blank of the format matches any white space. */
bool ScanLiteral(const char **p, char literal) {
  if (literal == ' ') {
    while (IsSpace(**p)) {
      (*p)++;
    }
    return true;
  }
  if (**p != literal) {
    return false;
  }
  (*p)++;
  return true;
}

}  // namespace

char *Uuid_FormatSpaced(const uint8_t u[16]) {
  return Str_AllocFormatOrPanic(nullptr, kSpacedFormat, u[0], u[1], u[2], u[3], u[4], u[5], u[6],
                                u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
}

bool Uuid_ParseSpaced(uint8_t uuid[16], const char *text) {
  const char *p = text;
  uint32_t values[16];
  for (int i = 0; i < 16; i++) {
    if ((i > 0 && !ScanLiteral(&p, i == 8 ? '-' : ' ')) || !ScanHex(&p, 0, &values[i]) ||
        values[i] > 0xFF) {
      return false;
    }
  }
  // The format's trailing " %c" must find nothing: only white space may follow.
  ScanLiteral(&p, ' ');
  if (*p != '\0') {
    return false;
  }
  for (int i = 0; i < 16; i++) {
    uuid[i] = static_cast<uint8_t>(values[i]);
  }
  return true;
}

char *Uuid_ToCanonical(const char *spaced, char *buffer, size_t size) {
  uint8_t u[16];
  if (!Uuid_ParseSpaced(u, spaced)) {
    return nullptr;
  }
  Str_FormatTruncated(buffer, size, kCanonicalFormat, u[0], u[1], u[2], u[3], u[4], u[5], u[6],
                      u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buffer;
}

bool Uuid_ParseCanonical(uint8_t uuid[16], const char *text) {
  size_t length = 0;
  while (length < 36 && text[length] != '\0') {
    length++;
  }
  if (length < 36) {
    return false;
  }
  // "%lx-%hx-%hx": a 32-bit and two 16-bit numbers, stored in host (little-endian) order.
  const char *p = text;
  uint32_t data1, data2, data3;
  if (!ScanHex(&p, 0, &data1) || !ScanLiteral(&p, '-') || !ScanHex(&p, 0, &data2) ||
      !ScanLiteral(&p, '-') || !ScanHex(&p, 0, &data3)) {
    return false;
  }
  // From character 18: "-%2x%2x-%2x%2x%2x%2x%2x%2x", the last eight bytes in order.
  p = text + 18;
  uint32_t tail[8];
  for (int i = 0; i < 8; i++) {
    if (((i == 0 || i == 2) && !ScanLiteral(&p, '-')) || !ScanHex(&p, 2, &tail[i])) {
      return false;
    }
  }
  for (int i = 0; i < 4; i++) {
    uuid[i] = static_cast<uint8_t>(data1 >> (8 * i));
  }
  uuid[4] = static_cast<uint8_t>(data2);
  uuid[5] = static_cast<uint8_t>(data2 >> 8);
  uuid[6] = static_cast<uint8_t>(data3);
  uuid[7] = static_cast<uint8_t>(data3 >> 8);
  for (int i = 0; i < 8; i++) {
    uuid[8 + i] = static_cast<uint8_t>(tail[i]);
  }
  return true;
}

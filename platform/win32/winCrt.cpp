/* The Windows C runtime functions of winCrt.h. */
#include "win32/winCrt.h"

namespace {
thread_local int tlsErrno = 0;
}

int *WinCrt_errno() {
  return &tlsErrno;
}

/* ---- number parsing ----------------------------------------------------------------------- */

namespace {

/* The digits of a number as the runtime's integer parsers read them, before the range check. */
struct ParsedNumber {
  uint64_t magnitude;
  bool negative;
  bool overflow;  // beyond 64 bits
  bool valid;     // at least one digit (and a usable base)
};

bool IsCSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'z') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'Z') {
    return c - 'A' + 10;
  }
  return 99;
}

/* Reads sign, prefix and digits; *end is past the last digit, or the text when there is none. */
ParsedNumber ParseNumber(const char *text, char **end, int base) {
  ParsedNumber parsed = {0, false, false, false};
  if (end != nullptr) {
    *end = const_cast<char *>(text);
  }
  if (text == nullptr || base < 0 || base == 1 || base > 36) {
    tlsErrno = WINCRT_EINVAL;
    return parsed;
  }
  const char *p = text;
  while (IsCSpace(*p)) {
    p++;
  }
  if (*p == '-' || *p == '+') {
    parsed.negative = *p == '-';
    p++;
  }
  bool hexPrefix = p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (base == 0) {
    base = hexPrefix ? 16 : p[0] == '0' ? 8 : 10;
  }
  if (base == 16 && hexPrefix) {
    p += 2;
  }
  for (int digit; (digit = DigitValue(*p)) < base; p++) {
    parsed.valid = true;
    uint64_t b = static_cast<uint64_t>(base);
    uint64_t d = static_cast<uint64_t>(digit);
    parsed.overflow |= parsed.magnitude > (UINT64_MAX - d) / b;
    parsed.magnitude = parsed.magnitude * b + d;  // wraps only once overflow is recorded
  }
  if (parsed.valid && end != nullptr) {
    *end = const_cast<char *>(p);
  }
  return parsed;
}

/* The unsigned forms: out of range when the digits exceed `max`; '-' negates in that width. */
uint64_t UnsignedInRange(const ParsedNumber &parsed, uint64_t max) {
  if (!parsed.valid) {
    return 0;
  }
  if (parsed.overflow || parsed.magnitude > max) {
    tlsErrno = WINCRT_ERANGE;
    return max;
  }
  return parsed.negative ? (0 - parsed.magnitude) & max : parsed.magnitude;
}

}  // namespace

int32_t WinCrt_strtol(const char *text, char **end, int base) {
  ParsedNumber parsed = ParseNumber(text, end, base);
  if (!parsed.valid) {
    return 0;
  }
  uint64_t limit = parsed.negative ? uint64_t{1} << 31 : INT32_MAX;
  if (parsed.overflow || parsed.magnitude > limit) {
    tlsErrno = WINCRT_ERANGE;
    return parsed.negative ? INT32_MIN : INT32_MAX;
  }
  int64_t value = static_cast<int64_t>(parsed.magnitude);
  return static_cast<int32_t>(parsed.negative ? -value : value);
}

uint32_t WinCrt_strtoul(const char *text, char **end, int base) {
  return static_cast<uint32_t>(UnsignedInRange(ParseNumber(text, end, base), UINT32_MAX));
}

uint64_t WinCrt_strtoull(const char *text, char **end, int base) {
  return UnsignedInRange(ParseNumber(text, end, base), UINT64_MAX);
}

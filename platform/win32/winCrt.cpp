/* The Windows C runtime functions of winCrt.h. */
#include "win32/winCrt.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {
thread_local int tlsErrno = 0;
}

int *WinCrt_errno() {
  return &tlsErrno;
}

namespace {

int CvtFail(char *buffer, size_t size, int code) {
  if (buffer != nullptr && size > 0) {
    buffer[0] = '\0';
  }
  tlsErrno = code;
  return code;
}

/*
 * What both conversions answer without digits: bad arguments, infinity and NaN ("inf" or "nan"
 * with the decimal position 9999) and zero (`zeros` '0's at the position 0). True when *rc holds
 * the answer; otherwise *sign is set and the digits are to be made.
 */
bool CvtSpecialCases(char *buffer, size_t size, double value, int zeros, int *decimalPos, int *sign,
                     int *rc) {
  *rc = 0;
  if (buffer == nullptr || size == 0 || decimalPos == nullptr || sign == nullptr) {
    *rc = CvtFail(buffer, size, WINCRT_EINVAL);
    return true;
  }
  if (!std::isfinite(value)) {
    if (size < 4) {
      *rc = CvtFail(buffer, size, WINCRT_EINVAL);
      return true;
    }
    memcpy(buffer, std::isinf(value) ? "inf" : "nan", 4);
    *decimalPos = 9999;
    *sign = std::isinf(value) && value < 0;
    return true;
  }
  *sign = std::signbit(value) ? 1 : 0;
  if (value != 0) {
    return false;
  }
  if (static_cast<size_t>(zeros) >= size) {
    *rc = CvtFail(buffer, size, WINCRT_EINVAL);
    return true;
  }
  memset(buffer, '0', static_cast<size_t>(zeros));
  buffer[zeros] = '\0';
  *decimalPos = 0;
  return true;
}

/*
 * "%.*e" / "%.*f" of |value| as the C library prints them: exact decimal digits, correctly rounded
 * (ties to even), NUL-terminated. Into `local` when it fits, else a heap buffer the caller frees
 * (`*heap`); NULL when memory runs out. std::to_chars rather than snprintf: the same digits at a
 * fraction of the cost.
 */
const char *PrintDigits(char *local, size_t localSize, char **heap, char conversion, int precision,
                        double value) {
  // The longest texts: "d.<fraction>e-324" and 309 integer digits, the point and the fraction.
  size_t needed = static_cast<size_t>(precision) + (conversion == 'e' ? 10 : 312);
  char *text = local;
  *heap = nullptr;
  if (needed > localSize) {
    *heap = static_cast<char *>(malloc(needed));
    if (*heap == nullptr) {
      return nullptr;
    }
    text = *heap;
  }
  std::to_chars_result r = std::to_chars(
      text, text + needed - 1, std::fabs(value),
      conversion == 'e' ? std::chars_format::scientific : std::chars_format::fixed, precision);
  *r.ptr = '\0';
  return text;
}

}  // namespace

int WinCrt_ecvt_s(char *buffer, size_t size, double value, int count, int *decimalPos, int *sign) {
  if (count < 1) {
    count = 1;
  }
  int rc;
  if (CvtSpecialCases(buffer, size, value, count, decimalPos, sign, &rc)) {
    return rc;
  }
  if (static_cast<size_t>(count) >= size) {
    return CvtFail(buffer, size, WINCRT_EINVAL);
  }
  char local[400];
  char *heap;
  const char *text = PrintDigits(local, sizeof local, &heap, 'e', count - 1, value);
  if (text == nullptr) {
    return CvtFail(buffer, size, WINCRT_ENOMEM);
  }
  // "d.ddde+XX": the first digit, the fraction, then the exponent.
  size_t n = 0;
  const char *p = text;
  for (; *p != 'e'; p++) {
    if (*p != '.') {
      buffer[n++] = *p;
    }
  }
  buffer[n] = '\0';
  *decimalPos = atoi(p + 1) + 1;
  free(heap);
  return 0;
}

int WinCrt_fcvt_s(char *buffer, size_t size, double value, int count, int *decimalPos, int *sign) {
  if (count < 0) {
    count = 0;
  }
  int rc;
  if (CvtSpecialCases(buffer, size, value, count, decimalPos, sign, &rc)) {
    return rc;
  }
  // A double's point lies at most 324 places before its first digit: beyond that no count fits.
  if (static_cast<size_t>(count) > size + 330) {
    return CvtFail(buffer, size, WINCRT_EINVAL);
  }
  char local[400];
  char *heap;
  const char *text = PrintDigits(local, sizeof local, &heap, 'f', count, value);
  if (text == nullptr) {
    return CvtFail(buffer, size, WINCRT_ENOMEM);
  }
  const char *point = strchr(text, '.');
  size_t integerLength = point != nullptr ? static_cast<size_t>(point - text) : strlen(text);
  const char *fraction = point != nullptr ? point + 1 : text + integerLength;
  const char *digits = text;
  size_t length;
  int dec = static_cast<int>(integerLength);
  if (integerLength == 1 && text[0] == '0') {
    // No integer digits: the leading zeros of the fraction only move the point.
    digits = fraction;
    dec = 0;
    while (*digits == '0') {
      digits++;
      dec--;
    }
    length = strlen(digits);
    if (length == 0) {
      // Rounded to nothing: the point as the value itself places it (0.d times 10 to the dec).
      char exponent[64];
      char *unused;  // 30 digits always fit
      const char *e = strchr(PrintDigits(exponent, sizeof exponent, &unused, 'e', 30, value), 'e');
      dec = atoi(e + 1) + 1;
    }
  } else {
    length = integerLength + strlen(fraction);
  }
  if (length >= size) {
    free(heap);
    return CvtFail(buffer, size, WINCRT_EINVAL);
  }
  if (digits == text) {
    memcpy(buffer, text, integerLength);
    memcpy(buffer + integerLength, fraction, length - integerLength);
  } else {
    memcpy(buffer, digits, length);
  }
  buffer[length] = '\0';
  *decimalPos = dec;
  free(heap);
  return 0;
}

size_t WinCrt_wcrtomb(char *out, char16_t unit, void *) {
  if (out == nullptr) {
    return 1;  // the initial shift state, which the "C" locale has only one of
  }
  if (unit > 0xFF) {
    tlsErrno = WINCRT_EILSEQ;
    return static_cast<size_t>(-1);
  }
  *out = static_cast<char>(unit);
  return 1;
}

const WinCrt_lconv *WinCrt_localeconv() {
  static const WinCrt_lconv kCLocale = {".", "", ""};
  return &kCLocale;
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

double WinCrt_strtod(const char *text, char **end) {
  static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  int saved = errno;
  errno = 0;
  double value = strtod_l(text, end, cLocale);
  if (errno == ERANGE) {
    tlsErrno = WINCRT_ERANGE;
  }
  errno = saved;
  return value;
}

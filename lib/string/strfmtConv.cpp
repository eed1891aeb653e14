/* Output gathering and the conversions of the printf engine that the message-format engine shares.
 */
#include <cstdlib>
#include <cstring>

#include "string/strfmtInt.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

// Static because padding is output as pieces that point into these runs until the next flush.
constexpr char kBlanks[16 + 1] = "                ";
constexpr char kZeros[16 + 1] = "0000000000000000";
constexpr size_t kRun = 16;

/* Two decimal digits per entry: a decimal number costs one division per two digits. */
constexpr char kDigitPairs[200 + 1] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Marks the end of grouping: digits further left are no longer separated.
constexpr unsigned char kNoMoreGroups = 127;

// Writes backwards from end and returns the first byte. No NUL is stored, so the length is end
// minus the result, and the caller must provide enough room before end.
template <typename U>
char *NumberToText(U value, char *end, int base, bool octalZero, const char *digits, bool group,
                   char separator, const char *grouping) {
  char *cp = end;
  switch (base) {
    case 10:
      if (!group) {
        // 1234567 stores 67, 45 and 23, then a single 1. Stopping below 100 keeps a stray zero off
        // the front.
        while (value >= 100) {
          const char *pair = kDigitPairs + (value % 100) * 2;
          value /= 100;
          *--cp = pair[1];
          *--cp = pair[0];
        }
        if (value >= 10) {
          *--cp = kDigitPairs[value * 2 + 1];
          *--cp = kDigitPairs[value * 2];
        } else {
          *--cp = static_cast<char>('0' + value);
        }
      } else {
        const auto *groupSize = reinterpret_cast<const unsigned char *>(grouping);
        unsigned digitsInGroup = 0;
        do {
          *--cp = static_cast<char>('0' + value % 10);
          digitsInGroup++;
          // value still includes the digit just written, so value > 9 means more digits follow.
          // 123456 in threes becomes "123,456" with no separator in front.
          if (digitsInGroup == *groupSize && *groupSize != kNoMoreGroups && value > 9) {
            *--cp = separator;
            digitsInGroup = 0;
            if (groupSize[1] != '\0') {
              groupSize++;  // the last size repeats
            }
          }
          value /= 10;
        } while (value != 0);
      }
      break;
    case 8:
      do {
        *--cp = static_cast<char>('0' + (value & 7));
        value >>= 3;
      } while (value != 0);
      // A zero value is already "0" and gets no second one.
      if (octalZero && *cp != '0') {
        *--cp = '0';
      }
      break;
    default:
      do {
        *--cp = digits[value & 15];
        value >>= 4;
      } while (value != 0);
      break;
  }
  return cp;
}

}  // namespace

bool StrFmtOutputStart(StrFmtOutput *out, char *buf, size_t size, size_t formatLength) {
  out->allocate = buf == nullptr;
  if (out->allocate) {
    size = formatLength + 1;
    // Rounds up to a multiple of 64: a format of 10 bytes gives 64, one of 64 gives 128. An empty
    // format keeps size 1, never 0, because StrFmtFlushPending divides by it.
    if (size > 1) {
      size = (size + 63) & ~static_cast<size_t>(63);
    }
    buf = static_cast<char *>(malloc(size));
    if (buf == nullptr) {
      return false;
    }
  }
  out->buf = buf;
  out->size = size;
  out->stored = 0;
  out->total = 0;
  out->pending = 0;
  out->numPieces = 0;
  return true;
}

int32_t StrFmtOutputFinish(StrFmtOutput *out, bool ok, char **result) {
  // A failed allocated text is thrown away, so only a fixed buffer still receives its pending
  // pieces after an error.
  if (ok || !out->allocate) {
    ok = StrFmtFlushPending(out) == 0 && ok;
  }
  if (out->allocate) {
    if (!ok) {
      free(out->buf);
      *result = nullptr;
      return -1;
    }
    out->buf[out->stored] = '\0';
    *result = out->buf;
  } else if (out->size > 0) {
    out->buf[out->stored] = '\0';
  }
  // A fixed buffer that is too small is not a failure. total is the full length, so a result of
  // size or more tells the caller that text was dropped.
  return ok ? static_cast<int32_t>(out->total) : -1;
}

int StrFmtFlushPending(StrFmtOutput *out) {
  if (out->allocate) {
    size_t needed = out->stored + out->pending + 1;
    if (needed > out->size) {
      // Grows to a multiple of the present size, with the NUL counted in needed: from 64, a need
      // of 100 gives 128 and 200 gives 256.
      size_t grown = (needed + out->size - 1) / out->size * out->size;
      char *buf = static_cast<char *>(realloc(out->buf, grown));
      // The old block is still valid and still in out->buf, so StrFmtOutputFinish can free it.
      if (buf == nullptr) {
        return -1;
      }
      out->buf = buf;
      out->size = grown;
    }
    for (int i = 0; i < out->numPieces; i++) {
      memcpy(out->buf + out->stored, out->pieces[i].text, out->pieces[i].length);
      out->stored += out->pieces[i].length;
    }
  } else {
    // Keeps one byte for the NUL: size 8 with 5 stored leaves room for 2. The test stops the
    // unsigned subtraction from wrapping when size is 0.
    size_t room = out->size > out->stored ? out->size - 1 - out->stored : 0;
    for (int i = 0; i < out->numPieces && room > 0; i++) {
      size_t n = out->pieces[i].length < room ? out->pieces[i].length : room;
      memcpy(out->buf + out->stored, out->pieces[i].text, n);
      out->stored += n;
      room -= n;
    }
  }
  out->numPieces = 0;
  out->pending = 0;
  return 0;
}

int StrFmtPad(StrFmtOutput *out, int64_t count, bool zeros) {
  if (count <= 0) {
    return 0;
  }
  // Keeps total within the int32_t returned at the end. Subtracting on this side avoids an
  // overflow in the check itself.
  if (count > INT32_MAX - out->total) {
    return -1;
  }
  const char *run = zeros ? kZeros : kBlanks;
  while (count > 0) {
    if (StrFmtOutputFull(out)) {
      out->total += count;  // nothing more is stored: count the rest at once
      return 0;
    }
    // Long padding goes out in runs: 40 blanks become pieces of 16, 16 and 8.
    size_t n = count < static_cast<int64_t>(kRun) ? static_cast<size_t>(count) : kRun;
    if (StrFmtPrint(out, run, n) != 0) {
      return -1;
    }
    count -= static_cast<int64_t>(n);
  }
  return 0;
}

char *StrFmtUlongToText(uint64_t value, char *end, int base, bool octalZero, const char *digits,
                        bool group, char separator, const char *grouping) {
  // Values that fit are worked in 32-bit arithmetic even when the argument was 64 bits wide.
  if (value <= UINT32_MAX) {
    return StrFmtUintToText(static_cast<uint32_t>(value), end, base, octalZero, digits, group,
                            separator, grouping);
  }
  return NumberToText(value, end, base, octalZero, digits, group, separator, grouping);
}

char *StrFmtUintToText(uint32_t value, char *end, int base, bool octalZero, const char *digits,
                       bool group, char separator, const char *grouping) {
  return NumberToText(value, end, base, octalZero, digits, group, separator, grouping);
}

char *StrFmtWideToUtf8(const char16_t *text, int32_t limit, size_t *length) {
  size_t units = 0;
  while (text[units] != 0) {
    units++;
  }
  // Without a limit every unit takes at most 3 bytes (a pair 4 for 2 units); with one, start
  // small and double, never beyond the limit.
  size_t capacity = units * 3 + 1;
  if (limit >= 0) {
    capacity =
        (2 * units < static_cast<size_t>(limit) ? 2 * units : static_cast<size_t>(limit)) + 4;
  }
  char *buf = static_cast<char *>(malloc(capacity));
  if (buf == nullptr) {
    return nullptr;
  }
  size_t used = 0;
  for (size_t i = 0; i < units;) {
    uint32_t code = text[i];
    size_t take = 1;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 == units) {
        break;  // a high surrogate cut off at the end
      }
      // The units D83D and DE00 combine to 0x10000 + 0xF400 + 0x200 = 0x1F600, which takes four
      // bytes.
      uint32_t low = text[i + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        take = 2;
      }
    }
    size_t n = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    // Stops before a character that would pass the limit, so none is split: with limit 4, two
    // three-byte characters leave only the first.
    if (limit >= 0 && used + n > static_cast<size_t>(limit)) {
      break;
    }
    // Reached only with a limit, as the other capacity covers the worst case. used + 1 fits
    // already and capacity is at least 4, so doubling makes room for n; limit + 1 is also enough
    // because used + n is within the limit.
    if (used + n + 1 > capacity) {
      size_t grown = capacity * 2;
      if (grown > static_cast<size_t>(limit) + 1) {
        grown = static_cast<size_t>(limit) + 1;
      }
      char *moved = static_cast<char *>(realloc(buf, grown));
      if (moved == nullptr) {
        free(buf);
        return nullptr;
      }
      buf = moved;
      capacity = grown;
    }
    // The first byte carries the length and the top bits, each later one 6 bits: 0x20AC becomes E2
    // 82 AC.
    unsigned char *p = reinterpret_cast<unsigned char *>(buf + used);
    switch (n) {
      case 1:
        p[0] = static_cast<unsigned char>(code);
        break;
      case 2:
        p[0] = static_cast<unsigned char>(0xC0 | (code >> 6));
        p[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        break;
      case 3:
        p[0] = static_cast<unsigned char>(0xE0 | (code >> 12));
        p[1] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        p[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        break;
      default:
        p[0] = static_cast<unsigned char>(0xF0 | (code >> 18));
        p[1] = static_cast<unsigned char>(0x80 | ((code >> 12) & 0x3F));
        p[2] = static_cast<unsigned char>(0x80 | ((code >> 6) & 0x3F));
        p[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
        break;
    }
    used += n;
    i += take;
  }
  buf[used] = '\0';
  *length = used;
  return buf;
}

int StrFmtExponent(char *out, int exponent, char letter) {
  char *p = out;
  *p++ = letter;
  if (exponent < 0) {
    *p++ = '-';
    exponent = -exponent;
  } else {
    *p++ = '+';
  }
  char digits[STRFMT_EXPONENT_BUF_SIZE];
  char *end = digits + sizeof digits;
  // Base 10 without grouping uses neither the digit table nor the grouping string, so both may be
  // null.
  char *cp = StrFmtUintToText(static_cast<uint32_t>(exponent), end, 10, false, nullptr, false, '\0',
                              nullptr);
  // At least two digits are shown: 5 gives "e+05", -7 "e-07" and 123 "e+123".
  if (end - cp < 2) {
    *p++ = '0';
  }
  memcpy(p, cp, static_cast<size_t>(end - cp));
  p += end - cp;
  return static_cast<int>(p - out);
}

int StrFmtFloatDigits(double value, char style, int count, char *digits, int *decimalPos,
                      int *negative) {
  // digits must have room for STRFMT_DIGIT_BUF_SIZE bytes, the size passed on here. Any style
  // other than 'e' counts digits after the point.
  int rc = style == 'e'
               ? WinCrt_ecvt_s(digits, STRFMT_DIGIT_BUF_SIZE, value, count, decimalPos, negative)
               : WinCrt_fcvt_s(digits, STRFMT_DIGIT_BUF_SIZE, value, count, decimalPos, negative);
  return rc == 0 ? 0 : -1;
}

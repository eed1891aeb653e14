/* Windows code pages of the Win32 stand-in: GetACP, UTF-8 and 1252 to and from UTF-16. */
#include "win32/win32CodePage.h"

#include <cstring>
#include <string>

#include "win32/standinState.h"

namespace {

// Converts text between UTF-16 and either UTF-8 or 1252, in the calling form of the two Windows
// conversion functions. Both check their arguments, resolve the code page with KnownCodePage, and
// then walk the input character by character, sending results through Output, which counts them
// and stores them if there is a buffer. Finish turns that into the return value. The active code
// page is read from its state file on each GetACP call, so a change applies to the next conversion
// that uses CP_ACP.
constexpr UINT kCodePage1252 = 1252;
constexpr char32_t kReplacement = 0xFFFD;

/* Windows' table for 0x80 to 0x9F of 1252; the undefined bytes stand for the C1 controls. */
constexpr char16_t k1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

char16_t Cp1252ToUnit(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? k1252High[byte - 0x80] : byte;
}

/* The byte of 1252 for the unit, or -1 when it has no exact mapping. */
int UnitToCp1252(char16_t unit) {
  // These ranges map to themselves. Other units are searched in the table: U+2122 is entry 25 and
  // gives 0x99, while U+0080 has no entry and gives -1.
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) {
    return unit;
  }
  for (int i = 0; i < 32; i++) {
    if (k1252High[i] == unit) {
      return 0x80 + i;
    }
  }
  return -1;
}

/*
 * Decodes the well-formed UTF-8 character at p; returns its length, or minus the length of the
 * maximal ill-formed prefix (at least 1) that one U+FFFD replaces.
 */
int DecodeUtf8(const unsigned char *p, size_t avail, char32_t *value) {
  // Reads p[0] unchecked, so the caller must have at least one byte left. `*value` is set only on
  // success.
  unsigned char lead = p[0];
  if (lead < 0x80) {
    *value = lead;
    return 1;
  }
  int length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // Only the second byte's range is narrowed: after 0xE0 and 0xF0 to refuse overlong forms,
    // after 0xED to refuse surrogates, after 0xF4 to stay within U+10FFFF.
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return -1;
  }
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // thus grows from 0x2 over 0x82 to 0x20AC.
  char32_t cp = lead & (0x7F >> length);
  for (int i = 1; i < length; i++) {
    if (static_cast<size_t>(i) >= avail || p[i] < low || p[i] > high) {
      // The offending byte is not counted, so it is decoded afresh: E2 82 41 returns -2 and the
      // "A" survives.
      return -i;
    }
    cp = (cp << 6) | (p[i] & 0x3F);
    low = 0x80;
    high = 0xBF;
  }
  *value = cp;
  return length;
}

/* Counts the output and writes it while it fits; a capacity of 0 only counts. */
template <typename T>
struct Output {
  T *out;
  int capacity;
  int count = 0;
  bool overflow = false;

  // Once the buffer is full, count stays at the capacity and later items are dropped; those
  // already stored remain in the buffer.
  void Put(T item) {
    if (capacity != 0) {
      if (count >= capacity) {
        overflow = true;
        return;
      }
      out[count] = item;
    }
    count++;
  }
};

void PutUtf16(Output<char16_t> *out, char32_t cp) {
  if (cp < 0x10000) {
    out->Put(static_cast<char16_t>(cp));
  } else {
    // U+1F600 leaves 0xF600 after the subtraction, giving D83D and DE00. The low half needs no
    // subtraction, as 0x10000 has its low ten bits clear.
    out->Put(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    out->Put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Expects no surrogates: WideCharToMultiByte has already joined or replaced them. U+1F600 becomes
// F0 9F 98 80.
void PutUtf8(Output<char> *out, char32_t cp) {
  if (cp < 0x80) {
    out->Put(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->Put(static_cast<char>(0xC0 | (cp >> 6)));
    out->Put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->Put(static_cast<char>(0xE0 | (cp >> 12)));
    out->Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->Put(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->Put(static_cast<char>(0xF0 | (cp >> 18)));
    out->Put(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->Put(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->Put(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

/* CP_ACP resolved; 0 for a code page this stand-in does not convert. */
UINT KnownCodePage(UINT codePage) {
  // The state file may name any number, so the resolved page passes the same test as an explicit
  // one; 437 would give 0.
  if (codePage == CP_ACP) {
    codePage = GetACP();
  }
  return codePage == CP_UTF8 || codePage == kCodePage1252 ? codePage : 0;
}

template <typename T>
int Finish(const Output<T> &out) {
  // Empty input is refused earlier and each character puts out at least one item, so a return of 0
  // means failure.
  if (out.overflow) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return out.count;
}

int Fail(DWORD error) {
  SetLastError(error);
  return 0;
}

}  // namespace

UINT GetACP() {
  std::string text;
  if (!StandIn_ReadState("codepage", &text)) {
    return kCodePage1252;
  }
  size_t first = text.find_first_not_of(" \t\r\n");
  size_t last = text.find_last_not_of(" \t\r\n");
  // For " 65001\n", first is 1 and last is 5; the next non-digit is at 6, so the text passes. At
  // most nine digits are accepted, which keeps the value within a UINT.
  if (first == std::string::npos || text.find_first_not_of("0123456789", first) < last + 1 ||
      last - first > 8) {
    return kCodePage1252;
  }
  return static_cast<UINT>(std::stoul(text.substr(first, last - first + 1)));
}

int MultiByteToWideChar(UINT codePage, DWORD flags, const char *multiByte, int multiByteLength,
                        char16_t *wide, int wideLength) {
  if (multiByte == nullptr || multiByteLength == 0 || multiByteLength < -1 || wideLength < 0 ||
      (wide == nullptr && wideLength != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  codePage = KnownCodePage(codePage);
  if (codePage == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
    return Fail(ERROR_INVALID_FLAGS);
  }
  // With -1 the terminator is converted and counted too: "ab" gives 3. StandIn_Widen relies on
  // this when it drops the last unit.
  size_t length = multiByteLength == -1 ? strlen(multiByte) + 1 : size_t(multiByteLength);
  const auto *in = reinterpret_cast<const unsigned char *>(multiByte);
  Output<char16_t> out{wide, wideLength};
  // Each byte has a mapping here, so MB_ERR_INVALID_CHARS is accepted but changes nothing.
  if (codePage == kCodePage1252) {
    for (size_t i = 0; i < length; i++) {
      out.Put(Cp1252ToUnit(in[i]));
    }
    return Finish(out);
  }
  for (size_t i = 0; i < length;) {
    char32_t cp;
    int step = DecodeUtf8(in + i, length - i, &cp);
    if (step < 0) {
      if ((flags & MB_ERR_INVALID_CHARS) != 0) {
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
      }
      // One replacement stands for the whole ill-formed prefix, and decoding resumes right after
      // it.
      cp = kReplacement;
      step = -step;
    }
    PutUtf16(&out, cp);
    i += size_t(step);
  }
  return Finish(out);
}

int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t *wide, int wideLength,
                        char *multiByte, int multiByteLength, const char *defaultChar,
                        BOOL *usedDefaultChar) {
  if (wide == nullptr || wideLength == 0 || wideLength < -1 || multiByteLength < 0 ||
      (multiByte == nullptr && multiByteLength != 0)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  codePage = KnownCodePage(codePage);
  if (codePage == 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  // Each code page accepts a flag of its own; the other page's flag fails with
  // ERROR_INVALID_FLAGS.
  DWORD allowed = codePage == CP_UTF8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  if ((flags & ~allowed) != 0) {
    return Fail(ERROR_INVALID_FLAGS);
  }
  if (codePage == CP_UTF8 && (defaultChar != nullptr || usedDefaultChar != nullptr)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  size_t length =
      wideLength == -1 ? std::char_traits<char16_t>::length(wide) + 1 : size_t(wideLength);
  Output<char> out{multiByte, multiByteLength};
  if (codePage == kCodePage1252) {
    bool usedDefault = false;
    for (size_t i = 0; i < length; i++) {
      int byte = UnitToCp1252(wide[i]);
      if (byte < 0) {
        usedDefault = true;
        out.Put(defaultChar != nullptr ? *defaultChar : '?');
      } else {
        out.Put(static_cast<char>(byte));
      }
    }
    // Set before the overflow check in Finish, so a call that only counts, or whose buffer is too
    // small, reports it too.
    if (usedDefaultChar != nullptr) {
      *usedDefaultChar = usedDefault ? TRUE : FALSE;
    }
    return Finish(out);
  }
  for (size_t i = 0; i < length; i++) {
    char32_t cp = wide[i];
    // A high surrogate at the very end counts as unpaired. For D83D DE00 the sum is 0x10000 +
    // 0xF400 + 0x200 = 0x1F600, and ++i consumes the low half.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      if ((flags & WC_ERR_INVALID_CHARS) != 0) {
        return Fail(ERROR_NO_UNICODE_TRANSLATION);
      }
      cp = kReplacement;
    }
    PutUtf8(&out, cp);
  }
  return Finish(out);
}

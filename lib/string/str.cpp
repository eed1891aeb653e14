/* Bounded strings and heap formatting over the printf engine. */
#include "string/str.h"

#include <cstdlib>
#include <cstring>

#include "misc/util.h"
#include "public/verify.h"
#include "string/strfmt.h"
#include "win32/winCrtPoison.h"

namespace {

[[noreturn]] void BufferTooSmall(int line) {
  Panic("%.*s:%d Buffer too small\n", SourceStemLength(__FILE__), __FILE__, line);
}

/* Number of bytes a UTF-8 lead byte announces: its leading one bits. */
size_t Utf8LeadingOnes(unsigned char lead) {
  // Inverting the byte turns its leading ones into leading zeros, and 24 of the 32 counted bits
  // lie above the byte: 0xE2 becomes 0x1D, 27 zeros, so 3. 0xFF is handled apart because it would
  // become 0, for which __builtin_clz is undefined.
  return lead == 0xFF ? 8 : static_cast<size_t>(__builtin_clz(~lead & 0xFFu) - 24);
}

}  // namespace

size_t Str_Utf8BoundaryLength(const char *text, size_t end) {
  size_t lead = end;
  // Steps back over the continuation bytes to the lead byte of the last character. For 'a' E2 82
  // with `end` 3, the lead is at 1 and announces 3 bytes where only 2 are present, so 1 is
  // returned. With AC added and `end` 4, all 3 are there and 4 is returned.
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) {
    lead--;
  }
  if (lead > 0) {
    lead--;  // the byte before the continuation bytes
  }
  if (end > 0 && static_cast<unsigned char>(text[lead]) >= 0x80 &&
      Utf8LeadingOnes(static_cast<unsigned char>(text[lead])) != end - lead) {
    return lead;
  }
  return end;
}

// Writes at buf[end] when nothing is dropped, so the buffer must have a byte beyond the text.
size_t Str_CutAtUtf8Boundary(char *buf, size_t end) {
  end = Str_Utf8BoundaryLength(buf, end);
  buf[end] = '\0';
  return end;
}

int32_t Str_FormatV(char *buf, size_t size, const char *format, va_list args) {
  char *out = buf;
  int32_t length = StrFmt_VFormat(&out, size, format, args);
  // A length equal to `size` does not fit, as the NUL needs a byte too: 8 characters in 8 bytes
  // are cut to at most 7 and give -1. An engine failure gives -1 as well, so the result alone does
  // not tell the two apart, and a caller that adds up lengths must make sure of the room first.
  if (length >= 0 && static_cast<size_t>(length) < size) {
    return length;
  }
  if (size > 0 && length >= 0) {
    Str_CutAtUtf8Boundary(buf, size - 1);
  }
  return -1;
}

int32_t Str_FormatTruncated(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t length = Str_FormatV(buf, size, format, args);
  va_end(args);
  return length;
}

int32_t Str_FormatOrPanic(char *buf, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int32_t length = Str_FormatV(buf, size, format, args);
  va_end(args);
  if (length < 0) {
    BufferTooSmall(__LINE__);
  }
  return length;
}

char *Str_CopyOrPanic(char *dest, const char *src, size_t size) {
  size_t length = strlen(src);
  if (length >= size) {
    BufferTooSmall(__LINE__);
  }
  memcpy(dest, src, length + 1);
  return dest;
}

char *Str_AppendOrPanic(char *dest, const char *src, size_t size) {
  size_t destLength = Str_BoundedLen(dest, size);
  size_t srcLength = strlen(src);
  // The first test catches a destination without a NUL and keeps the subtraction from wrapping.
  // With size 8 and "abcd" in place, 3 more characters fit along with the NUL, while 4 stop the
  // process.
  if (destLength >= size || srcLength >= size - destLength) {
    BufferTooSmall(__LINE__);
  }
  memcpy(dest + destLength, src, srcLength + 1);
  return dest;
}

char *Str_AppendNOrPanic(char *dest, size_t size, const char *src, size_t n) {
  // The destination is measured within its size: an unterminated buffer is never read past.
  size_t destLength = Str_BoundedLen(dest, size);
  size_t srcLength = Str_BoundedLen(src, n);
  if (destLength >= size || srcLength >= size - destLength) {
    BufferTooSmall(__LINE__);
  }
  memcpy(dest + destLength, src, srcLength);
  // At most n bytes of the source are looked at, and it may lack a NUL there, so the terminator is
  // written separately.
  dest[destLength + srcLength] = '\0';
  return dest;
}

size_t Str_BoundedLen(const char *text, size_t n) {
  const void *nul = memchr(text, '\0', n);
  // A result of n means no NUL was found, which is how the append functions recognise an
  // unterminated destination.
  return nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : n;
}

const char *Str_BoundedFind(const char *text, const char *needle, size_t n) {
  size_t textLength = Str_BoundedLen(text, n);
  size_t needleLength = strlen(needle);
  if (needleLength == 0) {
    return text;
  }
  if (needleLength > textLength) {
    return nullptr;
  }
  // The bound is written as a sum so that nothing can wrap, and it keeps memcmp inside the first
  // textLength bytes.
  for (size_t i = 0; i + needleLength <= textLength; i++) {
    if (text[i] == needle[0] && memcmp(text + i, needle, needleLength) == 0) {
      return text + i;
    }
  }
  return nullptr;
}

char *Str_AllocFormatV(size_t *length, const char *format, va_list args) {
  char *out = nullptr;
  // A null pointer with size 0 makes the engine allocate the text itself and hand it back through
  // `out`.
  int32_t n = StrFmt_VFormat(&out, 0, format, args);
  if (n < 0 || out == nullptr) {
    // A failed run may have left a buffer behind; free accepts NULL when it did not. `*length`
    // stays unwritten on this path.
    free(out);
    return nullptr;
  }
  if (length != nullptr) {
    *length = static_cast<size_t>(n);
  }
  return out;
}

char *Str_AllocFormat(size_t *length, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = Str_AllocFormatV(length, format, args);
  va_end(args);
  return text;
}

char *Str_AllocFormatOrPanic(size_t *length, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = Str_AllocFormatV(length, format, args);
  va_end(args);
  VERIFY(text != nullptr);
  return text;
}

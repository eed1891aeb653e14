/* Conversion of text into and out of UTF-8, and validity checks. */
#include "unicode/unicode.h"

#include <array>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/codeset.h"
#include "misc/hexEscape.h"
#include "misc/util.h"
#include "public/verify.h"
#include "string/str.h"
#include "win32/winCrtPoison.h"

namespace {

/*
 * The Flexible and Economical UTF-8 Decoder in its first form: 256 byte classes, then the
 * transitions of 9 states over 16 classes. State 0 accepts, state 1 rejects. It accepts exactly
 * well-formed UTF-8: no overlong forms, no encoded surrogates, nothing above U+10FFFF.
 */
constexpr uint8_t kUtf8Accept = 0;
// No transition leaves this state: row s1 of the table holds nothing but 1. The loops below may
// therefore stop at the first rejection, since later bytes could not change the verdict.
constexpr uint8_t kUtf8Reject = 1;

// One array holds both tables: 256 byte classes first, then 9 rows of 16 transitions, 400 bytes in
// all. The transitions store plain state numbers, so the row offset is computed at lookup;
// changing the number of classes means changing the factor 16 in Utf8Step too.
const uint8_t kUtf8Dfa[256 + 9 * 16] = {
    // Byte classes.
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    8, 8, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    10, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 11, 6, 6, 6, 5, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
    8,
    // Transitions: state * 16 + class.
    0, 1, 2, 3, 5, 8, 7, 1, 1, 1, 4, 6, 1, 1, 1, 1,  // s0
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // s1
    1, 0, 1, 1, 1, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1,  // s2
    1, 2, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1, 1, 1,  // s3
    1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1,  // s4
    1, 2, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1,  // s5
    1, 1, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // s6
    1, 3, 1, 1, 1, 1, 1, 3, 1, 3, 1, 1, 1, 1, 1, 1,  // s7
    1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,  // s8
};

// Two lookups: the byte gives its class, then state and class give the next state. State 2 with
// class 7, for example, reads entry 256 + 2 * 16 + 7 = 295.
uint8_t Utf8Step(uint8_t state, unsigned char byte) {
  return kUtf8Dfa[256 + state * 16 + kUtf8Dfa[byte]];
}

// Zero bytes inside the length count as ordinary characters. An empty buffer is valid because the
// start state is the accepting one.
bool IsValidUtf8(const unsigned char *bytes, size_t length) {
  uint8_t state = kUtf8Accept;
  for (size_t i = 0; i < length && state != kUtf8Reject; i++) {
    state = Utf8Step(state, bytes[i]);
  }
  // Comparing with accept, not merely with "not rejected", also refuses a buffer that ends in the
  // middle of a multi-byte character.
  return state == kUtf8Accept;
}

// Checks and looks for the end in one pass, so the caller needs no strlen first. A character cut
// short by the terminator leaves a non-accepting state and gives false.
bool IsValidUtf8Terminated(const unsigned char *bytes) {
  uint8_t state = kUtf8Accept;
  for (; *bytes != 0 && state != kUtf8Reject; bytes++) {
    state = Utf8Step(state, *bytes);
  }
  return state == kUtf8Accept;
}

/* Byte length up to the encoding's terminator: a 16-bit zero for UTF-16, a 32-bit zero for
 * UTF-32, else a zero byte. The buffer may be unaligned. */
size_t TerminatedLength(const void *buffer, UnicodeEncoding encoding) {
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  // The encoding must already be resolved: UNICODE_ENCODING_DEFAULT lies in neither range and
  // would be measured in single bytes.
  size_t unit = encoding >= UNICODE_ENCODING_UTF16LE && encoding <= UNICODE_ENCODING_UTF16   ? 2
                : encoding >= UNICODE_ENCODING_UTF32LE && encoding <= UNICODE_ENCODING_UTF32 ? 4
                                                                                             : 1;
  size_t length = 0;
  // Advancing by whole units keeps zeros of two neighbouring units from passing for a terminator.
  // The UTF-16LE bytes 41 00 00 01 have two zeros at offset 1, but the units compared are 41 00
  // and 00 01. memcmp also avoids an aligned read.
  while (memcmp(bytes + length, "\0\0\0\0", unit) != 0) {
    length += unit;
  }
  return length;
}

bool IsAscii(const char *text, size_t length) {
  for (size_t i = 0; i < length; i++) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) {
      return false;
    }
  }
  return true;
}

/* Bytes the failure message escapes: controls, the backslash and everything from 0x7F on. */
constexpr std::array<uint32_t, 256> kEscapedBytes = [] {
  std::array<uint32_t, 256> flags{};
  for (size_t b = 0; b < 256; b++) {
    // The backslash is flagged along with the unprintable bytes, so that a literal \x in the data
    // cannot be mistaken for an escape in the log.
    flags[b] = b < 0x20 || b == '\\' || b >= 0x7F;
  }
  return flags;
}();

/* The conversion of a buffer that was promised valid failed: log it escaped and stop. */
[[noreturn]] void InvalidBuffer(const void *buffer, size_t length, UnicodeEncoding encoding) {
  // The buffer can hold zeros and control bytes that a plain %s would cut off or garble. A failed
  // escape only loses the bytes from the message; the stop below still happens.
  char *escaped = HexEscape_EncodePrefixed("\\x", kEscapedBytes.data(), buffer, length, nullptr);
  LogInfo("%s: Couldn't convert invalid buffer [%s] from %s to Unicode.\n",
          "Unicode_AllocWithLength", escaped != nullptr ? escaped : "(couldn't escape bytes)",
          Unicode_EncodingEnumToName(encoding));
  free(escaped);
  PANIC_AT_SOURCE("PANIC %.*s:%d\n");
}

/* Copies as much of `length` bytes as fits before one zero byte; true when all of it fitted. */
bool CopyTerminated(char *out, size_t destSize, const char *src, size_t length, size_t *copied) {
  // Without room for the zero byte nothing is written, and *copied keeps its value. Callers set it
  // to 0 beforehand for this case.
  if (destSize == 0) {
    return false;
  }
  *copied = length < destSize - 1 ? length : destSize - 1;
  memcpy(out, src, *copied);
  // The copy is capped at destSize - 1, so this index is within the buffer. With 5 bytes of text
  // and destSize 4, three bytes are copied, the zero goes to out[3] and the result is false.
  out[*copied] = '\0';
  return *copied == length;
}

/* Encodings in which every ASCII byte stands for the same character, as in UTF-8. */
bool AsciiStandsForItself(UnicodeEncoding encoding) {
  // Looked up once, at the first call, because the number comes from the registry and not from a
  // constant.
  static const UnicodeEncoding kWindows1252 = Unicode_LookupEncoding("windows-1252");
  // A failed lookup leaves kWindows1252 at UNICODE_ENCODING_UNKNOWN, which would equal an unknown
  // `encoding`; the range test keeps that pair from counting as a match.
  return encoding == UNICODE_ENCODING_US_ASCII ||
         (encoding == kWindows1252 && Unicode_EncodingInRange(encoding));
}

/* UTF-16 of valid UTF-8; invalid text here is a broken invariant. */
char16_t *Utf8ToWideOrStop(const char *text, size_t *outLength) {
  char16_t *wide;
  // Both callers use the length as a byte count without the terminator, and the caller owns the
  // new block.
  if (!Codeset_Utf8ToWide(text, strlen(text), &wide, outLength)) {
    NOT_IMPLEMENTED();
  }
  return wide;
}

}  // namespace

char *Unicode_AllocWithLength(const void *buffer, ptrdiff_t lengthInBytes,
                              UnicodeEncoding encoding) {
  if (buffer == nullptr) {
    return nullptr;
  }
  // Resolving comes first because the terminator's width, the copy shortcut and the converter's
  // name all depend on the real encoding.
  encoding = Unicode_ResolveEncoding(encoding);
  size_t length = lengthInBytes < 0 ? TerminatedLength(buffer, encoding) : size_t(lengthInBytes);
  char *text;
  // Text that is its own UTF-8 is copied, without the trip through UTF-16.
  if (encoding == UNICODE_ENCODING_UTF8
          ? IsValidUtf8(static_cast<const unsigned char *>(buffer), length)
          : AsciiStandsForItself(encoding) && IsAscii(static_cast<const char *>(buffer), length)) {
    // The extra byte is for the terminator, which the source need not have when a length was
    // given. Zero bytes inside an explicit length are copied too, so strlen of the result can be
    // shorter.
    text = static_cast<char *>(Util_MustMalloc(length + 1));
    memcpy(text, buffer, length);
    text[length] = '\0';
    return text;
  }
  // UTF-8 that failed the check above also comes this way; the process stops only if the converter
  // itself reports failure.
  if (!Codeset_Convert(Unicode_EncodingEnumToName(encoding), buffer, length, "UTF-8",
                       CODESET_POLICY_SUBSTITUTE, &text, nullptr)) {
    InvalidBuffer(buffer, length, encoding);
  }
  return text;
}

bool Unicode_CheckBuffer(const void *buffer, ptrdiff_t lengthInBytes, UnicodeEncoding encoding) {
  if (buffer == nullptr) {
    return true;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  const auto *bytes = static_cast<const unsigned char *>(buffer);
  if (encoding == UNICODE_ENCODING_UTF8) {
    // The terminated form skips TerminatedLength and reads the text only once.
    return lengthInBytes < 0 ? IsValidUtf8Terminated(bytes)
                             : IsValidUtf8(bytes, size_t(lengthInBytes));
  }
  size_t length = lengthInBytes < 0 ? TerminatedLength(buffer, encoding) : size_t(lengthInBytes);
  if (encoding == UNICODE_ENCODING_US_ASCII) {
    return IsAscii(static_cast<const char *>(buffer), length);
  }
  return Codeset_IsValidIn(buffer, length, Unicode_EncodingEnumToName(encoding));
}

void *Unicode_EncodeAlloc(const char *text, UnicodeEncoding encoding, ptrdiff_t length,
                          size_t *outLengthInBytes) {
  VERIFY(length == -1);
  if (text == nullptr) {
    return nullptr;
  }
  encoding = Unicode_ResolveEncoding(encoding);
  size_t textLength = strlen(text);
  // Right as it stands for UTF-8 and US-ASCII, whose output has the same bytes as the input. The
  // other cases overwrite it with the converted length.
  size_t outLength = textLength;
  void *result;
  switch (encoding) {
    case UNICODE_ENCODING_UTF8:
      result = Util_MustStrdup(text);
      break;
    case UNICODE_ENCODING_UTF16LE:
      result = Utf8ToWideOrStop(text, &outLength);
      break;
    case UNICODE_ENCODING_US_ASCII:
      result = IsAscii(text, textLength) ? Util_MustStrdup(text) : nullptr;
      break;
    default: {
      char *converted;
      // The strict policy makes an unrepresentable character fail the conversion, where
      // Unicode_AllocWithLength asks for substitution. That failure is what Unicode_CanEncode
      // reports.
      result = Codeset_Convert("UTF-8", text, textLength, Unicode_EncodingEnumToName(encoding),
                               CODESET_POLICY_STRICT, &converted, &outLength)
                   ? converted
                   : nullptr;
      break;
    }
  }
  // On failure the caller's length variable is left untouched, so it may be read only after a
  // non-NULL result.
  if (result != nullptr && outLengthInBytes != nullptr) {
    *outLengthInBytes = outLength;
  }
  return result;
}

char16_t *Unicode_ToUtf16(const char *text) {
  return static_cast<char16_t *>(Unicode_EncodeAlloc(text, UNICODE_ENCODING_UTF16LE, -1, nullptr));
}

bool Unicode_CanEncode(const char *text, UnicodeEncoding encoding) {
  if (text == nullptr) {
    return true;
  }
  // Runs the whole conversion and discards it, so a caller that needs the text anyway does better
  // to call Unicode_EncodeAlloc and test for NULL.
  void *encoded = Unicode_EncodeAlloc(text, encoding, -1, nullptr);
  free(encoded);
  return encoded != nullptr;
}

bool Unicode_CopyToBuffer(void *dest, const char *text, size_t destSize, size_t *outLengthInBytes,
                          UnicodeEncoding encoding) {
  encoding = Unicode_ResolveEncoding(encoding);
  auto *out = static_cast<char *>(dest);
  // The text must not be NULL here, unlike in the allocating functions.
  size_t length = strlen(text);
  size_t copied;
  bool complete;
  if (encoding == UNICODE_ENCODING_UTF16LE) {
    char16_t *wide = Utf8ToWideOrStop(text, &length);
    // Reserves two bytes for the terminator and rounds down to whole units: destSize 7 leaves 5,
    // so 4 bytes of text.
    copied = destSize >= 2 ? (destSize - 2) & ~size_t(1) : 0;
    if (copied >= length) {
      copied = length;
    } else if (copied >= 2 && wide[copied / 2 - 1] >= 0xD800 && wide[copied / 2 - 1] <= 0xDBFF) {
      copied -= 2;  // never split a surrogate pair
    }
    complete = copied == length;
    if (destSize >= 2) {
      memcpy(out, wide, copied);
      memset(out + copied, 0, 2);
    }
    free(wide);
  } else if (encoding == UNICODE_ENCODING_UTF8 || encoding == UNICODE_ENCODING_US_ASCII) {
    copied = 0;
    complete = (encoding == UNICODE_ENCODING_UTF8 || IsAscii(text, length)) &&
               CopyTerminated(out, destSize, text, length, &copied);
    // The cut was made at a byte count and can fall inside a multi-byte character. The shortened
    // length is what the caller gets; US-ASCII needs no such step, having one byte per character.
    if (!complete && copied > 0 && encoding == UNICODE_ENCODING_UTF8) {
      copied = Str_CutAtUtf8Boundary(out, copied);
    }
  } else {
    char *converted;
    copied = 0;
    // The conversion replaces `length` with the converted size before CopyTerminated reads it; &&
    // guarantees that order and skips the copy after a failure.
    complete = Codeset_Convert("UTF-8", text, length, Unicode_EncodingEnumToName(encoding),
                               CODESET_POLICY_STRICT, &converted, &length) &&
               CopyTerminated(out, destSize, converted, length, &copied);
    free(converted);
  }
  if (outLengthInBytes != nullptr) {
    *outLengthInBytes = copied;
  }
  return complete;
}

char **Unicode_AllocArray(const void *const *buffers, ptrdiff_t count, UnicodeEncoding encoding) {
  if (buffers == nullptr) {
    return nullptr;
  }
  size_t n = 0;
  bool terminated = count < 0;
  if (terminated) {
    while (buffers[n] != nullptr) {
      n++;
    }
  } else {
    n = size_t(count);
  }
  // The extra zeroed slot becomes the closing NULL. An array given with a count gets exactly that
  // many entries and no NULL after them, so its caller must keep the count.
  auto **texts = static_cast<char **>(Util_MustCalloc(n + (terminated ? 1 : 0), sizeof(char *)));
  for (size_t i = 0; i < n; i++) {
    // A NULL entry in a counted array stays NULL. Each text is measured by its own terminator.
    texts[i] = Unicode_AllocWithLength(buffers[i], -1, encoding);
  }
  return texts;
}

char *Unicode_Duplicate(const char *text) {
  return text != nullptr ? Util_MustStrdup(text) : nullptr;
}

char16_t *Unicode_CopyWide(const char16_t *text) {
  if (text == nullptr) {
    return nullptr;
  }
  // Counts the terminator as well: three units need (3 + 1) * 2 = 8 bytes. The units are copied as
  // they are, without checking surrogates.
  size_t bytes = (std::char_traits<char16_t>::length(text) + 1) * sizeof(char16_t);
  return static_cast<char16_t *>(memcpy(Util_MustMalloc(bytes), text, bytes));
}

char *Unicode_Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = Str_AllocFormatV(nullptr, format, args);
  va_end(args);
  return text;
}

/* Code-set conversion: the system's own UTF converters and the current code page through Win32. */
#include "misc/codeset.h"

#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>

#include "misc/growBuf.h"
#include "public/verify.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32CodePage.h"
#include "win32/winCrtPoison.h"

// Text in one encoding becomes text in another, gathered in a GrowBuf. Codeset_ConvertToBuf looks
// up both names, then either picks a converter for the pair in ConvertBetween or, for equal
// encodings, validates with CheckSame and copies. UTF-16 is the hub for the current code page, so
// going between it and UTF-8 takes two steps. The hand-written converters reserve room first,
// write behind the used bytes and raise `size` only at the end. Most functions returning a new
// block finish in HandOut, which adds the terminator and either passes the block on or frees it.
static_assert(std::endian::native == std::endian::little, "UTF-16LE units are stored natively");

namespace {

/* Windows 2000 SP4 and every later version reject invalid input on request. */
constexpr DWORD kMultiByteFlags = MB_ERR_INVALID_CHARS;

// Code points in this range exist only as halves of UTF-16 pairs, so none of them may stand alone
// in converted text.
bool IsSurrogate(char32_t value) {
  return value >= 0xD800 && value <= 0xDFFF;
}

/* Makes room for `extra` more bytes after the used ones. */
bool Reserve(GrowBuf *buf, size_t extra) {
  // Tested by subtraction because `size + extra` could wrap around and make a huge request look as
  // if it fitted.
  if (extra > SIZE_MAX - buf->size) {
    return false;
  }
  return buf->size + extra <= buf->allocated || GrowBuf_Enlarge(buf, buf->size + extra);
}

// Valid only until the buffer is enlarged, which may move the data: call it after Reserve, and
// again after each growth.
unsigned char *FreeSpace(GrowBuf *buf) {
  return reinterpret_cast<unsigned char *>(buf->data) + buf->size;
}

/* Hands a separately built result to `out`: adopted whole when `out` is empty, else appended. */
bool AppendBlock(GrowBuf *out, GrowBuf *block) {
  bool ok = true;
  if (out->size == 0) {
    // Read in its own statement: function arguments are evaluated in no fixed order, so the size
    // must be taken before the block is detached.
    size_t size = block->size;
    GrowBuf_Adopt(out, size, GrowBuf_Detach(block));
  } else {
    ok = GrowBuf_Append(out, block->data, block->size);
  }
  // The block is used up whether or not the append worked, so callers have nothing left to release
  // after the call.
  GrowBuf_Destroy(block);
  return ok;
}

/* An aligned copy of `units` UTF-16 units, byte-swapped when asked; NULL when out of memory. */
char16_t *CopyUnits(const void *in, size_t units, bool swap) {
  // The extra byte keeps a copy of 0 units from calling malloc(0), which may return NULL and would
  // look like a lack of memory.
  auto *copy = static_cast<char16_t *>(malloc(units * sizeof(char16_t) + 1));
  if (copy != nullptr) {
    memcpy(copy, in, units * sizeof(char16_t));
    for (size_t i = 0; swap && i < units; i++) {
      // The bytes 20 AC of a big-endian U+20AC load as 0xAC20 and become 0x20AC; the cast drops
      // the bits that the left shift pushes above 16.
      copy[i] = static_cast<char16_t>((copy[i] << 8) | (copy[i] >> 8));
    }
  }
  return copy;
}

/*
 * Units that valid UTF-8 gives: one per byte that is not a continuation byte, two for a 4-byte
 * lead. Every unit written for a decoded prefix is counted here, so invalid input cannot overrun.
 */
size_t Utf16UnitsOf(const unsigned char *in, size_t length) {
  // Worked example: 41 counts 1, C3 A9 counts 1 (A9 is a continuation byte), F0 9F 98 80 counts 2,
  // the surrogate pair it turns into.
  size_t units = 0;
  for (size_t i = 0; i < length; i++) {
    units += ((in[i] & 0xC0) != 0x80) + (in[i] >= 0xF0);
  }
  return units;
}

// Strict conversion. A failure midway leaves `out->size` as it was, so bytes already written
// beyond it do not count as content.
bool Utf8ToUtf16(const unsigned char *in, size_t length, GrowBuf *out) {
  // Sized exactly: a large block sized by the worst case costs more in fresh pages than a count.
  size_t units = Utf16UnitsOf(in, length);
  // The 2 bytes beyond the text leave room for the 16-bit zero that Codeset_Utf8ToWide adds
  // through HandOut.
  if (units > SIZE_MAX / 2 || !Reserve(out, units * 2 + 2)) {
    return false;
  }
  unsigned char *dst = FreeSpace(out);
  unsigned char *start = dst;
  size_t i = 0;
  while (i < length) {
    if (i + 16 <= length) {
      __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
      // The mask collects the top bit of 16 bytes; 0 means all are ASCII, and interleaving them
      // with zeros gives 16 little-endian units. A block with any other byte falls through to the
      // single-character path, and the block test is tried again after that character.
      if (_mm_movemask_epi8(bytes) == 0) {
        __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 16), _mm_unpackhi_epi8(bytes, zero));
        dst += 32;
        i += 16;
        continue;
      }
    }
    if (in[i] < 0x80) {
      *dst++ = in[i++];
      *dst++ = 0;
      continue;
    }
    char32_t value;
    int n = Codeset_DecodeUtf8Char(reinterpret_cast<const char *>(in + i),
                                   reinterpret_cast<const char *>(in + length), &value);
    // The decoder checks form only: ED A0 80 comes out as 0xD800 and F4 90 80 80 as 0x110000, so
    // both ranges have to be refused here.
    if (n == 0 || IsSurrogate(value) || value > 0x10FFFF) {
      return false;
    }
    i += static_cast<size_t>(n);
    if (value >= 0x10000) {
      // U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its low ten bits,
      // 0x200, give 0xDE00. The low half can be taken from the unreduced value because 0x10000 has
      // no bits among the lowest ten.
      char16_t high = static_cast<char16_t>(0xD800 + ((value - 0x10000) >> 10));
      memcpy(dst, &high, 2);
      dst += 2;
      value = 0xDC00 + (value & 0x3FF);
    }
    char16_t unit = static_cast<char16_t>(value);
    memcpy(dst, &unit, 2);
    dst += 2;
  }
  out->size += static_cast<size_t>(dst - start);
  return true;
}

// Strict conversion: an odd byte count or an unpaired surrogate fails, with `out->size` unchanged.
// The input is read bytewise or with unaligned loads, so it may start at any address.
bool Utf16ToUtf8(const unsigned char *in, size_t length, GrowBuf *out) {
  if (length % 2 != 0) {
    return false;
  }
  size_t units = length / 2;
  // A unit gives at most 3 bytes; a surrogate pair gives 4. Room for the caller's terminator.
  if (units > SIZE_MAX / 3 - 1 || !Reserve(out, units * 3 + 2)) {
    return false;
  }
  unsigned char *dst = FreeSpace(out);
  unsigned char *start = dst;
  size_t i = 0;
  const __m128i nonAscii = _mm_set1_epi16(static_cast<short>(0xFF80));
  while (i < units) {
    if (i + 8 <= units) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 2 * i));
      __m128i high = _mm_and_si128(v, nonAscii);
      // A unit is ASCII when none of its bits in 0xFF80 are set. All eight lanes must pass, after
      // which packing to bytes cannot saturate and the low 8 bytes are the text.
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF) {
        _mm_storel_epi64(reinterpret_cast<__m128i *>(dst), _mm_packus_epi16(v, v));
        dst += 8;
        i += 8;
        continue;
      }
    }
    char32_t value = static_cast<char32_t>(in[2 * i] | (in[2 * i + 1] << 8));
    i++;
    if (value < 0x80) {
      *dst++ = static_cast<unsigned char>(value);
      continue;
    }
    if (value < 0x800) {
      *dst++ = static_cast<unsigned char>(0xC0 | (value >> 6));
      *dst++ = static_cast<unsigned char>(0x80 | (value & 0x3F));
      continue;
    }
    if (IsSurrogate(value)) {
      // A pair must start with a high half and have another unit after it; `i` already points to
      // that unit.
      if (value > 0xDBFF || i >= units) {
        return false;
      }
      char32_t low = static_cast<char32_t>(in[2 * i] | (in[2 * i + 1] << 8));
      if (low < 0xDC00 || low > 0xDFFF) {
        return false;
      }
      i++;
      // The constant is (0xD800 << 10) + 0xDC00 - 0x10000, removing both surrogate bases and
      // adding the offset in one step. For D83D DE00: 0x360F400 + 0xDE00 - 0x35FDC00 = 0x1F600.
      // The last two bytes are shared with the 3-byte form below.
      value = (value << 10) + low - 0x35FDC00;
      *dst++ = static_cast<unsigned char>(0xF0 | (value >> 18));
      *dst++ = static_cast<unsigned char>(0x80 | ((value >> 12) & 0x3F));
    } else {
      *dst++ = static_cast<unsigned char>(0xE0 | (value >> 12));
    }
    *dst++ = static_cast<unsigned char>(0x80 | ((value >> 6) & 0x3F));
    *dst++ = static_cast<unsigned char>(0x80 | (value & 0x3F));
  }
  out->size += static_cast<size_t>(dst - start);
  return true;
}

/* The current code page into a new block of UTF-16LE, then handed to `out`. */
bool LocalToUtf16(const void *in, size_t length, GrowBuf *out) {
  // The Win32 call takes its lengths as int.
  if (length > INT_MAX) {
    return false;
  }
  GrowBuf block;
  GrowBuf_Init(&block);
  // First guess of one UTF-16 unit per input byte; if that is too small, the loop below enlarges
  // the block and converts again from the start.
  bool ok = GrowBuf_Enlarge(&block, length * sizeof(char16_t));
  while (ok) {
    int n = MultiByteToWideChar(CP_ACP, kMultiByteFlags, static_cast<const char *>(in),
                                static_cast<int>(length), reinterpret_cast<char16_t *>(block.data),
                                static_cast<int>(block.allocated / sizeof(char16_t)));
    if (n > 0) {
      block.size = static_cast<size_t>(n) * sizeof(char16_t);
      break;
    }
    // Only a lack of room is worth another try. Any other error, such as a byte sequence the code
    // page does not define, ends the conversion.
    ok = GetLastError() == ERROR_INSUFFICIENT_BUFFER && GrowBuf_Enlarge(&block, 0);
  }
  if (!ok) {
    GrowBuf_Destroy(&block);
    return false;
  }
  return AppendBlock(out, &block);
}

/* UTF-16LE into the current code page; only exact mappings are accepted. */
bool Utf16ToLocal(const void *in, size_t length, GrowBuf *out) {
  size_t units = length / 2;
  // Empty text is valid, but WideCharToMultiByte reports a length of 0 as an error.
  // Codeset_Utf8ToLocal with no input gets here.
  if (units == 0) {
    return true;
  }
  if (units > INT_MAX) {
    return false;
  }
  const char16_t *wide = static_cast<const char16_t *>(in);
  char16_t *copy = nullptr;
  // The input may be a plain byte buffer at an odd address, while the Win32 call expects aligned
  // 16-bit units. `copy` stays NULL when no copy is needed, so the free at the end fits both
  // cases.
  if (reinterpret_cast<uintptr_t>(in) % alignof(char16_t) != 0) {
    wide = copy = CopyUnits(in, units, false);
  }
  // One byte per unit is a first guess; double-byte code pages can need more, which the loop
  // provides.
  bool ok = wide != nullptr && Reserve(out, units);
  while (ok) {
    BOOL usedDefault = FALSE;
    // Worked out anew in each round, as is the target pointer, because enlarging changes the
    // capacity and may move the data.
    size_t room = out->allocated - out->size;
    // WC_NO_BEST_FIT_CHARS stops Windows from silently choosing a similar character; what has no
    // exact mapping becomes the default character and sets `usedDefault`, which is then treated as
    // failure.
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, static_cast<int>(units),
                                reinterpret_cast<char *>(FreeSpace(out)),
                                room > INT_MAX ? INT_MAX : static_cast<int>(room), nullptr,
                                &usedDefault);
    if (n > 0) {
      ok = !usedDefault;
      // The size is raised only for an exact result, so a text with replaced characters leaves
      // nothing counted in `out`.
      if (ok) {
        out->size += static_cast<size_t>(n);
      }
      break;
    }
    ok = GetLastError() == ERROR_INSUFFICIENT_BUFFER && GrowBuf_Enlarge(out, 0);
  }
  free(copy);
  return ok;
}

/* The current code page through UTF-16 into UTF-8. */
bool LocalToUtf8(const void *in, size_t length, GrowBuf *out) {
  GrowBuf wide;
  GrowBuf_Init(&wide);
  GrowBuf block;
  GrowBuf_Init(&block);
  // The second step writes to its own block, so a failure in either step leaves `out` untouched.
  bool ok = LocalToUtf16(in, length, &wide) &&
            Utf16ToUtf8(static_cast<const unsigned char *>(wide.data), wide.size, &block);
  GrowBuf_Destroy(&wide);
  if (!ok) {
    GrowBuf_Destroy(&block);
    return false;
  }
  return AppendBlock(out, &block);
}

/* UTF-8 through UTF-16 into the current code page. */
bool Utf8ToLocal(const void *in, size_t length, GrowBuf *out) {
  GrowBuf wide;
  GrowBuf_Init(&wide);
  GrowBuf block;
  GrowBuf_Init(&block);
  bool ok = Utf8ToUtf16(static_cast<const unsigned char *>(in), length, &wide) &&
            Utf16ToLocal(wide.data, wide.size, &block);
  GrowBuf_Destroy(&wide);
  if (!ok) {
    GrowBuf_Destroy(&block);
    return false;
  }
  return AppendBlock(out, &block);
}

/* UTF-16BE from a byte-swapped copy, into UTF-8 or the current code page. */
bool Utf16BEConvert(const void *in, size_t length, bool toLocal, GrowBuf *out) {
  if (length % 2 != 0 && !toLocal) {
    return false;
  }
  // The copy is aligned as well as swapped, so Utf16ToLocal can use it directly without making a
  // second one.
  char16_t *swapped = CopyUnits(in, length / 2, true);
  if (swapped == nullptr) {
    return false;
  }
  bool ok;
  if (toLocal) {
    GrowBuf block;
    GrowBuf_Init(&block);
    ok = Utf16ToLocal(swapped, length, &block) && AppendBlock(out, &block);
    GrowBuf_Destroy(&block);
  } else {
    ok = Utf16ToUtf8(reinterpret_cast<const unsigned char *>(swapped), length, out);
  }
  free(swapped);
  return ok;
}

// Each character gives at most one byte, so the input length is enough room. With 41 C3 A9 42,
// SUBSTITUTE writes 41 1A 42, SKIP writes 41 42 and STRICT fails.
bool Utf8ToAscii(const unsigned char *in, size_t length, CodesetPolicy policy, GrowBuf *out) {
  if (!Reserve(out, length)) {
    return false;
  }
  unsigned char *dst = FreeSpace(out);
  unsigned char *start = dst;
  for (size_t i = 0; i < length;) {
    if (in[i] < 0x80) {
      *dst++ = in[i++];
      continue;
    }
    if (policy == CODESET_POLICY_STRICT) {
      return false;
    }
    if (policy == CODESET_POLICY_SUBSTITUTE) {
      *dst++ = 0x1A;
    }
    int n = Codeset_DecodeUtf8Char(reinterpret_cast<const char *>(in + i),
                                   reinterpret_cast<const char *>(in + length), nullptr);
    // A decodable character is passed over whole and so gives a single substitute; an undecodable
    // byte is passed over alone, so FF FE gives two. The minimum step of 1 also keeps the loop
    // moving.
    i += n > 0 ? static_cast<size_t>(n) : 1;
  }
  out->size += static_cast<size_t>(dst - start);
  return true;
}

bool AsciiToUtf8(const unsigned char *in, size_t length, CodesetPolicy policy, GrowBuf *out) {
  // The worst case is SUBSTITUTE with no ASCII at all, where each input byte turns into three.
  if (length > SIZE_MAX / 3 || !Reserve(out, length * 3)) {
    return false;
  }
  unsigned char *dst = FreeSpace(out);
  unsigned char *start = dst;
  for (size_t i = 0; i < length; i++) {
    if (in[i] < 0x80) {
      *dst++ = in[i];
    } else if (policy == CODESET_POLICY_STRICT) {
      return false;
    } else if (policy == CODESET_POLICY_SUBSTITUTE) {
      memcpy(dst, "\xEF\xBF\xBD", 3);
      dst += 3;
    }
  }
  out->size += static_cast<size_t>(dst - start);
  return true;
}

// Latin-1 bytes equal their code points, so no input is invalid and two bytes are always enough:
// E9 becomes C0 | 3 = C3 and 80 | 29 = A9 (hexadecimal).
bool Latin1ToUtf8(const unsigned char *in, size_t length, GrowBuf *out) {
  if (length > SIZE_MAX / 2 || !Reserve(out, length * 2)) {
    return false;
  }
  unsigned char *dst = FreeSpace(out);
  unsigned char *start = dst;
  for (size_t i = 0; i < length; i++) {
    if (in[i] < 0x80) {
      *dst++ = in[i];
    } else {
      *dst++ = static_cast<unsigned char>(0xC0 | (in[i] >> 6));
      *dst++ = static_cast<unsigned char>(0x80 | (in[i] & 0x3F));
    }
  }
  out->size += static_cast<size_t>(dst - start);
  return true;
}

/* Between two different encodings: only the pairs below have a converter. */
bool ConvertBetween(UnicodeEncoding from, const unsigned char *in, size_t length,
                    UnicodeEncoding to, CodesetPolicy policy, GrowBuf *out) {
  UnicodeEncoding local = Unicode_LocalEncoding();
  // Tested before the switch because the code page is known only at run time. If it is also one of
  // the encodings below, the Win32 route wins.
  if (from == local) {
    return to == UNICODE_ENCODING_UTF8      ? LocalToUtf8(in, length, out)
           : to == UNICODE_ENCODING_UTF16LE ? LocalToUtf16(in, length, out)
                                            : false;
  }
  switch (from) {
    case UNICODE_ENCODING_UTF8:
      // `policy` is passed on only for the US-ASCII pairs; the other converters have no lenient
      // mode.
      return to == local                       ? Utf8ToLocal(in, length, out)
             : to == UNICODE_ENCODING_UTF16LE  ? Utf8ToUtf16(in, length, out)
             : to == UNICODE_ENCODING_US_ASCII ? Utf8ToAscii(in, length, policy, out)
                                               : false;
    case UNICODE_ENCODING_UTF16LE:
      return to == local                   ? Utf16ToLocal(in, length, out)
             : to == UNICODE_ENCODING_UTF8 ? Utf16ToUtf8(in, length, out)
                                           : false;
    case UNICODE_ENCODING_UTF16BE:
      return (to == local || to == UNICODE_ENCODING_UTF8) &&
             Utf16BEConvert(in, length, to == local, out);
    case UNICODE_ENCODING_US_ASCII:
      return to == UNICODE_ENCODING_UTF8 && AsciiToUtf8(in, length, policy, out);
    case UNICODE_ENCODING_ISO_8859_1:
      return to == UNICODE_ENCODING_UTF8 && Latin1ToUtf8(in, length, out);
    default:
      return false;
  }
}

/* Whether the buffer is valid in `encoding`, by converting it into a scratch buffer. */
bool CheckSame(UnicodeEncoding encoding, const unsigned char *in, size_t length) {
  GrowBuf scratch;
  GrowBuf_Init(&scratch);
  bool ok;
  switch (encoding) {
    case UNICODE_ENCODING_UTF8:
      ok = Utf8ToUtf16(in, length, &scratch);
      break;
    case UNICODE_ENCODING_UTF16LE:
      ok = Utf16ToUtf8(in, length, &scratch);
      break;
    case UNICODE_ENCODING_UTF16BE:
      ok = Utf16BEConvert(in, length, false, &scratch);
      break;
    case UNICODE_ENCODING_US_ASCII:
      ok = AsciiToUtf8(in, length, CODESET_POLICY_STRICT, &scratch);
      break;
    default:
      // Only the current code page is left to test here, by a trial conversion. ISO-8859-1, when
      // it is not the code page, needs no test since every byte is valid in it.
      ok = encoding != Unicode_LocalEncoding() || LocalToUtf8(in, length, &scratch);
      break;
  }
  GrowBuf_Destroy(&scratch);
  return ok;
}

/* Hands out the converted bytes followed by `zeros` zero bytes, shrunk to fit. */
bool HandOut(bool ok, GrowBuf *buf, size_t zeros, void **out, size_t *outLength) {
  static const char kZeros[4] = {};
  if (ok && GrowBuf_Append(buf, kZeros, zeros) && GrowBuf_Shrink(buf)) {
    if (outLength != nullptr) {
      *outLength = buf->size - zeros;
    }
    *out = GrowBuf_Detach(buf);
    return true;
  }
  GrowBuf_Destroy(buf);
  *out = nullptr;
  return false;
}

// A `char **` or `char16_t **` does not convert to `void **`, so the block passes through a local
// pointer. It is NULL after a failure, and so is `*out`.
template <typename T>
bool HandOutAs(bool ok, GrowBuf *buf, size_t zeros, T **out, size_t *outLength) {
  void *block;
  ok = HandOut(ok, buf, zeros, &block, outLength);
  *out = static_cast<T *>(block);
  return ok;
}

}  // namespace

bool Codeset_ConvertToBuf(const char *fromName, const void *buffer, size_t length,
                          const char *toName, CodesetPolicy policy, GrowBuf *out) {
  // Comes before the name lookup, so empty input succeeds whatever the names are.
  if (buffer == nullptr || length == 0) {
    return true;
  }
  UnicodeEncoding from = Unicode_LookupEncoding(fromName);
  UnicodeEncoding to = Unicode_LookupEncoding(toName);
  const auto *in = static_cast<const unsigned char *>(buffer);
  if (from != to) {
    return ConvertBetween(from, in, length, to, policy, out);
  }
  // The bytes are copied unchanged once they prove valid. `policy` plays no part: US-ASCII to
  // US-ASCII with a byte of 80 or above (hexadecimal) fails even under SKIP.
  return CheckSame(from, in, length) && GrowBuf_Append(out, in, length);
}

bool Codeset_Convert(const char *fromName, const void *buffer, size_t length, const char *toName,
                     CodesetPolicy policy, char **out, size_t *outLength) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = Codeset_ConvertToBuf(fromName, buffer, length, toName, policy, &buf);
  // Empty or NULL input still gives a block, holding just the 4 zero bytes, with a length of 0.
  return HandOutAs(ok, &buf, 4, out, outLength);
}

bool Codeset_IsValidIn(const void *buffer, size_t length, const char *name) {
  VERIFY(length <= 0x7FFFFFFF);
  if (length == 0) {
    return true;
  }
  GrowBuf scratch;
  GrowBuf_Init(&scratch);
  // For "UTF-8" itself source and target are equal, so the check runs through CheckSame rather
  // than a converter to UTF-8.
  bool ok = Codeset_ConvertToBuf(name, buffer, length, "UTF-8", CODESET_POLICY_STRICT, &scratch);
  GrowBuf_Destroy(&scratch);
  return ok;
}

bool Codeset_Utf8ToWide(const void *utf8, size_t length, char16_t **out, size_t *outLength) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = Utf8ToUtf16(static_cast<const unsigned char *>(utf8), length, &buf);
  return HandOutAs(ok, &buf, 2, out, outLength);
}

bool Codeset_WideToUtf8(const void *utf16, size_t length, char **out, size_t *outLength) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = Utf16ToUtf8(static_cast<const unsigned char *>(utf16), length, &buf);
  return HandOutAs(ok, &buf, 2, out, outLength);
}

bool Codeset_Utf8ToLocal(const void *utf8, size_t length, char **out, size_t *outLength) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = Utf8ToLocal(utf8, length, &buf);
  return HandOutAs(ok, &buf, 2, out, outLength);
}

bool Codeset_WideToLocal(const void *utf16, size_t length, char **out, size_t *outLength) {
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = Utf16ToLocal(utf16, length, &buf);
  return HandOutAs(ok, &buf, 2, out, outLength);
}

const char *Codeset_CurrentCodeSetName() {
  static char name[20];
  // The static initialiser runs the formatting once, even with several threads calling at the same
  // time. The longest result, 8 characters and 10 digits plus the zero, fits in 20 bytes. Callers
  // share the static buffer and must not free it.
  static const bool formatted = Str_FormatTruncated(name, sizeof name, "windows-%u", GetACP()) > 0;
  (void)formatted;
  return name;
}

// The lead byte is read before the remaining length is checked, so `p` must be below `end`.
// `codePoint` may be NULL when only the length matters and is written only on success.
int Codeset_DecodeUtf8Char(const char *p, const char *end, char32_t *codePoint) {
  const auto *in = reinterpret_cast<const unsigned char *>(p);
  size_t avail = static_cast<size_t>(end - p);
  unsigned char lead = in[0];
  int length;
  char32_t minimum;
  if (lead < 0x80) {
    length = 1;
    // Smallest value that needs this length; anything below it is an overlong form.
    minimum = 0;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    minimum = 0x10000;
  } else {
    // Covers continuation bytes, C0 and C1, which could only start overlong forms, and F5 to FF.
    return 0;
  }
  if (static_cast<size_t>(length) > avail) {
    return 0;
  }
  // The shifted mask keeps the payload bits of the lead: 1F, 0F or 07 for lengths 2, 3 and 4. E2
  // 82 AC starts with 2, then grows to 0x82 and 0x20AC as each byte adds six bits.
  char32_t value = length == 1 ? lead : lead & (0x7F >> length);
  for (int i = 1; i < length; i++) {
    if ((in[i] & 0xC0) != 0x80) {
      return 0;
    }
    value = (value << 6) | (in[i] & 0x3F);
  }
  // E0 80 80 has the right form but decodes to 0, below 0x800, and is refused here.
  if (value < minimum) {
    return 0;
  }
  if (codePoint != nullptr) {
    *codePoint = value;
  }
  return length;
}

// `text` must not be NULL. Every successful decode advances by at least one byte, so the loop ends
// exactly at the terminator.
int64_t Codeset_Utf8CodePointCount(const char *text) {
  const char *end = text + strlen(text);
  int64_t count = 0;
  for (const char *p = text; p < end; count++) {
    int n = Codeset_DecodeUtf8Char(p, end, nullptr);
    if (n == 0) {
      return -1;
    }
    p += n;
  }
  return count;
}

bool Codeset_Utf8ToUtf32(const char *text, char32_t **out) {
  *out = nullptr;
  if (text == nullptr) {
    return true;
  }
  size_t length = strlen(text);
  // Each code point takes at least one byte of UTF-8, so the byte length plus one slot for the
  // final zero is always enough.
  auto *codePoints = static_cast<char32_t *>(malloc((length + 1) * sizeof(char32_t)));
  if (codePoints == nullptr) {
    return false;
  }
  size_t count = 0;
  for (const char *p = text, *end = text + length; p < end; count++) {
    // Decoded straight into the array. Encoded surrogates are kept as they are, since the decoder
    // accepts them and no further check follows.
    int n = Codeset_DecodeUtf8Char(p, end, &codePoints[count]);
    if (n == 0) {
      free(codePoints);
      return false;
    }
    p += n;
  }
  codePoints[count] = 0;
  *out = codePoints;
  return true;
}

bool Codeset_Utf32ToUtf8(const char32_t *codePoints, char **out) {
  *out = nullptr;
  if (codePoints == nullptr) {
    return true;
  }
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = true;
  for (const char32_t *p = codePoints; ok && *p != 0; p++) {
    char32_t v = *p;
    unsigned char bytes[4];
    size_t n;
    if (v < 0x80) {
      bytes[0] = static_cast<unsigned char>(v);
      n = 1;
    } else if (v < 0x800) {
      bytes[0] = static_cast<unsigned char>(0xC0 | (v >> 6));
      n = 2;
    } else if (v < 0x10000) {
      bytes[0] = static_cast<unsigned char>(0xE0 | (v >> 12));
      n = 3;
    } else if (v < 0x110000) {
      bytes[0] = static_cast<unsigned char>(0xF0 | (v >> 18));
      n = 4;
    } else {
      // Stops with nothing appended for this value; HandOut then frees what was gathered and sets
      // the result to NULL.
      ok = false;
      break;
    }
    for (size_t i = 1; i < n; i++) {
      // Fills in the continuation bytes, highest bits first. For 0x20AC, n is 3 and the lead is
      // E2; the shifts of 6 and 0 then give 82 and AC.
      bytes[i] = static_cast<unsigned char>(0x80 | ((v >> (6 * (n - 1 - i))) & 0x3F));
    }
    ok = GrowBuf_Append(&buf, bytes, n);
  }
  void *block;
  // An array holding only the final zero gives an empty text, not NULL, because the terminator is
  // still appended.
  ok = HandOut(ok, &buf, 1, &block, nullptr);
  *out = static_cast<char *>(block);
  return ok;
}

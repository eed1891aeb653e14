/* Hex escape encoding and decoding into a GrowBuf. */
#include "misc/hexEscape.h"

#include <cstring>

#include "misc/growBuf.h"
#include "win32/winCrtPoison.h"

namespace {

int HexEscapeDigit(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

/* Ends the text with its NUL and hands it over; releases everything on failure. */
char *HexEscapeFinish(GrowBuf *buf, bool ok, size_t *length) {
  if (!ok || !GrowBuf_Append(buf, "", 1)) {
    GrowBuf_Destroy(buf);
    return nullptr;
  }
  if (length != nullptr) {
    *length = buf->size - 1;
  }
  return static_cast<char *>(GrowBuf_Detach(buf));
}

}  // namespace

char *HexEscape_EncodePrefixed(const char *prefix, const uint32_t flags[256], const void *bytes,
                               size_t count, size_t *length) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto *in = static_cast<const unsigned char *>(bytes);
  size_t prefixLength = strlen(prefix);
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = true;
  size_t run = 0;  // start of the pending run of unescaped bytes
  for (size_t i = 0; ok && i < count; i++) {
    if (flags[in[i]] == 0) {
      continue;
    }
    const char digits[2] = {kDigits[in[i] >> 4], kDigits[in[i] & 0xF]};
    ok = GrowBuf_Append(&buf, in + run, i - run) && GrowBuf_Append(&buf, prefix, prefixLength) &&
         GrowBuf_Append(&buf, digits, 2);
    run = i + 1;
  }
  ok = ok && GrowBuf_Append(&buf, in + run, count - run);
  return HexEscapeFinish(&buf, ok, length);
}

char *HexEscape_Encode(char escape, const uint32_t flags[256], const void *bytes, size_t count,
                       size_t *length) {
  const char prefix[2] = {escape, '\0'};
  return HexEscape_EncodePrefixed(prefix, flags, bytes, count, length);
}

char *HexEscape_Decode(char escape, const void *bytes, size_t count, size_t *length) {
  const auto *in = static_cast<const unsigned char *>(bytes);
  GrowBuf buf;
  GrowBuf_Init(&buf);
  bool ok = true;
  size_t start = 0;  // first byte of the escape being read
  int high = -1;
  enum { kOutside, kAfterEscape, kAfterDigit } state = kOutside;
  for (size_t i = 0; ok && i < count; i++) {
    unsigned char c = in[i];
    int digit = HexEscapeDigit(c);
    switch (state) {
      case kOutside:
        if (c == static_cast<unsigned char>(escape)) {
          start = i;
          state = kAfterEscape;
        } else {
          ok = GrowBuf_Append(&buf, &c, 1);
        }
        break;
      case kAfterEscape:
      case kAfterDigit:
        if (digit < 0) {
          // Not an escape after all: copy it as it stands, this byte included.
          ok = GrowBuf_Append(&buf, in + start, i + 1 - start);
          state = kOutside;
        } else if (state == kAfterEscape) {
          high = digit;
          state = kAfterDigit;
        } else {
          unsigned char value = static_cast<unsigned char>(high * 16 + digit);
          ok = GrowBuf_Append(&buf, &value, 1);
          state = kOutside;
        }
        break;
    }
  }
  if (state != kOutside) {
    ok = ok && GrowBuf_Append(&buf, in + start, count - start);
  }
  return HexEscapeFinish(&buf, ok, length);
}

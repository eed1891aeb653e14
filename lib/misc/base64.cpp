/* Base64 encoding and decoding. */
#include "misc/base64.h"

#include <array>
#include <cstdlib>
#include <cstring>

#include "win32/winCrtPoison.h"

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

enum : int8_t { kBase64Invalid = -1, kBase64Blank = -2, kBase64End = -3 };

/* The 6-bit value of each alphabet character, or what else the byte means to the decoder. */
constexpr std::array<int8_t, 256> kBase64Values = [] {
  std::array<int8_t, 256> values{};
  values.fill(kBase64Invalid);
  for (int i = 0; i < 64; i++) {
    values[static_cast<unsigned char>(kBase64Alphabet[i])] = static_cast<int8_t>(i);
  }
  for (unsigned char c : {'\t', '\n', '\v', '\f', '\r', ' '}) {
    values[c] = kBase64Blank;
  }
  values['='] = kBase64End;
  values['\0'] = kBase64End;
  return values;
}();

}  // namespace

size_t Base64_EncodeBound(const void * /*bytes*/, size_t count) {
  return (count + 2) / 3 * 4 + 1;
}

bool Base64_EncodeInto(const void *bytes, size_t count, char *out, size_t size, size_t *length) {
  if (size < Base64_EncodeBound(bytes, count)) {
    if (length != nullptr) {
      *length = 0;
    }
    return false;
  }
  const auto *in = static_cast<const uint8_t *>(bytes);
  char *p = out;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t group = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    *p++ = kBase64Alphabet[group >> 18];
    *p++ = kBase64Alphabet[(group >> 12) & 0x3F];
    *p++ = kBase64Alphabet[(group >> 6) & 0x3F];
    *p++ = kBase64Alphabet[group & 0x3F];
  }
  if (i < count) {
    bool two = count - i == 2;
    uint32_t group = in[i] << 16 | (two ? in[i + 1] << 8 : 0);
    *p++ = kBase64Alphabet[group >> 18];
    *p++ = kBase64Alphabet[(group >> 12) & 0x3F];
    *p++ = two ? kBase64Alphabet[(group >> 6) & 0x3F] : '=';
    *p++ = '=';
  }
  *p = '\0';
  if (length != nullptr) {
    *length = static_cast<size_t>(p - out);
  }
  return true;
}

bool Base64_EncodeAlloc(const void *bytes, size_t count, char **out) {
  size_t size = Base64_EncodeBound(bytes, count);
  *out = static_cast<char *>(malloc(size));
  return *out != nullptr && Base64_EncodeInto(bytes, count, *out, size, nullptr);
}

size_t Base64_DecodeBound(const char *text, size_t length) {
  size_t bound = length / 4 * 3;
  if (bound >= 3) {
    bound -= text[length - 1] == '=';
    bound -= text[length - 2] == '=';
  }
  return bound;
}

bool Base64_DecodeInto(const char *text, uint8_t *out, size_t size, size_t *length) {
  uint32_t bits = 0;
  int numBits = 0;
  size_t n = 0;
  *length = 0;
  for (const auto *p = reinterpret_cast<const unsigned char *>(text);; p++) {
    int8_t value = kBase64Values[*p];
    if (value == kBase64End) {
      break;
    }
    if (value == kBase64Blank) {
      continue;
    }
    if (value == kBase64Invalid || n >= size) {
      return false;
    }
    bits = (bits << 6 | static_cast<uint32_t>(value)) & 0xFFFFFF;
    numBits += 6;
    if (numBits >= 8) {
      numBits -= 8;
      out[n++] = static_cast<uint8_t>(bits >> numBits);
    }
  }
  *length = n;
  return true;
}

bool Base64_DecodeAlloc(const char *text, uint8_t **out, size_t *length) {
  size_t size = Base64_DecodeBound(text, strlen(text));
  *out = static_cast<uint8_t *>(malloc(size));
  if ((*out == nullptr && size != 0) || !Base64_DecodeInto(text, *out, size, length)) {
    free(*out);
    *out = nullptr;
    *length = 0;
    return false;
  }
  return true;
}

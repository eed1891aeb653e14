/* FastLZ block codec: greedy LZ77 with one hash probe per position, in the FastLZ block format. */
#include "nfclib/fastlz.h"

#include <cstring>

#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kMaxLiteralRun = 32;
constexpr size_t kMinMatch = 3;
constexpr size_t kLevel1MaxMatch = 264;  // code 7 plus one extra byte of 255, plus 2
constexpr size_t kLevel1MaxDistance = 8192;
constexpr size_t kLevel2NearMaxDistance = 8191;  // (31 << 8) + 255 + 1 is the far marker
constexpr size_t kLevel2FarBase = 8192;
constexpr size_t kLevel2MaxDistance = kLevel2FarBase + 65535;
constexpr size_t kLevel2FarMinMatch = 5;  // a far match costs at least 4 bytes
// No match starts or ends in the last bytes of a block: they go out as literals, as the reference
// encoder writes them. The reference decoder wants input beyond a far match's distance bytes and
// refuses a block whose last instruction is one.
constexpr size_t kTailLiterals = 12;
constexpr unsigned kHashLog = 14;
constexpr size_t kHashSize = size_t{1} << kHashLog;

uint32_t Hash3(const uint8_t *p) {
  uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16;
  return (v * 2654435761u) >> (32 - kHashLog);
}

/* The output cursor of the encoder: every write is checked against the limit. */
struct Output {
  uint8_t *base;
  size_t size;
  size_t pos;
  bool overflow;

  void Put(uint8_t byte) {
    if (pos >= size) {
      overflow = true;
      return;
    }
    base[pos++] = byte;
  }
};

void EmitLiterals(Output *out, const uint8_t *data, size_t count) {
  while (count > 0 && !out->overflow) {
    size_t run = count < kMaxLiteralRun ? count : kMaxLiteralRun;
    if (run + 1 > out->size - out->pos) {
      out->overflow = true;
      return;
    }
    out->base[out->pos++] = static_cast<uint8_t>(run - 1);
    memcpy(out->base + out->pos, data, run);
    out->pos += run;
    data += run;
    count -= run;
  }
}

/* One back-reference of `length` bytes (at least 3) starting `distance` bytes back. */
void EmitMatch(Output *out, int level, size_t length, size_t distance) {
  size_t lengthCode = length - 2;  // L; 7 means extra length bytes follow
  size_t extra = 0;
  if (lengthCode >= 7) {
    extra = lengthCode - 7;
    lengthCode = 7;
  }
  bool far = level == 2 && distance > kLevel2NearMaxDistance;
  size_t code = far ? (31u << 8) + 255 : distance - 1;
  out->Put(static_cast<uint8_t>(lengthCode << 5 | (code >> 8)));
  if (lengthCode == 7) {
    if (level == 2) {
      for (; extra >= 255; extra -= 255) {
        out->Put(255);
      }
    }
    out->Put(static_cast<uint8_t>(extra));
  }
  out->Put(static_cast<uint8_t>(code & 0xFF));
  if (far) {
    size_t farDistance = distance - kLevel2FarBase;
    out->Put(static_cast<uint8_t>(farDistance >> 8));
    out->Put(static_cast<uint8_t>(farDistance & 0xFF));
  }
}

}  // namespace

size_t FastLZ_Compress(int level, const void *in, size_t inSize, void *out, size_t outMax) {
  if ((level != 1 && level != 2) || in == nullptr || inSize == 0 || out == nullptr) {
    return 0;
  }
  const uint8_t *src = static_cast<const uint8_t *>(in);
  Output dst{static_cast<uint8_t *>(out), outMax, 0, false};
  const size_t maxDistance = level == 1 ? kLevel1MaxDistance : kLevel2MaxDistance;
  const size_t maxMatch = level == 1 ? kLevel1MaxMatch : SIZE_MAX;
  const size_t matchEnd = inSize > kTailLiterals ? inSize - kTailLiterals : 0;

  uint32_t table[kHashSize] = {};
  size_t anchor = 0;
  size_t ip = 1;  // the first instruction is always a literal: it carries the level
  while (ip + kMinMatch <= matchEnd && !dst.overflow) {
    uint32_t h = Hash3(src + ip);
    size_t ref = table[h];
    table[h] = static_cast<uint32_t>(ip);
    size_t distance = ip - ref;
    if (ref >= ip || distance > maxDistance || memcmp(src + ref, src + ip, kMinMatch) != 0) {
      ip++;
      continue;
    }
    size_t length = kMinMatch;
    while (ip + length < matchEnd && length < maxMatch && src[ref + length] == src[ip + length]) {
      length++;
    }
    if (level == 2 && distance > kLevel2NearMaxDistance && length < kLevel2FarMinMatch) {
      ip++;
      continue;
    }
    EmitLiterals(&dst, src + anchor, ip - anchor);
    EmitMatch(&dst, level, length, distance);
    ip += length;
    anchor = ip;
    // Seed the positions just before the next search so runs keep matching.
    if (ip + kMinMatch <= matchEnd && ip >= 2) {
      table[Hash3(src + ip - 1)] = static_cast<uint32_t>(ip - 1);
      table[Hash3(src + ip - 2)] = static_cast<uint32_t>(ip - 2);
    }
  }
  EmitLiterals(&dst, src + anchor, inSize - anchor);
  if (dst.overflow) {
    return 0;
  }
  dst.base[0] |= static_cast<uint8_t>((level - 1) << 5);
  return dst.pos;
}

size_t FastLZ_Decompress(const void *in, size_t inSize, void *out, size_t outMax) {
  if (in == nullptr || inSize == 0 || (out == nullptr && outMax > 0)) {
    return 0;
  }
  const uint8_t *src = static_cast<const uint8_t *>(in);
  uint8_t *dst = static_cast<uint8_t *>(out);
  int level = (src[0] >> 5) + 1;
  if (level != 1 && level != 2) {
    return 0;
  }
  size_t ip = 0;
  size_t op = 0;
  size_t control = src[ip++] & 31;
  for (;;) {
    if (control >= 32) {
      size_t length = (control >> 5) - 1;
      size_t high = (control & 31) << 8;
      if (length == 6) {
        uint8_t extra;
        do {
          if (ip >= inSize) {
            return 0;
          }
          extra = src[ip++];
          length += extra;
          if (length > outMax) {  // also keeps the sum from wrapping
            return 0;
          }
        } while (level == 2 && extra == 255);
      }
      if (ip >= inSize) {
        return 0;
      }
      uint8_t low = src[ip++];
      size_t distance = high + low + 1;
      if (level == 2 && low == 255 && high == (31u << 8)) {
        if (inSize - ip < 2) {
          return 0;
        }
        distance = (static_cast<size_t>(src[ip]) << 8 | src[ip + 1]) + kLevel2FarBase;
        ip += 2;
      }
      length += kMinMatch;
      if (distance > op || length > outMax - op) {
        return 0;
      }
      // Byte by byte: the match may overlap the bytes it produces.
      const uint8_t *ref = dst + op - distance;
      for (size_t i = 0; i < length; i++) {
        dst[op + i] = ref[i];
      }
      op += length;
    } else {
      size_t run = control + 1;
      if (run > inSize - ip || run > outMax - op) {
        return 0;
      }
      memcpy(dst + op, src + ip, run);
      ip += run;
      op += run;
    }
    if (ip >= inSize) {
      return op;
    }
    control = src[ip++];
  }
}

/* SHA-1: the compression function of FIPS 180-1 over 64-byte blocks. */
#include "misc/sha1.h"

#include <cstring>

#include "misc/util.h"
#include "win32/winCrtPoison.h"

namespace {

inline uint32_t Rol(uint32_t value, int bits) {
  return (value << bits) | (value >> (32 - bits));
}

inline uint32_t LoadBigEndian32(const uint8_t *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void StoreBigEndian32(uint8_t *p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 24);
  p[1] = static_cast<uint8_t>(value >> 16);
  p[2] = static_cast<uint8_t>(value >> 8);
  p[3] = static_cast<uint8_t>(value);
}

void Compress(uint32_t state[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int t = 0; t < 16; t++) {
    w[t] = LoadBigEndian32(block + 4 * t);
  }
  for (int t = 16; t < 80; t++) {
    w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (int t = 0; t < 80; t++) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDC;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6;
    }
    uint32_t temp = Rol(a, 5) + f + e + k + w[t];
    e = d;
    d = c;
    c = Rol(b, 30);
    b = a;
    a = temp;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
}

}  // namespace

void SHA1Ctx_Init(SHA1Ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xEFCDAB89;
  ctx->state[2] = 0x98BADCFE;
  ctx->state[3] = 0x10325476;
  ctx->state[4] = 0xC3D2E1F0;
  ctx->count[0] = 0;
  ctx->count[1] = 0;
}

void SHA1Ctx_Update(SHA1Ctx *ctx, const void *bytes, size_t count) {
  const auto *data = static_cast<const uint8_t *>(bytes);
  size_t used = (ctx->count[0] >> 3) & 63;
  uint64_t bits = (uint64_t{ctx->count[1]} << 32 | ctx->count[0]) + (uint64_t{count} << 3);
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);

  if (used != 0) {
    size_t take = 64 - used < count ? 64 - used : count;
    memcpy(ctx->buffer + used, data, take);
    data += take;
    count -= take;
    if (used + take < 64) {
      return;
    }
    Compress(ctx->state, ctx->buffer);
  }
  for (; count >= 64; data += 64, count -= 64) {
    Compress(ctx->state, data);
  }
  memcpy(ctx->buffer, data, count);
}

void SHA1Ctx_Final(uint8_t digest[SHA1_DIGEST_SIZE], SHA1Ctx *ctx) {
  uint8_t lengthBytes[8];
  StoreBigEndian32(lengthBytes, ctx->count[1]);
  StoreBigEndian32(lengthBytes + 4, ctx->count[0]);

  static const uint8_t kPadding[64] = {0x80};
  size_t used = (ctx->count[0] >> 3) & 63;
  SHA1Ctx_Update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  SHA1Ctx_Update(ctx, lengthBytes, sizeof lengthBytes);

  for (int i = 0; i < 5; i++) {
    StoreBigEndian32(digest + 4 * i, ctx->state[i]);
  }
  Util_Zero(ctx, sizeof *ctx);
}

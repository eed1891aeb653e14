/*
 * SHA-1 (FIPS 180-1) for identifiers and checksums; not for security decisions.
 *
 * A context belongs to one thread. Final leaves the context all zeros, so nothing of the message
 * stays in it; Init it again before reuse.
 */
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHA1_DIGEST_SIZE = 20;

struct SHA1Ctx {
  uint32_t state[5];
  uint32_t count[2]; /* message bits: low word, high word */
  uint8_t buffer[64];
};

void SHA1Ctx_Init(SHA1Ctx *ctx);
void SHA1Ctx_Update(SHA1Ctx *ctx, const void *bytes, size_t count);
void SHA1Ctx_Final(uint8_t digest[SHA1_DIGEST_SIZE], SHA1Ctx *ctx);

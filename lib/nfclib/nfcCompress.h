/*
 * Compression of NFC data: zlib, FastLZ and the system's own SkipZ.
 *
 * Senders size their output with NfcFssrvrCompressOutputMaxSize. For some small incompressible
 * inputs zlib and FastLZ need more than that bound; their compressors then stop at outMax and
 * return false ("does not fit"), and the sender sends that piece uncompressed. No compressor
 * allocates output space or writes past outMax; no decompressor reads past inSize or writes past
 * outMax, whatever the payload.
 *
 * SkipZ: a u64 little-endian uncompressed length, then records {u32 offset, u32 count, bytes} in
 * increasing offset order; what the records do not cover is zero. Exactly 8 bytes means all zeros;
 * exactly length + 8 bytes means the data follows raw. The compressor never produces a record form
 * of length + 8 bytes (it writes the raw form instead), so that the two forms cannot be confused.
 */
#pragma once

#include <cstdint>

enum NfcCompressionType : uint32_t {
  NFC_COMPRESSION_NONE = 0,
  NFC_COMPRESSION_ZLIB = 1,
  NFC_COMPRESSION_FASTLZ = 2,
  NFC_COMPRESSION_SKIPZ = 3,
};

/* SkipZ's length header. */
constexpr uint32_t NFC_SKIPZ_HEADER_SIZE = 8;

/*
 * Worst-case output size for `inSize` bytes; 0 for type 0 and unknown types. When the size does
 * not fit in 32 bits, logs, sets *overflow and returns 0 (otherwise *overflow is cleared).
 */
uint32_t NfcFssrvrCompressOutputMaxSize(uint32_t type, uint32_t inSize, bool *overflow);

/* Dispatch by type; unknown types (and type 0) log and fail. */
bool NfcFssrvrCompress(uint32_t type, const void *in, uint32_t inSize, void *out, uint32_t outMax,
                       uint32_t *outSize);
/*
 * `outSize` (may be NULL) receives the bytes produced; callers compare it with the length they
 * expect, as a zlib stream that ends early still succeeds.
 */
bool NfcFssrvrDecompress(uint32_t type, const void *in, uint32_t inSize, void *out, uint32_t outMax,
                         uint32_t *outSize);

bool NfcFssrvrCompressZlib(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                           uint32_t *outSize);
bool NfcFssrvrDecompressZlib(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                             uint32_t *outSize);
bool NfcFssrvrCompressFastLZ(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                             uint32_t *outSize);
bool NfcFssrvrDecompressFastLZ(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                               uint32_t *outSize);
bool NfcFssrvrCompressSkipZ(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                            uint32_t *outSize);
bool NfcFssrvrDecompressSkipZ(const void *in, uint32_t inSize, void *out, uint32_t outMax,
                              uint32_t *outSize);

/*
 * The FastLZ block codec, levels 1 and 2, written from the published block format.
 *
 * The first byte carries the level minus one in its top 3 bits. Level 1 reaches back at most
 * 8192 bytes with matches of up to 264 bytes; level 2 adds far matches (up to 73,727 bytes back)
 * and unbounded match lengths. Neither direction allocates: the encoder keeps its hash table on
 * the stack, and both check every read and write against the buffers they were given.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/*
 * Compresses `inSize` bytes at `level` (1 or 2) into at most `outMax` bytes. Returns the size
 * written, or 0 when the input is empty, the level is not 1 or 2, or the output does not fit.
 */
size_t FastLZ_Compress(int level, const void *in, size_t inSize, void *out, size_t outMax);

/*
 * Decompresses a block of either level into at most `outMax` bytes. Returns the size written, or
 * 0 for corrupt data (including an unknown level) or an output that is too small.
 */
size_t FastLZ_Decompress(const void *in, size_t inSize, void *out, size_t outMax);

/*
 * Hex escapes: chosen bytes written as an escape prefix and two upper-case hexadecimal digits,
 * and read back. Which bytes are escaped is the caller's table of 256 flags (non-zero: escape).
 * Decoding turns each escape character followed by two hexadecimal digits (either case) into that
 * byte and copies anything else, malformed escapes included, unchanged. Results are new
 * NUL-terminated blocks owned by the caller (freed with free()), NULL when memory runs out; the
 * optional out length excludes the NUL.
 */
#pragma once

#include <cstddef>
#include <cstdint>

char *HexEscape_EncodePrefixed(const char *prefix, const uint32_t flags[256], const void *bytes,
                               size_t count, size_t *length);
char *HexEscape_Encode(char escape, const uint32_t flags[256], const void *bytes, size_t count,
                       size_t *length);
/* The result may hold NUL bytes of decoded escapes; `*length` tells its real length. */
char *HexEscape_Decode(char escape, const void *bytes, size_t count, size_t *length);

/*
 * Base64 of RFC 4648 (A-Z, a-z, 0-9, '+', '/', '=' padding). Encodings are NUL-terminated.
 * Decoding skips blanks (tab, LF, VT, FF, CR, space), stops at '=' or the NUL without reading
 * further, drops leftover bits that make no byte, and fails on any other character or when the
 * output room runs out. Allocated results are owned by the caller (freed with free()).
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* (count + 2) / 3 * 4 + 1: the room of the encoding with its NUL. */
size_t Base64_EncodeBound(const void *bytes, size_t count);
/* False and a length of 0 when the encoding and its NUL do not fit in `size` bytes. */
bool Base64_EncodeInto(const void *bytes, size_t count, char *out, size_t size, size_t *length);
/* False and NULL when memory runs out. */
bool Base64_EncodeAlloc(const void *bytes, size_t count, char **out);

/* (length / 4) * 3, less one for each of the last two characters that is '=' (from 3 on). */
size_t Base64_DecodeBound(const char *text, size_t length);
bool Base64_DecodeInto(const char *text, uint8_t *out, size_t size, size_t *length);
/* Sizes the result by Base64_DecodeBound, so unpadded text that needs more fails. False with
 * NULL and 0 on failure. */
bool Base64_DecodeAlloc(const char *text, uint8_t **out, size_t *length);

/*
 * The printf engine: the one printf implementation of the system. UTF-8 throughout, UTF-16
 * ("%ls", "%S") arguments converted to UTF-8, Windows size prefixes ("%I64u", "%I32d", "%Iu";
 * "l" is 32 bits), positional arguments ("%2$s"), and a precision never splits a UTF-8 character.
 *
 * Integer arguments follow the sizes of 64-bit Windows: int32_t for "l", int64_t for "ll", "q",
 * "L", "j", "t", "I" and "I64", size_t for "z"; UTF-16 strings are const char16_t *.
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

/*
 * Formats into *out. Fixed mode (*out points at a buffer of `size` bytes): at most size - 1
 * bytes and a NUL are stored, the rest is counted and dropped. Allocate mode (*out is NULL): the
 * engine allocates the buffer and hands it over in *out (NULL on failure).
 * Returns the length of the whole text without the NUL, or -1 on failure.
 */
int32_t StrFmt_VFormat(char **out, size_t size, const char *format, va_list args);

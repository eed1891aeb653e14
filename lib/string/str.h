/*
 * Bounded strings: copy, append and format into fixed-size buffers, where a text either fits or
 * is cut at a UTF-8 character boundary (the Format functions) or stops the process (the OrPanic
 * functions), and formatted strings on the heap. `size` is always the size in bytes of the
 * destination buffer, including the room for the NUL. All formatting goes through the printf
 * engine (strfmt.h). Returned heap strings belong to the caller, who frees them with free().
 */
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

int32_t Str_FormatV(char *buf, size_t size, const char *format, va_list args);
int32_t Str_FormatTruncated(char *buf, size_t size, const char *format, ...);
int32_t Str_FormatOrPanic(char *buf, size_t size, const char *format, ...);

char *Str_CopyOrPanic(char *dest, const char *src, size_t size);
char *Str_AppendOrPanic(char *dest, const char *src, size_t size);
char *Str_AppendNOrPanic(char *dest, size_t size, const char *src, size_t n);

size_t Str_BoundedLen(const char *text, size_t n);
const char *Str_BoundedFind(const char *text, const char *needle, size_t n);

char *Str_AllocFormatV(size_t *length, const char *format, va_list args);
char *Str_AllocFormat(size_t *length, const char *format, ...);
char *Str_AllocFormatOrPanic(size_t *length, const char *format, ...);

/*
 * The one rule every cut of the system uses: of the text in buf[0..end), only the last character
 * is examined, and it is dropped when incomplete (its lead byte announces another length).
 * Str_Utf8BoundaryLength returns the kept length; Str_CutAtUtf8Boundary also writes the NUL there.
 */
size_t Str_Utf8BoundaryLength(const char *text, size_t end);
size_t Str_CutAtUtf8Boundary(char *buf, size_t end);

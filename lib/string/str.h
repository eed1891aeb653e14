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

/* ---- The printf engine one conversion at a time -------------------------------------------
 * For an engine that keeps its own arguments (the message-format engine): it parses its format
 * itself and hands over, in order, each literal piece and each conversion with its value. The
 * text is built on the heap, in the current locale, with the engine's layouts and conversions
 * (for "l" the value is 32 bits, as the engine reads it from a va_list). After a failed step the
 * caller only finishes. */

/* Argument sizes: "hh", "h", "l" (32 bits) and the 64-bit ones. */
enum : uint8_t { STRFMT_SIZE_NONE, STRFMT_SIZE_HH, STRFMT_SIZE_H, STRFMT_SIZE_L, STRFMT_SIZE_64 };

enum : unsigned {
  STRFMT_FLAG_LADJUST = 1,  // "-"
  STRFMT_FLAG_ALT = 2,      // "#"
  STRFMT_FLAG_ZEROPAD = 4,  // "0"
  STRFMT_FLAG_GROUP = 8,    // "'"
};

/* The layout of one conversion. */
struct StrFmtSpec {
  unsigned flags;
  char sign;  // '\0', '+' or ' '
  char ch;    // the conversion character
  uint8_t size;
  int width;
  int precision;  // -1: none
};

/* The value of one conversion: i for "c", "C" and integers below 64 bits, q for 64-bit integers,
 * p for strings, pointers and "n", d for floating point. */
union StrFmtArg {
  int32_t i;
  int64_t q;
  const void *p;
  double d;
};

struct StrFmtFormatter;

/* A formatter for a text from a format of formatLength bytes; NULL when memory runs out. */
StrFmtFormatter *Str_FormatterStart(size_t formatLength);
/* Appends literal text; false when the text would exceed INT32_MAX bytes or memory runs out. */
bool Str_FormatterLiteral(StrFmtFormatter *f, const char *text, size_t length);
/* Appends one conversion (a character that is no conversion prints itself); false on failure. */
bool Str_FormatterConvert(StrFmtFormatter *f, const StrFmtSpec &spec, const StrFmtArg &value);
/* Frees the formatter and returns the text (freed by the caller) with its length in *length
 * (when not NULL); NULL when !ok or a step failed. */
char *Str_FormatterFinish(StrFmtFormatter *f, bool ok, size_t *length);

/*
 * Unicode strings: the layer that keeps every text inside the system a NUL-terminated UTF-8
 * string on the heap. It turns text in any supported encoding into UTF-8, makes UTF-16 copies
 * for wide Windows calls, checks validity, measures, cuts, searches and compares by code points,
 * and names character encodings through a built-in registry.
 *
 * Invariants: text handed to these functions is valid UTF-8; invalid text reaching a conversion
 * or a code-point operation is a broken invariant and stops the process. Text from outside the
 * system is checked where it enters, with Unicode_CheckBuffer (or the Codeset_ functions, which
 * report failure). Returned texts and arrays are new heap blocks owned by the caller, released
 * with free(); NULL in gives NULL out unless said otherwise. No locks: the registry is constant,
 * and the caches are filled idempotently.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* An encoding number: a registry row's number, or one of the two special values. */
using UnicodeEncoding = int32_t;

constexpr UnicodeEncoding UNICODE_ENCODING_UTF8 = 0;
constexpr UnicodeEncoding UNICODE_ENCODING_UTF16LE = 1;
constexpr UnicodeEncoding UNICODE_ENCODING_UTF16BE = 2;
constexpr UnicodeEncoding UNICODE_ENCODING_UTF16 = 3;
constexpr UnicodeEncoding UNICODE_ENCODING_UTF32LE = 4;
constexpr UnicodeEncoding UNICODE_ENCODING_UTF32BE = 5;
constexpr UnicodeEncoding UNICODE_ENCODING_UTF32 = 6;
constexpr UnicodeEncoding UNICODE_ENCODING_US_ASCII = 7;
constexpr UnicodeEncoding UNICODE_ENCODING_ISO_8859_1 = 8;
/* The current Windows code page, resolved at each use. */
constexpr UnicodeEncoding UNICODE_ENCODING_DEFAULT = -1;
/* Unknown or not supported. */
constexpr UnicodeEncoding UNICODE_ENCODING_UNKNOWN = -2;

/* Code-point indices and lengths; a negative length means to the end. */
using UnicodeIndex = int64_t;

/* ---- Conversion and validity --------------------------------------------------------------
 * Byte lengths of -1 mean up to the encoding's terminator: a 16-bit zero for UTF-16, a 32-bit
 * zero for UTF-32, a zero byte otherwise. */

/* New UTF-8 text from the buffer; input that cannot be converted stops the process. */
char *Unicode_AllocWithLength(const void *buffer, ptrdiff_t lengthInBytes,
                              UnicodeEncoding encoding);
/* True when the buffer is valid in the encoding (NULL is valid). Never stops the process. */
bool Unicode_CheckBuffer(const void *buffer, ptrdiff_t lengthInBytes, UnicodeEncoding encoding);
/*
 * The text in the encoding, terminated in that encoding; the out length excludes the
 * terminator. NULL when the text cannot be represented. `length` is always -1.
 */
void *Unicode_EncodeAlloc(const char *text, UnicodeEncoding encoding, ptrdiff_t length,
                          size_t *outLengthInBytes);
/* A new UTF-16 copy ended by a 16-bit zero, for wide Windows calls. */
char16_t *Unicode_ToUtf16(const char *text);
/* True when Unicode_EncodeAlloc would succeed; NULL gives true. */
bool Unicode_CanEncode(const char *text, UnicodeEncoding encoding);
/*
 * Copies the text, converted, into `dest` of `destSize` bytes, always terminated and cut at a
 * character boundary for UTF-8 and UTF-16; true when all of it fitted.
 */
bool Unicode_CopyToBuffer(void *dest, const char *text, size_t destSize, size_t *outLengthInBytes,
                          UnicodeEncoding encoding);
/* New array of new UTF-8 texts; a count of -1 means the array ends with NULL (kept). */
char **Unicode_AllocArray(const void *const *buffers, ptrdiff_t count, UnicodeEncoding encoding);
char *Unicode_Duplicate(const char *text);
char16_t *Unicode_CopyWide(const char16_t *text);
/* New text formatted by the system's printf engine; NULL when formatting fails. */
char *Unicode_Format(const char *format, ...);

/* ---- Code points and comparison ----------------------------------------------------------- */

/* Number of code points, or -1 when the text does not decode. */
UnicodeIndex Unicode_CodePointCount(const char *text);
/* Index of the first (last) occurrence of the search range within the text range, or -1. */
UnicodeIndex Unicode_FindSubstrInRange(const char *text, UnicodeIndex start, UnicodeIndex length,
                                       const char *search, UnicodeIndex searchStart,
                                       UnicodeIndex searchLength);
UnicodeIndex Unicode_FindLastSubstrInRange(const char *text, UnicodeIndex start,
                                           UnicodeIndex length, const char *search,
                                           UnicodeIndex searchStart, UnicodeIndex searchLength);
/* New text of the code points [start, start + length). */
char *Unicode_Substr(const char *text, UnicodeIndex start, UnicodeIndex length);
/* -1, 0 or 1 in code-point order (case-folded when asked). */
int Unicode_CompareSpans(const char *textA, UnicodeIndex startA, UnicodeIndex lengthA,
                         const char *textB, UnicodeIndex startB, UnicodeIndex lengthB,
                         bool ignoreCase);
/* New text of all the arguments joined; the list ends with NULL. NULL when the first is NULL. */
char *Unicode_ConcatList(const char *first, ...);
/* New text: `text` with its code points [start, start + length) replaced by the source range. */
char *Unicode_SpliceRange(const char *text, UnicodeIndex start, UnicodeIndex length,
                          const char *source, UnicodeIndex sourceStart, UnicodeIndex sourceLength);
/* Simple case folding (Unicode 5.0) of a unit of the Basic Multilingual Plane. */
char16_t Unicode_SimpleFold(char16_t unit);

/* ---- Encoding registry -------------------------------------------------------------------- */

/* Registry row index of the name, or -1. */
int32_t UnicodeIANALookup(const char *name);
/* The row's encoding number, or UNICODE_ENCODING_UNKNOWN when unknown or not supported. */
UnicodeEncoding Unicode_LookupEncoding(const char *name);
/* Encoding number of the current Windows code page, or UNICODE_ENCODING_UNKNOWN. */
UnicodeEncoding Unicode_LocalEncoding();
/* The number itself, or for UNICODE_ENCODING_DEFAULT the current one. */
UnicodeEncoding Unicode_ResolveEncoding(UnicodeEncoding encoding);
bool Unicode_EncodingInRange(UnicodeEncoding encoding);
/* Preferred name of the encoding (UNICODE_ENCODING_DEFAULT: the current one); an unknown number
 * stops the process. */
const char *Unicode_EncodingEnumToName(UnicodeEncoding encoding);

/*
 * Code-set conversion: converts byte buffers between encodings named by text ("UTF-8",
 * "UTF-16LE", "windows-1252", ...) and appends the result to a GrowBuf. UTF-8, UTF-16, US-ASCII
 * and ISO-8859-1 are converted here; the current Windows code page through MultiByteToWideChar
 * and WideCharToMultiByte. No other converter is used: any other pair of encodings is refused.
 *
 * Failures are reported by false and never logged or turned into process stops, so these are
 * the functions that check text arriving from outside the system. New buffers belong to the
 * caller (free()) and end with zero bytes that the out lengths do not count: 4 from
 * Codeset_Convert, 2 from the direct conversions (one 16-bit zero for UTF-16 results).
 */
#pragma once

#include <cstddef>
#include <cstdint>

struct GrowBuf;

/* What a conversion between UTF-8 and US-ASCII does with a character it cannot convert; every
 * other conversion is strict. */
enum CodesetPolicy : int32_t {
  CODESET_POLICY_STRICT = 0,      // the conversion fails
  CODESET_POLICY_SUBSTITUTE = 1,  // 0x1A into US-ASCII, U+FFFD into UTF-8
  CODESET_POLICY_SKIP = 2,        // the character is dropped
};

/* Appends the converted bytes (no terminator); a NULL buffer or a length of 0 succeeds. On
 * failure `out` may hold part of the output after its former content. */
bool Codeset_ConvertToBuf(const char *fromName, const void *buffer, size_t length,
                          const char *toName, CodesetPolicy policy, GrowBuf *out);
/* A new buffer of the converted bytes followed by 4 zero bytes. */
bool Codeset_Convert(const char *fromName, const void *buffer, size_t length, const char *toName,
                     CodesetPolicy policy, char **out, size_t *outLength);
/* True when the buffer converts strictly to UTF-8; a length above 0x7FFFFFFF stops the process. */
bool Codeset_IsValidIn(const void *buffer, size_t length, const char *name);

/* The direct conversions; lengths are in bytes. */
bool Codeset_Utf8ToWide(const void *utf8, size_t length, char16_t **out, size_t *outLength);
bool Codeset_WideToUtf8(const void *utf16, size_t length, char **out, size_t *outLength);
bool Codeset_Utf8ToLocal(const void *utf8, size_t length, char **out, size_t *outLength);
bool Codeset_WideToLocal(const void *utf16, size_t length, char **out, size_t *outLength);

/* "windows-%u" of the ANSI code page, formatted once. */
const char *Codeset_CurrentCodeSetName();

/*
 * Length (1 to 4) of the UTF-8 character at `p`, or 0 when invalid. This decoder lets encoded
 * surrogates and values up to 0x13FFFF pass; the conversions reject them.
 */
int Codeset_DecodeUtf8Char(const char *p, const char *end, char32_t *codePoint);
/* Number of code points of the zero-terminated text, or -1 when it does not decode. */
int64_t Codeset_Utf8CodePointCount(const char *text);
/* A new zero-terminated array of code points; false (out NULL) when the text does not decode.
 * NULL gives NULL and true. */
bool Codeset_Utf8ToUtf32(const char *text, char32_t **out);
/* A new UTF-8 text; false (out NULL) when a value is 0x110000 or above. NULL gives NULL and
 * true. */
bool Codeset_Utf32ToUtf8(const char32_t *codePoints, char **out);

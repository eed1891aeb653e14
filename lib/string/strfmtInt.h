/*
 * Private to the string library: the output and conversion pieces of the printf engine, shared
 * with the message-format engine.
 *
 * Output is gathered as a list of pieces (pointer, length) and copied into the destination by
 * StrFmtFlushPending when eight have gathered and at the end. A piece is only a pointer, so the
 * text it points at must stay valid until the next flush: a conversion that writes into a scratch
 * buffer flushes before the buffer is reused or freed.
 *
 * `total` counts every byte of the text, stored or not; it never exceeds INT32_MAX (a text that
 * would is a failure). Fixed mode stores at most size - 1 bytes; allocate mode grows `buf` to the
 * smallest multiple of its current size that holds the text and its NUL.
 *
 * A formatter (output, locale, scratch buffers) runs the engine's field layout and conversions one
 * conversion at a time on values its caller supplies: the engine feeds it from a va_list, the
 * message-format engine from its captured argument arrays.
 */
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>

#include "string/str.h"

enum : int {
  STRFMT_MAX_PIECES = 8,
  /* Digits of one floating-point conversion, with the NUL. */
  STRFMT_DIGIT_BUF_SIZE = 349,
  /* Room for any 64-bit number in any base, with group separators. */
  STRFMT_NUMBER_BUF_SIZE = 64,
  /* Room for "e-1234". */
  STRFMT_EXPONENT_BUF_SIZE = 8,
};

struct StrFmtPiece {
  const char *text;
  size_t length;
};

struct StrFmtOutput {
  char *buf;
  size_t size;
  size_t stored;
  bool allocate;
  int64_t total;
  size_t pending;
  int numPieces;
  StrFmtPiece pieces[STRFMT_MAX_PIECES];
};

/*
 * Fixed mode on the caller's buffer, or allocate mode when buf is NULL: the first buffer holds
 * formatLength + 1 bytes, rounded up to a multiple of 64 when that is more than 1. False when it
 * cannot be allocated.
 */
bool StrFmtOutputStart(StrFmtOutput *out, char *buf, size_t size, size_t formatLength);

/*
 * Stores what is pending and the NUL. Allocate mode hands the buffer to *result on success and
 * frees it on failure (*result = NULL). Returns the text length, or -1 when !ok or a flush fails.
 */
int32_t StrFmtOutputFinish(StrFmtOutput *out, bool ok, char **result);

/* Copies the gathered pieces into the output and empties the list. 0, or -1 when growing fails. */
int StrFmtFlushPending(StrFmtOutput *out);

/* True when fixed mode has stored all it can: further text is only counted. */
inline bool StrFmtOutputFull(const StrFmtOutput *out) {
  return !out->allocate && out->stored + out->pending + 1 >= out->size;
}

/* Adds a piece. 0, or -1 when the text would exceed INT32_MAX bytes or a flush fails. */
inline int StrFmtPrint(StrFmtOutput *out, const char *text, size_t length) {
  if (length > static_cast<uint64_t>(INT32_MAX - out->total)) {
    return -1;
  }
  out->total += static_cast<int64_t>(length);
  if (length == 0 || StrFmtOutputFull(out)) {
    return 0;
  }
  out->pieces[out->numPieces++] = {text, length};
  out->pending += length;
  return out->numPieces == STRFMT_MAX_PIECES ? StrFmtFlushPending(out) : 0;
}

/* Adds `count` blanks or zeros from the constant runs (nothing when count <= 0). As StrFmtPrint. */
int StrFmtPad(StrFmtOutput *out, int64_t count, bool zeros);

/*
 * Converts `value` backwards into the bytes before `end` and returns the first byte. Base 8, 10
 * or 16; `digits` is the table for base 16; `octalZero` makes an octal text start with '0'; with
 * `group`, decimal digits are grouped by `grouping` (the locale's group sizes, 127 or NUL
 * meaning no further groups) with `separator`. Values that fit in 32 bits take the 32-bit path.
 */
char *StrFmtUlongToText(uint64_t value, char *end, int base, bool octalZero, const char *digits,
                        bool group, char separator, const char *grouping);
char *StrFmtUintToText(uint32_t value, char *end, int base, bool octalZero, const char *digits,
                       bool group, char separator, const char *grouping);

/*
 * UTF-16 text to a new UTF-8 string (freed by the caller with free()). Surrogate pairs give four
 * bytes, an unpaired surrogate the three bytes of its own value, a high surrogate that ends the
 * text is dropped. With limit >= 0 at most `limit` bytes of whole characters are kept. NULL when
 * memory runs out; *length gets the byte length.
 */
char *StrFmtWideToUtf8(const char16_t *text, int32_t limit, size_t *length);

/* Writes the exponent suffix (letter, sign, at least two digits) and returns its length. */
int StrFmtExponent(char *out, int exponent, char letter);

/*
 * The digits of `value` into `digits` (STRFMT_DIGIT_BUF_SIZE bytes): style 'e' gives `count`
 * significant digits, style 'f' gives `count` digits after the point (none when the value rounds
 * to zero). *decimalPos is the position of the point relative to the digits (9999 for infinity
 * and NaN, whose digits are "inf" or "nan"); *negative is non-zero for a negative value.
 * 0, or -1 when the digits do not fit.
 */
int StrFmtFloatDigits(double value, char style, int count, char *digits, int *decimalPos,
                      int *negative);

/* ---- One conversion at a time (the layout and value types are in str.h) ------------------- */

struct StrFmtLocale {
  const char *decimalPoint;
  size_t decimalPointLength;
  const char *thousandsSep;  // the first character is the separator
  const char *grouping;
};

struct StrFmtFormatter {
  StrFmtOutput out;
  StrFmtLocale locale;
  char *floatDigits;  // allocated at the first floating-point conversion
  char number[STRFMT_NUMBER_BUF_SIZE];
  char exponent[STRFMT_EXPONENT_BUF_SIZE];
};

/* The locale's decimal point and grouping, read on every call. */
StrFmtLocale StrFmtCurrentLocale();
/* StrFmtOutputStart with the formatter's own state; false when the buffer cannot be allocated. */
bool StrFmtFormatterStart(StrFmtFormatter *f, const StrFmtLocale &locale, char *buf, size_t size,
                          size_t formatLength);
/* StrFmtOutputFinish, and frees the scratch buffers. */
int32_t StrFmtFormatterFinish(StrFmtFormatter *f, bool ok, char **result);
/*
 * Formats one conversion (field layout, number, string, character, floating point; a character
 * that is no conversion prints itself) and flushes when its pieces point into scratch buffers.
 * Literal text around it goes through StrFmtPrint. 0, or -1 on failure.
 */
int StrFmtConvert(StrFmtFormatter *f, const StrFmtSpec &spec, const StrFmtArg &value);

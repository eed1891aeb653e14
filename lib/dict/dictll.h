/*
 * The line layer of the dictionary file form: a UTF-8 byte-order mark at the start of a file, and
 * lines split into a name and a value.
 *
 * An entry line is: optional blanks (space, tab), a name (bytes other than NUL, blanks, '#' and
 * '='), optional blanks, '=', optional blanks, a value, optional blanks, then the end of the line
 * or a '#' comment. The value is quoted ('"', bytes other than '"' and NUL, '"') or bare (bytes
 * other than NUL, blanks and '#'); in both, '|' and two hexadecimal digits stand for that byte.
 * Returned texts are new heap blocks owned by the caller. No state.
 */
#pragma once

#include <cstddef>
#include <cstdio>

enum : int {
  DICTLL_ERROR = 0,  // errno (Windows numbers) says why
  DICTLL_EOF = 1,
  DICTLL_LINE = 2,
};

/* Consumes a UTF-8 byte-order mark and returns true; otherwise goes back to the start. */
bool DictLL_ReadUTF8BOM(FILE *stream);
/* Splits an entry line into its name and its decoded value; false (and nothing allocated) for
 * any other line. */
bool DictLL_UnmarshalLine(const char *line, size_t length, char **name, char **value);
/* Reads one line (ended by LF or CR, no length limit) into *line and, for an entry line, its name
 * and value (else both NULL). */
int DictLL_ReadLine(FILE *stream, char **line, char **name, char **value);

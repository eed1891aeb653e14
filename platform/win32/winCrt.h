/*
 * The few functions of Microsoft's C runtime whose results the system depends on, with Windows'
 * semantics and names of their own (glibc's functions of the same purpose differ: a 64-bit long,
 * other errno numbers, 32-bit wchar_t). winCrtPoison.h makes the glibc names unusable in the
 * system's sources.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Windows errno numbers. */
enum : int {
  WINCRT_EPERM = 1,
  WINCRT_ENOENT = 2,
  WINCRT_EIO = 5,
  WINCRT_E2BIG = 7,
  WINCRT_ENOMEM = 12,
  WINCRT_EACCES = 13,
  WINCRT_EEXIST = 17,
  WINCRT_EINVAL = 22,
  WINCRT_ENOSPC = 28,
  WINCRT_ERANGE = 34,
  WINCRT_EDEADLK = 36,
  WINCRT_ENAMETOOLONG = 38,
  WINCRT_ENOLCK = 39,
  WINCRT_ENOSYS = 40,
  WINCRT_ENOTEMPTY = 41,
  WINCRT_EILSEQ = 42,
};

/* The C runtime's errno of the calling thread (Windows numbers). */
int *WinCrt_errno();
/* The Windows number of a host errno value (EIO for one Windows does not have). */
int WinCrt_ErrnoFromHost(int hostErrno);

/*
 * _ecvt_s: the first `count` significant decimal digits of `value`, rounded (exact digits, ties to
 * even), NUL-terminated in `buffer`; `*decimalPos` is the position of the decimal point relative
 * to the digits (0 for zero, whose digits are all '0') and `*sign` is non-zero when the sign bit is
 * set. Fails with EINVAL (and an empty buffer) when the buffer cannot hold the digits and the NUL.
 * Infinity and NaN give the digits "inf" or "nan" (sign set for negative infinity) and the decimal
 * position 9999. Returns 0 or the errno value, which is also stored in WinCrt_errno().
 */
int WinCrt_ecvt_s(char *buffer, size_t size, double value, int count, int *decimalPos, int *sign);

/*
 * _fcvt_s: as WinCrt_ecvt_s, but `count` digits after the decimal point, without leading zeros.
 * A value that rounds to zero gives no digits and the decimal position of the value itself
 * (0.0001 to 2 places: "" and -3); zero itself gives `count` zeros and the position 0.
 */
int WinCrt_fcvt_s(char *buffer, size_t size, double value, int count, int *decimalPos, int *sign);

/*
 * wcrtomb on a 16-bit unit in the runtime's default "C" locale: a unit below 256 becomes that
 * byte; any other fails with EILSEQ and returns (size_t)-1. The state is ignored (the "C" locale
 * has no shift states).
 */
size_t WinCrt_wcrtomb(char *out, char16_t unit, void *state);

/* The "C" locale's numeric settings, which the Windows runtime keeps unless a program changes them.
 */
struct WinCrt_lconv {
  const char *decimal_point;
  const char *thousands_sep;
  const char *grouping;
};
const WinCrt_lconv *WinCrt_localeconv();

/* tolower of the "C" locale, which the Windows runtime keeps: only 'A' to 'Z' change. */
int WinCrt_tolower(int c);
/* _stricmp in the "C" locale: compares the bytes as unsigned after lowering 'A' to 'Z'; the
 * result is negative, zero or positive. */
int WinCrt_stricmp(const char *a, const char *b);
/* _strnicmp: as WinCrt_stricmp over at most `count` bytes. */
int WinCrt_strnicmp(const char *a, const char *b, size_t count);

/* ---- number parsing ----------------------------------------------------------------------- */

/*
 * strtol, strtoul and _strtoui64 of the Windows runtime: a 32-bit long. Leading white space, an
 * optional '+' or '-', then digits of `base` (0 means "0x" for hex, a leading "0" for octal, else
 * decimal; 16 also skips "0x"). The unsigned forms accept '-' and negate the value in their own
 * width ("-1" is the largest value). A value out of range sets errno to ERANGE and gives the
 * limit (LONG_MAX or LONG_MIN, ULONG_MAX, _UI64_MAX). Without any digit the result is 0 and *end
 * is the text itself; a base other than 0 or 2 to 36 sets EINVAL. errno is never cleared.
 */
int32_t WinCrt_strtol(const char *text, char **end, int base);
uint32_t WinCrt_strtoul(const char *text, char **end, int base);
uint64_t WinCrt_strtoull(const char *text, char **end, int base);

/* strerror of the Windows runtime: its English text for a Windows errno number, "Unknown error"
 * for any other. */
const char *WinCrt_strerror(int errorNumber);

/*
 * strtod of the Windows runtime in its "C" locale ('.' as the decimal point, whatever the host
 * locale): leading white space, an optional sign, a decimal or "0x" hexadecimal number, "inf",
 * "infinity" or "nan" in any case. A result that overflows sets ERANGE and gives HUGE_VAL with the
 * sign; one that underflows sets ERANGE. Without a number the result is 0 and *end is the text.
 */
double WinCrt_strtod(const char *text, char **end);

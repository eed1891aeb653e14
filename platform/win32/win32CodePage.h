/*
 * Windows code pages: the ANSI code page and the conversions between it (or UTF-8) and UTF-16.
 *
 * GetACP is 1252 unless the state file "codepage" names another number. Conversions know
 * CP_UTF8 and 1252 (with Windows' own table, the five undefined bytes 0x81, 0x8D, 0x8F, 0x90 and
 * 0x9D standing for U+0081 and so on); CP_ACP is whichever of them GetACP names. Any other code
 * page fails with ERROR_INVALID_PARAMETER. Never the host's locale.
 *
 * Results follow Windows: a length of -1 includes the terminator in the count, an output size of
 * 0 asks for the size, a too small output fails with ERROR_INSUFFICIENT_BUFFER.
 */
#pragma once

#include "win32/win32.h"

using UINT = uint32_t;

constexpr UINT CP_ACP = 0;
constexpr UINT CP_UTF8 = 65001;

constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;
constexpr DWORD WC_NO_BEST_FIT_CHARS = 0x00000400;

UINT GetACP();

/* Invalid UTF-8 becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under
 * MB_ERR_INVALID_CHARS. Every byte of 1252 converts. */
int MultiByteToWideChar(UINT codePage, DWORD flags, const char *multiByte, int multiByteLength,
                        char16_t *wide, int wideLength);
/*
 * A unit without an exact mapping in 1252 (lone surrogates included) becomes the default
 * character ('?' unless given) and sets *usedDefaultChar. For CP_UTF8 a lone surrogate becomes
 * U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION under WC_ERR_INVALID_CHARS; the default
 * character arguments must be NULL there.
 */
int WideCharToMultiByte(UINT codePage, DWORD flags, const char16_t *wide, int wideLength,
                        char *multiByte, int multiByteLength, const char *defaultChar,
                        BOOL *usedDefaultChar);

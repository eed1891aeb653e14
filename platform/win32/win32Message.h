/*
 * System message texts of the Win32 stand-in: FormatMessageW with the en-US texts Windows gives
 * for the error codes the stand-ins report (each ends in "\r\n", as Windows' do).
 *
 * Only FORMAT_MESSAGE_FROM_SYSTEM is served. A code without a text fails with
 * ERROR_MR_MID_NOT_FOUND; a language other than neutral (0), user default (0x400) or en-US
 * (1033) fails with ERROR_RESOURCE_LANG_NOT_FOUND. With FORMAT_MESSAGE_ALLOCATE_BUFFER the
 * buffer argument receives a LocalAlloc block.
 */
#pragma once

#include "win32/win32.h"

#include <cstdarg>

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;

constexpr DWORD LANG_NEUTRAL = 0x0000;
constexpr DWORD LANG_USER_DEFAULT = 0x0400;
constexpr DWORD LANG_EN_US = 0x0409;

/* The length in units without the NUL, 0 on failure. */
DWORD FormatMessageW(DWORD flags, const void *source, DWORD messageId, DWORD languageId,
                     char16_t *buffer, DWORD size, va_list *arguments);

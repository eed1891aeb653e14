/*
 * Message boxes and debugger output of the Win32 stand-in. Nobody watches a debugger or clicks a
 * box here: the text is appended to the state files "debugoutput" and "messagebox" (when there
 * is a state directory) so that tests can read what was shown, and every box answers IDOK.
 */
#pragma once

#include "win32/win32.h"
#include "win32/win32Environment.h"

constexpr int IDOK = 1;
constexpr DWORD MB_OK = 0x0;

void OutputDebugStringA(const char *text);
/* Appends "CAPTION: TEXT\n" (UTF-8) and returns IDOK. */
int MessageBoxW(HWND owner, const char16_t *text, const char16_t *caption, DWORD type);

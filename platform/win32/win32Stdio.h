/*
 * The C runtime's stream open by wide Windows path. A mode without "b" opens in Windows text
 * mode: CR LF reads as LF, a Ctrl-Z ends what can be read, LF writes as CR LF; "t" is accepted.
 * Failures set the runtime's errno (Windows numbers) and the thread's last error.
 */
#pragma once

#include <cstdio>

FILE *_wfopen(const char16_t *fileName, const char16_t *mode);

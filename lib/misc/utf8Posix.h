/*
 * POSIX-style functions of the Windows C runtime by UTF-8 name.
 *
 * Utf8Posix_Getenv keeps a process-wide cache (a lock-free hash table, created on first use,
 * whose entries are never removed) holding each variable's current and previous value, so the
 * text it returns stays valid until the variable has changed twice more. The caller never frees
 * it.
 *
 * The path functions take UTF-8 Windows paths: one of MAX_PATH (260) or more UTF-16 units that
 * does not begin with "\\?\" fails before any call with errno ENAMETOOLONG (38) and the last
 * error ERROR_FILENAME_EXCED_RANGE (206). Otherwise errno and the last error are the runtime's.
 */
#pragma once

#include <cstdio>

#include "win32/winCrtFile.h"

/* The variable's value through the wide environment, or NULL when it is not set. */
const char *Utf8Posix_Getenv(const char *name);
/* Sets the C runtime's errno to ENOSYS (40) and returns -1. */
int Utf8Posix_NotSupported();

/* _wopen: a runtime descriptor or -1; the permission argument is read only with WINCRT_O_CREAT. */
int Utf8Posix_Open(const char *pathName, int flags, ...);
/* _wfopen (Windows text mode unless the mode holds "b"), or NULL. */
FILE *Utf8Posix_Fopen(const char *pathName, const char *mode);
/* _wstat64: 0 or -1. */
int Utf8Posix_Stat(const char *pathName, WinCrt_stat64 *statBuf);
/* Utf8Posix_Stat: links are not told apart. */
int Utf8Posix_Lstat(const char *pathName, WinCrt_stat64 *statBuf);
/* _wunlink: 0 or -1. */
int Utf8Posix_Unlink(const char *pathName);

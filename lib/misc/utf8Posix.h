/*
 * POSIX-style functions of the Windows C runtime by UTF-8 name.
 *
 * Utf8Posix_Getenv keeps a process-wide cache (a lock-free hash table, created on first use,
 * whose entries are never removed) holding each variable's current and previous value, so the
 * text it returns stays valid until the variable has changed twice more. The caller never frees
 * it.
 */
#pragma once

#include <cstdio>

/* The variable's value through the wide environment, or NULL when it is not set. */
const char *Utf8Posix_Getenv(const char *name);
/* Sets the C runtime's errno to ENOSYS (40) and returns -1. */
int Utf8Posix_NotSupported();
/* fopen by UTF-8 Windows path through the wide function; a mode without "b" is text mode. A path
 * of 260 or more UTF-16 units without "\\?\" fails with errno 38 and last error 206. */
FILE *Utf8Posix_Fopen(const char *path, const char *mode);

/*
 * Path-level file operations by UTF-8 Windows path. Results are booleans or standard errno
 * values (Windows numbers); the thread's last error is left at the Windows error behind a
 * failure. Separators are "\" and "/" alike.
 */
#pragma once

#include <cstdint>

/* The directory without its trailing separators (one character of it stays), "\" and the name
 * without its leading separators; a new string. */
char *File_JoinPath(const char *dirName, const char *baseName);
/* Creates the directory; true on success. */
bool File_MakeDir(const char *path);
/* As File_MakeDir, and true also when the directory already exists. */
bool File_MakeDirIfAbsent(const char *path);

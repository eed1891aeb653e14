/*
 * Windows paths at the stand-in's border: the one place where a Windows path of the system
 * becomes a path of this machine, and back.
 *
 * Each drive letter (and each UNC share a test maps) has a root on this machine, from the state
 * file "drives" (lines "D: /some/dir" or "\\server\share /some/dir"); "C:" is "/" unless the state
 * says otherwise. "\" becomes "/". A component missing in its exact case resolves to the single
 * entry that equals it ignoring case, or to the long name an 8.3 alias of the state file
 * "shortnames" (lines "<long Windows path><TAB><SHORT NAME>") stands for. Returned paths take
 * the longest matching root.
 */
#pragma once

#include "win32/win32.h"

#include <string>

constexpr DWORD MAX_PATH = 260;

/*
 * Lexical, as on Windows: "/" is "\", runs of separators collapse, "." and ".." are resolved, a
 * segment's single trailing dot and the last segment's trailing dots and blanks are dropped; a
 * relative path starts from the current directory (of its drive), "\\?\" paths pass unchanged.
 * Returns the length without the NUL, or the size needed with the NUL when the buffer is too
 * small; `filePart` points at the last component (NULL when the path ends in a separator).
 */
DWORD GetFullPathNameW(const char16_t *fileName, DWORD bufferLength, char16_t *buffer,
                       char16_t **filePart);

/*
 * The path of this machine for a Windows path, for the few callers that hand a path to a library
 * that opens it itself. False with the last error set (ERROR_PATH_NOT_FOUND for an unmapped
 * drive, ERROR_BAD_NETPATH for an unmapped share, ERROR_FILENAME_EXCED_RANGE for a path of
 * MAX_PATH or more units without "\\?\").
 */
bool StandIn_HostPath(const char16_t *windowsPath, std::string *hostPath);

/* The Windows form of a path of this machine. */
std::u16string StandIn_WindowsPath(const std::string &hostPath);

/*
 * The 8.3 form of an existing path: each component for which the state file "shortnames" has
 * an alias (matched by its long path ignoring case) is replaced by it, every other component
 * stays long. Sizes as GetFullPathNameW; a missing path fails with ERROR_FILE_NOT_FOUND or
 * ERROR_PATH_NOT_FOUND.
 */
DWORD GetShortPathNameW(const char16_t *longPath, char16_t *shortPath, DWORD size);

/*
 * shlwapi's PathCanonicalizeW: `path` with its "." and ".." components removed (a ".." takes the
 * component before it, never the root "X:\" or "\") into `out` of MAX_PATH units. FALSE when the
 * result does not fit.
 */
BOOL PathCanonicalizeW(char16_t *out, const char16_t *path);

/*
 * What the file library's own sources share: the bounded retry of file operations, the random
 * sleep behind it, and the mapping of Windows errors to errno values.
 *
 * The retry budget counts only milliseconds slept; a budget of 0 means one attempt. The process's
 * one random generator is guarded by the singleton lock "fileSimpleRandomLock".
 */
#pragma once

#include <cstdint>

#include "win32/win32.h"

/* The standard errno value of a Windows error; the thread's last error becomes that error. */
int FileMapErrorToErrno(const char *functionName, DWORD status);

/* The next number of the process's random generator (seeded with the process id). */
uint32_t FileSimpleRandom();
/* Sleeps a random whole number of milliseconds in [msecMin, msecMax) and returns it. */
uint32_t FileSleepRandom(uint32_t msecMin, uint32_t msecMax);

/*
 * Makes the Windows call `attempt` (returning its error, 0 on success) until it succeeds, fails
 * with an error other than a sharing violation or access denied, or the time slept reaches
 * `budgetMs`; returns the last error and leaves the time slept in `sleptMs`.
 */
template <class Attempt>
DWORD FileRetry(uint32_t budgetMs, uint32_t *sleptMs, Attempt attempt) {
  uint32_t slept = 0;
  for (;;) {
    DWORD error = attempt();
    if (slept >= budgetMs || (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED)) {
      *sleptMs = slept;
      return error;
    }
    slept += FileSleepRandom(10, 100);
  }
}

/* Logs a final error of a retrying operation: "Retry time expired" when the budget ran out, else
 * "Non-retriable error encountered"; `path2` (or NULL) is the second path of a rename. */
void FileRetryLog(const char *functionName, uint32_t budgetMs, uint32_t sleptMs, const char *path,
                  const char *path2, DWORD error);

/* Whether a UTF-8 path is too long for Windows: MAX_PATH or more UTF-16 units without "\\?\". */
bool FilePathTooLong(const char *path);

struct FileStatData;
struct WIN32_FIND_DATAW;

/* The retrying primitives: each returns an errno value (14 for a NULL path, without calling
 * Windows) and leaves the Windows error as the thread's last error. */
int FileAttributesRetry(const char *pathName, uint32_t msecMaxWaitTime, FileStatData *fileData);
int FileDeletionRetry(const char *pathName, bool handleRO, uint32_t msecMaxWaitTime);
int FileCreateDirectoryRetry(const char *pathName, int mode, uint32_t msecMaxWaitTime);
int FileRemoveDirectoryRetry(const char *pathName, uint32_t msecMaxWaitTime);
/* FindFirstFileW of the pattern without trailing separators: the search handle (or
 * INVALID_HANDLE_VALUE) and the Windows error in `error`. */
HANDLE FileBeginSearch(const char *pattern, uint32_t msecMaxWaitTime, WIN32_FIND_DATAW *findData,
                       DWORD *error);
/* The directory's entries (see File_EnumerateDir) under a retry budget. */
int FileListDirectoryRetry(const char *dirName, uint32_t msecMaxWaitTime, char ***ids);

/*
 * Processes of the Win32 stand-in, from /proc. A process is known by its id and its creation time
 * (boot time plus the start tick of /proc/<pid>/stat), which every process of the machine reads
 * alike; a process that has ended (a zombie, reaped, or an id now held by a later process) counts
 * as ended.
 */
#pragma once

#include "win32/win32.h"

constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;

/* Fails with ERROR_INVALID_PARAMETER for a process that does not exist or has ended. */
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);
/* STILL_ACTIVE while the process runs, else its exit status (0 once it has been reaped). */
BOOL GetExitCodeProcess(HANDLE process, DWORD *exitCode);
/* Creation time (FILETIME of the start), exit time (zero while it runs), kernel and user time.
 * Takes GetCurrentProcess()'s pseudo-handle too. */
BOOL GetProcessTimes(HANDLE process, FILETIME *creationTime, FILETIME *exitTime,
                     FILETIME *kernelTime, FILETIME *userTime);

constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD th32ProcessID;
  DWORD th32ParentProcessID;
  WCHAR szExeFile[260];
};

/* A snapshot of the running processes; only TH32CS_SNAPPROCESS is served. */
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
/* The first and the next entry; ERROR_NO_MORE_FILES after the last, ERROR_BAD_LENGTH when
 * dwSize is not the entry's size. */
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W *entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W *entry);

/*
 * Windows utilities with decisions of their own: robust long paths, the safe-directory rules,
 * locking and dismounting the volumes of a physical disk, overlapped transfers with a time-out,
 * the process-wide singleton critical section, the per-user application-data folder, the 8.3
 * form of a path, the module of an address and the functions of loaded system DLLs.
 *
 * Paths are UTF-8; results are new strings the caller frees. A safe directory is one whose DACL
 * is protected and holds exactly two explicit entries that grant the local Administrators group
 * and the current user, and whose owner is one of the two. A dismount handle belongs to one
 * caller and keeps its volumes locked until W32Util_CloseDismountHandle.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "win32/win32.h"
#include "win32/win32Loader.h"
#include "win32/win32Security.h"
#include "win32/win32Sync.h"

struct W32UtilDismountHandle;

/* The full path with its existing components in the long form and case stored on disk; NULL
 * for a path that is not a full one (for example "c:foo") or cannot be formed. */
char *W32Util_RobustGetLongPath(const char *path);
/* The per-user application-data folder (created when missing) and "\Orbalt", which is created
 * too (failure ignored); NULL when the folder is not available. */
char *W32Util_GetAppDataPath();

/* A new SID (freed with free()) of the thread's token user, else the process's. */
bool W32Util_GetCurrentUserSid(PSID *sid);
/* A new SID (freed with FreeSid) of the local Administrators group. */
bool W32Util_GetLocalAdminGroupSid(PSID *sid);
bool W32Util_IsDirectorySafe(const char *path);
/* Creates the directory with a protected DACL granting only Administrators and the current
 * user, owned by the current user. */
bool W32Util_MakeSafeDirectory(const char *path);

/*
 * Locks and dismounts every volume with an extent on the drive, or (size not 0) only those with
 * an extent on the drive that overlaps [offset, offset + size). True with a handle that keeps
 * them locked; on failure nothing stays locked.
 */
bool W32Util_DismountVolumes(uint16_t drive, uint64_t offset, uint64_t size,
                             W32UtilDismountHandle **handle);
/* Unlocks and closes every volume of the handle and frees it; false when an unlock failed. */
bool W32Util_CloseDismountHandle(W32UtilDismountHandle *handle);

/*
 * One overlapped transfer at offset 0 (pipes and devices) that waits at most `timeoutMs`. On a
 * time-out the transfer is cancelled and waited for, so the buffer is no longer touched when the
 * call returns; the last error is then WAIT_TIMEOUT.
 */
BOOL W32Util_ReadFileTimeout(HANDLE file, void *buffer, DWORD count, DWORD *done, DWORD timeoutMs);
BOOL W32Util_WriteFileTimeout(HANDLE file, const void *buffer, DWORD count, DWORD *done,
                              DWORD timeoutMs);

/* The critical section in *slot, created and published race-free on first use; never freed. */
CRITICAL_SECTION *W32Util_GetSingletonCriticalSection(CRITICAL_SECTION **slot);
/* The module holding a code address, through GetModuleHandleExW of "kernel32.dll", else the
 * allocation base VirtualQuery reports; NULL when no module holds it. */
HMODULE W32Util_ModuleFromAddress(const void *address);
/*
 * The function `name` of the loaded system DLL `dll`, kept in *slot once found so that it is
 * looked up once; NULL (looked up again at the next call) when the DLL or the function is missing.
 */
FARPROC W32Util_LookUpOnce(std::atomic<FARPROC> *slot, const char *dll, const char *name);
/* The 8.3 form (at most 259 characters) in the current Windows code page; NULL on failure. */
char *W32Util_ShortPath(const char16_t *path);

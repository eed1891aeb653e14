/*
 * UTF-8 wrappers of wide Windows functions: each converts its UTF-8 arguments to UTF-16, calls the
 * wide function, frees the copies and returns wide results as new UTF-8 strings (the caller frees
 * them with free()). The thread's last error is what the Windows function left. No state.
 *
 * Loading is never steered by the current directory or PATH: Win32U_LoadLibrary takes a bare
 * name from the system directory only and a name with a directory from that directory.
 */
#pragma once

#include <cstdarg>
#include <cstdint>

#include "win32/win32.h"
#include "win32/win32Debug.h"
#include "win32/win32Environment.h"
#include "win32/win32System.h"
#include "win32/win32File.h"
#include "win32/win32Loader.h"
#include "win32/win32Registry.h"

/*
 * FormatMessageW into a buffer Windows allocates, as a new UTF-8 string (NULL on failure). The
 * flags may not hold FORMAT_MESSAGE_ALLOCATE_BUFFER or FORMAT_MESSAGE_FROM_STRING, no insert
 * arguments may be given, and the language must be 0, 0x400 or 1033; anything else stops the
 * process.
 */
char *Win32U_FormatMessage(DWORD flags, const void *source, DWORD messageId, DWORD languageId,
                           va_list *arguments);
/* The full path (NULL on failure); `filePartIndex`, when given, gets the index of the file part
 * in UTF-16 units, or -1 when there is none. */
char *Win32U_GetFullPathName(const char *path, int32_t *filePartIndex);
HANDLE Win32U_FindFirstFile(const char *pattern, WIN32_FIND_DATAW *findData);
DWORD Win32U_GetDriveType(const char *rootPath);
/* Volume and file-system names as new UTF-8 strings when their out pointers are given. */
BOOL Win32U_GetVolumeInformation(const char *rootPath, char **volumeName, DWORD *serialNumber,
                                 DWORD *maxComponentLength, DWORD *fileSystemFlags,
                                 char **fileSystemName);
BOOL Win32U_CreateDirectory(const char *path, SECURITY_ATTRIBUTES *security);
DWORD Win32U_GetFileAttributes(const char *path);
BOOL Win32U_SetFileAttributes(const char *path, DWORD attributes);
BOOL Win32U_GetDiskFreeSpace(const char *rootPath, DWORD *sectorsPerCluster, DWORD *bytesPerSector,
                             DWORD *freeClusters, DWORD *totalClusters);
DWORD Win32U_GetCompressedFileSize(const char *path, DWORD *fileSizeHigh);
LSTATUS Win32U_RegOpenKeyEx(HKEY key, const char *subKey, DWORD options, REGSAM desired,
                            HKEY *result);
LSTATUS Win32U_RegCreateKeyEx(HKEY key, const char *subKey, DWORD reserved, const char *keyClass,
                              DWORD options, REGSAM desired, SECURITY_ATTRIBUTES *security,
                              HKEY *result, DWORD *disposition);

/* The folder's path as a new UTF-8 string in *path (NULL on failure); the HRESULT. */
HRESULT Win32U_SHGetFolderPath(HWND owner, int folder, HANDLE token, DWORD flags, char **path);
/* NULL names the executable; NULL on failure. */
char *Win32U_GetModuleFileName(HMODULE module);
char *Win32U_GetComputerNameEx(COMPUTER_NAME_FORMAT format);
HMODULE Win32U_GetModuleHandle(const char *moduleName);
/* Plain US-ASCII unchanged; other text hex-escaped inside "Win32U_OutputDebugString: String
 * with invalid encoding: %s". */
void Win32U_OutputDebugString(const char *text);
int Win32U_MessageBox(HWND owner, const char *text, const char *caption, DWORD type);
/* The temporary directory (ending in "\") as a new string; NULL on failure. */
char *Win32U_GetTempPath();
/*
 * Into `buffer` of `size` bytes: the bytes written without the NUL. Without a buffer or with
 * size 0: the size needed in bytes with the NUL. A path that does not fit gives 0 with
 * ERROR_INSUFFICIENT_BUFFER.
 */
DWORD Win32U_GetTempPathInto(DWORD size, char *buffer);
char *Win32U_GetUserName();
/*
 * Into `buffer` of *size bytes; on success *size is the bytes written with the NUL. Without a
 * buffer, with size 0, or when the name does not fit: FALSE, ERROR_INSUFFICIENT_BUFFER and the
 * size needed in *size.
 */
BOOL Win32U_GetUserNameInto(char *buffer, DWORD *size);
/*
 * GetVersionEx into the caller's basic or extended record (dwOSVersionInfoSize 148 or 156; any
 * other size stops the process); the service-pack text becomes UTF-8, cut at a character
 * boundary to fit its 128 bytes.
 */
BOOL Win32U_GetVersionEx(OSVERSIONINFOA *info);
/* A bare name from the system directory only (LOAD_LIBRARY_SEARCH_SYSTEM32), a name with a
 * directory from there (LOAD_WITH_ALTERED_SEARCH_PATH). */
HMODULE Win32U_LoadLibrary(const char *path);

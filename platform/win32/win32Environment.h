/*
 * The process's surroundings in the Win32 stand-in: environment variables, the temporary
 * directory, known folders, the user name and the computer name.
 *
 * Environment variables are the process environment (names match ignoring case, as on Windows).
 * The other values come from the state directory so that each test points them at its own
 * directory: the state file "folders" holds lines "temp HOSTPATH", "appdata HOSTPATH" and
 * "commonappdata HOSTPATH"; without a line the folders are "Temp", "AppData/Roaming" and
 * "ProgramData" of the state directory ("/tmp" for the temporary directory when there is no
 * state directory; the application-data folders are then unavailable). The state files
 * "username" and "computername" override the account name of the effective uid and the host
 * name. Every path comes back in Windows form through the path border.
 */
#pragma once

#include "win32/win32.h"

using HRESULT = int32_t;
using HWND = struct WindowTag *;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
/* HRESULT_FROM_WIN32 of an error code. */
constexpr HRESULT HResultFromWin32(DWORD error) {
  return error == 0 ? S_OK : static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

constexpr DWORD ERROR_ENVVAR_NOT_FOUND = 203;

constexpr int CSIDL_APPDATA = 0x001A;
constexpr int CSIDL_LOCAL_APPDATA = 0x001C;
constexpr int CSIDL_COMMON_APPDATA = 0x0023;
constexpr int CSIDL_FLAG_CREATE = 0x8000;
constexpr DWORD SHGFP_TYPE_CURRENT = 0;

/* The length without the NUL; the size needed with the NUL when the buffer is too small; 0 and
 * ERROR_ENVVAR_NOT_FOUND when the variable is not set. */
DWORD GetEnvironmentVariableW(const char16_t *name, char16_t *buffer, DWORD size);
/* The directory with a trailing "\"; sizes as GetEnvironmentVariableW. */
DWORD GetTempPathW(DWORD bufferLength, char16_t *buffer);
/* `size` in units with the NUL: set to the length written with the NUL, or to the size needed
 * with ERROR_INSUFFICIENT_BUFFER. */
BOOL GetUserNameW(char16_t *buffer, DWORD *size);
/* CSIDL_APPDATA, CSIDL_LOCAL_APPDATA and CSIDL_COMMON_APPDATA (with CSIDL_FLAG_CREATE, made when missing) into a
 * buffer of MAX_PATH units; a missing folder gives HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND). */
HRESULT SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags, char16_t *path);

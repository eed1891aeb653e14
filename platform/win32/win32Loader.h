/*
 * The loader of the Win32 stand-in: modules by Windows name.
 *
 * Windows system DLLs (any case, with or without ".dll") resolve through a table of the
 * stand-in's own functions, never through dlsym; they are always present unless the state file
 * "dlls.off" turns one off (a line "NAME") or one of its functions off (a line "NAME!Function").
 * A second table maps the third-party libraries the system loads to libraries of this machine:
 * "libeay32.dll" to libcrypto.so.3, "ssleay32.dll" to libssl.so.3, "libxml2.dll" to libxml2.so.2
 * and "qelKestor.dll" to the host stand-in (libqelKestor.so); each is looked for in the directory
 * of the given path first, then on the loader's search path. Beside these, the state file
 * "dlls.map" maps a DLL name or a Windows path to a shared object of this machine (lines
 * "NAME=HOSTPATH"), so that tests load their own plug-ins. Any other name fails with
 * ERROR_MOD_NOT_FOUND (126) and is never handed to dlopen; a missing function fails with
 * ERROR_PROC_NOT_FOUND (127). The current directory and PATH are never searched.
 *
 * A module handle stays valid for the life of the process (records are never freed); a library
 * of the second table is unloaded when its last reference is freed, after which its handle finds
 * nothing. A module's load base (VirtualQuery's allocation base) serves as its handle too, as on
 * Windows. Module file names come back in Windows form through the path border.
 */
#pragma once

#include "win32/win32.h"

using HMODULE = struct ModuleTag *;
using FARPROC = void (*)();

constexpr DWORD LOAD_WITH_ALTERED_SEARCH_PATH = 0x00000008;
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x00000800;

constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_PIN = 0x1;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT = 0x2;
constexpr DWORD GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS = 0x4;

/*
 * LOAD_LIBRARY_SEARCH_SYSTEM32 limits a library of the second table to the loader's search path;
 * other flags are accepted and change nothing.
 */
HMODULE LoadLibraryExW(const char16_t *fileName, HANDLE reserved, DWORD flags);
HMODULE LoadLibraryW(const char16_t *fileName);
/* NULL names the executable; a library of the second table or of the state's map is found only
 * while it is loaded. */
HMODULE GetModuleHandleW(const char16_t *moduleName);
/* With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS the name is an address inside the module. */
BOOL GetModuleHandleExW(DWORD flags, const char16_t *moduleName, HMODULE *module);
FARPROC GetProcAddress(HMODULE module, const char *procName);
BOOL FreeLibrary(HMODULE module);
/*
 * The module's path in Windows form (NULL: the executable). A buffer that is too small gets the
 * truncated path with its NUL; the result is then the buffer size and the last error
 * ERROR_INSUFFICIENT_BUFFER. 0 on failure.
 */
DWORD GetModuleFileNameW(HMODULE module, char16_t *fileName, DWORD size);

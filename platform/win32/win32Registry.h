/*
 * The registry of the Win32 stand-in, kept in the state directory: a key is the directory
 * "registry/<root>/<path>" (names lower-cased, since keys ignore case) and its values are the
 * file ".values" in it. A volatile key carries the boot id it was made under and vanishes at the
 * next boot. The views of KEY_WOW64_64KEY/KEY_WOW64_32KEY are one registry here. The A functions
 * take code-page text; the stand-in passes US-ASCII through and maps other bytes as Latin-1.
 */
#pragma once

#include "win32/win32.h"
#include "win32/win32File.h"

using HKEY = struct RegistryKeyTag *;
using REGSAM = DWORD;
using LSTATUS = LONG;

#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000001)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<uintptr_t>(0x80000002)))

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_EXPAND_SZ = 2;
constexpr DWORD REG_BINARY = 3;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_OPTION_VOLATILE = 1;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
constexpr REGSAM KEY_SET_VALUE = 0x0002;
constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

LSTATUS RegOpenKeyExW(HKEY key, const char16_t *subKey, DWORD options, REGSAM desired,
                      HKEY *result);
LSTATUS RegCreateKeyExW(HKEY key, const char16_t *subKey, DWORD reserved, char16_t *keyClass,
                        DWORD options, REGSAM desired, SECURITY_ATTRIBUTES *security, HKEY *result,
                        DWORD *disposition);
/* With too small a buffer: ERROR_MORE_DATA and the size needed; no buffer: the size. */
LSTATUS RegQueryValueExW(HKEY key, const char16_t *valueName, DWORD *reserved, DWORD *type,
                         BYTE *data, DWORD *dataSize);
LSTATUS RegSetValueExW(HKEY key, const char16_t *valueName, DWORD reserved, DWORD type,
                       const BYTE *data, DWORD dataSize);
LSTATUS RegOpenKeyExA(HKEY key, const char *subKey, DWORD options, REGSAM desired, HKEY *result);
LSTATUS RegCreateKeyExA(HKEY key, const char *subKey, DWORD reserved, char *keyClass, DWORD options,
                        REGSAM desired, SECURITY_ATTRIBUTES *security, HKEY *result,
                        DWORD *disposition);
/* String values are returned in the code page; sizes are in bytes of that form. */
LSTATUS RegQueryValueExA(HKEY key, const char *valueName, DWORD *reserved, DWORD *type, BYTE *data,
                         DWORD *dataSize);
LSTATUS RegSetValueExA(HKEY key, const char *valueName, DWORD reserved, DWORD type,
                       const BYTE *data, DWORD dataSize);
LSTATUS RegDeleteValueW(HKEY key, const char16_t *valueName);
LSTATUS RegCloseKey(HKEY key);

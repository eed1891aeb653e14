/*
 * Access checks of the Win32 stand-in: a thread impersonating itself, a file's security
 * descriptor in the caller's buffer (self-relative: its parts follow the header) and the check of
 * a descriptor against the caller's token, by the same rules the stand-in's opens apply.
 */
#pragma once

#include "win32/win32Security.h"

enum SECURITY_IMPERSONATION_LEVEL : int {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

struct GENERIC_MAPPING {
  ACCESS_MASK GenericRead;
  ACCESS_MASK GenericWrite;
  ACCESS_MASK GenericExecute;
  ACCESS_MASK GenericAll;
};

struct PRIVILEGE_SET {
  DWORD PrivilegeCount;
  DWORD Control;
  DWORD Privilege[3]; /* one LUID_AND_ATTRIBUTES: 12 bytes */
};

/* Gives the calling thread a token (its process's) until RevertToSelf. */
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
BOOL RevertToSelf();
/* ERROR_INSUFFICIENT_BUFFER with the size needed in *needed when `length` is too small. */
BOOL GetFileSecurityW(const char16_t *fileName, SECURITY_INFORMATION requested,
                      PSECURITY_DESCRIPTOR descriptor, DWORD length, DWORD *needed);
void MapGenericMask(DWORD *accessMask, const GENERIC_MAPPING *mapping);
/* *accessStatus tells whether the token's user is granted every right of `desiredAccess`. */
BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD desiredAccess,
                 const GENERIC_MAPPING *mapping, PRIVILEGE_SET *privileges, DWORD *privilegesLength,
                 DWORD *grantedAccess, BOOL *accessStatus);

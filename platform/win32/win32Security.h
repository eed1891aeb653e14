/*
 * Security of the Win32 stand-in: SIDs, access tokens, ACLs and security descriptors in
 * Windows' binary layouts, and the emulated access list of files and directories.
 *
 * Every uid has the SID S-1-5-21-0-0-0-<uid>; uid 0 is also in Administrators (S-1-5-32-544).
 * A descriptor given when a directory is created is kept by device and inode in the state
 * directory ("security/<dev>-<ino>"); any other object reports an inherited, unprotected DACL
 * with one entry per mode class that has bits (owner, S-1-5-21-0-0-1-<gid>, Everyone). Opens,
 * creates and deletes grant what that list grants the caller, as if it were unprivileged.
 * A thread has an impersonation token only between ImpersonateSelf and RevertToSelf (else
 * OpenThreadToken fails with ERROR_NO_TOKEN); AccessCheck takes only such a token and decides by
 * the same list as opens and deletes.
 */
#pragma once

#include "win32/win32.h"

using PSID = void *;
using PACL = struct ACL *;
using PSECURITY_DESCRIPTOR = void *;
using ACCESS_MASK = DWORD;
using SECURITY_DESCRIPTOR_CONTROL = WORD;
using SECURITY_INFORMATION = DWORD;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};

struct ACL {
  BYTE AclRevision;
  BYTE Sbz1;
  WORD AclSize;
  WORD AceCount;
  WORD Sbz2;
};

struct ACE_HEADER {
  BYTE AceType;
  BYTE AceFlags;
  WORD AceSize;
};

struct ACCESS_ALLOWED_ACE {
  ACE_HEADER Header;
  ACCESS_MASK Mask;
  DWORD SidStart;
};

struct SECURITY_DESCRIPTOR {
  BYTE Revision;
  BYTE Sbz1;
  SECURITY_DESCRIPTOR_CONTROL Control;
  PSID Owner;
  PSID Group;
  PACL Sacl;
  PACL Dacl;
};

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};

enum TRUSTEE_FORM { TRUSTEE_IS_SID = 0, TRUSTEE_IS_NAME = 1 };
enum TRUSTEE_TYPE { TRUSTEE_IS_UNKNOWN = 0, TRUSTEE_IS_USER = 1, TRUSTEE_IS_GROUP = 2 };
enum ACCESS_MODE { NOT_USED_ACCESS = 0, GRANT_ACCESS = 1, SET_ACCESS = 2, DENY_ACCESS = 3 };
enum SE_OBJECT_TYPE { SE_UNKNOWN_OBJECT_TYPE = 0, SE_FILE_OBJECT = 1 };
enum TOKEN_INFORMATION_CLASS { TokenUser = 1 };
enum SECURITY_IMPERSONATION_LEVEL {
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

struct LUID_AND_ATTRIBUTES {
  DWORD LowPart;
  LONG HighPart;
  DWORD Attributes;
};

struct PRIVILEGE_SET {
  DWORD PrivilegeCount;
  DWORD Control;
  LUID_AND_ATTRIBUTES Privilege[1];
};

struct TRUSTEE_W {
  TRUSTEE_W *pMultipleTrustee;
  int MultipleTrusteeOperation;
  TRUSTEE_FORM TrusteeForm;
  TRUSTEE_TYPE TrusteeType;
  char16_t *ptstrName;  // the SID when TrusteeForm is TRUSTEE_IS_SID
};

struct EXPLICIT_ACCESS_W {
  DWORD grfAccessPermissions;
  ACCESS_MODE grfAccessMode;
  DWORD grfInheritance;
  TRUSTEE_W Trustee;
};

constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;

constexpr DWORD ACL_REVISION = 2;
constexpr DWORD SECURITY_DESCRIPTOR_REVISION = 1;
constexpr BYTE ACCESS_ALLOWED_ACE_TYPE = 0;
constexpr BYTE ACCESS_DENIED_ACE_TYPE = 1;
constexpr BYTE INHERITED_ACE = 0x10;

constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PRESENT = 0x0004;
constexpr SECURITY_DESCRIPTOR_CONTROL SE_DACL_PROTECTED = 0x1000;

constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;

constexpr DWORD TOKEN_DUPLICATE = 0x0002;
constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
constexpr DWORD TOKEN_QUERY = 0x0008;

constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_ADD_SUBDIRECTORY = 0x0004;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_DELETE_CHILD = 0x0040;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
constexpr ACCESS_MASK STANDARD_RIGHTS_ALL = 0x001F0000;
constexpr ACCESS_MASK FILE_GENERIC_READ = 0x00120089;
constexpr ACCESS_MASK FILE_GENERIC_WRITE = 0x00120116;
constexpr ACCESS_MASK FILE_GENERIC_EXECUTE = 0x001200A0;
constexpr ACCESS_MASK FILE_ALL_ACCESS = 0x001F01FF;

/* Pseudo handles of the caller's process and thread. */
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID *sid);
void *FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
DWORD GetLengthSid(PSID sid);
BOOL EqualSid(PSID a, PSID b);
BOOL CopySid(DWORD length, PSID destination, PSID source);

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, HANDLE *token);
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, HANDLE *token);
BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level);
BOOL RevertToSelf();
/*
 * Makes the calling thread (a NULL thread pointer, or the pseudo handle) impersonate with the
 * thread token, or stop impersonating with a NULL token.
 */
BOOL SetThreadToken(HANDLE *thread, HANDLE token);
/* TokenUser only; ERROR_INSUFFICIENT_BUFFER with the size needed in `returnLength`. */
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void *info,
                         DWORD infoLength, DWORD *returnLength);

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision);
BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid);
BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid);
BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision);
BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL defaulted);
BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                               BOOL defaulted);
BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits);
BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL *control, DWORD *revision);

/*
 * Owner and DACL of a file or directory; the descriptor is one LocalAlloc block (LocalFree) that
 * the out pointers point into. Returns the error code (ERROR_SUCCESS).
 */
DWORD GetNamedSecurityInfoW(const char16_t *objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION info, PSID *owner, PSID *group, PACL *dacl,
                            PACL *sacl, PSECURITY_DESCRIPTOR *descriptor);
/* The entries of the ACL that are not inherited, as one LocalAlloc block. */
DWORD GetExplicitEntriesFromAclW(PACL acl, ULONG *count, EXPLICIT_ACCESS_W **entries);

/* Owner and DACL into the caller's buffer; ERROR_INSUFFICIENT_BUFFER with the size needed. */
BOOL GetFileSecurityW(const char16_t *fileName, SECURITY_INFORMATION info,
                      PSECURITY_DESCRIPTOR descriptor, DWORD length, DWORD *lengthNeeded);
void MapGenericMask(DWORD *accessMask, const GENERIC_MAPPING *mapping);
/* Whether the descriptor grants the token's user all of `desiredAccess` (generic rights mapped
 * first); the privilege set takes 20 bytes. */
BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD desiredAccess,
                 const GENERIC_MAPPING *mapping, PRIVILEGE_SET *privileges, DWORD *privilegesLength,
                 DWORD *grantedAccess, BOOL *accessStatus);

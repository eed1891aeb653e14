/* The current user's and the Administrators group's SIDs and the safe-directory rules. */
#include "misc/w32util.h"

#include <atomic>
#include <cstdlib>

#include "log/log.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "unicode/unicode.h"
#include "win32/win32Memory.h"
#include "win32/winCrtPoison.h"

namespace {

using SetControlFn = BOOL (*)(PSECURITY_DESCRIPTOR, SECURITY_DESCRIPTOR_CONTROL,
                              SECURITY_DESCRIPTOR_CONTROL);

std::atomic<FARPROC> setControl{nullptr};

SetControlFn SetControlFunction() {
  return reinterpret_cast<SetControlFn>(
      W32Util_LookUpOnce(&setControl, "advapi32.dll", "SetSecurityDescriptorControl"));
}

/* The administrators' and the current user's SIDs, or false after logging for `caller`. */
bool GetBothSids(const char *caller, PSID *admin, PSID *user) {
  *admin = nullptr;
  *user = nullptr;
  if (W32Util_GetLocalAdminGroupSid(admin) && W32Util_GetCurrentUserSid(user)) {
    return true;
  }
  LogWarning("%s: Couldn't get local admin or user SID\n", caller);
  if (*admin != nullptr) {
    FreeSid(*admin);
  }
  return false;
}

void FreeBothSids(PSID admin, PSID user) {
  FreeSid(admin);
  free(user);
}

bool GrantsReadControl(const EXPLICIT_ACCESS_W &entry, PSID sid) {
  return entry.grfAccessMode == GRANT_ACCESS && (entry.grfAccessPermissions & READ_CONTROL) != 0 &&
         EqualSid(reinterpret_cast<PSID>(entry.Trustee.ptstrName), sid);
}

/* The rules from the DACL on; the caller has checked the attributes and holds both SIDs. */
bool DescriptorIsSafe(const char *path, PSID admin, PSID user) {
  static const char kFn[] = "W32Util_IsDirectorySafe";
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  char16_t *wide = Unicode_ToUtf16(path);
  DWORD error = GetNamedSecurityInfoW(wide, SE_FILE_OBJECT,
                                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                      &owner, nullptr, &dacl, nullptr, &descriptor);
  free(wide);
  if (error != ERROR_SUCCESS) {
    LogWarning("%s: GetNamedSecurityInfoW failed: %d\n", kFn, error);
    return false;
  }
  bool safe = false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ULONG count = 0;
  EXPLICIT_ACCESS_W *entries = nullptr;
  if (dacl == nullptr) {
    LogWarning("%s: Failed DACL presence check, \"%s\"\n", kFn, path);
  } else if (owner != nullptr && !EqualSid(owner, admin) && !EqualSid(owner, user)) {
    LogWarning("%s: Failed owner SID match, \"%s\"\n", kFn, path);
  } else if (!GetSecurityDescriptorControl(descriptor, &control, &revision)) {
    LogWarning("%s: GetSecurityDescriptorControl failed: %d\n", kFn, GetLastError());
  } else if ((control & SE_DACL_PROTECTED) == 0) {
    LogWarning("%s: Failed DACL inherit check, \"%s\"\n", kFn, path);
  } else if ((error = GetExplicitEntriesFromAclW(dacl, &count, &entries)) != ERROR_SUCCESS) {
    LogWarning("%s: GetExplicitEntriesFromAclW failed: %d\n", kFn, error);
  } else if (count != 2) {
    LogWarning("%s: Failed DACL num entries check, \"%s\"\n", kFn, path);
  } else if (entries[0].Trustee.TrusteeForm != TRUSTEE_IS_SID ||
             entries[1].Trustee.TrusteeForm != TRUSTEE_IS_SID) {
    LogWarning("%s: Failed trustee SID identity check, \"%s\"\n", kFn, path);
  } else if (!((GrantsReadControl(entries[0], admin) && GrantsReadControl(entries[1], user)) ||
               (GrantsReadControl(entries[1], admin) && GrantsReadControl(entries[0], user)))) {
    LogWarning("%s: Failed cur user and admin ACE presence check, \"%s\"\n", kFn, path);
  } else {
    safe = true;
  }
  if (entries != nullptr) {
    LocalFree(entries);
  }
  LocalFree(descriptor);
  return safe;
}

}  // namespace

bool W32Util_GetCurrentUserSid(PSID *sid) {
  HANDLE token = nullptr;
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
    if (GetLastError() != ERROR_NO_TOKEN) {
      LogWarning("%s: OpenThreadToken: %d\n", __func__, GetLastError());
      return false;
    }
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      LogWarning("%s: OpenProcessToken: %d\n", __func__, GetLastError());
      return false;
    }
  }
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  void *info = Util_MustMalloc(size != 0 ? size : 1);
  bool ok = GetTokenInformation(token, TokenUser, info, size, &size);
  if (ok) {
    PSID user = static_cast<TOKEN_USER *>(info)->User.Sid;
    DWORD length = GetLengthSid(user);
    *sid = Util_MustMalloc(length);
    CopySid(length, *sid, user);
  } else {
    LogWarning("%s: GetTokenInformation: %d\n", __func__, GetLastError());
  }
  free(info);
  CloseHandle(token);
  return ok;
}

bool W32Util_GetLocalAdminGroupSid(PSID *sid) {
  if (!AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, sid)) {
    LogWarning("%s: AllocateAndInitializeSid: %d\n", __func__, GetLastError());
    return false;
  }
  return true;
}

bool W32Util_IsDirectorySafe(const char *path) {
  DWORD attributes = Win32U_GetFileAttributes(path);
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    LogWarning("%s: Failed directory attributes check, \"%s\"\n", __func__, path);
    return false;
  }
  PSID admin;
  PSID user;
  if (!GetBothSids(__func__, &admin, &user)) {
    return false;
  }
  bool safe = DescriptorIsSafe(path, admin, user);
  FreeBothSids(admin, user);
  return safe;
}

bool W32Util_MakeSafeDirectory(const char *path) {
  PSID admin;
  PSID user;
  if (!GetBothSids(__func__, &admin, &user)) {
    return false;
  }
  DWORD aceSize = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
  DWORD aclSize = sizeof(ACL) + 2 * aceSize + GetLengthSid(admin) + GetLengthSid(user);
  auto *acl = static_cast<PACL>(Util_MustMalloc(aclSize));
  constexpr ACCESS_MASK kAll = GENERIC_ALL | STANDARD_RIGHTS_ALL;
  SECURITY_DESCRIPTOR descriptor;
  SetControlFn setControlFn = nullptr;
  bool ok = false;
  if (!InitializeAcl(acl, aclSize, ACL_REVISION)) {
    LogWarning("%s: Couldn't init ACL\n", __func__);
  } else if (!AddAccessAllowedAce(acl, ACL_REVISION, kAll, admin) ||
             !AddAccessAllowedAce(acl, ACL_REVISION, kAll, user)) {
    LogWarning("%s: Couldn't add SID to DACL\n", __func__);
  } else if (!InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)) {
    LogWarning("%s: InitializeSecurityDescriptor failed: %d\n", __func__, GetLastError());
  } else if (!SetSecurityDescriptorOwner(&descriptor, user, FALSE)) {
    LogWarning("%s: SetSecurityDescriptorOwner failed: %d\n", __func__, GetLastError());
  } else if (!SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)) {
    LogWarning("%s: Couldn't add SID to DACL\n", __func__);
  } else if ((setControlFn = SetControlFunction()) == nullptr ||
             !setControlFn(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    LogWarning("%s: SetSecurityDescriptorControl failed: %d\n", __func__, GetLastError());
  } else {
    SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE};
    ok = Win32U_CreateDirectory(path, &security);
    if (!ok) {
      LogWarning("%s: CreateDirectoryW failed: %d\n", __func__, GetLastError());
    }
  }
  free(acl);
  FreeBothSids(admin, user);
  return ok;
}

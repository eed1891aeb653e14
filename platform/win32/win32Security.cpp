/* SIDs, tokens, ACLs, descriptors and the emulated access list of the Win32 stand-in. */
#include "win32/win32Security.h"

#include "win32/standinAnswer.h"
#include "win32/standinObject.h"
#include "win32/standinState.h"
#include "win32/win32File.h"
#include "win32/win32Memory.h"
#include "win32/win32Path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

namespace {

struct SidBytes {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[15];
};

/* A token of the process, or of a thread impersonating itself (the only tokens AccessCheck takes).
 */
class TokenObject : public StandInObject {
 public:
  explicit TokenObject(bool impersonation) : impersonation_(impersonation) {}
  bool impersonation_;
};

/* Set between ImpersonateSelf and RevertToSelf. */
thread_local bool impersonatingSelf = false;

constexpr BYTE kMaxSubAuthorities = 15;

using Sid = std::vector<BYTE>;

Sid MakeSid(uint8_t authority, std::initializer_list<DWORD> subs) {
  Sid sid(8 + 4 * subs.size());
  sid[0] = 1;
  sid[1] = static_cast<BYTE>(subs.size());
  sid[7] = authority;
  size_t i = 8;
  for (DWORD sub : subs) {
    std::memcpy(&sid[i], &sub, 4);
    i += 4;
  }
  return sid;
}

Sid UserSid(uid_t uid) {
  return MakeSid(5, {21, 0, 0, 0, static_cast<DWORD>(uid)});
}

Sid GroupSid(gid_t gid) {
  return MakeSid(5, {21, 0, 0, 1, static_cast<DWORD>(gid)});
}

Sid AdminsSid() {
  return MakeSid(5, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}

Sid EveryoneSid() {
  return MakeSid(1, {0});
}

Sid SidOf(PSID sid) {
  auto *bytes = static_cast<const BYTE *>(sid);
  return Sid(bytes, bytes + GetLengthSid(sid));
}

/* Every token holds Everyone besides its user. */
std::vector<Sid> CallerSids() {
  std::vector<Sid> sids{UserSid(geteuid()), EveryoneSid()};
  if (geteuid() == 0) {
    sids.push_back(AdminsSid());
  }
  return sids;
}

bool IsCaller(const Sid &sid) {
  for (const Sid &own : CallerSids()) {
    if (own == sid) {
      return true;
    }
  }
  return false;
}

std::string SidText(const Sid &sid) {
  // Appended piece by piece: GCC 12 misreports "literal" + temporary string at -O3 (-Wrestrict).
  std::string text = "S-1-";
  text += std::to_string(sid[7]);
  for (BYTE i = 0; i < sid[1]; i++) {
    DWORD sub;
    std::memcpy(&sub, &sid[8 + 4 * i], 4);
    text += '-';
    text += std::to_string(sub);
  }
  return text;
}

bool ParseSid(const std::string &text, Sid *sid) {
  std::istringstream in(text);
  std::string part;
  std::vector<unsigned long> numbers;
  while (std::getline(in, part, '-')) {
    if (part != "S") {
      numbers.push_back(std::stoul(part));
    }
  }
  if (numbers.size() < 2 || numbers.size() > 2 + kMaxSubAuthorities) {
    return false;
  }
  sid->assign(8 + 4 * (numbers.size() - 2), 0);
  (*sid)[0] = 1;
  (*sid)[1] = static_cast<BYTE>(numbers.size() - 2);
  (*sid)[7] = static_cast<BYTE>(numbers[1]);
  for (size_t i = 2; i < numbers.size(); i++) {
    auto sub = static_cast<DWORD>(numbers[i]);
    std::memcpy(&(*sid)[8 + 4 * (i - 2)], &sub, 4);
  }
  return true;
}

struct Ace {
  BYTE type;
  BYTE flags;
  ACCESS_MASK mask;
  Sid sid;
};

struct Descriptor {
  Sid owner;
  bool isProtected = false;
  std::vector<Ace> aces;
};

std::string RecordName(const struct stat &st) {
  return "security/" + std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino);
}

/* The kept descriptor of an object, else the one its mode bits stand for. */
Descriptor DescriptorOf(const struct stat &st) {
  Descriptor d;
  std::string text;
  if (StandIn_ReadState(RecordName(st), &text)) {
    std::istringstream lines(text);
    std::string word;
    while (lines >> word) {
      std::string sidText;
      if (word == "owner" && lines >> sidText) {
        ParseSid(sidText, &d.owner);
      } else if (word == "protected") {
        lines >> d.isProtected;
      } else if (word == "ace") {
        unsigned type, flags;
        ACCESS_MASK mask;
        Ace ace;
        lines >> type >> flags >> std::hex >> mask >> std::dec >> sidText;
        if (lines && ParseSid(sidText, &ace.sid)) {
          d.aces.push_back({static_cast<BYTE>(type), static_cast<BYTE>(flags), mask, ace.sid});
        }
      }
    }
    return d;
  }
  d.owner = UserSid(st.st_uid);
  auto classRights = [](mode_t bits) {
    return ((bits & 4) != 0 ? FILE_GENERIC_READ : 0) |
           ((bits & 2) != 0 ? FILE_GENERIC_WRITE | DELETE | FILE_DELETE_CHILD : 0) |
           ((bits & 1) != 0 ? FILE_GENERIC_EXECUTE : 0);
  };
  // The owner-write bit is the read-only attribute, not a right the owner lacks.
  const std::pair<mode_t, Sid> classes[] = {{((st.st_mode >> 6) & 7) | 2, UserSid(st.st_uid)},
                                            {(st.st_mode >> 3) & 7, GroupSid(st.st_gid)},
                                            {st.st_mode & 7, EveryoneSid()}};
  for (const auto &[bits, sid] : classes) {
    if (bits != 0) {
      d.aces.push_back({ACCESS_ALLOWED_ACE_TYPE, INHERITED_ACE, classRights(bits), sid});
    }
  }
  return d;
}

/* The ACEs of a Windows ACL in its binary layout. */
std::vector<Ace> AcesOf(const ACL *acl) {
  std::vector<Ace> aces;
  auto *p = reinterpret_cast<const BYTE *>(acl) + sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; i++) {
    auto *header = reinterpret_cast<const ACE_HEADER *>(p);
    auto *allowed = reinterpret_cast<const ACCESS_ALLOWED_ACE *>(p);
    aces.push_back({header->AceType, header->AceFlags, allowed->Mask,
                    SidOf(const_cast<DWORD *>(&allowed->SidStart))});
    p += header->AceSize;
  }
  return aces;
}

size_t AclSize(const Descriptor &d) {
  size_t aclSize = sizeof(ACL);
  for (const Ace &ace : d.aces) {
    aclSize += 8 + ace.sid.size();
  }
  return aclSize;
}

/* The bytes of a descriptor block: header, owner SID, then the ACL. */
size_t BlockSize(const Descriptor &d) {
  return sizeof(SECURITY_DESCRIPTOR) + d.owner.size() + AclSize(d) + 8;
}

/* Writes a descriptor into a zeroed block of BlockSize bytes. */
PSECURITY_DESCRIPTOR WriteBlock(const Descriptor &d, BYTE *block, PSID *owner, PACL *dacl) {
  size_t aclSize = AclSize(d);
  auto *sd = reinterpret_cast<SECURITY_DESCRIPTOR *>(block);
  InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION);
  BYTE *ownerAt = block + sizeof(SECURITY_DESCRIPTOR);
  std::memcpy(ownerAt, d.owner.data(), d.owner.size());
  size_t aclOffset = (sizeof(SECURITY_DESCRIPTOR) + d.owner.size() + 3) & ~size_t{3};
  auto *acl = reinterpret_cast<ACL *>(block + aclOffset);
  InitializeAcl(acl, static_cast<DWORD>(aclSize), ACL_REVISION);
  for (const Ace &ace : d.aces) {
    AddAccessAllowedAceEx(acl, ACL_REVISION, ace.flags, ace.mask,
                          const_cast<BYTE *>(ace.sid.data()));
    // The layout of an allowed and a denied entry is the same; only the type differs.
    auto *p = reinterpret_cast<BYTE *>(acl) + sizeof(ACL);
    for (WORD i = 0; i + 1 < acl->AceCount; i++) {
      p += reinterpret_cast<ACE_HEADER *>(p)->AceSize;
    }
    reinterpret_cast<ACE_HEADER *>(p)->AceType = ace.type;
  }
  sd->Owner = d.owner.empty() ? nullptr : ownerAt;
  sd->Dacl = acl;
  sd->Control |= SE_DACL_PRESENT | (d.isProtected ? SE_DACL_PROTECTED : 0);
  if (owner != nullptr) {
    *owner = sd->Owner;
  }
  if (dacl != nullptr) {
    *dacl = acl;
  }
  return sd;
}

/* A descriptor as one LocalAlloc block. */
PSECURITY_DESCRIPTOR BuildBlock(const Descriptor &d, PSID *owner, PACL *dacl) {
  auto *block = static_cast<BYTE *>(LocalAlloc(LMEM_ZEROINIT, BlockSize(d)));
  return block != nullptr ? WriteBlock(d, block, owner, dacl) : nullptr;
}

/* The rights a descriptor grants the caller: its owner may always read and change the list. */
DWORD GrantedBy(const Descriptor &d) {
  DWORD granted = IsCaller(d.owner) ? READ_CONTROL | WRITE_DAC : 0;
  DWORD denied = 0;
  for (const Ace &ace : d.aces) {
    if (IsCaller(ace.sid)) {
      DWORD rights = StandIn_MapGenericFileRights(ace.mask);
      (ace.type == ACCESS_DENIED_ACE_TYPE ? denied : granted) |= rights;
    }
  }
  return granted & ~denied;
}

/* The descriptor of an existing path the caller may read it of; false with the error. */
bool ReadableDescriptor(const char16_t *path, Descriptor *d, DWORD *error) {
  std::string host;
  struct stat st;
  if (!StandIn_HostPath(path, &host)) {
    *error = GetLastError();
    return false;
  }
  if (stat(host.c_str(), &st) != 0) {
    *error = StandIn_ErrorFromErrno(errno);
    return false;
  }
  if ((StandIn_GrantedAccess(host) & READ_CONTROL) == 0) {
    *error = ERROR_ACCESS_DENIED;
    return false;
  }
  *d = DescriptorOf(st);
  return true;
}

}  // namespace

DWORD StandIn_MapGenericFileRights(DWORD mask) {
  DWORD mapped = mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  mapped |= (mask & GENERIC_READ) != 0 ? FILE_GENERIC_READ : 0;
  mapped |= (mask & GENERIC_WRITE) != 0 ? FILE_GENERIC_WRITE : 0;
  mapped |= (mask & GENERIC_EXECUTE) != 0 ? FILE_GENERIC_EXECUTE : 0;
  mapped |= (mask & GENERIC_ALL) != 0 ? FILE_ALL_ACCESS : 0;
  return mapped;
}

DWORD StandIn_GrantedAccess(const std::string &hostPath) {
  struct stat st;
  if (stat(hostPath.c_str(), &st) != 0) {
    return 0;
  }
  return GrantedBy(DescriptorOf(st));
}

bool StandIn_KeepDescriptor(const std::string &hostPath, const void *securityDescriptor) {
  auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(securityDescriptor);
  struct stat st;
  if (sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    SetLastError(ERROR_INVALID_SECURITY_DESCR);
    return false;
  }
  if (stat(hostPath.c_str(), &st) != 0) {
    return StandIn_FailFromErrno();
  }
  std::string text =
      "owner " + SidText(sd->Owner != nullptr ? SidOf(sd->Owner) : UserSid(geteuid())) + "\n";
  text += std::string("protected ") + ((sd->Control & SE_DACL_PROTECTED) != 0 ? "1" : "0") + "\n";
  if (sd->Dacl != nullptr) {
    for (const Ace &ace : AcesOf(sd->Dacl)) {
      std::ostringstream line;
      line << "ace " << unsigned{ace.type} << " " << unsigned{ace.flags} << " " << std::hex
           << ace.mask << " " << SidText(ace.sid) << "\n";
      text += line.str();
    }
  }
  if (!StandIn_WriteState(RecordName(st), text)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

bool StandIn_DescriptorIsPrivate(const void *securityDescriptor) {
  auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(securityDescriptor);
  if (sd->Dacl == nullptr) {
    return false;
  }
  Sid owner = sd->Owner != nullptr ? SidOf(sd->Owner) : UserSid(geteuid());
  for (const Ace &ace : AcesOf(sd->Dacl)) {
    if (ace.type == ACCESS_ALLOWED_ACE_TYPE && ace.sid != owner && ace.sid != AdminsSid()) {
      return false;
    }
  }
  return true;
}

HANDLE GetCurrentProcess() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

HANDLE GetCurrentThread() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

BOOL AllocateAndInitializeSid(const SID_IDENTIFIER_AUTHORITY *authority, BYTE count, DWORD s0,
                              DWORD s1, DWORD s2, DWORD s3, DWORD s4, DWORD s5, DWORD s6, DWORD s7,
                              PSID *sid) {
  if (authority == nullptr || count > 8 || sid == nullptr) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  auto *out = static_cast<SidBytes *>(std::calloc(1, 8 + 4 * size_t{count}));
  if (out == nullptr) {
    return StandIn_Fail(ERROR_NOT_ENOUGH_MEMORY);
  }
  const DWORD subs[8] = {s0, s1, s2, s3, s4, s5, s6, s7};
  out->Revision = 1;
  out->SubAuthorityCount = count;
  out->IdentifierAuthority = *authority;
  std::memcpy(out->SubAuthority, subs, 4 * size_t{count});
  *sid = out;
  return TRUE;
}

void *FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

BOOL IsValidSid(PSID sid) {
  auto *bytes = static_cast<const BYTE *>(sid);
  return bytes != nullptr && bytes[0] == 1 && bytes[1] <= kMaxSubAuthorities;
}

DWORD GetLengthSid(PSID sid) {
  return 8 + 4 * static_cast<DWORD>(static_cast<const BYTE *>(sid)[1]);
}

BOOL EqualSid(PSID a, PSID b) {
  if (!IsValidSid(a) || !IsValidSid(b)) {
    return StandIn_Fail(ERROR_INVALID_SID);
  }
  SetLastError(ERROR_SUCCESS);
  return SidOf(a) == SidOf(b);
}

BOOL CopySid(DWORD length, PSID destination, PSID source) {
  if (!IsValidSid(source)) {
    return StandIn_Fail(ERROR_INVALID_SID);
  }
  if (length < GetLengthSid(source)) {
    return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(destination, source, GetLengthSid(source));
  return TRUE;
}

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE *token) {
  if (process != GetCurrentProcess() || token == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  *token = StandIn_NewHandle(std::make_shared<TokenObject>(false));
  return TRUE;
}

BOOL OpenThreadToken(HANDLE thread, DWORD, BOOL, HANDLE *token) {
  if (thread != GetCurrentThread() || token == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  if (!impersonatingSelf) {
    return StandIn_Fail(ERROR_NO_TOKEN);
  }
  *token = StandIn_NewHandle(std::make_shared<TokenObject>(true));
  return TRUE;
}

BOOL ImpersonateSelf(SECURITY_IMPERSONATION_LEVEL level) {
  if (level < SecurityAnonymous || level > SecurityDelegation) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  impersonatingSelf = true;
  return TRUE;
}

BOOL RevertToSelf() {
  impersonatingSelf = false;
  return TRUE;
}

BOOL SetThreadToken(HANDLE *thread, HANDLE token) {
  if (thread != nullptr && *thread != GetCurrentThread()) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  if (token == nullptr) {
    impersonatingSelf = false;
    return TRUE;
  }
  std::shared_ptr<TokenObject> object = StandIn_Find<TokenObject>(token);
  if (object == nullptr || !object->impersonation_) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  impersonatingSelf = true;
  return TRUE;
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS infoClass, void *info,
                         DWORD infoLength, DWORD *returnLength) {
  if (StandIn_Find<TokenObject>(token) == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  if (infoClass != TokenUser || returnLength == nullptr) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  Sid user = UserSid(geteuid());
  *returnLength = static_cast<DWORD>(sizeof(TOKEN_USER) + user.size());
  if (info == nullptr || infoLength < *returnLength) {
    return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  auto *out = static_cast<TOKEN_USER *>(info);
  BYTE *sidAt = static_cast<BYTE *>(info) + sizeof(TOKEN_USER);
  std::memcpy(sidAt, user.data(), user.size());
  out->User.Sid = sidAt;
  out->User.Attributes = 0;
  return TRUE;
}

BOOL InitializeAcl(PACL acl, DWORD length, DWORD revision) {
  if (acl == nullptr || revision != ACL_REVISION || length < sizeof(ACL) || length > 0xFFFF) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  *acl = ACL{static_cast<BYTE>(revision), 0, static_cast<WORD>(length & ~3u), 0, 0};
  return TRUE;
}

BOOL AddAccessAllowedAceEx(PACL acl, DWORD revision, DWORD flags, ACCESS_MASK mask, PSID sid) {
  if (acl == nullptr || acl->AclRevision != ACL_REVISION || revision != ACL_REVISION) {
    return StandIn_Fail(ERROR_INVALID_ACL);
  }
  if (!IsValidSid(sid)) {
    return StandIn_Fail(ERROR_INVALID_SID);
  }
  auto *p = reinterpret_cast<BYTE *>(acl) + sizeof(ACL);
  for (WORD i = 0; i < acl->AceCount; i++) {
    p += reinterpret_cast<ACE_HEADER *>(p)->AceSize;
  }
  DWORD aceSize = 8 + GetLengthSid(sid);
  if (p + aceSize > reinterpret_cast<BYTE *>(acl) + acl->AclSize) {
    return StandIn_Fail(ERROR_ALLOTTED_SPACE_EXCEEDED);
  }
  auto *ace = reinterpret_cast<ACCESS_ALLOWED_ACE *>(p);
  ace->Header =
      ACE_HEADER{ACCESS_ALLOWED_ACE_TYPE, static_cast<BYTE>(flags), static_cast<WORD>(aceSize)};
  ace->Mask = mask;
  std::memcpy(&ace->SidStart, sid, GetLengthSid(sid));
  acl->AceCount++;
  return TRUE;
}

BOOL AddAccessAllowedAce(PACL acl, DWORD revision, ACCESS_MASK mask, PSID sid) {
  return AddAccessAllowedAceEx(acl, revision, 0, mask, sid);
}

BOOL InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
  if (descriptor == nullptr || revision != SECURITY_DESCRIPTOR_REVISION) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  *static_cast<SECURITY_DESCRIPTOR *>(descriptor) =
      SECURITY_DESCRIPTOR{static_cast<BYTE>(revision), 0, 0, nullptr, nullptr, nullptr, nullptr};
  return TRUE;
}

BOOL SetSecurityDescriptorOwner(PSECURITY_DESCRIPTOR descriptor, PSID owner, BOOL) {
  auto *sd = static_cast<SECURITY_DESCRIPTOR *>(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    return StandIn_Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  sd->Owner = owner;
  return TRUE;
}

BOOL SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl, BOOL) {
  auto *sd = static_cast<SECURITY_DESCRIPTOR *>(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    return StandIn_Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  sd->Dacl = present ? dacl : nullptr;
  sd->Control = present ? sd->Control | SE_DACL_PRESENT : sd->Control & ~SE_DACL_PRESENT;
  return TRUE;
}

BOOL SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor, SECURITY_DESCRIPTOR_CONTROL mask,
                                  SECURITY_DESCRIPTOR_CONTROL bits) {
  auto *sd = static_cast<SECURITY_DESCRIPTOR *>(descriptor);
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION) {
    return StandIn_Fail(ERROR_INVALID_SECURITY_DESCR);
  }
  sd->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>((sd->Control & ~mask) | (bits & mask));
  return TRUE;
}

BOOL GetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                  SECURITY_DESCRIPTOR_CONTROL *control, DWORD *revision) {
  auto *sd = static_cast<SECURITY_DESCRIPTOR *>(descriptor);
  if (sd == nullptr || control == nullptr || revision == nullptr) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  *control = sd->Control;
  *revision = sd->Revision;
  return TRUE;
}

DWORD GetNamedSecurityInfoW(const char16_t *objectName, SE_OBJECT_TYPE objectType,
                            SECURITY_INFORMATION, PSID *owner, PSID *group, PACL *dacl, PACL *sacl,
                            PSECURITY_DESCRIPTOR *descriptor) {
  Descriptor d;
  DWORD error = ERROR_SUCCESS;
  if (objectType != SE_FILE_OBJECT || descriptor == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (!ReadableDescriptor(objectName, &d, &error)) {
    return error;
  }
  *descriptor = BuildBlock(d, owner, dacl);
  if (group != nullptr) {
    *group = nullptr;
  }
  if (sacl != nullptr) {
    *sacl = nullptr;
  }
  return *descriptor != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

DWORD GetExplicitEntriesFromAclW(PACL acl, ULONG *count, EXPLICIT_ACCESS_W **entries) {
  if (acl == nullptr || count == nullptr || entries == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  std::vector<Ace> aces;
  for (Ace &ace : AcesOf(acl)) {
    if ((ace.flags & INHERITED_ACE) == 0) {
      aces.push_back(std::move(ace));
    }
  }
  size_t size = aces.size() * sizeof(EXPLICIT_ACCESS_W);
  for (const Ace &ace : aces) {
    size += ace.sid.size();
  }
  auto *block = static_cast<BYTE *>(LocalAlloc(LMEM_ZEROINIT, size));
  if (block == nullptr) {
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  auto *out = reinterpret_cast<EXPLICIT_ACCESS_W *>(block);
  BYTE *sidAt = block + aces.size() * sizeof(EXPLICIT_ACCESS_W);
  for (size_t i = 0; i < aces.size(); i++) {
    std::memcpy(sidAt, aces[i].sid.data(), aces[i].sid.size());
    out[i].grfAccessPermissions = aces[i].mask;
    out[i].grfAccessMode = aces[i].type == ACCESS_DENIED_ACE_TYPE ? DENY_ACCESS : GRANT_ACCESS;
    out[i].grfInheritance = aces[i].flags;
    out[i].Trustee.TrusteeForm = TRUSTEE_IS_SID;
    out[i].Trustee.ptstrName = reinterpret_cast<char16_t *>(sidAt);
    sidAt += aces[i].sid.size();
  }
  *count = static_cast<ULONG>(aces.size());
  *entries = aces.empty() ? (LocalFree(block), nullptr) : out;
  return ERROR_SUCCESS;
}

BOOL GetFileSecurityW(const char16_t *fileName, SECURITY_INFORMATION,
                      PSECURITY_DESCRIPTOR descriptor, DWORD length, DWORD *lengthNeeded) {
  Descriptor d;
  DWORD error = ERROR_SUCCESS;
  if (lengthNeeded == nullptr) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  if (!ReadableDescriptor(fileName, &d, &error)) {
    return StandIn_Fail(error);
  }
  *lengthNeeded = static_cast<DWORD>(BlockSize(d));
  if (descriptor == nullptr || length < *lengthNeeded) {
    return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memset(descriptor, 0, *lengthNeeded);
  WriteBlock(d, static_cast<BYTE *>(descriptor), nullptr, nullptr);
  return TRUE;
}

void MapGenericMask(DWORD *accessMask, const GENERIC_MAPPING *mapping) {
  const std::pair<DWORD, DWORD> generic[] = {{GENERIC_READ, mapping->GenericRead},
                                             {GENERIC_WRITE, mapping->GenericWrite},
                                             {GENERIC_EXECUTE, mapping->GenericExecute},
                                             {GENERIC_ALL, mapping->GenericAll}};
  for (const auto &[bit, rights] : generic) {
    if ((*accessMask & bit) != 0) {
      *accessMask = (*accessMask & ~bit) | rights;
    }
  }
}

BOOL AccessCheck(PSECURITY_DESCRIPTOR descriptor, HANDLE token, DWORD desiredAccess,
                 const GENERIC_MAPPING *, PRIVILEGE_SET *privileges, DWORD *privilegesLength,
                 DWORD *grantedAccess, BOOL *accessStatus) {
  std::shared_ptr<TokenObject> object = StandIn_Find<TokenObject>(token);
  auto *sd = static_cast<const SECURITY_DESCRIPTOR *>(descriptor);
  if (object == nullptr) {
    return StandIn_Fail(ERROR_INVALID_HANDLE);
  }
  if (!object->impersonation_) {
    return StandIn_Fail(ERROR_NO_IMPERSONATION_TOKEN);
  }
  if ((desiredAccess & (GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL)) != 0) {
    return StandIn_Fail(ERROR_GENERIC_NOT_MAPPED);
  }
  if (sd == nullptr || sd->Revision != SECURITY_DESCRIPTOR_REVISION || grantedAccess == nullptr ||
      accessStatus == nullptr || privilegesLength == nullptr) {
    return StandIn_Fail(ERROR_INVALID_PARAMETER);
  }
  if (privileges == nullptr || *privilegesLength < sizeof(PRIVILEGE_SET)) {
    *privilegesLength = sizeof(PRIVILEGE_SET);
    return StandIn_Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  privileges->PrivilegeCount = 0;
  Descriptor d;
  d.owner = sd->Owner != nullptr ? SidOf(sd->Owner) : Sid();
  if (sd->Dacl != nullptr) {
    d.aces = AcesOf(sd->Dacl);
  }
  // A descriptor without a DACL denies nothing.
  DWORD granted = sd->Dacl != nullptr ? GrantedBy(d) : FILE_ALL_ACCESS;
  *accessStatus = (granted & desiredAccess) == desiredAccess;
  *grantedAccess = *accessStatus ? desiredAccess : 0;
  SetLastError(*accessStatus ? ERROR_SUCCESS : ERROR_ACCESS_DENIED);
  return TRUE;
}

/* The SSPI functions of the Win32 stand-in: a scripted "Negotiate" package. */
#include "win32/win32Sspi.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "win32/standinObject.h"
#include "win32/standinState.h"
#include "win32/win32Environment.h"

namespace {

constexpr ULONG_PTR kCredentialTag = 1;
constexpr ULONG_PTR kContextTag = 2;

struct Context {
  int legs = 0;  // legs taken so far
};

std::mutex handlesLock;
ULONG_PTR nextId = 1;
std::map<ULONG_PTR, bool> &Credentials() {
  static auto *credentials = new std::map<ULONG_PTR, bool>();
  return *credentials;
}
std::map<ULONG_PTR, Context> &Contexts() {
  static auto *contexts = new std::map<ULONG_PTR, Context>();
  return *contexts;
}

std::map<std::string, std::string> Script() {
  std::map<std::string, std::string> settings;
  StandIn_ReadSettings("sspi", &settings);
  return settings;
}

/* The status a setting scripts, or `fallback` when it is absent. */
SECURITY_STATUS Status(const std::map<std::string, std::string> &script, const std::string &key,
                       SECURITY_STATUS fallback) {
  auto it = script.find(key);
  if (it == script.end()) {
    return fallback;
  }
  return static_cast<SECURITY_STATUS>(
      static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 0)));
}

int Legs(const std::map<std::string, std::string> &script) {
  auto it = script.find("legs");
  int legs = it == script.end() ? 2 : std::atoi(it->second.c_str());
  return legs < 1 ? 1 : legs;
}

std::string UserName() {
  char16_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  return GetUserNameW(name, &size) ? StandIn_Narrow(name) : std::string();
}

SecBuffer *TokenBuffer(SecBufferDesc *desc) {
  if (desc == nullptr || desc->pBuffers == nullptr) {
    return nullptr;
  }
  for (ULONG i = 0; i < desc->cBuffers; i++) {
    if (desc->pBuffers[i].BufferType == SECBUFFER_TOKEN) {
      return &desc->pBuffers[i];
    }
  }
  return nullptr;
}

bool IsHandle(const SecHandle *handle, ULONG_PTR tag) {
  return handle != nullptr && handle->dwUpper == tag;
}

}  // namespace

SECURITY_STATUS AcquireCredentialsHandleA(char *, char *package, ULONG credentialUse, void *,
                                          void *, SEC_GET_KEY_FN, void *, CredHandle *credential,
                                          TimeStamp *expiry) {
  if (credential == nullptr) {
    return SEC_E_INVALID_HANDLE;
  }
  if (package == nullptr || strcasecmp(package, "Negotiate") != 0) {
    return SEC_E_SECPKG_NOT_FOUND;
  }
  if ((credentialUse & SECPKG_CRED_OUTBOUND) == 0) {
    return SEC_E_NO_CREDENTIALS;
  }
  SECURITY_STATUS status = Status(Script(), "fail.acquire", SEC_E_OK);
  if (status < 0) {
    return status;
  }
  std::lock_guard<std::mutex> guard(handlesLock);
  ULONG_PTR id = nextId++;
  Credentials()[id] = true;
  *credential = {id, kCredentialTag};
  if (expiry != nullptr) {
    *expiry = {0xFFFFFFFF, 0x7FFFFFFF};
  }
  return SEC_E_OK;
}

SECURITY_STATUS FreeCredentialsHandle(CredHandle *credential) {
  std::lock_guard<std::mutex> guard(handlesLock);
  if (!IsHandle(credential, kCredentialTag) || Credentials().erase(credential->dwLower) == 0) {
    return SEC_E_INVALID_HANDLE;
  }
  return SEC_E_OK;
}

SECURITY_STATUS InitializeSecurityContextA(CredHandle *credential, CtxtHandle *context,
                                           char *targetName, ULONG, ULONG, ULONG,
                                           SecBufferDesc *input, ULONG, CtxtHandle *newContext,
                                           SecBufferDesc *output, ULONG *contextAttr,
                                           TimeStamp *expiry) {
  std::map<std::string, std::string> script = Script();
  std::lock_guard<std::mutex> guard(handlesLock);
  if (!IsHandle(credential, kCredentialTag) || Credentials().count(credential->dwLower) == 0) {
    return SEC_E_INVALID_HANDLE;
  }
  Context *existing = nullptr;
  if (context != nullptr) {
    auto it = IsHandle(context, kContextTag) ? Contexts().find(context->dwLower) : Contexts().end();
    if (it == Contexts().end()) {
      return SEC_E_INVALID_HANDLE;
    }
    existing = &it->second;
  }
  int leg = existing != nullptr ? existing->legs + 1 : 1;
  SecBuffer *in = TokenBuffer(input);
  if (leg > 1 && (in == nullptr || in->cbBuffer == 0 || in->pvBuffer == nullptr)) {
    return SEC_E_INVALID_TOKEN;
  }
  SecBuffer *out = TokenBuffer(output);
  if (out == nullptr || out->pvBuffer == nullptr || newContext == nullptr) {
    return SEC_E_INVALID_HANDLE;
  }
  SECURITY_STATUS failure = Status(script, "fail.leg" + std::to_string(leg), SEC_E_OK);
  if (failure < 0) {
    out->cbBuffer = 0;
    return failure;
  }
  std::string token = leg == 1
                          ? "NEG1:" + UserName() + "@" + (targetName != nullptr ? targetName : "")
                          : "NEG" + std::to_string(leg) + ":" +
                                std::string(static_cast<const char *>(in->pvBuffer), in->cbBuffer);
  if (token.size() > out->cbBuffer) {
    return SEC_E_BUFFER_TOO_SMALL;
  }
  memcpy(out->pvBuffer, token.data(), token.size());
  out->cbBuffer = static_cast<ULONG>(token.size());
  if (existing == nullptr) {
    ULONG_PTR id = nextId++;
    existing = &Contexts()[id];
    *newContext = {id, kContextTag};
  } else {
    *newContext = *context;
  }
  existing->legs = leg;
  if (contextAttr != nullptr) {
    *contextAttr = 0;
  }
  if (expiry != nullptr) {
    *expiry = {0xFFFFFFFF, 0x7FFFFFFF};
  }
  bool complete = script.count("complete") != 0 && script["complete"] == "1";
  if (leg < Legs(script)) {
    return complete ? SEC_I_COMPLETE_AND_CONTINUE : SEC_I_CONTINUE_NEEDED;
  }
  return complete ? SEC_I_COMPLETE_NEEDED : SEC_E_OK;
}

SECURITY_STATUS CompleteAuthToken(CtxtHandle *context, SecBufferDesc *token) {
  SECURITY_STATUS status = Status(Script(), "fail.complete", SEC_E_OK);
  std::lock_guard<std::mutex> guard(handlesLock);
  if (!IsHandle(context, kContextTag) || Contexts().count(context->dwLower) == 0) {
    return SEC_E_INVALID_HANDLE;
  }
  if (TokenBuffer(token) == nullptr) {
    return SEC_E_INVALID_TOKEN;
  }
  return status;
}

SECURITY_STATUS DeleteSecurityContext(CtxtHandle *context) {
  std::lock_guard<std::mutex> guard(handlesLock);
  if (!IsHandle(context, kContextTag) || Contexts().erase(context->dwLower) == 0) {
    return SEC_E_INVALID_HANDLE;
  }
  return SEC_E_OK;
}

SecurityFunctionTableA *InitSecurityInterfaceA() {
  static SecurityFunctionTableA table = [] {
    SecurityFunctionTableA t{};
    t.dwVersion = 1;
    t.AcquireCredentialsHandleA = &AcquireCredentialsHandleA;
    t.FreeCredentialsHandle = &FreeCredentialsHandle;
    t.InitializeSecurityContextA = &InitializeSecurityContextA;
    t.CompleteAuthToken = &CompleteAuthToken;
    t.DeleteSecurityContext = &DeleteSecurityContext;
    return t;
  }();
  return &table;
}

StandIn_SspiCounts StandIn_SspiHandleCounts() {
  std::lock_guard<std::mutex> guard(handlesLock);
  return {static_cast<int>(Credentials().size()), static_cast<int>(Contexts().size())};
}

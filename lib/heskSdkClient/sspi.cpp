/* Login tokens of the Windows Negotiate package through the SSPI dispatch table. */
#include "heskSdkClient/sspi.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "heskSdkClient/rpcConnection.h"
#include "misc/base64.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "win32/win32Loader.h"
#include "win32/winCrtPoison.h"

namespace HeskSdkClient {

namespace {

using Tandrel::Service::kLogError;
using Tandrel::Service::kLogTrivia;
using Tandrel::Service::LogInternal;

constexpr ULONG kContextRequest = ISC_REQ_DELEGATE | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_CONNECTION;  // 0x81D

/* A handle is released only when neither half is all ones. */
bool IsHeld(const SecHandle &handle) {
  return handle.dwLower != kSspiInvalidHalf && handle.dwUpper != kSspiInvalidHalf;
}

void Invalidate(SecHandle &handle) {
  handle = {kSspiInvalidHalf, kSspiInvalidHalf};
}

/* The host of the session's server URL. */
std::string TargetName(const std::string &server) {
  std::string url = ApplyServerUrlRule(server);
  bool useSsl = false;
  std::string host;
  int32_t port = 0;
  std::string path;
  return Tandrel::Http::ParseHttpURL(url, useSsl, host, port, path) ? host : std::string();
}

/* Loads the dispatch table once per session; false when the interface cannot be had. */
bool LoadInterface(SspiSession session) {
  SspiState &state = session.state;
  if (state.functionTable != nullptr) {
    return true;
  }
  HMODULE module = Win32U_LoadLibrary("secur32.dll");
  FARPROC proc = module != nullptr ? GetProcAddress(module, "InitSecurityInterfaceA") : nullptr;
  if (proc == nullptr) {
    LogInternal(session.logger, kLogError, "Cannot load the SSPI interface, error %1.",
                static_cast<uint32_t>(GetLastError()));
    return false;
  }
  state.entryPoint = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(proc);
  state.functionTable = state.entryPoint();
  return state.functionTable != nullptr;
}

}  // namespace

bool SspiAuthenticate(SspiSession session, const uint8_t *challenge, size_t challengeLength,
                      std::string &token) {
  LogInternal(session.logger, kLogTrivia, "Authenticate with SSPI.");
  token.clear();
  if (!LoadInterface(session)) {
    return false;
  }
  SspiCleanup(session);
  uint8_t *buffer = nullptr;
  size_t length = 0;
  bool result = SspiGenerateClientToken(session, nullptr, 0, &buffer, &length);
  if (!result) {
    LogInternal(session.logger, kLogError, "Cannot generate client context.");
  } else if (challenge != nullptr) {
    result = SspiGenerateClientToken(session, challenge, challengeLength, &buffer, &length);
    if (!result) {
      LogInternal(session.logger, kLogError,
                  "Cannot generate client context with the challenge token.");
    }
  }
  token.resize(Base64_EncodeBound(buffer, length));
  size_t textLength = 0;
  Base64_EncodeInto(buffer, length, token.data(), token.size(), &textLength);
  token.resize(textLength);
  SspiCleanup(session);
  free(buffer);
  return result;
}

bool SspiGenerateClientToken(SspiSession session, const uint8_t *input, size_t inputLength,
                             uint8_t **buffer, size_t *length) {
  SspiState &state = session.state;
  const SecurityFunctionTableA *table = state.functionTable;
  LogInternal(session.logger, kLogTrivia, "Generate client.");
  if (input == nullptr) {
    char package[] = "Negotiate";
    TimeStamp expiry;
    SECURITY_STATUS status =
        table->AcquireCredentialsHandleA(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                         nullptr, nullptr, &state.credentials, &expiry);
    if (status < 0) {
      LogInternal(session.logger, kLogError, "Cannot acquire credentials handle, error %1.",
                  status);
    }
  }
  std::string target = TargetName(session.server);

  auto *output = static_cast<uint8_t *>(Util_MustMalloc(kSspiTokenBufferSize));
  if (*buffer != output) {
    free(*buffer);
  }
  *buffer = output;
  *length = 0;
  SecBuffer outToken = {static_cast<ULONG>(kSspiTokenBufferSize), SECBUFFER_TOKEN, output};
  SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outToken};
  SecBuffer inToken = {static_cast<ULONG>(inputLength), SECBUFFER_TOKEN,
                       const_cast<uint8_t *>(input)};
  SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inToken};

  ULONG attributes = 0;
  TimeStamp expiry;
  SECURITY_STATUS status = table->InitializeSecurityContextA(
      &state.credentials, input != nullptr ? &state.context : nullptr, target.data(),
      kContextRequest, 0, SECURITY_NATIVE_DREP, input != nullptr ? &inDesc : nullptr, 0,
      &state.context, &outDesc, &attributes, &expiry);
  if (status < 0) {
    LogInternal(session.logger, kLogError,
                "Cannot initialize security context, challengeBytes = %1, error %2.", inputLength,
                status);
    return false;
  }
  if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
    SECURITY_STATUS completed = table->CompleteAuthToken(&state.context, &outDesc);
    if (completed < 0) {
      LogInternal(session.logger, kLogError, "Cannot complete auth token, error %1.", completed);
      return false;
    }
  }
  *length = outToken.cbBuffer;
  return true;
}

void SspiCleanup(SspiSession session) {
  SspiState &state = session.state;
  LogInternal(session.logger, kLogTrivia, "Clean up SSPI.");
  if (IsHeld(state.context)) {
    state.functionTable->DeleteSecurityContext(&state.context);
    Invalidate(state.context);
  }
  if (IsHeld(state.credentials)) {
    state.functionTable->FreeCredentialsHandle(&state.credentials);
    Invalidate(state.credentials);
  }
}

}  // namespace HeskSdkClient

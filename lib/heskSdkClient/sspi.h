/*
 * Login tokens of the Windows Negotiate package for a management session that logs in as the
 * current Windows user: one attempt of the server's SSPI exchange, an initial step and, given a
 * server challenge, a second step on the same security context. The SSPI interface is loaded from
 * "secur32.dll" at run time, once per session, and called only through its dispatch table.
 *
 * The state belongs to one session and is used under that session's exclusive lock. Both handles
 * are invalid (all bits set) after construction and after every cleanup; a valid handle is owned
 * by the state until SspiCleanup releases it. Token buffers are owned by the caller (free()).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tandrel/tandrel.h"
#include "win32/win32Sspi.h"

namespace HeskSdkClient {

constexpr ULONG_PTR kSspiInvalidHalf = ~static_cast<ULONG_PTR>(0);
/* The size of every output token buffer. */
constexpr size_t kSspiTokenBufferSize = 12000;

struct SspiState {
  SecurityFunctionTableA *functionTable = nullptr;  // none until the first use
  INIT_SECURITY_INTERFACE_A entryPoint = nullptr;
  CtxtHandle context = {kSspiInvalidHalf, kSspiInvalidHalf};
  CredHandle credentials = {kSspiInvalidHalf, kSspiInvalidHalf};
};

/* What a session supplies: its logger, its server text and its SSPI state. */
struct SspiSession {
  const Tandrel::Ref<Tandrel::Service::Logger> &logger;
  const std::string &server;
  SspiState &state;
};

/*
 * One attempt: a fresh context, the initial step and, when `challenge` is given, the challenge
 * step. `token` becomes the standard Base64 of the last step's output (possibly empty). The result
 * of the last step taken; false without a step when the SSPI interface cannot be loaded.
 */
bool SspiAuthenticate(SspiSession session, const uint8_t *challenge, size_t challengeLength,
                      std::string &token);

/*
 * One step: without input it acquires outbound credentials for "Negotiate" and starts a new
 * context, with input it continues the state's context. `*buffer` is replaced by a new
 * kSspiTokenBufferSize-byte buffer (the previous one freed) that receives the token; `*length` is
 * its size (0 on failure). Needs the state's function table.
 */
bool SspiGenerateClientToken(SspiSession session, const uint8_t *input, size_t inputLength,
                             uint8_t **buffer, size_t *length);

/* Deletes the context and frees the credentials that are valid, and marks both invalid. */
void SspiCleanup(SspiSession session);

}  // namespace HeskSdkClient

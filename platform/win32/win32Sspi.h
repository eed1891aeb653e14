/*
 * The SSPI functions of the Win32 stand-in ("secur32.dll"): the dispatch table of
 * InitSecurityInterfaceA and a scripted "Negotiate" package behind it.
 *
 * Tokens are deterministic texts: the first leg of a context writes "NEG1:<user>@<target>" (the
 * user of GetUserNameW, the target name as given), leg N after it writes "NEG<N>:" followed by
 * the input token's bytes. The state file "sspi" ("key=value" lines, read at each call) scripts
 * the package:
 *   legs=N            legs of a context; legs before the last return SEC_I_CONTINUE_NEEDED, the
 *                     last SEC_E_OK (default 2)
 *   complete=1        the same legs return SEC_I_COMPLETE_AND_CONTINUE / SEC_I_COMPLETE_NEEDED
 *   fail.acquire=S    AcquireCredentialsHandleA returns status S (decimal or 0x hex)
 *   fail.legN=S       leg N of InitializeSecurityContextA returns status S and writes no token
 *   fail.complete=S   CompleteAuthToken returns status S
 * Credentials and contexts are handles of one process-wide table guarded by its own lock; an
 * unknown handle fails with SEC_E_INVALID_HANDLE.
 */
#pragma once

#include "win32/win32.h"

using SECURITY_STATUS = LONG;

/* Two 64-bit halves; both all ones means invalid. */
struct SecHandle {
  ULONG_PTR dwLower;
  ULONG_PTR dwUpper;
};
using CredHandle = SecHandle;
using CtxtHandle = SecHandle;

struct TimeStamp {
  DWORD LowPart;
  LONG HighPart;
};

struct SecBuffer {
  ULONG cbBuffer;
  ULONG BufferType;
  void *pvBuffer;
};

struct SecBufferDesc {
  ULONG ulVersion;
  ULONG cBuffers;
  SecBuffer *pBuffers;
};

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = static_cast<SECURITY_STATUS>(0x80090300);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = static_cast<SECURITY_STATUS>(0x80090301);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = static_cast<SECURITY_STATUS>(0x80090305);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = static_cast<SECURITY_STATUS>(0x80090308);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = static_cast<SECURITY_STATUS>(0x8009030C);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = static_cast<SECURITY_STATUS>(0x8009030E);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = static_cast<SECURITY_STATUS>(0x80090321);

constexpr ULONG SECPKG_CRED_INBOUND = 1;
constexpr ULONG SECPKG_CRED_OUTBOUND = 2;
constexpr ULONG SECBUFFER_VERSION = 0;
constexpr ULONG SECBUFFER_TOKEN = 2;
constexpr ULONG SECURITY_NATIVE_DREP = 0x10;
constexpr ULONG ISC_REQ_DELEGATE = 0x1;
constexpr ULONG ISC_REQ_REPLAY_DETECT = 0x4;
constexpr ULONG ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr ULONG ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr ULONG ISC_REQ_CONNECTION = 0x800;

using SEC_GET_KEY_FN = void (*)(void *arg, void *principal, ULONG keyVer, void **key,
                                SECURITY_STATUS *status);

SECURITY_STATUS AcquireCredentialsHandleA(char *principal, char *package, ULONG credentialUse,
                                          void *logonId, void *authData, SEC_GET_KEY_FN getKeyFn,
                                          void *getKeyArgument, CredHandle *credential,
                                          TimeStamp *expiry);
SECURITY_STATUS FreeCredentialsHandle(CredHandle *credential);
SECURITY_STATUS InitializeSecurityContextA(CredHandle *credential, CtxtHandle *context,
                                           char *targetName, ULONG contextReq, ULONG reserved1,
                                           ULONG targetDataRep, SecBufferDesc *input,
                                           ULONG reserved2, CtxtHandle *newContext,
                                           SecBufferDesc *output, ULONG *contextAttr,
                                           TimeStamp *expiry);
SECURITY_STATUS CompleteAuthToken(CtxtHandle *context, SecBufferDesc *token);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle *context);

using ACQUIRE_CREDENTIALS_HANDLE_FN_A = decltype(&AcquireCredentialsHandleA);
using FREE_CREDENTIALS_HANDLE_FN = decltype(&FreeCredentialsHandle);
using INITIALIZE_SECURITY_CONTEXT_FN_A = decltype(&InitializeSecurityContextA);
using COMPLETE_AUTH_TOKEN_FN = decltype(&CompleteAuthToken);
using DELETE_SECURITY_CONTEXT_FN = decltype(&DeleteSecurityContext);

/* The dispatch table in Windows' slot order; slots this stand-in does not serve are NULL. */
struct SecurityFunctionTableA {
  ULONG dwVersion;
  void *EnumerateSecurityPackagesA;
  void *QueryCredentialsAttributesA;
  ACQUIRE_CREDENTIALS_HANDLE_FN_A AcquireCredentialsHandleA;
  FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
  void *Reserved2;
  INITIALIZE_SECURITY_CONTEXT_FN_A InitializeSecurityContextA;
  void *AcceptSecurityContext;
  COMPLETE_AUTH_TOKEN_FN CompleteAuthToken;
  DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
  void *ApplyControlToken;
  void *QueryContextAttributesA;
  void *ImpersonateSecurityContext;
  void *RevertSecurityContext;
  void *MakeSignature;
  void *VerifySignature;
  void *FreeContextBuffer;
  void *QuerySecurityPackageInfoA;
  void *Reserved3;
  void *Reserved4;
  void *ExportSecurityContext;
  void *ImportSecurityContextA;
  void *AddCredentialsA;
  void *Reserved8;
  void *QuerySecurityContextToken;
  void *EncryptMessage;
  void *DecryptMessage;
  void *SetContextAttributesA;
};

using INIT_SECURITY_INTERFACE_A = SecurityFunctionTableA *(*)();

SecurityFunctionTableA *InitSecurityInterfaceA();

/* For tests: the credentials and contexts currently held. */
struct StandIn_SspiCounts {
  int credentials;
  int contexts;
};
StandIn_SspiCounts StandIn_SspiHandleCounts();

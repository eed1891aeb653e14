/*
 * Kinds 1 to 5: the disk through an NFC session. Kinds 1 to 4 bind through the host's
 * authentication daemon (the management agent's services for 1 and 3, the host's for 2 and 4;
 * TLS for 3 and 4) and switch to the asynchronous NFC mode once, at connect, when "NBD_AIO" is on
 * and the server reports an NFC version; kind 5 greets a local NFC server directly and stays
 * synchronous. "Asynchronous mode" below always means that the session has its asynchronous
 * context open.
 *
 * In the asynchronous mode a completion routine runs on the NFC receive thread and touches only
 * its own record and the caller's routine data and error out-value. NFC results become NBD codes
 * by one table (MapResult).
 */
#include <cstdlib>
#include <cstring>

#include "featureState/featureState.h"
#include "log/log.h"
#include "misc/util.h"
#include "nbdclient/nbdClientInt.h"
#include "nfclib/nfcAio.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcGreeting.h"
#include "nfclib/nfcSession.h"
#include "public/verify.h"
#include "ssl/sslIdDb.h"
#include "ssl/sslVerify.h"

#include "win32/winCrtPoison.h"

namespace {

// Bounds the bind through the authentication daemon; the local kind does not use it.
constexpr int32_t kBindTimeoutMs = 10000;

// NFC_ASYNC must map to NBD_ERR_ASYNC: QueueAio returns this result directly, and ClientRW tells
// from it whether its record still belongs to it. Codes without a case of their own become
// NBD_ERR_GENERIC.
NbdErr MapResult(NfcErr result) {
  switch (result) {
    case NFC_SUCCESS:
      return NBD_ERR_SUCCESS;
    case NFC_KESTOR_ERROR:
      return NBD_ERR_KESTOR;
    case NFC_NETWORK_ERROR:
      return NBD_ERR_NETWORK_CONNECT;
    case NFC_NO_MEMORY:
      return NBD_ERR_INSUFFICIENT_RESOURCES;
    case NFC_ASYNC:
      return NBD_ERR_ASYNC;
    default:
      return NBD_ERR_GENERIC;
  }
}

/* Open and close count a queued request as done. */
NbdErr MapOpenClose(NfcErr result) {
  return result == NFC_ASYNC ? NBD_ERR_SUCCESS : MapResult(result);
}

/* The disk library's error of a failure: only a disk library failure carries one. */
void SetEmbeddedError(KestorError *outKestorError, NfcErr result, uint64_t detail) {
  // The asynchronous calls deliver a 64-bit detail from which the code has to be extracted. Other
  // results store KESTOR_SUCCESS, so no stale error remains in the out-value.
  NbdSetError(outKestorError, result == NFC_KESTOR_ERROR
                                  ? static_cast<KestorError>(Nfc_ExtractEmbeddedError(detail))
                                  : KESTOR_SUCCESS);
}

/* Of the synchronous operations, whose detail is the plain code. */
void SetDetailError(KestorError *outKestorError, NfcErr result, uint32_t detail) {
  NbdSetError(outKestorError, result == NFC_KESTOR_ERROR ? detail : KESTOR_SUCCESS);
}

// Asked anew by each operation instead of being stored at connect. The null test covers a context
// whose session was not made or has been released.
bool IsAsync(NBD_Context *context) {
  return context->session != nullptr && NfcAio_IsSessionOpen(context->session);
}

/* An asynchronous request with a completion routine. */
struct AioRecord {
  // Everything the completion needs is kept here, because the call that queued the request may
  // have returned by then. That includes `detail`, which the library fills through a pointer and
  // which therefore cannot be a local of QueueAio.
  NbdDoneFn done;
  void *doneData;
  uint64_t detail;
  KestorError *outKestorError;
};

// Runs once for a queued request and frees its record. The error out-value is written before the
// caller's routine is called, so the routine can read it; that out-value must therefore stay valid
// until completion.
void NbdNfcAioDone(NfcErr result, void *argument, void *) {
  auto *record = static_cast<AioRecord *>(argument);
  SetEmbeddedError(record->outKestorError, result, record->detail);
  // Copied out because the record is freed before the routine runs.
  NbdDoneFn done = record->done;
  void *doneData = record->doneData;
  free(record);
  done(MapResult(result), doneData);
}

/* Queues one request: with a routine through a record, else waiting for it. */
template <typename Queue>
NbdErr QueueAio(KestorError *outKestorError, NbdDoneFn done, void *doneData, Queue queue) {
  if (done == nullptr) {
    // A null callback makes the request complete before `queue` returns, so the detail can live on
    // the stack.
    uint64_t detail = 0;
    NfcErr result = queue(&detail, nullptr, nullptr);
    SetEmbeddedError(outKestorError, result, detail);
    return MapResult(result);
  }
  auto *record = static_cast<AioRecord *>(Util_MustMalloc(sizeof(AioRecord)));
  *record = {done, doneData, 0, outKestorError};
  NfcErr result = queue(&record->detail, NbdNfcAioDone, record);
  // Any other result means that the callback will not run, so the record is read and freed here.
  // After NFC_ASYNC the callback owns it and may already have freed it.
  if (result != NFC_ASYNC) {
    SetEmbeddedError(outKestorError, result, record->detail);
    free(record);
  }
  return MapResult(result);
}

// Looks up the host's id, starts the sockets, binds through the daemon and then, if conditions
// allow, opens the asynchronous session. A failure cleans up nothing here: NbdClientOpenParsed
// calls disconnect, which releases whatever was reached.
NbdErr NbdNfcConnect(NBD_Context *context, const char *host, int32_t port, const char *user,
                     const char *secret, char **errorText, bool haService) {
  SSLIdDb *db = SSLIdDb_GetMemoryDb();
  VERIFY(db != nullptr);
  SSLVerifyParam verify;
  // When the in-memory database has no SHA-1 id for this host, the verification is set up with a
  // null id string.
  SSLId *id = SSLIdDb_Lookup(db, host, SSLID_TYPE_SHA1);
  SSL_InitVerifyParam(&verify, host, id != nullptr ? SSLId_ToString(id) : nullptr);
  // Only a lookup that found an id has something to give back, both the id itself and the
  // database's entry.
  if (id != nullptr) {
    SSLId_Free(id);
    SSLIdDb_Release(db, host, SSLID_TYPE_SHA1);
  }
  // The message must be a heap copy, because NbdClientOpenParsed logs it and then frees it.
  if (!NbdStartSockets(context)) {
    *errorText = Util_MustStrdup("Could not start the socket library");
    return NBD_ERR_NETWORK_CONNECT;
  }
  // The operation table is the same with and without TLS, so the kind stored by SetOps decides
  // here.
  bool useTls = context->kind == NBD_KIND_ZELA_NFCSSL || context->kind == NBD_KIND_HA_NFCSSL;
  // The session and the daemon connection go straight into the context, where disconnect finds
  // them.
  if (!Nfc_BindAndEstablishAuthdCnx2(host, &verify, user, secret, haService,
                                     static_cast<uint32_t>(port), useTls, &context->session,
                                     &context->authd, nullptr, errorText, kBindTimeoutMs)) {
    return NBD_ERR_NETWORK_CONNECT;
  }
  // The feature states are loaded before the switch is read on the next line.
  FeatureStateLib_Load();
  // If either condition fails the session stays synchronous, and IsAsync then sends the later
  // operations down their synchronous branch.
  if (*FeatureStateLib_NBD_AIO.load() && context->session->serverNfcVersion != 0) {
    const NfcAioSessionParams params = {1, 0, 0, 1, 0, 0};
    // A failure here fails the whole connect although the bind succeeded; there is no return to
    // the synchronous mode.
    return MapResult(NfcAio_OpenSession(context->session, &params));
  }
  return NBD_ERR_SUCCESS;
}

NbdErr NbdNfcConnectZela(NBD_Context *context, const char *host, int32_t port, const char *user,
                         const char *secret, char **errorText) {
  // The last argument selects the service at the daemon: false for the management agent's, true
  // for the host's.
  return NbdNfcConnect(context, host, port, user, secret, errorText, false);
}

NbdErr NbdNfcConnectHost(NBD_Context *context, const char *host, int32_t port, const char *user,
                         const char *secret, char **errorText) {
  return NbdNfcConnect(context, host, port, user, secret, errorText, true);
}

// The host, user and secret are ignored: the server is always on the local machine and gets a
// local greeting instead of a login through the daemon.
NbdErr NbdLocalNfcConnect(NBD_Context *context, const char *, int32_t port, const char *,
                          const char *, char **errorText) {
  if (!NbdStartSockets(context)) {
    *errorText = Util_MustStrdup("Could not start the socket library");
    return NBD_ERR_NETWORK_CONNECT;
  }
  NfcClientParams params;
  NfcClientParams_Init(&params);
  NfcClientParams_SetLocalGreetings(&params);
  // The cast keeps the low 16 bits, so 70000 would become 4464. The string parser checks the
  // range, but a caller that fills an NbdConnection itself must keep to it.
  params.port = static_cast<uint16_t>(port);
  // The size of the literal includes its terminator.
  memcpy(params.host, "localhost", sizeof "localhost");
  // The session is stored in the context before the handshake, so that after a failed handshake
  // disconnect still finds it.
  NfcErr result = NfcSessionAlloc(&context->session);
  if (result == NFC_SUCCESS) {
    result = NfcClientDoHandshake(&params, context->session);
    if (result != NFC_SUCCESS) {
      LogWarning("Failed to connect: %d\n", result);
      *errorText = Util_MustStrdup("Failed to connect");
    }
  } else {
    LogWarning("Failed to allocate session: %d\n", result);
    *errorText = Util_MustStrdup("Failed to allocate session");
  }
  Util_Zero(&params, sizeof params);
  // Whatever went wrong is reported as a connection failure; the NFC code itself appears only in
  // the log.
  return result == NFC_SUCCESS ? NBD_ERR_SUCCESS : NBD_ERR_NETWORK_CONNECT;
}

// Both modes fill the same geometry, from which the disk information is made only on success. A
// capacity of 1073741824 bytes with 512-byte sectors gives 2097152 sectors.
NbdErr NbdNfcOpen(NBD_Context *context, const char *path, uint32_t openFlags,
                  NBD_DiskInfo *info, KestorError *outKestorError) {
  NfcDiskGeometry geometry = {};
  NfcErr result;
  if (IsAsync(context)) {
    uint64_t detail = 0;
    // The result also holds the file handle that later asynchronous operations use, which is why
    // it is stored in the context and not in a local.
    result = NfcAio_OpenDisk(context->session, path, openFlags, &context->aio, &detail, nullptr,
                             nullptr);
    SetEmbeddedError(outKestorError, result, detail);
    geometry = {context->aio.capacity, context->aio.sectorSize, context->aio.cylinders,
                context->aio.heads, context->aio.sectorsPerTrack};
  } else {
    uint32_t detail = 0;
    result = NfcFssrvr_OpenDisk(context->session, path, openFlags, &geometry, &detail);
    SetDetailError(outKestorError, result, detail);
  }
  // The geometry may be unset after a failure, so it is not looked at before this test.
  NbdErr code = MapOpenClose(result);
  if (code != NBD_ERR_SUCCESS) {
    return code;
  }
  if (geometry.sectorSize == 0) {
    // The capacity in sectors would divide by it.
    LogInfo("%s: the server reports a sector size of 0\n", __func__);
    return NBD_ERR_GENERIC;
  }
  *info = {geometry.capacity,  geometry.sectorSize, geometry.capacity / geometry.sectorSize,
           geometry.cylinders, geometry.heads,      geometry.sectorsPerTrack};
  return NBD_ERR_SUCCESS;
}

NbdErr NbdNfcIO(NBD_Context *context, bool write, uint64_t startSector, const IOVecEntry *buffer,
                KestorError *outKestorError, NbdDoneFn done, void *doneData) {
  // The NFC calls take a 32-bit length, and a buffer joined from many entries can exceed it.
  // Without this test a transfer of 4 GiB would be cut to a length of 0.
  if (buffer->len > UINT32_MAX) {
    NbdSetError(outKestorError, KESTOR_SUCCESS);
    LogInfo("%s: a transfer of %I64u bytes is too long\n", __func__, buffer->len);
    return NBD_ERR_INVALID_INPUT;
  }
  // Sector 8 is byte 4096. The factor is the fixed 512 even when the server reports another sector
  // size.
  uint64_t offset = startSector * NBD_SECTOR_SIZE;
  auto length = static_cast<uint32_t>(buffer->len);
  if (IsAsync(context)) {
    uint32_t flags = write ? 0 : NFC_AIO_IO_READ;
    // The lambda may capture locals by reference because QueueAio calls it before returning. The
    // data buffer is different: it must stay valid until the request completes.
    return QueueAio(outKestorError, done, doneData,
                    [&](uint64_t *detail, NfcAioCallback callback, void *argument) {
                      return NfcAio_AIO(context->aio.file, flags, context->compression, offset,
                                        length, buffer->base, nullptr, detail, callback,
                                        argument);
                    });
  }
  uint32_t detail = 0;
  NfcErr result = NfcFssrvr_IOEx(context->session, write, 0, context->compression, offset, length,
                                 buffer->base, nullptr, &detail);
  // Set before NbdComplete, which may call the routine, so that the error is in place when the
  // routine runs.
  SetDetailError(outKestorError, result, detail);
  return NbdComplete(MapResult(result), done, doneData);
}

NbdErr NbdNfcRead(NBD_Context *context, uint64_t startSector, const IOVecEntry *buffer,
                  KestorError *outKestorError, NbdDoneFn done, void *doneData) {
  return NbdNfcIO(context, false, startSector, buffer, outKestorError, done, doneData);
}

NbdErr NbdNfcWrite(NBD_Context *context, uint64_t startSector, const IOVecEntry *buffer,
                   KestorError *outKestorError, NbdDoneFn done, void *doneData) {
  return NbdNfcIO(context, true, startSector, buffer, outKestorError, done, doneData);
}

NbdErr NbdNfcClose(NBD_Context *context, KestorError *outKestorError) {
  NfcErr result;
  if (IsAsync(context)) {
    uint64_t detail = 0;
    result = NfcAio_CloseFile(context->aio.file, &detail, nullptr, nullptr);
    // The handle is dropped even when the close failed, so nothing can use it again.
    context->aio.file = nullptr;
    SetEmbeddedError(outKestorError, result, detail);
  } else {
    uint32_t detail = 0;
    result = NfcFssrvr_Close(context->session, &detail);
    SetDetailError(outKestorError, result, detail);
  }
  return MapOpenClose(result);
}

/* A NULL-terminated array of copies of the list's keys (NULL for none); frees the list. */
char **ConvertKeyList(NfcDDBList *list) {
  char **keys = nullptr;
  if (list->count > 0) {
    auto count = static_cast<size_t>(list->count);
    // The additional zeroed slot is the terminator: two keys take three slots, the last of them
    // NULL.
    keys = static_cast<char **>(Util_MustCalloc(count + 1, sizeof(char *)));
    for (size_t i = 0; i < count; i++) {
      // Each key is copied because the originals go away with the list below.
      keys[i] = Util_MustStrdup(list->keys[i]);
    }
  }
  // Also reached for an empty list, so the caller never has to free it.
  NfcFssrvr_FreeDDBList(list);
  return keys;
}

/*
 * The disk database. In the asynchronous mode the request is waited for, so a routine, when
 * given, gets the code at once as in the synchronous mode.
 */
NbdErr NbdNfcDDBGet(NBD_Context *context, const char *key, char **outValue, NbdDoneFn done,
                    void *doneData) {
  NbdErr code;
  KestorError error = KESTOR_SUCCESS;
  if (IsAsync(context)) {
    // The caller's routine is deliberately not passed on. QueueAio waits instead, which lets
    // `error` be a local, and NbdComplete serves the routine at the end.
    code = QueueAio(&error, nullptr, nullptr,
                    [&](uint64_t *detail, NfcAioCallback callback, void *argument) {
                      return NfcAio_DDBGet(context->aio.file, key, outValue, detail, callback,
                                           argument);
                    });
  } else {
    uint32_t detail = 0;
    NfcErr result = NfcFssrvr_DDBGet(context->session, key, outValue, &detail);
    SetDetailError(&error, result, detail);
    // The synchronous mode reports every failure as NBD_ERR_KESTOR, whereas the asynchronous
    // branch keeps the finer codes of MapResult.
    code = result == NFC_SUCCESS ? NBD_ERR_SUCCESS : NBD_ERR_KESTOR;
  }
  // NBD_ERR_KESTOR is 19 and NBD_ERR_ASYNC is 20, so a queued result lies outside the range and is
  // not logged as a failure. For a failure that did not come from the disk library the logged
  // error is KESTOR_SUCCESS.
  if (code >= NBD_ERR_GENERIC && code <= NBD_ERR_KESTOR) {
    LogInfo("Unable to get DDB value for key %s. KestorError : %s (0x%x) \n", key,
            Nfc_Kestor_GetErrorText(error), error);
  }
  return NbdComplete(code, done, doneData);
}

NbdErr NbdNfcDDBSet(NBD_Context *context, const char *key, const char *value, NbdDoneFn done,
                    void *doneData) {
  NbdErr code;
  KestorError error = KESTOR_SUCCESS;
  if (IsAsync(context)) {
    // Waits as the get does, so key and value need to be valid only during this call.
    code = QueueAio(&error, nullptr, nullptr,
                    [&](uint64_t *detail, NfcAioCallback callback, void *argument) {
                      return NfcAio_DDBSet(context->aio.file, key, value, detail, callback,
                                           argument);
                    });
  } else {
    uint32_t detail = 0;
    NfcErr result = NfcFssrvr_DDBSet(context->session, key, value, &detail);
    SetDetailError(&error, result, detail);
    code = result == NFC_SUCCESS ? NBD_ERR_SUCCESS : NBD_ERR_KESTOR;
  }
  if (code >= NBD_ERR_GENERIC && code <= NBD_ERR_KESTOR) {
    LogInfo("Unable to set DDB value for key %s to %s. KestorError : %s (0x%x) \n", key, value,
            Nfc_Kestor_GetErrorText(error), error);
  }
  return NbdComplete(code, done, doneData);
}

NbdErr NbdNfcDDBEnum(NBD_Context *context, char ***outKeys, NbdDoneFn done, void *doneData) {
  // Starts out empty, so that the conversion below finds a count of 0 if the request fails without
  // filling it.
  NfcDDBList list = {};
  NbdErr code;
  if (IsAsync(context)) {
    // No error out-value is passed, as this operation has none to offer; NbdSetError accepts the
    // null pointer.
    code = QueueAio(nullptr, nullptr, nullptr,
                    [&](uint64_t *detail, NfcAioCallback callback, void *argument) {
                      return NfcAio_DDBEnum(context->aio.file, detail, &list, callback, argument);
                    });
  } else {
    code = NfcFssrvr_DDBEnum(context->session, &list) == NFC_SUCCESS ? NBD_ERR_SUCCESS
                                                                     : NBD_ERR_KESTOR;
  }
  // Converted whatever the result, because the conversion is also what frees the list. An empty
  // list succeeds here with NULL, which NBD_ClientDDBEnum turns into NBD_ERR_KESTOR.
  char **keys = ConvertKeyList(&list);
  if (code == NBD_ERR_SUCCESS) {
    *outKeys = keys;
  } else {
    free(keys);
  }
  return NbdComplete(code, done, doneData);
}

NbdErr NbdNfcSync(NBD_Context *context, KestorError *outKestorError, NbdDoneFn done,
                  void *doneData) {
  if (!IsAsync(context)) {
    NbdSetError(outKestorError, KESTOR_SUCCESS);
    return NbdComplete(NBD_ERR_SUCCESS, done, doneData);  // nothing is held back
  }
  // Unlike the disk database calls, this one passes the routine on, so with a routine it may
  // return while the sync is still running.
  return QueueAio(outKestorError, done, doneData,
                  [&](uint64_t *detail, NfcAioCallback callback, void *argument) {
                    return NfcAio_Sync(context->aio.file, detail, callback, argument);
                  });
}

NbdErr NbdNfcWait(NBD_Context *context, KestorError *outKestorError) {
  NbdSetError(outKestorError, KESTOR_SUCCESS);
  // In the synchronous mode each operation has finished before its call returned, so there is
  // nothing to wait for.
  return IsAsync(context) ? MapResult(NfcAio_Wait(context->aio.file)) : NBD_ERR_SUCCESS;
}

/* The slots every NFC kind shares; only connect differs. */
constexpr NbdOps NfcOps(decltype(NbdOps::connect) connect) {
  return NbdOps{
      .connect = connect,
      .openDisk = NbdNfcOpen,
      .read = NbdNfcRead,
      .write = NbdNfcWrite,
      .close = NbdNfcClose,
      .disconnect = NbdReleaseConnection,  // the session, the daemon connection
      .ddbGet = NbdNfcDDBGet,
      .ddbSet = NbdNfcDDBSet,
      .ddbEnum = NbdNfcDDBEnum,
      .sync = NbdNfcSync,
      .isAsync = IsAsync,
      .wait = NbdNfcWait,
  };
}

}  // namespace

const NbdOps kNbdZelaNfcOps = NfcOps(NbdNfcConnectZela);
const NbdOps kNbdHostNfcOps = NfcOps(NbdNfcConnectHost);
// This connect does not open an asynchronous session, so the shared slots take their synchronous
// branches for this kind.
const NbdOps kNbdLocalNfcOps = NfcOps(NbdLocalNfcConnect);

/*
 * Network (NBD) extents: open, close, I/O forwarded to the NBD client, and the "nbd" table. The
 * extent covers the whole remote disk; it is never created and carries no data key.
 */
#include "kestor/nbdExtentInt.h"

#include <cstdlib>
#include <cstring>

#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentTables.h"
#include "kestor/legacyGeometry.h"
#include "kestor/legacyInfo.h"
#include "log/log.h"
#include "misc/util.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

/* An asynchronous request: the client fills diskErr before it calls NbdRequestDone. */
struct NbdRequest {
  KestorCompletion *completion;
  IOVec *vec; /* the request's copy, which the client reads or fills */
  KestorError diskErr;
  NbdExtent *extent;
};

NbdExtent *NbdOf(ExtentHeader *extent) {
  return reinterpret_cast<NbdExtent *>(extent);
}

/* The result of an I/O call: the client's disk error when it gave one, else NBD nesting the
 * client's code. */
KestorError translateNbdClientError(int32_t result, bool read, KestorError diskErr) {
  if (result == NBD_ERR_KESTOR && (diskErr & 0xff) == KESTOR_IOMGR) {
    return diskErr;
  }
  if ((diskErr & 0xff) == KESTOR_SUCCESS) {
    return result == NBD_ERR_SUCCESS ? KESTOR_SUCCESS : Kestor_ComposeError(KESTOR_NBD, result);
  }
  LogInfo("KESTOR-NBD  : %s: NBD_Client%s failed with a kestor error: %s (%d)\n",
          "translateNbdClientError", read ? "Read" : "Write", Kestor_ErrorText(diskErr),
          static_cast<int32_t>(diskErr));
  return diskErr;
}

/* The result of the calls that set up, end or settle the connection: 0 and 20 succeed, 19 is
 * the client's disk error (NBD nesting 19 when it left none), any other NBD nesting the code. */
KestorError TranslateClientResult(int32_t result, KestorError diskErr) {
  if (result == NBD_ERR_SUCCESS || result == NBD_ERR_ASYNC) {
    return KESTOR_SUCCESS;
  }
  if (result == NBD_ERR_KESTOR && (diskErr & 0xff) != KESTOR_SUCCESS) {
    return diskErr;
  }
  return Kestor_ComposeError(KESTOR_NBD, result);
}

/* Hands over a failed wait that nobody has reported yet. */
KestorError TakeWaitError(NbdExtent *nbd) {
  KestorError error = nbd->waitError;
  nbd->waitError = KESTOR_SUCCESS;
  return error;
}

KestorError NbdExtentOpen(const ExtentOpenParams *params, const char *text, const char *,
                          size_t callerAreaSize, CryptoDataKey *dataKey, ExtentHeader **out) {
  /* The remote disk is the disk's only extent. */
  VERIFY(dataKey == nullptr && params->firstSector == 0 && params->numSectors == 0);
  NBD_Context *client = nullptr;
  NBD_DiskInfo info = {};
  KestorError diskErr = KESTOR_SUCCESS;
  int32_t result = NBD_ClientOpen(text, 0, params->flags, &client, &info, &diskErr);
  KestorError error = TranslateClientResult(result, diskErr);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  ExtentHeader *extent =
      ExtentAllocRecord(sizeof(NbdExtent), callerAreaSize, &NbdExtentInterface, params);
  extent->params.numSectors = info.capacitySectors;
  NbdExtent *nbd = NbdOf(extent);
  nbd->client = client;
  nbd->info = info;
  nbd->name = Util_MustStrdup(text);
  nbd->inFlight.store(0);
  nbd->waitError = KESTOR_SUCCESS;
  *out = extent;
  return KESTOR_SUCCESS;
}

KestorError NbdExtentClose(ExtentHeader *extent) {
  NbdExtent *nbd = NbdOf(extent);
  KestorError diskErr = KESTOR_SUCCESS;
  int32_t result = NBD_ClientClose(nbd->client, &diskErr);
  KestorError error = TranslateClientResult(result, diskErr);
  KestorError waitError = TakeWaitError(nbd);
  free(nbd->name);
  ExtentFreeRecord(extent);
  return error != KESTOR_SUCCESS ? error : waitError;
}

void NbdRequestDone(int32_t code, void *data) {
  auto *request = static_cast<NbdRequest *>(data);
  KestorCompletion *completion = request->completion;
  NbdExtent *nbd = request->extent;
  uint64_t bytes = request->vec->numBytes;
  KestorError error = translateNbdClientError(code, request->vec->read, request->diskErr);
  IOVec_Release(request->vec);
  free(request);
  /* Counted off first: the completion may end the extent's last use. */
  nbd->inFlight.fetch_sub(1);
  DiskLinkCompleteBytes(completion, bytes, error);
}

KestorError NbdExtentDoRWv(ExtentHeader *extent, DiskChain *, IOVec *range,
                           KestorCompletion *completion, uint32_t) {
  NbdExtent *nbd = NbdOf(extent);
  uint64_t start = static_cast<uint64_t>(range->startSector);
  if (completion->callback == nullptr) {
    KestorError diskErr = KESTOR_SUCCESS;
    int32_t result = range->read ? NBD_ClientReadv(nbd->client, start, range->numEntries,
                                                   range->entries, &diskErr)
                                 : NBD_ClientWritev(nbd->client, start, range->numEntries,
                                                    range->entries, &diskErr);
    DiskLinkCompleteBytes(completion, range->numBytes,
                          translateNbdClientError(result, range->read, diskErr));
    return KESTOR_ASYNC;
  }
  auto *request = static_cast<NbdRequest *>(Util_MustMalloc(sizeof(NbdRequest)));
  request->completion = completion;
  request->vec = IOVec_Clone(range);
  request->diskErr = KESTOR_SUCCESS;
  request->extent = nbd;
  nbd->inFlight.fetch_add(1);
  IOVec *vec = request->vec;
  int32_t result =
      vec->read ? NBD_ClientReadvAsync(nbd->client, start, vec->numEntries, vec->entries,
                                       &request->diskErr, NbdRequestDone, request)
                : NBD_ClientWritevAsync(nbd->client, start, vec->numEntries, vec->entries,
                                        &request->diskErr, NbdRequestDone, request);
  if (result != NBD_ERR_ASYNC) {
    /* Refused before it started: the routine will not run. */
    NbdRequestDone(result, request);
  }
  return KESTOR_ASYNC;
}

KestorError NbdExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  return ExtentNewFileInfo(extent, NbdOf(extent)->name, EXTENT_TYPE_NBD, out);
}

KestorError NbdExtentSetFileName(ExtentHeader *extent, const ExtentInfo *info) {
  return ExtentTakeFileName(&NbdOf(extent)->name, info);
}

KestorError NbdExtentGetGeometry(ExtentHeader *extent, LegacyInfo **out) {
  NbdExtent *nbd = NbdOf(extent);
  *out = LegacyGeometryNewSingleRoot(extent->params.numSectors, nbd->info.cylinders,
                                     nbd->info.heads, nbd->info.sectorsPerTrack);
  return KESTOR_SUCCESS;
}

/*
 * The slot reports only whether there was I/O to wait for; a failed wait is kept for the next
 * sync or the close, so that it is not lost.
 */
bool NbdExtentFlush(ExtentHeader *extent) {
  NbdExtent *nbd = NbdOf(extent);
  bool waited = nbd->inFlight.load() != 0;
  KestorError diskErr = KESTOR_SUCCESS;
  int32_t result = NBD_ClientWait(nbd->client, &diskErr);
  KestorError error = TranslateClientResult(result, diskErr);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-NBD  : %s: NBD_ClientWait failed: %s (%d)\n", "NbdExtentFlush",
            Kestor_ErrorText(error), static_cast<int32_t>(error));
    nbd->waitError = error;
  }
  return waited;
}

KestorError NbdExtentSync(ExtentHeader *extent) {
  NbdExtent *nbd = NbdOf(extent);
  KestorError diskErr = KESTOR_SUCCESS;
  int32_t result = NBD_ClientSync(nbd->client, &diskErr, nullptr, nullptr);
  KestorError error = TranslateClientResult(result, diskErr);
  KestorError waitError = TakeWaitError(nbd);
  return error != KESTOR_SUCCESS ? error : waitError;
}

KestorError NbdExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  NbdExtent *nbd = NbdOf(extent);
  used->fileName = Util_MustStrdup(nbd->name);
  used->bytes = nbd->info.capacity;
  return KESTOR_SUCCESS;
}

}  // namespace

bool NbdExtentIsRemoteName(const char *name) {
  const char *at = strchr(name, '@');
  return at != nullptr && strchr(at + 1, ':') != nullptr;
}

const ExtentInterface NbdExtentInterface = {
    .name = "nbd",
    .Open = NbdExtentOpen,
    .Close = NbdExtentClose,
    .RWv = DefaultExtentRWv,
    .DoRWv = NbdExtentDoRWv,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = KestorSuccessStub,
    .ComposeExtentLine = ExtentComposeExtentLineNotReached,
    .ComposeFileName = DefaultExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = NbdExtentGetInfo,
    .SetInfo = NbdExtentSetFileName,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = DefaultExtentCheck,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = NbdExtentGetGeometry,
    .SetLegacyInfo = ExtentSetLegacyInfoNotReached,
    .Wait = NbdExtentFlush,
    .SetPerformanceHint = KestorSuccessStub,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = DefaultExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = NbdExtentSync,
    .GetSizes = nullptr,
    .GetSpaceUsed = NbdExtentGetSpaceUsed,
    .CloneFileCopy = ExtentCloneFileCopyNotImplemented,
    .AsyncOp = DefaultExtentAsyncOp,
    .Unmap = DefaultExtentUnmap,
    .NativeClone = nullptr,
    .NativeSnap = nullptr,
    .PrepareNativeSnap = nullptr,
    .Revert = nullptr,
    .CopyDiffs = nullptr,
    .Query = DefaultExtentQuery,
    .NativeSnapNeedsPrepare = nullptr,
    .unused41 = nullptr,
};

/*
 * ZERO extents: no storage. Reads give zeros, writes are dropped (and logged), and the extent is
 * what the descriptor layer opens in place of a missing extent file on a metadata open.
 */
#include "kestor/extentTables.h"
#include "kestor/zeroExtentInt.h"

#include <cstdlib>

#include "kestor/descriptor.h"
#include "log/log.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

ZeroExtent *ZeroOf(ExtentHeader *extent) {
  return reinterpret_cast<ZeroExtent *>(extent);
}

KestorError ZeroExtentOpen(const ExtentOpenParams *params, const char *text, const char *,
                           size_t callerAreaSize, CryptoDataKey *, ExtentHeader **out) {
  ExtentHeader *extent =
      ExtentAllocRecord(sizeof(ZeroExtent), callerAreaSize, &ZeroExtentInterface, params);
  ZeroOf(extent)->fileName = ExtentQuotedName(text);
  *out = extent;
  return KESTOR_SUCCESS;
}

KestorError ZeroExtentClose(ExtentHeader *extent) {
  free(ZeroOf(extent)->fileName);
  ExtentFreeRecord(extent);
  return KESTOR_SUCCESS;
}

KestorError ZeroExtentDoRWv(ExtentHeader *, DiskChain *, IOVec *range,
                            KestorCompletion *completion, uint32_t) {
  if (range->read) {
    IOVec_ZeroFill(range);
  } else {
    LogInfo("KESTOR-ZERO  : Writing to Zero extent!\n");
  }
  DiskLinkCompleteBytes(completion, range->numBytes, KESTOR_SUCCESS);
  return KESTOR_ASYNC;
}

KestorError ZeroExtentComposeExtentLine(const ExtentCreateParam *, const char *, char **line) {
  *line = Util_MustStrdup("ZERO\n");
  return KESTOR_SUCCESS;
}

KestorError ZeroExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  const char *name = ZeroOf(extent)->fileName;
  int32_t beType = OBJLIB_BE_FILE;
  if (name == nullptr || !ObjLib_IsSuccess(ObjLib_GetBEType(name, &beType))) {
    beType = OBJLIB_BE_FILE;
  }
  ObjLibExtParams *params = nullptr;
  ObjLibError error =
      ObjLib_CreateExtParams(nullptr, beType, OBJLIB_CLASS_INVALID, 0, nullptr, nullptr, &params);
  if (!ObjLib_IsSuccess(error)) {
    return Kestor_ObjLibErrorToKestor(error);
  }
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_MustCalloc(1, sizeof *info));
  info->fileName = name != nullptr ? Util_MustStrdup(name) : nullptr;
  info->type = EXTENT_TYPE_ZERO;
  info->objectParams = params;
  *out = info;
  return KESTOR_SUCCESS;
}

KestorError ZeroExtentGetSpaceUsed(ExtentHeader *, ExtentSpaceUsed *used) {
  *used = {};
  return KESTOR_SUCCESS;
}

}  // namespace

const ExtentInterface ZeroExtentInterface = {
    .name = "Zero",
    .Open = ZeroExtentOpen,
    .Close = ZeroExtentClose,
    .RWv = DefaultExtentRWv,
    .DoRWv = ZeroExtentDoRWv,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = KestorSuccessStub,
    .ComposeExtentLine = ZeroExtentComposeExtentLine,
    .ComposeFileName = DefaultExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = ZeroExtentGetInfo,
    .SetInfo = KestorSuccessStub,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = DefaultExtentCheck,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = ExtentGetLegacyInfoNotReached,
    .SetLegacyInfo = ExtentSetLegacyInfoNotReached,
    .Wait = ExtentNotSupportedWait,
    .SetPerformanceHint = KestorSuccessStub,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = DefaultExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = KestorSuccessStub,
    .GetSizes = nullptr,
    .GetSpaceUsed = ZeroExtentGetSpaceUsed,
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

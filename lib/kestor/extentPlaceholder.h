/*
 * The table of a format that this library does not build yet: its open logs and gives
 * NOTSUPPORTED, every slot the format would own is NOTSUPPORTED and the rest hold the defaults,
 * so that no extent of it is ever made. Each such format's file is replaced whole when it comes.
 */
#pragma once

#include "kestor/extent.h"

template <const char *Name>
KestorError ExtentPlaceholderOpen(const ExtentOpenParams *, const char *, const char *, size_t,
                                  CryptoDataKey *, ExtentHeader **) {
  return ExtentFormatUnavailable(Name);
}

template <const char *Name>
constexpr ExtentInterface ExtentPlaceholderTable() {
  return ExtentInterface{
      .name = Name,
      .Open = ExtentPlaceholderOpen<Name>,
      .Close = KestorNotSupportedStub,
      .RWv = KestorNotSupportedStub,
      .DoRWv = KestorNotSupportedStub,
      .CheckCreateParams = KestorNotSupportedStub,
      .CheckSpace = DefaultExtentCheckSpace,
      .Create = KestorNotSupportedStub,
      .ComposeExtentLine = KestorNotSupportedStub,
      .ComposeFileName = DefaultExtentComposeFileName,
      .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
      .GetInfo = KestorNotSupportedStub,
      .SetInfo = KestorNotSupportedStub,
      .GetFragmentation = KestorNotSupportedStub,
      .Defragment = KestorNotSupportedStub,
      .Shrink = KestorNotSupportedStub,
      .EstimateWork = DefaultExtentEstimateWork,
      .Check = KestorNotSupportedStub,
      .Repair = KestorNotSupportedStub,
      .FreeCheckResult = NoOpStub,
      .GetLegacyInfo = KestorNotSupportedStub,
      .SetLegacyInfo = KestorNotSupportedStub,
      .Wait = ExtentNotSupportedWait,
      .SetPerformanceHint = KestorNotSupportedStub,
      .FlushMetadata = NoOpStub,
      .InvalidateChunks = KestorNotSupportedStub,
      .GetAllocatedChunks = KestorNotSupportedStub,
      .GetAllocatedChunksDelta = KestorNotSupportedStub,
      .Sync = KestorNotSupportedStub,
      .GetSizes = nullptr,
      .GetSpaceUsed = KestorNotSupportedStub,
      .CloneFileCopy = KestorNotSupportedStub,
      .AsyncOp = KestorNotSupportedStub,
      .Unmap = KestorNotSupportedStub,
      .NativeClone = nullptr,
      .NativeSnap = nullptr,
      .PrepareNativeSnap = nullptr,
      .Revert = nullptr,
      .CopyDiffs = nullptr,
      .Query = KestorNotSupportedStub,
      .NativeSnapNeedsPrepare = nullptr,
      .unused41 = nullptr,
  };
}

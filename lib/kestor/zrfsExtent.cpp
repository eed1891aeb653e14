/*
 * The server-side (ZRFS) family of extent types, which this library cannot open or create: their
 * open warns and gives NOTSUPPORTED, and so does their create check, so creating one fails
 * before anything is written. The descriptor layer opens ZRFSSPARSE and SESPARSE lines with the
 * "sparse" table and ZRFS lines with the "flat" one; the type-3 table lives with flat extents.
 */
#include "kestor/extentTables.h"

#include "log/log.h"

#include "win32/winCrtPoison.h"

namespace {

KestorError ZrfsExtentOpen(const ExtentOpenParams *, const char *, const char *, size_t,
                           CryptoDataKey *, ExtentHeader **) {
  LogWarning("ZrfsExtentOpen: Zrfs not supported on this product.\n");
  return KESTOR_NOTSUPPORTED;
}

template <const char *Name>
constexpr ExtentInterface ZrfsFamilyTable() {
  return ExtentInterface{
      .name = Name,
      .Open = ZrfsExtentOpen,
      .Close = KestorNotSupportedStub,
      .RWv = KestorNotSupportedStub,
      .DoRWv = KestorNotSupportedStub,
      .CheckCreateParams = KestorNotSupportedStub,
      .CheckSpace = DefaultExtentCheckSpace,
      .Create = KestorSuccessStub,
      .ComposeExtentLine = KestorNotSupportedStub,
      .ComposeFileName = DefaultExtentComposeFileName,
      .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
      .GetInfo = KestorNotSupportedStub,
      .SetInfo = KestorNotSupportedStub,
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
      .GetSizes = KestorInvalStub,
      .GetSpaceUsed = KestorInvalStub,
      .CloneFileCopy = ExtentCloneFileCopyNotImplemented,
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

constexpr char kZrfsLegacy[] = "zrfsLegacy";
constexpr char kZrfsSparse[] = "zrfsSparse";
constexpr char kZrfsRDM[] = "zrfsRDM";
constexpr char kZrfsRaw[] = "zrfsRaw";
constexpr char kZrfsLegacySparse[] = "zrfsLegacySparse";
constexpr char kZrfsLegacyRDM[] = "zrfsLegacyRDM";
constexpr char kSeSparse[] = "seSparse";
constexpr char kDrovaSparse[] = "drovaSparse";

}  // namespace

const ExtentInterface ZrfsLegacyExtentInterface = ZrfsFamilyTable<kZrfsLegacy>();
const ExtentInterface ZrfsSparseExtentInterface = ZrfsFamilyTable<kZrfsSparse>();
const ExtentInterface ZrfsRDMExtentInterface = ZrfsFamilyTable<kZrfsRDM>();
const ExtentInterface ZrfsRawExtentInterface = ZrfsFamilyTable<kZrfsRaw>();
const ExtentInterface ZrfsLegacySparseExtentInterface = ZrfsFamilyTable<kZrfsLegacySparse>();
const ExtentInterface ZrfsLegacyRDMExtentInterface = ZrfsFamilyTable<kZrfsLegacyRDM>();
const ExtentInterface SeSparseExtentInterface = ZrfsFamilyTable<kSeSparse>();
const ExtentInterface DrovaSparseExtentInterface = ZrfsFamilyTable<kDrovaSparse>();

/*
 * The server-side flat type (ZRFS, type 3): flat files on a server-side volume, which this
 * library only creates and names in extent lines; its lines are opened with the "flat" table.
 */
#include "kestor/flatExtentInt.h"

#include <cstdlib>

#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

// Supplies the extent table for flat files that are created and named here but not opened through
// this table. Composing the descriptor line is the one operation with code of its own; the other
// slots of the table point at shared functions and stubs or are null.
KestorError ZrfsExtentComposeExtentLine(const ExtentCreateParam *entry, const char *descBasePath,
                                        char **line) {
  // An object name takes precedence; the backing file's name is used only when objectName is null.
  const char *file = entry->objectName != nullptr ? entry->objectName : entry->backingFile;
  // With the name a-flat.x, a ZRFS entry becomes ZRFS "a-flat.x" without an offset, while an entry
  // of another type with offset 128 becomes FLAT "a-flat.x" 128. Both end in a newline.
  char *name = FlatExtentNameInDirectory(file, descBasePath);
  *line = entry->type == EXTENT_TYPE_ZRFS
              ? Str_AllocFormatOrPanic(nullptr, "ZRFS \"%s\"\n", name)
              : Str_AllocFormatOrPanic(nullptr, "FLAT \"%s\" %I64u\n", name,
                                       entry->backingFileOffset);
  // The composed line holds its own copy of the name, so the name can go here while the line
  // passes to the caller.
  free(name);
  return KESTOR_SUCCESS;
}

}  // namespace

// The null slots, such as GetSizes and NativeClone, have no stub behind them, so a caller must
// test them before the call. Designated initialisers have to keep the order in which the struct
// declares its fields.
const ExtentInterface ZrfsExtentInterface = {
    .name = "zrfs",
    .Open = KestorNotSupportedStub,
    .Close = KestorNotSupportedStub,
    .RWv = KestorNotSupportedStub,
    .DoRWv = KestorNotSupportedStub,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = FlatCommonExtentCreate,
    .ComposeExtentLine = ZrfsExtentComposeExtentLine,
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
    .InvalidateChunks = KestorNotSupportedStub,
    .GetAllocatedChunks = KestorNotSupportedStub,
    .GetAllocatedChunksDelta = KestorNotSupportedStub,
    .Sync = KestorSuccessStub,
    .GetSizes = nullptr,
    .GetSpaceUsed = KestorNotSupportedStub,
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

/*
 * Fixed VHD extents: the disk's sectors one to one at the start of the file, the footer behind
 * them. The footer is read once at open and never written; files are never created here.
 */
#include <cstdlib>
#include <cstring>

#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/diskLink.h"
#include "kestor/extentTables.h"
#include "kestor/legacyGeometry.h"
#include "kestor/vhdExtentInt.h"
#include "misc/util.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr char kPrefix[] = "KESTOR-VPCFLAT";

// The record behind an open fixed extent. file has to stay the first member, because FlatOf turns
// the header's address straight into the record's. footer is a heap block owned by the record
// until VpcFlatExtentClose frees it; capacity is derived from it once, at open.
struct VpcFlatExtent {
  VhdFile file;
  VhdFooter *footer;
  uint64_t capacity; /* sectors */
};

VpcFlatExtent *FlatOf(ExtentHeader *extent) {
  return reinterpret_cast<VpcFlatExtent *>(extent);
}

// Checks the file completely before the record is allocated, so a late failure has at most a
// footer and an open file to give back. *out is written only on success.
KestorError VpcFlatExtentOpen(const ExtentOpenParams *params, const char *text, const char *dir,
                              size_t callerAreaSize, CryptoDataKey *, ExtentHeader **out) {
  VhdFile file = {};
  const char *reason = "";
  KestorError error = VhdOpenFile(params, text, dir, kPrefix, &file, &reason);
  if (error != KESTOR_SUCCESS) {
    char *name = ExtentQuotedName(text);
    VhdLogOpenFailure(kPrefix, name != nullptr ? name : text, name != nullptr ? "open" : "parse",
                      error, reason);
    free(name);
    return error;
  }
  VhdFooter *footer = nullptr;
  bool found = false;
  error = VhdReadFooter(file.handle, &footer, &found);
  uint64_t footerOffset = 0;
  uint64_t size = 0;
  // A missing footer becomes an error here, which also keeps the next test from touching a null
  // footer: its conditions run left to right and stop as soon as the outcome is known.
  if (error == KESTOR_SUCCESS && !found) {
    error = KESTOR_INVALIDDISK;
    reason = "Failed to load header.";
  }
  /* The data lies in front of the footer: a capacity reaching past it would put the disk's
   * last sectors on the footer. */
  if (error == KESTOR_SUCCESS &&
      (!ObjLib_IsSuccess(ObjLib_GetSize(file.handle, &size)) ||
       !VhdFooterOffset(size, &footerOffset) || footer->currentSize > footerOffset)) {
    error = KESTOR_INVALIDDISK;
    reason = "Disk capacity runs past the footer.";
  }
  if (error != KESTOR_SUCCESS) {
    VhdLogOpenFailure(kPrefix, file.fileName, "open", error, reason);
    free(footer);
    VhdCloseFile(&file, kPrefix, "VpcFlatExtentOpen");
    return error;
  }
  ExtentHeader *extent =
      ExtentAllocRecord(sizeof(VpcFlatExtent), callerAreaSize, &VpcFlatExtentInterface, params);
  VpcFlatExtent *flat = FlatOf(extent);
  VhdAdoptFile(&flat->file, &file);
  flat->footer = footer;
  // The division rounds down, so a size of 1049000 bytes gives 2048 sectors and the odd tail is
  // dropped.
  flat->capacity = footer->currentSize / 512;
  // Zero means the caller named no size, so the footer's is used; any other value stays as given.
  if (params->numSectors == 0) {
    extent->params.numSectors = flat->capacity;
  }
  *out = extent;
  return KESTOR_SUCCESS;
}

// The footer is reached through the record, so the record goes last. Both are freed even when
// closing the file fails, and the extent must not be used again whatever the result.
KestorError VpcFlatExtentClose(ExtentHeader *extent) {
  VpcFlatExtent *flat = FlatOf(extent);
  KestorError result = VhdCloseFile(&flat->file, kPrefix, "VpcFlatExtentClose");
  free(flat->footer);
  ExtentFreeRecord(extent);
  return result;
}

// Queues one request for the whole range; as the data starts at offset 0, no table is consulted.
// The outcome travels through completion, and the return value is KESTOR_ASYNC even when queuing
// failed.
KestorError VpcFlatExtentDoRWv(ExtentHeader *extent, DiskChain *, IOVec *range,
                               KestorCompletion *completion, uint32_t) {
  VpcFlatExtent *flat = FlatOf(extent);
  DiskLinkSubRequest *sub = DiskLinkNewSubRequest(completion, range->numBytes);
  ObjLibIORequest request = {};
  request.entries = range->entries;
  request.numEntries = range->numEntries;
  request.write = range->read ? 0 : 1;
  // The cast comes before the multiplication so that the product is formed in 64 bits: sector
  // 8388608 lies at byte 4294967296, which 32 bits cannot hold.
  request.offset = static_cast<uint64_t>(range->startSector) * 512;
  request.length = range->numBytes;
  request.callback = DiskLinkSubRequestDone;
  request.callbackData = sub;
  ObjLibError error = ObjLib_Queue(flat->file.handle, &request);
  // With any result but OBJLIB_ASYNC the callback is run by hand, carrying that result, so that
  // the sub-request still finishes.
  if (error != OBJLIB_ASYNC) {
    DiskLinkSubRequestDone(sub, 0, 0, error);
  }
  return KESTOR_ASYNC;
}

KestorError VpcFlatExtentGetInfo(ExtentHeader *extent, ExtentInfo **out) {
  VpcFlatExtent *flat = FlatOf(extent);
  uint64_t size = 0;
  KestorError error = VhdFileSize(&flat->file, kPrefix, &size);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  // The sector count reported comes from the footer's capacity, since the file's size includes the
  // footer itself.
  error = ExtentNewFileInfo(extent, flat->file.fileName, EXTENT_TYPE_VPCFLAT, out);
  if (error == KESTOR_SUCCESS) {
    (*out)->sectors = flat->capacity;
  }
  return error;
}

KestorError VpcFlatExtentGetGeometry(ExtentHeader *extent, LegacyInfo **info) {
  uint64_t capacity = FlatOf(extent)->capacity;
  uint32_t cylinders = 0;
  uint32_t heads = 0;
  uint32_t sectors = 0;
  VhdComputeCHS(capacity, &cylinders, &heads, &sectors);
  *info = LegacyGeometryNewSingleRoot(capacity, cylinders, heads, sectors);
  return KESTOR_SUCCESS;
}

KestorError VpcFlatExtentGetExtentSizes(ExtentHeader *extent, ExtentSizes *sizes) {
  VpcFlatExtent *flat = FlatOf(extent);
  uint64_t size = 0;
  *sizes = {{flat->capacity * 512, 0, 0, 0}, 0};
  // For 2048 sectors the capacity entry is 1048576, while entries 1 and 2 take the size of the
  // whole file, footer included. If that size cannot be read they stay 0 and the error is
  // returned.
  KestorError error = VhdFileSize(&flat->file, kPrefix, &size);
  if (error == KESTOR_SUCCESS) {
    sizes->sizes[1] = size;
    sizes->sizes[2] = size;
  }
  return error;
}

KestorError VpcFlatExtentGetSpaceUsed(ExtentHeader *extent, ExtentSpaceUsed *used) {
  return VhdFileSpaceUsed(&FlatOf(extent)->file, kPrefix, used);
}

}  // namespace

// The open hands this table to ExtentAllocRecord for each new record. Slots holding nullptr have
// no function in this format and cannot be called.
const ExtentInterface VpcFlatExtentInterface = {
    .name = "vpcFlat",
    .Open = VpcFlatExtentOpen,
    .Close = VpcFlatExtentClose,
    .RWv = DefaultExtentRWv,
    .DoRWv = VpcFlatExtentDoRWv,
    .CheckCreateParams = KestorSuccessStub,
    .CheckSpace = DefaultExtentCheckSpace,
    .Create = KestorSuccessStub,
    .ComposeExtentLine = ExtentComposeExtentLineNotReached,
    .ComposeFileName = DefaultExtentComposeFileName,
    .EmbeddedDescriptorSector = ExtentEmbeddedDescriptorSectorNotReached,
    .GetInfo = VpcFlatExtentGetInfo,
    .SetInfo = VhdExtentSetFileName,
    .GetFragmentation = DefaultExtentGetFragmentation,
    .Defragment = DefaultExtentDefragment,
    .Shrink = DefaultExtentShrink,
    .EstimateWork = DefaultExtentEstimateWork,
    .Check = KestorSuccessStub,
    .Repair = KestorSuccessStub,
    .FreeCheckResult = NoOpStub,
    .GetLegacyInfo = VpcFlatExtentGetGeometry,
    .SetLegacyInfo = ExtentSetLegacyInfoNotReached,
    .Wait = VhdExtentFlush,
    .SetPerformanceHint = KestorSuccessStub,
    .FlushMetadata = NoOpStub,
    .InvalidateChunks = KestorInvalStub,
    .GetAllocatedChunks = DefaultExtentGetAllocatedChunks,
    .GetAllocatedChunksDelta = DefaultExtentGetAllocatedChunksDelta,
    .Sync = VpcFlatExtentSync,
    .GetSizes = VpcFlatExtentGetExtentSizes,
    .GetSpaceUsed = VpcFlatExtentGetSpaceUsed,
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

// Probes a handle without keeping anything: the footer is freed at once, and a read error counts
// as no match. The capacity is not compared with the file's size here, so a file that matches can
// still be refused by VpcFlatExtentOpen.
bool VpcFlatExtentIsVpcFlat(ObjLibHandle handle) {
  VhdFooter *footer = nullptr;
  bool found = false;
  KestorError error = VhdReadFooter(handle, &footer, &found);
  free(footer);
  return error == KESTOR_SUCCESS && found;
}

/* The operations that extent formats share: records, information, stops and slot defaults. */
#include "kestor/extent.h"

#include <cstdlib>
#include <cstring>

#include "kestor/diskLink.h"
#include "misc/bitVector.h"
#include "misc/util.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

/* Bits [0, ceil(count / chunk)) of the bitmap. */
KestorError MarkAllChunks(uint64_t chunkSectors, uint64_t count, BitVector *chunks) {
  // Checked first because the rounding below divides by it.
  if (chunkSectors == 0) {
    return KESTOR_INVAL;
  }
  // Rounds up so that a partly covered last chunk counts as allocated: 100 sectors in chunks of 64
  // give (100 + 63) / 64 = 2, bits 0 and 1. A count of 0 gives 0 bits and still succeeds.
  BitVector_FillRange(chunks, 0, static_cast<uint32_t>((count + chunkSectors - 1) / chunkSectors));
  return KESTOR_SUCCESS;
}

}  // namespace

/* ---- Records -------------------------------------------------------------------------------- */

void ExtentFreeInfo(ExtentInfo *info) {
  if (info == nullptr) {
    return;
  }
  // Strings that a format never set are NULL in a zeroed record, which free accepts. The members
  // go before the record because it holds the only pointers to them here.
  free(info->fileName);
  ObjLib_FreeExtParams(&info->objectParams);
  free(info->extraText[0]);
  free(info->extraText[1]);
  free(info);
}

ExtentHeader *ExtentAllocRecord(size_t bytes, size_t callerAreaSize,
                                const ExtentInterface *interface, const ExtentOpenParams *params) {
  // The header is written below, so a format's record must be at least as large as its head.
  VERIFY(bytes >= sizeof(ExtentHeader));
  // Rounds the record up to the strictest alignment so that the caller area behind it can hold any
  // ordinary type. With an alignment of 16, 72 bytes become (72 + 15) & ~15 = 80, and the area
  // starts at offset 80.
  size_t recordBytes = (bytes + alignof(max_align_t) - 1) & ~(alignof(max_align_t) - 1);
  uint8_t *block = static_cast<uint8_t *>(Util_MustCalloc(1, recordBytes + callerAreaSize));
  ExtentHeader *extent = reinterpret_cast<ExtentHeader *>(block);
  extent->interface = interface;
  extent->params = *params;
  // An area too small for the back pointer gets none, and callerArea then stays NULL from the
  // zeroed allocation.
  if (callerAreaSize >= sizeof(void *)) {
    extent->callerArea = block + recordBytes;
    *static_cast<void **>(extent->callerArea) = extent;
  }
  return extent;
}

// The caller area lies in the same block and goes with it, so pointers into it die here too.
// Whatever the format's own fields own must be released before this call.
void ExtentFreeRecord(ExtentHeader *extent) {
  free(extent);
}

char *ExtentQuotedName(const char *text) {
  const char *first = text != nullptr ? strchr(text, '"') : nullptr;
  const char *last = text != nullptr ? strrchr(text, '"') : nullptr;
  // Without a quote both pointers are NULL; with a single one they are equal. An empty pair ""
  // passes and gives an empty text, not NULL, and quotes between the outer two stay in the name.
  if (first == nullptr || last == first) {
    return nullptr;
  }
  return Util_MustStrndup(first + 1, static_cast<size_t>(last - first - 1));
}

KestorError ExtentNewFileInfo(const ExtentHeader *extent, const char *fileName, uint32_t type,
                              ExtentInfo **out) {
  ObjLibExtParams *params = nullptr;
  // Asked for before the record is allocated, so a failure leaves *out unwritten and no record to
  // free.
  ObjLibError error = ObjLib_GetExtParams(fileName, nullptr, &params);
  if (!ObjLib_IsSuccess(error)) {
    return Kestor_ObjLibErrorToKestor(error);
  }
  // Zeroed, so access, grain size, content ID and the extra texts read as 0 or NULL until the
  // format or the link fills them.
  ExtentInfo *info = static_cast<ExtentInfo *>(Util_MustCalloc(1, sizeof *info));
  info->fileName = Util_MustStrdup(fileName);
  info->sectors = extent->params.numSectors;
  info->type = type;
  // Ownership passes to the record; ExtentFreeInfo releases the parameters with it.
  info->objectParams = params;
  *out = info;
  return KESTOR_SUCCESS;
}

KestorError ExtentTakeFileName(char **fileName, const ExtentInfo *info) {
  // A NULL name means no change. The comparison also covers a record that holds the very same
  // pointer, which would otherwise be freed and then copied. *fileName must be a heap text, never
  // NULL.
  if (info->fileName != nullptr && strcmp(info->fileName, *fileName) != 0) {
    free(*fileName);
    *fileName = Util_MustStrdup(info->fileName);
  }
  return KESTOR_SUCCESS;
}

/* ---- Stops and stubs ------------------------------------------------------------------------ */

bool ExtentNotSupportedWait(ExtentHeader *) {
  return false;
}

KestorError ExtentOpenNotReached(const ExtentOpenParams *, const char *, const char *, size_t,
                                 CryptoDataKey *, ExtentHeader **) {
  NOT_REACHED();
}

KestorError ExtentComposeExtentLineNotReached(const ExtentCreateParam *, const char *, char **) {
  NOT_REACHED();
}

uint64_t ExtentEmbeddedDescriptorSectorNotReached(const ExtentCreateParam *) {
  NOT_REACHED();
}

KestorError ExtentGetLegacyInfoNotReached(ExtentHeader *, LegacyInfo **) {
  NOT_REACHED();
}

KestorError ExtentSetLegacyInfoNotReached(ExtentHeader *, const LegacyInfo *) {
  NOT_REACHED();
}

KestorError ExtentCloneFileCopyNotImplemented(ExtentHeader *, ExtentHeader *, uint32_t, uint32_t,
                                              void *, void *, void *) {
  /* No format copies its files itself; callers fall back to a copy of the data. */
  return KESTOR_NOTSUPPORTED;
}

/* ---- Slot defaults -------------------------------------------------------------------------- */

KestorError DefaultExtentRWv(ExtentHeader *extent, DiskLink *link, DiskChain *chain, IOVec *range,
                             KestorCompletion *completion, const DiskChainHook *hook,
                             uint32_t flags) {
  // The range is handed on whole, with the completion, hook and flags unchanged, and the link's
  // result becomes the slot's result.
  return DiskLinkParentRWv(link, chain, extent, range, completion, EXTENT_RANGE_HELD, hook, flags);
}

void DefaultExtentCheckSpace(const ExtentCreateParam *, KestorSpaceNeeded **, bool *fits) {
  *fits = true;
}

char *DefaultExtentComposeFileName(ExtentHeader *) {
  // Allocated even though empty, so that the caller can free it like a name from any other format.
  return Util_MustStrdup("");
}

KestorError DefaultExtentGetFragmentation(ExtentHeader *, uint32_t *fragmented,
                                          uint32_t *allocated) {
  *fragmented = 0;
  *allocated = 0;
  return KESTOR_SUCCESS;
}

KestorError DefaultFinishExtentOp(ExtentHeader *extent, KestorCompletion *completion) {
  // Starts as NULL so that the free below is harmless when GetInfo fails without making a record.
  ExtentInfo *info = nullptr;
  // Called only for its result; the record is dropped. Success is judged by the low byte of the
  // result, and 2048 sectors then complete as 1048576 bytes.
  KestorError result = extent->interface->GetInfo(extent, &info);
  /* The extent's own count: formats leave the record's to the link. */
  uint64_t bytes = (result & 0xff) == KESTOR_SUCCESS ? extent->params.numSectors * 512 : 0;
  ExtentFreeInfo(info);
  // A GetInfo failure reaches the caller through the completion, since the return value is ASYNC
  // either way.
  DiskLinkCompleteBytes(completion, bytes, result);
  return KESTOR_ASYNC;
}

KestorError DefaultExtentDefragment(ExtentHeader *extent, KestorCompletion *completion,
                                    KestorProgress *, const char *) {
  return DefaultFinishExtentOp(extent, completion);
}

KestorError DefaultExtentShrink(ExtentHeader *extent, KestorCompletion *completion,
                                KestorProgress *, bool, uint32_t, const char *) {
  return DefaultFinishExtentOp(extent, completion);
}

bool DefaultExtentEstimateWork(uint32_t, ExtentHeader *, uint64_t, uint64_t, uint64_t *sectors) {
  *sectors = 0;
  return true;
}

KestorError DefaultExtentCheck(ExtentHeader *, const ExtentCheckOptions *,
                               ExtentCheckResult **result) {
  // The result pointer is optional; NULL in it means no findings, so there is nothing for slot 19
  // to free.
  if (result != nullptr) {
    *result = nullptr;
  }
  return KESTOR_SUCCESS;
}

KestorError DefaultExtentGetAllocatedChunks(ExtentHeader *, uint64_t chunkSectors, uint64_t,
                                            uint64_t count, uint32_t, KestorProgress *,
                                            BitVector *chunks) {
  // The start sector is ignored: marking begins at bit 0 wherever the range lies in the extent.
  return MarkAllChunks(chunkSectors, count, chunks);
}

KestorError DefaultExtentGetAllocatedChunksDelta(ExtentHeader *, ExtentHeader *,
                                                 uint64_t chunkSectors, uint64_t, uint64_t count,
                                                 BitVector *chunks) {
  // Succeeds without looking at the parent extent, so the caller does not fall back to slot 26,
  // which would mark the same bits by default.
  return MarkAllChunks(chunkSectors, count, chunks);
}

KestorError DefaultExtentAsyncOp(ExtentHeader *, KestorCompletion *completion) {
  DiskLinkCompleteBytes(completion, 0, KESTOR_SUCCESS);
  return KESTOR_ASYNC;
}

KestorError DefaultExtentUnmap(ExtentHeader *, uint64_t, uint64_t count, KestorProgress *,
                               KestorCompletion *completion) {
  // No storage is touched; the range is only reported as done, 8 sectors as 4096 bytes.
  DiskLinkCompleteBytes(completion, count * 512, KESTOR_SUCCESS);
  return KESTOR_ASYNC;
}

KestorError DefaultExtentQuery(ExtentHeader *, uint64_t record[4]) {
  // An array parameter is really a pointer, so the size is built from the element: 4 × 8 = 32
  // bytes.
  memset(record, 0, 4 * sizeof record[0]);
  return KESTOR_SUCCESS;
}


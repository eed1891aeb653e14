/*
 * Links: open and close, the split of vectored I/O across the extents, the hand-offs between
 * extents and the chain, and the link table.
 */
#include "kestor/diskLink.h"

#include <cstdlib>
#include <new>

#include "crypto/cryptoDataKey.h"
#include "kestor/createType.h"
#include "kestor/diskChain.h"
#include "kestor/diskChainCombine.h"
#include "kestor/diskLinkMaintenance.h"
#include "kestor/diskLinkNative.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/ddb.h"
#include "misc/util.h"
#include "public/verify.h"

#include "win32/winCrtPoison.h"

namespace {

// Pool block size and entry capacity belong together: FreeList_Init sizes the blocks with the
// first, and IOVec_DuplicateInto is told the second. A capacity above what the block holds would
// let a copied entry array run past its end.
constexpr size_t kEntryBlockBytes = 2048;
constexpr uint32_t kEntryBlockEntries = kEntryBlockBytes / sizeof(IOVecEntry);
constexpr const char kResumeKey[] = "resumeConsolidateSector";

// Both ends are included, so the test relies on the legacy kinds having consecutive values.
bool IsLegacyKind(int32_t kind) {
  return kind >= DESCRIPTOR_KIND_LEGACY_SPARSE && kind <= DESCRIPTOR_KIND_SPARSE_NO_DESCRIPTOR;
}

void LogOpenFailure(const char *printable, KestorError error, const char *extra) {
  LogInfo("KESTOR-LINK  : \"%s\" : failed to open (%s).  %s\n", printable,
          Kestor_ErrorText(error), extra);
}

/* Fails the whole request with `error`, logged as a refusal. */
KestorError Refuse(KestorCompletion *completion, uint64_t bytes, KestorError error) {
  LogInfo("KESTOR-LINK  : %s failed : %s (%d).\n", "DiskLinkRWv", Kestor_ErrorText(error),
          static_cast<int32_t>(error));
  // The full byte count is completed here, because nothing of a refused request reaches an extent.
  // The caller learns the error from the completion record, hence the ASYNC return.
  DiskLinkCompleteBytes(completion, bytes, error);
  return KESTOR_ASYNC;
}

// Access is judged before the range, so a write past the end of a read-only link answers RDONLY,
// not OUTOFRANGE.
KestorError CheckRequest(const DiskLink *link, const IOVec *request) {
  uint64_t start = static_cast<uint64_t>(request->startSector);
  uint64_t count = static_cast<uint64_t>(request->numSectors);
  if ((link->openFlags & OPEN_NOIO) != 0) {
    return KESTOR_NOIO;
  }
  if (!request->read && (link->openFlags & OPEN_RDONLY) != 0) {
    return KESTOR_RDONLY;
  }
  if (request->read && (link->openFlags & OPEN_WRONLY) != 0) {
    return KESTOR_WRONLY;
  }
  // With a capacity of 1000, start 990 with count 10 passes and count 11 fails; start 1000 fails
  // even with count 0. The first two tests catch negative inputs, which the casts turn into huge
  // values: start -1 with count 2 would otherwise wrap to a sum of 1 and pass.
  if (start >= link->capacity || count > link->capacity || start + count > link->capacity) {
    return KESTOR_OUTOFRANGE;
  }
  return KESTOR_SUCCESS;
}

/* The first write of an open that asks for it gives the link a new content ID. */
KestorError TakeNewContentID(DiskLink *link) {
  DescriptorInfo *descriptor = link->descriptor;
  // Later writes of this open see the flag and keep the ID chosen here.
  link->contentIdUpdated = true;
  descriptor->cid = KestorNewContentID();
  char *longId = KestorGenerateLongContentID(descriptor->cid);
  DDB_Store(descriptor->ddb, "longContentID", longId);
  free(longId);
  descriptor->dirty = true;
  // With a resume sector pending the write is left to ClearResumeSector, which DiskLinkRWv calls
  // next, so one descriptor write carries both changes.
  return link->resumeSector == 0 ? DescriptorWriteForce(descriptor, link->extents, false)
                                 : KESTOR_SUCCESS;
}

/* A write ends an interrupted combine's resume point. */
KestorError ClearResumeSector(DiskLink *link) {
  // Zero stands for no resume point, in memory as in the data base, so later writes skip this step
  // and the next open reads back 0. The read-only refusal of DiskLinkWriteBack doesn't arise here,
  // since CheckRequest has already turned such writes away.
  link->resumeSector = 0;
  DDB_Store(link->descriptor->ddb, kResumeKey, "0");
  return DiskLinkWriteBack(link);
}

// NOACCESS bars reads and writes, RDONLY only writes; the ignoreExtentAccess setting lifts both.
bool ExtentRefuses(const ExtentHeader *extent, bool read) {
  if (kestorSettings.ignoreExtentAccess != 0) {
    return false;
  }
  return extent->params.access == DESCRIPTOR_ACCESS_NOACCESS ||
         (!read && extent->params.access == DESCRIPTOR_ACCESS_RDONLY);
}

}  // namespace

KestorError DiskLinkOpen(const char *path, uint32_t flags, size_t callerAreaSize,
                         const KeySafeUserRing *ring, KestorDataKeyList *keyList, DiskLink **out) {
  char *printable = KestorPrintablePath(path);
  DescriptorInfo *descriptor = nullptr;
  ExtentHeader *extents = nullptr;
  CryptoDataKey *dataKey = nullptr;
  KestorError error =
      DescriptorOpen(path, &descriptor, flags, ring, keyList, &extents, &dataKey);
  if (error != KESTOR_SUCCESS) {
    LogOpenFailure(printable, error, "");
    free(printable);
    return error;
  }
  // A probe ends before the extent sizes are looked at and leaves *out untouched. The kind is read
  // first, because the descriptor is freed before the verdict is logged.
  if ((flags & DISKLINK_OPEN_PROBE) != 0) {
    bool legacy = IsLegacyKind(descriptor->kind);
    DescriptorCloseExtents(extents);
    DescriptorFree(descriptor);
    CryptoDataKey_Release(dataKey);
    error = legacy ? KESTOR_INVALIDDISK : KESTOR_SUCCESS;
    if (legacy) {
      LogOpenFailure(printable, error, " Invalid descriptor file");
    }
    free(printable);
    return error;
  }
  uint64_t capacity = 0;
  // Extents without sectors are refused because DiskLinkRWv advances by what each extent can take,
  // and an empty one would yield a range of 0 sectors. A descriptor with no extents does open,
  // with capacity 0, and CheckRequest then refuses every start sector.
  for (ExtentHeader *extent = extents; extent != nullptr; extent = DescriptorNextExtent(extent)) {
    if (extent->params.numSectors == 0) {
      error = KESTOR_INVALIDDISK;
    }
    capacity += extent->params.numSectors;
  }
  if (error != KESTOR_SUCCESS) {
    DescriptorCloseExtents(extents);
    DescriptorFree(descriptor);
    CryptoDataKey_Release(dataKey);
    LogOpenFailure(printable, error, "");
    free(printable);
    return error;
  }

  // Record and caller area share one zeroed allocation, the area starting sizeof(DiskLink) bytes
  // in, so one free releases both. A nonzero callerAreaSize must leave room for at least the back
  // pointer stored in its first word.
  void *memory = Util_MustCalloc(1, sizeof(DiskLink) + callerAreaSize);
  DiskLink *link = new (memory) DiskLink{};
  link->interface = &linkInterface;
  link->callerArea = callerAreaSize != 0 ? static_cast<char *>(memory) + sizeof(DiskLink) : nullptr;
  if (link->callerArea != nullptr) {
    *static_cast<DiskLink **>(link->callerArea) = link;
  }
  // These contexts are borrowed from the first extent: DiskLinkClose does not release them
  // separately, and they must not be used once the extents are closed.
  if (extents != nullptr && descriptor->kind == DESCRIPTOR_KIND_NETWORK) {
    link->nbdContext = extents->context;
  } else if (extents != nullptr && descriptor->kind == DESCRIPTOR_KIND_PLUGIN) {
    link->pluginContext = extents->context;
  }
  link->extents = extents;
  link->descriptor = descriptor;
  link->openFlags = flags;
  link->dataKey = dataKey;
  // The link keeps its own copy, which DiskLinkClose frees apart from the descriptor.
  link->changeTrackPath =
      descriptor->changeTrackPath != nullptr ? Util_MustStrdup(descriptor->changeTrackPath)
                                             : nullptr;
  uint64_t resume = 0;
  // Without the key resumeSector stays 0 from the initialisation, and writes have no resume point
  // to clear.
  if (DDB_LookupUint64(descriptor->ddb, kResumeKey, &resume)) {
    link->resumeSector = resume;
  }
  link->capacity = capacity;
  FreeList_Init(&link->entryPool, kEntryBlockBytes);
  if ((flags & OPEN_NOIO) == 0) {
    char *typeName = Kestor_CreateTypeName(descriptor->createType);
    // Sectors are 512 bytes here: a capacity of 2048 is shown as the size of 1,048,576 bytes.
    char *size = Util_FormatByteSize(capacity * 512);
    LogInfo("KESTOR-LINK  : Opened '%s' (%#x): %s, %I64u sectors / %s.\n", printable, flags,
            typeName != nullptr ? typeName : "unknown", capacity, size);
    free(size);
    free(typeName);
  }
  free(printable);
  *out = link;
  return KESTOR_SUCCESS;
}

// The link is gone afterwards whatever is returned, so a failed close cannot be retried. The
// descriptor is written first because that step still needs the extents.
KestorError DiskLinkClose(DiskLink *link) {
  KestorError written = KESTOR_SUCCESS;
  if (!DiskLinkIsReadOnly(link)) {
    written = DescriptorWriteForce(link->descriptor, link->extents, false);
  }
  KestorError closed = DescriptorCloseExtents(link->extents);
  free(link->changeTrackPath);
  CryptoDataKey_Release(link->dataKey);
  DescriptorFree(link->descriptor);
  FreeList_Drain(&link->entryPool);
  // The record was built by placement new in calloc memory, so it is destroyed explicitly and then
  // freed.
  link->~DiskLink();
  free(link);
  return closed != KESTOR_SUCCESS ? closed : written;
}

// Reverses the shift DiskLinkRWv makes before it calls an extent: with firstSector 1000, extent
// sector 24 becomes link sector 1024. The range is changed in place.
KestorError DiskLinkParentRWv(DiskLink *link, DiskChain *chain, ExtentHeader *extent, IOVec *range,
                              KestorCompletion *completion, uint32_t mode,
                              const DiskChainHook *hook, uint32_t flags) {
  range->startSector += static_cast<int64_t>(extent->params.firstSector);
  return DiskChainParentRWv(chain, link, extent, range, completion, mode, hook, flags);
}

// Each byte of the request must be completed exactly once, either by whoever takes a range over or
// by this function for what was not taken.
KestorError DiskLinkRWv(DiskLink *link, DiskChain *chain, const IOVec *request,
                        KestorCompletion *completion, const DiskChainHook *hook, uint32_t flags) {
  uint64_t bytes = request->numBytes;
  KestorError error = CheckRequest(link, request);
  if (error != KESTOR_SUCCESS) {
    return Refuse(completion, bytes, error);
  }
  // Descriptor changes come before any data is handed on; if one fails, the whole request
  // completes with that error and no extent sees the write.
  if (!request->read) {
    if (!link->contentIdUpdated && (flags & DISKLINK_RW_NEW_CONTENT_ID) != 0) {
      flags &= ~DISKLINK_RW_NEW_CONTENT_ID;
      error = TakeNewContentID(link);
    }
    if (error == KESTOR_SUCCESS && link->resumeSector != 0) {
      error = ClearResumeSector(link);
    }
    if (error != KESTOR_SUCCESS) {
      DiskLinkCompleteBytes(completion, bytes, error);
      return KESTOR_ASYNC;
    }
  }

  /*
   * The request's memory may be reused once its last byte completes, and the caller may close
   * the link as soon as it learns that: hand on copies, and touch nothing of the link once the
   * last range is handed on. A request within one extent goes on as one copy; a longer one is
   * split off a copy of its own.
   */
  bool read = request->read;
  uint64_t start = static_cast<uint64_t>(request->startSector);
  ExtentHeader *extent = link->extents;
  // Skips extents that end at or before the start. With extents of 1000 and 500 sectors, start 999
  // stays in the first and start 1000 goes to the second.
  while (extent != nullptr && extent->params.firstSector + extent->params.numSectors <= start) {
    extent = DescriptorNextExtent(extent);
  }
  IOVecEntry *block = nullptr;
  IOVec copy = {};
  // Only a request that crosses the extent's end needs the block: in a first extent of 1000
  // sectors, start 990 with 10 sectors fits, with 20 it does not.
  if (extent != nullptr && start + static_cast<uint64_t>(request->numSectors) >
                               extent->params.firstSector + extent->params.numSectors) {
    block = static_cast<IOVecEntry *>(FreeList_Get(&link->entryPool));
    IOVec_DuplicateInto(request, kEntryBlockEntries, block, &copy);
  }
  while (extent != nullptr) {
    uint64_t first = extent->params.firstSector;
    uint64_t end = first + extent->params.numSectors;
    IOVec *range = nullptr;
    if (block != nullptr) {
      uint64_t remaining = static_cast<uint64_t>(copy.numSectors);
      // Takes what is left or what fits, whichever is less. For start 990 and 20 sectors over
      // extents of 1000 and 500, the first round takes 10 and moves start to 1000, the second
      // takes the last 10.
      uint64_t sectors = remaining < end - start ? remaining : end - start;
      range = IOVec_SplitOff(&copy, static_cast<int64_t>(sectors), 512);
      start += sectors;
    } else {
      range = IOVec_Clone(request);
    }
    // Extents count from their own first sector: the two ranges of that example start at 990 in
    // the first extent and at 0 in the second.
    range->startSector -= static_cast<int64_t>(first);
    uint64_t rest = block != nullptr ? copy.numBytes : 0;
    ExtentHeader *current = extent;
    // The next extent is fetched before the call, since the link may be closed during the last
    // one; a null pointer then ends the loop without reading the link again.
    extent = rest != 0 ? DescriptorNextExtent(extent) : nullptr;
    // The block returns to the link's pool before the last hand-off, while the pool is sure to
    // exist.
    if (rest == 0 && block != nullptr) {
      free(copy.allocEntries);
      FreeList_Put(block);
      block = nullptr;
    }
    // A refused range takes the same path as one the extent failed at once: it is still whole, so
    // all its bytes count as left.
    KestorError result = ExtentRefuses(current, read)
                             ? KESTOR_PERMISSIONS
                             : current->interface->RWv(current, link, chain, range, completion,
                                                       hook, flags);
    // ASYNC means the extent took the range over; after any other result it is still ours to
    // release. The bytes left in it and those never split off fail together: if the first 10 of 20
    // sectors are refused, 5120 + 5120 bytes complete. That comes last, after the block is back in
    // the pool, because the caller may then close the link.
    if (result != KESTOR_ASYNC) {
      /* The extent kept what it did not hand on. */
      uint64_t left = range->numBytes;
      IOVec_Release(range);
      if (block != nullptr) {
        free(copy.allocEntries);
        FreeList_Put(block);
      }
      DiskLinkCompleteBytes(completion, left + rest, result);
      return KESTOR_ASYNC;
    }
  }
  return KESTOR_ASYNC;
}

// The opposite shift to DiskLinkParentRWv: link sector 1024 becomes 24 when firstSector is 1000.
// The range is not shifted back here, so a caller that reuses it must allow for that. Neither
// CheckRequest nor ExtentRefuses is applied on this way in.
KestorError DiskLinkExtentRWv(DiskLink *, DiskChain *chain, ExtentHeader *extent, IOVec *range,
                              KestorCompletion *completion, uint32_t flags) {
  range->startSector -= static_cast<int64_t>(extent->params.firstSector);
  return extent->interface->DoRWv(extent, chain, range, completion, flags);
}

bool DiskLinkIsReadOnly(const DiskLink *link) {
  return (link->openFlags & OPEN_RDONLY) != 0;
}

// Callers change the descriptor in memory first, as ClearResumeSector does; a RDONLY answer does
// not undo that change.
KestorError DiskLinkWriteBack(DiskLink *link) {
  if (DiskLinkIsReadOnly(link)) {
    return KESTOR_RDONLY;
  }
  link->descriptor->dirty = true;
  return DescriptorWriteForce(link->descriptor, link->extents, false);
}

// DiskLinkOpen puts this table's address in every link it makes. Entries must keep the order of
// the LinkInterface members, as C++ designated initialisers require, and a slot left out would be
// a null pointer.
const LinkInterface linkInterface = {
    .name = "link",
    .Open = DiskLinkOpen,
    .Close = DiskLinkClose,
    .ParentRWv = DiskLinkParentRWv,
    .RWv = DiskLinkRWv,
    .ExtentRWv = DiskLinkExtentRWv,
    .CheckCreateParams = DiskLinkCheckCreateParams,
    .CheckSpace = DiskLinkCheckSpace,
    .Create = DiskLinkCreate,
    .Grow = DiskLinkGrow,
    .LogName = DiskLinkLogName,
    .IsAttachPossible = DiskLinkIsAttachPossible,
    .GetInfo = DiskLinkGetInfo,
    .SetInfo = DiskLinkSetInfo,
    .FreeInfo = DiskLinkFreeInfo,
    .DBGet = DiskLinkDBGet,
    .DBSet = DiskLinkDBSet,
    .DBRemoveKey = DiskLinkDBRemoveKey,
    .GetFragmentation = DiskLinkGetFragmentation,
    .Defragment = DiskLinkDefragment,
    .Shrink = DiskLinkShrink,
    .Rekey = DiskLinkRekey,
    .ReencryptDescriptor = DiskLinkReencryptDescriptor,
    .EstimateWork = DiskLinkEstimateWork,
    .DBListKeys = DiskLinkDBListKeys,
    .Check = DiskLinkCheck,
    .Repair = DiskLinkRepair,
    .FreeCheckResult = DiskLinkFreeCheckResult,
    .Wait = DiskLinkWait,
    .SetPerformanceHint = DiskLinkSetPerformanceHint,
    .FlushMetadata = DiskLinkFlushMetadata,
    .InvalidateChunks = DiskLinkInvalidateChunks,
    .GetAllocatedSectorChunks = DiskLinkGetAllocatedSectorChunks,
    .NativeZrfsClone = DiskLinkNativeZrfsClone,
    .SetChangeTrackPath = DiskLinkSetChangeTrackPath,
    .ReloadDescriptor = DiskLinkReloadDescriptor,
    .Sync = DiskLinkSync,
    .UpdateConsolidateInfo = DiskLinkUpdateConsolidateInfo,
    .GetResumeSector = DiskLinkGetResumeSector,
    .SetResumeSector = DiskLinkSetResumeSector,
    .GetDeltaInfo = DiskLinkGetDeltaInfo,
    .GetSpaceUsedInfo = DiskLinkGetSpaceUsedInfo,
    .FreeSpaceUsedInfo = DiskLinkFreeSpaceUsedInfo,
    .CloneFileCopy = DiskLinkCloneFileCopy,
    .AsyncExtentOp = DiskLinkAsyncExtentOp,
    .Unmap = DiskLinkUnmap,
    .NativeClone = DiskLinkNativeClone,
    .NativeSnap = DiskLinkNativeSnap,
    .PrepareNativeSnap = DiskLinkPrepareNativeSnap,
    .Revert = DiskLinkRevert,
    .CopyDiffs = DiskLinkCopyDiffs,
    .QueryExtent = DiskLinkQueryExtent,
    .FinalizeCopiedChild = DiskLinkFinalizeCopiedChild,
    .GetKeySafe = DiskLinkGetKeySafe,
    .SetKeySafe = DiskLinkSetKeySafe,
};

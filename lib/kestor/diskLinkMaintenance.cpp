/*
 * Links: growing a link and the maintenance jobs over its extents (defragment, shrink, unmap,
 * chunk maps, size and space records, the extent-file copy, check and repair).
 */
#include "kestor/diskLinkMaintenance.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/createType.h"
#include "kestor/kestorDevice.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPath.h"
#include "kestor/kestorSettings.h"
#include "kestor/kestorSpace.h"
#include "log/log.h"
#include "misc/bitVector.h"
#include "misc/util.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kFileStatusExists = 3;
constexpr int32_t kPmemBackEnd = OBJLIB_BE_PMEM;

/* A job the extents finish together: the caller hears of it once, after the last byte. */
struct LinkJob {
  KestorCompletion completion;
  KestorCompletionFn done;
  void *doneData;
  KestorProgress *progress; /* owned; NULL without a progress function */
};

void JobFinished(void *data, KestorError error) {
  LinkJob *job = static_cast<LinkJob *>(data);
  KestorCompletionFn done = job->done;
  void *doneData = job->doneData;
  free(job->progress);
  free(job);
  if (done != nullptr) {
    done(doneData, error);
  }
}

LinkJob *NewJob(uint64_t bytes, KestorCompletionFn done, void *doneData,
                KestorProgressFn progress, void *progressData, uint64_t work) {
  LinkJob *job = static_cast<LinkJob *>(Util_MustCalloc(1, sizeof *job));
  KestorCompletion_Init(&job->completion, bytes, JobFinished, job);
  job->done = done;
  job->doneData = doneData;
  if (progress != nullptr) {
    job->progress = static_cast<KestorProgress *>(Util_MustCalloc(1, sizeof *job->progress));
    *job->progress = {work > 0 ? work : 1, 0, 1, progress, progressData, 0, 0};
  }
  return job;
}

KestorError Refuse(KestorCompletionFn done, void *doneData, KestorError error) {
  if (done != nullptr) {
    done(doneData, error);
  }
  return KESTOR_ASYNC;
}

bool NoIO(const DiskLink *link) {
  return (link->openFlags & OPEN_NOIO) != 0;
}

bool CannotWrite(const DiskLink *link) {
  return NoIO(link) || DiskLinkIsReadOnly(link);
}

/* The extent's sector count as its table reports it. */
KestorError ExtentSectors(ExtentHeader *extent, uint64_t *sectors) {
  ExtentInfo *info = nullptr;
  KestorError error = extent->interface->GetInfo(extent, &info);
  *sectors = error == KESTOR_SUCCESS ? extent->params.numSectors : 0;
  ExtentFreeInfo(info);
  return error;
}

/*
 * Completes the share of an extent that did not take it (its result was not ASYNC). When its
 * size cannot be read, everything not yet handed out is completed and false ends the walk.
 */
bool CompleteShare(KestorCompletion *completion, ExtentHeader *extent, KestorError result,
                   uint64_t *handedOut, uint64_t totalBytes, const char *failure) {
  uint64_t sectors = 0;
  if (ExtentSectors(extent, &sectors) != KESTOR_SUCCESS) {
    LogInfo("%s", failure);
    DiskLinkCompleteBytes(completion, totalBytes - *handedOut, result);
    *handedOut = totalBytes;
    return false;
  }
  *handedOut += sectors * 512;
  DiskLinkCompleteBytes(completion, sectors * 512, result);
  return true;
}

/* Tells the settings hook of a temporary bitmap's bytes (negative when it is freed). */
void ReportBitmap(uint32_t bits, bool freed) {
  if (kestorSettings.hook == nullptr) {
    return;
  }
  int64_t bytes = static_cast<int64_t>((bits + 31) / 32) * 4 + 8;
  bytes = bytes < 12 ? 12 : bytes;
  kestorSettings.hook(reinterpret_cast<void *>(static_cast<intptr_t>(freed ? -bytes : bytes)),
                      nullptr);
}

/* The link of a native parent named by the hint, opened read-only; NULL and success without. */
KestorError OpenNativeParent(DiskLink *link, const char *hint, DiskLink **parent) {
  *parent = nullptr;
  char *path = nullptr;
  KestorError error = KestorResolveExtentPath(link->descriptor->fileName, hint, true, &path);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : Failed to get full parent path for '%s': %s (%d)\n",
            link->descriptor->fileName, Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  error = linkInterface.Open(path, OPEN_RDONLY | OPEN_LOCK, sizeof(void *), nullptr, nullptr,
                             parent);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LINK  : Cannot open parent '%s': %s (%d)\n", path, Kestor_ErrorText(error),
            static_cast<int32_t>(error));
  }
  free(path);
  return error;
}

int32_t BackEndOf(const ExtentHeader *extent) {
  ExtentInfo *info = nullptr;
  int32_t type = OBJLIB_BE_FILE;
  if (extent->interface->GetInfo(const_cast<ExtentHeader *>(extent), &info) == KESTOR_SUCCESS &&
      info->objectParams != nullptr) {
    type = info->objectParams->beType;
  }
  ExtentFreeInfo(info);
  return type;
}

/* The chunks of one extent's part of the range into a temporary bitmap. */
KestorError ExtentChunks(DiskLink *link, ExtentHeader *extent, ExtentHeader *parentExtent,
                         uint64_t chunkSectors, uint64_t start, uint64_t count,
                         uint32_t linkIndex, KestorProgress *progress, BitVector *chunks) {
  if (parentExtent == nullptr) {
    return extent->interface->GetAllocatedChunks(extent, chunkSectors, start, count, linkIndex,
                                                 progress, chunks);
  }
  ExtentHeader *first = extent;
  ExtentHeader *second = parentExtent;
  if (BackEndOf(link->extents) == kPmemBackEnd) {
    first = parentExtent;
    second = extent;
  } else {
    char *linked = nullptr;
    KestorError error = DiskLinkDBGet(link, "isNativeLinkedClone", &linked);
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : %s: Failed to acquire native linked clone flag for %s: %s (%d)\n",
              "DiskLinkGetAllocatedSectorChunks", link->descriptor->fileName,
              Kestor_ErrorText(error), static_cast<int32_t>(error));
      return error;
    }
    if (linked != nullptr) {
      first = parentExtent;
      second = extent;
    }
    free(linked);
  }
  KestorError error = first->interface->GetAllocatedChunksDelta(first, second, chunkSectors,
                                                                start, count, chunks);
  if (error == KESTOR_NOTSUPPORTED) {
    error = extent->interface->GetAllocatedChunks(extent, chunkSectors, start, count, linkIndex,
                                                  progress, chunks);
  }
  return error;
}

/*
 * ORs an extent's chunks, counted from `offset` sectors into the caller's range, into the
 * caller's map. An extent that begins inside a chunk of the caller's has chunks that straddle
 * two of the caller's: each one marks both, so no allocated sector goes unreported.
 */
void MergeChunks(const BitVector *part, BitVector *chunks, uint64_t offset, uint64_t count,
                 uint64_t chunkSectors) {
  if (offset % chunkSectors == 0) {
    BitVector_OrShifted(part, chunks, static_cast<uint32_t>(offset / chunkSectors));
    return;
  }
  uint32_t bit = 0;
  while (BitVector_FindFrom(part, bit, true, &bit)) {
    uint64_t first = offset + bit * chunkSectors;
    uint64_t last = offset + std::min<uint64_t>((bit + 1) * chunkSectors, count) - 1;
    BitVector_FillRange(chunks, static_cast<uint32_t>(first / chunkSectors),
                        static_cast<uint32_t>(last / chunkSectors - first / chunkSectors + 1));
    bit++;
  }
}

/* The volume key of an extent's bytes in the space record. */
char *SpaceKey(const DiskLink *link, const char *fileName) {
  if (KestorCreateTypeIsDevice(link->descriptor->createType)) {
    if (link->descriptor->createType == CREATETYPE_PARTITIONED_DEVICE &&
        !Kestor_IsPhysicalDrivePath(fileName)) {
      return nullptr;
    }
    return Util_MustStrdup(fileName);
  }
  char *volume = File_VolumeIdText(fileName);
  if (volume == nullptr) {
    LogInfo("KESTOR-LINK  :%s: Failed to get the file system unique id for file %s, using id "
            "as \"remote\"\n",
            "DiskLinkGetSpaceUsedInfo", fileName);
    volume = Util_MustStrdup("remote");
  }
  return volume;
}

/* The entry's file by the name the object library reaches (relative names in `dir`). */
char *GrowPath(const ExtentCreateParam &entry, const char *dir) {
  if (entry.backingFile == nullptr || File_PathIsAbsolute(entry.backingFile) || dir == nullptr) {
    return entry.backingFile != nullptr ? Util_MustStrdup(entry.backingFile) : nullptr;
  }
  return File_JoinPath(dir, entry.backingFile);
}

}  // namespace

KestorError DiskLinkGrow(DiskLink *link, const KeySafeUserRing *, ExtentCreateParam *entries,
                         uint32_t numEntries, uint32_t, bool extendLast,
                         KestorProgressFn progress, void *progressData) {
  DescriptorInfo *descriptor = link->descriptor;
  if (numEntries == 0 || (extendLast && descriptor->numExtents == 0)) {
    return KESTOR_INVAL;
  }
  char *dir = nullptr;
  File_DirAndBase(descriptor->fileName, &dir, nullptr);
  KestorError error = KESTOR_SUCCESS;
  for (uint32_t i = 0; i < numEntries && error == KESTOR_SUCCESS; i++) {
    char *path = GrowPath(entries[i], dir);
    if (entries[i].create && path != nullptr && ObjLib_Exists(path)) {
      LogInfo("KESTOR-LINK  : '%s' already exists. Aborting the process.\n", path);
      error = Kestor_ComposeError(KESTOR_FILEIO, kFileStatusExists);
    }
    free(path);
  }
  DescriptorExtent *last =
      descriptor->numExtents > 0 ? &descriptor->extents[descriptor->numExtents - 1] : nullptr;
  uint64_t lastFirst = link->capacity - (last != nullptr ? last->sectors : 0);
  uint64_t work = 0;
  for (uint32_t i = 0; i < numEntries; i++) {
    work += i == 0 && extendLast && entries[0].length > last->sectors
                ? entries[0].length - last->sectors
                : (i == 0 && extendLast ? 0 : entries[i].length);
  }
  KestorProgress record = {work > 0 ? work : 1, 0, 1, progress, progressData, 0, 0};
  KestorProgress *tracked = progress != nullptr ? &record : nullptr;
  uint32_t created = 0;
  uint64_t firstSector = extendLast ? lastFirst : link->capacity;
  for (; created < numEntries && error == KESTOR_SUCCESS; created++) {
    ExtentCreateParam work = entries[created];
    char *path = GrowPath(work, dir);
    work.backingFile = path;
    error = ExtentTypeToInterface(work.type)->Create(&work, link->dataKey, firstSector, tracked, 0);
    entries[created].length = work.length;
    firstSector += work.length;
    if (error != KESTOR_SUCCESS) {
      LogInfo("KESTOR-LINK  : Failed to grow/create '%s'\n.", path != nullptr ? path : "");
    }
    free(path);
    if (error != KESTOR_SUCCESS) {
      break;
    }
  }
  /* The new lines, composed before anything of the descriptor changes. */
  char **lines = static_cast<char **>(Util_MustCalloc(numEntries + 1, sizeof(char *)));
  for (uint32_t i = 0; i < numEntries && error == KESTOR_SUCCESS; i++) {
    char *line = nullptr;
    error = ExtentTypeToInterface(entries[i].type)->ComposeExtentLine(&entries[i], dir, &line);
    const char *afterKeyword = line != nullptr ? strchr(line, ' ') : nullptr;
    lines[i] = Util_MustStrdup(afterKeyword != nullptr ? afterKeyword + 1 : "");
    free(line);
    if (error != KESTOR_SUCCESS) {
      LogInfo("Failed to build create param %s (%d)\n", Kestor_ErrorText(error),
              static_cast<int32_t>(error));
    }
  }
  if (error == KESTOR_SUCCESS) {
    for (uint32_t i = 0; i < numEntries; i++) {
      if (i == 0 && extendLast) {
        last->sectors = entries[0].length;
      } else {
        DescriptorAddExtent(descriptor, entries[i].type, static_cast<int32_t>(entries[i].perm),
                            entries[i].length, lines[i]);
      }
    }
    error = DiskLinkWriteBack(link);
  } else {
    for (uint32_t i = 0; i < created; i++) {
      char *path = GrowPath(entries[i], dir);
      if (entries[i].create && path != nullptr) {
        ObjLibError removed = ObjLib_Unlink(path, 0, nullptr);
        if (!ObjLib_IsSuccess(removed)) {
          LogInfo("Failed to unlink '%s': (%d)\n", path,
                  static_cast<int32_t>(Kestor_ObjLibErrorToKestor(removed)));
        }
      }
      free(path);
    }
  }
  for (uint32_t i = 0; i < numEntries; i++) {
    free(lines[i]);
  }
  free(lines);
  free(dir);
  return error;
}

KestorError DiskLinkDefragment(DiskLink *link, KestorProgress *progress, KestorCompletionFn done,
                               void *doneData, const char *option) {
  static const char kFailure[] = "KESTOR-LINK  :Failed to get extent info.\n";
  if (CannotWrite(link)) {
    return Refuse(done, doneData, KESTOR_SUCCESS);
  }
  uint64_t total = 0;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    uint64_t sectors = 0;
    KestorError error = ExtentSectors(extent, &sectors);
    if (error != KESTOR_SUCCESS) {
      LogInfo(kFailure);
      return Refuse(done, doneData, error);
    }
    total += sectors;
  }
  if (total == 0) {
    return Refuse(done, doneData, KESTOR_SUCCESS);
  }
  LinkJob *job = NewJob(total * 512, done, doneData, nullptr, nullptr, 0);
  uint64_t handedOut = 0;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    uint64_t sectors = extent->params.numSectors;
    KestorError result =
        extent->interface->Defragment(extent, &job->completion, progress, option);
    if (result == KESTOR_ASYNC) {
      handedOut += sectors * 512;
    } else if (!CompleteShare(&job->completion, extent, result, &handedOut, total * 512,
                              kFailure)) {
      break;
    }
  }
  return KESTOR_ASYNC;
}

KestorError DiskLinkShrink(DiskLink *link, KestorProgressFn progress, void *progressData,
                           KestorCompletionFn done, void *doneData, uint32_t mode,
                           const char *dir) {
  static const char kFailure[] = "KESTOR-LINK  :Failed to get info.\n";
  bool hasParent = link->descriptor->parentCid != DESCRIPTOR_NO_PARENT_CID;
  if (link->descriptor->kind == DESCRIPTOR_KIND_LEGACY_SPARSE && hasParent) {
    return Refuse(done, doneData, KESTOR_CANTSHRINK);
  }
  if (CannotWrite(link)) {
    return Refuse(done, doneData, KESTOR_RDONLY);
  }
  if (link->capacity == 0) {
    return Refuse(done, doneData, KESTOR_SUCCESS);
  }
  uint64_t work = 0;
  DiskLinkEstimateWork(1, link, 0, 0, &work);
  uint64_t total = link->capacity * 512;
  LinkJob *job = NewJob(total, done, doneData, progress, progressData, work);
  KestorProgress *tracked = job->progress;
  uint64_t handedOut = 0;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    uint64_t sectors = extent->params.numSectors;
    KestorError result =
        extent->interface->Shrink(extent, &job->completion, tracked, hasParent, mode, dir);
    if (result == KESTOR_ASYNC) {
      handedOut += sectors * 512;
    } else if (!CompleteShare(&job->completion, extent, result, &handedOut, total, kFailure)) {
      break;
    }
  }
  return KESTOR_ASYNC;
}

KestorError DiskLinkUnmap(DiskLink *link, uint64_t start, uint64_t count,
                          KestorProgressFn progress, void *progressData, KestorCompletionFn done,
                          void *doneData) {
  if (CannotWrite(link)) {
    return KESTOR_RDONLY;
  }
  if (count == 0) {
    return Refuse(done, doneData, KESTOR_SUCCESS);
  }
  if (start >= link->capacity || count > link->capacity - start) {
    LogInfo("KESTOR-LINK  : Cannot unmap beyond disk size\n");
    return KESTOR_INVAL;
  }
  uint64_t work = 0;
  DiskLinkEstimateWork(4, link, start, count, &work);
  LinkJob *job = NewJob(count * 512, done, doneData, progress, progressData, work);
  KestorProgress *tracked = job->progress;
  KestorCompletion *completion = &job->completion;
  uint64_t position = start;
  uint64_t remaining = count;
  /* Nothing of the job may be touched once the last share is handed out. */
  for (ExtentHeader *extent = link->extents; extent != nullptr && remaining > 0;
       extent = DescriptorNextExtent(extent)) {
    uint64_t first = extent->params.firstSector;
    uint64_t end = first + extent->params.numSectors;
    if (position >= end) {
      continue;
    }
    uint64_t n = end - position < remaining ? end - position : remaining;
    uint64_t at = position - first;
    position += n;
    remaining -= n;
    KestorError result = extent->interface->Unmap(extent, at, n, tracked, completion);
    if (result != KESTOR_ASYNC) {
      DiskLinkCompleteBytes(completion, n * 512, result);
    }
  }
  return KESTOR_ASYNC;
}

KestorError DiskLinkAsyncExtentOp(DiskLink *link, KestorCompletionFn done, void *doneData) {
  /* One byte held by the walk itself: extents that complete nothing cannot fire the record
   * early, and the walk's end fires it exactly once. */
  LinkJob *job = NewJob(1, done, doneData, nullptr, nullptr, 0);
  KestorError walk = KESTOR_SUCCESS;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    KestorError result = extent->interface->AsyncOp(extent, &job->completion);
    if (result != KESTOR_ASYNC && result != KESTOR_SUCCESS) {
      walk = result;
      break;
    }
  }
  DiskLinkCompleteBytes(&job->completion, 1, walk);
  return KESTOR_ASYNC;
}

bool DiskLinkEstimateWork(uint32_t kind, DiskLink *link, uint64_t start, uint64_t count,
                          uint64_t *sectors) {
  *sectors = 0;
  if (kind == 0 && CannotWrite(link)) {
    return false;
  }
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    uint64_t one = 0;
    extent->interface->EstimateWork(kind, extent, start, count, &one);
    *sectors += one;
  }
  return true;
}

KestorError DiskLinkInvalidateChunks(DiskLink *link, uint64_t chunkSectors,
                                     KestorProgress *progress, BitVector *chunks) {
  if (CannotWrite(link)) {
    return KESTOR_INVAL;
  }
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    KestorError error = extent->interface->InvalidateChunks(extent, chunkSectors, progress, chunks);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

KestorError DiskLinkGetAllocatedSectorChunks(DiskLink *link, uint64_t chunkSectors,
                                             uint64_t start, uint64_t count, uint32_t linkIndex,
                                             uint32_t flags, KestorProgress *progress,
                                             BitVector *chunks) {
  if (chunkSectors == 0) {
    return KESTOR_INVAL;
  }
  DiskLinkInfo *info = nullptr;
  KestorError error = DiskLinkGetInfo(link, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DiskLink *parent = nullptr;
  if ((flags & 0x1) == 0 && info->nativeParentHint != nullptr && info->nativeParentHint[0] != 0) {
    error = OpenNativeParent(link, info->nativeParentHint, &parent);
  }
  ExtentHeader *parentExtent = parent != nullptr ? parent->extents : nullptr;
  uint64_t position = start;
  uint64_t remaining = count;
  for (ExtentHeader *extent = link->extents;
       extent != nullptr && remaining > 0 && error == KESTOR_SUCCESS;
       extent = DescriptorNextExtent(extent),
                    parentExtent = parentExtent != nullptr ? DescriptorNextExtent(parentExtent)
                                                           : nullptr) {
    uint64_t first = extent->params.firstSector;
    uint64_t end = first + extent->params.numSectors;
    if (position >= end) {
      continue;
    }
    uint64_t n = end - position < remaining ? end - position : remaining;
    uint64_t bits = (n + chunkSectors - 1) / chunkSectors;
    if (bits > BitVector_MaxBits()) {
      error = KESTOR_INVAL;
      break;
    }
    ReportBitmap(static_cast<uint32_t>(bits), false);
    BitVector *part = BitVector_Alloc(static_cast<uint32_t>(bits));
    if (part == nullptr) {
      error = KESTOR_INVAL;
    } else {
      error = ExtentChunks(link, extent, parent != nullptr ? parentExtent : nullptr,
                           chunkSectors, position - first, n, linkIndex, progress, part);
      if (error == KESTOR_SUCCESS) {
        MergeChunks(part, chunks, position - start, n, chunkSectors);
      }
      BitVector_Free(part);
    }
    ReportBitmap(static_cast<uint32_t>(bits), true);
    position += n;
    remaining -= n;
  }
  DiskLinkFreeInfo(info);
  if (parent != nullptr) {
    linkInterface.Close(parent);
  }
  return error;
}

KestorError DiskLinkGetDeltaInfo(DiskLink *link, DiskLinkDeltaInfo *info) {
  *info = {{0, 0, 0, 0}, 0xFFFFFFFF, 0};
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    if (extent->interface->GetSizes == nullptr) {
      continue;
    }
    ExtentSizes sizes = {};
    KestorError error = extent->interface->GetSizes(extent, &sizes);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
    for (int k = 0; k < 4; k++) {
      info->sums[k] += sizes.sizes[k];
    }
    info->mask &= sizes.mask;
  }
  info->copy = static_cast<uint32_t>(info->sums[2]);
  char *text = nullptr;
  DiskLinkDBGet(link, "nativeDeltaBytes", &text);
  uint64_t extra = text != nullptr ? WinCrt_strtoull(text, nullptr, 10) : 0;
  free(text);
  info->sums[2] += extra;
  if (info->sums[2] > info->sums[1]) {
    info->sums[2] = info->sums[1];
  }
  return KESTOR_SUCCESS;
}

KestorError DiskLinkGetSpaceUsedInfo(DiskLink *link, DiskLinkSpaceUsedInfo **out) {
  *out = nullptr;
  DiskLinkSpaceUsedInfo *info = static_cast<DiskLinkSpaceUsedInfo *>(Util_MustCalloc(1, sizeof *info));
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    info->count++;
  }
  info->records =
      static_cast<ExtentSpaceUsed *>(Util_MustCalloc(static_cast<size_t>(info->count) + 1,
                                                     sizeof(ExtentSpaceUsed)));
  int32_t i = 0;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent), i++) {
    ExtentSpaceUsed &used = info->records[i];
    KestorError error = extent->interface->GetSpaceUsed(extent, &used);
    if (error != KESTOR_SUCCESS) {
      DiskLinkFreeSpaceUsedInfo(info);
      return error;
    }
    if (used.bytes > 0 && used.fileName != nullptr) {
      char *key = SpaceKey(link, used.fileName);
      if (key != nullptr) {
        KestorAddSpaceNeededByKey(&info->byVolume, key, used.fileName, used.bytes);
      }
    }
  }
  *out = info;
  return KESTOR_SUCCESS;
}

void DiskLinkFreeSpaceUsedInfo(DiskLinkSpaceUsedInfo *info) {
  if (info == nullptr) {
    return;
  }
  for (int32_t i = 0; i < info->count; i++) {
    free(info->records[i].fileName);
  }
  free(info->records);
  KestorFreeSpaceNeeded(info->byVolume);
  free(info);
}

KestorError DiskLinkCloneFileCopy(DiskLink *source, DiskLink *target, uint32_t flag, void *arg1,
                                  void *arg2, void *arg3) {
  static const char kName[] = "DiskLinkCloneFileCopy";
  if (NoIO(source) || NoIO(target)) {
    LogInfo("KESTOR-LINK  :%s: Link is not opened for IO\n", kName);
    return KESTOR_NOIO;
  }
  if ((source->openFlags & OPEN_WRONLY) != 0) {
    LogInfo("KESTOR-LINK  :%s: Source link is opened in write-only mode\n", kName);
    return KESTOR_WRONLY;
  }
  if (DiskLinkIsReadOnly(target)) {
    LogInfo("KESTOR-LINK  :%s: Destination link is opened in read-only mode\n", kName);
    return KESTOR_RDONLY;
  }
  ExtentHeader *from = source->extents;
  ExtentHeader *to = target->extents;
  for (; from != nullptr && to != nullptr;
       from = DescriptorNextExtent(from), to = DescriptorNextExtent(to)) {
    KestorError error = from->interface->CloneFileCopy(from, to, 1, flag, arg1, arg2, arg3);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

KestorError DiskLinkCheck(DiskLink *link, const ExtentCheckOptions *options,
                          DiskLinkCheckResult **result) {
  *result = nullptr;
  DiskLinkCheckResult *head = nullptr;
  DiskLinkCheckResult **tail = &head;
  bool any = false;
  for (ExtentHeader *extent = link->extents; extent != nullptr;
       extent = DescriptorNextExtent(extent)) {
    DiskLinkCheckResult *element =
        static_cast<DiskLinkCheckResult *>(Util_MustCalloc(1, sizeof *element));
    element->table = extent->interface;
    *tail = element;
    tail = &element->next;
    KestorError error = extent->interface->Check(extent, options, &element->result);
    if (error != KESTOR_SUCCESS) {
      DiskLinkFreeCheckResult(head);
      return error;
    }
    any = any || element->result != nullptr;
  }
  if (!any) {
    DiskLinkFreeCheckResult(head);
    return KESTOR_SUCCESS;
  }
  *result = head;
  return KESTOR_SUCCESS;
}

KestorError DiskLinkRepair(DiskLink *link, DiskLinkCheckResult *result) {
  if (DiskLinkIsReadOnly(link)) {
    return KESTOR_RDONLY;
  }
  ExtentHeader *extent = link->extents;
  for (DiskLinkCheckResult *element = result; element != nullptr && extent != nullptr;
       element = element->next, extent = DescriptorNextExtent(extent)) {
    if (element->result == nullptr) {
      continue;
    }
    KestorError error = extent->interface->Repair(extent, element->result);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  return KESTOR_SUCCESS;
}

void DiskLinkFreeCheckResult(DiskLinkCheckResult *result) {
  while (result != nullptr) {
    DiskLinkCheckResult *next = result->next;
    if (result->result != nullptr) {
      result->table->FreeCheckResult(result->result);
    }
    free(result);
    result = next;
  }
}

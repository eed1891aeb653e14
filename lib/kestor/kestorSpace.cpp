/*
 * Answers whether a new disk's files fit on their volumes and how many bytes an open disk's files
 * take. Before a create, the chain code fills a list keyed by volume, and each element is then
 * compared with the free space found there. For an open disk, the chain reports its links and
 * extents, whose bytes are folded into a list keyed by file name, first for the disk itself and
 * then for its digest disk. Both kinds of list own their texts and must go back through their own
 * free function.
 */
#include "kestor/kestorSpace.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/digestLib.h"
#include "kestor/diskChain.h"
#include "kestor/diskLinkMaintenance.h"
#include "kestor/kestorInt.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "public/verify.h"
#include "win32/win32.h"

#include "win32/winCrtPoison.h"

// volumeId is taken over in both outcomes: freed when the volume is already listed, stored in the
// new element otherwise, so the caller must not use it afterwards. The element keeps the path that
// first named the volume; later paths add only their sectors. Adding 1000 and then 500 sectors for
// one volume leaves one element of 1500.
void KestorAddSpaceNeededByKey(KestorSpaceNeeded **head, char *volumeId, const char *path,
                               uint64_t sectors) {
  for (KestorSpaceNeeded *element = *head; element != nullptr; element = element->next) {
    if (strcmp(element->volumeId, volumeId) == 0) {
      element->sectors += sectors;
      free(volumeId);
      return;
    }
  }
  KestorSpaceNeeded *element = static_cast<KestorSpaceNeeded *>(Util_MustMalloc(sizeof *element));
  element->volumeId = volumeId;
  element->path = Util_MustStrdup(path);
  element->sectors = sectors;
  element->next = *head;
  *head = element;
}

void KestorAddSpaceNeeded(KestorSpaceNeeded **head, const char *path, uint64_t sectors) {
  char *volumeId = File_VolumeIdText(path);
  if (volumeId == nullptr) {
    LogWarning("Unable to get file system ID for filename \"%s\"\n", path);
    return;
  }
  KestorAddSpaceNeededByKey(head, volumeId, path, sectors);
}

void KestorFreeSpaceNeeded(KestorSpaceNeeded *head) {
  while (head != nullptr) {
    // The link is read first, because the element that holds it is freed below.
    KestorSpaceNeeded *next = head->next;
    free(head->volumeId);
    free(head->path);
    free(head);
    head = next;
  }
}

bool KestorFileSizeSupported(const char *path, uint64_t bytes, bool useDirectory) {
  if (!useDirectory) {
    return ObjLib_IsSuccess(ObjLib_SupportsSize(path, bytes));
  }
  char *dir = nullptr;
  char *base = nullptr;
  File_DirAndBase(path, &dir, &base);
  free(base);
  // A bare name such as "disk.nelk" is checked against the current directory, a name that starts
  // with a backslash against the root of the current drive.
  if (dir == nullptr || dir[0] == '\0') {
    free(dir);
    dir = Util_MustStrdup(path[0] == '\\' ? "\\" : ".");
  }
  bool supported = ObjLib_IsSuccess(ObjLib_SupportsSize(dir, bytes));
  free(dir);
  return supported;
}

KestorError KestorCheckFreeSpace(const DiskLinkCreateParam *params) {
  static const char kName[] = "KestorCheckFreeSpace";
  // The first extent alone decides whether the disk counts as file-backed. Without extents or
  // extra parameters the check goes on as for files.
  const ObjLibExtParams *objParams = params->numExtents > 0 ? params->extents[0].extParams : nullptr;
  if (objParams != nullptr && objParams->beType != OBJLIB_BE_FILE) {
    return KESTOR_SUCCESS;
  }
  KestorSpaceNeeded *list = nullptr;
  bool fits = true;
  // The call fills the list and may clear fits, which picks the path for the whole loop: free
  // space is compared while it is true, directories are tested when it is false.
  chainInterface.CheckSpace(params, &list, &fits);
  KestorError result = KESTOR_SUCCESS;
  for (KestorSpaceNeeded *element = list; element != nullptr && result == KESTOR_SUCCESS;
       element = element->next) {
    if (fits) {
      // The division drops a partial sector. With 1 GiB free, which is 2097152 sectors, a need of
      // 2000000 plus a reserve of 100000 gives NOSPACE. Inside this block the name free is the
      // byte count and hides the C function.
      int64_t free = File_FreeBytes(element->path);
      if (free < 0) {
        LogInfo("KESTOR-LIB_SIZE   : %s: free space check failed on %s.\n", kName, element->path);
        result = KESTOR_INVAL;
      } else if (static_cast<uint64_t>(free) / 512 <
                 element->sectors + kestorSettings.freeSpaceReserveSectors) {
        result = KESTOR_NOSPACE;
      }
      continue;
    }
    char *full = File_FullPath(element->path);
    char *dir = nullptr;
    if (full != nullptr) {
      File_DirAndBase(full, &dir, nullptr);
    }
    // A missing directory is told apart from a size the file system refuses: TOOBIGFORFS is left
    // for the case where every directory exists. The Windows error is read before the frees below,
    // which could change it.
    if (dir == nullptr || !File_IsDir(dir)) {
      result = Kestor_ComposeError(KESTOR_SYSTEM, static_cast<int64_t>(GetLastError()));
    }
    free(dir);
    free(full);
  }
  if (!fits && result == KESTOR_SUCCESS) {
    result = KESTOR_TOOBIGFORFS;
  }
  KestorFreeSpaceNeeded(list);
  return result;
}

// Below kLargest the capacity is cut into at most 32 extents, rounded up to kAlign and raised to
// kFloor. For 300000000 sectors a 32nd is 9375000, which rounds up to 144 * 65536 = 9437184. For
// 2097152 sectors a 32nd is 65536, so the floor of 8323072 applies. The floor is itself a multiple
// of kAlign (127 * 65536), so raising to it keeps the alignment.
KestorError KestorMaxExtentSectors(const char *path, uint64_t capacity, uint64_t *sectors) {
  constexpr uint64_t kLargest = 0xFE000000;
  constexpr uint64_t kAlign = 65536;
  constexpr uint64_t kFloor = 0x7F0000;
  uint64_t candidate = kLargest;
  if (capacity < kLargest) {
    candidate = (capacity + 31) / 32;
    candidate = (candidate + kAlign - 1) / kAlign * kAlign;
    candidate = candidate < kFloor ? kFloor : candidate;
  }
  // This one size is put to the file system in bytes. On refusal *sectors is left unwritten.
  if (!KestorFileSizeSupported(path, candidate * 512, true)) {
    return KESTOR_TOOBIGFORFS;
  }
  *sectors = candidate;
  return KESTOR_SUCCESS;
}

bool Kestor_HasDigestHandle(const KestorHandle *handle) {
  return handle != nullptr && handle->digest != nullptr;
}

KestorHandle *KestorGetDigestDisk(const KestorHandle *handle) {
  return handle != nullptr ? DigestLib_FileGetDiskHandle(handle->digest) : nullptr;
}

KestorError KestorGetSpaceCounters(KestorHandle *handle, uint32_t firstLink, uint32_t linkCount,
                                   DiskLinkDeltaInfo *info) {
  if (info == nullptr) {
    return KESTOR_INVAL;
  }
  if (!KestorIsStarted()) {
    return KESTOR_NOINIT;
  }
  if (handle == nullptr) {
    return KESTOR_INVAL;
  }
  // The digest's sums are fetched into a local first, so a failure there returns before anything
  // is written to the caller's info.
  DiskLinkDeltaInfo digest = {};
  bool withDigest = Kestor_HasDigestHandle(handle);
  if (withDigest) {
    KestorHandle *digestHandle = KestorGetDigestDisk(handle);
    // A handle with a digest must also yield the digest's disk; anything else is a broken
    // invariant, not a caller's error.
    if (digestHandle == nullptr) {
      NOT_REACHED();
    }
    DiskChain *chain = digestHandle->chain;
    KestorError error = chain->interface->GetDeltaInfo(chain, firstLink, linkCount, &digest);
    if (error != KESTOR_SUCCESS) {
      return error;
    }
  }
  DiskChain *chain = handle->chain;
  KestorError error = chain->interface->GetDeltaInfo(chain, firstLink, linkCount, info);
  if (error == KESTOR_SUCCESS && withDigest) {
    for (int k = 0; k < 4; k++) {
      info->sums[k] += digest.sums[k];
    }
  }
  return error;
}

KestorSpaceUsedList *KestorSpaceUsedNew() {
  KestorSpaceUsedList *list = static_cast<KestorSpaceUsedList *>(Util_MustCalloc(1, sizeof *list));
  GrowArray_Init(&list->files, 0, sizeof(KestorSpaceUsed));
  return list;
}

namespace {

// The array stores its size in bytes: 48 bytes of 16-byte elements are 3 entries.
uint32_t SpaceUsedCount(const KestorSpaceUsedList *list) {
  return static_cast<uint32_t>(list->files.buf.size / sizeof(KestorSpaceUsed));
}


// The index is not checked, and the pointer should be held only until the list next grows.
KestorSpaceUsed *SpaceUsedAt(const KestorSpaceUsedList *list, uint32_t index) {
  return static_cast<KestorSpaceUsed *>(list->files.buf.data) + index;
}

}  // namespace

KestorError KestorSpaceUsedAdd(const char *name, uint64_t bytes, KestorSpaceUsedList *list) {
  if (name == nullptr || list == nullptr) {
    return KESTOR_INVAL;
  }
  uint32_t count = SpaceUsedCount(list);
  for (uint32_t i = 0; i < count; i++) {
    KestorSpaceUsed *element = SpaceUsedAt(list, i);
    if (strcmp(element->fileName, name) == 0) {
      element->bytes += bytes;
      return KESTOR_SUCCESS;
    }
  }
  // The new slot has index count and is filled at once, since lookups and the free function walk
  // every slot and read its name.
  if (!GrowArray_SetCount(&list->files, count + 1)) {
    return KESTOR_INVAL;
  }
  *SpaceUsedAt(list, count) = {Util_MustStrdup(name), bytes};
  return KESTOR_SUCCESS;
}

// Names are copied, so `from` keeps its own and is still freed by its owner. On failure, `into`
// keeps the elements merged so far.
bool KestorSpaceUsedMerge(const KestorSpaceUsedList *from, KestorSpaceUsedList *into) {
  uint32_t count = SpaceUsedCount(from);
  for (uint32_t i = 0; i < count; i++) {
    const KestorSpaceUsed *element = SpaceUsedAt(from, i);
    if (KestorSpaceUsedAdd(element->fileName, element->bytes, into) != KESTOR_SUCCESS) {
      return false;
    }
  }
  return true;
}

void KestorSpaceUsedFree(KestorSpaceUsedList *list) {
  if (list == nullptr) {
    return;
  }
  uint32_t count = SpaceUsedCount(list);
  for (uint32_t i = 0; i < count; i++) {
    free(SpaceUsedAt(list, i)->fileName);
  }
  GrowArray_Destroy(&list->files);
  free(list);
}

namespace {

/* Adds the extent files of links [offset, offset + count) of the chain's records. */
void AddLinkFiles(const DiskChainSpaceUsedInfo *info, uint32_t offset, uint32_t count,
                         KestorSpaceUsedList *list) {
  // The second bound matters for a digest chain with fewer links than the disk: the range was
  // checked against the disk alone, and missing links are skipped.
  for (uint32_t i = offset; i < offset + count && i < static_cast<uint32_t>(info->count); i++) {
    const DiskLinkSpaceUsedInfo *link = info->records[i];
    for (int32_t e = 0; e < link->count; e++) {
      if (link->records[e].fileName != nullptr) {
        KestorSpaceUsedAdd(link->records[e].fileName, link->records[e].bytes, list);
      }
    }
  }
}

}  // namespace

KestorError KestorGetSpaceUsedByFile(KestorHandle *handle, uint32_t linkOffset, uint32_t numLinks,
                                     bool noDigest, KestorSpaceUsedList **list) {
  if (list == nullptr) {
    return KESTOR_INVAL;
  }
  *list = nullptr;
  if (handle == nullptr) {
    return KESTOR_INVAL;
  }
  DiskChain *chain = handle->chain;
  DiskChainSpaceUsedInfo *info = nullptr;
  KestorError error = chain->interface->GetSpaceUsedInfo(chain, &info);
  if (error != KESTOR_SUCCESS) {
    return error;
  }
  DiskChainSpaceUsedInfo *digestInfo = nullptr;
  KestorHandle *digest = noDigest ? nullptr : KestorGetDigestDisk(handle);
  if (digest != nullptr) {
    error = digest->chain->interface->GetSpaceUsedInfo(digest->chain, &digestInfo);
  }
  // The offset is tested first, so links - linkOffset cannot wrap, and the subtraction avoids an
  // overflowing linkOffset + numLinks. With 3 links and offset 2, numLinks 1 passes and 2 is
  // refused. Zero links pass and give an empty list.
  uint32_t links = static_cast<uint32_t>(info->count);
  if (error == KESTOR_SUCCESS && linkOffset >= links) {
    LogInfo("KESTOR-LIB_SIZE   : Bogus linkOffset: %d. Total number of links: %d\n", linkOffset,
            links);
    error = KESTOR_INVAL;
  } else if (error == KESTOR_SUCCESS && numLinks > links - linkOffset) {
    LogInfo("KESTOR-LIB_SIZE   : Bogus numLinks:%d\n", numLinks);
    error = KESTOR_INVAL;
  }
  if (error == KESTOR_SUCCESS) {
    *list = KestorSpaceUsedNew();
    AddLinkFiles(info, linkOffset, numLinks, *list);
    if (digestInfo != nullptr) {
      AddLinkFiles(digestInfo, linkOffset, numLinks, *list);
    }
  }
  // Each record goes back to the chain that made it, on success and failure alike; the list holds
  // its own copies of the names.
  chain->interface->FreeSpaceUsedInfo(info);
  if (digestInfo != nullptr) {
    digest->chain->interface->FreeSpaceUsedInfo(digestInfo);
  }
  return error;
}

KestorError Kestor_BottomLinkSpaceUsed(KestorHandle *handle, bool noDigest, uint64_t *bytes) {
  KestorSpaceUsedList *list = nullptr;
  KestorError error = KestorGetSpaceUsedByFile(handle, 0, 1, noDigest, &list);
  if (error != KESTOR_SUCCESS) {
    LogInfo("KESTOR-LIB_SIZE   : %s: Failed to get the space used: %s (%d).\n",
            "Kestor_BottomLinkSpaceUsed", Kestor_ErrorText(error), static_cast<int32_t>(error));
    return error;
  }
  /* A link of several files uses what they use together. */
  uint64_t sum = 0;
  uint32_t count = SpaceUsedCount(list);
  for (uint32_t i = 0; i < count; i++) {
    sum += SpaceUsedAt(list, i)->bytes;
  }
  KestorSpaceUsedFree(list);
  *bytes = sum;
  return KESTOR_SUCCESS;
}

bool KestorTwoPhaseProgress(void *data, uint64_t done, uint64_t total, uint64_t step) {
  const KestorTwoPhaseRecord *record = static_cast<const KestorTwoPhaseRecord *>(data);
  if (record->progress == nullptr) {
    return true;
  }
  // The marks are read anew on each call, so the owner of the record can switch phases between
  // calls. With total 100 and done 40, the first phase reports 40 of 200 and the second 140 of
  // 200.
  bool second = (record->phaseA != 0) != (record->phaseB != 0);
  return record->progress(record->progressData, second ? done + total : done, total * 2, step);
}

#include "kestor/kestorSpace.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "kestor/diskChain.h"
#include "kestor/kestorSettings.h"
#include "log/log.h"
#include "misc/util.h"
#include "objlib/objLib.h"
#include "win32/win32.h"

#include "win32/winCrtPoison.h"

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
  const ObjLibExtParams *objParams = params->numExtents > 0 ? params->extents[0].extParams : nullptr;
  if (objParams != nullptr && objParams->beType != OBJLIB_BE_FILE) {
    return KESTOR_SUCCESS;
  }
  KestorSpaceNeeded *list = nullptr;
  bool fits = true;
  chainInterface.CheckSpace(params, &list, &fits);
  KestorError result = KESTOR_SUCCESS;
  for (KestorSpaceNeeded *element = list; element != nullptr && result == KESTOR_SUCCESS;
       element = element->next) {
    if (fits) {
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
  if (!KestorFileSizeSupported(path, candidate * 512, true)) {
    return KESTOR_TOOBIGFORFS;
  }
  *sectors = candidate;
  return KESTOR_SUCCESS;
}

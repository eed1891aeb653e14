#include "kestor/kestorSpace.h"

#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "log/log.h"
#include "misc/util.h"
#include "objlib/objLib.h"

#include "win32/winCrtPoison.h"

void KestorAddSpaceNeeded(KestorSpaceNeeded **head, const char *path, uint64_t sectors) {
  char *volumeId = File_VolumeIdText(path);
  if (volumeId == nullptr) {
    LogWarning("Unable to get file system ID for filename \"%s\"\n", path);
    return;
  }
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

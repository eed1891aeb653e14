/* Locking and dismounting the volumes of a physical disk before raw writes to it. */
#include "misc/w32util.h"

#include <cstdlib>

#include "log/log.h"
#include "misc/util.h"
#include "unicode/unicode.h"
#include "win32/win32File.h"
#include "win32/win32Path.h"
#include "win32/win32Volume.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr DWORD kVolumeNameLength = MAX_PATH + 1;

struct VolumeEntry {
  char16_t name[kVolumeNameLength];
  HANDLE handle;
  bool locked;
  VolumeEntry *next;
};

}  // namespace

/* The volumes in the order they were added. */
struct W32UtilDismountHandle {
  uint16_t drive;
  int32_t count;
  VolumeEntry *first;
  VolumeEntry *last;
};

namespace {

/* The extents of an open volume (a new block), or NULL with the last error set. */
VOLUME_DISK_EXTENTS *QueryExtents(HANDLE volume) {
  DWORD size = sizeof(VOLUME_DISK_EXTENTS);
  auto *extents = static_cast<VOLUME_DISK_EXTENTS *>(Util_MustMalloc(size));
  DWORD returned = 0;
  if (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents, size,
                       &returned, nullptr)) {
    if (GetLastError() != ERROR_MORE_DATA) {
      DWORD error = GetLastError();
      free(extents);
      SetLastError(error);
      return nullptr;
    }
    DWORD count = extents->NumberOfDiskExtents;
    LogInfo("%s: retry IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS with %d\n", "W32Util_DismountVolumes",
            count);
    size = offsetof(VOLUME_DISK_EXTENTS, Extents) + count * sizeof(DISK_EXTENT);
    extents = static_cast<VOLUME_DISK_EXTENTS *>(Util_MustRealloc(extents, size));
    if (!DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, extents, size,
                         &returned, nullptr)) {
      DWORD error = GetLastError();
      free(extents);
      SetLastError(error);
      return nullptr;
    }
  }
  return extents;
}

/*
 * True when an extent of the volume lies on the drive and, for a size other than 0, overlaps
 * [offset, offset + size). Every extent counts: a volume spanning several areas of the disk is
 * hit by a write to any of them.
 */
bool IsAffected(const VOLUME_DISK_EXTENTS *extents, uint16_t drive, uint64_t offset,
                uint64_t size) {
  uint64_t end = offset + size < offset ? UINT64_MAX : offset + size;
  for (DWORD i = 0; i < extents->NumberOfDiskExtents; i++) {
    const DISK_EXTENT &e = extents->Extents[i];
    uint64_t start = static_cast<uint64_t>(e.StartingOffset);
    uint64_t length = static_cast<uint64_t>(e.ExtentLength);
    if (e.DiskNumber == drive && (size == 0 || (start < end && offset < start + length))) {
      return true;
    }
  }
  return false;
}

/* Opens, locks and dismounts one affected volume, adding it to the handle first. */
bool LockAndDismount(W32UtilDismountHandle *h, const char16_t *name) {
  static const char kFn[] = "W32Util_DismountVolumes";
  HANDLE volume =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) {
    LogWarning("%s: CreateFileW failed on volume %S: %u\n", kFn, name, GetLastError());
    return false;
  }
  auto *entry = static_cast<VolumeEntry *>(Util_MustCalloc(1, sizeof(VolumeEntry)));
  for (size_t i = 0; name[i] != 0; i++) {
    entry->name[i] = name[i];
  }
  entry->handle = volume;
  (h->last != nullptr ? h->last->next : h->first) = entry;
  h->last = entry;
  h->count++;
  DWORD returned = 0;
  if (!DeviceIoControl(volume, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    LogWarning("%s: FSTCL_LOCK_VOLUME failed on volume %S: %u\n", kFn, name, GetLastError());
    return false;
  }
  entry->locked = true;
  LogInfo("%s: Successfully locked volume %S on PhysicalDrive%u.\n", kFn, name, h->drive);
  if (!DeviceIoControl(volume, FSCTL_DISMOUNT_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) {
    LogWarning("%s: FSTCL_DISMOUNT_VOLUME failed on volume %S: %u\n", kFn, name, GetLastError());
    return false;
  }
  LogInfo("%s: Successfully dismounted volume %S on PhysicalDrive%u.\n", kFn, name, h->drive);
  return true;
}

/* Looks at one volume of the enumeration: skipped, locked and dismounted, or failed. */
bool VisitVolume(W32UtilDismountHandle *h, char16_t *name, uint64_t offset, uint64_t size) {
  static const char kFn[] = "W32Util_DismountVolumes";
  size_t length = 0;
  while (name[length] != 0) {
    length++;
  }
  if (length > 0 && name[length - 1] == u'\\') {
    name[length - 1] = 0;  // the volume itself, not its root directory
  }
  HANDLE query =
      CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (query == INVALID_HANDLE_VALUE) {
    LogWarning("%s: CreateFileW1 failed on volume %S: %u\n", kFn, name, GetLastError());
    return false;
  }
  VOLUME_DISK_EXTENTS *extents = QueryExtents(query);
  DWORD error = GetLastError();
  CloseHandle(query);
  if (extents == nullptr) {
    if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) {
      return true;  // not a volume on a disk
    }
    LogWarning("%s: IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS failed on volume %S: %u\n", kFn, name,
               error);
    return false;
  }
  bool affected = IsAffected(extents, h->drive, offset, size);
  free(extents);
  return !affected || LockAndDismount(h, name);
}

}  // namespace

bool W32Util_DismountVolumes(uint16_t drive, uint64_t offset, uint64_t size,
                             W32UtilDismountHandle **handle) {
  if (size != 0) {
    LogInfo(
        "%s: Locking and dismounting volumes backed by a particular disk area (offset %I64u "
        "size %I64u) on PhysicalDrive%u...\n",
        __func__, offset, size, drive);
  } else {
    LogInfo("%s: Locking and dismounting all volumes on PhysicalDrive%u...\n", __func__, drive);
  }
  auto *h = static_cast<W32UtilDismountHandle *>(Util_MustCalloc(1, sizeof(W32UtilDismountHandle)));
  h->drive = drive;
  char16_t name[kVolumeNameLength];
  HANDLE find = FindFirstVolumeW(name, kVolumeNameLength);
  bool ok = find != INVALID_HANDLE_VALUE;
  if (!ok) {
    LogWarning("%s: FindFirstVolumeW failed: %u\n", __func__, GetLastError());
  }
  while (ok) {
    ok = VisitVolume(h, name, offset, size);
    if (ok && !FindNextVolumeW(find, name, kVolumeNameLength)) {
      if (GetLastError() != ERROR_NO_MORE_FILES) {
        LogWarning("%s: FindNextVolumeW failed: %u\n", __func__, GetLastError());
        ok = false;
      }
      break;
    }
  }
  if (find != INVALID_HANDLE_VALUE) {
    FindVolumeClose(find);
  }
  if (!ok) {
    W32Util_CloseDismountHandle(h);
    return false;
  }
  *handle = h;
  return true;
}

bool W32Util_CloseDismountHandle(W32UtilDismountHandle *handle) {
  LogInfo("%s: Unlocking and closing handles for %i volumes on PhysicalDrive%u...\n", __func__,
          handle->count, handle->drive);
  bool ok = true;
  for (VolumeEntry *entry = handle->first; entry != nullptr;) {
    DWORD returned = 0;
    if (entry->locked) {
      if (DeviceIoControl(entry->handle, FSCTL_UNLOCK_VOLUME, nullptr, 0, nullptr, 0, &returned,
                          nullptr)) {
        LogInfo("%s: Successfully unlocked volume %S on PhysicalDrive%u.\n", __func__, entry->name,
                handle->drive);
      } else {
        DWORD error = GetLastError();
        char *name = Unicode_AllocWithLength(entry->name, -1, UNICODE_ENCODING_UTF16LE);
        LogWarning("%s: FSTCL_UNLOCK_VOLUME failed on volume %s: %u\n", __func__, name, error);
        free(name);
        ok = false;
      }
    }
    CloseHandle(entry->handle);
    VolumeEntry *next = entry->next;
    free(entry);
    entry = next;
  }
  free(handle);
  return ok;
}

/* Volume facts by path: mount point, identity, free space, ACLs and the largest file size. */
#include "file/file.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32File.h"
#include "win32/win32Path.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t k64TiB = 0x400000000000;

struct FileSystemLimit {
  const char *name;
  uint64_t maxFileSize;
};

const FileSystemLimit kLimits[] = {
    {"NTFS", 0xFFFFFFF0000}, {"FAT", 0xFFFFFFFF}, {"FAT32", 0xFFFFFFFF},
    {"exFAT", k64TiB},       {"ReFS", k64TiB},
};

/* The volume's maximum; false when its file system is not known or cannot be read. */
bool FindMaxFileSize(const char *pathName, uint64_t *maxFileSize) {
  char *volume = File_GetVolumePath(pathName);
  if (volume == nullptr) {
    LogInfo("FILE: %s: assuming maxFileSize to be 64TB.\n", "File_GetMaxFileSize");
    *maxFileSize = k64TiB;
    return true;
  }
  char *fileSystem = nullptr;
  bool found = false;
  if (Win32U_GetVolumeInformation(volume, nullptr, nullptr, nullptr, nullptr, &fileSystem)) {
    for (const FileSystemLimit &limit : kLimits) {
      if (!found && WinCrt_stricmp(fileSystem, limit.name) == 0) {
        *maxFileSize = limit.maxFileSize;
        found = true;
      }
    }
  }
  free(fileSystem);
  free(volume);
  return found;
}

}  // namespace

char *File_GetVolumePath(const char *pathName) {
  char16_t *wide = Unicode_ToUtf16(pathName);
  char16_t volume[MAX_PATH];
  bool ok = GetVolumePathNameW(wide, volume, MAX_PATH);
  free(wide);
  return ok ? Unicode_AllocWithLength(volume, -1, UNICODE_ENCODING_UTF16LE) : nullptr;
}

int64_t File_FreeBytes(const char *pathName) {
  char *volume = File_GetVolumePath(pathName);
  if (volume == nullptr) {
    return -1;
  }
  char16_t *wide = Unicode_ToUtf16(volume);
  ULARGE_INTEGER freeBytes = {};
  bool ok = GetDiskFreeSpaceExW(wide, &freeBytes, nullptr, nullptr);
  free(wide);
  free(volume);
  return ok ? static_cast<int64_t>(freeBytes.QuadPart) : -1;
}

char *File_VolumeIdText(const char *pathName) {
  char *volume = File_GetVolumePath(pathName);
  if (volume == nullptr || strncmp(volume, "\\\\", 2) == 0) {
    return volume;
  }
  DWORD serial = 0;
  char *text = nullptr;
  if (Win32U_GetVolumeInformation(volume, nullptr, &serial, nullptr, nullptr, nullptr)) {
    text = Str_AllocFormatOrPanic(nullptr, "%d", static_cast<int32_t>(serial));
  }
  free(volume);
  return text;
}

bool File_DoesVolumeSupportAcls(const char *pathName) {
  char *volume = nullptr;
  File_SplitVolDirBase(pathName, &volume, nullptr, nullptr);
  char *root = Str_AllocFormatOrPanic(nullptr, "%s\\", volume);
  DWORD flags = 0;
  bool ok = Win32U_GetVolumeInformation(root, nullptr, nullptr, nullptr, &flags, nullptr);
  if (!ok) {
    LogInfo("FILE: %s: GetVolumeInformation failed: %d\n", "File_DoesVolumeSupportAcls",
            GetLastError());
  }
  free(root);
  free(volume);
  return ok && (flags & FILE_PERSISTENT_ACLS) != 0;
}

int File_QueryFsAttributes(const char *, uint64_t *, uint64_t *, uint64_t *, uint64_t *) {
  return -1;
}

bool File_GetMaxFileSize(const char *pathName, uint64_t *maxFileSize) {
  FindMaxFileSize(pathName, maxFileSize);
  return true;
}

bool File_SupportsFileSize(const char *pathName, uint64_t fileSize) {
  uint64_t maxFileSize = 0;
  if (!FindMaxFileSize(pathName, &maxFileSize)) {
    LogInfo("FILE: %s: Failed to find the maxFileSize.\n", "File_SupportsFileSize");
    return false;
  }
  return fileSize <= maxFileSize;
}

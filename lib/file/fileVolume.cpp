/* Volume facts by path: the mount point and the largest file its file system takes. */
#include "file/file.h"

#include <cstdlib>

#include "log/log.h"
#include "misc/win32u.h"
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

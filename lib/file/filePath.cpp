/* Path arithmetic: full paths, drives, volume/directory/base parts, separators. */
#include "file/file.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/util.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32Path.h"
#include "win32/winCrt.h"
#include "win32/winCrtFile.h"
#include "win32/winCrtPoison.h"

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

/* The byte length of the volume part: "C:" or "\\server\share" (empty without a share). */
size_t VolumeLength(const char *path) {
  size_t n = strlen(path);
  if (n > 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    size_t server = 2;
    while (server < n && !IsSeparator(path[server])) {
      server++;
    }
    if (server == n) {
      return 0;
    }
    size_t share = server + 1;
    while (share < n && !IsSeparator(path[share])) {
      share++;
    }
    return share;
  }
  return n >= 2 && path[1] == ':' ? 2 : 0;
}

/* The byte offset of the last separator, or -1. */
ptrdiff_t LastSeparator(const char *path) {
  ptrdiff_t last = -1;
  for (ptrdiff_t i = 0; path[i] != '\0'; i++) {
    last = IsSeparator(path[i]) ? i : last;
  }
  return last;
}

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

char *File_FullPath(const char *pathName) {
  char16_t *wide = pathName != nullptr ? Unicode_ToUtf16(pathName) : nullptr;
  char16_t *full = WinCrt_wfullpath(nullptr, wide, MAX_PATH);
  free(wide);
  if (full == nullptr) {
    LogInfo("FILE: %s:  _wfullpath failed on (%s): %d\n", "File_FullPath",
            pathName != nullptr ? pathName : "", *WinCrt_errno());
    return nullptr;
  }
  char *text = Unicode_AllocWithLength(full, -1, UNICODE_ENCODING_UTF16LE);
  free(full);
  return text;
}

int File_DriveNumber(const char *pathName) {
  if (pathName == nullptr || *pathName == '\0') {
    return 0;
  }
  if (!IsLetter(*pathName)) {
    return -1;
  }
  return (*pathName | 0x20) - 'a' + 1;
}

bool File_PathIsAbsolute(const char *pathName) {
  return pathName[0] == '\\' ||
         (IsLetter(pathName[0]) && pathName[1] == ':' && pathName[2] == '\\');
}

void File_SplitVolDirBase(const char *pathName, char **volume, char **dir, char **base) {
  size_t volumeLength = VolumeLength(pathName);
  ptrdiff_t last = LastSeparator(pathName);
  bool separatorAfterVolume = last >= static_cast<ptrdiff_t>(volumeLength);
  if (volume != nullptr) {
    *volume = Util_MustStrndup(pathName, volumeLength);
  }
  if (dir != nullptr) {
    *dir = separatorAfterVolume ? Util_MustStrndup(pathName + volumeLength,
                                                   static_cast<size_t>(last + 1) - volumeLength)
                                : Util_MustStrdup("");
  }
  if (base != nullptr) {
    const char *start = separatorAfterVolume            ? pathName + last + 1
                        : last < 0 && volumeLength == 0 ? pathName
                                                        : "";
    *base = Util_MustStrdup(start);
  }
}

void File_DirAndBase(const char *pathName, char **dir, char **base) {
  char *volume = nullptr;
  char *directory = nullptr;
  File_SplitVolDirBase(pathName, &volume, &directory, base);
  if (dir != nullptr) {
    size_t length = strlen(directory);
    while (length > 0 && IsSeparator(directory[length - 1])) {
      length--;
    }
    // Cut by bytes: a precision would also cut back to a UTF-8 boundary, which on a name that
    // is not valid UTF-8 drops bytes of the directory.
    directory[length] = '\0';
    *dir = Str_AllocFormatOrPanic(nullptr, "%s%s", volume, directory);
  }
  free(volume);
  free(directory);
}

char *File_TrimTrailingSeparators(const char *pathName) {
  size_t length = strlen(pathName);
  size_t volume = VolumeLength(pathName);
  while (length > volume + 1 && IsSeparator(pathName[length - 1])) {
    length--;
  }
  return Util_MustStrndup(pathName, length);
}

char *File_JoinPath(const char *dirName, const char *baseName) {
  char *dir = File_TrimTrailingSeparators(dirName);
  while (IsSeparator(*baseName)) {
    baseName++;
  }
  char *joined = Str_AllocFormatOrPanic(nullptr, "%s\\%s", dir, baseName);
  free(dir);
  return joined;
}

int File_FindFirstSeparator(const char *pathName, int start) {
  int index = 0;
  for (const char *p = pathName; *p != '\0'; p++) {
    if (IsContinuationByte(*p)) {
      continue;
    }
    if (index >= start && IsSeparator(*p)) {
      return index;
    }
    index++;
  }
  return -1;
}

int File_FindLastSeparator(const char *pathName, int start) {
  int index = 0;
  int last = -1;
  for (const char *p = pathName; *p != '\0'; p++) {
    if (IsContinuationByte(*p)) {
      continue;
    }
    last = index >= start && IsSeparator(*p) ? index : last;
    index++;
  }
  return last;
}

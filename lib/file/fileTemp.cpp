/* The temporary directory and the per-user safe temporary directory inside it. */
#include "file/fileTemp.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "file/file.h"
#include "file/fileInt.h"
#include "log/log.h"
#include "misc/util.h"
#include "misc/w32util.h"
#include "misc/win32u.h"
#include "preferences/preferences.h"
#include "string/str.h"
#include "tandrel/tandrel.h"
#include "unicode/unicode.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr char kNamePart[] = "orbalt";
constexpr int kCreateAttempts = 251;

std::atomic<MXUserExclLock *> safeTmpDirLock;
char *cachedSafeTmpDir;  // guarded by safeTmpDirLock

/* The expanded path when it names a directory this thread may write, without one trailing
 * backslash; else NULL. */
char *FileTmpDirCandidate(const char *path) {
  char *expanded = Util_ExpandString(path);
  if (expanded == nullptr || !FileIsWritableDir(expanded)) {
    free(expanded);
    return nullptr;
  }
  size_t length = strlen(expanded);
  if (length > 0 && expanded[length - 1] == '\\') {
    expanded[length - 1] = '\0';
  }
  return expanded;
}

/* FileTmpDirCandidate of a path the caller gave up, which is freed. */
char *TakeCandidate(char *path) {
  char *candidate = path != nullptr ? FileTmpDirCandidate(path) : nullptr;
  free(path);
  return candidate;
}

char *LocalAppDataTemp() {
  char *appData = nullptr;
  if (Win32U_SHGetFolderPath(nullptr, CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, nullptr, 0,
                             &appData) < 0 ||
      appData == nullptr) {
    free(appData);
    return nullptr;
  }
  char *temp = Str_AllocFormatOrPanic(nullptr, "%s\\Temp", appData);
  free(appData);
  File_MakeDirIfAbsent(temp);
  return temp;
}

/*
 * With ACLs, an existing directory must be safe and a missing one is made safe. Without ACLs
 * there is no ownership to check: the directory is made, or taken as it is.
 */
bool FileAcceptSafeTmpDir(const char *path, bool volumeKeepsAcls) {
  if (volumeKeepsAcls) {
    return Win32U_GetFileAttributes(path) != INVALID_FILE_ATTRIBUTES
               ? W32Util_IsDirectorySafe(path)
               : W32Util_MakeSafeDirectory(path);
  }
  return Win32U_CreateDirectory(path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

/* The first acceptable existing "orbalt-<user>-*" directory, or NULL. */
char *FileFindExistingSafeTmpDir(bool volumeKeepsAcls, const char *userName, const char *tmpDir) {
  char *pattern = Str_AllocFormatOrPanic(nullptr, "%s\\%s-%s-*", tmpDir, kNamePart, userName);
  WIN32_FIND_DATAW found;
  HANDLE search = Win32U_FindFirstFile(pattern, &found);
  free(pattern);
  if (search == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  char *result = nullptr;
  do {
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      continue;
    }
    char *name = Unicode_AllocWithLength(found.cFileName, -1, UNICODE_ENCODING_UTF16LE);
    char *path = Str_AllocFormatOrPanic(nullptr, "%s\\%s", tmpDir, name);
    free(name);
    if (FileAcceptSafeTmpDir(path, volumeKeepsAcls)) {
      result = path;
    } else {
      free(path);
    }
  } while (result == nullptr && FindNextFileW(search, &found));
  FindClose(search);
  return result;
}

/* A newly made "orbalt-<user>-<random>" directory, or NULL. */
char *FileCreateSafeTmpDir(bool volumeKeepsAcls, const char *userName, const char *tmpDir) {
  char *path = nullptr;
  for (int attempt = 0; attempt < kCreateAttempts; attempt++) {
    free(path);
    path = Str_AllocFormatOrPanic(nullptr, "%s\\%s-%s-%u", tmpDir, kNamePart, userName,
                                  FileSimpleRandom());
    bool made = volumeKeepsAcls ? W32Util_MakeSafeDirectory(path)
                                : Win32U_CreateDirectory(path, nullptr) != FALSE;
    if (made) {
      return path;
    }
  }
  LogWarning(
      "%s: Failed to create a safe temporary directory, path \"%s\". The maximum number of "
      "attempts was exceeded.\n",
      "FileCreateSafeTmpDir", path);
  free(path);
  return nullptr;
}

/* Finds or makes the safe temporary directory from scratch. */
char *FindSafeTmpDir(bool usePreference) {
  char *tmpDir = FileGetTmpDir(usePreference);
  if (tmpDir == nullptr) {
    LogWarning("%s: FileGetTmpDir failed.\n", "File_GetSafeTmpDir");
    return nullptr;
  }
  bool volumeKeepsAcls = File_DoesVolumeSupportAcls(tmpDir);
  char *userName = Win32U_GetUserName();
  if (userName == nullptr) {
    LogWarning("%s: GetUserName failed.\n", "File_GetSafeTmpDir");
    free(tmpDir);
    return nullptr;
  }
  char *result = Str_AllocFormat(nullptr, "%s\\%s-%s", tmpDir, kNamePart, userName);
  if (result == nullptr) {
    LogWarning("%s: Out of memory error.\n", "File_GetSafeTmpDir");
  } else if (!FileAcceptSafeTmpDir(result, volumeKeepsAcls)) {
    free(result);
    result = FileFindExistingSafeTmpDir(volumeKeepsAcls, userName, tmpDir);
    if (result == nullptr) {
      result = FileCreateSafeTmpDir(volumeKeepsAcls, userName, tmpDir);
    }
  }
  free(userName);
  free(tmpDir);
  return result;
}

}  // namespace

char *FileGetTmpDir(bool usePreference) {
  char *dir = nullptr;
  if (usePreference) {
    dir = TakeCandidate(Preference_GetText(nullptr, "tmpDirectory"));
  }
  if (dir == nullptr) {
    dir = TakeCandidate(Win32U_GetTempPath());
  }
  if (dir == nullptr) {
    dir = TakeCandidate(LocalAppDataTemp());
  }
  if (dir == nullptr) {
    LogWarning("%s: Couldn't get a temporary directory\n", "FileGetTmpDir");
  }
  return dir;
}

char *File_GetSafeTmpDir(bool usePreference) {
  MXUserExclLock *lock =
      MXUser_CreateSingletonExclLock(&safeTmpDirLock, "getSafeTmpDirLock", 0xf0007086);
  MXUser_AcquireExclLock(lock);
  char *result = nullptr;
  if (cachedSafeTmpDir != nullptr &&
      FileAcceptSafeTmpDir(cachedSafeTmpDir, File_DoesVolumeSupportAcls(cachedSafeTmpDir))) {
    result = Util_MustStrdup(cachedSafeTmpDir);
  } else {
    result = FindSafeTmpDir(usePreference);
    if (result != nullptr) {
      free(cachedSafeTmpDir);
      cachedSafeTmpDir = Util_MustStrdup(result);
    }
  }
  MXUser_ReleaseExclLock(lock);
  return result;
}

/* Printable paths, extent-name resolution and the last failed path. */
#include "kestor/kestorPath.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "file/file.h"

#include "kestor/kestorPluginPath.h"
#include "misc/util.h"
#include "string/str.h"

#include "win32/winCrtPoison.h"

namespace {

/* Read by nobody in the system; kept for a debugger and cleared at the library's exit. Held
 * in its printable form, so that no session id of a network disk token stays in memory. */
std::atomic<char *> lastFailedPath{nullptr};

const char *const kCredentialSchemes[] = {
    "authd://", "zela-nfc://", "zela-nfcssl://", "ha-nfc://", "ha-nfcssl://",
};

bool HasCredentialScheme(const char *path) {
  for (const char *scheme : kCredentialSchemes) {
    if (Util_HasPrefixNoCase(path, scheme)) {
      return true;
    }
  }
  return false;
}

}  // namespace

void KestorScrubPath(char *path) {
  if (path == nullptr || !HasCredentialScheme(path)) {
    return;
  }
  char *at = strchr(path, '@');
  char *colon = at == nullptr ? nullptr : strchr(at, ':');
  if (colon != nullptr) {
    colon[strcspn(colon, "?!")] = '\0';
  }
}

char *KestorPrintablePath(const char *path) {
  char *printable = KestorPluginPrintablePath(path);
  if (printable == nullptr) {
    printable = Util_MustStrdup(path);
    KestorScrubPath(printable);
  }
  return printable;
}

KestorError KestorResolveExtentPath(const char *basePath, const char *name, bool fullPath,
                                    char **path) {
  *path = nullptr;
  char *resolved = nullptr;
  if (KestorPluginServesPath(name)) {
    *path = Util_MustStrdup(name);
    return KESTOR_SUCCESS;
  }
  if (File_PathIsAbsolute(name)) {
    resolved = Util_MustStrdup(name);
  } else if (basePath != nullptr && File_PathIsAbsolute(basePath)) {
    char *dir = nullptr;
    File_DirAndBase(basePath, &dir, nullptr);
    size_t length = strlen(dir);
    bool hasSeparator = length > 0 && dir[length - 1] == '\\';
    resolved = Str_AllocFormatOrPanic(nullptr, "%s%s%s", dir, hasSeparator ? "" : "\\", name);
    free(dir);
  } else {
    return Kestor_ComposeError(KESTOR_INVAL, 0);
  }
  if (fullPath) {
    char *full = File_FullPath(resolved);
    free(resolved);
    if (full == nullptr) {
      return Kestor_ComposeError(KESTOR_INVAL, 0);
    }
    resolved = full;
  }
  *path = resolved;
  return KESTOR_SUCCESS;
}

KestorError KestorResolveExtentPathCopy(const char *basePath, const char *name, char **path) {
  return KestorResolveExtentPath(basePath, name, false, path);
}

void KestorRememberFailedPath(const char *path) {
  char *copy = path != nullptr ? KestorPrintablePath(path) : nullptr;
  free(lastFailedPath.exchange(copy));
}

char *KestorDigestPath(const char *diskPath, const char *digestName) {
  char *dir = nullptr;
  File_DirAndBase(diskPath, &dir, nullptr);
  if (dir == nullptr || dir[0] == '\0' || File_PathIsAbsolute(digestName)) {
    free(dir);
    return Util_MustStrdup(digestName);
  }
  char *base = nullptr;
  File_DirAndBase(digestName, nullptr, &base);
  size_t length = strlen(dir);
  const char *separator = length > 0 && dir[length - 1] == '\\' ? "" : "\\";
  char *path = Str_AllocFormatOrPanic(nullptr, "%s%s%s", dir, separator, base);
  free(base);
  free(dir);
  return path;
}

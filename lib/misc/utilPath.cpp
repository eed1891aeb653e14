/* The long form of a local path. */
#include "misc/util.h"

#include <cstring>

#include "misc/w32util.h"
#include "string/str.h"
#include "win32/win32File.h"
#include "win32/winCrtPoison.h"

namespace {

bool IsSeparator(char c) {
  return c == '\\' || c == '/';
}

}  // namespace

char *Util_LocalLongPath(const char *path) {
  if (path == nullptr || path[0] == '\0') {
    return nullptr;
  }
  if (IsSeparator(path[0]) && IsSeparator(path[1])) {
    return Util_MustStrdup(path);
  }
  char root[4] = {};
  memcpy(root, path, Str_BoundedLen(path, 3));
  // Long names of a network drive would cost a round trip per component.
  if (GetDriveTypeA(root) == DRIVE_REMOTE) {
    return Util_MustStrdup(path);
  }
  return W32Util_RobustGetLongPath(path);
}

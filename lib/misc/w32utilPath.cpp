/* Long, short and application-data paths. */
#include "misc/w32util.h"

#include <cstdlib>
#include <string>

#include "log/log.h"
#include "misc/codeset.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32Path.h"
#include "win32/winCrtPoison.h"

namespace {

bool IsSep(char16_t c) {
  return c == u'\\' || c == u'/';
}

/*
 * The given path must be a full one: with a ":" it must be followed by a separator, without one
 * the path must begin with a separator. A relative form such as "c:foo" names a place that
 * depends on the current directory of its drive, which a long path must not hide.
 */
bool IsFullForm(const std::u16string &path) {
  size_t colon = path.find(u':');
  if (colon != std::u16string::npos) {
    return colon + 1 < path.size() && IsSep(path[colon + 1]);
  }
  return !path.empty() && IsSep(path[0]);
}

std::u16string ToWide(const char *text) {
  char16_t *wide = Unicode_ToUtf16(text);
  std::u16string copy(wide);
  free(wide);
  return copy;
}

/* The name the directory entry of `path` carries, when the entry exists. */
bool StoredName(const std::u16string &path, std::u16string *name) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    return false;
  }
  FindClose(find);
  *name = data.cFileName;
  return true;
}

}  // namespace

char *W32Util_RobustGetLongPath(const char *path) {
  char *full = Win32U_GetFullPathName(path, nullptr);
  if (full == nullptr) {
    LogWarning("%s: Win32U_GetFullPathName failed\n", __func__);
    return nullptr;
  }
  std::u16string given = ToWide(path);
  std::u16string in = ToWide(full);
  free(full);
  if (!IsFullForm(given) || !IsFullForm(in)) {
    return nullptr;
  }
  std::u16string out;
  size_t pos = 0;
  size_t colon = in.find(u':');
  bool unc = false;
  if (colon != std::u16string::npos) {
    out = in.substr(0, colon + 1);
    if (out.size() == 2 && out[0] >= u'a' && out[0] <= u'z') {
      out[0] = static_cast<char16_t>(out[0] - u'a' + u'A');
    }
    pos = colon + 1;
  } else {
    unc = in.size() > 1 && IsSep(in[1]);
  }
  // Each component is a separator and the characters up to the next one; a UNC path's leading
  // separator, server and share are kept as written.
  for (int index = 0; pos < in.size(); index++) {
    size_t end = pos + 1;
    while (end < in.size() && !IsSep(in[end])) {
      end++;
    }
    size_t start = out.size();
    out += in.substr(pos, end - pos);
    std::u16string name;
    if ((!unc || index >= 3) && end > pos + 1 && StoredName(out, &name)) {
      out.replace(start + 1, std::u16string::npos, name);
    }
    pos = end;
  }
  return Unicode_AllocWithLength(out.c_str(), -1, UNICODE_ENCODING_UTF16LE);
}

char *W32Util_GetAppDataPath() {
  char *folder = nullptr;
  Win32U_SHGetFolderPath(nullptr, CSIDL_APPDATA | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT,
                         &folder);
  if (folder == nullptr) {
    return nullptr;
  }
  char *path = Str_AllocFormatOrPanic(nullptr, "%s\\Orbalt", folder);
  free(folder);
  Win32U_CreateDirectory(path, nullptr);  // an existing folder is what we want
  return path;
}

char *W32Util_ShortPath(const char16_t *path) {
  char16_t shortPath[MAX_PATH];
  DWORD n = GetShortPathNameW(path, shortPath, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) {
    return nullptr;
  }
  char *local = nullptr;
  size_t length = 0;
  return Codeset_WideToLocal(shortPath, n * sizeof(char16_t), &local, &length) ? local : nullptr;
}

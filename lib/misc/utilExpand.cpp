/* Environment variables inside file names. */
#include "misc/util.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/utf8Posix.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32.h"
#include "win32/win32Environment.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr int kMaxPieces = 100;
constexpr DWORD kUserNameUnits = 100;

/* A piece of the name, and the new text it is replaced by (NULL: the piece itself). */
struct Piece {
  const char *start;
  size_t length;
  char *value;
};

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char *UserName() {
  char16_t buffer[kUserNameUnits];
  DWORD size = kUserNameUnits;
  if (!GetUserNameW(buffer, &size)) {
    return Util_MustStrdup("unknown");
  }
  return Unicode_AllocWithLength(buffer, -1, UNICODE_ENCODING_UTF16LE);
}

/* The value of a variable piece ("$" and a name), or NULL when the piece stays as it is. */
char *ExpandVariable(const Piece &piece, const char *fileName) {
  char *name = Util_MustStrndup(piece.start + 1, piece.length - 1);
  const char *set = Utf8Posix_Getenv(name);
  char *value = nullptr;
  if (set != nullptr) {
    value = Util_MustStrdup(set);
  } else if (WinCrt_stricmp(name, "PID") == 0) {
    value = Str_AllocFormatOrPanic(nullptr, "%u", GetCurrentProcessId());
  } else if (WinCrt_stricmp(name, "USER") == 0) {
    value = UserName();
  } else {
    LogInfo("Environment variable '%s' not defined in '%s'.\n", name, fileName);
  }
  free(name);
  return value;
}

}  // namespace

char *Util_ExpandString(const char *fileName) {
  if (fileName[0] != '~' && strchr(fileName, '$') == nullptr) {
    return Util_MustStrdup(fileName);
  }
  Piece pieces[kMaxPieces];
  int count = 0;
  for (const char *p = fileName; *p != '\0'; p += pieces[count++].length) {
    if (count == kMaxPieces) {
      LogInfo("%s: Filename \"%s\" has too many chunks.\n", __func__, fileName);
      return nullptr;
    }
    size_t length = 1;
    if (*p != '$') {
      length = strcspn(p, "$");
    } else {
      while (IsNameChar(p[length])) {
        length++;
      }
    }
    pieces[count] = {p, length, nullptr};
  }

  size_t total = 1;
  for (int i = 0; i < count; i++) {
    Piece &piece = pieces[i];
    if (piece.start[0] == '$' && piece.length > 1) {
      piece.value = ExpandVariable(piece, fileName);
    }
    total += piece.value != nullptr ? strlen(piece.value) : piece.length;
  }

  char *result = static_cast<char *>(malloc(total));
  if (result == nullptr) {
    LogInfo("%s: Cannot allocate memory for the expansion of \"%s\".\n", __func__, fileName);
  } else {
    char *at = result;
    for (int i = 0; i < count; i++) {
      const Piece &piece = pieces[i];
      size_t length = piece.value != nullptr ? strlen(piece.value) : piece.length;
      memcpy(at, piece.value != nullptr ? piece.value : piece.start, length);
      at += length;
    }
    *at = '\0';
  }
  for (int i = 0; i < count; i++) {
    free(pieces[i].value);
  }
  return result;
}

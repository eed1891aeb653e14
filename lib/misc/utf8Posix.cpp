/* POSIX-style functions of the Windows C runtime by UTF-8 name. */
#include "misc/utf8Posix.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "misc/hashTable.h"
#include "misc/util.h"
#include "public/verify.h"
#include "unicode/unicode.h"
#include "win32/win32Environment.h"
#include "win32/win32Path.h"
#include "win32/winCrt.h"
#include "win32/winCrtPoison.h"

namespace {

/* One variable: the value last returned and the one before it, both kept for their callers. */
struct EnvEntry {
  std::atomic<char *> current;
  std::atomic<char *> previous;
};

std::atomic<HashTable *> envCache{nullptr};

void EnvEntryFree(void *) {
  NOT_REACHED();  // entries live as long as the process
}

/* A new UTF-8 copy of the variable, or NULL when it is not set. */
char *ReadVariable(const char *name) {
  char16_t *wideName = Unicode_ToUtf16(name);
  char16_t *value = nullptr;
  DWORD size = GetEnvironmentVariableW(wideName, nullptr, 0);
  while (size != 0) {
    value = static_cast<char16_t *>(Util_MustRealloc(value, size * sizeof(char16_t)));
    DWORD n = GetEnvironmentVariableW(wideName, value, size);
    if (n < size) {
      // 0 is also the length of an empty value; only a variable removed in between is unset.
      if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
        free(value);
        value = nullptr;
      }
      break;
    }
    size = n;  // it grew in between
  }
  free(wideName);
  char *text =
      value != nullptr ? Unicode_AllocWithLength(value, -1, UNICODE_ENCODING_UTF16LE) : nullptr;
  free(value);
  return text;
}

/*
 * Runs `call` on the UTF-16 form of the path, unless the path is too long for Windows without
 * the "\\?\" prefix; then `failed` is returned with errno ENAMETOOLONG.
 */
template <class Result, class Call>
Result WithWidePath(const char *pathName, Result failed, Call call) {
  if (pathName == nullptr) {
    return call(nullptr);  // the runtime's own EINVAL
  }
  char16_t *wide = Unicode_ToUtf16(pathName);
  size_t units = 0;
  while (wide[units] != 0) {
    units++;
  }
  bool prefixed =
      units >= 4 && wide[0] == u'\\' && wide[1] == u'\\' && wide[2] == u'?' && wide[3] == u'\\';
  Result result = failed;
  if (!prefixed && units >= MAX_PATH) {
    *WinCrt_errno() = WINCRT_ENAMETOOLONG;
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
  } else {
    result = call(wide);
  }
  free(wide);
  return result;
}

}  // namespace

const char *Utf8Posix_Getenv(const char *name) {
  char *value = ReadVariable(name);
  if (value == nullptr) {
    return nullptr;
  }
  HashTable *cache = HashTable_LazyAlloc(
      &envCache, 128, HASH_STRING_KEY | HASH_FLAG_ATOMIC | HASH_FLAG_COPYKEY, EnvEntryFree);
  void *found = nullptr;
  if (!HashTable_Find(cache, name, &found)) {
    auto *mine = new EnvEntry{{value}, {nullptr}};
    found = HashTable_FindOrAdd(cache, name, mine);
    if (found == mine) {
      return value;
    }
    delete mine;  // another thread added the variable first
  }
  auto *entry = static_cast<EnvEntry *>(found);
  char *current = entry->current.load(std::memory_order_acquire);
  for (;;) {
    if (current != nullptr && strcmp(current, value) == 0) {
      free(value);
      return current;
    }
    if (entry->current.compare_exchange_weak(current, value, std::memory_order_acq_rel)) {
      break;
    }
  }
  free(entry->previous.exchange(current, std::memory_order_acq_rel));
  return value;
}

int Utf8Posix_NotSupported() {
  *WinCrt_errno() = WINCRT_ENOSYS;
  return -1;
}

int Utf8Posix_Open(const char *pathName, int flags, ...) {
  int pmode = 0;
  if ((flags & WINCRT_O_CREAT) != 0) {
    va_list args;
    va_start(args, flags);
    pmode = va_arg(args, int);
    va_end(args);
  }
  return WithWidePath(pathName, -1,
                      [&](const char16_t *path) { return WinCrt_wopen(path, flags, pmode); });
}

FILE *Utf8Posix_Fopen(const char *pathName, const char *mode) {
  return WithWidePath(pathName, static_cast<FILE *>(nullptr), [&](const char16_t *path) {
    char16_t *wideMode = Unicode_ToUtf16(mode);
    FILE *file = WinCrt_wfopen(path, wideMode);
    free(wideMode);
    return file;
  });
}

int Utf8Posix_Stat(const char *pathName, WinCrt_stat64 *statBuf) {
  return WithWidePath(pathName, -1,
                      [&](const char16_t *path) { return WinCrt_wstat64(path, statBuf); });
}

int Utf8Posix_Lstat(const char *pathName, WinCrt_stat64 *statBuf) {
  return Utf8Posix_Stat(pathName, statBuf);
}

int Utf8Posix_Unlink(const char *pathName) {
  return WithWidePath(pathName, -1, [](const char16_t *path) { return WinCrt_wunlink(path); });
}

/* Error texts and their process-wide cache. */
#include "err/err.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "misc/hashTable.h"
#include "public/verify.h"
#include "misc/util.h"
#include "misc/win32u.h"
#include "string/str.h"
#include "unicode/unicode.h"
#include "win32/win32.h"
#include "win32/win32Message.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr size_t kTextBufferSize = 2048;
constexpr uint32_t kTableBuckets = 2048;

struct ErrInfo {
  uint32_t code;
  char *text;
};

std::atomic<HashTable *> errByCode{nullptr};
std::atomic<HashTable *> errByText{nullptr};

bool EndsWith(const char *text, size_t length, const char *ending) {
  size_t n = strlen(ending);
  return length >= n && memcmp(text + length - n, ending, n) == 0;
}

/* The system's text of the code without its trailing line breaks and full stops. */
void ErrFormatSystemText(uint32_t code, char *buf, size_t size) {
  char *text = Win32U_FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                    nullptr, code, LANG_EN_US, nullptr);
  if (text == nullptr) {
    Str_FormatTruncated(buf, size, "Unknown error %d (0x%x)", code, code);
    return;
  }
  static const char *const kEndings[] = {"\n", "\r", ".", "\xE3\x80\x82"};  // U+3002 last
  size_t length = strlen(text);
  for (bool stripped = true; stripped && length > 0;) {
    stripped = false;
    for (const char *ending : kEndings) {
      if (EndsWith(text, length, ending)) {
        length -= strlen(ending);
        stripped = true;
        break;
      }
    }
  }
  text[length] = '\0';
  Unicode_CopyToBuffer(buf, text, size, nullptr, UNICODE_ENCODING_UTF8);
  free(text);
}

[[noreturn]] void ErrNeverFree(void *) {
  NOT_REACHED();
}

}  // namespace

const char *Err_CodeToText(uint32_t code) {
  DWORD savedError = GetLastError();
  HashTable *byCode =
      HashTable_LazyAlloc(&errByCode, kTableBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC, ErrNeverFree);
  HashTable *byText =
      HashTable_LazyAlloc(&errByText, kTableBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC, ErrNeverFree);
  const void *key = reinterpret_cast<const void *>(static_cast<uintptr_t>(code));
  void *found = nullptr;
  ErrInfo *info;
  if (HashTable_Find(byCode, key, &found)) {
    info = static_cast<ErrInfo *>(found);
  } else {
    char buf[kTextBufferSize];
    ErrFormatSystemText(code, buf, sizeof buf);
    auto *fresh = static_cast<ErrInfo *>(Util_MustMalloc(sizeof(ErrInfo)));
    fresh->code = code;
    fresh->text = Util_MustStrdup(buf);
    Str_CutAtUtf8Boundary(fresh->text, strlen(fresh->text));
    info = static_cast<ErrInfo *>(HashTable_FindOrAdd(byCode, key, fresh));
    if (info != fresh) {  // another thread made this code's record first
      free(fresh->text);
      free(fresh);
    }
  }
  HashTable_FindOrAdd(byText, info->text, info);
  SetLastError(savedError);
  return info->text;
}

const char *Err_LastErrorText() {
  return Err_CodeToText(GetLastError());
}

int64_t Err_TextToCode(const char *text) {
  HashTable *byText =
      HashTable_LazyAlloc(&errByText, kTableBuckets, HASH_INT_KEY | HASH_FLAG_ATOMIC, ErrNeverFree);
  void *found = nullptr;
  return HashTable_Find(byText, text, &found) ? int64_t{static_cast<ErrInfo *>(found)->code} : -1;
}

/* Allocation that stops the process instead of returning NULL, and the wipe of secrets. */
#include "misc/util.h"

#include <cstdlib>
#include <cstring>

#include "tandrel/tandrel.h"
#include "win32/win32Memory.h"
#include "win32/winCrtPoison.h"

namespace {

[[noreturn]] void AllocationFailed() {
  Panic("Unrecoverable memory allocation failure\n");
}

}  // namespace

void *Util_MustMalloc(size_t size) {
  void *block = malloc(size);
  if (block == nullptr && size != 0) {
    AllocationFailed();
  }
  return block;
}

void *Util_MustRealloc(void *block, size_t size) {
  void *moved = realloc(block, size);
  if (moved == nullptr && size != 0) {
    AllocationFailed();
  }
  return moved;
}

void *Util_MustCalloc(size_t count, size_t elementSize) {
  void *block = calloc(count, elementSize);
  if (block == nullptr && count != 0 && elementSize != 0) {
    AllocationFailed();
  }
  return block;
}

char *Util_MustStrdup(const char *text) {
  if (text == nullptr) {
    return nullptr;
  }
  char *copy = strdup(text);
  if (copy == nullptr) {
    AllocationFailed();
  }
  return copy;
}

char *Util_MustStrndup(const char *text, size_t n) {
  if (text == nullptr) {
    return nullptr;
  }
  const void *nul = memchr(text, '\0', n);
  size_t length = nul != nullptr ? static_cast<size_t>(static_cast<const char *>(nul) - text) : n;
  if (length == SIZE_MAX) {
    AllocationFailed();
  }
  char *copy = static_cast<char *>(Util_MustMalloc(length + 1));
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

char *Util_MustDupBytes(const void *bytes, uint32_t count) {
  char *copy = static_cast<char *>(Util_MustMalloc(static_cast<size_t>(count) + 1));
  memcpy(copy, bytes, count);
  copy[count] = '\0';
  return copy;
}

void *Util_AlignedCopy(void *dest, const void *src, size_t length) {
  uintptr_t all = reinterpret_cast<uintptr_t>(dest) | reinterpret_cast<uintptr_t>(src) | length;
  if ((all & 7) == 0) {
    auto *d = static_cast<uint64_t *>(dest);
    const auto *s = static_cast<const uint64_t *>(src);
    for (size_t i = 0; i < length / 8; i++) {
      d[i] = s[i];
    }
  } else if ((all & 3) == 0) {
    auto *d = static_cast<uint32_t *>(dest);
    const auto *s = static_cast<const uint32_t *>(src);
    for (size_t i = 0; i < length / 4; i++) {
      d[i] = s[i];
    }
  } else {
    memcpy(dest, src, length);
  }
  return dest;
}

void Util_Zero(void *bytes, size_t size) {
  SecureZeroMemory(bytes, size);
}

void Util_ZeroFreeString(char *text) {
  if (text != nullptr) {
    Util_Zero(text, strlen(text));
    free(text);
  }
}

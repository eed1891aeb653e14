/* The standard heap pool: the C heap, stopping the process when it runs out. */
#include <cstdint>
#include <cstdlib>

#include "objlib/rbTree.h"
#include "string/str.h"
#include "tandrel/tandrel.h"
#include "win32/winCrtPoison.h"

namespace {

[[noreturn]] void OutOfMemory(size_t size) {
  char text[80];
  Str_FormatTruncated(text, sizeof text, "Out of memory trying to allocate %I64u bytes.",
                      static_cast<uint64_t>(size));
  Panic("%s", text);
}

void *StdHeapAlloc(MemPool *, size_t size) {
  void *block = malloc(size);
  if (block == nullptr) {
    OutOfMemory(size);
  }
  return block;
}

void *StdHeapCalloc(MemPool *, size_t count, size_t size) {
  size_t total;
  if (__builtin_mul_overflow(count, size, &total)) {
    char text[96];
    Str_FormatTruncated(text, sizeof text, "%s: integer overflow (%I64u, %I64u",
                        "MemPoolStdHeapCalloc", static_cast<uint64_t>(count),
                        static_cast<uint64_t>(size));
    Panic("%s", text);
  }
  void *block = calloc(count, size);
  if (block == nullptr) {
    OutOfMemory(total);
  }
  return block;
}

void *StdHeapRealloc(MemPool *, void *block, size_t size) {
  void *grown = realloc(block, size);
  if (grown == nullptr && size != 0) {
    OutOfMemory(size);
  }
  return grown;
}

void StdHeapFree(MemPool *, void *block) {
  free(block);
}

}  // namespace

void MemPool_InitStdHeap(MemPool *pool) {
  pool->alloc = StdHeapAlloc;
  pool->calloc = StdHeapCalloc;
  pool->realloc = StdHeapRealloc;
  pool->free = StdHeapFree;
  pool->base = 0;
  pool->spare = 0;
}

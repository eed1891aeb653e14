/* Per-thread spares of small request blocks. */
#include "misc/spareBlock.h"

#include <sanitizer/asan_interface.h>

#include <cstdlib>

#include "misc/util.h"
#include "win32/winCrtPoison.h"

namespace {

/* Before each payload; its size keeps the payload at the heap's alignment. */
struct alignas(alignof(std::max_align_t)) SpareHeader {
  bool kept; /* of the kept size */
};

/* Enough for the blocks of a few requests in flight on one thread. */
constexpr int kSpares = 8;

/* Plain data, so that reaching it costs no initialisation check; the reaper frees its blocks. */
struct ThreadSpares {
  void *payloads[kSpares];
  int count;
  bool reaped; /* the thread is ending: releases go to the heap */
  bool reaperSet;
};

thread_local ThreadSpares spares;

struct SpareReaper {
  ~SpareReaper() {
    spares.reaped = true;
    while (spares.count > 0) {
      void *payload = spares.payloads[--spares.count];
      ASAN_UNPOISON_MEMORY_REGION(payload, SPAREBLOCK_SIZE);
      free(static_cast<SpareHeader *>(payload) - 1);
    }
  }
};

/* Constructed, and so registered for the thread's end, once the thread keeps a block. */
thread_local SpareReaper reaper;

void *NewBlock(size_t size, bool kept) {
  auto *header = static_cast<SpareHeader *>(Util_MustMalloc(sizeof(SpareHeader) + size));
  header->kept = kept;
  return header + 1;
}

}  // namespace

void *SpareBlock_Alloc(size_t size) {
  if (size > SPAREBLOCK_SIZE) {
    return NewBlock(size, false);
  }
  ThreadSpares &own = spares;
  if (own.count == 0) {
    return NewBlock(SPAREBLOCK_SIZE, true);
  }
  void *payload = own.payloads[--own.count];
  ASAN_UNPOISON_MEMORY_REGION(payload, SPAREBLOCK_SIZE);
  return payload;
}

void SpareBlock_Free(void *payload) {
  if (payload == nullptr) {
    return;
  }
  SpareHeader *header = static_cast<SpareHeader *>(payload) - 1;
  if (header->kept) {
    ThreadSpares &own = spares;
    if (!own.reaped && own.count < kSpares) {
      if (!own.reaperSet) {
        own.reaperSet = true;
        [[maybe_unused]] SpareReaper *set = &reaper;
      }
      /* A kept block is out of bounds to the sanitizer until it is handed out again. */
      ASAN_POISON_MEMORY_REGION(payload, SPAREBLOCK_SIZE);
      own.payloads[own.count++] = payload;
      return;
    }
  }
  free(header);
}

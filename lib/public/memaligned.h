/*
 * Aligned heap blocks for buffers that unbuffered I/O hands straight to the device: a block from
 * Aligned_Malloc starts at a multiple of the alignment (a power of two) and is released with
 * Aligned_Free, never with free() of another allocator.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

/* At least `size` bytes aligned to `alignment`, or NULL (also for a size of 0). */
inline void *Aligned_Malloc(size_t size, size_t alignment) {
  if (size == 0 || size > SIZE_MAX - alignment) {
    return nullptr;
  }
  // aligned_alloc wants a whole number of alignments.
  return std::aligned_alloc(alignment, (size + alignment - 1) & ~(alignment - 1));
}

inline void Aligned_Free(void *block) {
  std::free(block);
}

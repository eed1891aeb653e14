/*
 * Small blocks that a request needs only while it is in flight (the completion a layer keeps
 * while the layer below holds the request, the range a link hands an extent), recycled per
 * thread instead of going to the heap each time: every thread keeps a few released blocks for
 * its next requests, without locks or atomics. A block may be released on any thread, which then
 * keeps it; a thread's spares are freed when the thread ends.
 *
 * Each block carries a header before its payload saying whether it is of the kept size
 * (SPAREBLOCK_SIZE bytes of payload); a larger one comes from and goes back to the heap.
 * Payloads are aligned as the heap aligns them. Under AddressSanitizer a kept block is poisoned
 * until it is handed out again, so a use after release is still reported.
 */
#pragma once

#include <cstddef>

constexpr size_t SPAREBLOCK_SIZE = 112;

/* A block of at least `size` bytes, uninitialised; never NULL. */
void *SpareBlock_Alloc(size_t size);
/* Releases a block of SpareBlock_Alloc; NULL does nothing. */
void SpareBlock_Free(void *payload);

/*
 * Allocation that never hands back NULL for a real request: on failure the process stops with
 * "Unrecoverable memory allocation failure\n". Blocks are freed with free(). Also the small
 * helpers of the runtime that keep no state.
 */
#pragma once

#include <cstddef>
#include <cstdint>

void *Util_MustMalloc(size_t size);
void *Util_MustRealloc(void *block, size_t size);
void *Util_MustCalloc(size_t count, size_t elementSize);
char *Util_MustStrdup(const char *text);
char *Util_MustStrndup(const char *text, size_t n);
/* A NUL-terminated copy of `count` bytes, NUL bytes included. */
char *Util_MustDupBytes(const void *bytes, uint32_t count);

/* Copies `length` bytes: in 64-bit words when all three are 8-aligned, else 32-bit words when
 * 4-aligned, else bytewise. Returns the destination. */
void *Util_AlignedCopy(void *dest, const void *src, size_t length);

/* The XOR of the buffer's whole 32-bit little-endian words, each of the 1 to 3 trailing bytes
 * XORed in at bit offsets 0, 8 and 16 in turn. */
uint32_t Util_XorChecksum32(const void *buffer, uint32_t length);

/* Sleeps at least `micros` microseconds. */
void Util_SleepMicros(uint32_t micros);

/* Overwrites a NUL-terminated text with zeros and frees it; NULL is allowed. */
void Util_ZeroFreeString(char *text);

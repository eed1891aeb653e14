/*
 * A dense, fixed-size vector of bits in 32-bit words: bit i is in word i / 32 at position i % 32
 * (least significant first). At least one word is always allocated, so even a vector of 0 bits
 * has a word to read. The bits of the last word above numBits (spare bits) may become set by the
 * range and shift operations, which may reach up to the end of the last word; counting and
 * merging mask them off and searches never report an index at or above numBits.
 *
 * No lock: a vector belongs to one owner at a time.
 */
#pragma once

#include <cstdint>

struct BitVector {
  uint32_t numBits;   // at most BitVector_MaxBits()
  uint32_t numWords;  // (numBits + 31) / 32
  uint32_t *words;    // numWords words, at least one allocated
};

/* A zeroed vector, or NULL when memory is short or numBits exceeds BitVector_MaxBits(). */
BitVector *BitVector_Alloc(uint32_t numBits);
/* As BitVector_Alloc; a failure stops the process. */
BitVector *BitVector_MustAlloc(uint32_t numBits);
void BitVector_Free(BitVector *bv);
/* 2,147,483,647: callers check a requested size against it. */
uint32_t BitVector_MaxBits();

/* Number of set bits below numBits. */
uint32_t BitVector_CountSet(const BitVector *bv);
/*
 * The first index at or after `start` whose bit equals `value`: true and *index. False when
 * there is none below numBits, with *index = numBits.
 */
bool BitVector_FindFrom(const BitVector *bv, uint32_t start, bool value, uint32_t *index);
/*
 * The first run of bits equal to `value` at or after `start`: true with its first index and its
 * length (up to the first bit of the other value, or numBits). False with length 0 when none.
 */
bool BitVector_FindRun(const BitVector *bv, uint32_t start, bool value, uint32_t *first,
                       uint32_t *length);

/*
 * Sets (value true) or clears the bits of [first, first + count); returns the net change, +1 per
 * bit newly set, -1 per bit newly cleared. A range beyond the last word stops the process.
 */
int32_t BitVector_AssignRange(BitVector *bv, uint32_t first, uint32_t count, bool value);
/* Sets the bits of [first, first + count); a range beyond the last word stops the process. */
void BitVector_FillRange(BitVector *bv, uint32_t first, uint32_t count);
/*
 * ORs the source into the destination over the shorter of the two word counts, bits at or above
 * either numBits left out; returns the number of destination bits newly set.
 */
uint32_t BitVector_MergeFrom(const BitVector *src, BitVector *dst);
/*
 * ORs bit i of the source's words into destination bit offset + i wherever that falls within the
 * destination's words; the rest is dropped.
 */
void BitVector_OrShifted(const BitVector *src, BitVector *dst, uint32_t offset);

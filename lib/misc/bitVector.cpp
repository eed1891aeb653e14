/* Dense bit vectors in 32-bit words. */
#include "misc/bitVector.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

#include "public/verify.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint32_t kMaxBits = 0x7FFFFFFF;

/* The bits of word `w` that lie below numBits. */
uint32_t ValidMask(const BitVector *bv, uint32_t w) {
  if (w + 1 < bv->numWords) {
    return ~0u;
  }
  if (w >= bv->numWords) {
    return 0;
  }
  uint32_t tail = bv->numBits % 32;
  return tail == 0 ? ~0u : (1u << tail) - 1;
}

/*
 * Calls apply(word index, mask of the range's bits in that word) for each word that
 * [first, first + count) touches. A range past the last word would write beyond the vector.
 */
template <typename Apply>
void ForEachWordOfRange(BitVector *bv, uint32_t first, uint32_t count, Apply apply) {
  uint64_t end = uint64_t{first} + count;
  VERIFY(count == 0 || end <= uint64_t{bv->numWords} * 32);
  for (uint64_t pos = first; pos < end;) {
    uint32_t bit = static_cast<uint32_t>(pos % 32);
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(32 - bit, end - pos));
    uint32_t mask = (n == 32 ? ~0u : (1u << n) - 1) << bit;
    apply(static_cast<uint32_t>(pos / 32), mask);
    pos += n;
  }
}

}  // namespace

BitVector *BitVector_Alloc(uint32_t numBits) {
  if (numBits > kMaxBits) {
    return nullptr;
  }
  uint32_t numWords = (numBits + 31) / 32;
  size_t allocated = std::max<size_t>(numWords, 1);
  auto *bv = static_cast<BitVector *>(calloc(1, sizeof(BitVector) + allocated * sizeof(uint32_t)));
  if (bv == nullptr) {
    return nullptr;
  }
  bv->numBits = numBits;
  bv->numWords = numWords;
  bv->words = reinterpret_cast<uint32_t *>(bv + 1);
  return bv;
}

BitVector *BitVector_MustAlloc(uint32_t numBits) {
  BitVector *bv = BitVector_Alloc(numBits);
  VERIFY(bv != nullptr);
  return bv;
}

void BitVector_Free(BitVector *bv) {
  free(bv);
}

uint32_t BitVector_MaxBits() {
  return kMaxBits;
}

uint32_t BitVector_CountSet(const BitVector *bv) {
  uint32_t count = 0;
  for (uint32_t w = 0; w < bv->numWords; w++) {
    count += static_cast<uint32_t>(std::popcount(bv->words[w] & ValidMask(bv, w)));
  }
  return count;
}

bool BitVector_FindFrom(const BitVector *bv, uint32_t start, bool value, uint32_t *index) {
  if (start < bv->numBits) {
    uint32_t invert = value ? 0 : ~0u;
    uint32_t w = start / 32;
    uint32_t word = (bv->words[w] ^ invert) & (~0u << (start % 32));
    while (word == 0 && ++w < bv->numWords) {
      word = bv->words[w] ^ invert;
    }
    if (word != 0) {
      uint32_t found = w * 32 + static_cast<uint32_t>(std::countr_zero(word));
      if (found < bv->numBits) {
        *index = found;
        return true;
      }
    }
  }
  *index = bv->numBits;
  return false;
}

bool BitVector_FindRun(const BitVector *bv, uint32_t start, bool value, uint32_t *first,
                       uint32_t *length) {
  if (!BitVector_FindFrom(bv, start, value, first)) {
    *length = 0;
    return false;
  }
  uint32_t end;
  BitVector_FindFrom(bv, *first, !value, &end);
  *length = end - *first;
  return true;
}

int32_t BitVector_AssignRange(BitVector *bv, uint32_t first, uint32_t count, bool value) {
  int64_t change = 0;
  ForEachWordOfRange(bv, first, count, [&](uint32_t w, uint32_t mask) {
    if (value) {
      change += std::popcount(mask & ~bv->words[w]);
      bv->words[w] |= mask;
    } else {
      change -= std::popcount(mask & bv->words[w]);
      bv->words[w] &= ~mask;
    }
  });
  return static_cast<int32_t>(change);
}

void BitVector_FillRange(BitVector *bv, uint32_t first, uint32_t count) {
  ForEachWordOfRange(bv, first, count, [&](uint32_t w, uint32_t mask) { bv->words[w] |= mask; });
}

uint32_t BitVector_MergeFrom(const BitVector *src, BitVector *dst) {
  uint32_t newlySet = 0;
  uint32_t numWords = std::min(src->numWords, dst->numWords);
  for (uint32_t w = 0; w < numWords; w++) {
    uint32_t bits = src->words[w] & ValidMask(src, w) & ValidMask(dst, w);
    newlySet += static_cast<uint32_t>(std::popcount(bits & ~dst->words[w]));
    dst->words[w] |= bits;
  }
  return newlySet;
}

void BitVector_OrShifted(const BitVector *src, BitVector *dst, uint32_t offset) {
  uint32_t base = offset / 32;
  uint32_t shift = offset % 32;
  for (uint32_t k = 0; k < src->numWords && uint64_t{base} + k < dst->numWords; k++) {
    uint32_t word = src->words[k];
    dst->words[base + k] |= word << shift;
    if (shift != 0 && base + k + 1 < dst->numWords) {
      dst->words[base + k + 1] |= word >> (32 - shift);
    }
  }
}

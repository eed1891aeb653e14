/* I/O vectors: building, splitting and copying through the entries of one disk I/O. */
#include "misc/iovector.h"

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "misc/spareBlock.h"
#include "misc/util.h"
#include "public/verify.h"
#include "win32/winCrtPoison.h"

namespace {

/* One allocation: the header, then room for `capacity` entries, which `entries` points at. A
 * link hands every request on as such a copy, so a small one is a recycled spare. */
IOVec *AllocateWithInline(uint32_t capacity) {
  auto *vec = static_cast<IOVec *>(
      SpareBlock_Alloc(sizeof(IOVec) + static_cast<size_t>(capacity) * sizeof(IOVecEntry)));
  vec->entries = reinterpret_cast<IOVecEntry *>(vec + 1);
  vec->allocEntries = nullptr;
  return vec;
}

void CopyHeader(const IOVec *src, IOVec *dest) {
  dest->startSector = src->startSector;
  dest->numSectors = src->numSectors;
  dest->numBytes = src->numBytes;
  dest->numEntries = src->numEntries;
  dest->read = src->read;
}

void CopyEntries(IOVecEntry *dest, const IOVecEntry *src, uint32_t count) {
  for (uint32_t i = 0; i < count; i++) {
    dest[i] = src[i];
  }
}

inline bool IsZeroMarker(const IOVecEntry &entry) {
  return reinterpret_cast<uintptr_t>(entry.base) == IOVEC_ZERO_MARKER && entry.len == 0;
}

inline uint64_t Min(uint64_t a, uint64_t b) {
  return a < b ? a : b;
}

bool BytesAllZero(const uint8_t *p, uint64_t length) {
  for (; length != 0 && (reinterpret_cast<uintptr_t>(p) & 7) != 0; length--) {
    if (*p++ != 0) {
      return false;
    }
  }
  for (; length >= 8; p += 8, length -= 8) {
    uint64_t word;
    memcpy(&word, p, sizeof word);
    if (word != 0) {
      return false;
    }
  }
  for (; length != 0; length--) {
    if (*p++ != 0) {
      return false;
    }
  }
  return true;
}

}  // namespace

IOVec *IOVec_New(uint32_t numEntries) {
  IOVec *vec = AllocateWithInline(numEntries);
  vec->startSector = 0;
  vec->numSectors = 0;
  vec->numBytes = 0;
  vec->numEntries = numEntries;
  vec->read = false;
  return vec;
}

void IOVec_InitSingle(IOVec *vec, IOVecEntry *entry, int64_t startSector, int64_t numSectors,
                      uint32_t sectorSize, void *buffer, bool read) {
  entry->base = buffer;
  entry->len = static_cast<uint64_t>(sectorSize) * static_cast<uint64_t>(numSectors);
  vec->startSector = startSector;
  vec->numSectors = numSectors;
  vec->numBytes = entry->len;
  vec->numEntries = 1;
  vec->read = read;
  vec->entries = entry;
  vec->allocEntries = nullptr;
}

void IOVec_DuplicateInto(const IOVec *src, uint32_t inlineCapacity, IOVecEntry *inlineEntries,
                         IOVec *dest) {
  CopyHeader(src, dest);
  if (src->numEntries > inlineCapacity) {
    dest->allocEntries =
        static_cast<IOVecEntry *>(Util_MustMalloc(src->numEntries * sizeof(IOVecEntry)));
    dest->entries = dest->allocEntries;
  } else {
    dest->allocEntries = nullptr;
    dest->entries = inlineEntries;
  }
  CopyEntries(dest->entries, src->entries, src->numEntries);
}

IOVec *IOVec_Clone(const IOVec *vec) {
  IOVec *copy = AllocateWithInline(vec->numEntries);
  CopyHeader(vec, copy);
  CopyEntries(copy->entries, vec->entries, vec->numEntries);
  return copy;
}

IOVec *IOVec_SplitOff(IOVec *vec, int64_t numSectors, uint32_t sectorSize) {
  IOVec *head = AllocateWithInline(vec->numEntries);
  CopyHeader(vec, head);
  head->numSectors = numSectors;

  if (vec->numEntries != 0 && IsZeroMarker(vec->entries[0])) {
    head->entries[0] = vec->entries[0];
    head->numEntries = 1;
    head->numBytes = static_cast<uint64_t>(sectorSize) * static_cast<uint64_t>(numSectors);
    vec->startSector += numSectors;
    vec->numSectors -= numSectors;
    vec->numBytes -= head->numBytes;
    return head;
  }

  if (numSectors == vec->numSectors) {
    CopyEntries(head->entries, vec->entries, vec->numEntries);
    vec->startSector += numSectors;
    vec->numSectors = 0;
    vec->numBytes = 0;
    vec->numEntries = 0;
    return head;
  }

  uint64_t wanted = static_cast<uint64_t>(sectorSize) * static_cast<uint64_t>(numSectors);
  vec->startSector += numSectors;
  vec->numSectors -= numSectors;

  uint64_t total = 0;
  uint32_t taken = 0;
  while (total < wanted && taken < vec->numEntries) {
    head->entries[taken] = vec->entries[taken];
    total += vec->entries[taken].len;
    taken++;
  }
  head->numEntries = taken;
  uint32_t consumed = taken;
  if (total > wanted) {
    // The last entry taken straddles the boundary: the head keeps its front, the source its rest.
    uint64_t excess = total - wanted;
    IOVecEntry &cut = vec->entries[taken - 1];
    head->entries[taken - 1].len -= excess;
    cut.base = static_cast<uint8_t *>(cut.base) + (cut.len - excess);
    cut.len = excess;
    total = wanted;
    consumed--;
  }
  head->numBytes = total;
  vec->entries += consumed;
  vec->numEntries -= consumed;
  vec->numBytes -= total;
  return head;
}

void IOVec_Release(IOVec *vec) {
  free(vec->allocEntries);
  SpareBlock_Free(vec);
}

void IOVec_GatherToBuf(const IOVecEntry *entries, uint32_t numEntries, void *buffer,
                       size_t bufferLength) {
  auto *out = static_cast<uint8_t *>(buffer);
  for (uint32_t i = 0; i < numEntries && bufferLength != 0; i++) {
    uint64_t length = Min(entries[i].len, bufferLength);
    Util_AlignedCopy(out, entries[i].base, length);
    out += length;
    bufferLength -= length;
  }
}

void IOVec_ScatterFromBuf(const void *buffer, size_t bufferLength, const IOVecEntry *entries,
                          uint32_t numEntries) {
  VERIFY_BUG(29009, buffer != nullptr);
  const auto *in = static_cast<const uint8_t *>(buffer);
  for (uint32_t i = 0; i < numEntries && bufferLength != 0; i++) {
    uint64_t length = Min(entries[i].len, bufferLength);
    Util_AlignedCopy(entries[i].base, in, length);
    in += length;
    bufferLength -= length;
  }
}

void IOVec_ZeroFill(IOVec *vec) {
  uint64_t left = vec->numBytes;
  for (uint32_t i = 0; i < vec->numEntries && left != 0; i++) {
    uint64_t length = Min(vec->entries[i].len, left);
    memset(vec->entries[i].base, 0, length);
    left -= length;
  }
  VERIFY(left == 0);
}

bool IOVec_AllZero(const IOVec *vec) {
  for (uint32_t i = 0; i < vec->numEntries; i++) {
    if (!BytesAllZero(static_cast<const uint8_t *>(vec->entries[i].base), vec->entries[i].len)) {
      return false;
    }
  }
  return true;
}

void IOVec_Dump(const IOVec *vec) {
  if (vec == nullptr) {
    LogInfo("###### iov is NULL!! ######\n");
    return;
  }
  LogInfo("###### dumping content of iov ######\n");
  LogInfo("%s\n", vec->read ? "READ" : "WRITE");
  LogInfo("startSector = %I64d\n", vec->startSector);
  LogInfo("numSectors = %I64d\n", vec->numSectors);
  LogInfo("numBytes = %I64d\n", static_cast<int64_t>(vec->numBytes));
  LogInfo("numEntries = %d\n", static_cast<int32_t>(vec->numEntries));
  for (uint32_t i = 0; i < vec->numEntries; i++) {
    LogInfo("  entries[%d] = %p / %I64u\n", static_cast<int32_t>(i), vec->entries[i].base,
            vec->entries[i].len);
  }
}

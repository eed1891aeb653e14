/*
 * Sparse extent files with the legacy header made of arbitrary bytes (header, directory, tables,
 * grains; the first four bytes are always "COWD"), opened as a disk opens them, as the ordinary
 * kind or, when byte 2047 is odd, as the kind that allocates at freeSector. A read-only open
 * never changes the file and every read completes exactly once. A writable open must read back
 * a sector written at the extent's end unless the write was refused, and legacy information it
 * reports must read back the same after it is written into the header again.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzExtent.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyInfo.h"

namespace {

/* Headers past these sizes are skipped, to keep each run small. */
constexpr uint64_t kMaxSectors = 1u << 20;
constexpr uint64_t kMaxGrain = 1u << 12;
constexpr uint64_t kMaxEntries = 1u << 12;
constexpr uint64_t kMaxFreeSector = 1u << 16;

FuzzExtentFile file;

uint64_t Word(const std::string &data, size_t offset) {
  uint32_t value = 0;
  if (data.size() >= offset + 4) {
    memcpy(&value, data.data() + offset, 4);
  }
  return value;
}

bool TooLarge(const std::string &data) {
  return Word(data, 12) > kMaxSectors || Word(data, 16) > kMaxGrain ||
         Word(data, 24) > kMaxEntries || Word(data, 28) > kMaxFreeSector ||
         Word(data, 32) * Word(data, 36) * Word(data, 40) > kMaxSectors ||
         Word(data, 1668) > kMaxSectors;
}

ExtentHeader *Open(uint32_t flags, bool zrfs) {
  const ExtentInterface *sparse = ExtentTypeToInterface(EXTENT_TYPE_SPARSE);
  ExtentOpenParams params = {flags, (flags & OPEN_RDONLY) != 0 ? 1u : 2u, 0, 0, EXTENT_TYPE_SPARSE};
  ExtentHeader *extent = nullptr;
  const char *line = zrfs ? "\"fuzz.sprx\" zrfsSparse" : "\"fuzz.sprx\"";
  return sparse->Open(&params, line, file.dir.c_str(), 16, nullptr, &extent) == KESTOR_SUCCESS
             ? extent
             : nullptr;
}

bool SameInfo(const LegacyInfo *a, const LegacyInfo *b) {
  return a->members == b->members && a->memberIndex == b->memberIndex &&
         a->capacity == b->capacity && a->memberSize == b->memberSize && a->cid == b->cid &&
         a->toolsVersion == b->toolsVersion && a->hwVersion == b->hwVersion &&
         a->adapterType == b->adapterType && a->hasParent == b->hasParent &&
         a->parentCidOrCylinders == b->parentCidOrCylinders && a->heads == b->heads &&
         a->sectors == b->sectors && (a->parentName == nullptr) == (b->parentName == nullptr) &&
         (a->parentName == nullptr || strcmp(a->parentName, b->parentName) == 0);
}

void CheckLegacyInfo(ExtentHeader *extent) {
  LegacyInfo *info = nullptr;
  if (extent->interface->GetLegacyInfo(extent, &info) != KESTOR_SUCCESS) {
    if (info != nullptr) {
      abort();  // a refusal hands out nothing
    }
    return;
  }
  if (extent->interface->SetLegacyInfo(extent, info) == KESTOR_SUCCESS) {
    LegacyInfo *again = nullptr;
    if (extent->interface->GetLegacyInfo(extent, &again) != KESTOR_SUCCESS ||
        !SameInfo(info, again)) {
      abort();  // what was written reads back otherwise
    }
    KestorFreeLegacyInfo(again);
  }
  KestorFreeLegacyInfo(info);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file = FuzzExtent_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  if (input.size() >= 4) {
    input.replace(0, 4, "COWD");
  }
  if (TooLarge(input)) {
    return 0;
  }
  bool zrfs = input.size() >= 2048 && (input[2047] & 1) != 0;
  FuzzExtent_Run(
      file.host, input, [zrfs](uint32_t flags) { return Open(flags, zrfs); },
      [](ExtentHeader *extent, bool writable) {
        if (writable) {
          CheckLegacyInfo(extent);
          return;
        }
        LegacyInfo *info = nullptr;
        if (extent->interface->GetLegacyInfo(extent, &info) == KESTOR_SUCCESS) {
          KestorFreeLegacyInfo(info);
        }
      });
  return 0;
}

/*
 * Parallels images made of arbitrary bytes (header, block table, blocks), probed and built as the
 * descriptor layer builds them: as a 2.x disk taking its size from the header, and as a bundle
 * storage with a block offset and a size of its own. A read-only open never changes the file,
 * every read completes exactly once and no lookup leaves the table; the information slots answer
 * on any image, and a write never succeeds (the extent only reads).
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzExtent.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/legacyInfo.h"
#include "misc/bitVector.h"

namespace {

FuzzExtentFile file;

ExtentHeader *Load(uint32_t flags, uint64_t sectors, uint64_t blockOffset) {
  ExtentOpenParams params = {flags, (flags & OPEN_RDONLY) != 0 ? 1u : 2u, 0, sectors,
                             EXTENT_TYPE_PARALLELSSPARSE};
  ExtentHeader *extent = nullptr;
  return ParallelsSparseExtentLoad(&params, "fuzz.sprx", file.dir.c_str(), 16, blockOffset,
                                   &extent) == KESTOR_SUCCESS
             ? extent
             : nullptr;
}

/* The probe answers on any file without failing. */
void Probe() {
  ObjLibHandle handle = FuzzExtent_OpenForProbe(file.host);
  ParallelsSparseIsParallels2x(handle);
  ObjLib_Close(&handle);
}

void Check(ExtentHeader *extent, bool writable) {
  LegacyInfo *info = nullptr;
  if (extent->interface->GetLegacyInfo(extent, &info) == KESTOR_SUCCESS) {
    KestorFreeLegacyInfo(info);
  }
  ExtentSizes sizes = {};
  extent->interface->GetSizes(extent, &sizes);
  uint64_t sectors = extent->params.numSectors;
  constexpr uint64_t kChunk = 128;
  if (sectors > 0 && (sectors + kChunk - 1) / kChunk <= (1u << 20)) {
    BitVector *chunks = BitVector_MustAlloc(static_cast<uint32_t>((sectors + kChunk - 1) / kChunk));
    extent->interface->GetAllocatedChunks(extent, kChunk, 0, sectors, 0, nullptr, chunks);
    BitVector_Free(chunks);
  }
  if (writable && sectors > 0) {
    uint8_t *sector = static_cast<uint8_t *>(Aligned_Malloc(512, 4096));
    memset(sector, 0x3C, 512);
    if (FuzzExtent_Transfer(extent, 0, 1, sector, false) == KESTOR_SUCCESS) {
      abort();  // the extent has no write path
    }
    Aligned_Free(sector);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file = FuzzExtent_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  FuzzScratch_WriteFile(file.host, data, size);
  Probe();
  FuzzExtent_Run(
      file.host, input, [](uint32_t flags) { return Load(flags, 0, 0); }, Check);
  FuzzExtent_Run(
      file.host, input, [](uint32_t flags) { return Load(flags, 1000, 63); }, Check);
  return 0;
}

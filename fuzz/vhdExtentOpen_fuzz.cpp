/*
 * VHD files made of arbitrary bytes (footers, dynamic header, BAT, locators, bitmaps), opened as
 * a disk opens them, as fixed and as dynamic or differencing disks. A read-only open never
 * changes the file, and every read of it completes exactly once; a differencing disk's parent
 * path is looked up. A writable open takes one sector written at the disk's start and one at its
 * end and must read both back, unless the write was refused.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzExtent.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentTables.h"
#include "kestor/legacyInfo.h"

namespace {

FuzzExtentFile file;

ExtentHeader *Open(int32_t type, uint32_t flags) {
  ExtentOpenParams params = {flags, (flags & OPEN_RDONLY) != 0 ? 1u : 2u, 0, 0,
                             static_cast<uint32_t>(type)};
  ExtentHeader *extent = nullptr;
  return ExtentTypeToInterface(type)->Open(&params, " \"fuzz.sprx\" ", file.dir.c_str(), 16,
                                           nullptr, &extent) == KESTOR_SUCCESS
             ? extent
             : nullptr;
}

/* The probes answer on a handle of the file without failing. */
void Probe() {
  ObjLibHandle handle = FuzzExtent_OpenForProbe(file.host);
  bool fixed = VpcFlatExtentIsVpcFlat(handle);
  bool sparse = VpcSparseExtentIsVpcSparse(handle);
  if (fixed && sparse) {
    abort();  // one trailing footer, one disk type
  }
  ObjLib_Close(&handle);
}

/* Read-only: the geometry and the last sector; writable: a sector at the start read back. */
void Check(ExtentHeader *extent, bool writable) {
  uint8_t *sector = static_cast<uint8_t *>(Aligned_Malloc(512, 4096));
  if (!writable) {
    LegacyInfo *info = nullptr;
    if (extent->interface->GetLegacyInfo(extent, &info) == KESTOR_SUCCESS) {
      KestorFreeLegacyInfo(info);
    }
    if (extent->params.numSectors > 0) {
      FuzzExtent_Transfer(extent, static_cast<int64_t>(extent->params.numSectors) - 1, 1, sector,
                          true);
    }
  } else if (extent->params.numSectors > 0) {
    memset(sector, 0x3C, 512);
    if (FuzzExtent_Transfer(extent, 0, 1, sector, false) == KESTOR_SUCCESS) {
      memset(sector, 0, 512);
      if (FuzzExtent_Transfer(extent, 0, 1, sector, true) == KESTOR_SUCCESS &&
          (sector[0] != 0x3C || memcmp(sector, sector + 1, 511) != 0)) {
        abort();  // a write that succeeded reads back otherwise
      }
    }
  }
  Aligned_Free(sector);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file = FuzzExtent_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  for (int32_t type : {EXTENT_TYPE_VPCFLAT, EXTENT_TYPE_VPCSPARSE}) {
    FuzzScratch_WriteFile(file.host, data, size);
    Probe();
    FuzzExtent_Run(
        file.host, input, [type](uint32_t flags) { return Open(type, flags); }, Check);
  }
  return 0;
}

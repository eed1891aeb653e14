/*
 * VHD files made of arbitrary bytes (footers, dynamic header, BAT, locators, bitmaps), opened as
 * a disk opens them, as fixed and as dynamic or differencing disks. A read-only open never
 * changes the file, and every read of it completes exactly once; a differencing disk's parent
 * path is looked up. A writable open takes one sector written at the disk's start and one at its
 * end and must read both back, unless the write was refused.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzzScratch.h"
#include "kestor/descriptor.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/legacyInfo.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"

namespace {

constexpr int64_t kReadSectors = 128;

std::string hostPath;
std::string winDir;

std::string ReadFile() {
  std::ifstream in(hostPath, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

/* One request through the extent's table; aborts unless it completes exactly once. */
KestorError Transfer(ExtentHeader *extent, int64_t start, int64_t sectors, void *buffer,
                     bool read) {
  struct Done {
    int calls = 0;
    KestorError error = 0;
  } done;
  KestorCompletion record;
  KestorCompletion_Init(
      &record, static_cast<uint64_t>(sectors) * 512,
      [](void *data, KestorError error) {
        Done *d = static_cast<Done *>(data);
        d->calls++;
        d->error = error;
      },
      &done);
  IOVec *range = IOVec_New(1);
  range->startSector = start;
  range->numSectors = sectors;
  range->numBytes = static_cast<uint64_t>(sectors) * 512;
  range->numEntries = 1;
  range->read = read;
  range->entries[0] = {buffer, range->numBytes};
  if (extent->interface->RWv(extent, nullptr, nullptr, range, &record, nullptr, 0) !=
          KESTOR_ASYNC ||
      done.calls != 1) {
    abort();  // the file managers complete at once
  }
  return done.error;
}

ExtentHeader *Open(int32_t type, uint32_t flags) {
  ExtentOpenParams params = {flags, (flags & OPEN_RDONLY) != 0 ? 1u : 2u, 0, 0,
                             static_cast<uint32_t>(type)};
  ExtentHeader *extent = nullptr;
  return ExtentTypeToInterface(type)->Open(&params, " \"fuzz.vhd\" ", winDir.c_str(), 16, nullptr,
                                           &extent) == KESTOR_SUCCESS
             ? extent
             : nullptr;
}

/* The probes answer on a handle of the file without failing. */
void Probe() {
  ObjLibOpenParams params = {};
  params.objectID = hostPath.c_str();
  params.flags = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = "Simple";
  ObjLibHandle handle = 0;
  if (!ObjLib_IsSuccess(ObjLib_Open(&params, &handle))) {
    abort();
  }
  bool fixed = VpcFlatExtentIsVpcFlat(handle);
  bool sparse = VpcSparseExtentIsVpcSparse(handle);
  if (fixed && sparse) {
    abort();  // one trailing footer, one disk type
  }
  ObjLib_Close(&handle);
}

void ReadOnly(int32_t type, void *buffer) {
  ExtentHeader *extent = Open(type, OPEN_RDONLY);
  if (extent == nullptr) {
    return;
  }
  LegacyInfo *info = nullptr;
  if (extent->interface->GetLegacyInfo(extent, &info) == KESTOR_SUCCESS) {
    KestorFreeLegacyInfo(info);
  }
  int64_t capacity = static_cast<int64_t>(extent->params.numSectors);
  for (int64_t start = 0; start < capacity && start < 4 * kReadSectors; start += kReadSectors) {
    Transfer(extent, start, std::min(kReadSectors, capacity - start), buffer, true);
  }
  if (capacity > 0) {
    Transfer(extent, capacity - 1, 1, buffer, true);
  }
  extent->interface->Close(extent);
}

void WriteAndReadBack(ExtentHeader *extent, int64_t sector, uint8_t *buffer, uint8_t value) {
  memset(buffer, value, 512);
  if (Transfer(extent, sector, 1, buffer, false) != KESTOR_SUCCESS) {
    return;
  }
  memset(buffer, 0, 512);
  if (Transfer(extent, sector, 1, buffer, true) == KESTOR_SUCCESS &&
      (buffer[0] != value || memcmp(buffer, buffer + 1, 511) != 0)) {
    abort();  // a write that succeeded reads back otherwise
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostPath = FuzzScratch_Get().host + "/fuzz.vhd";
  winDir = FuzzScratch_Get().win;
  if (!ObjLib_Init()) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(reinterpret_cast<const char *>(data), size);
  void *buffer = Aligned_Malloc(kReadSectors * 512, 4096);
  for (int32_t type : {EXTENT_TYPE_VPCFLAT, EXTENT_TYPE_VPCSPARSE}) {
    FuzzScratch_WriteFile(hostPath, data, size);
    Probe();
    ReadOnly(type, buffer);
    if (ReadFile() != input) {
      abort();  // a read-only open wrote
    }
    ExtentHeader *extent = Open(type, 0);
    if (extent != nullptr && extent->params.numSectors > 0) {
      int64_t last = static_cast<int64_t>(extent->params.numSectors) - 1;
      WriteAndReadBack(extent, 0, static_cast<uint8_t *>(buffer), 0xC3);
      WriteAndReadBack(extent, last, static_cast<uint8_t *>(buffer), 0x3C);
    }
    if (extent != nullptr) {
      extent->interface->Close(extent);
    }
  }
  Aligned_Free(buffer);
  return 0;
}

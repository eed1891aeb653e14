/*
 * What the extent fuzz targets share: one request through an extent's table that must complete
 * exactly once, the bytes of the file the target wrote, and the run of one input: a read-only
 * open that reads the extent's start and must leave the file untouched, then a writable open
 * that must read back a sector it wrote at the extent's end unless the write was refused.
 */
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "fuzzScratch.h"
#include "kestor/extent.h"
#include "kestor/kestorOpenFlags.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"

/* The file of the target ("fuzz.sprx") in the scratch directory, with the object library
 * started; a failure stops the fuzzer. */
struct FuzzExtentFile {
  std::string host; /* its host path */
  std::string dir;  /* the scratch directory's Windows form */
};
inline FuzzExtentFile FuzzExtent_Init() {
  if (!ObjLib_Init()) {
    abort();
  }
  return {FuzzScratch_Get().host + "/fuzz.sprx", FuzzScratch_Get().win};
}

/* A read handle of the file for the format probes; a failure stops the fuzzer. */
inline ObjLibHandle FuzzExtent_OpenForProbe(const std::string &hostPath) {
  ObjLibOpenParams params = {};
  params.objectID = hostPath.c_str();
  params.flags = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = "Simple";
  ObjLibHandle handle = 0;
  if (!ObjLib_IsSuccess(ObjLib_Open(&params, &handle))) {
    abort();
  }
  return handle;
}

inline std::string FuzzExtent_ReadFile(const std::string &hostPath) {
  std::ifstream in(hostPath, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

/* One request through the extent's table; aborts unless it completes exactly once. */
inline KestorError FuzzExtent_Transfer(ExtentHeader *extent, int64_t start, int64_t sectors,
                                       void *buffer, bool read) {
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

/* Opens the file with the open flags; NULL when the open is refused. */
using FuzzExtentOpenFn = std::function<ExtentHeader *(uint32_t flags)>;
/* What a target checks further on the open extent, read-only or writable. */
using FuzzExtentCheckFn = std::function<void(ExtentHeader *extent, bool writable)>;

inline void FuzzExtent_Run(const std::string &hostPath, const std::string &input,
                           const FuzzExtentOpenFn &open, const FuzzExtentCheckFn &check) {
  constexpr int64_t kReadSectors = 128;
  FuzzScratch_WriteFile(hostPath, input.data(), input.size());
  void *buffer = Aligned_Malloc(kReadSectors * 512, 4096);
  ExtentHeader *extent = open(OPEN_RDONLY);
  if (extent != nullptr) {
    int64_t capacity = static_cast<int64_t>(extent->params.numSectors);
    for (int64_t start = 0; start < capacity && start < 4 * kReadSectors; start += kReadSectors) {
      FuzzExtent_Transfer(extent, start, std::min(kReadSectors, capacity - start), buffer, true);
    }
    check(extent, false);
    extent->interface->Close(extent);
  }
  if (FuzzExtent_ReadFile(hostPath) != input) {
    abort();  // a read-only open wrote
  }
  extent = open(0);
  if (extent != nullptr && extent->params.numSectors > 0) {
    int64_t last = static_cast<int64_t>(extent->params.numSectors) - 1;
    uint8_t *sector = static_cast<uint8_t *>(buffer);
    memset(sector, 0xC3, 512);
    if (FuzzExtent_Transfer(extent, last, 1, sector, false) == KESTOR_SUCCESS) {
      memset(sector, 0, 512);
      if (FuzzExtent_Transfer(extent, last, 1, sector, true) == KESTOR_SUCCESS &&
          (sector[0] != 0xC3 || memcmp(sector, sector + 1, 511) != 0)) {
        abort();  // a write that succeeded reads back otherwise
      }
    }
    check(extent, true);
  }
  if (extent != nullptr) {
    extent->interface->Close(extent);
  }
  Aligned_Free(buffer);
}

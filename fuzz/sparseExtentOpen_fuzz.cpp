/*
 * Hosted sparse extent files made of arbitrary bytes (header, directory, tables, compressed
 * grains), opened as a disk opens them. A read-only open never changes the file, and every read
 * of it completes exactly once. A writable open takes one sector written at the extent's end and
 * must read it back, unless the write was refused.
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
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"
#include "objlib/objLib.h"
#include "public/memaligned.h"

namespace {

/* Headers past these sizes are cut off before the open, to keep each run small. */
constexpr uint64_t kMaxCapacity = 1u << 20;
constexpr uint64_t kMaxGrain = 1u << 12;
constexpr uint32_t kMaxGTEs = 1u << 12;
constexpr int64_t kReadSectors = 128;

std::string hostPath;
std::string winDir;

std::string ReadFile() {
  std::ifstream in(hostPath, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

uint64_t Field(const uint8_t *data, size_t offset, size_t width) {
  uint64_t value = 0;
  memcpy(&value, data + offset, width);
  return value;
}

/* One request through the extent's table; aborts unless it completes exactly once. */
KestorError Transfer(ExtentHeader *extent, int64_t start, int64_t sectors, void *buffer,
                     bool read) {
  struct Done {
    int calls = 0;
    KestorError error = 0;
  } done;
  KestorCompletion record;
  KestorCompletion_Init(&record, static_cast<uint64_t>(sectors) * 512,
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

ExtentHeader *Open(uint32_t flags) {
  const ExtentInterface *sparse = ExtentTypeToInterface(EXTENT_TYPE_SPARSE);
  ExtentOpenParams params = {flags, (flags & OPEN_RDONLY) != 0 ? 1u : 2u, 0, 0,
                             EXTENT_TYPE_SPARSE};
  ExtentHeader *extent = nullptr;
  return sparse->Open(&params, "\"fuzz.sprx\"", winDir.c_str(), 16, nullptr, &extent) ==
                 KESTOR_SUCCESS
             ? extent
             : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostPath = FuzzScratch_Get().host + "/fuzz.sprx";
  winDir = FuzzScratch_Get().win;
  if (!ObjLib_Init()) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= 512 && (Field(data, 12, 8) > kMaxCapacity || Field(data, 20, 8) > kMaxGrain ||
                      Field(data, 44, 4) > kMaxGTEs)) {
    return 0;
  }
  const std::string input(reinterpret_cast<const char *>(data), size);
  FuzzScratch_WriteFile(hostPath, data, size);
  void *buffer = Aligned_Malloc(kReadSectors * 512, 4096);
  ExtentHeader *extent = Open(OPEN_RDONLY);
  if (extent != nullptr) {
    int64_t capacity = static_cast<int64_t>(extent->params.numSectors);
    for (int64_t start = 0; start < capacity && start < 4 * kReadSectors;
         start += kReadSectors) {
      Transfer(extent, start, std::min(kReadSectors, capacity - start), buffer, true);
    }
    extent->interface->Close(extent);
  }
  if (ReadFile() != input) {
    abort();  // a read-only open wrote
  }
  extent = Open(0);
  if (extent != nullptr && extent->params.numSectors > 0) {
    int64_t last = static_cast<int64_t>(extent->params.numSectors) - 1;
    uint8_t *sector = static_cast<uint8_t *>(buffer);
    memset(sector, 0xC3, 512);
    if (Transfer(extent, last, 1, sector, false) == KESTOR_SUCCESS) {
      memset(sector, 0, 512);
      if (Transfer(extent, last, 1, sector, true) == KESTOR_SUCCESS &&
          (sector[0] != 0xC3 || memcmp(sector, sector + 1, 511) != 0)) {
        abort();  // a write that succeeded reads back otherwise
      }
    }
  }
  if (extent != nullptr) {
    extent->interface->Close(extent);
  }
  Aligned_Free(buffer);
  return 0;
}

/*
 * Hosted sparse extent files made of arbitrary bytes (header, directory, tables, compressed
 * grains), opened as a disk opens them. A read-only open never changes the file, and every read
 * of it completes exactly once. A writable open takes one sector written at the extent's end and
 * must read it back, unless the write was refused.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzExtent.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestorOpenFlags.h"

namespace {

/* Headers past these sizes are cut off before the open, to keep each run small. */
constexpr uint64_t kMaxCapacity = 1u << 20;
constexpr uint64_t kMaxGrain = 1u << 12;
constexpr uint32_t kMaxGTEs = 1u << 12;

FuzzExtentFile file;

uint64_t Field(const uint8_t *data, size_t offset, size_t width) {
  uint64_t value = 0;
  memcpy(&value, data + offset, width);
  return value;
}

ExtentHeader *Open(uint32_t flags) {
  const ExtentInterface *sparse = ExtentTypeToInterface(EXTENT_TYPE_SPARSE);
  ExtentOpenParams params = {flags, (flags & OPEN_RDONLY) != 0 ? 1u : 2u, 0, 0,
                             EXTENT_TYPE_SPARSE};
  ExtentHeader *extent = nullptr;
  return sparse->Open(&params, "\"fuzz.sprx\"", file.dir.c_str(), 16, nullptr, &extent) ==
                 KESTOR_SUCCESS
             ? extent
             : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  file = FuzzExtent_Init();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= 512 && (Field(data, 12, 8) > kMaxCapacity || Field(data, 20, 8) > kMaxGrain ||
                      Field(data, 44, 4) > kMaxGTEs)) {
    return 0;
  }
  const std::string input(reinterpret_cast<const char *>(data), size);
  FuzzExtent_Run(file.host, input, Open, [](ExtentHeader *, bool) {});
  return 0;
}

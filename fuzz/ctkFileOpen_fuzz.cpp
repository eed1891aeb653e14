/*
 * The tracking file's header and entry reader on arbitrary bytes, opened as a disk opens it. A
 * read-only open never changes the file. A writable open takes the file or re-creates it; after
 * marks, a flush, a resize and the close the file must be a clean tracking file of exactly its
 * header's size, with an entry for each block the marks reached.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzzScratch.h"
#include "kestor/changeTracker.h"
#include "kestor/kestorOpenFlags.h"
#include "objlib/objLib.h"

namespace {

std::string hostPath;
std::string winDisk;
std::string winCtk;

std::string ReadFile() {
  std::ifstream in(hostPath, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

uint32_t U32(const std::string &bytes, size_t offset) {
  uint32_t value = 0;
  memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostPath = FuzzScratch_Get().host + "/disk-ctk.sprx";
  winDisk = FuzzScratch_Get().win + "\\disk.sprx";
  winCtk = FuzzScratch_Get().win + "\\disk-ctk.sprx";
  if (!ObjLib_Init()) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The disk's capacity is the header's when it is small, so that most headers get past the
  // size check; large ones are cut to keep the re-created files small.
  uint64_t capacity = 0;
  if (size >= 24) {
    memcpy(&capacity, data + 16, sizeof capacity);
    capacity &= 0xFFFFFF;
  }
  std::string input(reinterpret_cast<const char *>(data), size);
  FuzzScratch_WriteFile(hostPath, data, size);
  ChangeTracker *tracker = nullptr;
  if (ChangeTracker_Open(winCtk.c_str(), winDisk.c_str(), OPEN_RDONLY, capacity, &tracker) ==
      CHANGETRACKER_OK) {
    ChangeTracker_Close(tracker);
  }
  if (ReadFile() != input) {
    abort();  // a read-only open wrote
  }
  tracker = nullptr;
  if (ChangeTracker_Open(winCtk.c_str(), winDisk.c_str(), 0, capacity, &tracker) !=
      CHANGETRACKER_OK) {
    return 0;
  }
  for (size_t at = 512; at + 8 <= size && at < 512 + 64; at += 8) {
    uint32_t start = 0;
    uint32_t count = 0;
    memcpy(&start, data + at, 4);
    memcpy(&count, data + at + 4, 4);
    ChangeTracker_MarkChanged(tracker, start % (capacity + 1), count);
  }
  if (ChangeTracker_Flush(tracker, true) != CHANGETRACKER_OK ||
      ChangeTracker_Resize(tracker, capacity + (size & 0xFFFF)) != CHANGETRACKER_OK) {
    abort();
  }
  ChangeTracker_MarkChanged(tracker, capacity, 1);
  if (ChangeTracker_Close(tracker) != CHANGETRACKER_OK) {
    abort();
  }
  std::string out = ReadFile();
  if (out.size() < 512 || U32(out, 0) != 0xF61972A2 || (U32(out, 32) & 3) != 1 ||
      out.size() != 512 + 4 * uint64_t{U32(out, 40)}) {
    abort();
  }
  uint64_t newCapacity = capacity + (size & 0xFFFF);
  if (newCapacity > capacity && U32(out, 512 + 4 * (capacity / U32(out, 36))) == 0) {
    abort();  // the mark past the old capacity was lost
  }
  return 0;
}

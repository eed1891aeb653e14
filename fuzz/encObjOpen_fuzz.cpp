/*
 * The encrypted object's header checks on arbitrary bytes: the inner object is made of the input
 * and opened through the object library under a ring holding the fixed key. An object that opens
 * reports its header's logical size, reads its first bytes or refuses the read, and closes
 * cleanly.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "file/fileIO.h"
#include "fuzzKey.h"
#include "fuzzScratch.h"
#include "keySafe/keySafe.h"
#include "objlib/objLib.h"

namespace {

constexpr uint64_t kLargestRead = 16384;

std::string hostPath;
std::string objectID;
KeySafeUserRing *ring = nullptr;

uint64_t HeaderLogicalSize(const uint8_t *data) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; i--) {
    value = value << 8 | data[20 + i];
  }
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostPath = FuzzScratch_Get().host + "/object";
  objectID = "encobj://" + FuzzScratch_Get().win + "\\object";
  if (!ObjLib_Init() || KeySafeUserRing_Create(&ring) != KEYSAFE_SUCCESS ||
      KeySafeUserRing_AddKey(ring, FuzzKey_Get()) != KEYSAFE_SUCCESS) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzScratch_WriteFile(hostPath, data, size);
  ObjLibOpenParams params = {};
  params.objectID = objectID.c_str();
  params.flags = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  params.keyRing = ring;
  ObjLibHandle handle = 0;
  if (!ObjLib_IsSuccess(ObjLib_Open(&params, &handle))) {
    return 0;
  }
  uint64_t logicalSize = 0;
  if (!ObjLib_IsSuccess(ObjLib_GetSize(handle, &logicalSize)) || size < 36 ||
      logicalSize != HeaderLogicalSize(data)) {
    abort();
  }
  std::vector<uint8_t> bytes(logicalSize < kLargestRead ? logicalSize : kLargestRead);
  if (!bytes.empty()) {
    (void)ObjLib_Read(handle, bytes.data(), bytes.size(), 0);  // a short inner object refuses it
  }
  if (!ObjLib_IsSuccess(ObjLib_Close(&handle))) {
    abort();
  }
  return 0;
}

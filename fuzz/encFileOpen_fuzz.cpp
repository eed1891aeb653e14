/*
 * The encrypted data file's header checks on arbitrary bytes: the file is opened read-only under
 * the fixed key. A file that opens must hand out its whole stream, or stop at a block that fails
 * its MAC, and close cleanly.
 */
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "encFile/encFile.h"
#include "fuzzKey.h"
#include "fuzzScratch.h"

namespace {

std::string hostPath;
std::string winPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostPath = FuzzScratch_Get().host + "/data.enc";
  winPath = FuzzScratch_Get().win + "\\data.enc";
  FuzzKey_Get();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzScratch_WriteFile(hostPath, data, size);
  EncFile *file = nullptr;
  if (EncFile_OpenDefault(&file, winPath.c_str(), FILEIO_OPEN_ACCESS_READ, FILEIO_OPEN,
                          FuzzKey_Get()) != ENCFILE_SUCCESS) {
    return 0;
  }
  /* The checks keep the stream inside the file's whole blocks, so it is never larger than it. */
  uint64_t length = EncFile_GetLength(file);
  if (length > size) {
    abort();
  }
  std::vector<uint8_t> stream(length + 1);
  uint64_t got = 0;
  int32_t err = EncFile_Read(file, stream.data(), stream.size(), &got);
  if (err == ENCFILE_SUCCESS || (err == FILEIO_EOF && got != length) ||
      (err != FILEIO_EOF && err != ENCFILE_ERROR_BAD_MAC)) {
    abort();
  }
  if (EncFile_Close(file) != 0) {
    abort();  // nothing was changed, so nothing can fail to be written
  }
  return 0;
}

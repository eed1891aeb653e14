/*
 * The flat extent-line parser on arbitrary text, as the text after a line's keyword, read
 * beside a descriptor in a fixed directory and without I/O (no drive is looked up). A line that
 * parses is composed again; the composed line must parse to the same name and offset. A name
 * that ends in a separator names a directory, never an extent file (its open fails), and is
 * written back as the directory alone, so it is not held to the round trip.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzScratch.h"
#include "kestor/flatExtentInt.h"
#include "kestor/kestorOpenFlags.h"

namespace {

constexpr char kDescDir[] = "C:\\disks";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  FuzzScratch_Get();  // the stand-ins' state: no devices are known
  if (!ObjLib_Init()) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  char *name = nullptr;
  uint64_t offset = 0;
  if (FlatExtentParseExtentLine(text.c_str(), kDescDir, &name, &offset, OPEN_NOIO) !=
      KESTOR_SUCCESS) {
    return 0;
  }
  const std::string parsed(name);
  if (!parsed.empty() && (parsed.back() == '\\' || parsed.back() == '/')) {
    free(name);
    return 0;
  }
  char *line = FlatExtentComposeLine("", name, kDescDir, offset, "");
  char *again = nullptr;
  uint64_t offsetAgain = 0;
  if (FlatExtentParseExtentLine(line, kDescDir, &again, &offsetAgain, OPEN_NOIO) !=
          KESTOR_SUCCESS ||
      std::string(again) != name || offsetAgain != offset) {
    abort();
  }
  free(again);
  free(line);
  free(name);
  return 0;
}

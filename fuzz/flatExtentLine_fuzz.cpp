/*
 * The flat extent-line parser on arbitrary text, as the text after a line's keyword, read
 * beside a descriptor in a fixed directory and without I/O (no drive is looked up). A line that
 * parses is composed again; the composed line must parse to the same name and offset. A name
 * that ends in a separator names a directory, never an extent file (its open fails), and is
 * written back as the directory alone, so it is not held to the round trip. Names are compared
 * as paths: a run of separators is one separator, so "dir\\/x" and "dir\\x" are the same file.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzScratch.h"
#include "kestor/flatExtentInt.h"
#include "kestor/kestorOpenFlags.h"

namespace {

constexpr char kDescDir[] = "C:\\disks";

/* The name with every run of '\\' and '/' made one '\\'. */
std::string SamePath(const std::string &name) {
  std::string out;
  for (char c : name) {
    bool separator = c == '\\' || c == '/';
    if (!separator || out.empty() || out.back() != '\\') {
      out += separator ? '\\' : c;
    }
  }
  return out;
}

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
      SamePath(again) != SamePath(name) || offsetAgain != offset) {
    abort();
  }
  free(again);
  free(line);
  free(name);
  return 0;
}

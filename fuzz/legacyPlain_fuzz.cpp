/*
 * The legacy plain reader on arbitrary text, opened as a descriptor without I/O. A text that
 * opens as a legacy plain disk has between 1 and 10,000 extents of at least one sector each;
 * its write-back must succeed, and when the rewritten text is still a legacy plain disk it must
 * read back to the same extent lines and versions.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzScratch.h"
#include "kestor/createType.h"
#include "kestor/descriptor.h"
#include "kestor/kestorOpenFlags.h"
#include "misc/ddb.h"

namespace {

std::string hostPath;
std::string winPath;

DescriptorInfo *Open() {
  DescriptorInfo *info = nullptr;
  if (DescriptorOpen(winPath.c_str(), &info, OPEN_RDONLY | OPEN_NOIO, nullptr, nullptr, nullptr,
                     nullptr) != KESTOR_SUCCESS) {
    return nullptr;
  }
  if (info->kind != DESCRIPTOR_KIND_LEGACY_PLAIN) {
    DescriptorFree(info);
    return nullptr;
  }
  return info;
}

bool SameText(const char *a, const char *b) {
  return a == nullptr || b == nullptr ? a == b : strcmp(a, b) == 0;
}

bool SameLines(const DescriptorInfo *a, const DescriptorInfo *b) {
  if (a->numExtents != b->numExtents || a->createType != b->createType) {
    return false;
  }
  for (int32_t i = 0; i < a->numExtents; i++) {
    const DescriptorExtent &x = a->extents[i];
    const DescriptorExtent &y = b->extents[i];
    if (x.type != y.type || x.access != y.access || x.sectors != y.sectors ||
        !SameText(x.text, y.text)) {
      return false;
    }
  }
  return DDB_Equal(a->ddb, b->ddb);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostPath = FuzzScratch_Get().host + "/disk.sprx";
  winPath = FuzzScratch_Get().win + "\\disk.sprx";
  KestorCreateTypeTableInit();
  if (!ObjLib_Init()) {
    abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzScratch_WriteFile(hostPath, data, size);
  DescriptorInfo *info = Open();
  if (info == nullptr) {
    return 0;
  }
  if (info->numExtents < 1 || info->numExtents > 10000) {
    abort();
  }
  for (int32_t i = 0; i < info->numExtents; i++) {
    if (info->extents[i].sectors == 0 || info->extents[i].type != EXTENT_TYPE_FLAT) {
      abort();
    }
  }
  DDB_Store(info->ddb, "virtualHWVersion", "9");
  info->dirty = true;
  if (DescriptorWriteForce(info, nullptr, false) != KESTOR_SUCCESS) {
    abort();
  }
  DescriptorInfo *again = Open();
  if (again != nullptr && !SameLines(info, again)) {
    abort();
  }
  DescriptorFree(again);
  DescriptorFree(info);
  return 0;
}

/*
 * The descriptor parser on arbitrary text, read from a file through the object library's line
 * reader as an open reads it. A text that parses is made ready for a write-back (the version
 * rule) and composed; the composed text must parse again and compose to the same bytes, unless
 * it holds a line the reader refuses or an extent keyword that only the writer knows.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzzScratch.h"
#include "kestor/createType.h"
#include "kestor/descriptor.h"
#include "kestor/kestorOpenFlags.h"
#include "misc/growBuf.h"

namespace {

std::string hostPath;
std::string winPath;

void WriteFile(const void *data, size_t size) {
  FuzzScratch_WriteFile(hostPath, data, size);
}

KestorError ParseFile(DescriptorInfo **out) {
  DescriptorInfo *info = DescriptorAlloc(winPath.c_str());
  ObjLibOpenParams params{};
  params.objectID = winPath.c_str();
  params.flags = FILEIO_OPEN_ACCESS_READ;
  params.openAction = FILEIO_OPEN;
  if (!ObjLib_IsSuccess(ObjLib_Open(&params, &info->object))) {
    abort();
  }
  DescriptorObjectReader reader;
  DescriptorObjectReaderInit(&reader, info);
  CryptoDataKey *dataKey = nullptr;
  KestorError error = DescriptorParse(DescriptorReadObjectLine, &reader, info, OPEN_NOIO, nullptr,
                                      nullptr, &dataKey);
  ObjLib_Close(&info->object);
  *out = info;
  return error;
}

/* The text a write-back would store, or false when the record cannot be written. */
bool WriteBackText(DescriptorInfo *info, std::string *text) {
  if (DescriptorUpdateVersion(info) != KESTOR_SUCCESS) {
    return false;
  }
  GrowBuf out;
  GrowBuf_Init(&out);
  KestorError error = DescriptorComposeNormal(info, &out);
  text->assign(static_cast<const char *>(out.data), out.size);
  GrowBuf_Destroy(&out);
  if (error != KESTOR_SUCCESS && KestorCreateTypeNameRef(info->createType) != nullptr) {
    abort();  // every string of a parsed record is valid UTF-8
  }
  return error == KESTOR_SUCCESS;
}

bool ReadsBack(const DescriptorInfo *info, const std::string &text) {
  for (int32_t i = 0; i < info->numExtents; i++) {
    if (info->extents[i].type == EXTENT_TYPE_THIRDPARTY) {
      return false;
    }
  }
  size_t line = 0;
  for (size_t start = 0; start < text.size(); start = line + 1) {
    line = text.find('\n', start);
    line = line == std::string::npos ? text.size() : line;
    if (line - start >= DESCRIPTOR_MAX_LINE) {
      return false;
    }
  }
  return true;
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
  WriteFile(data, size);
  DescriptorInfo *info = nullptr;
  std::string first;
  if (ParseFile(&info) == KESTOR_SUCCESS && WriteBackText(info, &first) && ReadsBack(info, first)) {
    WriteFile(first.data(), first.size());
    DescriptorInfo *again = nullptr;
    std::string second;
    if (ParseFile(&again) != KESTOR_SUCCESS || !WriteBackText(again, &second) || second != first) {
      abort();
    }
    DescriptorFree(again);
  }
  DescriptorFree(info);
  return 0;
}

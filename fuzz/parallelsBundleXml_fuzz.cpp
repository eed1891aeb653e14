/*
 * A bundle's "DiskDescriptor.xml" made of the input, parsed; for every file the text names, the
 * storage walk must end and hand out storages that follow each other from sector 0, each ending
 * above its start, the last at or past the disk's size; the walk's snapshot's parent is looked
 * up. Every list and the descriptor are freed.
 */
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzzScratch.h"
#include "kestor/descriptorProbeFormats.h"

namespace {

std::string hostPath;
std::string winPath;

void CheckWalk(const ParallelsParser &parser, const std::string &imageFile) {
  ParallelsLinkInfo *links = nullptr;
  uint32_t count = 0;
  if (!ParallelsParserGetLinkInfo(&parser, imageFile.c_str(), &links, &count)) {
    if (links != nullptr || count != 0) {
      abort();  // a refused walk hands out nothing
    }
    return;
  }
  uint64_t sector = 0;
  for (uint32_t i = 0; i < count; i++) {
    if (links[i].start != sector || links[i].end <= links[i].start) {
      abort();
    }
    sector = links[i].end;
  }
  if ((count == 0) != (parser.diskSize == 0) || (count > 0 && sector < parser.diskSize)) {
    abort();
  }
  if (count > 0) {
    char *parent = nullptr;
    if (ParallelsParserGetParent(&parser, links[0].guid, &parent)) {
      free(parent);
    }
  }
  ParallelsParserFreeLinkInfo(links, count);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  hostPath = FuzzScratch_Get().host + "/DiskDescriptor.xml";
  winPath = FuzzScratch_Get().win + "\\DiskDescriptor.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzScratch_WriteFile(hostPath, data, size);
  ParallelsParser parser = {};
  if (!ParallelsParserParse(winPath.c_str(), &parser)) {
    if (parser.bundle != nullptr) {
      abort();  // a failed parse keeps nothing
    }
    return 0;
  }
  const std::string text(reinterpret_cast<const char *>(data), size);
  size_t at = 0;
  for (int files = 0; files < 16 && (at = text.find("<File>", at)) != std::string::npos; files++) {
    at += 6;
    size_t end = text.find("</File>", at);
    if (end == std::string::npos) {
      break;
    }
    CheckWalk(parser, text.substr(at, end - at));
  }
  ParallelsParserFree(&parser);
  return 0;
}

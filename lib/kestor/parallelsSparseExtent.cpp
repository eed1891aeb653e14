/* Parallels sparse extents and bundles: not built in this library yet; the table opens nothing,
 * no file is taken for a Parallels image and no bundle descriptor is read. The "hdd" rule, which
 * makes any other regular file of that extension a flat Parallels 2.x disk, holds already. */
#include <cstring>

#include "file/file.h"
#include "kestor/descriptorProbeFormats.h"
#include "kestor/extentPlaceholder.h"
#include "kestor/extentTables.h"

#include "win32/winCrtPoison.h"

namespace {
constexpr char kName[] = "parallelsSprase";
}  // namespace

const ExtentInterface ParallelsSparseExtentInterface = ExtentPlaceholderTable<kName>();

bool ParallelsHasHddExtension(const char *path) {
  const char *dot = strrchr(path, '.');
  return dot != nullptr && strcmp(dot + 1, "hdd") == 0 && File_IsRegular(path);
}

/* PLACEHOLDER (Parallels format): the tests and the bundle parser. */
bool ParallelsIsBundle3x(const char *) {
  return false;
}

bool ParallelsSparseIsParallels2x(ObjLibHandle) {
  return false;
}

bool ParallelsParserParse(const char *, ParallelsParser *parser) {
  *parser = {};
  return false;
}

void ParallelsParserFree(ParallelsParser *parser) {
  *parser = {};
}

bool ParallelsParserGetLinkInfo(const ParallelsParser *, const char *, ParallelsLinkInfo **links,
                                uint32_t *count) {
  *links = nullptr;
  *count = 0;
  return false;
}

void ParallelsParserFreeLinkInfo(ParallelsLinkInfo *, uint32_t) {}

bool ParallelsParserGetParent(const ParallelsParser *, const char *, char **parentPath) {
  *parentPath = nullptr;
  return false;
}

KestorError ParallelsSparseExtentLoad(const ExtentOpenParams *, const char *, const char *, size_t,
                                      uint64_t, ExtentHeader **extent) {
  *extent = nullptr;
  return ExtentFormatUnavailable(kName);
}

/*
 * SEAM (extent formats): the extent lines that every format writes have one shape: the keyword,
 * a blank, the quoted name (the base name when the file lies in the descriptor's directory),
 * for flat extents a blank and the start offset, and a newline. A sparse file's descriptor area
 * follows its one header sector, or the five of a file that also has the legacy header.
 */
#include "kestor/descriptorExtentSeam.h"

#include <cstdlib>

#include "file/file.h"
#include "kestor/descriptor.h"
#include "misc/util.h"
#include "string/str.h"
#include "win32/winCrt.h"

#include "win32/winCrtPoison.h"

namespace {

/* The name as a descriptor in `descriptorDir` writes it. */
char *NameInDirectory(const char *name, const char *descriptorDir) {
  char *dir = nullptr;
  char *base = nullptr;
  File_DirAndBase(name, &dir, &base);
  bool inDir = descriptorDir != nullptr && WinCrt_stricmp(dir, descriptorDir) == 0;
  free(dir);
  if (inDir) {
    return base;
  }
  free(base);
  return Util_MustStrdup(name);
}

}  // namespace

char *DescriptorSeamComposeExtentLine(const ExtentCreateParam *entry, const char *descriptorDir) {
  if (entry->type < 0 || entry->type >= EXTENT_TYPE_COUNT) {
    return nullptr;
  }
  const char *keyword = DescriptorExtentTypeKeyword(entry->type);
  if (entry->type == EXTENT_TYPE_ZERO) {
    return Str_AllocFormatOrPanic(nullptr, "%s\n", keyword);
  }
  const char *file = entry->objectName != nullptr ? entry->objectName : entry->backingFile;
  if (file == nullptr) {
    return nullptr;
  }
  char *name = NameInDirectory(file, descriptorDir);
  char *line = entry->type == EXTENT_TYPE_FLAT
                   ? Str_AllocFormatOrPanic(nullptr, "%s \"%s\" %I64u\n", keyword, name,
                                            entry->backingFileOffset)
                   : Str_AllocFormatOrPanic(nullptr, "%s \"%s\"\n", keyword, name);
  free(name);
  return line;
}

uint64_t DescriptorSeamEmbeddedDescriptorSector(const ExtentCreateParam *entry) {
  return entry->headerKind == 1 ? 1 : 5;
}

/*
 * Disks of the datastore as the testbed writes them: a descriptor file of its own beside its
 * extent files, written from the descriptor text and the stored formats alone, never through the
 * client's code. The descriptor is the text that an open disk's descriptor is written back as:
 *
 *   "# Disk DescriptorFile", version=1, encoding="UTF-8", CID=%08x, parentCID=ffffffff,
 *   isNativeSnapshot="no", createType="<name>", an empty line, "# Extent description", one
 *   "RW <sectors> <TYPE> \"<file>\"" line per extent (a flat one ends in " 0", its offset), an
 *   empty line, "# The Disk Data Base " (its trailing blank too), "#DDB", an empty line and one
 *   "ddb.<key> = \"<value>\"" line per entry in ascending byte order of the keys.
 *
 * Extent files are named in the descriptor by their base names; they lie in its directory.
 */
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Testbed {

/* The disk data base of a descriptor: keys without their "ddb." prefix. */
using DiskDatabase = std::map<std::string, std::string>;

struct DescriptorExtent {
  uint64_t sectors = 0;
  std::string type; /* "SPARSE" or "FLAT" */
  std::string file; /* base name */
};

std::string ComposeDescriptor(const std::string &createType, uint32_t cid,
                              const std::vector<DescriptorExtent> &extents,
                              const DiskDatabase &database);

/* The name a descriptor gives an extent file: its base name; throws std::runtime_error when the
 * file does not lie in the descriptor's directory. */
std::string ExtentName(const std::string &descriptorFile, const std::string &extentFile);

/* The flat extent of a "monolithicFlat" descriptor: "dir/disk.sprx" has "dir/disk-flat.sprx". */
std::string FlatExtentFile(const std::string &descriptorFile);

/*
 * A "twoGbMaxExtentSparse" disk holding `content` (whole sectors): the descriptor at
 * `descriptorFile` and one sparse extent per entry of `extentFiles`, each covering its share of
 * the sectors (`extentSectors`, the last one the rest). Grains of zeros stay unallocated in the
 * first extent and become zero-grain entries in the others. Throws std::runtime_error.
 */
void WriteSplitSparseDisk(const std::string &descriptorFile,
                          const std::vector<std::string> &extentFiles,
                          const std::vector<uint64_t> &extentSectors, const std::string &content,
                          uint32_t cid, const DiskDatabase &database);

/* Writes a whole file; throws std::runtime_error naming it when that fails. */
void WriteWholeFile(const std::string &file, const std::string &bytes);
/* Writes a whole file through a temporary file beside it and a rename, so that a reader sees
 * the old or the new content, never a part; throws std::runtime_error naming it. */
void ReplaceWholeFile(const std::string &file, const std::string &bytes);
/* A whole file's content; false when it cannot be read. */
bool ReadWholeFile(const std::string &file, std::string *bytes);

}  // namespace Testbed

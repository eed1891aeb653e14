/*
 * What the disk library's benchmarks share beside the file benchmarks' places and rounds: a
 * descriptor text, and the text and data files they write.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "benchFiles.h"

inline bool BenchDisk_WriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

inline std::string BenchDisk_Descriptor(const char *type, const std::string &extents) {
  return "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"" +
         std::string(type) + "\"\n\n# Extent description\n" + extents +
         "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
}

/* A new file of `size` bytes, each piece of `chunk` bytes a copy of `data`. */
inline bool BenchDisk_FillFile(const std::string &path, uint64_t size, const char *data,
                               size_t chunk) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = true;
  for (uint64_t at = 0; ok && at < size; at += chunk) {
    ok = pwrite(fd, data, chunk, static_cast<off_t>(at)) == static_cast<ssize_t>(chunk);
  }
  return close(fd) == 0 && ok;
}

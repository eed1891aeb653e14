/*
 * Disks of the disk library's benchmarks: host files filled with a buffer's bytes, new sparse
 * extent files, and descriptors written beside them, named by the library in their Windows form
 * on drive C:.
 */
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "benchFiles.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestor.h"

inline bool BenchWriteText(const std::string &path, const std::string &text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

/* A descriptor in clear of a new disk (CID fffffffe) of this type and these extent lines. */
inline std::string BenchDescriptor(const char *type, const std::string &extents) {
  return "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=fffffffe\n"
         "parentCID=ffffffff\ncreateType=\"" +
         std::string(type) + "\"\n\n# Extent description\n" + extents +
         "\n# The Disk Data Base\n#DDB\n\nddb.adapterType = \"lsilogic\"\n";
}

/* `size` bytes (a multiple of the buffer's) of the buffer repeated. */
inline bool BenchFillFile(const std::string &path, uint64_t size, const char *buffer,
                          size_t bufferSize) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = true;
  for (uint64_t at = 0; ok && at < size; at += bufferSize) {
    ok = pwrite(fd, buffer, bufferSize, static_cast<off_t>(at)) == static_cast<ssize_t>(bufferSize);
  }
  return close(fd) == 0 && ok;
}

/* A new sparse extent file `file` of `sectors` in `dir` (an old one removed), stream-optimised
 * (markers, deflate) when asked, and the "twoGbMaxExtentSparse" descriptor `descriptor` beside
 * it naming it. */
inline bool BenchNewSparseDisk(const std::string &dir, const char *descriptor, const char *file,
                               uint64_t sectors, uint32_t grainSectors, bool stream) {
  std::string path = BenchWinPath(dir + "/" + file);
  ExtentCreateParam entry = {};
  entry.backingFile = path.data();
  entry.perm = 2;
  entry.length = sectors;
  entry.create = true;
  entry.type = EXTENT_TYPE_SPARSE;
  entry.grainSize = grainSectors;
  entry.headerKind = 1;
  entry.markers = stream;
  entry.compressAlgorithm = stream ? 1 : 0;
  std::filesystem::remove(dir + "/" + file);
  return ExtentTypeToInterface(EXTENT_TYPE_SPARSE)->Create(&entry, nullptr, 0, nullptr, 0) ==
             KESTOR_SUCCESS &&
         BenchWriteText(dir + "/" + descriptor,
                        BenchDescriptor("twoGbMaxExtentSparse", "RW " + std::to_string(sectors) +
                                                                    " SPARSE \"" + file + "\"\n"));
}

/* The disk library started and the benchmark's disks made by `make`; false, the reason printed
 * and the library stopped again, when either fails. */
inline bool BenchStartWithDisks(bool (*make)()) {
  if (!Kestor_InitLibrary()) {
    return false;
  }
  if (!make()) {
    perror("bench disks");
    Kestor_Exit();
    return false;
  }
  return true;
}

/* Reads of the open disk of `diskSize` bytes in pieces of the bench buffer, in order and wrapping
 * at its end, one an iteration; the handle is closed after the last. */
inline void BenchSequentialReads(benchmark::State &state, KestorHandle *handle, uint64_t diskSize) {
  uint64_t at = 0;
  for (auto _ : state) {
    if (Kestor_ReadSectors(handle, at / 512, kBenchBufferSize / 512, BenchBuffer(), nullptr,
                           nullptr) != KESTOR_SUCCESS) {
      state.SkipWithError("read failed");
      break;
    }
    at = (at + kBenchBufferSize) % diskSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBenchBufferSize));
  Kestor_CloseHandle(handle);
}

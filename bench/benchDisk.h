/*
 * What the disk library's benchmarks share: their rounds ($KESTOR_BENCH_ROUNDS, at least 3),
 * their directory under $KESTOR_BENCH_DIR (default /tmp), the Windows form of a path in it, a
 * descriptor text and the files they fill.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

inline int BenchDisk_Rounds() {
  constexpr int kMinRounds = 3;
  const char *text = getenv("KESTOR_BENCH_ROUNDS");
  int rounds = text != nullptr ? atoi(text) : 0;
  return rounds > kMinRounds ? rounds : kMinRounds;
}

/* The benchmark's own directory. */
inline std::string BenchDisk_Dir(const char *name) {
  const char *dir = getenv("KESTOR_BENCH_DIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/" + name;
}

inline std::string BenchDisk_WinPath(const std::string &host) {
  std::string out = "C:" + host;
  for (char &c : out) {
    c = c == '/' ? '\\' : c;
  }
  return out;
}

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

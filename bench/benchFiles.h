/*
 * What the file benchmarks share: where their data lives ($KESTOR_BENCH_DIR, default /tmp), a
 * host path in the Windows form the system takes (drive C: is the host's root), how many
 * rounds of alternating sides to run ($KESTOR_BENCH_ROUNDS, at least 3), the size of their disks
 * (1 GiB, or 64 MiB for a quick pass under $KESTOR_BENCH_QUICK), and the 1 MiB pattern buffer that
 * their files are written from.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "public/memaligned.h"

inline std::string BenchDir() {
  const char *dir = getenv("KESTOR_BENCH_DIR");
  return dir != nullptr ? dir : "/tmp";
}

inline std::string BenchWinPath(const std::string &host) {
  std::string out = "C:" + host;
  for (char &c : out) {
    c = c == '/' ? '\\' : c;
  }
  return out;
}

inline int BenchRounds() {
  constexpr int kMinRounds = 3;
  const char *text = getenv("KESTOR_BENCH_ROUNDS");
  int rounds = text != nullptr ? atoi(text) : 0;
  return rounds > kMinRounds ? rounds : kMinRounds;
}

inline bool BenchQuick() {
  const char *quick = getenv("KESTOR_BENCH_QUICK");
  return quick != nullptr && *quick != '\0' && std::string(quick) != "0";
}

inline uint64_t BenchDiskSize() {
  return BenchQuick() ? uint64_t{64} << 20 : uint64_t{1} << 30;
}

/* Scales a figure per disk to one per GiB. */
inline double BenchPerGiB() {
  return static_cast<double>(uint64_t{1} << 30) / static_cast<double>(BenchDiskSize());
}

constexpr size_t kBenchBufferSize = 1 << 20;

/* 1 MiB, 4 KiB aligned, of a fixed pattern, shared by the calls of one benchmark program. */
inline char *BenchBuffer() {
  static char *buffer = [] {
    char *b = static_cast<char *>(Aligned_Malloc(kBenchBufferSize, 4096));
    for (size_t i = 0; i < kBenchBufferSize; i++) {
      b[i] = static_cast<char>(i * 31);
    }
    return b;
  }();
  return buffer;
}

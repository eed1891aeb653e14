/*
 * What the file benchmarks share: where their data lives ($KESTOR_BENCH_DIR, default /tmp), a
 * host path in the Windows form the system takes (drive C: is the host's root), how many
 * rounds of alternating sides to run ($KESTOR_BENCH_ROUNDS, at least 3), and the 1 MiB pattern
 * buffer that their files are written from.
 */
#pragma once

#include <cstddef>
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

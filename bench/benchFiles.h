/*
 * What the file benchmarks share: where their data lives ($KESTOR_BENCH_DIR, default /tmp), a
 * host path in the Windows form the system takes (drive C: is the host's root), and how many
 * rounds of alternating sides to run ($KESTOR_BENCH_ROUNDS, at least 3).
 */
#pragma once

#include <cstdlib>
#include <string>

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

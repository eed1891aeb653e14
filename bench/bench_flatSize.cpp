// How the cost of reading a disk grows with its size: a 1 GiB and an 8 GiB "monolithicFlat" disk
// (64 MiB and 512 MiB under $KESTOR_BENCH_QUICK) read whole through the disk library in 1 MiB
// requests, in the same run; the figures are milliseconds per GiB, which should not grow. Each
// file is read once before the runs so that both start from the page cache as far as it holds
// them. Files live under $KESTOR_BENCH_DIR (default /tmp); rounds ($KESTOR_BENCH_ROUNDS, at least
// 3) alternate which side runs first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "pairReporter.h"

namespace {

constexpr uint64_t kLargeFactor = 8;
constexpr uint64_t kBlockSectors = kBenchBufferSize / 512;

std::string Dir() {
  return BenchDir() + "/kestor-bench-flat-size";
}

uint64_t SizeOf(bool large) {
  return BenchDiskSize() * (large ? kLargeFactor : 1);
}

const char *Name(bool large) {
  return large ? "large" : "small";
}

/* Each disk's raw file and descriptor, the file then read through once. */
bool MakeDisks() {
  std::filesystem::create_directories(Dir() + "/state");
  setenv("STANDIN_STATE_DIR", (Dir() + "/state").c_str(), 1);
  for (bool large : {false, true}) {
    std::string raw = std::string(Name(large)) + ".raw";
    if (!BenchFillFile(Dir() + "/" + raw, SizeOf(large), BenchBuffer(), kBenchBufferSize) ||
        !BenchWriteText(
            Dir() + "/" + Name(large) + ".sprx",
            BenchDescriptor("monolithicFlat", "RW " + std::to_string(SizeOf(large) / 512) +
                                                  " FLAT \"" + raw + "\" 0\n"))) {
      return false;
    }
    int fd = open((Dir() + "/" + raw).c_str(), O_RDONLY);
    for (off_t at = 0; fd >= 0 && pread(fd, BenchBuffer(), kBenchBufferSize, at) > 0;
         at += kBenchBufferSize) {
    }
    if (fd < 0 || close(fd) != 0) {
      return false;
    }
  }
  return true;
}

/* The whole disk read in order; the iteration's time is set per GiB read. */
void ReadRun(benchmark::State &state, bool large) {
  KestorHandle *handle = nullptr;
  std::string path = BenchWinPath(Dir() + "/" + Name(large) + ".sprx");
  if (Kestor_OpenByPath(path.c_str(), OPEN_LOCK | OPEN_RDONLY, 0, &handle) != KESTOR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  const uint64_t sectors = SizeOf(large) / 512;
  const double gib = static_cast<double>(SizeOf(large)) / static_cast<double>(uint64_t{1} << 30);
  KestorError error = KESTOR_SUCCESS;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < sectors && error == KESTOR_SUCCESS; at += kBlockSectors) {
      error = Kestor_ReadSectors(handle, at, kBlockSectors, BenchBuffer(), nullptr, nullptr);
    }
    std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count() / gib);
  }
  if (error != KESTOR_SUCCESS) {
    state.SkipWithError("read failed");
  }
  Kestor_CloseHandle(handle);
}

const PairSide kSides[] = {
    {"Kestor/flat1x/seqReadPerGiB", [](benchmark::State &s) { ReadRun(s, false); }, true},
    {"Kestor/flat8x/seqReadPerGiB", [](benchmark::State &s) { ReadRun(s, true); }, true},
};

}  // namespace

int main(int argc, char **argv) {
  if (!BenchStartWithDisks(MakeDisks)) {
    std::filesystem::remove_all(Dir());
    return 1;
  }
  std::vector<std::string> names = RegisterRounds(kSides, std::size(kSides), BenchRounds());
  PairReporter reporter({{names[1].c_str(), names[0].c_str()}}, 1e3, "ms/GiB");
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}

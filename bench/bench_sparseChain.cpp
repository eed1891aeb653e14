// Reading a chain of three sparse links through the disk library against reading one sparse link
// that holds the same data, in the same run: the base holds every 1 MiB block, the first child
// rewrites every third block and the second child the blocks after those, so a read finds each
// third of the disk in another link. Each pass reads the whole disk in 1 MiB requests, or
// kRandomOps 4 KiB requests striding through it. Files live under $KESTOR_BENCH_DIR (default
// /tmp); rounds ($KESTOR_BENCH_ROUNDS, at least 3) alternate which side runs first. Every side
// works on the benchmark's thread, so the pairs compare its CPU time.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "kestor/createType.h"
#include "kestor/diskChain.h"
#include "kestor/kestor.h"
#include "kestor/kestorCreate.h"
#include "kestor/kestorOpenFlags.h"
#include "pairReporter.h"

namespace {

const uint64_t kSectors = BenchDiskSize() / 512;
constexpr uint32_t kGrainSectors = 128;
constexpr uint64_t kBlockSectors = kBenchBufferSize / 512;
constexpr int64_t kRandomOps = 20000;
constexpr uint32_t kChainOpen = OPEN_LOCK | DISKCHAIN_OPEN_PARENTS;

std::string Dir() {
  return BenchDir() + "/kestor-bench-chain";
}

std::string Path(const char *name) {
  return BenchWinPath(Dir() + "/" + name);
}

KestorHandle *Open(const char *name) {
  KestorHandle *handle = nullptr;
  return Kestor_OpenByPath(Path(name).c_str(), kChainOpen, 0, &handle) == KESTOR_SUCCESS ? handle
                                                                                         : nullptr;
}

bool CreateChild(const char *parent, const char *name) {
  KestorHandle *handle = Open(parent);
  if (handle == nullptr) {
    return false;
  }
  std::string path = Path(name);
  KestorCreateParam param = {};
  param.createType = CREATETYPE_2GB_SPARSE;
  param.descriptorPath = path.c_str();
  KestorError error = Kestor_CreateChild(handle, &param, nullptr, nullptr);
  return Kestor_CloseHandle(handle) == KESTOR_SUCCESS && error == KESTOR_SUCCESS;
}

/* Writes the blocks of the disk whose number is `residue` modulo `every` (every block when
 * `every` is 1), each marked with its number and the link `mark`. */
bool WriteBlocks(const char *name, uint64_t every, uint64_t residue, char mark) {
  KestorHandle *handle = Open(name);
  bool ok = handle != nullptr;
  char *buffer = BenchBuffer();
  for (uint64_t block = residue; ok && block * kBlockSectors < kSectors; block += every) {
    buffer[0] = static_cast<char>(block);
    buffer[1] = mark;
    ok = Kestor_WriteSectors(handle, block * kBlockSectors, kBlockSectors, buffer, nullptr,
                             nullptr) == KESTOR_SUCCESS;
  }
  return handle != nullptr && Kestor_CloseHandle(handle) == KESTOR_SUCCESS && ok;
}

/* A new sparse disk: its extent file beside its descriptor. */
bool CreateSparse(const char *name) {
  return BenchNewSparseDisk(Dir(), name, (std::string(name) + ".img").c_str(), kSectors,
                            kGrainSectors, false);
}

/* The chain base <- middle <- top, and one.sprx holding what the chain's top reads. */
bool MakeDisks() {
  std::filesystem::remove_all(Dir());
  std::filesystem::create_directories(Dir() + "/state");
  setenv("STANDIN_STATE_DIR", (Dir() + "/state").c_str(), 1);
  bool ok = CreateSparse("base.sprx") && WriteBlocks("base.sprx", 1, 0, 'b') &&
            CreateChild("base.sprx", "middle.sprx") && WriteBlocks("middle.sprx", 3, 1, 'm') &&
            CreateChild("middle.sprx", "top.sprx") && WriteBlocks("top.sprx", 3, 2, 't') &&
            CreateSparse("one.sprx");
  for (uint64_t residue = 0; ok && residue < 3; residue++) {
    ok = WriteBlocks("one.sprx", 3, residue, "bmt"[residue]);
  }
  return ok;
}

/* One pass over the disk: whole in 1 MiB reads, or kRandomOps 4 KiB reads. */
void ReadRun(benchmark::State &state, const char *name, bool sequential) {
  KestorHandle *handle = Open(name);
  if (handle == nullptr) {
    state.SkipWithError("open failed");
    return;
  }
  char *buffer = BenchBuffer();
  KestorError error = KESTOR_SUCCESS;
  for (auto _ : state) {
    if (sequential) {
      for (uint64_t at = 0; at < kSectors && error == KESTOR_SUCCESS; at += kBlockSectors) {
        error = Kestor_ReadSectors(handle, at, kBlockSectors, buffer, nullptr, nullptr);
      }
    } else {
      uint64_t index = 0;
      for (int64_t i = 0; i < kRandomOps && error == KESTOR_SUCCESS; i++) {
        index = (index + 7919) % (kSectors / 8);
        error = Kestor_ReadSectors(handle, index * 8, 8, buffer, nullptr, nullptr);
      }
    }
  }
  if (error != KESTOR_SUCCESS) {
    state.SkipWithError("read failed");
  }
  Kestor_CloseHandle(handle);
}

const PairSide kSides[] = {
    {"Kestor/oneLink/seqRead", [](benchmark::State &s) { ReadRun(s, "one.sprx", true); }},
    {"Kestor/threeLinks/seqRead", [](benchmark::State &s) { ReadRun(s, "top.sprx", true); }},
    {"Kestor/oneLink/randRead4K", [](benchmark::State &s) { ReadRun(s, "one.sprx", false); }},
    {"Kestor/threeLinks/randRead4K", [](benchmark::State &s) { ReadRun(s, "top.sprx", false); }},
};

}  // namespace

int main(int argc, char **argv) {
  if (!BenchStartWithDisks(MakeDisks)) {
    return 1;
  }
  std::vector<std::string> seq = RegisterRounds(kSides, 2, BenchRounds());
  std::vector<std::string> rand = RegisterRounds(kSides + 2, 2, BenchRounds());
  PairReporter reporter({{seq[1].c_str(), seq[0].c_str()}, {rand[1].c_str(), rand[0].c_str()}}, 1e3,
                        "ms", PairReporter::Clock::Cpu);
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}

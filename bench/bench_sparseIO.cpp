// Hosted sparse disks through the disk library's front door against the same work on a flat disk
// in the same run: a 1 GiB disk written sequentially in 1 MiB requests from empty (a new sparse
// file, every grain allocated on the way, against a flat file of holes) and read back, then 4 KiB
// random reads and overwrites of its allocated grains; and stream-optimised writing of the first
// quarter (256 MiB) of compressible data against zlib's level 1 alone deflating the same grains.
// Files live under $KESTOR_BENCH_DIR (default /tmp). Rounds
// ($KESTOR_BENCH_ROUNDS, at least 3) alternate which side runs first. Every side works on the
// benchmark's thread (the file managers complete at once), so the pairs compare its CPU time,
// system time included, which the other work of a busy machine does not count into.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "kestor/descriptor.h"
#include "kestor/extentTables.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "pairReporter.h"
#include "public/memaligned.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
const uint64_t kSectors = kDiskSize / 512;
constexpr size_t kBlock = 1 << 20;
constexpr uint64_t kGrainSectors = 128;
constexpr size_t kGrainBytes = kGrainSectors * 512;
constexpr int64_t kRandomOps = 20000;
/* The stream-optimised pass writes the first quarter (256 MiB of a 1 GiB disk). */
const uint64_t kStreamSectors = kSectors / 4;

std::string Dir() {
  return BenchDir() + "/kestor-bench-sparse";
}

/* Incompressible bytes for the plain disks. */
char *Data() {
  static char *data = [] {
    char *d = static_cast<char *>(Aligned_Malloc(kBlock, 4096));
    uint32_t x = 0x9E3779B9;
    for (size_t i = 0; i < kBlock; i++) {
      x = x * 1664525 + 1013904223;
      d[i] = static_cast<char>(x >> 24);
    }
    return d;
  }();
  return data;
}

/* Data that deflates about as well as the text and code of a system disk: words of a small
 * vocabulary with varying numbers among them. */
char *Compressible() {
  static char *data = [] {
    char *d = static_cast<char *>(Aligned_Malloc(kBlock, 4096));
    static const char *const kWords[] = {"disk ",  "sector ", "grain ", "table ", "0x1f ",
                                         "error ", "=",       "\n",     "open ",  "close "};
    uint32_t x = 12345;
    size_t at = 0;
    while (at < kBlock) {
      x = x * 1103515245 + 12345;
      const char *word = kWords[(x >> 16) % 10];
      for (const char *c = word; *c != '\0' && at < kBlock; c++) {
        d[at++] = *c;
      }
      if ((x & 7) == 0 && at < kBlock) {
        d[at++] = static_cast<char>('0' + (x >> 8) % 10);
      }
    }
    return d;
  }();
  return data;
}

/* The flat disk as its creation on demand leaves it: a file of holes, so that a sequential
 * write fills new pages and blocks on both sides. */
bool EmptyFlatFile() {
  std::error_code error;
  std::filesystem::resize_file(Dir() + "/flat.raw", 0, error);
  if (!error) {
    std::filesystem::resize_file(Dir() + "/flat.raw", kDiskSize, error);
  }
  return !error;
}

bool MakeDisks() {
  std::filesystem::create_directories(Dir() + "/state");
  setenv("STANDIN_STATE_DIR", (Dir() + "/state").c_str(), 1);
  return BenchFillFile(Dir() + "/flat.raw", kDiskSize, Data(), kBlock) &&
         BenchWriteText(Dir() + "/flat.sprx",
                        BenchDescriptor("monolithicFlat", "RW " + std::to_string(kSectors) +
                                                              " FLAT \"flat.raw\" 0\n"));
}

KestorHandle *Open(const char *descriptor, benchmark::State &state) {
  KestorHandle *handle = nullptr;
  if (Kestor_OpenByPath(BenchWinPath(Dir() + "/" + descriptor).c_str(), OPEN_LOCK, 0, &handle) !=
      KESTOR_SUCCESS) {
    state.SkipWithError("open failed");
    return nullptr;
  }
  return handle;
}

enum class Work { SeqWrite, SeqRead, RandRead, RandWrite, StreamWrite };

/* One pass of the work over the disk: 1 GiB sequentially, or kRandomOps 4 KiB requests at
 * offsets that stride through the whole disk. A sequential write starts from an empty disk: a new
 * sparse file, whose every grain is allocated inside the pass, or a flat file of holes. */
void DiskRun(benchmark::State &state, const char *descriptor, Work work) {
  bool sparse = std::string(descriptor) != "flat.sprx";
  for (auto _ : state) {
    state.PauseTiming();
    if (!sparse && work == Work::SeqWrite && !EmptyFlatFile()) {
      state.SkipWithError("truncate failed");
      break;
    }
    if (sparse && (work == Work::SeqWrite || work == Work::StreamWrite) &&
        !BenchNewSparseDisk(Dir(), descriptor,
                            work == Work::StreamWrite ? "stream.img" : "sparse.img", kSectors,
                            kGrainSectors, work == Work::StreamWrite)) {
      state.SkipWithError("create failed");
      break;
    }
    KestorHandle *handle = Open(descriptor, state);
    if (handle == nullptr) {
      break;
    }
    state.ResumeTiming();
    bool sequential = work == Work::SeqWrite || work == Work::SeqRead || work == Work::StreamWrite;
    char *data = work == Work::StreamWrite ? Compressible() : Data();
    KestorError error = KESTOR_SUCCESS;
    if (sequential) {
      uint64_t end = work == Work::StreamWrite ? kStreamSectors : kSectors;
      for (uint64_t at = 0; at < end && error == KESTOR_SUCCESS; at += kBlock / 512) {
        error = work == Work::SeqRead
                    ? Kestor_ReadSectors(handle, at, kBlock / 512, data, nullptr, nullptr)
                    : Kestor_WriteSectors(handle, at, kBlock / 512, data, nullptr, nullptr);
      }
    } else {
      uint64_t index = 0;
      for (int64_t i = 0; i < kRandomOps && error == KESTOR_SUCCESS; i++) {
        index = (index + 7919) % (kSectors / 8);
        error = work == Work::RandRead
                    ? Kestor_ReadSectors(handle, index * 8, 8, data, nullptr, nullptr)
                    : Kestor_WriteSectors(handle, index * 8, 8, data, nullptr, nullptr);
      }
    }
    Kestor_CloseHandle(handle);
    if (error != KESTOR_SUCCESS) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
}

/* zlib's level 1 alone over the same grains as the stream-optimised pass. */
void DeflateRun(benchmark::State &state) {
  std::vector<Bytef> out(compressBound(kGrainBytes));
  const Bytef *data = reinterpret_cast<const Bytef *>(Compressible());
  for (auto _ : state) {
    for (uint64_t at = 0; at < kStreamSectors * 512; at += kGrainBytes) {
      uLongf length = out.size();
      if (compress2(out.data(), &length, data + at % kBlock, kGrainBytes, 1) != Z_OK) {
        state.SkipWithError("deflate failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
}

struct Case {
  const char *ours;
  const char *peer;
  Work work;
};

/* In this order, so each sparse read and overwrite finds the grains the write allocated. */
const Case kCases[] = {
    {"Kestor/sparse/seqWrite1G", "Kestor/flat/seqWrite1G", Work::SeqWrite},
    {"Kestor/sparse/seqRead1G", "Kestor/flat/seqRead1G", Work::SeqRead},
    {"Kestor/sparse/randRead4K", "Kestor/flat/randRead4K", Work::RandRead},
    {"Kestor/sparse/randWrite4K", "Kestor/flat/randWrite4K", Work::RandWrite},
    {"Kestor/streamOptimized/write256M", "zlib/level1/deflate256M", Work::StreamWrite},
};

}  // namespace

int main(int argc, char **argv) {
  if (!MakeDisks()) {
    perror("bench disks");
    return 1;
  }
  if (!Kestor_InitLibrary() ||
      !BenchNewSparseDisk(Dir(), "sparse.sprx", "sparse.img", kSectors, kGrainSectors, false)) {
    return 1;
  }
  std::vector<PairReporter::Pair> pairs;
  int rounds = BenchRounds();
  for (int round = 0; round < rounds; round++) {
    for (const Case &c : kCases) {
      for (int k = 0; k < 2; k++) {
        bool peerSide = (round % 2 == 0) == (k == 0);
        Work work = c.work;
        if (peerSide && work == Work::StreamWrite) {
          benchmark::RegisterBenchmark(c.peer, DeflateRun)
              ->Iterations(1)
              ->Unit(benchmark::kMillisecond);
        } else {
          const char *descriptor = peerSide                    ? "flat.sprx"
                                   : work == Work::StreamWrite ? "stream.sprx"
                                                               : "sparse.sprx";
          benchmark::RegisterBenchmark(
              peerSide ? c.peer : c.ours,
              [descriptor, work](benchmark::State &state) { DiskRun(state, descriptor, work); })
              ->Iterations(1)
              ->Unit(benchmark::kMillisecond);
        }
      }
    }
  }
  /* Each run is one pass, so the reporter knows the runs by their names with that count. */
  std::vector<std::string> names;
  names.reserve(2 * std::size(kCases));
  for (const Case &c : kCases) {
    names.push_back(std::string(c.ours) + "/iterations:1");
    names.push_back(std::string(c.peer) + "/iterations:1");
    pairs.push_back({names[names.size() - 2].c_str(), names.back().c_str()});
  }
  PairReporter reporter(pairs, 1e3, "ms", PairReporter::Clock::Cpu);
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}

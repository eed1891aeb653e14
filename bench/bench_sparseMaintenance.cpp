// Whole-extent work on a hosted sparse disk against the plain file work it stands for, in the
// same run: defragmenting a fragmented 1 GiB disk (its grains written in a scattered order)
// through the link against `cp --sparse=always` of the same file, alone and followed by the
// fsync of the copy that a defragment must make before its file replaces the old one, and the
// regular check of that disk against reading the same header, directories and tables with plain
// pread. Files live
// under $KESTOR_BENCH_DIR (default /tmp); rounds ($KESTOR_BENCH_ROUNDS, at least 3) alternate
// which side runs first. The copy runs in a child process, so the pairs compare real time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "kestor/descriptor.h"
#include "kestor/diskLink.h"
#include "kestor/diskLinkMaintenance.h"
#include "kestor/extentCheck.h"
#include "kestor/extentTables.h"
#include "kestor/kestor.h"
#include "kestor/kestorCompletion.h"
#include "kestor/kestorOpenFlags.h"
#include "pairReporter.h"
#include "public/memaligned.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
const uint64_t kSectors = kDiskSize / 512;
constexpr uint64_t kGrainSectors = 128;
const uint64_t kGrains = kSectors / kGrainSectors;

std::string Dir() {
  return BenchDir() + "/kestor-bench-sparse-maintenance";
}

const ExtentInterface *Sparse() {
  return ExtentTypeToInterface(EXTENT_TYPE_SPARSE);
}

/* The fragmented file: every grain written once, in a stride through the disk, so that the
 * file holds them out of disk order. Kept as frag.img; each round works on a copy. */
bool MakeFragmentedDisk() {
  std::filesystem::create_directories(Dir() + "/state");
  setenv("STANDIN_STATE_DIR", (Dir() + "/state").c_str(), 1);
  if (!BenchNewSparseDisk(Dir(), "frag.sprx", "frag.img", kSectors, kGrainSectors, false)) {
    return false;
  }
  KestorHandle *handle = nullptr;
  if (Kestor_OpenByPath(BenchWinPath(Dir() + "/frag.sprx").c_str(), OPEN_LOCK, 0, &handle) !=
      KESTOR_SUCCESS) {
    return false;
  }
  char *grain = static_cast<char *>(Aligned_Malloc(kGrainSectors * 512, 4096));
  KestorError error = KESTOR_SUCCESS;
  uint64_t index = 0;
  for (uint64_t i = 0; i < kGrains && error == KESTOR_SUCCESS; i++) {
    index = (index + 7919) % kGrains;
    for (uint64_t b = 0; b < kGrainSectors * 512; b += 8) {
      uint64_t word = (index * 0x9E3779B97F4A7C15ULL) ^ b;
      memcpy(grain + b, &word, 8);
    }
    error =
        Kestor_WriteSectors(handle, index * kGrainSectors, kGrainSectors, grain, nullptr, nullptr);
  }
  Aligned_Free(grain);
  return Kestor_CloseHandle(handle) == KESTOR_SUCCESS && error == KESTOR_SUCCESS &&
         BenchWriteText(Dir() + "/work.sprx",
                        BenchDescriptor("twoGbMaxExtentSparse", "RW " + std::to_string(kSectors) +
                                                                    " SPARSE \"work.img\"\n"));
}

bool FreshCopy() {
  std::error_code error;
  std::filesystem::remove(Dir() + "/work.img");
  std::filesystem::remove(Dir() + "/copy.img");
  return std::filesystem::copy_file(Dir() + "/frag.img", Dir() + "/work.img", error) && !error;
}

void Done(void *data, KestorError error) {
  *static_cast<KestorError *>(data) = error;
}

void DefragmentRun(benchmark::State &state) {
  for (auto _ : state) {
    state.PauseTiming();
    if (!FreshCopy()) {
      state.SkipWithError("copy failed");
      break;
    }
    state.ResumeTiming();
    DiskLink *link = nullptr;
    KestorError result = KESTOR_ASYNC;
    if (DiskLinkOpen(BenchWinPath(Dir() + "/work.sprx").c_str(), OPEN_LOCK, 16, nullptr, nullptr,
                     &link) != KESTOR_SUCCESS) {
      state.SkipWithError("open failed");
      break;
    }
    /* The copy completes before the call returns. */
    DiskLinkDefragment(link, nullptr, Done, &result, nullptr);
    DiskLinkClose(link);
    if (result != KESTOR_SUCCESS) {
      state.SkipWithError("defragment failed");
      break;
    }
  }
}

void CopyRun(benchmark::State &state) {
  std::string command = "cp --sparse=always '" + Dir() + "/frag.img' '" + Dir() + "/copy.img'";
  for (auto _ : state) {
    state.PauseTiming();
    if (!FreshCopy()) {
      state.SkipWithError("copy failed");
      break;
    }
    state.ResumeTiming();
    if (system(command.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
  }
}

/* The fsync of a copy just made, timed alone: what the defragment's one sync costs cp. */
void CopyFsyncRun(benchmark::State &state) {
  std::string command = "cp --sparse=always '" + Dir() + "/frag.img' '" + Dir() + "/copy.img'";
  for (auto _ : state) {
    state.PauseTiming();
    if (!FreshCopy() || system(command.c_str()) != 0) {
      state.SkipWithError("cp failed");
      break;
    }
    int fd = open((Dir() + "/copy.img").c_str(), O_RDWR);
    state.ResumeTiming();
    if (fd < 0 || fsync(fd) != 0) {
      state.SkipWithError("fsync failed");
    }
    if (fd >= 0) {
      close(fd);
    }
  }
}

/* The regular check of the extent, opened without I/O once. */
void CheckRun(benchmark::State &state) {
  ExtentOpenParams params = {OPEN_NOIO, 2, 0, 0, EXTENT_TYPE_SPARSE};
  ExtentHeader *extent = nullptr;
  std::string dir = BenchWinPath(Dir());
  if (Sparse()->Open(&params, "\"frag.img\"", dir.c_str(), 16, nullptr, &extent) !=
      KESTOR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    ExtentCheckResult *found = nullptr;
    if (Sparse()->Check(extent, nullptr, &found) != KESTOR_SUCCESS || found != nullptr) {
      state.SkipWithError("check failed");
      break;
    }
  }
  Sparse()->Close(extent);
}

/* The same reads with pread: header, both directories, both table blocks, 32 tables a read. */
void PreadRun(benchmark::State &state) {
  int fd = open((Dir() + "/frag.img").c_str(), O_RDONLY);
  uint8_t header[512];
  if (fd < 0 || pread(fd, header, 512, 0) != 512) {
    state.SkipWithError("open failed");
    return;
  }
  uint64_t rgd = 0;
  uint64_t gd = 0;
  memcpy(&rgd, header + 48, 8);
  memcpy(&gd, header + 56, 8);
  uint64_t tables = kSectors / (512 * kGrainSectors);
  uint64_t gdBytes = (tables * 4 + 511) / 512 * 512;
  std::vector<uint8_t> buffer(32 * 2048 + gdBytes);
  for (auto _ : state) {
    bool ok = pread(fd, header, 512, 0) == 512;
    for (uint64_t directory : {gd, rgd}) {
      ok = ok && pread(fd, buffer.data(), gdBytes, static_cast<off_t>(directory * 512)) ==
                     static_cast<ssize_t>(gdBytes);
      for (uint64_t t = 0; ok && t < tables; t += 32) {
        size_t bytes = std::min<uint64_t>(32, tables - t) * 2048;
        ok = pread(fd, buffer.data(), bytes,
                   static_cast<off_t>(directory * 512 + gdBytes + t * 2048)) ==
             static_cast<ssize_t>(bytes);
      }
    }
    benchmark::DoNotOptimize(buffer.data());
    if (!ok) {
      state.SkipWithError("read failed");
      break;
    }
  }
  close(fd);
}

struct Case {
  const char *ours;
  const char *peer;
  void (*oursRun)(benchmark::State &);
  void (*peerRun)(benchmark::State &);
  int iterations;
  const char *plus; /* a second peer added to the first, or NULL */
  void (*plusRun)(benchmark::State &);
};

const Case kCases[] = {
    {"Kestor/sparse/defragment1G", "cp/sparseAlways/1G", DefragmentRun, CopyRun, 1, "fsync/copy/1G",
     CopyFsyncRun},
    {"Kestor/sparse/regularCheck1G", "pread/tables/1G", CheckRun, PreadRun, 200, nullptr, nullptr},
};

}  // namespace

int main(int argc, char **argv) {
  if (!Kestor_InitLibrary() || !MakeFragmentedDisk()) {
    perror("bench disks");
    return 1;
  }
  std::vector<PairReporter::Pair> pairs;
  std::vector<std::string> names;
  names.reserve(3 * std::size(kCases));
  int rounds = BenchRounds();
  for (int round = 0; round < rounds; round++) {
    for (const Case &c : kCases) {
      for (int k = 0; k < 2; k++) {
        bool peerSide = (round % 2 == 0) == (k == 0);
        benchmark::RegisterBenchmark(peerSide ? c.peer : c.ours, peerSide ? c.peerRun : c.oursRun)
            ->Iterations(c.iterations)
            ->Unit(benchmark::kMillisecond);
      }
      if (c.plus != nullptr) {
        benchmark::RegisterBenchmark(c.plus, c.plusRun)
            ->Iterations(c.iterations)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
  auto name = [&names](const char *benchmark, int iterations) {
    names.push_back(std::string(benchmark) + "/iterations:" + std::to_string(iterations));
    return names.back().c_str();
  };
  for (const Case &c : kCases) {
    const char *ours = name(c.ours, c.iterations);
    const char *peer = name(c.peer, c.iterations);
    pairs.push_back({ours, peer});
    if (c.plus != nullptr) {
      pairs.push_back({ours, peer, name(c.plus, c.iterations)});
    }
  }
  PairReporter reporter(pairs, 1e3, "ms");
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}

// A full clone through the disk library (Kestor_Clone of a 1 GiB "monolithicFlat" disk into a
// new "monolithicFlat" disk) against a pread/pwrite copy loop of its backing file in 1 MiB
// pieces, in the same run. Each iteration makes the copy and deletes it (the delete untimed).
// Files live under $KESTOR_BENCH_DIR (default /tmp); rounds ($KESTOR_BENCH_ROUNDS, at least 3)
// alternate which side runs first. The clone's writes complete on the object library's threads,
// so the pairs compare real time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "benchDisk.h"
#include "kestor/createType.h"
#include "kestor/kestor.h"
#include "kestor/kestorClone.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorUnlink.h"
#include "pairReporter.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr size_t kBufferSize = kBenchBufferSize;

std::string Dir() {
  return BenchDir() + "/kestor-bench-clone";
}

/* The 1 GiB source disk over disk.raw, with the stand-in's state. */
bool MakeSource() {
  const std::string dir = Dir();
  std::filesystem::create_directories(dir + "/state");
  setenv("STANDIN_STATE_DIR", (dir + "/state").c_str(), 1);
  return BenchFillFile(dir + "/disk.raw", kDiskSize, BenchBuffer(), kBufferSize) &&
         BenchWriteText(dir + "/source.sprx",
                        BenchDescriptor("monolithicFlat", "RW " + std::to_string(kDiskSize / 512) +
                                                              " FLAT \"disk.raw\" 0\n"));
}

void CloneRun(benchmark::State &state) {
  KestorHandle *source = nullptr;
  std::string path = BenchWinPath(Dir() + "/source.sprx");
  std::string dest = BenchWinPath(Dir() + "/clone.sprx");
  if (Kestor_OpenByPath(path.c_str(), OPEN_LOCK | OPEN_RDONLY, 0, &source) != KESTOR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    KestorCreateParam params;
    KestorError error = Kestor_MakeCloneCreateParams(source, 2, dest.c_str(), 3,
                                                     CREATETYPE_MONOLITHIC_FLAT, 1, nullptr,
                                                     &params);
    error = error == KESTOR_SUCCESS ? Kestor_Clone(source, &params, nullptr, nullptr, 0) : error;
    state.PauseTiming();
    KestorError removed = Kestor_UnlinkDisk(dest.c_str(), nullptr);
    state.ResumeTiming();
    if (error != KESTOR_SUCCESS || removed != KESTOR_SUCCESS) {
      state.SkipWithError("clone failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
  Kestor_CloseHandle(source);
}

void CopyLoopRun(benchmark::State &state) {
  std::string from = Dir() + "/disk.raw";
  std::string to = Dir() + "/copy.raw";
  char *buffer = BenchBuffer();
  for (auto _ : state) {
    int in = open(from.c_str(), O_RDONLY);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool ok = in >= 0 && out >= 0;
    for (uint64_t at = 0; ok && at < kDiskSize; at += kBufferSize) {
      off_t offset = static_cast<off_t>(at);
      ok = pread(in, buffer, kBufferSize, offset) == static_cast<ssize_t>(kBufferSize) &&
           pwrite(out, buffer, kBufferSize, offset) == static_cast<ssize_t>(kBufferSize);
    }
    ok = in >= 0 && close(in) == 0 && ok;
    ok = out >= 0 && close(out) == 0 && ok;
    state.PauseTiming();
    unlink(to.c_str());
    state.ResumeTiming();
    if (!ok) {
      state.SkipWithError("copy failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

}  // namespace

int main(int argc, char **argv) {
  if (!MakeSource()) {
    perror("bench disk");
    return 1;
  }
  if (!Kestor_InitLibrary()) {
    return 1;
  }
  const char *ours = "Kestor/fullClone1G";
  const char *peer = "posix/copyLoop1G";
  int rounds = BenchRounds();
  for (int round = 0; round < rounds; round++) {
    for (int k = 0; k < 2; k++) {
      if ((round % 2 == 0) == (k == 0)) {
        benchmark::RegisterBenchmark(peer, CopyLoopRun)->Iterations(1)->UseRealTime();
      } else {
        benchmark::RegisterBenchmark(ours, CloneRun)->Iterations(1)->UseRealTime();
      }
    }
  }
  /* The names the runs report under carry their fixed iteration count and clock. */
  const std::string suffix = "/iterations:1/real_time";
  const std::string oursRun = ours + suffix;
  const std::string peerRun = peer + suffix;
  PairReporter reporter({{oursRun.c_str(), peerRun.c_str()}}, 1e3, "ms");
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}

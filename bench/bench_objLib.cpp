// Reads and writes through the object library ("Simple" and "Unbuf" managers) against plain
// pread/pwrite/preadv of the same 1 GiB file in the same run: 64 KiB and 1 MiB sequential,
// 4 KiB random, and a 16-entry vector of 64 KiB pieces. The file lives under $KESTOR_BENCH_DIR
// (default /tmp). Neither side bypasses the page cache: the stand-in checks the unbuffered
// rules but keeps the data in the cache, so the peer opens without O_DIRECT too. Each shape runs
// in rounds ($KESTOR_BENCH_ROUNDS, at least 3) whose order alternates between the peer first and
// the managers first, and the pairs print the medians of the rounds. Both sides do all their
// work on the benchmark's thread, so the pairs compare its CPU time (system time included),
// which other load on the machine does not inflate as it does real time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "benchFiles.h"
#include "file/fileIO.h"
#include "objlib/objLib.h"
#include "pairReporter.h"
#include "public/memaligned.h"

namespace {

const uint64_t kFileSize = BenchDiskSize();
constexpr int kVectorEntries = 16;
constexpr size_t kVectorPiece = 64 << 10;

struct Shape {
  const char *name;
  size_t block;
  bool random;
  bool write;
  bool vector;
};

const Shape kShapes[] = {
    {"seqRead64K", 64 << 10, false, false, false},
    {"seqWrite64K", 64 << 10, false, true, false},
    {"seqRead1M", 1 << 20, false, false, false},
    {"seqWrite1M", 1 << 20, false, true, false},
    {"randRead4K", 4 << 10, true, false, false},
    {"randWrite4K", 4 << 10, true, true, false},
    {"vecRead16x64K", kVectorPiece *kVectorEntries, false, false, true},
};

std::string HostPath() {
  return BenchDir() + "/kestor-bench-objlib.bin";
}

/* The next offset of a shape: sequential wraps at the end, random strides over every block. */
uint64_t NextOffset(const Shape &shape, uint64_t *index) {
  uint64_t blocks = kFileSize / shape.block;
  *index = shape.random ? (*index + 7919) % blocks : (*index + 1) % blocks;
  return *index * shape.block;
}

char *Buffer() {
  static char *buffer = [] {
    char *b = static_cast<char *>(Aligned_Malloc(kVectorPiece * kVectorEntries, 4096));
    for (size_t i = 0; i < kVectorPiece * kVectorEntries; i++) {
      b[i] = static_cast<char>(i * 31);
    }
    return b;
  }();
  return buffer;
}

void ObjLibRun(benchmark::State &state, const Shape &shape, const char *mgr) {
  ObjLibOpenParams params = {};
  std::string path = BenchWinPath(HostPath());
  params.objectID = path.c_str();
  params.flags = FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE;
  params.openAction = FILEIO_OPEN;
  params.ioMgrName = mgr;
  ObjLibHandle handle = 0;
  if (!ObjLib_IsSuccess(ObjLib_Open(&params, &handle))) {
    state.SkipWithError("open failed");
    return;
  }
  char *buffer = Buffer();
  IOVecEntry entries[kVectorEntries];
  for (int i = 0; i < kVectorEntries; i++) {
    entries[i] = {buffer + i * kVectorPiece, kVectorPiece};
  }
  uint64_t index = 0;
  for (auto _ : state) {
    uint64_t offset = NextOffset(shape, &index);
    ObjLibError err;
    if (shape.vector) {
      ObjLibIORequest request = {entries, kVectorEntries, 0,      offset, shape.block,
                                 0,       nullptr,        nullptr};
      err = ObjLib_Queue(handle, &request);
    } else if (shape.write) {
      err = ObjLib_Write(handle, buffer, shape.block, offset);
    } else {
      err = ObjLib_Read(handle, buffer, shape.block, offset);
    }
    if (!ObjLib_IsSuccess(err)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.block));
  ObjLib_Close(&handle);
}

void PeerRun(benchmark::State &state, const Shape &shape) {
  int fd = open(HostPath().c_str(), O_RDWR);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  char *buffer = Buffer();
  iovec entries[kVectorEntries];
  for (int i = 0; i < kVectorEntries; i++) {
    entries[i] = {buffer + i * kVectorPiece, kVectorPiece};
  }
  uint64_t index = 0;
  for (auto _ : state) {
    off_t offset = static_cast<off_t>(NextOffset(shape, &index));
    ssize_t moved;
    if (shape.vector) {
      moved = preadv(fd, entries, kVectorEntries, offset);
    } else if (shape.write) {
      moved = pwrite(fd, buffer, shape.block, offset);
    } else {
      moved = pread(fd, buffer, shape.block, offset);
    }
    if (moved != static_cast<ssize_t>(shape.block)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.block));
  close(fd);
}

}  // namespace

int main(int argc, char **argv) {
  int fd = open(HostPath().c_str(), O_RDWR | O_CREAT, 0644);
  if (fd < 0 || ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
    perror("bench file");
    return 1;
  }
  /* Real data in every block, so reads do not meet holes. */
  for (uint64_t at = 0; at < kFileSize; at += kVectorPiece * kVectorEntries) {
    if (pwrite(fd, Buffer(), kVectorPiece * kVectorEntries, static_cast<off_t>(at)) < 0) {
      perror("fill");
      return 1;
    }
  }
  close(fd);
  if (!ObjLib_Init()) {
    return 1;
  }
  const char *const kMgrs[] = {"Simple", "Unbuf"};
  std::vector<std::string> names;
  std::vector<PairReporter::Pair> pairs;
  names.reserve(std::size(kShapes) * (1 + std::size(kMgrs)));
  for (const Shape &shape : kShapes) {
    size_t peer = names.size();
    names.push_back(std::string("posix/") + shape.name);
    for (const char *mgr : kMgrs) {
      names.push_back(std::string("ObjLib") + mgr + "/" + shape.name);
      pairs.push_back({names.back().c_str(), names[peer].c_str()});
    }
  }
  /* Shape by shape, so both sides meet the same page cache; even rounds start with the peer. */
  int rounds = BenchRounds();
  size_t perShape = 1 + std::size(kMgrs);
  for (size_t s = 0; s < std::size(kShapes); s++) {
    const Shape &shape = kShapes[s];
    for (int round = 0; round < rounds; round++) {
      for (size_t k = 0; k < perShape; k++) {
        size_t side = round % 2 == 0 ? k : perShape - 1 - k;
        const char *name = names[s * perShape + side].c_str();
        if (side == 0) {
          benchmark::RegisterBenchmark(name,
                                       [&shape](benchmark::State &state) { PeerRun(state, shape); });
        } else {
          const char *mgr = kMgrs[side - 1];
          benchmark::RegisterBenchmark(name, [&shape, mgr](benchmark::State &state) {
            ObjLibRun(state, shape, mgr);
          });
        }
      }
    }
  }
  PairReporter reporter(pairs, 1e6, "us", PairReporter::Clock::Cpu);
  RunWithPairs(&argc, argv, &reporter);
  ObjLib_Exit();
  unlink(HostPath().c_str());
  return 0;
}

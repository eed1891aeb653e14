// Sector I/O through the disk library's front door (Kestor_ReadSectors/Kestor_WriteSectors)
// against plain pread/pwrite of the backing file in the same run: 1 MiB sequential and 4 KiB
// random reads and writes on a 1 GiB "monolithicFlat" disk, the same file as the raw device of
// a drive of the stand-in's device table ("fullDevice"), and a disk of eight 128 MiB extents
// over the same file at their offsets read against the one-extent disk: both then make the very
// same file transfers, while eight files of their own would cost the kernel more than one (plain
// 4 KiB random pwrite over eight 128 MiB files takes about 1.6 times as long as over one). Files live under $KESTOR_BENCH_DIR (default
// /tmp). Rounds ($KESTOR_BENCH_ROUNDS, at least 3) alternate which side runs first, and every
// run starts with all files written back and read through; every side works on the benchmark's
// thread, so the pairs compare its CPU time, system time included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "pairReporter.h"
#include "public/memaligned.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr int kPieces = 8;
const uint64_t kPieceSize = kDiskSize / kPieces;
constexpr size_t kBufferSize = kBenchBufferSize;

struct Shape {
  const char *name;
  size_t block;
  bool random;
  bool write;
};

const Shape kShapes[] = {
    {"seqRead1M", 1 << 20, false, false},
    {"seqWrite1M", 1 << 20, false, true},
    {"randRead4K", 4 << 10, true, false},
    {"randWrite4K", 4 << 10, true, true},
};

/* The disks the front door reads, and the file the peer reads for each. */
struct Disk {
  const char *name;
  const char *descriptor;
  const char *peerFile;
};

const Disk kDisks[] = {
    {"flat", "flat.sprx", "disk.raw"},
    {"drive", "drive.sprx", "disk.raw"},
    {"eightExtents", "eight.sprx", "disk.raw"},
};

std::string Dir() {
  return BenchDir() + "/kestor-bench-io";
}

uint64_t NextOffset(const Shape &shape, uint64_t *index) {
  uint64_t blocks = kDiskSize / shape.block;
  *index = shape.random ? (*index + 7919) % blocks : (*index + 1) % blocks;
  return *index * shape.block;
}

bool FillFile(const std::string &path, uint64_t size) {
  return BenchFillFile(path, size, BenchBuffer(), kBufferSize);
}

/* The one-extent disk, its drive form and the eight-extent disk, with the stand-in's state. */
bool MakeDisks() {
  const std::string dir = Dir();
  std::filesystem::create_directories(dir + "/state");
  setenv("STANDIN_STATE_DIR", (dir + "/state").c_str(), 1);
  std::string eight;
  for (int i = 0; i < kPieces; i++) {
    eight += "RW " + std::to_string(kPieceSize / 512) + " FLAT \"disk.raw\" " +
             std::to_string(i * kPieceSize / 512) + "\n";
  }
  const std::string sectors = std::to_string(kDiskSize / 512);
  return FillFile(dir + "/disk.raw", kDiskSize) &&
         BenchWriteText(
             dir + "/flat.sprx",
             BenchDescriptor("monolithicFlat", "RW " + sectors + " FLAT \"disk.raw\" 0\n")) &&
         BenchWriteText(dir + "/eight.sprx", BenchDescriptor("twoGbMaxExtentFlat", eight)) &&
         BenchWriteText(dir + "/drive.sprx",
                        BenchDescriptor("fullDevice",
                                        "RW " + sectors + " FLAT \"\\\\.\\PhysicalDrive1\" 0\n")) &&
         BenchWriteText(dir + "/state/devices",
                        "0 SCSI SCSI\\DISK&VEN_BENCH&PROD_LUN\\1&2&0&000000 drive=1 file=" + dir +
                            "/disk.raw\n") &&
         BenchWriteText(dir + "/state/diskvolumes",
                        "\\\\?\\Volume{00000000-0000-0000-0000-000000000001}\\ 0:0:1048576\n");
}

/*
 * Before each run of either side: the disks' file written back and read through, so that each
 * run starts with the same page cache, all pages present, clean and recently used. Else a run
 * would rewrite pages that the flusher has cleaned or is writing back where its partner rewrote
 * dirty ones, or find pages paged out by the host's reclaim of cold memory.
 */
void Settle() {
  static char *scratch = static_cast<char *>(Aligned_Malloc(kBufferSize, 4096));
  int fd = open((Dir() + "/disk.raw").c_str(), O_RDWR);
  if (fd < 0) {
    return;
  }
  fdatasync(fd);
  for (off_t at = 0; pread(fd, scratch, kBufferSize, at) > 0; at += kBufferSize) {
  }
  close(fd);
}

void KestorRun(benchmark::State &state, const Shape &shape, const Disk &disk) {
  Settle();
  KestorHandle *handle = nullptr;
  std::string path = BenchWinPath(Dir() + "/" + disk.descriptor);
  if (Kestor_OpenByPath(path.c_str(), OPEN_LOCK, 0, &handle) != KESTOR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  char *buffer = BenchBuffer();
  uint64_t index = 0;
  for (auto _ : state) {
    uint64_t offset = NextOffset(shape, &index);
    KestorError error =
        shape.write
            ? Kestor_WriteSectors(handle, offset / 512, shape.block / 512, buffer, nullptr, nullptr)
            : Kestor_ReadSectors(handle, offset / 512, shape.block / 512, buffer, nullptr, nullptr);
    if (error != KESTOR_SUCCESS) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shape.block));
  Kestor_CloseHandle(handle);
}

/* The eight-extent disk's peer is the same front door over one extent. */
void PeerRun(benchmark::State &state, const Shape &shape, const Disk &disk) {
  if (std::string(disk.name) == "eightExtents") {
    KestorRun(state, shape, kDisks[0]);
    return;
  }
  Settle();
  int fd = open((Dir() + "/" + disk.peerFile).c_str(), O_RDWR);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  char *buffer = BenchBuffer();
  uint64_t index = 0;
  for (auto _ : state) {
    off_t offset = static_cast<off_t>(NextOffset(shape, &index));
    ssize_t moved = shape.write ? pwrite(fd, buffer, shape.block, offset)
                                : pread(fd, buffer, shape.block, offset);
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
  if (!MakeDisks()) {
    perror("bench disks");
    return 1;
  }
  if (!Kestor_InitLibrary()) {
    return 1;
  }
  std::vector<std::string> names;
  std::vector<PairReporter::Pair> pairs;
  names.reserve(std::size(kShapes) * std::size(kDisks) * 2);
  int rounds = BenchRounds();
  for (const Shape &shape : kShapes) {
    for (const Disk &disk : kDisks) {
      bool eight = std::string(disk.name) == "eightExtents";
      names.push_back(std::string(eight ? "oneExtent/" : "posix/") + disk.name + "/" +
                      shape.name);
      names.push_back(std::string("Kestor/") + disk.name + "/" + shape.name);
      pairs.push_back({names.back().c_str(), names[names.size() - 2].c_str()});
      const char *peer = names[names.size() - 2].c_str();
      const char *ours = names.back().c_str();
      /* Shape by shape and disk by disk, so both sides meet the same page cache. */
      for (int round = 0; round < rounds; round++) {
        for (int k = 0; k < 2; k++) {
          bool peerSide = (round % 2 == 0) == (k == 0);
          if (peerSide) {
            benchmark::RegisterBenchmark(peer, [&shape, &disk](benchmark::State &state) {
              PeerRun(state, shape, disk);
            });
          } else {
            benchmark::RegisterBenchmark(ours, [&shape, &disk](benchmark::State &state) {
              KestorRun(state, shape, disk);
            });
          }
        }
      }
    }
  }
  PairReporter reporter(pairs, 1e6, "us", PairReporter::Clock::Cpu);
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}

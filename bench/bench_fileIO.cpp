// Positioned 64 KiB reads and writes on a 1 GiB file: FileIO against plain pread/pwrite on the
// same file. The file lives under $KESTOR_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "benchFiles.h"
#include "file/fileIO.h"

namespace {

constexpr size_t kBlock = 64 << 10;
const uint64_t kFileSize = BenchDiskSize();
const uint64_t kBlocks = kFileSize / kBlock;

std::string HostPath() {
  return BenchDir() + "/kestor-bench-fileio.bin";
}

/* The next block offset: a fixed stride that visits every block. */
uint64_t NextOffset(uint64_t *block) {
  *block = (*block + 7919) % kBlocks;
  return *block * kBlock;
}

class FileFixture : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State &) override {
    int fd = open(HostPath().c_str(), O_RDWR | O_CREAT, 0644);
    if (fd >= 0) {
      if (ftruncate(fd, static_cast<off_t>(kFileSize)) != 0) {
        perror("ftruncate");
      }
      close(fd);
    }
    buffer_.assign(kBlock, 'k');
  }
  void TearDown(const benchmark::State &) override { unlink(HostPath().c_str()); }

 protected:
  std::vector<char> buffer_;
};

BENCHMARK_DEFINE_F(FileFixture, FileIOReadWriteAt)(benchmark::State &state) {
  FileIODesc fd;
  FileIO_ResetDesc(&fd);
  if (FileIO_OpenPath(&fd, BenchWinPath(HostPath()).c_str(), FILEIO_OPEN_ACCESS_READ | FILEIO_OPEN_ACCESS_WRITE,
                      FILEIO_OPEN) != FILEIO_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  uint64_t block = 0;
  for (auto _ : state) {
    uint64_t offset = NextOffset(&block);
    benchmark::DoNotOptimize(FileIO_WriteAt(&fd, buffer_.data(), kBlock, offset));
    benchmark::DoNotOptimize(FileIO_ReadAt(&fd, buffer_.data(), kBlock, offset));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock));
  FileIO_CloseDesc(&fd);
}

BENCHMARK_DEFINE_F(FileFixture, PlainPreadPwrite)(benchmark::State &state) {
  int fd = open(HostPath().c_str(), O_RDWR);
  uint64_t block = 0;
  for (auto _ : state) {
    off_t offset = static_cast<off_t>(NextOffset(&block));
    benchmark::DoNotOptimize(pwrite(fd, buffer_.data(), kBlock, offset));
    benchmark::DoNotOptimize(pread(fd, buffer_.data(), kBlock, offset));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 2 * kBlock));
  close(fd);
}

BENCHMARK_REGISTER_F(FileFixture, FileIOReadWriteAt)->MinTime(2.0);
BENCHMARK_REGISTER_F(FileFixture, PlainPreadPwrite)->MinTime(2.0);

/* Prints the ratio of the two runs after the usual table. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      (run.benchmark_name().find("FileIO") != std::string::npos ? fileIO_ : plain_) =
          run.GetAdjustedRealTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    if (fileIO_ > 0 && plain_ > 0) {
      std::printf("FileIO / plain pread+pwrite time ratio: %.3f\n", fileIO_ / plain_);
    }
  }

 private:
  double fileIO_ = 0;
  double plain_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

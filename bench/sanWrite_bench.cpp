/*
 * Asynchronous SAN writes of a 1 GiB disk through the "san" plug-in's exported descriptor, as
 * the host makes them, against plain pwrite of the same LUN ranges from the same buffer in the
 * same run. The LUN is a plain file (in memory when the machine has /dev/shm) reached through
 * the stand-in's device table and "SanMp"; the simulated management server serves the lease:
 *   - "SanWriteAllocated": every block is mapped, so no server call is made;
 *   - "SanWriteUnallocated": no block has storage, so each is allocated and its lazy-zero
 *     state cleared in batches (the counter "serverCalls" gives how many calls that took).
 * Each iteration opens the disk for writing, queues every 1 MiB write at once, waits for all
 * completions and closes; open and close are not timed. Rounds ($KESTOR_BENCH_ROUNDS, at least
 * 3) alternate the order of the sides. Figures are milliseconds per GiB (real time).
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "benchFiles.h"
#include "blockListOskan/blockList.h"
#include "host/qelKestorHost.h"
#include "loopbackBench.h"
#include "pairReporter.h"
#include "ssl/sslBinding.h"
#include "ssl/sslIdDb.h"
#include "testbed/mgmtServer.h"
#include "testbed/sanLun.h"
#include "win32/standinState.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr uint64_t kBlockBytes = 1 << 20;
constexpr uint64_t kBlockSectors = kBlockBytes / 512;
const uint64_t kBlocks = kDiskSize / kBlockBytes;
constexpr char kDiskPath[] = "[ds1] alpha/alpha.sprx";
constexpr char kUser[] = "benchuser";
constexpr char kPassword[] = "bench-pw-7";
constexpr char kProduct[] = "VIRTUAL DISK";
constexpr Testbed::SanUuid kNaa = {0x60, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

const KestorPluginDescriptor *San() {
  static QelKestorHost::Plugin program("");
  static const KestorPluginDescriptor *san = program.DiskPlugin("san");
  return san;
}

/* The server, the LUN file and its device line, made once before any timing. */
class SanBench {
 public:
  SanBench()
      : dir_(ScratchRoot() / ("sanWrite_bench." + std::to_string(getpid()))),
        lun_((dir_ / "lun.img").string()) {
    std::filesystem::create_directories(dir_ / "state");
    setenv("STANDIN_STATE_DIR", (dir_ / "state").c_str(), 1);
    StandIn_WriteState("devices", Testbed::SanLun_DeviceLine({2, "FC", 1, 0, 0, 0, ""}, lun_,
                                                              kNaa, kProduct) +
                                      "\n");
    fd_ = ::open(lun_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd_ < 0) {
      std::abort();
    }
    // Written once whole, so that no side's first run pays for the file's pages.
    for (uint64_t at = 0; at < kDiskSize; at += kBlockBytes) {
      if (pwrite(fd_, BenchBuffer(), kBlockBytes, static_cast<off_t>(at)) !=
          static_cast<ssize_t>(kBlockBytes)) {
        std::abort();
      }
    }
    server_.AddUser(kUser, kPassword);
    server_.Start();
    SSLId *id = SSLId_FromString(SSLID_TYPE_SHA1, server_.GetThumbprint().c_str());
    SSLIdDb_Add(SSLIdDb_GetMemoryDb(), "127.0.0.1", id);
    SSLId_Free(id);
    QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
    if (San() == nullptr || San()->init(callbacks.log, callbacks.warning, callbacks.panic) != QEL_OK) {
      std::abort();
    }
  }
  ~SanBench() {
    San()->exit();
    server_.Stop();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }

  int LunFd() const { return fd_; }
  Testbed::MgmtServer &Server() { return server_; }
  std::string LunName() const { return Testbed::SanLun_NaaId(kNaa, kProduct) + "/lun0"; }
  std::string Token() const {
    return "snapshot-1" + std::string(kDiskPath) + "@" + server_.GetServerText() + "?" + kUser +
           "/" + kPassword;
  }

  /* The disk all mapped on the LUN at its own offsets, or with no storage at all. */
  void Place(bool mapped) {
    Testbed::SanDiskPlacement disk;
    disk.datastorePath = kDiskPath;
    disk.capacity = static_cast<int64_t>(kDiskSize);
    disk.blockSize = static_cast<int32_t>(kBlockBytes);
    disk.ddb = {{"ddb.adapterType", "lsilogic"}};
    if (mapped) {
      disk.extents = {{0, LunName(), 0, static_cast<int64_t>(kDiskSize), Testbed::kSanExtentWritable}};
    }
    server_.SetSanDisk(disk);
    server_.GetSanBlockCalls().Reset();
    server_.GetSanBlockCalls().SetAllocateInPlace(LunName());
  }

 private:
  std::filesystem::path dir_;
  std::string lun_;
  int fd_ = -1;
  Testbed::MgmtServer server_;
};

SanBench &Bench() {
  static SanBench bench;
  return bench;
}

std::atomic<uint64_t> gCompleted{0};
std::atomic<uint64_t> gFailed{0};
void Completed(void *, QelError result) {
  gFailed += result != QEL_OK ? 1 : 0;
  gCompleted++;
}

/* Opens the disk for writing, writes it whole in 1 MiB writes queued at once, waits, closes. */
void SanWrite(benchmark::State &state, bool mapped) {
  auto *buffer = reinterpret_cast<uint8_t *>(BenchBuffer());
  for (auto _ : state) {
    state.PauseTiming();
    Bench().Place(mapped);
    KestorPluginDiskInfo *info = nullptr;
    if (San()->open(Bench().Token().c_str(), 0, &info) != QEL_OK) {
      state.SkipWithError("the SAN disk did not open for writing");
      break;
    }
    gCompleted = 0;
    gFailed = 0;
    state.ResumeTiming();
    bool queued = true;
    for (uint64_t b = 0; queued && b < kBlocks; b++) {
      queued = San()->readWrite(info, false, b * kBlockSectors, kBlockSectors, buffer, &Completed,
                                nullptr) == QEL_ASYNC;
    }
    San()->wait(info);
    state.PauseTiming();
    if (San()->close(info) != QEL_OK || !queued || gCompleted != kBlocks || gFailed != 0) {
      state.SkipWithError("a SAN write failed");
      break;
    }
    state.counters["serverCalls"] =
        static_cast<double>(Bench().Server().GetSanBlockCalls().Received().size());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

/* The same LUN ranges with plain pwrite from the same buffer. */
void PlainPwrite(benchmark::State &state) {
  const char *buffer = BenchBuffer();
  for (auto _ : state) {
    for (uint64_t b = 0; b < kBlocks; b++) {
      if (pwrite(Bench().LunFd(), buffer, kBlockBytes, static_cast<off_t>(b * kBlockBytes)) !=
          static_cast<ssize_t>(kBlockBytes)) {
        state.SkipWithError("pwrite failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

const PairSide kSides[] = {
    {"PlainPwrite", PlainPwrite},
    {"SanWriteAllocated", [](benchmark::State &state) { SanWrite(state, true); }},
    {"SanWriteUnallocated", [](benchmark::State &state) { SanWrite(state, false); }},
};

}  // namespace

int main(int argc, char **argv) {
  SSL_InitLibrary(nullptr, nullptr, false);
  Bench();  // made before any timing
  const std::vector<std::string> names = RegisterRounds(kSides, std::size(kSides), BenchRounds());
  PairReporter reporter({{names[1].c_str(), names[0].c_str()},
                         {names[2].c_str(), names[0].c_str()}},
                        1e3 * BenchPerGiB(), "ms/GiB");
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}

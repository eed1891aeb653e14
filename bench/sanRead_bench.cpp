/*
 * Reading a 1 GiB SAN disk of 1 MiB blocks laid over two LUN images (one named by its volume id,
 * one by its NAA identity over two paths) through the host stand-in and the plug-in's "san" disk
 * plug-in, against plain pread of the same LUN ranges in the same pieces and order in the same
 * run. The host connects through the transport table once (as the main job does) and takes the
 * disk's "san" token. The sides:
 *   - "PlainPread": each 1 MiB piece read from its LUN file at the offset the disk manager's
 *     placement gives;
 *   - "PluginRead": the host's whole use of the disk plug-in per read of the disk (Init, Open
 *     with its lease and block map from the management server, the reads into aligned memory,
 *     Close, Exit), so the open's fixed cost counts;
 *   - "PluginReadsOnly": the same reads timed alone, the disk opened before and closed after
 *     them, as a backup holds a disk open across its reads.
 * The LUN images lie in memory when the machine has /dev/shm. Rounds ($KESTOR_BENCH_ROUNDS, at
 * least 3) alternate the order of the sides. The figures are milliseconds per GiB, so a ratio
 * below 1 is the faster side.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "benchFiles.h"
#include "host/networkDiskCopy.h"
#include "host/qelKestorHost.h"
#include "host/uidLogin.h"
#include "loopbackBench.h"
#include "pairReporter.h"
#include "public/memaligned.h"
#include "testbed/hypervisorHost.h"
#include "testbed/mgmtServer.h"
#include "testbed/sanDatastore.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr uint64_t kPiece = QelKestorHost::kRingPieceSectors * 512;
constexpr char kDiskPath[] = "[ds1] alpha/alpha.sprx";
constexpr uint32_t kReadOnly = 0x4;

/* One piece of the disk as plain reads take it: the LUN file and its offset. */
struct LunRange {
  int fd;
  off_t offset;
};

/* The testbed's server with the disk on its LUNs, the loaded plug-in connected through its
 * transport table, and the disk's token. */
class SanBench {
 public:
  SanBench()
      : dir_(ScratchRoot() / ("sanRead_bench." + std::to_string(getpid()))),
        state_((std::filesystem::create_directories(dir_), dir_ / "state")),
        plugin_(KESTOR_PLUGIN_LIBRARY) {
    // The LUNs go into the device table of the stand-ins' state, which the plug-in reads.
    setenv("STANDIN_STATE_DIR", state_.c_str(), 1);
    server_ = std::make_unique<Testbed::MgmtServer>();
    server_->Start();
    host_ = std::make_unique<Testbed::HypervisorHost>(server_.get(), (dir_ / "datastore").string());
    Testbed::SanDatastoreDisk disk{kDiskPath, std::vector<uint8_t>(kDiskSize)};
    // No block of zeros, so that every piece lies on a LUN.
    for (uint64_t at = 0; at < kDiskSize; at += kBenchBufferSize) {
      std::copy_n(BenchBuffer(), kBenchBufferSize,
                  disk.content.begin() + static_cast<ptrdiff_t>(at));
      disk.content[at] = static_cast<uint8_t>(1 + at / kBenchBufferSize);
    }
    Testbed::SanDatastore_Place(*server_, *host_, (dir_ / "san").string(), {disk});
    MapRanges();
    Connect();
  }
  ~SanBench() {
    const TransportPluginTable &table = *plugin_.Transport();
    table.releaseToken(connection_, &token_);
    char *error = nullptr;
    table.unmount(connection_, vmSpec_.data(), &error);
    free(error);
    table.disconnect(connection_);
    table.exit();
    for (const auto &[file, fd] : fds_) {
      close(fd);
    }
    server_->Stop();
    std::filesystem::remove_all(dir_);
  }
  SanBench(const SanBench &) = delete;
  SanBench &operator=(const SanBench &) = delete;

  const KestorPluginDescriptor *San() const { return plugin_.DiskPlugin("san"); }
  const std::string &Token() const { return tokenText_; }
  const std::vector<LunRange> &Ranges() const { return ranges_; }

 private:
  /* Each piece's LUN file and offset from the server's placement record. */
  void MapRanges() {
    Testbed::SanDiskPlacement placement;
    if (!server_->GetSanDisk(kDiskPath, &placement)) {
      std::fprintf(stderr, "no placement\n");
      std::exit(1);
    }
    for (const Testbed::SanExtent &extent : placement.extents) {
      // The datastore's volume LUN is named by its volume id, the other by its NAA identity.
      const std::string file =
          (dir_ / (extent.lunId.rfind("ZRFS:", 0) == 0 ? "san/lun-zrfs.img" : "san/lun-naa.img"))
              .string();
      if (fds_.count(file) == 0) {
        fds_[file] = open(file.c_str(), O_RDONLY);
      }
      for (int64_t at = 0; at < extent.length; at += static_cast<int64_t>(kPiece)) {
        ranges_.push_back({fds_[file], static_cast<off_t>(extent.lunOffset + at)});
      }
    }
  }
  void Connect() {
    const TransportPluginTable &table = *plugin_.Transport();
    table.init(QelKestorHost::WindowsPath(dir_.string()).c_str(), "san", 3);
    server_name_ = "127.0.0.1";
    thumbprint_ = server_->GetThumbprint();
    user_ = "alice";
    password_ = "secret";
    vmSpec_ = "moref=vm-101";
    ConnectParams params = QelKestorHost::UidConnectParams(
        vmSpec_, server_name_, thumbprint_, user_, password_,
        static_cast<uint32_t>(server_->GetPort()));
    char *error = nullptr;
    connection_ = table.connect(&params, "snapshot-1", 1, &error);
    free(error);
    error = nullptr;
    if (connection_ == nullptr ||
        table.getToken(connection_, kDiskPath, kReadOnly, &token_, &error) != QEL_OK) {
      std::fprintf(stderr, "no san token: %s\n", error != nullptr ? error : "");
      std::exit(1);
    }
    tokenText_ = token_.token;
  }

  std::filesystem::path dir_;
  std::filesystem::path state_;
  QelKestorHost::Plugin plugin_;
  std::unique_ptr<Testbed::MgmtServer> server_;
  std::unique_ptr<Testbed::HypervisorHost> host_;
  std::map<std::string, int> fds_;
  std::vector<LunRange> ranges_;
  std::string server_name_, thumbprint_, user_, password_, vmSpec_;
  TransportConnection connection_ = nullptr;
  DiskToken token_{};
  std::string tokenText_;
};

/* Made before any timing and ended before main returns: the session is the plug-in's to end
 * while its runtime still runs. */
SanBench *gBench = nullptr;

SanBench &TheBench() {
  return *gBench;
}

/* One pass of the plug-in over the disk: Init, Open read-only, reads in pieces, Close, Exit; with
 * `readsOnly` the time of the reads alone, else of the whole pass. A negative result on failure. */
double ReadThroughPlugin(uint8_t *buffer, bool readsOnly) {
  const KestorPluginDescriptor &san = *TheBench().San();
  QelKestorHost::Callbacks callbacks = QelKestorHost::GetCallbacks();
  std::string rest = TheBench().Token().substr(std::strlen("san://"));
  auto start = std::chrono::steady_clock::now();
  KestorPluginDiskInfo *info = nullptr;
  if (san.init(callbacks.log, callbacks.warning, callbacks.panic) != QEL_OK) {
    return -1;
  }
  if (san.open(rest.c_str(), kReadOnly, &info) != QEL_OK) {
    san.exit();
    return -1;
  }
  auto readsStart = std::chrono::steady_clock::now();
  bool ok = info->capacitySectors * 512 == kDiskSize;
  for (uint64_t sector = 0; ok && sector < info->capacitySectors; sector += kPiece / 512) {
    ok = san.readWrite(info, true, sector, kPiece / 512, buffer, nullptr, nullptr) == QEL_OK;
    benchmark::DoNotOptimize(buffer);
  }
  auto readsEnd = std::chrono::steady_clock::now();
  ok = san.close(info) == QEL_OK && ok;
  san.exit();
  auto end = std::chrono::steady_clock::now();
  if (!ok) {
    return -1;
  }
  return std::chrono::duration<double>(readsOnly ? readsEnd - readsStart : end - start).count();
}

/* Passes of the plug-in over the disk, each timed whole or by its reads alone (`readsOnly`: the
 * disk is opened before and closed after them, as the host holds a disk open across a backup's
 * reads). */
void PluginPasses(benchmark::State &state, bool readsOnly) {
  auto *buffer = static_cast<uint8_t *>(Aligned_Malloc(kPiece, 4096));
  for (auto _ : state) {
    double seconds = ReadThroughPlugin(buffer, readsOnly);
    if (seconds < 0) {
      state.SkipWithError("reading through the plug-in failed");
      break;
    }
    state.SetIterationTime(seconds);
  }
  Aligned_Free(buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

void PlainPread(benchmark::State &state) {
  void *buffer = Aligned_Malloc(kPiece, 4096);
  for (auto _ : state) {
    for (const LunRange &range : TheBench().Ranges()) {
      if (pread(range.fd, buffer, kPiece, range.offset) != static_cast<ssize_t>(kPiece)) {
        state.SkipWithError("pread of a LUN failed");
        break;
      }
      benchmark::DoNotOptimize(buffer);
    }
  }
  Aligned_Free(buffer);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

const PairSide kSides[] = {
    {"PlainPread", PlainPread},
    {"PluginRead", [](benchmark::State &state) { PluginPasses(state, false); }, true},
    {"PluginReadsOnly", [](benchmark::State &state) { PluginPasses(state, true); }, true}};

}  // namespace

int main(int argc, char **argv) {
  auto bench = std::make_unique<SanBench>();
  gBench = bench.get();
  if (bench->San() == nullptr) {
    return 1;
  }
  const std::vector<std::string> names = RegisterRounds(kSides, std::size(kSides), BenchRounds());
  PairReporter reporter(
      {{names[1].c_str(), names[0].c_str()}, {names[2].c_str(), names[0].c_str()}},
      1e3 * BenchPerGiB(), "ms/GiB");
  RunWithPairs(&argc, argv, &reporter);
  bench.reset();
  return 0;
}

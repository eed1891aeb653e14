/*
 * How the cost grows with the number of disks backed up at once over "nbd": 1, 4 and 16 disks of
 * one simulated host, each opened through its token ("ha-nfc", asynchronous NFC) and read whole
 * through the host's ring on a thread of its own, against plain TCP copies of the same disks'
 * bytes, one connection and thread each, in the same run. The disks are opened before the clock
 * starts (the daemon's dialogue runs one open at a time) and closed after it stops, so the
 * figures are the reads alone: milliseconds per GiB moved in all, which at 16 disks should be at
 * most an eighth of one disk's while the machine has the cores. Each disk is a sixteenth of the
 * other benchmarks' (64 MiB, 4 MiB under $KESTOR_BENCH_QUICK). Rounds ($KESTOR_BENCH_ROUNDS, at
 * least 3) alternate the order of the sides.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "benchFiles.h"
#include "featureState/featureState.h"
#include "host/hostThumbprint.h"
#include "host/networkDiskCopy.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "loopbackBench.h"
#include "pairReporter.h"
#include "ssl/sslBinding.h"

namespace {

constexpr size_t kMostDisks = 16;
const uint64_t kDiskSize = BenchDiskSize() / kMostDisks;
const uint64_t kSectors = kDiskSize / 512;
constexpr uint32_t kRequestSize = QelKestorHost::kRingPieceSectors * 512;
constexpr char kSessionId[] = "bench-session-3";
const bool kOn = true;

std::string DiskPath(size_t k) {
  return "[ds1] bench/disk" + std::to_string(k) + ".sprx";
}

BenchHost &TheHost() {
  static BenchHost host(
      "networkDisks_bench",
      [] {
        std::vector<std::string> paths;
        for (size_t k = 0; k < kMostDisks; k++) {
          paths.push_back(DiskPath(k));
        }
        return paths;
      }(),
      kDiskSize, kSessionId);
  return host;
}

/* Runs `work(k)` for k below `count` on threads of their own; true when every one succeeded.
 * The iteration's time is set per GiB moved in all. */
template <typename Work>
bool AtOnce(benchmark::State &state, size_t count, Work work) {
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (size_t k = 0; k < count; k++) {
    threads.emplace_back([&ok, &work, k] {
      if (!work(k)) {
        ok = false;
      }
    });
  }
  for (std::thread &thread : threads) {
    thread.join();
  }
  std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  double gib = static_cast<double>(kDiskSize * count) / static_cast<double>(uint64_t{1} << 30);
  state.SetIterationTime(spent.count() / gib);
  return ok;
}

void ReadDisks(benchmark::State &state, size_t count) {
  FeatureStateLib_NBD_AIO.store(&kOn);
  for (auto _ : state) {
    std::vector<KestorHandle *> handles(count, nullptr);
    bool opened = true;
    for (size_t k = 0; opened && k < count; k++) {
      // Each open uses up one registration of the daemon's thumbprint.
      QelKestorHost::RegisterHostThumbprint("127.0.0.1", TheHost().Thumbprint());
      std::string token = "ha-nfc://" + DiskPath(k) +
                          "@127.0.0.1:" + std::to_string(TheHost().DaemonPort()) + "!" + kSessionId;
      opened = Kestor_OpenByPath(token.c_str(), OPEN_RDONLY | OPEN_LOCK, 0, &handles[k]) ==
               KESTOR_SUCCESS;
    }
    bool ok = opened && AtOnce(state, count, [&handles](size_t k) {
                bool stopped = false;
                return QelKestorHost::ReadDiskThroughRing(
                           handles[k], kSectors,
                           [](uint64_t, const uint8_t *data, size_t) {
                             benchmark::DoNotOptimize(data);
                             return true;
                           },
                           &stopped) == KESTOR_SUCCESS;
              });
    for (KestorHandle *handle : handles) {
      ok = (handle == nullptr || Kestor_CloseHandle(handle) == KESTOR_SUCCESS) && ok;
    }
    if (!ok) {
      state.SkipWithError("reading the network disks failed");
      break;
    }
  }
}

void CopyDisks(benchmark::State &state, size_t count) {
  for (auto _ : state) {
    if (!AtOnce(state, count, [](size_t k) {
          return PlainTcpCopyOnce(TheHost().DiskFd(k), kDiskSize, kRequestSize);
        })) {
      state.SkipWithError("plain copy failed");
      break;
    }
  }
}

const PairSide kSides[] = {
    {"nbd/1disk", [](benchmark::State &s) { ReadDisks(s, 1); }, true},
    {"nbd/4disks", [](benchmark::State &s) { ReadDisks(s, 4); }, true},
    {"nbd/16disks", [](benchmark::State &s) { ReadDisks(s, 16); }, true},
    {"plainTcp/1disk", [](benchmark::State &s) { CopyDisks(s, 1); }, true},
    {"plainTcp/4disks", [](benchmark::State &s) { CopyDisks(s, 4); }, true},
    {"plainTcp/16disks", [](benchmark::State &s) { CopyDisks(s, 16); }, true},
};

}  // namespace

int main(int argc, char **argv) {
  if (!BenchStartNetworkDisks()) {
    return 1;
  }
  TheHost();  // made before any timing
  const std::vector<std::string> n = RegisterRounds(kSides, std::size(kSides), BenchRounds());
  PairReporter reporter({{n[1].c_str(), n[0].c_str()},
                         {n[2].c_str(), n[0].c_str()},
                         {n[4].c_str(), n[3].c_str()},
                         {n[5].c_str(), n[3].c_str()},
                         {n[0].c_str(), n[3].c_str()},
                         {n[1].c_str(), n[4].c_str()},
                         {n[2].c_str(), n[5].c_str()}},
                        1e3, "ms/GiB");
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  return 0;
}

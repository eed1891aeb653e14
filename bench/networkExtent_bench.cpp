/*
 * Reading a 1 GiB disk over loopback through the disk library's network extent, against a plain
 * TCP copy of the same bytes from the same file in the same run. The token ("ha-nfc": an NFC
 * stream after the daemon's TLS dialogue) is opened with Kestor_OpenByPath and read whole in
 * 1 MiB pieces:
 *   - "ExtentSync" and "ExtentAsync": through the host's ring (a read outstanding on every free
 *     piece while each finished piece is taken, as a backup program reads), with the feature
 *     switch "NBD_AIO" off (synchronous NFC) and on (asynchronous NFC);
 *   - "ExtentStopAndWait": one Kestor_ReadSectors at a time, synchronous NFC.
 * Rounds ($KESTOR_BENCH_ROUNDS, at least 3) alternate the order of the sides. The figures are
 * milliseconds per GiB (real time), so a ratio below 1 is the faster side.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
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

const uint64_t kDiskSize = BenchDiskSize();
const uint64_t kSectors = kDiskSize / 512;
constexpr uint32_t kRequestSize = QelKestorHost::kRingPieceSectors * 512;

constexpr char kDiskPath[] = "[ds1] bench/disk.sprx";
constexpr char kSessionId[] = "bench-session-2";

const bool kOn = true;
const bool kOff = false;

BenchHost &TheHost() {
  static BenchHost host("networkExtent_bench", kDiskPath, kDiskSize, kSessionId);
  return host;
}

std::string Token() {
  return std::string("ha-nfc://") + kDiskPath +
         "@127.0.0.1:" + std::to_string(TheHost().DaemonPort()) + "!" + kSessionId;
}

enum class Reader { Ring, StopAndWait };

/* Opens the token in the mode and reads the disk whole once per iteration. */
void ReadExtent(benchmark::State &state, bool aio, Reader reader) {
  FeatureStateLib_NBD_AIO.store(aio ? &kOn : &kOff);
  std::vector<uint8_t> buffer(kRequestSize);
  for (auto _ : state) {
    // Each open uses up one registration of the daemon's thumbprint.
    QelKestorHost::RegisterHostThumbprint("127.0.0.1", TheHost().Thumbprint());
    KestorHandle *handle = nullptr;
    if (Kestor_OpenByPath(Token().c_str(), OPEN_RDONLY | OPEN_LOCK, 0, &handle) != KESTOR_SUCCESS) {
      state.SkipWithError("the network disk did not open");
      break;
    }
    KestorError error = KESTOR_SUCCESS;
    if (reader == Reader::Ring) {
      bool stopped = false;
      error = QelKestorHost::ReadDiskThroughRing(
          handle, kSectors,
          [](uint64_t, const uint8_t *data, size_t) {
            benchmark::DoNotOptimize(data);
            return true;
          },
          &stopped);
    } else {
      for (uint64_t sector = 0; error == KESTOR_SUCCESS && sector < kSectors;
           sector += QelKestorHost::kRingPieceSectors) {
        error = Kestor_ReadSectors(handle, sector, QelKestorHost::kRingPieceSectors, buffer.data(),
                                   nullptr, nullptr);
        benchmark::DoNotOptimize(buffer.data());
      }
    }
    if (Kestor_CloseHandle(handle) != KESTOR_SUCCESS || error != KESTOR_SUCCESS) {
      state.SkipWithError("reading the network disk failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

const PairSide kSides[] = {
    {"PlainTcpCopy",
     [](benchmark::State &state) {
       PlainTcpCopy(state, TheHost().DiskFd(), kDiskSize, kRequestSize);
     }},
    {"ExtentSync", [](benchmark::State &state) { ReadExtent(state, false, Reader::Ring); }},
    {"ExtentAsync", [](benchmark::State &state) { ReadExtent(state, true, Reader::Ring); }},
    {"ExtentStopAndWait",
     [](benchmark::State &state) { ReadExtent(state, false, Reader::StopAndWait); }},
};

}  // namespace

int main(int argc, char **argv) {
  if (!BenchStartNetworkDisks()) {
    return 1;
  }
  TheHost();  // made before any timing
  const std::vector<std::string> names =
      RegisterRounds(kSides, std::size(kSides), BenchRounds());
  PairReporter reporter({{names[2].c_str(), names[0].c_str()},
                         {names[1].c_str(), names[0].c_str()},
                         {names[3].c_str(), names[0].c_str()},
                         {names[2].c_str(), names[1].c_str()}},
                        1e3 * BenchPerGiB(), "ms/GiB");
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  return 0;
}

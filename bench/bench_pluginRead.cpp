// Sequential reads of a 1 GiB disk served by the test disk plug-in: through the disk library
// (Kestor_ReadSectors on its "tfile://" path, the plug-in loaded into the registry) against the
// plug-in's own ReadWrite called directly on a disk it opened itself, in the same run, 1 MiB at a
// time. The disk's file lives under $KESTOR_BENCH_DIR (default /tmp); rounds
// ($KESTOR_BENCH_ROUNDS, at least 3) alternate which side runs first.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "benchFiles.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "kestor/kestorPlugin.h"
#include "misc/win32u.h"
#include "pairReporter.h"
#include "win32/standinState.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr size_t kBlock = kBenchBufferSize;
/* The plug-in's open mode as the library's read-only, unbuffered open hands it over. */
constexpr uint32_t kPluginReadMode = 0x7;

std::string Dir() {
  return BenchDir() + "/kestor-bench-plugin";
}

std::string DiskFile() {
  return Dir() + "/disk.raw";
}

/* The disk's file, and the plug-in mapped to "testdisk.dll" and loaded into the registry. */
bool Prepare() {
  const std::string dir = Dir();
  std::filesystem::create_directories(dir + "/state");
  setenv("STANDIN_STATE_DIR", (dir + "/state").c_str(), 1);
  return BenchFillFile(DiskFile(), kDiskSize, BenchBuffer(), kBlock) &&
         StandIn_WriteState("dlls.map", std::string("testdisk.dll=") + TEST_DISK_PLUGIN + "\n") &&
         Kestor_InitLibrary() &&
         KestorPlugin_LoadLibrary(BenchWinPath(dir + "/testdisk.dll").c_str()) ==
             KESTOR_SUCCESS;
}

/* The plug-in's one descriptor, reached as the registry reached it. */
const KestorPluginDescriptor *Descriptor() {
  HMODULE module = Win32U_LoadLibrary(BenchWinPath(Dir() + "/testdisk.dll").c_str());
  auto list = module == nullptr ? nullptr
                                : reinterpret_cast<const KestorPluginList *>(
                                      GetProcAddress(module, "QelKestorPlugin_EntryPoint"));
  return list != nullptr && *list != nullptr ? (*list)[0] : nullptr;
}

void ThroughLibrary(benchmark::State &state) {
  KestorHandle *handle = nullptr;
  const std::string path = "tfile://" + DiskFile();
  if (Kestor_OpenByPath(path.c_str(), OPEN_LOCK | OPEN_RDONLY, 0, &handle) != KESTOR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  BenchSequentialReads(state, handle, kDiskSize);
}

void Direct(benchmark::State &state, const KestorPluginDescriptor *plugin) {
  KestorPluginDiskInfo *info = nullptr;
  if (plugin == nullptr ||
      KestorPlugin_OpenSlot(plugin)(DiskFile().c_str(), kPluginReadMode, &info) != QEL_OK) {
    state.SkipWithError("open failed");
    return;
  }
  uint64_t at = 0;
  for (auto _ : state) {
    if (plugin->readWrite(info, true, at / 512, kBlock / 512,
                          reinterpret_cast<uint8_t *>(BenchBuffer()), nullptr,
                          nullptr) != QEL_OK) {
      state.SkipWithError("read failed");
      break;
    }
    at = (at + kBlock) % kDiskSize;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBlock));
  plugin->close(info);
}

}  // namespace

int main(int argc, char **argv) {
  if (!Prepare()) {
    perror("bench disk and plug-in");
    return 1;
  }
  const KestorPluginDescriptor *plugin = Descriptor();
  const char *kOurs = "Kestor/plugin/seqRead1M";
  const char *kPeer = "plugin/readWrite/seqRead1M";
  using Run = std::function<void(benchmark::State &)>;
  Run ours = ThroughLibrary;
  Run peer = [plugin](benchmark::State &state) { Direct(state, plugin); };
  for (int round = 0; round < BenchRounds(); round++) {
    for (int k = 0; k < 2; k++) {
      bool peerSide = (round % 2 == 0) == (k == 0);
      benchmark::RegisterBenchmark(peerSide ? kPeer : kOurs, peerSide ? peer : ours);
    }
  }
  PairReporter reporter({{kOurs, kPeer}}, 1e6, "us", PairReporter::Clock::Real);
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  std::filesystem::remove_all(Dir());
  return 0;
}

// Reading a 1 GiB disk through its hot-add token against plain pread of its datastore file in the
// same run. The in-process simulated server attaches the flat disk of vm-101 to the fixture's
// proxy vm-300 (this process, by the stand-in's BIOS UUID), the stand-in's device table shows it
// as a local drive backed by that file, and the token is the stub descriptor ("fullDevice") that
// the disk library opens; each iteration reads the whole disk in 1 MiB pieces through
// Kestor_ReadSectors, the peer the whole file through pread. Files live under $KESTOR_BENCH_DIR
// (default /tmp). Rounds ($KESTOR_BENCH_ROUNDS, at least 3) alternate which side runs first;
// both work on the benchmark's thread from the page cache, so the pair compares CPU time, system
// time included.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "benchDisk.h"
#include "heskSdkClient/backupInfo.h"
#include "kestor/kestor.h"
#include "kestor/kestorOpenFlags.h"
#include "pairReporter.h"
#include "support/simulatedServer.h"
#include "testbed/mgmtProxy.h"
#include "win32/standinState.h"
#include "zubLib/hotAddMgr.h"
#include "zubLib/scsiHotAdd.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr uint64_t kPieceSectors = kBenchBufferSize / 512;
constexpr const char *kDisk = "[ds1] alpha/alpha_1.sprx";

std::string Dir() {
  return BenchDir() + "/kestor-bench-hotadd";
}

std::string DiskFile() {
  return Dir() + "/alpha_1-flat.raw";
}

/* The whole file read once before each run of either side, so both meet a warm page cache. */
void Settle() {
  int fd = open(DiskFile().c_str(), O_RDONLY);
  if (fd < 0) {
    return;
  }
  for (off_t at = 0; pread(fd, BenchBuffer(), kBenchBufferSize, at) > 0;
       at += static_cast<off_t>(kBenchBufferSize)) {
  }
  close(fd);
}

void TokenRun(benchmark::State &state, const std::string &token) {
  Settle();
  KestorHandle *handle = nullptr;
  if (Kestor_OpenByPath(token.c_str(), OPEN_RDONLY | OPEN_LOCK, 0, &handle) != KESTOR_SUCCESS) {
    state.SkipWithError("open failed");
    return;
  }
  char *buffer = BenchBuffer();
  for (auto _ : state) {
    for (uint64_t sector = 0; sector < kDiskSize / 512; sector += kPieceSectors) {
      if (Kestor_ReadSectors(handle, sector, kPieceSectors, buffer, nullptr, nullptr) !=
          KESTOR_SUCCESS) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
  Kestor_CloseHandle(handle);
}

void PreadRun(benchmark::State &state) {
  Settle();
  int fd = open(DiskFile().c_str(), O_RDONLY);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  char *buffer = BenchBuffer();
  for (auto _ : state) {
    for (uint64_t at = 0; at < kDiskSize; at += kBenchBufferSize) {
      if (pread(fd, buffer, kBenchBufferSize, static_cast<off_t>(at)) !=
          static_cast<ssize_t>(kBenchBufferSize)) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
  close(fd);
}

/* This process as the guest of the proxy, without fixed waits, and the disk's file. */
bool MakeGuestState() {
  std::filesystem::create_directories(Dir() + "/state");
  setenv("STANDIN_STATE_DIR", (Dir() + "/state").c_str(), 1);
  StandIn_WriteState("devices", "");
  Testbed::ProxyGuest_WriteState(Dir() + "/system.img");
  return StandIn_WriteState("sleepScale", "0") &&
         BenchFillFile(DiskFile(), kDiskSize, BenchBuffer(), kBenchBufferSize);
}

}  // namespace

int main(int argc, char **argv) {
  if (!MakeGuestState()) {
    perror("bench state");
    return 1;
  }
  SimulatedServer server("basic");
  server.StartPinned();
  Testbed::ProxyGuest guest;
  guest.vmId = "vm-300";
  guest.hostFileOf = [](const std::string &path) { return path == kDisk ? DiskFile() : ""; };
  server.SetProxyGuest(guest);
  Tandrel::Ref<HeskSdkClient::RpcConnection> session = server.LogIn("alice", "secret");
  auto vm = [&session](const char *id) {
    return Oskan::NarrowStub<Qiv::VirtualMachine>(Qiv::VirtualMachine::kType.CreateStub(
        Oskan::MakeMoRef(Qiv::VirtualMachine::kType, id,
                         session->GetStubAdapter()->GetServerIdentity()),
        session->GetStubAdapter()));
  };
  Tandrel::Ref<HeskSdkClient::Snapshot::BackupInfo> info;
  HeskSdkClient::Snapshot::CreateBackupInfo(session, vm("vm-101"), nullptr, true, info);
  Tandrel::Ref<ZubLib::HotAdd::ScsiHotAdd> hotAdd =
      ZubLib::HotAdd::CreateScsiHotAdd(session, false, false);
  const std::string base = BenchWinPath(Dir() + "/base");
  std::string token;
  try {
    hotAdd->HotAdd(vm("vm-300"), info, kDisk, base, true);
    for (const auto &[key, files] : info->disks) {
      if (files.front().path == kDisk) {
        hotAdd->GetDiskToken(key, token);
      }
    }
  } catch (const std::exception &error) {
    std::fprintf(stderr, "hot-add failed: %s\n", error.what());
    return 1;
  }
  if (token.empty() || !Kestor_InitLibrary()) {
    std::fprintf(stderr, "no token of the hot-added disk\n");
    return 1;
  }
  const char *peer = "pread/read1GiB";
  const char *ours = "hotAddToken/read1GiB";
  for (int round = 0; round < BenchRounds(); round++) {
    for (int k = 0; k < 2; k++) {
      if ((round % 2 == 0) == (k == 0)) {
        benchmark::RegisterBenchmark(peer, PreadRun)->Unit(benchmark::kMillisecond);
      } else {
        benchmark::RegisterBenchmark(ours, [&token](benchmark::State &state) {
          TokenRun(state, token);
        })->Unit(benchmark::kMillisecond);
      }
    }
  }
  PairReporter reporter({{ours, peer}}, 1e3, "ms", PairReporter::Clock::Cpu);
  RunWithPairs(&argc, argv, &reporter);
  Kestor_Exit();
  hotAdd->HotRemove(vm("vm-300"), vm("vm-101"), nullptr, "", base);
  ZubLib::HotAdd::DestroyHotAddMgr();
  std::filesystem::remove_all(Dir());
  return 0;
}

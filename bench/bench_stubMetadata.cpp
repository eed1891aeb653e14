// Caching the descriptor metadata of a machine's disks over HTTP (CacheSprxMetadataOverHttp)
// against plain RpcConnection::GetFile of the same descriptors on the same session: 64 disks,
// each a child descriptor over one shared parent, 65 files in all, served by the in-process
// simulated management server over TLS on loopback.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "heskSdkClient/backupInfo.h"
#include "pairReporter.h"
#include "support/simulatedServer.h"
#include "zubLib/stubMetadata.h"

namespace {

constexpr int kDisks = 64;
// Must divide kDisks evenly: 64 / 16 gives 4 controllers, and a remainder would leave the last
// disks pointing at a controller key that was not added.
constexpr int kUnitsPerController = 16;

// Writes the number together with its type name, in the form the fixture uses for typed values.
nlohmann::ordered_json Int(int value) {
  return {{"_type", "xsd:int"}, {"v", value}};
}

/* vm-105 "many" in the basic fixture: kDisks children of "[ds1] many/base.sprx". */
void AddMachine(nlohmann::ordered_json &fixture) {
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (int c = 0; c < kDisks / kUnitsPerController; c++) {
    devices.push_back(
        {{"_type", "VirtualSCSIController"}, {"key", Int(1000 + c)}, {"busNumber", Int(c)}});
  }
  for (int d = 0; d < kDisks; d++) {
    // Built again for each disk but with the same fileName, so all the children share one base
    // file.
    nlohmann::ordered_json parent = {{"_type", "VirtualDiskFlatVer2BackingInfo"},
                                     {"fileName", "[ds1] many/base.sprx"},
                                     {"datastore", {{"_ref", "Datastore:datastore-11"}}},
                                     {"diskMode", "persistent"}};
    // Disk 37, for example, gets key 2037, controller key 1000 + 37 / 16 = 1002 and unit 37 % 16 =
    // 5.
    devices.push_back(
        {{"_type", "VirtualDisk"},
         {"key", Int(2000 + d)},
         {"backing",
          {{"_type", "VirtualDiskSparseVer2BackingInfo"},
           {"fileName", "[ds1] many/disk-" + std::to_string(d) + ".sprx"},
           {"datastore", {{"_ref", "Datastore:datastore-11"}}},
           {"diskMode", "persistent"},
           {"parent", parent}}},
         {"controllerKey", Int(1000 + d / kUnitsPerController)},
         {"unitNumber", Int(d % kUnitsPerController)}});
  }
  // The id must stay the one that Bench builds its reference from.
  fixture["objects"].push_back(
      {{"type", "VirtualMachine"},
       {"id", "vm-105"},
       {"properties",
        {{"name", "many"},
         {"parent", {{"_ref", "Folder:fold-v3"}}},
         {"config",
          {{"_type", "VirtualMachineConfigInfo"},
           {"name", "many"},
           {"files", {{"_type", "VirtualMachineFileInfo"}, {"vmPathName", "[ds1] many/many.kvr"}}},
           {"hardware", {{"_type", "VirtualHardware"}, {"device", devices}}}}}}}});
}

// The state both benchmarks share. It is built once, so starting the server, logging in and
// reading the disk list stay out of the timings. The order in the constructor matters: the session
// needs a running server, and the machine's reference and stub need the session's adapter.
struct Bench {
  Bench() : server("basic", {AddMachine}) {
    server.StartPinned();
    session = server.LogIn("alice", "secret", "bench");
    vm = Oskan::MakeMoRef(Qiv::VirtualMachine::kType, "vm-105",
                          session->GetStubAdapter()->GetServerIdentity());
    // Fills info, whose disks the caching benchmark passes on.
    HeskSdkClient::Snapshot::CreateBackupInfo(
        session,
        Oskan::NarrowStub<Qiv::VirtualMachine>(
            Qiv::VirtualMachine::kType.CreateStub(vm, session->GetStubAdapter())),
        nullptr, false, info);
    // The shared parent is listed once, then one URL per child, which makes 65. "[ds1]
    // many/disk-5.sprx" becomes /folder/many/disk-5.sprx with ds1 as dsName.
    urls.push_back("/folder/many/base.sprx?dcPath=dc1&dsName=ds1");
    for (int d = 0; d < kDisks; d++) {
      urls.push_back("/folder/many/disk-" + std::to_string(d) + ".sprx?dcPath=dc1&dsName=ds1");
    }
  }
  // Drops the session before any member is destroyed, while the server still exists.
  ~Bench() { session.Reset(); }

  // Declared first and so destroyed last, after the references below it.
  SimulatedServer server;
  Tandrel::Ref<HeskSdkClient::RpcConnection> session;
  Tandrel::Ref<Oskan::MoRef> vm;
  Tandrel::Ref<HeskSdkClient::Snapshot::BackupInfo> info;
  std::vector<std::string> urls;
};
// Global because the benchmark functions receive only the state.
std::unique_ptr<Bench> bench;

void BM_CacheSprxMetadataOverHttp(benchmark::State &state) {
  for (auto _ : state) {
    // A new cache for each iteration, so that none starts with the entries of the one before.
    ZubLib::HotAdd::MetadataCache cache;
    ZubLib::HotAdd::CacheSprxMetadataOverHttp(bench->session, bench->vm, bench->info->disks,
                                              cache);
    // Two entries are expected per disk, 128 in all, although only 65 different files exist: the
    // shared parent counts once for each child.
    if (cache.size() != 2 * kDisks) {
      state.SkipWithError("a disk's files are missing from the cache");
      return;
    }
  }
}
// Real time includes waiting for the server, which the calling thread's CPU time would miss. It
// also adds the "/real_time" suffix that main's pair names rely on.
BENCHMARK(BM_CacheSprxMetadataOverHttp)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainGetFile(benchmark::State &state) {
  for (auto _ : state) {
    // One request after another, each file fetched once per iteration.
    for (const std::string &url : bench->urls) {
      benchmark::DoNotOptimize(bench->session->GetFile(url));
    }
  }
}
BENCHMARK(BM_PlainGetFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv) {
  // Must come before the run, since both benchmarks dereference the pointer.
  bench = std::make_unique<Bench>();
  PairReporter reporter({{"BM_CacheSprxMetadataOverHttp/real_time", "BM_PlainGetFile/real_time"}},
                        1e3, "ms/65 files");
  RunWithPairs(&argc, argv, &reporter);
  // Shuts the session and server down here rather than during static destruction.
  bench.reset();
  return 0;
}

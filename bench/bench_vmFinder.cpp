// Finding one virtual machine by each kind of specifier against the in-process simulated server,
// on generated inventories of 200 and 2,000 virtual machines in 5 datacenters. Each run prints
// the time of one FindVm and the SOAP calls it made; the summary sets each kind's calls at 200
// beside those at 2,000: the index searches ("moref", "uuid", "ipaddr") make the same few calls
// whatever the size, the walks ("name", "powerstate") one or more per container and machine.
// Every call is one TLS connection to loopback.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "heskSdkClient/vmFinder.h"
#include "support/simulatedServer.h"
#include "tandrel/tandrel.h"

namespace {

constexpr int kDatacenters = 5;
constexpr int kFoldersPerDatacenter = 4;

/* A JSON text of one string. */
std::string Quoted(const std::string &text) {
  return "\"" + text + "\"";
}

std::string Ref(const std::string &type, const std::string &id) {
  return "{\"_ref\": \"" + type + ":" + id + "\"}";
}

std::string List(const std::vector<std::string> &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    out += (i == 0 ? "" : ", ") + items[i];
  }
  return out + "]";
}

std::string Object(const std::string &type, const std::string &id, const std::string &props) {
  return "{\"type\": " + Quoted(type) + ", \"id\": " + Quoted(id) + ", \"properties\": {" + props +
         "}}";
}

/* The BIOS UUID, address and configuration path of virtual machine n. */
std::string BiosUuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "42000000-0000-4000-8000-%012d", n);
  return text;
}
std::string Address(int n) {
  return "198.18." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
}
std::string VmPath(int n) {
  return "[ds" + std::to_string(n % kDatacenters) + "] vm" + std::to_string(n) + "/vm" +
         std::to_string(n) + ".kvr";
}

/*
 * The root folder holds one folder per datacenter; each datacenter's virtual machine folder holds
 * kFoldersPerDatacenter folders of machines; its host folder a compute resource whose root pool
 * lists them (not walked by a search). Machine `vms - 1`, the last in walk order, is the only
 * suspended one and the one every benchmark looks for.
 */
std::string Inventory(int vms) {
  std::vector<std::string> objects = {
      Object("ServiceInstance", "ServiceInstance",
             "\"content\": {\"_type\": \"ServiceContent\", \"rootFolder\": " +
                 Ref("Folder", "fold-d1") +
                 ", \"sessionManager\": " + Ref("SessionManager", "SessionManager") +
                 ", \"searchIndex\": " + Ref("SearchIndex", "SearchIndex") + "}"),
      Object("SessionManager", "SessionManager", ""),
      Object("SearchIndex", "SearchIndex", ""),
  };
  std::vector<std::string> regions;
  int next = 0;
  for (int d = 0; d < kDatacenters; d++) {
    const std::string dc = std::to_string(d);
    regions.push_back(Ref("Folder", "fold-r" + dc));
    objects.push_back(Object("Folder", "fold-r" + dc,
                             "\"childEntity\": " + List({Ref("Datacenter", "datacenter-" + dc)})));
    objects.push_back(Object("Datacenter", "datacenter-" + dc,
                             "\"vmFolder\": " + Ref("Folder", "fold-v" + dc) +
                                 ", \"hostFolder\": " + Ref("Folder", "fold-h" + dc)));
    std::vector<std::string> folders;
    std::vector<std::string> all;
    for (int f = 0; f < kFoldersPerDatacenter; f++) {
      const std::string folder = "fold-v" + dc + "-" + std::to_string(f);
      folders.push_back(Ref("Folder", folder));
      const int end =
          vms * (d * kFoldersPerDatacenter + f + 1) / (kDatacenters * kFoldersPerDatacenter);
      std::vector<std::string> children;
      for (; next < end; next++) {
        const std::string id = "vm-" + std::to_string(next);
        children.push_back(Ref("VirtualMachine", id));
        all.push_back(Ref("VirtualMachine", id));
        const std::string power = next == vms - 1 ? "suspended"
                                  : next % 2      ? "poweredOff"
                                                  : "poweredOn";
        const std::string instance = "50" + BiosUuid(next).substr(2);
        objects.push_back(Object(
            "VirtualMachine", id,
            "\"name\": " + Quoted("machine-" + std::to_string(next)) +
                ", \"config\": {\"_type\": \"VirtualMachineConfigInfo\", \"uuid\": " +
                Quoted(BiosUuid(next)) + ", \"instanceUuid\": " + Quoted(instance) +
                ", \"files\": {\"_type\": \"VirtualMachineFileInfo\", \"vmPathName\": " +
                Quoted(VmPath(next)) + "}}" +
                ", \"summary\": {\"_type\": \"VirtualMachineSummary\", \"config\": "
                "{\"_type\": \"VirtualMachineConfigSummary\", \"instanceUuid\": " +
                Quoted(instance) + "}}" +
                ", \"runtime\": {\"_type\": \"VirtualMachineRuntimeInfo\", \"powerState\": " +
                Quoted(power) + "}" + ", \"guest\": {\"_type\": \"GuestInfo\", \"ipAddress\": " +
                Quoted(Address(next)) + "}"));
      }
      objects.push_back(Object("Folder", folder, "\"childEntity\": " + List(children)));
    }
    objects.push_back(Object("Folder", "fold-v" + dc, "\"childEntity\": " + List(folders)));
    objects.push_back(Object("Folder", "fold-h" + dc,
                             "\"childEntity\": " + List({Ref("ComputeResource", "farm-c" + dc)})));
    objects.push_back(Object("ComputeResource", "farm-c" + dc,
                             "\"resourcePool\": " + Ref("ResourcePool", "pool-" + dc)));
    objects.push_back(
        Object("ResourcePool", "pool-" + dc, "\"resourcePool\": [], \"vm\": " + List(all)));
  }
  objects.push_back(Object("Folder", "fold-d1", "\"childEntity\": " + List(regions)));
  return "{\"users\": [], \"objects\": " + List(objects) + "}";
}

struct Kind {
  const char *name;
  std::string (*specifier)(int vms);
  int iterations;  // the walks cost seconds at 2,000 machines
};

const Kind kKinds[] = {
    {"moref", [](int vms) { return "moref:vm-" + std::to_string(vms - 1); }, 20},
    {"uuid", [](int vms) { return "uuid:" + BiosUuid(vms - 1); }, 20},
    {"ipaddr", [](int vms) { return "ipaddr:" + Address(vms - 1); }, 20},
    {"kvr", [](int vms) { return "kvr:" + VmPath(vms - 1); }, 20},
    {"name", [](int vms) { return "name:machine-" + std::to_string(vms - 1); }, 2},
    {"powerstate", [](int) { return std::string("powerstate:suspended"); }, 2},
};

const int kSizes[] = {200, 2000};

/*
 * The server of the size now measured. Only one runs at a time: the thumbprint table holds one
 * thumbprint for 127.0.0.1, and each server has its own certificate.
 */
struct SizedServer {
  /* The generated inventory of `vms` machines in place of the finder fixture's. */
  explicit SizedServer(int vms)
      : server("finder", {[vms](nlohmann::ordered_json &inventory) {
                 inventory = nlohmann::ordered_json::parse(Inventory(vms));
               }}) {
    server.AddUser("alice", "s3cret-Pa55");
    server.StartPinned();
    session = server.LogIn("alice", "s3cret-Pa55", "finder");
  }
  ~SizedServer() { session.Reset(); }

  SimulatedServer server;
  Tandrel::Ref<HeskSdkClient::RpcConnection> session;
};
std::unique_ptr<SizedServer> current;
int currentSize = 0;

SizedServer &ServerOf(int vms) {
  if (currentSize != vms) {
    current.reset();
    current = std::make_unique<SizedServer>(vms);
    currentSize = vms;
  }
  return *current;
}

/* Calls and milliseconds per FindVm by kind and size, for the summary. */
struct Figure {
  double calls;
  double ms;
};
std::map<std::pair<std::string, int>, Figure> figures;

void FindOne(benchmark::State &state, const Kind &kind, int vms) {
  SizedServer &sized = ServerOf(vms);
  const std::string specifier = kind.specifier(vms);
  const std::string expected = "vm-" + std::to_string(vms - 1);
  sized.server.ResetCalls();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    Tandrel::Ref<Oskan::MoRef> ref;
    HeskSdkClient::Search::FindVm(sized.session, specifier, "", ref);
    if (ref->GetId() != expected) {
      state.SkipWithError("found another virtual machine");
      return;
    }
  }
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  const double finds = static_cast<double>(state.iterations());
  const double calls = static_cast<double>(sized.server.GetCalls().size()) / finds;
  state.counters["calls"] = calls;
  figures[{kind.name, vms}] = {calls, elapsed.count() / finds};
}

}  // namespace

int main(int argc, char **argv) {
  for (int vms : kSizes) {
    for (const Kind &kind : kKinds) {
      benchmark::RegisterBenchmark(
          (std::string("BM_FindVm/") + kind.name + "/" + std::to_string(vms)).c_str(), FindOne,
          kind, vms)
          ->Iterations(kind.iterations)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  current.reset();

  std::printf("\n%-11s %14s %8s %14s %8s\n", "specifier", "200 VMs ms", "calls", "2000 VMs ms",
              "calls");
  for (const Kind &kind : kKinds) {
    auto small = figures.find({kind.name, kSizes[0]});
    auto large = figures.find({kind.name, kSizes[1]});
    if (small != figures.end() && large != figures.end()) {
      std::printf("%-11s %14.2f %8.0f %14.2f %8.0f\n", kind.name, small->second.ms,
                  small->second.calls, large->second.ms, large->second.calls);
    }
  }
  for (const char *fixed : {"uuid", "ipaddr"}) {
    auto small = figures.find({fixed, kSizes[0]});
    auto large = figures.find({fixed, kSizes[1]});
    if (small != figures.end() && large != figures.end()) {
      std::printf("%s lookup: %.0f server calls at %d VMs, %.0f at %d VMs (%s)\n", fixed,
                  small->second.calls, kSizes[0], large->second.calls, kSizes[1],
                  small->second.calls == large->second.calls ? "the same" : "they differ");
    }
  }
  benchmark::Shutdown();
  return 0;
}

/*
 * kestorTestbed: the simulated management server and hypervisor host as a process of their own,
 * for jobs that run the system against them from outside. The server serves the built-in fixture
 * on 127.0.0.1; the host serves a temporary datastore directory (removed at exit) that holds the
 * disks of the fixture's machine vm-101 as the fixture lays them out (a thin disk of two sparse
 * extents, a "monolithicFlat" one), with the server's NFC tickets pointing at it. With a
 * STANDIN_STATE_DIR, the same disks' content also lies on two thin LUN images there (the device
 * table of the state directory names them), where the server's disk manager maps them for SAN
 * access. It prints
 * "port=<n>" and "thumbprint=<t>" (the server), "host-port=<n>" and "host-thumbprint=<t>" (the
 * host's daemon), one "disk=<datastore path>|sha256=<hex>" line per disk (the checksum of the
 * content the testbed generated) and "ready", then runs until SIGTERM or SIGINT arrives or its
 * standard input closes, so a parent that dies takes it along.
 *
 * Options: --disk-size BYTES, the size of each disk (8 MiB unless given).
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testbed/hypervisorHost.h"
#include "testbed/mgmtServer.h"
#include "testbed/sanDatastore.h"
#include "win32/standinState.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kDefaultDiskSize = 8u << 20;
constexpr const char *kBackupVm = "vm-101";

uint64_t ParseSize(const std::string &text) {
  if (text.empty() || text.size() > 19 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("--disk-size needs a number of bytes: " + text);
  }
  uint64_t size = std::stoull(text);
  if (size == 0) {
    throw std::invalid_argument("--disk-size must be above 0");
  }
  return size;
}

/* A temporary directory removed when the process leaves main. */
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestorDatastore-XXXXXX");
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::runtime_error("cannot create a datastore directory");
    }
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace

int main(int argc, char **argv) {
  /* Every thread started from here on inherits the mask; only sigwait below takes them. */
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  try {
    uint64_t diskSize = kDefaultDiskSize;
    for (int i = 1; i < argc; i++) {
      std::string argument = argv[i];
      if (argument == "--disk-size" && i + 1 < argc) {
        diskSize = ParseSize(argv[++i]);
      } else {
        throw std::invalid_argument("unknown argument: " + argument);
      }
    }
    TempDir datastore;
    Testbed::MgmtServer server;
    server.Start();
    Testbed::HypervisorHost host(&server, datastore.Path());
    host.Start();
    std::cout << "port=" << server.GetPort() << "\n"
              << "thumbprint=" << server.GetThumbprint() << "\n"
              << "host-port=" << host.GetDaemonPort() << "\n"
              << "host-thumbprint=" << host.GetThumbprint() << "\n";
    uint32_t seed = 1;
    std::vector<Testbed::SanDatastoreDisk> sanDisks;
    for (const Testbed::VmDisk &disk : server.GetVmDisks(kBackupVm)) {
      Testbed::SanDatastoreDisk &san = sanDisks.emplace_back();
      san.datastorePath = disk.descriptor;
      std::cout << "disk=" << disk.descriptor
                << "|sha256=" << host.CreateVmDisk(disk, diskSize, seed++, &san.content) << "\n";
    }
    // The LUNs live in the stand-ins' state, where the client's device table is read.
    if (!StandIn_StateDir().empty()) {
      Testbed::SanDatastore_Place(server, StandIn_StateDir() + "/san", sanDisks);
    }
    std::cout << "ready" << std::endl;
    std::thread([] {
      char buffer[256];
      while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      kill(getpid(), SIGTERM);
    }).detach();
    int signal = 0;
    sigwait(&stopSignals, &signal);
    host.Stop();
    server.Stop();
  } catch (const std::exception &error) {
    std::cerr << "kestorTestbed: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}

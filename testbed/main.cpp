/*
 * kestorTestbed: the simulated management server and hypervisor host as a process of their own,
 * for jobs that run the system against them from outside. The server serves the built-in fixture
 * on 127.0.0.1; the host serves a temporary datastore directory (removed at exit) that holds the
 * disks of the fixture's machine vm-101 as the fixture lays them out (a thin disk of two sparse
 * extents, a "monolithicFlat" one), with the server's NFC tickets pointing at it. With a
 * STANDIN_STATE_DIR, the disks' content moves onto two thin LUN images there (the device table
 * of the state directory names them), where the server's disk manager maps them for SAN access
 * and from where the host serves them: one copy for both roads. This host also becomes the guest
 * of the fixture's proxy vm-300 (its BIOS UUID), whose hot-added disks appear in that device
 * table backed by raw files of their content. It prints "port=<n>" and "thumbprint=<t>" (the
 * server), "host-port=<n>" and "host-thumbprint=<t>" (the host's daemon), one
 * "disk=<datastore path>|sha256=<hex>" line per disk (the checksum of the
 * content the testbed generated), one "image=<path>|sha256=<hex>" line per disk image of another
 * format that it writes beside the datastore (a dynamic VHD, a VHDX whose block table is only in
 * its log, so that an open must replay it, and the child snapshot of a Parallels bundle of two
 * storages) and "ready", then runs until SIGTERM or SIGINT arrives or its standard input closes,
 * so a parent that dies takes it along. A line "report" on its standard input makes it print,
 * for each disk, "descriptor=<datastore path>|unchanged" or "|changed" (its descriptor, in the
 * datastore and as the server serves it under "/folder/", against the text it had at "ready"),
 * "proxy-disks-left=<n>" (the disks the proxy has beyond its own at "ready") and "reported".
 *
 * Options: --disk-size BYTES, the size of each disk (8 MiB unless given); --fault-control, each
 * line of standard input is a fault command (testbed/faultControl.h), answered on standard
 * error by "fault <kind>: applied" or "fault <kind>: <why not>".
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testbed/faultControl.h"
#include "testbed/hypervisorHost.h"
#include "testbed/mgmtProxy.h"
#include "testbed/mgmtServer.h"
#include "testbed/nfcService.h"
#include "testbed/parallelsWriter.h"
#include "testbed/sanDatastore.h"
#include "testbed/vhdWriter.h"
#include "testbed/vhdxWriter.h"
#include "win32/standinState.h"
#include "win32/winCrtPoison.h"

namespace {

constexpr uint64_t kDefaultDiskSize = 8u << 20;
constexpr const char *kBackupVm = "vm-101";
constexpr const char *kProxyVm = "vm-300";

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

/* An image's content: a byte pattern of the seed, with every third MiB left zero so that images
 * leave blocks out. */
std::string ImageContent(uint64_t size, uint32_t seed) {
  std::string content(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (uint64_t i = 0; i < size; i++) {
    state = state * 1103515245u + 12345u;
    if ((i >> 20) % 3 != 1) {
      content[i] = static_cast<char>(state >> 24);
    }
  }
  return content;
}

/* Writes the images of other formats into `dir` and prints their lines. */
void WriteImages(const std::string &dir, uint64_t size) {
  Testbed::VhdImageSpec vhd;
  vhd.content = ImageContent((size + 511) / 512 * 512, 101);
  std::string vhdPath = dir + "/dynamic.vhd";
  Testbed::VhdxImageSpec vhdx;
  vhdx.content = ImageContent((size + 511) / 512 * 512, 102);
  vhdx.batInLog = true;
  std::string vhdxPath = dir + "/replayed.vhdx";
  /* Two storages of whole blocks; the child snapshot differs from its parent in every third
   * block. */
  Testbed::ParallelsBundleSpec bundle;
  const uint64_t blockBytes = uint64_t{bundle.blockSectors} * 512;
  const uint64_t blocks = std::max<uint64_t>(2, (size + blockBytes - 1) / blockBytes);
  bundle.storageEnds = {blocks / 2 * bundle.blockSectors, blocks * bundle.blockSectors};
  bundle.snapshots = {ImageContent(blocks * blockBytes, 103),
                      ImageContent(blocks * blockBytes, 103)};
  for (uint64_t b = 0; b < blocks; b += 3) {
    std::fill_n(bundle.snapshots[1].begin() + static_cast<int64_t>(b * blockBytes), blockBytes,
                static_cast<char>(b + 1));
  }
  std::string bundleDir = dir + "/bundle.hdd";
  std::filesystem::create_directory(bundleDir);
  if (!Testbed::VhdWriteImage(vhdPath, vhd) || !Testbed::VhdxWriteImage(vhdxPath, vhdx) ||
      !Testbed::ParallelsWriteBundle(bundleDir, bundle)) {
    throw std::runtime_error("cannot write the disk images");
  }
  std::cout << "image=" << vhdPath << "|sha256=" << Testbed::VhdSha256Hex(vhd.content) << "\n"
            << "image=" << vhdxPath << "|sha256=" << Testbed::VhdSha256Hex(vhdx.content) << "\n"
            << "image=" << bundleDir << "/" << Testbed::ParallelsImageFile(1, 0)
            << "|sha256=" << Testbed::VhdSha256Hex(bundle.snapshots[1]) << "\n";
}

/*
 * Makes this host the guest of the fixture's proxy vm-300 (its BIOS UUID and adapters in the
 * stand-ins' state), where each disk that a reconfiguration attaches shows as a raw file of the
 * disk's content in `dir`.
 */
void PlaceProxyGuest(Testbed::MgmtServer &server, const std::string &dir,
                     const std::vector<Testbed::SanDatastoreDisk> &disks) {
  std::filesystem::create_directories(dir);
  auto files = std::make_shared<std::map<std::string, std::string>>();
  for (size_t i = 0; i < disks.size(); i++) {
    const std::string file = dir + "/disk" + std::to_string(i) + ".img";
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(disks[i].content.data()),
              static_cast<std::streamsize>(disks[i].content.size()));
    if (!out.flush()) {
      throw std::runtime_error("cannot write the proxy's view of a disk: " + file);
    }
    (*files)[disks[i].datastorePath] = file;
  }
  Testbed::ProxyGuest_WriteState(dir + "/system.img");
  Testbed::ProxyGuest guest;
  guest.vmId = kProxyVm;
  guest.hostFileOf = [files](const std::string &datastorePath) {
    auto found = files->find(datastorePath);
    return found != files->end() ? found->second : std::string();
  };
  server.SetProxyGuest(guest);
}

/* A file's content; "" when it cannot be read. */
std::string FileText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

/* The descriptors of the backed-up machine's disks and the proxy's disks as they were at
 * "ready", and the report of what changed since. */
class SourceReport {
 public:
  SourceReport(Testbed::MgmtServer &server, Testbed::HypervisorHost &host)
      : server_(server), host_(host), proxyDisks_(ProxyDisks()) {
    for (const Testbed::VmDisk &disk : server_.GetVmDisks(kBackupVm)) {
      descriptors_.push_back({disk.descriptor, Descriptor(disk.descriptor)});
    }
  }

  void Print() const {
    std::lock_guard<std::mutex> hold(printing_);
    for (const auto &[path, text] : descriptors_) {
      std::cout << "descriptor=" << path << "|"
                << (Descriptor(path) == text ? "unchanged" : "changed") << "\n";
    }
    size_t left = 0;
    for (const std::string &disk : ProxyDisks()) {
      left += std::find(proxyDisks_.begin(), proxyDisks_.end(), disk) == proxyDisks_.end();
    }
    std::cout << "proxy-disks-left=" << left << "\n"
              << "reported" << std::endl;
  }

 private:
  /* The descriptor in the datastore, then as the server serves it. */
  std::string Descriptor(const std::string &datastorePath) const {
    return FileText(host_.GetNfcService().GetDiskFile(datastorePath)) + "\n--\n" +
           server_.GetFile(Testbed::MgmtServer::FolderPath(datastorePath));
  }
  std::vector<std::string> ProxyDisks() const {
    std::vector<std::string> disks;
    for (const Testbed::VmDisk &disk : server_.GetVmDisks(kProxyVm)) {
      disks.push_back(disk.descriptor);
    }
    return disks;
  }

  Testbed::MgmtServer &server_;
  Testbed::HypervisorHost &host_;
  const std::vector<std::string> proxyDisks_;
  std::vector<std::pair<std::string, std::string>> descriptors_;
  mutable std::mutex printing_;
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
    bool faultControl = false;
    for (int i = 1; i < argc; i++) {
      std::string argument = argv[i];
      if (argument == "--disk-size" && i + 1 < argc) {
        diskSize = ParseSize(argv[++i]);
      } else if (argument == "--fault-control") {
        faultControl = true;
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
      Testbed::SanDatastore_Place(server, host, StandIn_StateDir() + "/san", sanDisks);
      PlaceProxyGuest(server, StandIn_StateDir() + "/proxy", sanDisks);
    }
    std::filesystem::create_directory(datastore.Path() + "/images");
    WriteImages(datastore.Path() + "/images", diskSize);
    std::shared_ptr<Testbed::FaultControl> faults;
    if (faultControl) {
      faults = std::make_shared<Testbed::FaultControl>(server, host);
    }
    const SourceReport report(server, host);
    std::cout << "ready" << std::endl;
    // Each line is "report" or, with --fault-control, a fault command; the input's end stops us.
    std::thread input([faults, &report] {
      for (std::string line; std::getline(std::cin, line);) {
        if (line == "report") {
          report.Print();
        } else if (faults != nullptr) {
          std::string why = faults->Apply(line);
          std::cerr << "fault " << line.substr(0, line.find(' ')) << ": "
                    << (why.empty() ? "applied" : why) << std::endl;
        }
      }
      kill(getpid(), SIGTERM);
    });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    /* A command in progress ends, and none follows, before the host and server stop. */
    if (faults != nullptr) {
      faults->Close();
    }
    input.detach();
    host.Stop();
    server.Stop();
  } catch (const std::exception &error) {
    std::cerr << "kestorTestbed: " << error.what() << std::endl;
    return 1;
  }
  return 0;
}

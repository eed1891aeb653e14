/* The simulated hypervisor host; see hypervisorHost.h. */
#include "testbed/hypervisorHost.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "testbed/authDaemon.h"
#include "testbed/hostStream.h"
#include "testbed/loopbackListener.h"
#include "testbed/mgmtServer.h"
#include "testbed/nbdServer.h"
#include "testbed/nfcService.h"
#include "testbed/sanDiskStore.h"
#include "testbed/tlsIdentity.h"
#include "win32/winCrtPoison.h"

namespace Testbed {

namespace {

constexpr int kAcceptSliceMs = 20;
/* Direct sessions served at once; a connection beyond them is closed at once. */
constexpr size_t kMaxDirectSessions = 16;
constexpr size_t kDiskChunk = 1u << 20;
constexpr size_t kPatternSector = 4096;
constexpr uint64_t kSector = 512;
/* The sparse disks' grains (the writer's default of 128 sectors), which of them hold zeros, and
 * how far past half of its content the first extent of a thin disk ends. */
constexpr uint64_t kGrainBytes = 128 * kSector;
constexpr uint64_t kZeroGrainFrom = 2;
constexpr uint64_t kZeroGrainEvery = 5;
constexpr uint64_t kFirstExtentPast = 7;

/* The NFC services of the daemon: the plain and TLS names of every connect kind. */
bool IsNfcService(const std::string &service) {
  auto endsWith = [&service](const std::string &tail) {
    return service.size() >= tail.size() &&
           service.compare(service.size() - tail.size(), tail.size(), tail) == 0;
  };
  return endsWith("nfc") || endsWith("nfcssl");
}

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      throw std::runtime_error("hypervisor host: SHA-256 is not available");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256 &) = delete;
  Sha256 &operator=(const Sha256 &) = delete;

  void Update(const void *data, size_t length) { EVP_DigestUpdate(context_, data, length); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    return Testbed::Hex(digest, length, "");
  }

 private:
  EVP_MD_CTX *context_;
};

/*
 * One 4 KiB sector of a disk's content: zeros, a short pattern repeated, random bytes, or random
 * bytes with zero words between them, so that every compression type finds work and none finds
 * only that.
 */
void FillSector(std::mt19937_64 &random, uint8_t *sector, size_t length) {
  uint64_t choice = random() % 8;
  if (choice < 3) {
    std::fill(sector, sector + length, 0);
  } else if (choice < 5) {
    uint8_t pattern[61];
    size_t period = 1 + random() % sizeof(pattern);
    for (size_t i = 0; i < period; i++) {
      pattern[i] = static_cast<uint8_t>(random());
    }
    for (size_t i = 0; i < length; i++) {
      sector[i] = pattern[i % period];
    }
  } else {
    for (size_t i = 0; i < length; i += 8) {
      uint64_t word = choice == 7 && random() % 2 == 0 ? 0 : random();
      for (size_t j = 0; j < 8 && i + j < length; j++) {
        sector[i + j] = static_cast<uint8_t>(word >> (8 * j));
      }
    }
  }
}

/* A disk's content as a seed fixes it, in pieces of any length. */
class ContentSource {
 public:
  explicit ContentSource(uint32_t seed) : random_(seed) {}
  /* Pattern sectors start at multiples of kPatternSector of the content. */
  void Fill(uint8_t *out, size_t length) {
    for (size_t at = 0; at < length; at += kPatternSector) {
      FillSector(random_, out + at, std::min(kPatternSector, length - at));
    }
  }

 private:
  std::mt19937_64 random_;
};

uint64_t RoundUp(uint64_t value, uint64_t unit) {
  return (value + unit - 1) / unit * unit;
}

/* A content ID for a disk's descriptor that follows from its seed. */
uint32_t DiskCid(uint32_t seed) {
  return 0x5eed0000u ^ seed;
}

std::string DatastoreFile(const NfcService &service, const std::string &datastorePath) {
  std::string file = service.GetDiskFile(datastorePath);
  if (file.empty()) {
    throw std::runtime_error("hypervisor host: not a datastore path: " + datastorePath);
  }
  return file;
}

/* A "monolithicFlat" disk: the flat extent streamed in pieces, then its descriptor. */
std::string WriteFlatDisk(const std::string &descriptor, const std::string &extent, uint64_t size,
                          uint32_t seed, const DiskDatabase &database) {
  size = RoundUp(size, kSector);
  std::string name = ExtentName(descriptor, extent);
  std::filesystem::create_directories(std::filesystem::path(extent).parent_path());
  std::ofstream out(extent, std::ios::binary | std::ios::trunc);
  ContentSource source(seed);
  Sha256 digest;
  std::vector<uint8_t> chunk(kDiskChunk);
  for (uint64_t done = 0; done < size;) {
    size_t length = static_cast<size_t>(std::min<uint64_t>(kDiskChunk, size - done));
    source.Fill(chunk.data(), length);
    out.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(length));
    digest.Update(chunk.data(), length);
    done += length;
  }
  out.flush();
  if (!out) {
    throw std::runtime_error("hypervisor host: cannot write " + extent);
  }
  WriteWholeFile(descriptor,
                 ComposeDescriptor("monolithicFlat", DiskCid(seed), {{size / kSector, "FLAT", name}},
                                   database));
  return digest.Hex();
}

}  // namespace

struct HypervisorHost::State {
  State(MgmtServer *mgmt, std::string dir)
      : server(mgmt),
        datastoreDir(std::move(dir)),
        service(datastoreDir),
        nbd([this](const std::string &path) {
          /* Raw NBD serves the bytes of a flat disk's extent. */
          std::string descriptor = service.GetDiskFile(path);
          return descriptor.empty() ? descriptor : FlatExtentFile(descriptor);
        }) {}

  struct DirectSession {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  MgmtServer *server;
  const std::string datastoreDir;
  TlsIdentity identity;
  AuthDaemon daemon;
  NfcService service;
  NbdServer nbd;
  int listener = -1;
  int32_t directPort = 0;
  std::atomic<bool> stop{false};
  std::thread acceptThread;
  std::list<DirectSession> sessions;
  std::mutex lunLock;  // guards luns
  SanLunFiles luns;

  void AcceptLoop();
  void ReapSessions(bool all);
};

void HypervisorHost::State::ReapSessions(bool all) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    if (all || it->done.load()) {
      it->thread.join();
      it = sessions.erase(it);
    } else {
      ++it;
    }
  }
}

void HypervisorHost::State::AcceptLoop() {
  while (!stop.load()) {
    ReapSessions(false);
    int fd = AcceptWithin(listener, kAcceptSliceMs);
    if (fd < 0) {
      continue;
    }
    if (sessions.size() >= kMaxDirectSessions) {
      ::close(fd);
      continue;
    }
    DirectSession &session = sessions.emplace_back();
    try {
      session.thread = std::thread([this, fd, &session] {
        HostStream stream(fd, &stop);
        NfcServeOptions options;
        options.greeted = false;
        service.Serve(stream, options);
        session.done = true;
      });
    } catch (const std::system_error &) {
      sessions.pop_back();  // no thread to serve it: the connection is refused
      ::close(fd);
    }
  }
  ReapSessions(true);
}

HypervisorHost::HypervisorHost(MgmtServer *server, const std::string &datastoreDir)
    : state_(std::make_unique<State>(server, datastoreDir)) {
  State &state = *state_;
  state.daemon.SetTlsIdentity(&state.identity);
  state.daemon.SetServiceHandler(
      [&state](std::unique_ptr<HostStream> stream, const AuthDaemonHandOver &handOver) {
        if (!IsNfcService(handOver.service)) {
          return;
        }
        NfcServeOptions options;
        options.greeted = true;
        options.thumbprintToken = handOver.thumbprintToken;
        state.service.Serve(*stream, options);
      });
  if (server != nullptr) {
    DiskStoreLookup stores = [&state](const std::string &datastorePath) {
      SanLunFiles luns;
      {
        std::lock_guard<std::mutex> hold(state.lunLock);
        luns = state.luns;
      }
      return SanDiskStore_Open(*state.server, std::move(luns), datastorePath);
    };
    state.service.SetDiskStores(stores);
    state.nbd.SetDiskStores(stores);
    state.daemon.SetSessionIdCheck(
        [server](const std::string &sessionId) { return server->ConsumeNfcTicket(sessionId); });
  }
}

HypervisorHost::~HypervisorHost() {
  Stop();
}

void HypervisorHost::Start(const std::string &address, bool pointTickets) {
  State &state = *state_;
  if (state.acceptThread.joinable()) {
    return;
  }
  std::filesystem::create_directories(state.datastoreDir);
  state.daemon.Start(address);
  state.nbd.Start(address);
  state.listener = ListenOnLoopback(address, "nfc direct endpoint", &state.directPort);
  state.stop = false;
  state.acceptThread = std::thread([&state] { state.AcceptLoop(); });
  if (state.server != nullptr && pointTickets) {
    NfcTicketSettings settings;
    settings.host = address;
    settings.port = state.daemon.GetPort();
    settings.sslThumbprint = state.identity.GetThumbprint();
    settings.service = "nfc";
    state.server->SetNfcTicketSettings(settings);
  }
}

void HypervisorHost::Stop() {
  State &state = *state_;
  /* The sessions first: the daemon joins its service threads, which end with them. */
  state.stop = true;
  state.service.Stop();
  state.daemon.Stop();
  state.nbd.Stop();
  if (state.acceptThread.joinable()) {
    state.acceptThread.join();
  }
  if (state.listener >= 0) {
    ::close(state.listener);
    state.listener = -1;
  }
}

AuthDaemon &HypervisorHost::GetDaemon() {
  return state_->daemon;
}

NfcService &HypervisorHost::GetNfcService() {
  return state_->service;
}

int32_t HypervisorHost::GetDaemonPort() const {
  return state_->daemon.GetPort();
}

NbdServer &HypervisorHost::GetNbdServer() {
  return state_->nbd;
}

int32_t HypervisorHost::GetNbdPort() const {
  return state_->nbd.GetPort();
}

int32_t HypervisorHost::GetDirectPort() const {
  return state_->directPort;
}

const std::string &HypervisorHost::GetThumbprint() const {
  return state_->identity.GetThumbprint();
}

const std::string &HypervisorHost::GetDatastoreDir() const {
  return state_->datastoreDir;
}

void HypervisorHost::ServeDescriptor(const std::string &datastorePath,
                                     const std::string &descriptor) {
  if (state_->server != nullptr) {
    state_->server->ShareDatastoreFile(datastorePath, descriptor);
  }
}

std::string HypervisorHost::CreateDisk(const std::string &datastorePath, uint64_t size,
                                       uint32_t seed, const DiskDatabase &database) {
  std::string descriptor = DatastoreFile(state_->service, datastorePath);
  std::string sha256 = WriteFlatDisk(descriptor, FlatExtentFile(descriptor), size, seed, database);
  ServeDescriptor(datastorePath, descriptor);
  return sha256;
}

std::string HypervisorHost::CreateVmDisk(const VmDisk &disk, uint64_t size, uint32_t seed,
                                         std::vector<uint8_t> *generated) {
  std::string descriptor = DatastoreFile(state_->service, disk.descriptor);
  std::vector<std::string> extents;
  for (const std::string &extent : disk.extents) {
    extents.push_back(DatastoreFile(state_->service, extent));
  }
  DiskDatabase database = {{"adapterType", "lsilogic"}};
  if (!disk.thinProvisioned) {
    if (extents.size() != 1) {
      throw std::runtime_error("hypervisor host: a flat disk needs one extent: " + disk.descriptor);
    }
    std::string sha256 = WriteFlatDisk(descriptor, extents[0], size, seed, database);
    ServeDescriptor(disk.descriptor, descriptor);
    if (generated != nullptr) {
      std::ifstream in(extents[0], std::ios::binary);
      generated->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return sha256;
  }
  if (extents.size() != 2) {
    throw std::runtime_error("hypervisor host: a thin disk needs two extents: " + disk.descriptor);
  }
  std::string content(RoundUp(size, kSector), '\0');
  ContentSource(seed).Fill(reinterpret_cast<uint8_t *>(content.data()), content.size());
  uint64_t sectors = content.size() / kSector;
  std::vector<uint64_t> starts = {0, std::min(sectors - 1, sectors / 2 + kFirstExtentPast)};
  for (size_t i = 0; i < starts.size(); i++) {
    /* Grains of zeros counted from the extent's start, so that they are grains of the extent. */
    uint64_t end = i + 1 < starts.size() ? starts[i + 1] * kSector : content.size();
    for (uint64_t at = starts[i] * kSector + kZeroGrainFrom * kGrainBytes; at < end;
         at += kZeroGrainEvery * kGrainBytes) {
      std::fill_n(content.begin() + static_cast<ptrdiff_t>(at), std::min(kGrainBytes, end - at),
                  '\0');
    }
  }
  database["thinProvisioned"] = "1";
  WriteSplitSparseDisk(descriptor, extents, {starts[1]}, content, DiskCid(seed), database);
  ServeDescriptor(disk.descriptor, descriptor);
  Sha256 digest;
  digest.Update(content.data(), content.size());
  if (generated != nullptr) {
    generated->assign(content.begin(), content.end());
  }
  return digest.Hex();
}

void HypervisorHost::AttachLun(const std::string &lunName, const std::string &imageFile) {
  std::lock_guard<std::mutex> hold(state_->lunLock);
  state_->luns[lunName] = imageFile;
}

std::string HypervisorHost::GetDiskSha256(const std::string &datastorePath) const {
  std::string descriptor = state_->service.GetDiskFile(datastorePath);
  std::string file = descriptor.empty() ? "" : FlatExtentFile(descriptor);
  std::error_code error;
  if (file.empty() || !std::filesystem::is_regular_file(file, error)) {
    return "";
  }
  std::ifstream in(file, std::ios::binary);
  Sha256 digest;
  std::vector<char> chunk(kDiskChunk);
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    digest.Update(chunk.data(), static_cast<size_t>(in.gcount()));
  }
  return digest.Hex();
}

}  // namespace Testbed

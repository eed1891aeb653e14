/*
 * What the loopback benchmarks share: the simulated hypervisor host with one disk in a scratch
 * place in memory when the machine has one, whole sends and receives on the socket stand-in, a
 * connected loopback pair served on a thread, and the peer they measure against: a plain TCP
 * copy of the disk file's bytes in the same requests.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "support/nfcLoopbackPair.h"
#include "kestor/kestor.h"
#include "ssl/sslBinding.h"
#include "testbed/authDaemon.h"
#include "testbed/hypervisorHost.h"
#include "testbed/nfcService.h"
#include "win32/win32Socket.h"

/* The TLS library and the disk library started for a network disk's benchmark, which sets the
 * feature switches itself rather than from a file. */
inline bool BenchStartNetworkDisks() {
  unsetenv("ORBALT_CFG_DIR");
  SSL_InitLibrary(nullptr, nullptr, false);
  return Kestor_InitLibrary();
}

/* Memory-backed when the machine has it, so that no write-back of the fresh disk runs alongside. */
inline std::filesystem::path ScratchRoot() {
  std::error_code error;
  return std::filesystem::is_directory("/dev/shm", error) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
}

/* The simulated host (its daemon, NFC service and raw NBD server) serving disks of one size,
 * which it makes at the start and removes at the end; the benchmark names its directory. */
class BenchHost {
 public:
  BenchHost(const std::string &name, const std::vector<std::string> &diskPaths, uint64_t size,
            const std::string &sessionId)
      : dir_(ScratchRoot() / (name + "." + std::to_string(getpid()))),
        host_(nullptr, (std::filesystem::create_directories(dir_), dir_.string())) {
    for (size_t k = 0; k < diskPaths.size(); k++) {
      host_.CreateDisk(diskPaths[k], size, 23 + static_cast<uint32_t>(k));
    }
    host_.Start("127.0.0.1", false);
    host_.GetDaemon().AddSessionId(sessionId);
    for (const std::string &path : diskPaths) {
      diskFds_.push_back(::open(
          Testbed::FlatExtentFile(host_.GetNfcService().GetDiskFile(path)).c_str(), O_RDONLY));
    }
  }
  BenchHost(const std::string &name, const std::string &diskPath, uint64_t size,
            const std::string &sessionId)
      : BenchHost(name, std::vector<std::string>{diskPath}, size, sessionId) {}
  ~BenchHost() {
    for (int fd : diskFds_) {
      ::close(fd);
    }
    host_.Stop();
    std::filesystem::remove_all(dir_);
  }
  BenchHost(const BenchHost &) = delete;
  BenchHost &operator=(const BenchHost &) = delete;
  /* The flat extent of the k-th disk, open for reading. */
  int DiskFd(size_t k = 0) const { return diskFds_[k]; }
  int32_t DaemonPort() const { return host_.GetDaemonPort(); }
  int32_t NbdPort() const { return host_.GetNbdPort(); }
  const std::string &Thumbprint() const { return host_.GetThumbprint(); }

 private:
  std::filesystem::path dir_;
  Testbed::HypervisorHost host_;
  std::vector<int> diskFds_;
};

inline bool SendAll(SOCKET socket, const void *data, size_t length) {
  const auto *p = static_cast<const char *>(data);
  while (length > 0) {
    int32_t sent = Ws_send(socket, p, static_cast<int32_t>(length), 0);
    if (sent <= 0) {
      return false;
    }
    p += sent;
    length -= static_cast<size_t>(sent);
  }
  return true;
}

inline bool RecvAll(SOCKET socket, void *buffer, size_t length) {
  auto *p = static_cast<char *>(buffer);
  while (length > 0) {
    int32_t got = Ws_recv(socket, p, static_cast<int32_t>(length), 0);
    if (got <= 0) {
      return false;
    }
    p += got;
    length -= static_cast<size_t>(got);
  }
  return true;
}

/* A connected loopback pair: the client's SOCKET and the server's, served on a thread. */
class Connection {
 public:
  explicit Connection(std::function<void(SOCKET)> serve) {
    WSADATA data;
    WSAStartup(0x0202, &data);
    if (!NfcLoopbackPair(&client_, &server_)) {
      std::fprintf(stderr, "no loopback connection\n");
      std::exit(1);
    }
    uint32_t on = 1;
    Ws_setsockopt(server_, WS_IPPROTO_TCP, WS_TCP_NODELAY, reinterpret_cast<const char *>(&on),
                  sizeof on);
    thread_ = std::thread([this, serve] { serve(server_); });
  }
  ~Connection() {
    thread_.join();
    Ws_closesocket(server_);
    WSACleanup();
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  /* The client's end; its owner closes it. */
  SOCKET Client() const { return client_; }

 private:
  SOCKET client_ = INVALID_SOCKET;
  SOCKET server_ = INVALID_SOCKET;
  std::thread thread_;
};

/* The peer: the first `size` bytes of the file sent over a fresh loopback connection in
 * requests of `request` bytes (a divisor of `size`) and received whole. */
inline bool PlainTcpCopyOnce(int fileFd, uint64_t size, uint32_t request) {
  std::vector<uint8_t> buffer(request);
  Connection connection([fileFd, size, request](SOCKET server) {
    std::vector<uint8_t> data(request);
    for (uint64_t offset = 0; offset < size; offset += request) {
      if (pread(fileFd, data.data(), request, static_cast<off_t>(offset)) !=
              static_cast<ssize_t>(request) ||
          !SendAll(server, data.data(), request)) {
        return;
      }
    }
  });
  bool ok = true;
  for (uint64_t offset = 0; ok && offset < size; offset += request) {
    ok = RecvAll(connection.Client(), buffer.data(), request);
    benchmark::DoNotOptimize(buffer.data());
  }
  Ws_closesocket(connection.Client());
  return ok;
}

inline void PlainTcpCopy(benchmark::State &state, int fileFd, uint64_t size, uint32_t request) {
  for (auto _ : state) {
    if (!PlainTcpCopyOnce(fileFd, size, request)) {
      state.SkipWithError("plain copy failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

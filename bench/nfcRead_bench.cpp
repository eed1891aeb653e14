/*
 * Reading a 1 GiB disk over loopback through the NFC client's file-server operations, in 1 MiB
 * requests, uncompressed (plain and extended I/O) and in each compression type, against a plain
 * TCP copy of the same bytes from the same file in the same run. The server is the simulated
 * host's NFC service, reached through its authentication daemon (a plain service after a TLS
 * dialogue); it compresses each reply as a host does, so the compressed figures include the
 * server's compression.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcLoopbackPair.h"
#include "nfclib/nfcSession.h"
#include "pairReporter.h"
#include "ssl/sslBinding.h"
#include "ssl/sslVerify.h"
#include "testbed/authDaemon.h"
#include "testbed/hypervisorHost.h"
#include "testbed/nfcService.h"
#include "win32/win32Socket.h"

namespace {

constexpr uint64_t kDiskSize = uint64_t{1} << 30;
constexpr uint32_t kRequestSize = 1 << 20;
constexpr size_t kMessageSize = 264;

constexpr char kDiskPath[] = "[ds1] bench/disk.sprx";
constexpr char kSessionId[] = "bench-session-1";

/* Memory-backed when the machine has it, so that no write-back of the fresh disk runs alongside. */
std::filesystem::path ScratchRoot() {
  std::error_code error;
  return std::filesystem::is_directory("/dev/shm", error) ? std::filesystem::path("/dev/shm")
                                                          : std::filesystem::temp_directory_path();
}

/* The simulated host with its 1 GiB disk, made once per run. */
class Host {
 public:
  Host()
      : dir_(ScratchRoot() / ("nfcRead_bench." + std::to_string(getpid()))),
        host_(nullptr, (std::filesystem::create_directories(dir_), dir_.string())) {
    host_.CreateDisk(kDiskPath, kDiskSize, 23);
    host_.Start("127.0.0.1", false);
    host_.GetDaemon().AddSessionId(kSessionId);
    diskFd_ = ::open(host_.GetNfcService().GetDiskFile(kDiskPath).c_str(), O_RDONLY);
  }
  ~Host() {
    ::close(diskFd_);
    host_.Stop();
    std::filesystem::remove_all(dir_);
  }
  int DiskFd() const { return diskFd_; }
  int32_t DaemonPort() const { return host_.GetDaemonPort(); }
  const std::string &Thumbprint() const { return host_.GetThumbprint(); }

 private:
  std::filesystem::path dir_;
  Testbed::HypervisorHost host_;
  int diskFd_ = -1;
};

Host &TheHost() {
  static Host host;
  return host;
}

bool SendAll(SOCKET socket, const void *data, size_t length) {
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

bool RecvAll(SOCKET socket, void *buffer, size_t length) {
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
  /* The client's end; its owner closes it. */
  SOCKET Client() const { return client_; }

 private:
  SOCKET client_ = INVALID_SOCKET;
  SOCKET server_ = INVALID_SOCKET;
  std::thread thread_;
};

void BM_PlainTcpCopy(benchmark::State &state) {
  int diskFd = TheHost().DiskFd();
  std::vector<uint8_t> buffer(kRequestSize);
  for (auto _ : state) {
    Connection connection([diskFd](SOCKET server) {
      std::vector<uint8_t> data(kRequestSize);
      for (uint64_t offset = 0; offset < kDiskSize; offset += kRequestSize) {
        if (pread(diskFd, data.data(), kRequestSize, static_cast<off_t>(offset)) !=
                static_cast<ssize_t>(kRequestSize) ||
            !SendAll(server, data.data(), kRequestSize)) {
          return;
        }
      }
    });
    for (uint64_t offset = 0; offset < kDiskSize; offset += kRequestSize) {
      if (!RecvAll(connection.Client(), buffer.data(), kRequestSize)) {
        state.SkipWithError("plain copy failed");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
    Ws_closesocket(connection.Client());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

/* Reads the whole disk through the client, one request at a time, on a session of the host. */
void ReadDisk(benchmark::State &state,
              const std::function<NfcErr(NfcSession *, uint64_t, uint8_t *)> &read) {
  Host &host = TheHost();
  std::vector<uint8_t> buffer(kRequestSize);
  for (auto _ : state) {
    SSLVerifyParam verify = {};
    std::snprintf(verify.hostName, sizeof verify.hostName, "127.0.0.1");
    std::snprintf(verify.expectedThumbprint, sizeof verify.expectedThumbprint, "%s",
                  host.Thumbprint().c_str());
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    char *errorText = nullptr;
    NfcDiskGeometry geometry;
    uint32_t detail;
    if (!Nfc_BindAndEstablishAuthdCnx2("127.0.0.1", &verify, nullptr, kSessionId, true,
                                       static_cast<uint32_t>(host.DaemonPort()), false, &session,
                                       &connection, nullptr, &errorText, 10000) ||
        NfcFssrvr_OpenDisk(session, kDiskPath, 0, &geometry, &detail) != NFC_SUCCESS ||
        geometry.capacity != kDiskSize) {
      state.SkipWithError("no session or disk");
      free(errorText);
      Nfc_CloseAuthdConnection(session, connection);
      break;
    }
    for (uint64_t offset = 0; offset < kDiskSize; offset += kRequestSize) {
      if (read(session, offset, buffer.data()) != NFC_SUCCESS) {
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
    NfcFssrvr_Close(session, &detail);
    Nfc_CloseAuthdConnection(session, connection);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

void BM_NfcReadIO(benchmark::State &state) {
  ReadDisk(state, [](NfcSession *session, uint64_t offset, uint8_t *buffer) {
    uint32_t detail;
    return NfcFssrvr_IO(session, false, offset, kRequestSize, buffer, &detail);
  });
}

void BM_NfcReadIOEx(benchmark::State &state) {
  uint32_t type = static_cast<uint32_t>(state.range(0));
  ReadDisk(state, [type](NfcSession *session, uint64_t offset, uint8_t *buffer) {
    uint32_t detail;
    NfcCompressionInfo info{};
    return NfcFssrvr_IOEx(session, false, 0, type, offset, kRequestSize, buffer, &info, &detail);
  });
}

BENCHMARK(BM_PlainTcpCopy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfcReadIO)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfcReadIOEx)
    ->ArgName("type")
    ->Arg(NFC_COMPRESSION_NONE)
    ->Arg(NFC_COMPRESSION_ZLIB)
    ->Arg(NFC_COMPRESSION_FASTLZ)
    ->Arg(NFC_COMPRESSION_SKIPZ)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  WSADATA data;
  WSAStartup(0x0202, &data);
  SSL_InitLibrary(nullptr, nullptr, false);
  TheHost();  // made before any timing
  // Milliseconds per GiB read; each iteration reads the whole disk.
  PairReporter reporter(
      {{"BM_NfcReadIO/iterations:3/real_time", "BM_PlainTcpCopy/iterations:3/real_time"},
       {"BM_NfcReadIOEx/type:0/iterations:3/real_time", "BM_PlainTcpCopy/iterations:3/real_time"},
       {"BM_NfcReadIOEx/type:1/iterations:3/real_time", "BM_PlainTcpCopy/iterations:3/real_time"},
       {"BM_NfcReadIOEx/type:2/iterations:3/real_time", "BM_PlainTcpCopy/iterations:3/real_time"},
       {"BM_NfcReadIOEx/type:3/iterations:3/real_time", "BM_PlainTcpCopy/iterations:3/real_time"}},
      1e3, "ms/GiB");
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}

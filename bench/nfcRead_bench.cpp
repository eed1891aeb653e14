/*
 * Reading a 1 GiB disk over loopback through the NFC client's file-server operations, in 1 MiB
 * requests, uncompressed (plain and extended I/O) and in each compression type, against a plain
 * TCP copy of the same bytes from the same file in the same run. The server is the simulated
 * host's NFC service, reached through its authentication daemon (a plain service after a TLS
 * dialogue); it compresses each reply as a host does, so the compressed figures include the
 * server's compression. The "Bare" runs put a minimal responder in the host's place (the same
 * file, no allocation per request), so that they show what the client itself costs.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "benchFiles.h"
#include "loopbackBench.h"
#include "nfclib/nfcCompress.h"
#include "nfclib/nfcFssrvr.h"
#include "nfclib/nfcSession.h"
#include "pairReporter.h"
#include "ssl/sslBinding.h"
#include "ssl/sslVerify.h"
#include "win32/win32Socket.h"

namespace {

const uint64_t kDiskSize = BenchDiskSize();
constexpr uint32_t kRequestSize = 1 << 20;
constexpr size_t kMessageSize = 264;

constexpr char kDiskPath[] = "[ds1] bench/disk.sprx";
constexpr char kSessionId[] = "bench-session-1";

/* The simulated host with its 1 GiB disk, made once per run. */
BenchHost &TheHost() {
  static BenchHost host("nfcRead_bench", kDiskPath, kDiskSize, kSessionId);
  return host;
}

uint64_t GetLE(const uint8_t *bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; i++) {
    value |= static_cast<uint64_t>(bytes[offset + i]) << (8 * i);
  }
  return value;
}

void PutLE(uint8_t *bytes, size_t offset, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; i++) {
    bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

/*
 * The minimal responder: answers reads (types 23 and 46) from the disk file, an extended read's
 * data compressed in the asked type when that makes it shorter, until any other message.
 */
void Respond(SOCKET socket, int diskFd) {
  std::vector<uint8_t> data(kRequestSize);
  bool overflow;
  std::vector<uint8_t> packed(
      NfcFssrvrCompressOutputMaxSize(NFC_COMPRESSION_ZLIB, kRequestSize, &overflow));
  uint8_t request[kMessageSize];
  while (RecvAll(socket, request, sizeof request)) {
    uint32_t type = static_cast<uint32_t>(GetLE(request, 0, 4));
    bool extended = type == 46;
    if ((type != 23 && !extended) || request[4] != 0) {
      return;
    }
    uint64_t offset = GetLE(request, extended ? 12 : 8, 8);
    uint32_t length = static_cast<uint32_t>(GetLE(request, extended ? 20 : 16, 4));
    uint32_t compression = extended ? static_cast<uint32_t>(GetLE(request, 8, 4)) : 0;
    if (length > data.size() || pread(diskFd, data.data(), length, static_cast<off_t>(offset)) !=
                                    static_cast<ssize_t>(length)) {
      return;
    }
    const uint8_t *payload = data.data();
    uint32_t payloadSize = length;
    uint32_t packedSize = 0;
    if (compression != 0 &&
        NfcFssrvrCompress(compression, data.data(), length, packed.data(),
                          static_cast<uint32_t>(packed.size()), &packedSize) &&
        packedSize < length) {
      payload = packed.data();
      payloadSize = packedSize;
    } else {
      compression = 0;
    }
    uint8_t reply[kMessageSize + 24] = {};
    PutLE(reply, 0, type, 4);
    size_t replySize = kMessageSize;
    if (extended) {
      PutLE(reply, kMessageSize + 4, compression, 4);
      PutLE(reply, kMessageSize + 16, payloadSize, 4);
      replySize += 24;
    }
    if (!SendAll(socket, reply, replySize) || !SendAll(socket, payload, payloadSize)) {
      return;
    }
  }
}

void BM_PlainTcpCopy(benchmark::State &state) {
  PlainTcpCopy(state, TheHost().DiskFd(), kDiskSize, kRequestSize);
}

/* A session on the host through its daemon, with the disk open; NULL on failure. */
NfcSession *OpenOnHost(CnxConnection **connection) {
  BenchHost &host = TheHost();
  SSLVerifyParam verify = {};
  std::snprintf(verify.hostName, sizeof verify.hostName, "127.0.0.1");
  std::snprintf(verify.expectedThumbprint, sizeof verify.expectedThumbprint, "%s",
                host.Thumbprint().c_str());
  NfcSession *session = nullptr;
  char *errorText = nullptr;
  NfcDiskGeometry geometry;
  uint32_t detail;
  bool bound = Nfc_BindAndEstablishAuthdCnx2("127.0.0.1", &verify, nullptr, kSessionId, true,
                                             static_cast<uint32_t>(host.DaemonPort()), false,
                                             &session, connection, nullptr, &errorText, 10000);
  free(errorText);
  if (bound && NfcFssrvr_OpenDisk(session, kDiskPath, 0, &geometry, &detail) == NFC_SUCCESS &&
      geometry.capacity == kDiskSize) {
    return session;
  }
  Nfc_CloseAuthdConnection(session, *connection);
  *connection = nullptr;
  return nullptr;
}

/*
 * Reads the whole disk through the client, one request at a time, from the host or (bare) from
 * the minimal responder.
 */
void ReadDisk(benchmark::State &state, bool bare,
              const std::function<NfcErr(NfcSession *, uint64_t, uint8_t *)> &read) {
  int diskFd = TheHost().DiskFd();
  std::vector<uint8_t> buffer(kRequestSize);
  for (auto _ : state) {
    std::unique_ptr<Connection> responder;
    NfcSession *session = nullptr;
    CnxConnection *connection = nullptr;
    if (bare) {
      responder = std::make_unique<Connection>([diskFd](SOCKET s) { Respond(s, diskFd); });
      NfcNet_SessionFromFd(&session, false, false, responder->Client(), nullptr);
    } else {
      session = OpenOnHost(&connection);
    }
    if (session == nullptr) {
      state.SkipWithError("no session");
      break;
    }
    for (uint64_t offset = 0; offset < kDiskSize; offset += kRequestSize) {
      if (read(session, offset, buffer.data()) != NFC_SUCCESS) {
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(buffer.data());
    }
    if (bare) {
      NfcSessionClose(session);  // its session end stops the responder
    } else {
      uint32_t detail;
      NfcFssrvr_Close(session, &detail);
      Nfc_CloseAuthdConnection(session, connection);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDiskSize));
}

NfcErr ReadIO(NfcSession *session, uint64_t offset, uint8_t *buffer) {
  uint32_t detail;
  return NfcFssrvr_IO(session, false, offset, kRequestSize, buffer, &detail);
}

std::function<NfcErr(NfcSession *, uint64_t, uint8_t *)> ReadIOEx(uint32_t type) {
  return [type](NfcSession *session, uint64_t offset, uint8_t *buffer) {
    uint32_t detail;
    NfcCompressionInfo info{};
    return NfcFssrvr_IOEx(session, false, 0, type, offset, kRequestSize, buffer, &info, &detail);
  };
}

void BM_NfcReadIO(benchmark::State &state) {
  ReadDisk(state, false, ReadIO);
}
void BM_NfcReadIOEx(benchmark::State &state) {
  ReadDisk(state, false, ReadIOEx(static_cast<uint32_t>(state.range(0))));
}
void BM_NfcReadIOBare(benchmark::State &state) {
  ReadDisk(state, true, ReadIO);
}
void BM_NfcReadIOExBare(benchmark::State &state) {
  ReadDisk(state, true, ReadIOEx(static_cast<uint32_t>(state.range(0))));
}

void EveryType(benchmark::internal::Benchmark *benchmark) {
  benchmark->ArgName("type")
      ->Arg(NFC_COMPRESSION_NONE)
      ->Arg(NFC_COMPRESSION_ZLIB)
      ->Arg(NFC_COMPRESSION_FASTLZ)
      ->Arg(NFC_COMPRESSION_SKIPZ);
}

BENCHMARK(BM_PlainTcpCopy)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfcReadIO)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfcReadIOEx)
    ->Apply(EveryType)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfcReadIOBare)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NfcReadIOExBare)
    ->Apply(EveryType)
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
  const char *plain = "BM_PlainTcpCopy/iterations:3/real_time";
  std::vector<std::string> names = {"BM_NfcReadIO/iterations:3/real_time",
                                    "BM_NfcReadIOBare/iterations:3/real_time"};
  for (const char *variant : {"BM_NfcReadIOEx", "BM_NfcReadIOExBare"}) {
    for (int type = 0; type <= 3; type++) {
      names.push_back(std::string(variant) + "/type:" + std::to_string(type) +
                      "/iterations:3/real_time");
    }
  }
  std::vector<PairReporter::Pair> pairs;
  for (const std::string &name : names) {
    pairs.push_back({name.c_str(), plain});
  }
  PairReporter reporter(pairs, 1e3 * BenchPerGiB(), "ms/GiB");
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}

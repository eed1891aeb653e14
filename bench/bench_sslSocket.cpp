// Bulk TLS over loopback, 16 KiB per call: SSLSocket against OpenSSL's own SSL_read/SSL_write on
// the same cipher. A peer thread, written on OpenSSL, drains what the client writes or sends
// without pause what the client reads.
#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ssl/ssl.h"
#include "ssl/sslSocket.h"
#include "support/tlsPeer.h"
#include "win32/win32Socket.h"

namespace {

// 16 << 10 is 16384 bytes, the most plaintext one TLS record can carry, so a full-sized call fits
// in a single record.
constexpr int kChunk = 16 << 10;

// Named from the client's side: for kClientWrites the peer thread reads, and for kClientReads it
// writes.
enum class Direction { kClientWrites, kClientReads };

// Built on first use and shared by every Peer. It is never deleted, so no destructor runs for it
// at exit.
const TlsIdentity &Identity() {
  static TlsIdentity *identity = new TlsIdentity("localhost");
  return *identity;
}

/* The peer thread and its listener; serves one connection in the given direction. */
class Peer {
 public:
  explicit Peer(Direction direction) : ctx_(TlsPeer_NewServerContext(Identity())) {
    // Started in the constructor body, when ctx_ and listener_ are already built, because the
    // thread uses both at once.
    thread_ = std::thread([this, direction] {
      int fd = listener_.Accept();
      SSL *ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      std::vector<char> buffer(kChunk, 'p');
      if (SSL_accept(ssl) == 1) {
        // Runs until a call returns zero or less, which is what happens once the client has closed
        // its end; there is no other stop signal.
        while ((direction == Direction::kClientWrites
                    ? SSL_read(ssl, buffer.data(), kChunk)
                    : SSL_write(ssl, buffer.data(), kChunk)) > 0) {
        }
      }
      SSL_free(ssl);
      close(fd);
      ERR_clear_error();
    });
  }
  // The join waits for the serving loop to end, so the client's connection must be closed before a
  // Peer goes out of scope. The context is freed only after the thread has finished with it.
  ~Peer() {
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  // Both connect helpers store this in sin_port unconverted, so it has to be in network byte
  // order.
  uint16_t Port() const { return listener_.Port(); }

 private:
  SSL_CTX *ctx_;
  TlsPeerListener listener_;
  std::thread thread_;
};

int HostConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = port;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 ? fd : -1;
}

SOCKET WsConnect(uint16_t port) {
  SOCKET s = Ws_socket(WS_AF_INET, WS_SOCK_STREAM, WS_IPPROTO_TCP);
  WsSockAddrIn address = {};
  address.sin_family = WS_AF_INET;
  address.sin_port = port;
  // With the zeroed initialiser, setting bytes 0 and 3 gives 127.0.0.1.
  address.sin_addr[0] = 127;
  address.sin_addr[3] = 1;
  return Ws_connect(s, reinterpret_cast<WsSockAddr *>(&address), sizeof address) == 0
             ? s
             : INVALID_SOCKET;
}

// The cipher SSLSocket negotiated, so that the peer loop is held to the same one.
std::string negotiatedCipher;

// The benchmark library may call this several times while it settles the iteration count. Each
// call makes its own peer, connection and handshake, all outside the timed loop.
void SSLSocketBulk(benchmark::State &state, Direction direction) {
  Peer peer(direction);
  SSLSocket *sslSock = SSLSocket_New(WsConnect(peer.Port()), true);
  if (!SSL_Connect(sslSock)) {
    state.SkipWithError("handshake failed");
    SSLSocket_Close(sslSock);
    return;
  }
  negotiatedCipher = SSL_CIPHER_get_name(SSL_get_current_cipher(sslSock->ssl));
  std::vector<char> buffer(kChunk, 'c');
  int64_t bytes = 0;
  for (auto _ : state) {
    int32_t n = direction == Direction::kClientWrites
                    ? SSLSocket_Write(sslSock, buffer.data(), kChunk)
                    : SSLSocket_Read(sslSock, buffer.data(), kChunk);
    if (n <= 0) {
      state.SkipWithError("transfer failed");
      break;
    }
    // Adds what the call really moved, so a short transfer does not inflate the rate.
    bytes += n;
  }
  state.SetBytesProcessed(bytes);
  state.SetLabel(negotiatedCipher);
  // Must come before the function returns: peer was declared first and is destroyed last, and its
  // join needs this connection gone.
  SSLSocket_Close(sslSock);
}

void OpenSSLBulk(benchmark::State &state, Direction direction) {
  Peer peer(direction);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  // SSL_CTX_set_cipher_list governs only TLS 1.2 and below, so without this cap a TLS 1.3
  // handshake would ignore the cipher chosen on the next line.
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx, negotiatedCipher.c_str());
  int fd = HostConnect(peer.Port());
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) {
    state.SkipWithError("handshake failed");
  } else {
    std::vector<char> buffer(kChunk, 'c');
    int64_t bytes = 0;
    for (auto _ : state) {
      int n = direction == Direction::kClientWrites ? SSL_write(ssl, buffer.data(), kChunk)
                                                    : SSL_read(ssl, buffer.data(), kChunk);
      if (n <= 0) {
        state.SkipWithError("transfer failed");
        break;
      }
      bytes += n;
    }
    state.SetBytesProcessed(bytes);
    state.SetLabel(SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
  }
  SSL_free(ssl);
  close(fd);
  SSL_CTX_free(ctx);
}

void BM_SSLSocketWrite(benchmark::State &state) {
  SSLSocketBulk(state, Direction::kClientWrites);
}
void BM_OpenSSLWrite(benchmark::State &state) {
  OpenSSLBulk(state, Direction::kClientWrites);
}
void BM_SSLSocketRead(benchmark::State &state) {
  SSLSocketBulk(state, Direction::kClientReads);
}
void BM_OpenSSLRead(benchmark::State &state) {
  OpenSSLBulk(state, Direction::kClientReads);
}

// Registration order matters: each SSLSocket run records the cipher that the OpenSSL run after it
// reads. Real time is used because the client also waits on the peer thread, which its own CPU
// time would miss.
BENCHMARK(BM_SSLSocketWrite)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OpenSSLWrite)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SSLSocketRead)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OpenSSLRead)->MinTime(2.0)->UseRealTime();

/* Prints each direction's throughput ratio after the usual table. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      // With repetitions, the mean arrives after the single runs and overwrites their rate;
      // median, deviation and other aggregates are skipped.
      if (!run.aggregate_name.empty() && run.aggregate_name != "mean") {
        continue;
      }
      std::string name = run.benchmark_name();
      bool write = name.find("Write") != std::string::npos;
      bool ours = name.find("SSLSocket") != std::string::npos;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) {
        // First index is direction, second is side: BM_OpenSSLRead lands in rates_[1][1],
        // BM_SSLSocketWrite in rates_[0][0].
        rates_[write ? 0 : 1][ours ? 0 : 1] = it->second.value;
      }
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const char *names[2] = {"write", "read"};
    for (int d = 0; d < 2; d++) {
      // A side that was filtered out or gave no rate stays 0, so its direction prints nothing and
      // the division is never by zero.
      if (rates_[d][0] > 0 && rates_[d][1] > 0) {
        std::printf("%s: SSLSocket %.1f MB/s, OpenSSL %.1f MB/s, ratio %.3f\n", names[d],
                    rates_[d][0] / 1e6, rates_[d][1] / 1e6, rates_[d][0] / rates_[d][1]);
      }
    }
  }

 private:
  double rates_[2][2] = {};
};

}  // namespace

int main(int argc, char **argv) {
  // The stand-ins' state (the common application-data folder among it) in a directory of its own.
  char stateDir[] = "/tmp/kestor-bench-XXXXXX";
  if (mkdtemp(stateDir) == nullptr) {
    return 1;
  }
  // Set before the socket and SSL start-up calls, so that state they create can go to the
  // directory removed at the end.
  setenv("STANDIN_STATE_DIR", stateDir, 1);
  WSADATA data;
  WSAStartup(0x0202, &data);
  SSL_InitLibrary(nullptr, nullptr, false);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(stateDir);
  return 0;
}

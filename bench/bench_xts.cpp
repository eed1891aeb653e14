/*
 * XTS-AES-256 sector encryption of 64 MiB in 512-byte sectors through the data key (one call per
 * sector, and one call for the whole run) against its peer, OpenSSL's own EVP loop over the same
 * sectors with one keyed context and the tweak set per sector. After the runs it prints the
 * figures and the ratio of each data-key way to the peer.
 */
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "crypto/cryptoDataKey.h"

namespace {

constexpr size_t kTotal = 64 << 20;
constexpr size_t kSector = CRYPTO_DATAKEY_SECTOR_SIZE;
constexpr size_t kSectors = kTotal / kSector;

std::vector<uint8_t> &Data() {
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kTotal);
    uint32_t x = 1;
    for (uint8_t &byte : bytes) {
      x = x * 1664525 + 1013904223;
      byte = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
  }();
  return data;
}

const uint8_t *KeyBytes() {
  static uint8_t key[64];
  for (int i = 0; i < 64; i++) {
    key[i] = static_cast<uint8_t>(i * 37 + 11);
  }
  return key;
}

CryptoDataKey *MakeDataKey() {
  const CryptoCipher *cipher;
  CryptoKey *key;
  uint8_t iv[16] = {};
  if (CryptoCipher_FromString("XTS-AES-256", &cipher) != CRYPTO_ERROR_SUCCESS ||
      CryptoKey_Create(cipher, KeyBytes(), 64, &key) != CRYPTO_ERROR_SUCCESS) {
    return nullptr;
  }
  CryptoDataKey *dataKey = CryptoDataKey_Create(key, iv, sizeof iv);
  CryptoKey_Free(key);
  return dataKey;
}

void BM_DataKeySector(benchmark::State &state) {
  CryptoDataKey *dataKey = MakeDataKey();
  if (dataKey == nullptr) {
    state.SkipWithError("no data key");
    return;
  }
  std::vector<uint8_t> &data = Data();
  std::vector<uint8_t> out(kTotal);
  for (auto _ : state) {
    for (size_t s = 0; s < kSectors; s++) {
      CryptoDataKey_CryptSector(true, dataKey, s, &data[s * kSector], &out[s * kSector]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
  CryptoDataKey_Release(dataKey);
}
BENCHMARK(BM_DataKeySector)->Unit(benchmark::kMillisecond);

void BM_DataKeyRun(benchmark::State &state) {
  CryptoDataKey *dataKey = MakeDataKey();
  if (dataKey == nullptr) {
    state.SkipWithError("no data key");
    return;
  }
  std::vector<uint8_t> &data = Data();
  std::vector<uint8_t> out(kTotal);
  for (auto _ : state) {
    CryptoDataKey_CryptSectors(true, dataKey, 0, kSectors, data.data(), out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
  CryptoDataKey_Release(dataKey);
}
BENCHMARK(BM_DataKeyRun)->Unit(benchmark::kMillisecond);

void BM_OpenSslEvpLoop(benchmark::State &state) {
  std::vector<uint8_t> &data = Data();
  std::vector<uint8_t> out(kTotal);
  EVP_CIPHER_CTX *context = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(context, EVP_aes_256_xts(), nullptr, KeyBytes(), nullptr);
  for (auto _ : state) {
    for (size_t s = 0; s < kSectors; s++) {
      uint8_t tweak[16] = {};
      for (int i = 0; i < 8; i++) {
        tweak[i] = static_cast<uint8_t>(static_cast<uint64_t>(s) >> (8 * i));
      }
      int written;
      EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, tweak);
      EVP_EncryptUpdate(context, &out[s * kSector], &written, &data[s * kSector], kSector);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kTotal);
  EVP_CIPHER_CTX_free(context);
}
BENCHMARK(BM_OpenSslEvpLoop)->Unit(benchmark::kMillisecond);

/* Keeps each run's throughput so that the data-key ways can be set beside the peer. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (run.run_type == Run::RT_Iteration && !run.error_occurred && rate != run.counters.end()) {
        rates_[run.run_name.function_name] = rate->second.value;
      }
    }
  }

  void PrintSummary() const {
    auto peer = rates_.find("BM_OpenSslEvpLoop");
    if (peer == rates_.end()) {
      return;
    }
    std::printf("OpenSSL EVP loop: %.0f MB/s\n", peer->second / 1e6);
    for (const char *name : {"BM_DataKeySector", "BM_DataKeyRun"}) {
      auto found = rates_.find(name);
      if (found != rates_.end()) {
        std::printf("%s: %.0f MB/s, %.1f%% of the EVP loop\n", name, found->second / 1e6,
                    100 * found->second / peer->second);
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return 0;
}

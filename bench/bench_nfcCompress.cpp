/*
 * NFC data compression: SkipZ and FastLZ against zlib at level 1 (the level the zlib type uses),
 * each compressing and decompressing the same 1 MiB of disk-like sectors in the same run. After
 * the runs it prints each figure beside zlib's and their ratio.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "nfclib/nfcCompress.h"
#include "nfclib/testData.h"
#include "pairReporter.h"

namespace {

// Six benchmarks instantiate two templates, one timing compression and one decompression, with the
// codec type as the template argument. They share one input block that is built once and only read
// afterwards, so a codec's time and size can be set directly against zlib's. The benchmarks
// register themselves at static initialisation, and main runs them and pairs their results by
// name.
constexpr uint32_t kDataSize = 1 << 20;

// Built on the first call, which both templates make before their timed loop, so generating the
// sectors is never measured. The fixed second argument is the same for every codec.
const std::vector<uint8_t> &Data() {
  static const std::vector<uint8_t> data = DiskLikeSectors(kDataSize, 11);
  return data;
}

template <uint32_t kType>
void Compress(benchmark::State &state) {
  const std::vector<uint8_t> &data = Data();
  bool overflow;
  // Sized per codec by the library's own bound and allocated once, so the loop measures no
  // allocation.
  std::vector<uint8_t> out(NfcFssrvrCompressOutputMaxSize(kType, kDataSize, &overflow));
  uint32_t size = 0;
  for (auto _ : state) {
    if (!NfcFssrvrCompress(kType, data.data(), kDataSize, out.data(),
                           static_cast<uint32_t>(out.size()), &size)) {
      state.SkipWithError("compression failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Compressed size over input size, so smaller is better: 262144 bytes out of 1048576 gives 0.25.
  state.counters["ratio"] = static_cast<double>(size) / kDataSize;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataSize);
}

// Compresses once outside the loop to get a payload, then times only the decoding. A pass counts
// only if it yields exactly kDataSize bytes, so a short result ends the run as an error instead of
// passing as a fast one.
template <uint32_t kType>
void Decompress(benchmark::State &state) {
  const std::vector<uint8_t> &data = Data();
  bool overflow;
  std::vector<uint8_t> payload(NfcFssrvrCompressOutputMaxSize(kType, kDataSize, &overflow));
  uint32_t size = 0;
  if (!NfcFssrvrCompress(kType, data.data(), kDataSize, payload.data(),
                         static_cast<uint32_t>(payload.size()), &size)) {
    state.SkipWithError("compression failed");
    return;
  }
  std::vector<uint8_t> out(kDataSize);
  for (auto _ : state) {
    uint32_t outSize = 0;
    if (!NfcFssrvrDecompress(kType, payload.data(), size, out.data(), kDataSize, &outSize) ||
        outSize != kDataSize) {
      state.SkipWithError("decompression failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataSize);
}

// Plain wrappers give the benchmarks the simple names that main's pairs must repeat exactly.
void BM_SkipZCompress(benchmark::State &state) {
  Compress<NFC_COMPRESSION_SKIPZ>(state);
}
void BM_FastLZCompress(benchmark::State &state) {
  Compress<NFC_COMPRESSION_FASTLZ>(state);
}
void BM_Zlib1Compress(benchmark::State &state) {
  Compress<NFC_COMPRESSION_ZLIB>(state);
}
void BM_SkipZDecompress(benchmark::State &state) {
  Decompress<NFC_COMPRESSION_SKIPZ>(state);
}
void BM_FastLZDecompress(benchmark::State &state) {
  Decompress<NFC_COMPRESSION_FASTLZ>(state);
}
void BM_Zlib1Decompress(benchmark::State &state) {
  Decompress<NFC_COMPRESSION_ZLIB>(state);
}

BENCHMARK(BM_SkipZCompress);
BENCHMARK(BM_FastLZCompress);
BENCHMARK(BM_Zlib1Compress);
BENCHMARK(BM_SkipZDecompress);
BENCHMARK(BM_FastLZDecompress);
BENCHMARK(BM_Zlib1Decompress);

}  // namespace

// Each pair names the measured codec first and its zlib peer second, so a zlib result serves two
// pairs. One iteration handles 1 MiB, so seconds per iteration times 1e6 is the printed figure:
// 0.002 s becomes 2000.
int main(int argc, char **argv) {
  // Microseconds per 1 MiB.
  PairReporter reporter({{"BM_SkipZCompress", "BM_Zlib1Compress"},
                         {"BM_FastLZCompress", "BM_Zlib1Compress"},
                         {"BM_SkipZDecompress", "BM_Zlib1Decompress"},
                         {"BM_FastLZDecompress", "BM_Zlib1Decompress"}},
                        1e6, "us/MiB");
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}

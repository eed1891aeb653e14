/*
 * CRC-32C with the crc32 instruction (three interleaved streams) against its peer, the
 * slice-by-8 tables, over the same buffers in the same run: a 4 KiB VHDX header, a 64 KiB
 * region and 1 MiB of bulk data. After the runs it prints both figures and their ratio.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "misc/crc32cInt.h"

namespace {

const std::vector<uint8_t> &Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(1 << 20);
    uint32_t x = 1;
    for (uint8_t &byte : bytes) {
      x = x * 1664525 + 1013904223;
      byte = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
  }();
  return data;
}

template <uint32_t (*kUpdate)(uint32_t, const void *, size_t)>
void RunCrc(benchmark::State &state) {
  const std::vector<uint8_t> &data = Data();
  auto length = static_cast<size_t>(state.range(0));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = kUpdate(crc, data.data(), length);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Crc32cHardware(benchmark::State &state) {
  if (!Crc32cHaveHardware()) {
    state.SkipWithError("no SSE4.2 crc32 instruction");
    return;
  }
  RunCrc<Crc32cUpdateHardware>(state);
}
BENCHMARK(BM_Crc32cHardware)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);

void BM_Crc32cTable(benchmark::State &state) {
  RunCrc<Crc32cUpdateTable>(state);
}
BENCHMARK(BM_Crc32cTable)->Arg(4096)->Arg(64 << 10)->Arg(1 << 20);

/* Keeps each run's throughput by size so that the two ways can be set side by side. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      auto rate = run.counters.find("bytes_per_second");
      if (run.run_type != Run::RT_Iteration || run.error_occurred || rate == run.counters.end()) {
        continue;
      }
      bool hardware = run.run_name.function_name == "BM_Crc32cHardware";
      (hardware ? hardware_ : table_)[std::stoll(run.run_name.args)] = rate->second.value;
    }
  }

  void PrintSummary() const {
    for (const auto &[length, tableRate] : table_) {
      auto found = hardware_.find(length);
      if (found == hardware_.end()) {
        std::printf("%8lld bytes: table %.2f GB/s, no crc32 instruction\n", length,
                    tableRate / 1e9);
        continue;
      }
      std::printf("%8lld bytes: crc32 instruction %.2f GB/s, table %.2f GB/s, ratio %.1f\n", length,
                  found->second / 1e9, tableRate / 1e9, found->second / tableRate);
    }
  }

 private:
  std::map<long long, double> hardware_;
  std::map<long long, double> table_;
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

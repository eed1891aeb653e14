/*
 * A logged line end to end (filter, header, format, lock, callback output) against its peer: the
 * C library formatting the same line into a stack buffer and handing it to the same callback.
 * After the runs, one line per thread count gives both times and the ratio (log / snprintf).
 */
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "log/logInt.h"
#include "pairReporter.h"

namespace {

std::atomic<size_t> gBytes{0};

void CountLine(int32_t, const char *line) {
  gBytes.fetch_add(__builtin_strlen(line), std::memory_order_relaxed);
}

void BM_LogInfoLine(benchmark::State &state) {
  static LogSink *sink = Log_AddCallbackSink(CountLine, 125);
  benchmark::DoNotOptimize(sink);
  int64_t sector = 123456789;
  for (auto _ : state) {
    LogInfo("OBJLIB-LIB: %s: read of %d sectors at %I64d failed: %s (0x%x)\n", "ObjLib_Read", 128,
            sector++, "The device is not ready", 21);
  }
}
BENCHMARK(BM_LogInfoLine)->Threads(1)->Threads(4);

void BM_SnprintfLinePeer(benchmark::State &state) {
  long long sector = 123456789;
  for (auto _ : state) {
    char line[320];
    std::snprintf(line, sizeof line,
                  "OBJLIB-LIB: %s: read of %d sectors at %lld failed: %s (0x%x)\n", "ObjLib_Read",
                  128, sector++, "The device is not ready", 21);
    CountLine(125, line);
  }
}
BENCHMARK(BM_SnprintfLinePeer)->Threads(1)->Threads(4);

void EmitVerbose(const char *format, ...) {
  va_list args;
  va_start(args, format);
  LogEmitV(LOG_VERBOSE, format, args);
  va_end(args);
}

/* A line above every output's level: dropped before it is formatted. */
void BM_LogFilteredOut(benchmark::State &state) {
  static LogSink *sink = Log_AddCallbackSink(CountLine, 125);
  benchmark::DoNotOptimize(sink);
  for (auto _ : state) {
    EmitVerbose("never formatted %s\n", "x");
  }
}
BENCHMARK(BM_LogFilteredOut);

}  // namespace

int main(int argc, char **argv) {
  PairReporter reporter({{"BM_LogInfoLine/threads:1", "BM_SnprintfLinePeer/threads:1"},
                         {"BM_LogInfoLine/threads:4", "BM_SnprintfLinePeer/threads:4"}},
                        1e9, "ns/line");
  RunWithPairs(&argc, argv, &reporter);
  return 0;
}

/*
 * The printf engine against glibc's snprintf on typical log lines, into the same fixed buffer.
 * Each pair runs the same line; the summary at the end prints both figures and the ratio.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "string/strfmt.h"

namespace {

// Gives the engine the same variadic shape as snprintf, so both sides of a pair are called alike.
// StrFmt_VFormat takes the address of the buffer pointer, so it gets a local copy. va_end must run
// before the return, so the result is held in n first.
int32_t Engine(char *buf, size_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *out = buf;
  int32_t n = StrFmt_VFormat(&out, size, format, ap);
  va_end(ap);
  return n;
}

/* One log line: the engine's format and glibc's format of the same meaning, with one call each. */
struct Line {
  const char *name;
  // Plain function pointers: a lambda without captures converts to one, so both sides cost the
  // same indirect call, with the arguments fixed inside the lambda.
  int32_t (*engine)(char *buf, size_t size);
  int (*glibc)(char *buf, size_t size);
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"
// The table is read as name, engine call, glibc call. Change a line's text or values on both sides
// together, or the ratio compares different work.
const Line kLines[] = {
    {"open_failure",
     [](char *b, size_t n) {
       return Engine(b, n, "FILE: %s: failed to open %s: %d (0x%x)\n", "FileIO_Create",
                     "C:\\ProgramData\\kestor\\disk-000001.sprx", 2, 0x80070002);
     },
     [](char *b, size_t n) {
       return snprintf(b, n, "FILE: %s: failed to open %s: %d (0x%x)\n", "FileIO_Create",
                       "C:\\ProgramData\\kestor\\disk-000001.sprx", 2, 0x80070002);
     }},
    {"uint64_numbers",
     [](char *b, size_t n) {
       // I64 marks a 64-bit argument for the engine. The uint64_t braces matter because variadic
       // arguments are not converted to the format's width.
       return Engine(b, n, "Transfer: read %I64u bytes at offset %I64u of %I64u (%u%%)\n",
                     uint64_t{67108864}, uint64_t{1099511627776}, uint64_t{2199023255552}, 50u);
     },
     [](char *b, size_t n) {
       // glibc needs ll for 64-bit values. The shifts give the engine's numbers: 1 << 26 is
       // 67108864, 1 << 40 is 1099511627776.
       return snprintf(b, n, "Transfer: read %llu bytes at offset %llu of %llu (%u%%)\n",
                       1ull << 26, 1ull << 40, 1ull << 41, 50u);
     }},
    {"padded_hex",
     [](char *b, size_t n) {
       return Engine(b, n, "SCSI: target %2d lun %3d sense %08X/%02x/%02x\n", 3, 17, 0x70000600u,
                     0x29, 0x00);
     },
     [](char *b, size_t n) {
       return snprintf(b, n, "SCSI: target %2d lun %3d sense %08X/%02x/%02x\n", 3, 17, 0x70000600u,
                       0x29, 0x00);
     }},
    {"float",
     [](char *b, size_t n) {
       // Exercises both rounding and zero filling: 412.73519 prints as 412.74 and 12.5 as 12.500.
       return Engine(b, n, "Throughput: %.2f MB/s over %.3f s (%d requests)\n", 412.73519, 12.5,
                     4096);
     },
     [](char *b, size_t n) {
       return snprintf(b, n, "Throughput: %.2f MB/s over %.3f s (%d requests)\n", 412.73519, 12.5,
                       4096);
     }},
};
#pragma GCC diagnostic pop

void BM_Engine(benchmark::State &state, const Line *line) {
  char buf[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(line->engine(buf, sizeof buf));
    // Makes the compiler assume that buf is read, so the stores into it count as needed.
    benchmark::ClobberMemory();
  }
}

void BM_Glibc(benchmark::State &state, const Line *line) {
  char buf[256];
  for (auto _ : state) {
    benchmark::DoNotOptimize(line->glibc(buf, sizeof buf));
    benchmark::ClobberMemory();
  }
}

/* Nanoseconds per call over a fixed number of calls, for the summary. */
template <typename F>
double NanosPerCall(F call) {
  char buf[256];
  // Fixed, so that both sides of a ratio average over the same number of calls.
  constexpr int kCalls = 2000000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kCalls; i++) {
    benchmark::DoNotOptimize(call(buf, sizeof buf));
    benchmark::ClobberMemory();
  }
  std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
  // The loop's own cost is included, equally for both sides.
  return spent.count() / kCalls;
}

}  // namespace

int main(int argc, char **argv) {
  for (const Line &line : kLines) {
    // The address of the table entry is kept until the run; that holds because kLines has static
    // storage.
    benchmark::RegisterBenchmark((std::string("engine/") + line.name).c_str(), BM_Engine, &line);
    benchmark::RegisterBenchmark((std::string("glibc/") + line.name).c_str(), BM_Glibc, &line);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  printf("\n%-16s %12s %12s %8s\n", "line", "engine ns", "glibc ns", "ratio");
  // Measures afresh instead of reusing the library's results, so all lines appear here even when a
  // filter skipped their benchmarks.
  for (const Line &line : kLines) {
    double engine = NanosPerCall(line.engine);
    double glibc = NanosPerCall(line.glibc);
    // Below 1 the engine is faster: 150 ns against 200 ns prints 0.75.
    printf("%-16s %12.1f %12.1f %8.2f\n", line.name, engine, glibc, engine / glibc);
  }
  return 0;
}

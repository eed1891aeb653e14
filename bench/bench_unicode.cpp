/*
 * UTF-8 to UTF-16LE and back through the code-set layer's direct conversions, against iconv's
 * converters for the same pair on the same text, in the same run. Prints both throughputs and
 * the ratio for each direction and text.
 */
#include <benchmark/benchmark.h>

#include <iconv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "misc/codeset.h"

namespace {

/* 64 KiB of text: mostly ASCII prose, or a mix with 2-, 3- and 4-byte characters. */
std::string MakeText(bool mixed) {
  const char *ascii = "The quick brown fox jumps over the lazy dog; disk 0x1F at offset 4096. ";
  // The literal is split before the "e" because a hex escape takes in all hex digits that follow
  // it, and "e" is one.
  const char *other =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xCE\xB1\xCE\xB2\xCE\xB3 \xE4\xB8\xAD\xE6\x96\x87 "
      "\xF0\x9F\x98\x80 caf\xC3\xA9 ";
  std::string text;
  // Appends whole phrases only, so no character is cut at the end and the text runs slightly over:
  // 924 copies of the 71-byte ASCII phrase make 65604 bytes.
  while (text.size() < 65536) {
    text += mixed ? other : ascii;
  }
  return text;
}

std::u16string ToWide(const std::string &text) {
  char16_t *wide;
  size_t length;
  Codeset_Utf8ToWide(text.data(), text.size(), &wide, &length);
  // The length comes back in bytes, hence the halving to get 16-bit units. The buffer is the
  // caller's to free once copied.
  std::u16string result(wide, length / 2);
  free(wide);
  return result;
}

void BM_Utf8ToUtf16(benchmark::State &state) {
  std::string text = MakeText(state.range(0) != 0);
  for (auto _ : state) {
    char16_t *wide;
    size_t length;
    Codeset_Utf8ToWide(text.data(), text.size(), &wide, &length);
    benchmark::DoNotOptimize(wide);
    // The result's allocation and release are part of the measured time; RunIconv writes into one
    // buffer made before its loop.
    free(wide);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void BM_Utf16ToUtf8(benchmark::State &state) {
  // The wide text is prepared outside the loop, so only the way back is timed.
  std::u16string wide = ToWide(MakeText(state.range(0) != 0));
  for (auto _ : state) {
    char *text;
    size_t length;
    // The size is passed in bytes, two per unit.
    Codeset_WideToUtf8(wide.data(), wide.size() * 2, &text, &length);
    benchmark::DoNotOptimize(text);
    free(text);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * wide.size() * 2));
}

// Shared by both iconv directions. The caller must pass an outSize large enough for the whole
// result, as there is no loop to continue after a full buffer.
void RunIconv(benchmark::State &state, const char *to, const char *from, const char *in,
              size_t inSize, size_t outSize) {
  // iconv_open takes the target encoding first, then the source.
  iconv_t cd = iconv_open(to, from);
  std::vector<char> out(outSize);
  for (auto _ : state) {
    // iconv advances both pointers and lowers both counts, so all four are set again for each
    // pass. The cast only satisfies its signature.
    char *src = const_cast<char *>(in);
    size_t srcLeft = inSize;
    char *dst = out.data();
    size_t dstLeft = out.size();
    // A call with null buffers returns the converter to its initial state, so each pass starts
    // alike.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    benchmark::DoNotOptimize(dst);
  }
  iconv_close(cd);
  state.SetBytesProcessed(int64_t(state.iterations() * inSize));
}

void BM_IconvUtf8ToUtf16Peer(benchmark::State &state) {
  std::string text = MakeText(state.range(0) != 0);
  // A UTF-8 byte yields at most one 16-bit unit, so twice the input size is enough.
  RunIconv(state, "UTF-16LE", "UTF-8", text.data(), text.size(), text.size() * 2 + 16);
}

void BM_IconvUtf16ToUtf8Peer(benchmark::State &state) {
  std::u16string wide = ToWide(MakeText(state.range(0) != 0));
  // A single unit needs at most 3 bytes in UTF-8, and a surrogate pair needs 4 for its two units,
  // so three times the unit count is enough.
  RunIconv(state, "UTF-8", "UTF-16LE", reinterpret_cast<const char *>(wide.data()), wide.size() * 2,
           wide.size() * 3 + 16);
}

// Argument 0 selects the ASCII text and 1 the mixed one; it becomes the "/0" or "/1" in the name
// that main looks up.
BENCHMARK(BM_Utf8ToUtf16)->Arg(0)->Arg(1);
BENCHMARK(BM_IconvUtf8ToUtf16Peer)->Arg(0)->Arg(1);
BENCHMARK(BM_Utf16ToUtf8)->Arg(0)->Arg(1);
BENCHMARK(BM_IconvUtf16ToUtf8Peer)->Arg(0)->Arg(1);

/* Keeps each run's time per iteration to print the ratios at the end. */
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      // A later run of the same name replaces the earlier figure.
      times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // These must match the registered function names, or the pair drops silently out of the summary.
  const char *pairs[][2] = {{"BM_Utf8ToUtf16", "BM_IconvUtf8ToUtf16Peer"},
                            {"BM_Utf16ToUtf8", "BM_IconvUtf16ToUtf8Peer"}};
  for (const auto &pair : pairs) {
    for (const char *arg : {"/0", "/1"}) {
      std::string ours = std::string(pair[0]) + arg;
      std::string peer = std::string(pair[1]) + arg;
      // A filter may have skipped one side; indexing the map would then insert a zero time.
      if (reporter.times.count(ours) != 0 && reporter.times.count(peer) != 0) {
        // Times are in nanoseconds, the default unit, hence the division by 1000. Above 1 the
        // direct conversion is faster: 30 us against iconv's 45 us prints 1.50x.
        std::printf("%-20s %s: ours %.1f us, iconv %.1f us, iconv/ours %.2fx\n", ours.c_str(),
                    arg[1] == '0' ? "ascii" : "mixed", reporter.times[ours] / 1000,
                    reporter.times[peer] / 1000, reporter.times[peer] / reporter.times[ours]);
      }
    }
  }
  benchmark::Shutdown();
  return 0;
}

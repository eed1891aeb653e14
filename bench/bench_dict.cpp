/*
 * Loading a dictionary file of 10,000 lines (name = "value" with a comment every tenth line and
 * an escape in every value) against its peer, reading the same file's lines with std::getline.
 * Both read the file from the page cache in each iteration. After the runs, one line gives both
 * times per load and the ratio (dictionary / getline).
 */
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "pairReporter.h"
#include "dict/dictionary.h"
#include "misc/msgList.h"

namespace {

constexpr int kNumLines = 10000;

/* The file's host path; its Windows path is "C:" and the same with backslashes. */
const std::string &HostPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/bench-dict-XXXXXX";
    int fd = mkstemp(pattern);
    close(fd);
    std::ofstream out(pattern);
    for (int i = 0; i < kNumLines; i++) {
      if (i % 10 == 0) {
        out << "# section " << i << "\n";
      } else {
        out << "option" << i << ".name = \"value|22" << i * 7919 << "\"\n";
      }
    }
    return std::string(pattern);
  }();
  return path;
}

std::string WindowsPath() {
  std::string path = "C:" + HostPath();
  for (char &c : path) {
    c = c == '/' ? '\\' : c;
  }
  return path;
}

void BM_DictionaryLoad(benchmark::State &state) {
  std::string path = WindowsPath();
  Dictionary *dict = Dictionary_New();
  for (auto _ : state) {
    MsgList *msgs = nullptr;
    if (!Dictionary_Load(dict, path.c_str(), &msgs)) {
      state.SkipWithError("load failed");
    }
    MsgList_Destroy(msgs);
  }
  Dictionary_Dispose(dict);
}
BENCHMARK(BM_DictionaryLoad)->Unit(benchmark::kMicrosecond);

void BM_GetlineLines(benchmark::State &state) {
  for (auto _ : state) {
    std::ifstream in(HostPath());
    std::string line;
    size_t bytes = 0;
    while (std::getline(in, line)) {
      bytes += line.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_GetlineLines)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
  PairReporter reporter({{"BM_DictionaryLoad", "BM_GetlineLines"}}, 1e6, "us/file");
  RunWithPairs(&argc, argv, &reporter);
  std::remove(HostPath().c_str());
  return 0;
}

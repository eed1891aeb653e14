/*
 * A console reporter that also prints each of the system's benchmarks beside its peer's, measured
 * in the same run, with the ratio of the two. A benchmark registered more than once (rounds run in
 * turn with the other sides) is figured by the median of its runs. A pair may name a second peer,
 * whose figure is added to the first's before the ratio is taken.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class PairReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    Pair(const char *oursName, const char *peerName, const char *plusName = nullptr)
        : ours(oursName), peer(peerName), plus(plusName) {}
    const char *ours;
    const char *peer;
    const char *plus; /* NULL, or the peer added to `peer` */
  };

  /* Figures are the real time per iteration times `scale`, printed with `unit`. */
  PairReporter(std::vector<Pair> pairs, double scale, const char *unit)
      : pairs_(std::move(pairs)), scale_(scale), unit_(unit) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        figures_[run.benchmark_name()].push_back(run.real_accumulated_time * scale_ /
                                                 static_cast<double>(run.iterations));
      }
    }
  }

  void PrintPairs() const {
    for (const Pair &pair : pairs_) {
      double ours = Median(pair.ours);
      double peer = Median(pair.peer);
      double plus = pair.plus != nullptr ? Median(pair.plus) : 0;
      if (ours < 0 || peer < 0 || plus < 0) {
        continue;
      }
      if (pair.plus == nullptr) {
        std::printf("%-24s %10.2f %s   %-26s %10.2f %s   ratio %.2f\n", pair.ours, ours, unit_,
                    pair.peer, peer, unit_, ours / peer);
      } else {
        std::printf("%-24s %10.2f %s   %-22s %10.2f %s + %-22s %10.2f %s   ratio %.2f\n",
                    pair.ours, ours, unit_, pair.peer, peer, unit_, pair.plus, plus, unit_,
                    ours / (peer + plus));
      }
    }
  }

 private:
  /* The median of a benchmark's runs, or -1 when it has none. */
  double Median(const char *name) const {
    auto found = figures_.find(name);
    if (found == figures_.end() || found->second.empty()) {
      return -1;
    }
    std::vector<double> runs = found->second;
    std::sort(runs.begin(), runs.end());
    size_t middle = runs.size() / 2;
    return runs.size() % 2 != 0 ? runs[middle] : (runs[middle - 1] + runs[middle]) / 2;
  }

  std::vector<Pair> pairs_;
  double scale_;
  const char *unit_;
  std::map<std::string, std::vector<double>> figures_;
};

/* Runs the benchmarks given on the command line and prints the pairs. */
inline void RunWithPairs(int *argc, char **argv, PairReporter *reporter) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks(reporter);
  reporter->PrintPairs();
  benchmark::Shutdown();
}

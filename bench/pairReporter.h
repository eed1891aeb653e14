/*
 * A console reporter that also prints each of the system's benchmarks beside its peer's, measured
 * in the same run, with the ratio of the two. A benchmark registered several times (rounds that
 * alternate the two sides) is reported by the median of its runs, and the ratio is the median of
 * the rounds' own ratios, each taken between runs next to each other in time, so neither one
 * disturbed run nor a drift of the machine's load decides it.
 */
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

class PairReporter : public benchmark::ConsoleReporter {
 public:
  struct Pair {
    const char *ours;
    const char *peer;
  };

  /* Which time a figure is made of: real time, or the CPU time of the benchmark's thread, for
   * work done on the calling thread alone, which a busy machine's preemptions then do not count
   * into. */
  enum class Clock { Real, Cpu };

  /* Figures are the time per iteration times `scale`, printed with `unit`. */
  PairReporter(std::vector<Pair> pairs, double scale, const char *unit, Clock clock = Clock::Real)
      : pairs_(std::move(pairs)), scale_(scale), unit_(unit), clock_(clock) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        double time = clock_ == Clock::Cpu ? run.cpu_accumulated_time : run.real_accumulated_time;
        figures_[run.benchmark_name()].push_back(time * scale_ /
                                                 static_cast<double>(run.iterations));
      }
    }
  }

  void PrintPairs() const {
    for (const Pair &pair : pairs_) {
      auto ours = figures_.find(pair.ours);
      auto peer = figures_.find(pair.peer);
      if (ours != figures_.end() && peer != figures_.end()) {
        double mine = Median(ours->second);
        double theirs = Median(peer->second);
        double ratio = mine / theirs;
        if (ours->second.size() == peer->second.size()) {
          std::vector<double> ratios;
          for (size_t i = 0; i < ours->second.size(); i++) {
            ratios.push_back(ours->second[i] / peer->second[i]);
          }
          ratio = Median(ratios);
        }
        std::printf("%-24s %10.2f %s   %-26s %10.2f %s   ratio %.2f", pair.ours, mine, unit_,
                    pair.peer, theirs, unit_, ratio);
        if (ours->second.size() > 1 || peer->second.size() > 1) {
          std::printf("   (medians of %zu and %zu runs)", ours->second.size(),
                      peer->second.size());
        }
        std::printf("\n");
      }
    }
  }

 private:
  static double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t half = values.size() / 2;
    return values.size() % 2 != 0 ? values[half] : (values[half - 1] + values[half]) / 2;
  }

  std::vector<Pair> pairs_;
  double scale_;
  const char *unit_;
  Clock clock_;
  std::map<std::string, std::vector<double>> figures_;
};

/* Runs the benchmarks given on the command line and prints the pairs. */
inline void RunWithPairs(int *argc, char **argv, PairReporter *reporter) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks(reporter);
  reporter->PrintPairs();
  benchmark::Shutdown();
}

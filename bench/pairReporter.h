/*
 * A console reporter that also prints each of the system's benchmarks beside its peer's, measured
 * in the same run, with the ratio of the two. A benchmark registered several times (rounds that
 * alternate the sides) is reported by the median of its runs, and the ratio is the median of the
 * rounds' own ratios, each taken between runs next to each other in time, so neither one disturbed
 * run nor a drift of the machine's load decides it. A pair may name a second peer, whose figure is
 * added to the first's before the ratio is taken.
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
      // A side that failed has no figure, so its pairs are left out rather than given a ratio.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0 && !run.error_occurred) {
        double time = clock_ == Clock::Cpu ? run.cpu_accumulated_time : run.real_accumulated_time;
        figures_[run.benchmark_name()].push_back(time * scale_ /
                                                 static_cast<double>(run.iterations));
      }
    }
  }

  void PrintPairs() const {
    for (const Pair &pair : pairs_) {
      const std::vector<double> *ours = Runs(pair.ours);
      const std::vector<double> *peer = Runs(pair.peer);
      const std::vector<double> *plus = pair.plus != nullptr ? Runs(pair.plus) : nullptr;
      if (ours == nullptr || peer == nullptr || (pair.plus != nullptr && plus == nullptr)) {
        continue;
      }
      double mine = Median(*ours);
      double theirs = Median(*peer);
      double added = plus != nullptr ? Median(*plus) : 0;
      double ratio = mine / (theirs + added);
      if (ours->size() == peer->size() && (plus == nullptr || plus->size() == ours->size())) {
        std::vector<double> ratios;
        for (size_t i = 0; i < ours->size(); i++) {
          ratios.push_back((*ours)[i] / ((*peer)[i] + (plus != nullptr ? (*plus)[i] : 0)));
        }
        ratio = Median(ratios);
      }
      if (plus == nullptr) {
        std::printf("%-24s %10.2f %s   %-26s %10.2f %s   ratio %.2f", pair.ours, mine, unit_,
                    pair.peer, theirs, unit_, ratio);
      } else {
        std::printf("%-24s %10.2f %s   %-22s %10.2f %s + %-22s %10.2f %s   ratio %.2f", pair.ours,
                    mine, unit_, pair.peer, theirs, unit_, pair.plus, added, unit_, ratio);
      }
      if (ours->size() > 1 || peer->size() > 1) {
        std::printf("   (medians of %zu and %zu runs)", ours->size(), peer->size());
      }
      std::printf("\n");
    }
  }

 private:
  /* A benchmark's runs, or NULL when it has none. */
  const std::vector<double> *Runs(const char *name) const {
    auto found = figures_.find(name);
    return found == figures_.end() || found->second.empty() ? nullptr : &found->second;
  }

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

/* One side of a comparison that runs once per round; a side of manual time sets the time of its
 * part of the iteration itself (SetIterationTime). */
struct PairSide {
  const char *name;
  void (*run)(benchmark::State &state);
  bool manualTime = false;
};

/*
 * Registers every side once in each of `rounds` rounds, each round starting one side further on,
 * so that no side always runs first; each run is one iteration in real (or manual) time, in
 * milliseconds.
 * Returns the sides' reported names, in the order given.
 */
inline std::vector<std::string> RegisterRounds(const PairSide *sides, size_t count, int rounds) {
  for (int round = 0; round < rounds; round++) {
    for (size_t k = 0; k < count; k++) {
      const PairSide &side = sides[(k + static_cast<size_t>(round)) % count];
      benchmark::internal::Benchmark *run = benchmark::RegisterBenchmark(side.name, side.run);
      run->Iterations(1)->Unit(benchmark::kMillisecond);
      if (side.manualTime) {
        run->UseManualTime();
      } else {
        run->UseRealTime();
      }
    }
  }
  std::vector<std::string> names;
  for (size_t k = 0; k < count; k++) {
    names.push_back(std::string(sides[k].name) + (sides[k].manualTime ? "/iterations:1/manual_time"
                                                                      : "/iterations:1/real_time"));
  }
  return names;
}

/* Runs the benchmarks given on the command line and prints the pairs. */
inline void RunWithPairs(int *argc, char **argv, PairReporter *reporter) {
  benchmark::Initialize(argc, argv);
  benchmark::RunSpecifiedBenchmarks(reporter);
  reporter->PrintPairs();
  benchmark::Shutdown();
}

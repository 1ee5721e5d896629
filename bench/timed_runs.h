// What the benchmarks that keep a best-of table of whole-program runs share:
// a child's times with the size of the file it wrote, and the fastest run
// kept per row.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "paired_runs.h"

namespace rovuvirod::bench {

struct TimedRun {
  double wall = 0, cpu = 0, peak_mb = 0;
  std::uintmax_t bytes = 0;  // of the file the run wrote
};

// Runs argv as run_child does and fills the times in `run`; false unless the
// child started and exited 0.
inline bool run_timed(const std::vector<std::string>& args, const std::vector<ChildFile>& files,
                      TimedRun& run) {
  const ChildRun child = run_child(args, files);
  run.wall = child.wall;
  run.cpu = child.cpu;
  run.peak_mb = child.peak_mb;
  return child.ok;
}

// Runs `rounds` rounds as one benchmark of manual time: `round()` runs one
// and gives its wall seconds, or none after a failure, which ends the run.
template <class Round>
void run_rounds(const std::string& name, int rounds, Round&& round) {
  benchmark::RegisterBenchmark(name.c_str(),
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   const std::optional<double> wall = round();
                                   if (!wall) {
                                     state.SkipWithError("a run failed");
                                     return;
                                   }
                                   state.SetIterationTime(*wall);
                                 }
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds);
  benchmark::RunSpecifiedBenchmarks();
}

// The fastest run (by wall time) of each row.
template <class Key>
class BestRuns {
 public:
  // Reports the run's wall time as the iteration's (manual time) and keeps it
  // when it is the row's fastest.
  void keep(benchmark::State& state, const Key& row, const TimedRun& run) {
    state.SetIterationTime(run.wall);
    TimedRun& best = rows_[row];
    if (best.wall == 0 || run.wall < best.wall) best = run;
  }
  const std::map<Key, TimedRun>& rows() const { return rows_; }
  const TimedRun* find(const Key& row) const {
    const auto it = rows_.find(row);
    return it == rows_.end() ? nullptr : &it->second;
  }

 private:
  std::map<Key, TimedRun> rows_;
};

}  // namespace rovuvirod::bench

// The main of a benchmark whose one registered run does all its paired
// rounds, timed by hand: it exits 1 when `failed` was set.
#pragma once

#include <benchmark/benchmark.h>

namespace rovuvirod::bench {

inline int paired_rounds_main(int argc, char** argv, const char* name, void (*run)(benchmark::State&),
                              const bool& failed) {
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark(name, run)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}

}  // namespace rovuvirod::bench

// Heap peak of a stretch of code, for benchmarks that report memory beside
// time. Linking heap_counter.cpp into a benchmark replaces the global
// operator new and delete with counting forms; the counters are process-wide.
#pragma once

#include <cstdint>

namespace rovuvirod::bench {

// Starts a new peak from the bytes live now and returns them as the base.
int64_t heap_peak_start();
// The peak reached since heap_peak_start() returned `base`, above that base.
int64_t heap_peak_since(int64_t base);

}  // namespace rovuvirod::bench

// What every benchmark shares: CI runs each one once at smoke size, with
// ROVUVIROD_BENCH_SMOKE=1, so that it cannot rot; its data shrinks then.
#pragma once

#include <cstdlib>
#include <string_view>

namespace rovuvirod::bench {

inline bool smoke() {
  const char* v = std::getenv("ROVUVIROD_BENCH_SMOKE");
  return v != nullptr && std::string_view(v) == "1";
}

}  // namespace rovuvirod::bench

// What every benchmark shares: CI runs each one once at smoke size, with
// ROVUVIROD_BENCH_SMOKE=1, so that it cannot rot; its data shrinks then.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace rovuvirod::bench {

inline bool smoke() {
  const char* v = std::getenv("ROVUVIROD_BENCH_SMOKE");
  return v != nullptr && std::string_view(v) == "1";
}

// The folder `name` under the working directory, made when missing: where a
// benchmark keeps the inputs it generates, so that later runs reuse them.
inline std::filesystem::path work_dir(std::string_view name) {
  std::filesystem::path p = std::filesystem::absolute(name);
  std::filesystem::create_directories(p);
  return p;
}

}  // namespace rovuvirod::bench

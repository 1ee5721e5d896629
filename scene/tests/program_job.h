// The job document the tests hand rovuvirod-scene: the source at slot 3,
// the output at slot 4, the dependencies (already given their slots from 5
// on) and a preview's budgets for the recipe.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace rovuvirod::scene::test {

inline nlohmann::json program_job(const std::string& family, const std::string& source_name,
                                  const std::string& emit, nlohmann::json dependencies,
                                  std::uint64_t memory_limit) {
  using nlohmann::json;
  const json animation =
      emit == "render" ? json("bake_t0") : json{{"clipBytes", 1 << 20}, {"morphBytes", 1 << 20}};
  return {{"recipe", 1},
          {"emit", emit},
          {"family", family},
          {"source", {{"slot", 3}, {"name", source_name}}},
          {"dependencies", std::move(dependencies)},
          {"output", {{"slot", 4}}},
          {"selection", json::object()},
          {"budgets",
           {{"triangles", 500000},
            {"vertices", 500000},
            {"textures", {{"count", 16}, {"maxEdgePx", 2048}, {"gpuBytes", 268435456}}},
            {"splats", 1000000},
            {"points", 1000000},
            {"animation", animation}}},
          {"memoryLimitBytes", memory_limit}};
}

}  // namespace rovuvirod::scene::test

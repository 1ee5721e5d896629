// A rovuvirod-scene job for tests that run the real program.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace rovuvirod::test_support {

// The source at slot 3, the output at slot 4, the dependencies (already
// given their slots from 5 on) and a preview's budgets for the recipe; the
// device and review recipes keep `clip_bytes` of animation clips and morphs.
inline nlohmann::json scene_job(const std::string& family, const std::string& source_name,
                                const std::string& emit, nlohmann::json dependencies,
                                std::uint64_t memory_limit, std::uint32_t clip_bytes = 1u << 20) {
  using nlohmann::json;
  const json animation =
      emit == "render" ? json("bake_t0") : json{{"clipBytes", clip_bytes}, {"morphBytes", clip_bytes}};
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

}  // namespace rovuvirod::test_support

// What the tests that run the real rovuvirod-scene share: where it is, a
// slot-mode job (a small one, and one with a preview's budgets for any
// recipe), and a file's planned identity for path mode.
#pragma once

#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "rovuvirod/testing/scene_job.h"

namespace rovuvirod::scene::program_test {

inline const std::string kProgram = ROVUVIROD_BINARY_ROOT "/scene/rovuvirod-scene";

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A render job in slot mode: the source at 3 (named a.stl), the output at 4.
inline nlohmann::ordered_json slot_job(const std::string& family = "stl") {
  return nlohmann::ordered_json::parse(
      R"({"recipe":1,"emit":"render","family":")" + family +
      R"(","source":{"slot":3,"name":"a.stl"},"dependencies":[],"output":{"slot":4},
    "selection":{},"budgets":{"triangles":100000,"vertices":100000,"textures":{"count":8,"maxEdgePx":2048,"gpuBytes":100000000},
    "splats":0,"points":100000,"animation":"bake_t0"},"memoryLimitBytes":1073741824})");
}

// The source at slot 3, the output at slot 4, the dependencies (already
// given their slots from 5 on) and a preview's budgets for the recipe.
inline nlohmann::json program_job(const std::string& family, const std::string& source_name,
                                  const std::string& emit, nlohmann::json dependencies,
                                  std::uint64_t memory_limit) {
  return test_support::scene_job(family, source_name, emit, std::move(dependencies), memory_limit);
}

// The identity the controller would plan for the file at `path`.
inline nlohmann::ordered_json planned(const std::filesystem::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return {
      {"dev", std::to_string(st.st_dev)},
      {"ino", std::to_string(st.st_ino)},
      {"size", static_cast<uint64_t>(st.st_size)},
      {"mtimeNs", std::to_string(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec)}};
}

}  // namespace rovuvirod::scene::program_test

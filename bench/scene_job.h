// The converter as the whole-program scene benchmarks run it: a job for the
// device recipe, and a timed run that reads back the report.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "timed_runs.h"

namespace rovuvirod::bench {

// Source on slot 3, output on slot 4, triangle and vertex budgets of
// `budget`, and a draw-call budget when given.
inline std::string device_job(std::string_view family, const std::string& source_name, std::uint64_t budget,
                              std::uint64_t memory_limit_bytes,
                              std::optional<std::uint64_t> draw_calls = std::nullopt) {
  nlohmann::ordered_json job = {{"recipe", 1},
                                {"emit", "device"},
                                {"family", family},
                                {"source", {{"slot", 3}, {"name", source_name}}},
                                {"dependencies", nlohmann::json::array()},
                                {"output", {{"slot", 4}}},
                                {"selection", nlohmann::json::object()},
                                {"budgets",
                                 {{"triangles", budget},
                                  {"vertices", budget},
                                  {"textures", {{"count", 16}, {"maxEdgePx", 2048}, {"gpuBytes", 268435456}}},
                                  {"splats", 1000000},
                                  {"points", 1000000},
                                  {"animation", {{"clipBytes", 16777216}, {"morphBytes", 16777216}}}}},
                                {"memoryLimitBytes", memory_limit_bytes}};
  if (draw_calls) job["budgets"]["drawCalls"] = *draw_calls;
  return job.dump();
}

// Source on slot 3, output on slot 4, the render recipe with triangle and
// vertex budgets of `triangles` and twice that, and the dependencies given.
inline std::string render_job(std::string_view family, const std::string& source_name,
                              std::uint64_t triangles,
                              nlohmann::ordered_json dependencies = nlohmann::json::array()) {
  const nlohmann::ordered_json job = {
      {"recipe", 1},
      {"emit", "render"},
      {"family", family},
      {"source", {{"slot", 3}, {"name", source_name}}},
      {"dependencies", std::move(dependencies)},
      {"output", {{"slot", 4}}},
      {"selection", nlohmann::json::object()},
      {"budgets",
       {{"triangles", triangles},
        {"vertices", triangles * 2},
        {"textures", {{"count", 16}, {"maxEdgePx", 2048}, {"gpuBytes", 268435456}}},
        {"splats", 0},
        {"points", 0},
        {"animation", "bake_t0"}}},
      {"memoryLimitBytes", 8589934592ull}};
  return job.dump();
}

// The converter builds a scene benchmark runs: ours, and the one that
// ROVUVIROD_SCENE_BASELINE names (before and after a change, in one run),
// each with a tag for the names of its files.
struct ConverterBuild {
  std::string name, exe, tag;
};
inline std::vector<ConverterBuild> converter_builds(const std::string& ours) {
  std::vector<ConverterBuild> builds = {{"rovuvirod-scene", ours, "ours"}};
  if (const char* baseline = std::getenv("ROVUVIROD_SCENE_BASELINE"))
    builds.push_back({"baseline build", baseline, "baseline"});
  return builds;
}

// The files of one converter run: the job on standard input, the report on
// standard output, the log on standard error, source and output on slots 3
// and 4.
struct ConverterFiles {
  std::filesystem::path job, source, out, report, log;
};

// Runs the converter `exe` and fills `run` (the output's size too); the
// report when the scene converted ("ok", or "partial" when reduced), none
// otherwise.
inline std::optional<nlohmann::json> run_converter(const std::string& exe, const ConverterFiles& f,
                                                   TimedRun& run) {
  const bool ok = run_timed({exe},
                            {{0, f.job, O_RDONLY},
                             {1, f.report, O_WRONLY | O_CREAT | O_TRUNC},
                             {2, f.log, O_WRONLY | O_CREAT | O_TRUNC},
                             {3, f.source, O_RDONLY},
                             {4, f.out, O_WRONLY | O_CREAT | O_TRUNC}},
                            run);
  std::ifstream in(f.report);
  auto doc = nlohmann::json::parse(in, nullptr, false);
  const std::string outcome = doc.is_discarded() ? "" : doc.value("outcome", "");
  if (!ok || (outcome != "ok" && outcome != "partial")) return std::nullopt;
  run.bytes = std::filesystem::file_size(f.out);
  return doc;
}

}  // namespace rovuvirod::bench

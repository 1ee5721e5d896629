// Case folders, the converter's run on a scene and the handled check.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rovuvirod/testing/hostile_scenes.h"
#include "rovuvirod/testing/process.h"
#include "rovuvirod/testing/scene_job.h"

namespace rovuvirod::test_support::hostile {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

common::Status write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return common::fail(common::ErrorKind::io, "cannot write " + path.string());
  return {};
}

common::Result<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail(common::ErrorKind::not_found, "cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Closes the descriptors it holds.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (const int fd : fds) ::close(fd);
  }
};

json job_for(const HostileScene& scene) {
  json dependencies = json::array();
  for (std::size_t i = 1; i < scene.files.size(); ++i)
    dependencies.push_back(
        {{"slot", 4 + i}, {"role", scene.files[i].role}, {"reference", scene.files[i].reference}});
  return scene_job(scene.family, scene.files.front().name, scene.emit, std::move(dependencies),
                   scene.memory_limit, 16u << 20);
}

}  // namespace

common::Status write_case(const fs::path& dir, const HostileScene& scene) {
  std::error_code error;
  fs::create_directories(dir, error);
  if (error) return common::fail(common::ErrorKind::io, "cannot create " + dir.string());
  json deps = json::array();
  for (std::size_t i = 1; i < scene.files.size(); ++i)
    deps.push_back({{"file", scene.files[i].name},
                    {"role", scene.files[i].role},
                    {"reference", scene.files[i].reference}});
  const json c = {{"family", scene.family}, {"source", scene.files.front().name},
                  {"deps", deps},           {"mem", scene.memory_limit},
                  {"note", scene.note},     {"emit", scene.emit},
                  {"kind", scene.kind}};
  ROVU_TRY(write_file(dir / "case.json", c.dump()));
  for (const SceneFile& file : scene.files) ROVU_TRY(write_file(dir / file.name, file.bytes));
  return {};
}

common::Result<HostileScene> read_case(const fs::path& dir) {
  const json c = json::parse(ROVU_TRY(read_file(dir / "case.json")), nullptr, false);
  if (!c.is_object()) return common::fail(common::ErrorKind::corrupt, (dir / "case.json").string());
  HostileScene scene;
  scene.name = dir.filename().string();
  scene.family = c.value("family", "");
  scene.emit = c.value("emit", "device");
  scene.memory_limit = c.value("mem", std::uint64_t{0});
  scene.kind = c.value("kind", "");
  scene.note = c.value("note", "");
  const std::string source = c.value("source", "");
  scene.files.push_back({source, "", "", ROVU_TRY(read_file(dir / source))});
  for (const json& d : c.value("deps", json::array())) {
    const std::string file = d.value("file", "");
    scene.files.push_back(
        {file, d.value("role", ""), d.value("reference", ""), ROVU_TRY(read_file(dir / file))});
  }
  return scene;
}

common::Result<Conversion> convert(const fs::path& converter, const HostileScene& scene, const fs::path& work,
                                   std::chrono::seconds timeout) {
  Descriptors held;
  ProcessOptions options;
  options.stdin_bytes = job_for(scene).dump();
  options.timeout = timeout;
  const fs::path output = work / "out.glb";
  std::error_code ignored;
  fs::remove(output, ignored);
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) return std::unexpected(common::os_error("open " + output.string(), errno));
  held.fds.push_back(out);
  for (std::size_t i = 0; i < scene.files.size(); ++i) {
    const fs::path path = work / fmt::format("in{}-{}", i, scene.files[i].name);
    ROVU_TRY(write_file(path, scene.files[i].bytes));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(common::os_error("open " + path.string(), errno));
    held.fds.push_back(fd);
    options.fds.push_back({fd, i == 0 ? 3 : static_cast<int>(4 + i)});
  }
  options.fds.push_back({out, 4});
  // The converter runs under time(1): a process spawned from this one
  // starts its peak resident memory at this one's (the address space it was
  // made from, here holding the scene), while time's own child starts small.
  const fs::path usage = work / "usage";
  fs::remove(usage, ignored);
  const ProcessResult run =
      ROVU_TRY(run_process({"/usr/bin/time", "-f", "%M", "-o", usage.string(), converter.string()}, options));
  for (std::size_t i = 0; i < scene.files.size(); ++i)
    fs::remove(work / fmt::format("in{}-{}", i, scene.files[i].name), ignored);
  Conversion conversion{run.exit_code,    run.signal,         run.timed_out, run.cpu_seconds,
                        run.wall_seconds, run.peak_rss_bytes, run.out,       run.err};
  // Its last line is the child's peak in KiB; a line before it may say
  // which signal ended the child. Killed at the timeout, time wrote none.
  const auto lines = read_file(usage);
  if (!lines || run.timed_out) return conversion;
  std::string text = *lines;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string last = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
  conversion.peak_rss_bytes = std::strtoull(last.c_str(), nullptr, 10) * 1024;
  static constexpr std::string_view kSignalled = "Command terminated by signal ";
  if (const auto at = text.find(kSignalled); at != std::string::npos) {
    conversion.signal = std::atoi(text.c_str() + at + kSignalled.size());
    conversion.exit_code = -1;
  }
  return conversion;
}

common::Result<std::uint64_t> fixed_cost(const fs::path& converter, const fs::path& work) {
  std::uint64_t peak = 0;
  for (HostileScene scene : small_scenes()) {
    for (const std::string_view recipe : kRecipes) {
      scene.emit = recipe;
      const Conversion run = ROVU_TRY(convert(converter, scene, work, std::chrono::seconds(60)));
      if (run.exit_code != 0)
        return common::fail(common::ErrorKind::internal, "a small " + scene.family +
                                                             " scene did not convert (" + scene.emit +
                                                             "):\n" + run.report + run.err);
      peak = std::max(peak, run.peak_rss_bytes);
    }
  }
  return peak;
}

std::uint64_t peak_allowed(std::uint64_t memory_limit, std::uint64_t fixed_cost) {
#if defined(ROVUVIROD_SANITIZED)
  // The sanitizer's allocator stays underneath. Its shadow and red zones
  // grow with the heap, and the ceiling charges them (a quarter more per
  // block); its quarantine of freed blocks (16 MiB), its caches and what C
  // libraries allocate unseen do not grow with the limit. Over 1,761 runs
  // (25 seeds of every generator, the shared cases and 400 made from the
  // repository's scenes, each with every recipe; limits of 16 to 512 MiB)
  // a run went at most 29.5 MiB past the limit and the fixed cost (a USD
  // import under 32 MiB), and 21.7 MiB under 384 MiB. But the allocator
  // keeps the pages of freed blocks for blocks of their own size class: a
  // GLB of 94,295 nodes, whose writer frees many small blocks and then asks
  // for large ones, went 70.7 MiB past at 384 MiB (the default build, 10
  // MiB), its resident memory 140 MiB above what the ceiling counted.
  return memory_limit + memory_limit / 4 + (std::uint64_t{32} << 20) + fixed_cost;
#else
  // The heap's own pages beside the blocks the ceiling counts (the page of
  // each free block's header and the first page of each large block given
  // back: at most 1.2 MiB at a 512 MiB limit, 0.7 MiB at 128 MiB), and the
  // code of what a small scene never runs (the simplifier, the expansion of
  // instances, unwinding a refusal: half a megabyte of the program's pages).
  return memory_limit + memory_limit / 128 + (std::uint64_t{1} << 20) + fixed_cost;
#endif
}

std::optional<std::string> unhandled(const HostileScene& scene, const Conversion& run,
                                     std::uint64_t fixed_cost, double cpu_limit_seconds) {
  const auto mib = [](std::uint64_t bytes) { return static_cast<double>(bytes) / (1 << 20); };
  if (run.timed_out) return fmt::format("still running after {:.0f} s", run.wall_seconds);
  if (run.signal != 0) return fmt::format("ended by signal {}", run.signal);
  if (run.exit_code != 0 && run.exit_code != 2 && run.exit_code != 3)
    return fmt::format("exit status {}", run.exit_code);
  const auto newline = run.report.find('\n');
  const json report = json::parse(run.report.substr(0, newline), nullptr, false);
  if (newline + 1 != run.report.size() || !report.is_object() || !report.contains("outcome"))
    return "no one-line report: " + run.report.substr(0, 200);
  if (run.cpu_seconds > cpu_limit_seconds)
    return fmt::format("{:.1f} s of CPU time, more than {:.0f} s", run.cpu_seconds, cpu_limit_seconds);
  if (run.peak_rss_bytes > peak_allowed(scene.memory_limit, fixed_cost))
    return fmt::format(
        "peak resident memory {:.1f} MiB over {:.1f} MiB (the limit {:.1f} MiB, the fixed cost {:.1f} MiB)",
        mib(run.peak_rss_bytes), mib(peak_allowed(scene.memory_limit, fixed_cost)), mib(scene.memory_limit),
        mib(fixed_cost));
  const json& counted = report.contains("timings") ? report["timings"] : report;
  if (const std::uint64_t peak = counted.value("peakBytes", std::uint64_t{0});
      peak > scene.memory_limit + kPastCeilingBytes)
    return fmt::format("the ceiling was passed: peak bytes {} above the limit {}", peak, scene.memory_limit);
  return std::nullopt;
}

}  // namespace rovuvirod::test_support::hostile

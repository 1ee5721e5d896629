// hostile-scenes: writes generated hostile scenes as case folders, or runs
// the converter on them (or on case folders) and reports each that it did
// not handle. For campaigns longer than the test's:
//
//   hostile-scenes write DIR [--count N] [--seed S] [--generator NAME]
//   hostile-scenes run CONVERTER [--count N] [--seed S] [--generator NAME]
//                      [--cases DIR] [--cpu SECONDS] [--keep DIR]
//
// `run` converts --count scenes of each generator (seeds S, S+1, ...) or
// every case folder under --cases, one line each, keeps the scenes it did
// not handle under --keep, and exits 1 when there was one.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rovuvirod/testing/hostile_scenes.h"
#include "rovuvirod/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace rovuvirod::test_support;

struct Options {
  std::string command, target;
  std::uint64_t count = 10, seed = 1;
  std::optional<hostile::Generator> generator;
  std::optional<fs::path> cases, keep;
  double cpu = 20;
};

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr, "usage: %.*s\n", static_cast<int>(why.size()), why.data());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  if (argc < 3) usage("hostile-scenes write DIR | run CONVERTER [options]");
  Options o;
  o.command = argv[1];
  o.target = argv[2];
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string key = argv[i], value = argv[i + 1];
    if (key == "--count") {
      o.count = std::stoull(value);
    } else if (key == "--seed") {
      o.seed = std::stoull(value);
    } else if (key == "--generator") {
      o.generator = hostile::generator_named(value);
      if (!o.generator) usage("no generator " + value);
    } else if (key == "--cases") {
      o.cases = value;
    } else if (key == "--keep") {
      o.keep = value;
    } else if (key == "--cpu") {
      o.cpu = std::stod(value);
    } else {
      usage("unknown option " + key);
    }
  }
  return o;
}

std::vector<hostile::Generator> chosen(const Options& o) {
  if (o.generator) return {*o.generator};
  const auto all = hostile::all_generators();
  return {all.begin(), all.end()};
}

int run(const Options& o) {
  TempDir work;
  const auto fixed = hostile::fixed_cost(o.target, work.path());
  if (!fixed) usage(fixed.error().message);
  std::printf("fixed cost %.1f MiB\n", static_cast<double>(*fixed) / (1 << 20));
  std::uint64_t seen = 0, failed = 0;
  auto check = [&](const hostile::HostileScene& scene) {
    const auto conversion = hostile::convert(o.target, scene, work.path(), std::chrono::seconds(120));
    std::optional<std::string> problem;
    if (!conversion)
      problem = conversion.error().message;
    else
      problem = hostile::unhandled(scene, *conversion, *fixed, o.cpu);
    ++seen;
    std::string outcome;
    if (conversion) {
      const auto report = nlohmann::json::parse(conversion->report, nullptr, false);
      if (report.is_object())
        outcome =
            report.value("outcome", "") + " " + report.value("reason", "") + " " + report.value("detail", "");
      std::printf("%s %s: %.1f s, %.1f MiB of %.0f; %s\n", problem ? "FAIL" : "ok", scene.name.c_str(),
                  conversion->cpu_seconds, static_cast<double>(conversion->peak_rss_bytes) / (1 << 20),
                  static_cast<double>(scene.memory_limit) / (1 << 20), outcome.substr(0, 160).c_str());
    }
    if (problem) {
      ++failed;
      std::printf("  %s (%s)\n", problem->c_str(), scene.note.c_str());
      if (o.keep) (void)hostile::write_case(*o.keep / scene.name, scene);
    }
    std::fflush(stdout);
  };
  if (o.cases) {
    for (const auto& entry : fs::directory_iterator(*o.cases)) {
      if (!fs::exists(entry.path() / "case.json")) continue;
      const auto scene = hostile::read_case(entry.path());
      if (!scene) usage(scene.error().message);
      check(*scene);
    }
  } else {
    for (const hostile::Generator g : chosen(o))
      for (std::uint64_t s = o.seed; s < o.seed + o.count; ++s) check(hostile::generate(g, s));
  }
  std::printf("%llu of %llu not handled\n", static_cast<unsigned long long>(failed),
              static_cast<unsigned long long>(seen));
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.command == "run") return run(o);
  if (o.command != "write") usage("unknown command " + o.command);
  for (const hostile::Generator g : chosen(o))
    for (std::uint64_t s = o.seed; s < o.seed + o.count; ++s) {
      const hostile::HostileScene scene = hostile::generate(g, s);
      if (auto written = hostile::write_case(fs::path(o.target) / scene.name, scene); !written)
        usage(written.error().message);
    }
  return 0;
}

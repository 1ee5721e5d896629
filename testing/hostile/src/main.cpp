// hostile-scenes: writes generated hostile scenes as case folders, or runs
// the converter on them (or on case folders) and reports each run that it
// did not handle or whose GLB breaks the glTF rules. For campaigns longer
// than the test's:
//
//   hostile-scenes write DIR [--count N] [--seed S] [--generator NAME]
//   hostile-scenes run CONVERTER [--count N] [--seed S] [--generator NAME]
//                      [--cases DIR] [--emit RECIPE|all] [--cpu SECONDS]
//                      [--jobs J] [--keep DIR] [--no-validate]
//
// `run` converts --count scenes of each generator (seeds S, S+1, ...) or
// every case folder under --cases, with the scene's own recipe or the one
// --emit names (all: each of the three), J conversions at a time. Every GLB
// written goes through the in-process rules and the Khronos validator (node
// and testing/oracles; missing, the run fails unless --no-validate). One
// line per run, a table per kind at the end (with the largest peak resident
// memory above the limit, and above what the ceiling counted, the report's
// peak bytes); the scenes of failed runs are
// kept under --keep, and the exit status is 1 when there was one.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "rovuvirod/testing/hostile_scenes.h"
#include "rovuvirod/testing/oracle.h"
#include "rovuvirod/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace rovuvirod::test_support;

struct Options {
  std::string command, target;
  std::uint64_t count = 10, seed = 1;
  std::optional<hostile::Generator> generator;
  std::optional<fs::path> cases, keep;
  std::string emit;  // empty: the scene's own
  double cpu = 20;
  unsigned jobs = 1;
  bool validate = true;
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
  for (int i = 3; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--no-validate") {
      o.validate = false;
      continue;
    }
    if (i + 1 >= argc) usage("no value for " + key);
    const std::string value = argv[++i];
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
    } else if (key == "--jobs") {
      o.jobs = std::max(1u, static_cast<unsigned>(std::stoul(value)));
    } else if (key == "--emit") {
      if (value != "all" && std::find(std::begin(hostile::kRecipes), std::end(hostile::kRecipes), value) ==
                                std::end(hostile::kRecipes))
        usage("no recipe " + value);
      o.emit = value;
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

// One conversion to make: a generated scene (made by the worker) or a case
// folder, with a recipe.
struct Item {
  std::optional<hostile::Generator> generator;
  std::uint64_t seed = 0;
  fs::path folder;
  std::string emit;  // empty: the scene's own
};

// What the runs of one kind came to.
struct Tally {
  std::uint64_t runs = 0, converted = 0, declined = 0, corrupt = 0, failed = 0, glbs = 0, invalid = 0;
  std::map<std::string, std::uint64_t> reasons;
  double cpu = 0, over_limit_mib = -1e9, uncounted_mib = -1e9;
};

class Campaign {
 public:
  explicit Campaign(const Options& o) : o_(o) {}

  int run() {
    TempDir work;
    const auto fixed = hostile::fixed_cost(o_.target, work.path());
    if (!fixed) usage(fixed.error().message);
    fixed_ = *fixed;
    std::printf("fixed cost %.1f MiB\n", static_cast<double>(fixed_) / (1 << 20));
    if (o_.validate) {
      node_ = locate_program("node");
      if (node_.empty() ||
          !fs::exists(fs::path(hostile::validator_modules()) / "gltf-validator/package.json"))
        usage("no node or gltf-validator in " + hostile::validator_modules() +
              " (scripts/setup), or --no-validate");
    }
    const std::vector<Item> items = plan();
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned j = 0; j < o_.jobs; ++j)
      workers.emplace_back([&] {
        TempDir dir;
        std::vector<Pending> batch;
        for (std::size_t i; (i = next++) < items.size();) {
          convert(items[i], dir.path(), batch);
          if (batch.size() >= 40) validate(batch);
        }
        validate(batch);
      });
    for (std::thread& w : workers) w.join();
    print_tallies();
    std::printf("%llu of %llu runs failed\n", static_cast<unsigned long long>(failed_),
                static_cast<unsigned long long>(items.size()));
    return failed_ == 0 ? 0 : 1;
  }

 private:
  // A GLB waiting for the validator.
  struct Pending {
    hostile::HostileScene scene;
    std::string kind;
    fs::path glb;
  };

  std::vector<Item> plan() const {
    std::vector<std::string> recipes;
    if (o_.emit == "all")
      recipes.assign(std::begin(hostile::kRecipes), std::end(hostile::kRecipes));
    else
      recipes.push_back(o_.emit);
    std::vector<Item> items;
    if (o_.cases) {
      std::vector<fs::path> folders;
      for (const auto& entry : fs::directory_iterator(*o_.cases))
        if (fs::exists(entry.path() / "case.json")) folders.push_back(entry.path());
      std::sort(folders.begin(), folders.end());
      for (const fs::path& folder : folders)
        for (const std::string& r : recipes) items.push_back({std::nullopt, 0, folder, r});
    } else {
      for (const hostile::Generator g : chosen(o_))
        for (std::uint64_t s = o_.seed; s < o_.seed + o_.count; ++s)
          for (const std::string& r : recipes) items.push_back({g, s, {}, r});
    }
    return items;
  }

  // The kind a run is counted under: the generator, or the case folder's
  // name up to its first '_', '-' or digit after the family ("obj-text",
  // "fbx-bin", "usdz").
  static std::string kind_of(const Item& item) {
    if (item.generator) return std::string(hostile::name(*item.generator));
    const std::string name = item.folder.filename().string();
    const auto dash = name.find('-');
    const auto end = name.find_first_of("_-0123456789", dash == std::string::npos ? 0 : dash + 1);
    std::string kind = name.substr(0, end);
    if (kind.ends_with('-')) kind.pop_back();
    return kind;
  }

  void convert(const Item& item, const fs::path& dir, std::vector<Pending>& batch) {
    hostile::HostileScene scene;
    if (item.generator) {
      scene = hostile::generate(*item.generator, item.seed);
    } else {
      auto read = hostile::read_case(item.folder);
      if (!read) usage(read.error().message);
      scene = std::move(*read);
    }
    if (!item.emit.empty()) scene.emit = item.emit;
    const std::string kind = kind_of(item) + "/" + scene.emit;
    const auto conversion = hostile::convert(o_.target, scene, dir, std::chrono::seconds(120));
    std::optional<std::string> problem;
    std::string outcome;
    if (!conversion) {
      problem = conversion.error().message;
    } else {
      problem = hostile::unhandled(scene, *conversion, fixed_, o_.cpu);
      const auto report = nlohmann::json::parse(conversion->report, nullptr, false);
      if (report.is_object())
        outcome =
            report.value("outcome", "") + " " + report.value("reason", "") + " " + report.value("detail", "");
    }
    std::lock_guard lock(mutex_);
    Tally& t = tallies_[kind];
    ++t.runs;
    if (conversion) {
      const int status = conversion->exit_code;
      t.converted += status == 0;
      t.declined += status == 2;
      t.corrupt += status == 3;
      if (status == 2) {
        const auto report = nlohmann::json::parse(conversion->report, nullptr, false);
        if (report.is_object()) ++t.reasons[report.value("reason", "?")];
      }
      t.cpu = std::max(t.cpu, conversion->cpu_seconds);
      t.over_limit_mib = std::max(t.over_limit_mib, (static_cast<double>(conversion->peak_rss_bytes) -
                                                     static_cast<double>(scene.memory_limit)) /
                                                        (1 << 20));
      std::uint64_t counted = 0;
      if (const auto report = nlohmann::json::parse(conversion->report, nullptr, false); report.is_object())
        counted = report.value("timings", nlohmann::json::object()).value("peakBytes", std::uint64_t{0});
      t.uncounted_mib = std::max(
          t.uncounted_mib,
          (static_cast<double>(conversion->peak_rss_bytes) - static_cast<double>(counted)) / (1 << 20));
      std::printf("%s %s/%s: %.1f s, %.1f MiB of %.0f (%.1f counted); %s\n", problem ? "FAIL" : "ok",
                  scene.name.c_str(), scene.emit.c_str(), conversion->cpu_seconds,
                  static_cast<double>(conversion->peak_rss_bytes) / (1 << 20),
                  static_cast<double>(scene.memory_limit) / (1 << 20),
                  static_cast<double>(counted) / (1 << 20), outcome.substr(0, 160).c_str());
    }
    if (problem) {
      fail(t, scene, *problem);
    } else if (conversion && conversion->exit_code == 0 && o_.validate) {
      const fs::path glb = dir / fmt::format("{}.{}.glb", scene.name, scene.emit);
      std::error_code error;
      fs::rename(dir / "out.glb", glb, error);
      if (error) usage("cannot keep " + glb.string());
      batch.push_back({std::move(scene), kind, glb});
    }
    std::fflush(stdout);
  }

  // Both sets of rules on the batch's GLBs; each file goes afterwards.
  void validate(std::vector<Pending>& batch) {
    if (batch.empty()) return;
    std::vector<fs::path> files;
    for (const Pending& p : batch) files.push_back(p.glb);
    const auto khronos = hostile::khronos_errors(node_, hostile::validator_modules(), files);
    for (std::size_t i = 0; i < batch.size(); ++i) {
      std::vector<std::string> errors = hostile::rule_errors(batch[i].glb);
      if (!khronos)
        errors.push_back(khronos.error().message);
      else
        errors.insert(errors.end(), (*khronos)[i].begin(), (*khronos)[i].end());
      std::lock_guard lock(mutex_);
      Tally& t = tallies_[batch[i].kind];
      ++t.glbs;
      if (!errors.empty()) {
        ++t.invalid;
        std::string text = "invalid GLB:";
        for (std::size_t e = 0; e < errors.size() && e < 5; ++e) text += "\n    " + errors[e];
        std::printf("FAIL %s/%s\n", batch[i].scene.name.c_str(), batch[i].scene.emit.c_str());
        fail(t, batch[i].scene, text);
      }
      std::error_code ignored;
      fs::remove(batch[i].glb, ignored);
    }
    std::fflush(stdout);
    batch.clear();
  }

  // Under the mutex.
  void fail(Tally& t, const hostile::HostileScene& scene, const std::string& problem) {
    ++t.failed;
    ++failed_;
    std::printf("  %s (%s)\n", problem.c_str(), scene.note.c_str());
    if (o_.keep) (void)hostile::write_case(*o_.keep / (scene.name + "-" + scene.emit), scene);
  }

  void print_tallies() const {
    std::printf("\n%-28s %6s %9s %8s %7s %6s %10s %7s %12s %12s %8s  %s\n", "kind/recipe", "runs",
                "converted", "declined", "corrupt", "failed", "GLBs valid", "invalid", "RSS-limit",
                "RSS-counted", "CPU s", "declined as");
    for (const auto& [kind, t] : tallies_) {
      std::string reasons;
      for (const auto& [reason, n] : t.reasons) reasons += fmt::format("{} {}, ", reason, n);
      if (!reasons.empty()) reasons.resize(reasons.size() - 2);
      std::printf("%-28s %6llu %9llu %8llu %7llu %6llu %10llu %7llu %8.1f MiB %8.1f MiB %8.1f  %s\n",
                  kind.c_str(), static_cast<unsigned long long>(t.runs),
                  static_cast<unsigned long long>(t.converted), static_cast<unsigned long long>(t.declined),
                  static_cast<unsigned long long>(t.corrupt), static_cast<unsigned long long>(t.failed),
                  static_cast<unsigned long long>(t.glbs - t.invalid),
                  static_cast<unsigned long long>(t.invalid), t.over_limit_mib, t.uncounted_mib, t.cpu,
                  reasons.c_str());
    }
  }

  const Options& o_;
  std::uint64_t fixed_ = 0;
  std::string node_;
  std::mutex mutex_;
  std::map<std::string, Tally> tallies_;
  std::uint64_t failed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.command == "run") return Campaign(o).run();
  if (o.command != "write") usage("unknown command " + o.command);
  for (const hostile::Generator g : chosen(o))
    for (std::uint64_t s = o.seed; s < o.seed + o.count; ++s) {
      const hostile::HostileScene scene = hostile::generate(g, s);
      if (auto written = hostile::write_case(fs::path(o.target) / scene.name, scene); !written)
        usage(written.error().message);
    }
  return 0;
}

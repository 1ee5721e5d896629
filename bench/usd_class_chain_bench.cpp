// Growth of composition with the length of class-arc chains: stages whose
// default prim references the first of n levels of classes, either a
// straight chain (each class inherits the next) or a diamond (two classes a
// level, each inheriting both of the next), n from 20 to 200. Each stage is
// opened with the default resolver and every prim walked through the stage,
// as the scene converter does, so each class composes its own chain too.
// The reference is quadratic growth: each size's CPU time is divided by
// that of 20 levels and set beside (n / 20)^2; the exponent of the growth
// from 20 to 200 is the goal (at most 2). Rounds are paired: every size of
// both shapes runs once per round, so the load of a shared machine falls on
// all of them alike, and each size is summed up by its median.
//
// Measured on the shared build machine under load (load average
// 7.7 / 9.8 / 11.1; 5 paired rounds), cpu ms median and the ratio to 20:
//   levels          20     40     80    120    160    200   exponent
//   chain         1.77   3.98   16.7   37.4   57.3   78.4   1.65
//   diamond       5.28   18.1   81.9    198    316    444   1.92
//   (n / 20)^2       1      4     16     36     64    100   2
// Chains past 100 arcs end at the arc-chain limit. Before class chains
// were carried up once, the converter took 0.4 s on a chain of 20 levels,
// 30 s on 40 and 461 s on 60.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "paired_runs.h"
#include "rovuvirod/usd/ar/default_resolver.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/usd/file_formats.h"

namespace {

namespace fs = std::filesystem;
namespace bench = rovuvirod::bench;
namespace usd = rovuvirod::usd;

struct Shape {
  const char* name;
  std::vector<const char*> classes;  // the classes of one level
};
const Shape kShapes[] = {{"chain", {"A"}}, {"diamond", {"A", "B"}}};

std::vector<int> sizes() {
  if (bench::smoke()) return {20, 40};
  return {20, 40, 80, 120, 160, 200};
}

std::string stage_text(const Shape& shape, int levels) {
  std::string out = "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n";
  for (int i = 0; i < levels; ++i)
    for (const char* name : shape.classes) {
      std::string targets;
      for (const char* next : shape.classes)
        targets += (targets.empty() ? "</" : ", </") + std::string(next) + std::to_string(i + 1) + ">";
      out += "class \"" + std::string(name) + std::to_string(i) + "\" ( prepend inherits = [" + targets +
             "] ) { }\n";
    }
  for (const char* name : shape.classes)
    out += "def Xform \"" + std::string(name) + std::to_string(levels) + "\" { def Cube \"C\" { } }\n";
  out += "def Xform \"World\" ( prepend references = </A0> ) { }\n";
  return out;
}

double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Opens the stage and walks every prim; the CPU seconds, negative on failure.
double compose(const fs::path& file, size_t& prims) {
  const double start = process_cpu();
  auto holder = std::make_shared<usd::sdf::LayerStoreHolder>();
  usd::usd::StageOpenContext c;
  c.resolver =
      std::make_shared<usd::ar::ResolverHandle>(std::make_shared<usd::ar::DefaultResolver>(), holder);
  c.store_cell = holder;
  c.formats = &usd::usd::file_formats();
  const usd::sdf::LoadingContext env = c.loading_context();
  auto layer = usd::usd::open_layer(env, file.string());
  if (!layer) return -1;
  auto variables = usd::usd::layer_expression_variables(*layer);
  if (!variables) return -1;
  auto tree = usd::usd::load_layer_tree(env, *layer, *variables, c.muted_layers);
  if (!tree) return -1;
  usd::usd::Stage stage = usd::usd::Stage::open(std::move(c), std::move(tree->layers), 0,
                                                std::move(tree->errors), std::move(tree->records));
  const usd::usd::PrimFlagsPredicate all{0, 0};
  prims = 0;
  std::vector<usd::usd::Prim> todo{usd::usd::Prim{stage, usd::sdf::Path::absolute_root()}};
  while (!todo.empty()) {
    usd::usd::Prim prim = std::move(todo.back());
    todo.pop_back();
    auto kids = usd::usd::children(prim, all);
    if (!kids) return -1;
    for (usd::usd::Prim& k : *kids) {
      ++prims;
      todo.push_back(std::move(k));
    }
  }
  return process_cpu() - start;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const fs::path dir = bench::work_dir("usd_class_chain_bench");
  const std::vector<int> levels = sizes();
  std::vector<std::vector<fs::path>> files(std::size(kShapes));
  for (size_t s = 0; s < std::size(kShapes); ++s)
    for (int n : levels) {
      const fs::path file = dir / (std::string(kShapes[s].name) + std::to_string(n) + ".usda");
      std::ofstream(file) << stage_text(kShapes[s], n);
      files[s].push_back(file);
    }

  const int rounds = bench::rounds(bench::smoke() ? 1 : 5);
  std::vector<std::vector<bench::Series>> cpu(std::size(kShapes), std::vector<bench::Series>(levels.size()));
  std::vector<std::vector<size_t>> prims(std::size(kShapes), std::vector<size_t>(levels.size()));
  bool failed = false;
  benchmark::RegisterBenchmark("usd_class_chain/paired_rounds",
                               [&](benchmark::State& state) {
                                 for (auto _ : state) {
                                   const double start = bench::now_seconds();
                                   for (size_t s = 0; s < std::size(kShapes); ++s)
                                     for (size_t i = 0; i < levels.size(); ++i) {
                                       const double t = compose(files[s][i], prims[s][i]);
                                       if (t < 0) {
                                         failed = true;
                                         state.SkipWithError("a stage did not compose");
                                         return;
                                       }
                                       cpu[s][i].add(t);
                                     }
                                   state.SetIterationTime(bench::now_seconds() - start);
                                 }
                               })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (failed) return 1;

  const bench::LoadAverages load = bench::load_averages();
  std::printf("\n%d paired rounds; load average %.1f %.1f %.1f\n", rounds, load.one, load.five, load.fifteen);
  std::printf("%-8s %7s %7s %14s %14s %12s %12s\n", "shape", "levels", "prims", "cpu ms min", "cpu ms med",
              "med / 20", "(n / 20)^2");
  for (size_t s = 0; s < std::size(kShapes); ++s) {
    const double base = cpu[s][0].median();
    for (size_t i = 0; i < levels.size(); ++i) {
      const double ratio = cpu[s][i].median() / base;
      const double square = std::pow(levels[i] / double(levels[0]), 2);
      std::printf("%-8s %7d %7zu %14.2f %14.2f %12.2f %12.2f\n", kShapes[s].name, levels[i], prims[s][i],
                  cpu[s][i].min() * 1e3, cpu[s][i].median() * 1e3, ratio, square);
    }
    const double growth =
        std::log(cpu[s].back().median() / base) / std::log(levels.back() / double(levels[0]));
    std::printf("%-8s growth exponent from %d to %d levels: %.2f (goal: at most 2)\n", kShapes[s].name,
                levels.front(), levels.back(), growth);
  }
  return 0;
}

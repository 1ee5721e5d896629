// Prim indexing of a generated stage of 100,001 prims: ten groups of 100
// prims that reference one asset (1,000 references) and 299 plain prims
// each. The asset nests variant sets four deep ({v1=a}{v2=b}{v3=c}{v4=d}),
// each selection adding four prims with five children, so every reference
// brings 96 prims below it. The stage side opens the root layer with the
// default resolver and walks every prim through the stage (the children of
// each prim, which composes its index, the asset loaded on demand). The
// reference side opens one flattened layer holding the same final prims,
// written directly by this program, and walks the same prims through its
// "primChildren", reading the specifier and "active" the stage's flags
// read. Both layers are binary files written with our own writer.
//
// Each side runs in a child process of its own, so its resident peak
// (wait4) is its own; rounds are paired (stage, then flat). The children
// report the CPU time of opening and of the walk; "indexing" below is the
// stage side's walk. The goal: the stage within 5x of the flat layer.
// Files are written once under ./usd_prim_index_bench (a small stage under
// ROVUVIROD_BENCH_SMOKE=1).
//
// Measured on the shared 8-core build machine under load (load average
// 23.0 / 28.5 / 34.8; 5 paired rounds), 2026-12-17:
//   side    cpu s min/med   open cpu s   walk cpu s min/med   walk us/prim   peak MB
//   stage   5.640 / 5.806      0.039       4.783 / 4.887          48.9        159.7
//   flat    0.917 / 1.061      0.669       0.134 / 0.151           1.5         46.4
//   stage / flat per round (min / median): open+walk cpu 4.18 / 4.98,
//   peak memory 3.43 / 3.43.
//   Before the indexing work the stage walk took 6.3 s (one round, load 32).
//   perf: about half of the walk is the index store's per-prim records
//   (prim table, site and stack dependencies) and the allocations they
//   make; the indexer itself is about a fifth.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "paired_runs.h"
#include "rovuvirod/usd/ar/default_resolver.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/usd/file_formats.h"
#include "rovuvirod/usd/usda/text_format.h"
#include "rovuvirod/usd/usdc/crate.h"

namespace {

namespace fs = std::filesystem;
namespace bench = rovuvirod::bench;
namespace usd = rovuvirod::usd;
using VT = usd::vt::ValueType;

struct Sizes {
  int groups, instances, plain, leaves;
};
Sizes sizes() {
  return bench::smoke() ? Sizes{2, 3, 5, 2} : Sizes{10, 100, 299, 5};
}
constexpr int kLevels = 4;      // variant sets nested this deep
constexpr int kLevelPrims = 4;  // prims each selection adds
constexpr const char* kSets[kLevels][2] = {{"v1", "a"}, {"v2", "b"}, {"v3", "c"}, {"v4", "d"}};

// What one variant selection adds: prims <Letter><n>, each with leaves.
std::string level_prims(int level, const std::string& indent) {
  std::string out;
  const char letter = char('A' + level);
  for (int n = 0; n < kLevelPrims; ++n) {
    out += indent + "def Xform \"" + letter + std::to_string(n) + "\" {\n";
    for (int l = 0; l < sizes().leaves; ++l)
      out += indent + "    def Scope \"L" + std::to_string(l) + "\" { double size = " + std::to_string(l) +
             " }\n";
    out += indent + "}\n";
  }
  return out;
}

// The asset: each selected variant declares the next set and adds its prims;
// an unselected variant beside each would add another prim.
std::string asset_text() {
  std::string selections, body;
  for (int level = 0; level < kLevels; ++level)
    selections += std::string("        string ") + kSets[level][0] + " = \"" + kSets[level][1] + "\"\n";
  std::function<void(int, const std::string&)> nest = [&](int level, const std::string& indent) {
    if (level == kLevels) return;
    body += indent + "variantSet \"" + kSets[level][0] + "\" = {\n";
    body += indent + "    \"" + kSets[level][1] + "\" (\n";
    if (level + 1 < kLevels)
      body += indent + "        prepend variantSets = \"" + kSets[level + 1][0] + "\"\n";
    body += indent + "    ) {\n";
    body += level_prims(level, indent + "        ");
    nest(level + 1, indent + "        ");
    body += indent + "    }\n";
    body += indent + "    \"unused\" {\n" + indent + "        def \"Unused\" {}\n" + indent + "    }\n";
    body += indent + "}\n";
  };
  nest(0, "    ");
  return "#usda 1.0\n(\n    defaultPrim = \"Asset\"\n)\n\ndef Xform \"Asset\" (\n    variants = {\n" +
         selections + "    }\n    prepend variantSets = \"v1\"\n)\n{\n" + body + "}\n";
}

// The root layer, or with `flat` the same stage flattened: each instance
// holds the asset's selected prims itself.
std::string world_text(bool flat) {
  const Sizes s = sizes();
  std::string flat_body;
  if (flat)
    for (int level = 0; level < kLevels; ++level) flat_body += level_prims(level, "            ");
  std::string text = "#usda 1.0\n\ndef Xform \"World\" {\n";
  for (int g = 0; g < s.groups; ++g) {
    text += "    def Xform \"G" + std::to_string(g) + "\" {\n";
    for (int i = 0; i < s.instances; ++i) {
      const std::string name = "I" + std::to_string(i);
      if (flat)
        text += "        def Xform \"" + name + "\" {\n" + flat_body + "        }\n";
      else
        text += "        def Xform \"" + name + "\" ( references = @./asset.usdc@</Asset> ) {}\n";
    }
    for (int p = 0; p < s.plain; ++p)
      text +=
          "        def Scope \"P" + std::to_string(p) + "\" { double size = " + std::to_string(p) + " }\n";
    text += "    }\n";
  }
  return text + "}\n";
}

bool write_usdc(const std::string& text, const fs::path& to) {
  auto parsed = usd::usda::parse_layer(text);
  if (!parsed) {
    std::fprintf(stderr, "%s: %s\n", to.c_str(), parsed.error().display().c_str());
    return false;
  }
  auto written = usd::usdc::write_to_buffer(*parsed);
  if (!written) {
    std::fprintf(stderr, "%s: %s\n", to.c_str(), written.error().display().c_str());
    return false;
  }
  const auto bytes = written->bytes.view();
  std::ofstream(to.string() + ".part", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  fs::rename(to.string() + ".part", to);
  return true;
}

double process_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// What a side reports: prims walked, an order-free sum over their paths,
// and the CPU seconds of opening and of the walk.
struct Walk {
  size_t prims = 0;
  uint64_t checksum = 0;
  void visit(const usd::sdf::Path& p) {
    ++prims;
    checksum += std::hash<std::string_view>{}(p.str());
  }
};

usd::usd::StageOpenContext open_context() {
  auto holder = std::make_shared<usd::sdf::LayerStoreHolder>();
  usd::usd::StageOpenContext c;
  c.resolver =
      std::make_shared<usd::ar::ResolverHandle>(std::make_shared<usd::ar::DefaultResolver>(), holder);
  c.store_cell = holder;
  c.formats = &usd::usd::file_formats();
  return c;
}

int run_stage_side(const fs::path& root) {
  const double start = process_cpu();
  usd::usd::StageOpenContext c = open_context();
  const usd::sdf::LoadingContext env = c.loading_context();
  auto layer = usd::usd::open_layer(env, root.string());
  if (!layer) return std::fprintf(stderr, "%s\n", layer.error().display().c_str()), 1;
  auto variables = usd::usd::layer_expression_variables(*layer);
  if (!variables) return std::fprintf(stderr, "%s\n", variables.error().display().c_str()), 1;
  auto tree = usd::usd::load_layer_tree(env, *layer, *variables, c.muted_layers);
  if (!tree) return std::fprintf(stderr, "%s\n", tree.error().display().c_str()), 1;
  usd::usd::Stage stage = usd::usd::Stage::open(std::move(c), std::move(tree->layers), 0,
                                                std::move(tree->errors), std::move(tree->records));
  const double opened = process_cpu();

  using Flags = usd::usd::PrimFlags;
  const usd::usd::PrimFlagsPredicate filter{Flags::ACTIVE | Flags::LOADED | Flags::DEFINED, Flags::ABSTRACT};
  Walk walk;
  std::vector<usd::usd::Prim> todo{usd::usd::Prim{stage, usd::sdf::Path::absolute_root()}};
  while (!todo.empty()) {
    usd::usd::Prim prim = std::move(todo.back());
    todo.pop_back();
    auto kids = usd::usd::children(prim, filter);
    if (!kids) return std::fprintf(stderr, "%s\n", kids.error().display().c_str()), 1;
    for (usd::usd::Prim& k : *kids) {
      walk.visit(k.path);
      todo.push_back(std::move(k));
    }
  }
  std::printf("%zu %llu %.6f %.6f\n", walk.prims, static_cast<unsigned long long>(walk.checksum),
              opened - start, process_cpu() - opened);
  return 0;
}

int run_flat_side(const fs::path& flat) {
  const double start = process_cpu();
  usd::usd::StageOpenContext c = open_context();
  auto layer = usd::usd::open_layer(c.loading_context(), flat.string());
  if (!layer) return std::fprintf(stderr, "%s\n", layer.error().display().c_str()), 1;
  std::shared_ptr<usd::sdf::Layer> held = layer->layer();
  const usd::sdf::LayerData& data = held->data();
  const double opened = process_cpu();

  Walk walk;
  std::vector<usd::sdf::Path> todo{usd::sdf::Path::absolute_root()};
  while (!todo.empty()) {
    usd::sdf::Path path = std::move(todo.back());
    todo.pop_back();
    auto names = data.get_field(path, "primChildren");
    if (!names) return std::fprintf(stderr, "%s: unreadable children\n", std::string(path.str()).c_str()), 1;
    if (!*names) continue;
    const auto* tokens = (*names)->get().get<VT::TokenVec>();
    if (tokens == nullptr) return 1;
    for (const usd::tf::Token& t : *tokens) {
      auto child = path.append_path(t.str());
      if (!child) return 1;
      auto specifier = data.get_field(*child, "specifier");
      auto active = data.get_field(*child, "active");
      if (!specifier || !active) return 1;
      const bool defined = *specifier && (**specifier)->get<VT::Specifier>() != nullptr &&
                           *(**specifier)->get<VT::Specifier>() == usd::vt::Specifier::Def;
      const bool off = *active && (**active)->get<VT::Bool>() != nullptr && !*(**active)->get<VT::Bool>();
      if (!defined || off) continue;
      walk.visit(*child);
      todo.push_back(std::move(*child));
    }
  }
  std::printf("%zu %llu %.6f %.6f\n", walk.prims, static_cast<unsigned long long>(walk.checksum),
              opened - start, process_cpu() - opened);
  return 0;
}

struct SideRun {
  bench::ChildRun child;
  size_t prims = 0;
  unsigned long long checksum = 0;
  double open_cpu = 0, walk_cpu = 0;
};

SideRun run_side(const std::string& self, const char* side, const fs::path& file) {
  SideRun r;
  r.child = bench::run_child({self, "--side", side, file.string()}, {}, true);
  if (r.child.ok && std::sscanf(r.child.out.c_str(), "%zu %llu %lf %lf", &r.prims, &r.checksum, &r.open_cpu,
                                &r.walk_cpu) != 4)
    r.child.ok = false;
  return r;
}

int generate(const fs::path& dir) {
  return write_usdc(asset_text(), dir / "asset.usdc") && write_usdc(world_text(false), dir / "world.usdc") &&
                 write_usdc(world_text(true), dir / "flat.usdc")
             ? 0
             : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--side") == 0)
    return std::strcmp(argv[2], "stage") == 0 ? run_stage_side(argv[3]) : run_flat_side(argv[3]);
  if (argc == 3 && std::strcmp(argv[1], "--generate") == 0) return generate(argv[2]);

  benchmark::Initialize(&argc, argv);
  const fs::path dir = fs::absolute(bench::smoke() ? "usd_prim_index_bench/smoke" : "usd_prim_index_bench");
  fs::create_directories(dir);
  const fs::path root = dir / "world.usdc", flat = dir / "flat.usdc";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Written by a child: a child's resident peak starts from what its
  // parent holds when it is spawned, so this process stays small.
  if (!fs::exists(flat) && !bench::run_child({self, "--generate", dir.string()}).ok) {
    std::fprintf(stderr, "the stage files could not be written\n");
    return 1;
  }

  const int rounds = bench::rounds(bench::smoke() ? 1 : 5);
  bench::Series wall[2], cpu[2], peak[2], open_cpu[2], walk_cpu[2], cpu_ratio, walk_ratio, peak_ratio;
  size_t prims = 0;
  bool failed = false;
  benchmark::RegisterBenchmark(
      "usd_prim_index/paired_rounds",
      [&](benchmark::State& state) {
        for (auto _ : state) {
          SideRun runs[2] = {run_side(self, "stage", root), run_side(self, "flat", flat)};
          for (int i = 0; i < 2; ++i)
            if (!runs[i].child.ok) {
              failed = true;
              state.SkipWithError(i == 0 ? "the stage side failed" : "the flat side failed");
              return;
            }
          if (runs[0].prims != runs[1].prims || runs[0].checksum != runs[1].checksum) {
            failed = true;
            state.SkipWithError("the stage and the flat layer walked different prims");
            return;
          }
          prims = runs[0].prims;
          for (int i = 0; i < 2; ++i) {
            wall[i].add(runs[i].child.wall);
            cpu[i].add(runs[i].child.cpu);
            peak[i].add(runs[i].child.peak_mb);
            open_cpu[i].add(runs[i].open_cpu);
            walk_cpu[i].add(runs[i].walk_cpu);
          }
          cpu_ratio.add((runs[0].open_cpu + runs[0].walk_cpu) / (runs[1].open_cpu + runs[1].walk_cpu));
          walk_ratio.add(runs[0].walk_cpu / runs[1].walk_cpu);
          peak_ratio.add(runs[0].child.peak_mb / runs[1].child.peak_mb);
          state.SetIterationTime(runs[0].child.wall + runs[1].child.wall);
        }
      })
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond)
      ->Iterations(rounds);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (failed) return 1;

  const bench::LoadAverages load = bench::load_averages();
  const Sizes s = sizes();
  std::printf(
      "\n%zu prims, %d references to one asset, variant sets nested %d deep; %d paired rounds; "
      "load average %.1f %.1f %.1f\n",
      prims, s.groups * s.instances, kLevels, rounds, load.one, load.five, load.fifteen);
  std::printf("%-6s %17s %17s %17s %17s %17s %12s\n", "side", "wall s min/med", "cpu s min/med",
              "open cpu s min/med", "walk cpu s min/med", "walk us/prim med", "peak MB min");
  const char* names[2] = {"stage", "flat"};
  for (int i = 0; i < 2; ++i)
    std::printf("%-6s %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %8.3f %17.3f %12.1f\n", names[i],
                wall[i].min(), wall[i].median(), cpu[i].min(), cpu[i].median(), open_cpu[i].min(),
                open_cpu[i].median(), walk_cpu[i].min(), walk_cpu[i].median(),
                walk_cpu[i].median() / double(prims) * 1e6, peak[i].min());
  std::printf(
      "stage / flat per round, min/median: open+walk cpu %.2f / %.2f (goal: within 5), walk cpu "
      "%.2f / %.2f, peak memory %.2f / %.2f\n",
      cpu_ratio.min(), cpu_ratio.median(), walk_ratio.min(), walk_ratio.median(), peak_ratio.min(),
      peak_ratio.median());
  return 0;
}

// World transforms of every prim of a generated 100,000-prim stage (Xform
// prims 10 x 100 x 100 deep, each with a translate, a rotateXYZ and a
// scale op), read at a time code through the composed stage: the ordered
// operations of each prim, their values through their queries, the local
// matrix times the parent's world matrix. The reference reads the same
// order and values from the one layer directly (each op's samples looked
// for first, as a read at a time code must) and multiplies them the same
// way; "vs_layer" is the time per prim over the reference's (goal: within
// 3x).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "geom_stage.h"
#include "rovuvirod/usd_schemas/geom/xformable.h"

namespace {

using namespace rovuvirod;
using usd::gf::Matrix4d;
using VT = usd::vt::ValueType;

struct Prim {
  usd::sdf::Path path;
  size_t parent = SIZE_MAX;  // index of the parent prim; none for the top level
};

struct Fixture {
  usd_schemas::test::GeomStage files;
  std::optional<usd::usd::Stage> stage;
  std::vector<Prim> prims;  // parents before children

  Fixture() {
    const size_t top = 10, middle = bench::smoke() ? 4 : 100, leaves = bench::smoke() ? 4 : 100;
    std::string text;
    auto def = [&](const std::string& name, size_t n, int depth) {
      char ops[256];
      std::snprintf(ops, sizeof ops,
                    "double3 xformOp:translate = (%zu, %d, 1.5)\n"
                    "float3 xformOp:rotateXYZ = (%zu, 15, 30)\n"
                    "float3 xformOp:scale = (1, 1.25, 0.5)\n"
                    "uniform token[] xformOpOrder = [\"xformOp:translate\", \"xformOp:rotateXYZ\", "
                    "\"xformOp:scale\"]\n",
                    n % 17, depth, n % 90);
      text += std::string(depth * 2, ' ') + "def Xform \"" + name + "\" {\n" + ops;
    };
    for (size_t a = 0; a < top; ++a) {
      const std::string an = "A" + std::to_string(a);
      def(an, a, 0);
      const size_t ai = prims.size();
      prims.push_back({usd::sdf::Path::from_text_unchecked("/" + an)});
      for (size_t b = 0; b < middle; ++b) {
        const std::string bn = "B" + std::to_string(b);
        def(bn, b, 1);
        const size_t bi = prims.size();
        prims.push_back({usd::sdf::Path::from_text_unchecked("/" + an + "/" + bn), ai});
        for (size_t c = 0; c < leaves; ++c) {
          const std::string cn = "C" + std::to_string(c);
          def(cn, c, 2);
          text += "}\n";
          prims.push_back({usd::sdf::Path::from_text_unchecked("/" + an + "/" + bn + "/" + cn), bi});
        }
        text += "}\n";
      }
      text += "}\n";
    }
    files.write("/s/root.usda", text);
    stage = files.open_geom("/s/root.usda");
  }
};

bool through_stage(Fixture& f, std::vector<Matrix4d>& world);

// Composed once before the rounds: they time reads, not composition.
Fixture& fixture() {
  static Fixture f;
  static const bool warm = [] {
    std::vector<Matrix4d> world(f.prims.size());
    return through_stage(f, world);
  }();
  (void)warm;
  return f;
}

// Row vectors: the local matrix applies first, then the parent's world.
Matrix4d world_of(const Matrix4d& local, const std::vector<Matrix4d>& world, const Prim& p) {
  return p.parent == SIZE_MAX ? local : usd::gf::mul(local, world[p.parent]);
}

bool through_stage(Fixture& f, std::vector<Matrix4d>& world) {
  for (size_t i = 0; i < f.prims.size(); ++i) {
    const Prim& p = f.prims[i];
    auto ops = usd_schemas::geom::ordered_ops(usd::usd::Prim{*f.stage, p.path});
    if (!ops || ops->ops.size() != 3) return false;
    Matrix4d local = Matrix4d::identity();
    for (usd_schemas::geom::XformOp& op : ops->ops) {
      auto read = op.query.get(1.0);
      if (!read) return false;
      const usd::vt::Value* v = std::get_if<usd::vt::Value>(&read->v);
      if (v == nullptr) return false;
      auto m = usd_schemas::geom::op_matrix(op.kind, *v, op.invert);
      if (!m) return false;
      local = usd::gf::mul(local, *m);
    }
    world[i] = world_of(local, world, p);
  }
  return true;
}

// An op's value at the time code straight from the layer: its samples
// first, as any reader at a time must look, then its default. The fixture
// authors no samples, so finding some fails the reference.
const usd::vt::Value* op_value(usd::sdf::LayerData& data, const usd::sdf::Path& path,
                               std::optional<usd::sdf::FieldValue>& held) {
  auto samples = data.get_field(path, "timeSamples");
  if (!samples || *samples) return nullptr;
  auto value = data.get_field(path, "default");
  if (!value || !*value) return nullptr;
  held = std::move(*value);
  return &held->get();
}

bool from_layer(Fixture& f, usd::sdf::LayerData& data, std::vector<Matrix4d>& world) {
  for (size_t i = 0; i < f.prims.size(); ++i) {
    const Prim& p = f.prims[i];
    auto order_path = p.path.append_property("xformOpOrder");
    if (!order_path) return false;
    auto order = data.get_field(*order_path, "default");
    if (!order || !*order) return false;
    const auto* tokens = (*order)->get().get<VT::TokenVec>();
    if (tokens == nullptr) return false;
    Matrix4d local = Matrix4d::identity();
    for (const usd::tf::Token& t : *tokens) {
      auto op_path = p.path.append_property(t.str());
      if (!op_path) return false;
      std::optional<usd::sdf::FieldValue> held;
      const usd::vt::Value* value = op_value(data, *op_path, held);
      if (value == nullptr) return false;
      auto m = usd_schemas::geom::op_matrix(usd_schemas::geom::from_op_name(t.str()), *value, false);
      if (!m) return false;
      local = usd::gf::mul(local, *m);
    }
    world[i] = world_of(local, world, p);
  }
  return true;
}

// The thread's CPU time: on a shared machine wall time mostly measures the
// other tenants.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double load_average() {
  double load = 0;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = 0;
    std::fclose(file);
  }
  return load;
}

// Paired rounds: each round reads every prim through the stage and then
// from the layer; the iteration time is the stage pass's CPU time.
void BM_WorldTransforms(benchmark::State& state) {
  Fixture& f = fixture();
  usd::sdf::LayerData& data = f.files.layer("/s/root.usda")->data();
  std::vector<Matrix4d> stage_world(f.prims.size()), layer_world(f.prims.size());
  std::vector<double> ratios;
  double stage_total = 0, layer_total = 0;
  for (auto _ : state) {
    double start = cpu_seconds();
    if (!through_stage(f, stage_world)) {
      state.SkipWithError("stage read failed");
      return;
    }
    const double stage_pass = cpu_seconds() - start;
    start = cpu_seconds();
    if (!from_layer(f, data, layer_world)) {
      state.SkipWithError("layer read failed");
      return;
    }
    const double layer_pass = cpu_seconds() - start;
    // Both sides must have computed the same matrices.
    for (size_t i = 0; i < f.prims.size(); ++i)
      for (size_t r = 0; r < 4; ++r)
        for (size_t c = 0; c < 4; ++c)
          if (std::fabs(stage_world[i].at(r, c) - layer_world[i].at(r, c)) > 1e-9) {
            state.SkipWithError("the stage and the layer disagree");
            return;
          }
    state.SetIterationTime(stage_pass);
    stage_total += stage_pass;
    layer_total += layer_pass;
    ratios.push_back(stage_pass / layer_pass);
  }
  std::sort(ratios.begin(), ratios.end());
  const double rounds = static_cast<double>(std::max<size_t>(1, ratios.size()));
  const double prims = static_cast<double>(f.prims.size());
  state.counters["prims"] = prims;
  state.counters["stage_ns_per_prim"] = stage_total / rounds / prims * 1e9;
  state.counters["layer_ns_per_prim"] = layer_total / rounds / prims * 1e9;
  state.counters["vs_layer_median"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  state.counters["vs_layer_min"] = ratios.empty() ? 0 : ratios.front();
  state.counters["load_average"] = load_average();
}
BENCHMARK(BM_WorldTransforms)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

// Flattened primvars of 1,000 meshes (an indexed float primvar of 64
// values and 128 indices at element size 2 on each), read at a time code
// through the composed stage: the flattened value (type name, value,
// indices and element size found and checked, the value gathered) and the
// interpolation. The reference reads the same fields from the one layer
// directly (typeName, interpolation, elementSize, and the values at the
// time code: samples looked for first) and gathers them the same way;
// "vs_layer" is the time per mesh over the reference's (goal: within 3x).
// Both sides read every mesh once before the timed rounds, so that the
// stage's prim indexes, composed on first use, are not timed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd_schemas/geom/primvar.h"
#include "stage_fixture.h"

namespace {

using namespace rovuvirod;
using VT = usd::vt::ValueType;

struct Fixture {
  usd::test_stage::StageFiles files;
  std::optional<usd::usd::Stage> stage;
  std::vector<usd::sdf::Path> primvars, indices;
  size_t meshes = 0;

  Fixture() {
    meshes = bench::smoke() ? 10 : 1000;
    std::string text;
    std::string values = "[", index_list = "[";
    for (int i = 0; i < 64; ++i) values += (i ? ", " : "") + std::to_string(i) + ".5";
    for (int i = 0; i < 128; ++i) index_list += (i ? ", " : "") + std::to_string((i * 7) % 32);
    values += "]";
    index_list += "]";
    for (size_t m = 0; m < meshes; ++m) {
      const std::string name = "M" + std::to_string(m);
      text += "def Mesh \"" + name + "\" {\n  float[] primvars:w = " + values +
              " ( interpolation = \"vertex\" elementSize = 2 )\n  int[] primvars:w:indices = " + index_list +
              "\n}\n";
      primvars.push_back(usd::sdf::Path::from_text_unchecked("/" + name + ".primvars:w"));
      indices.push_back(usd::sdf::Path::from_text_unchecked("/" + name + ".primvars:w:indices"));
    }
    files.write("/s/root.usda", text);
    stage = files.open_stage("/s/root.usda");
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A value at the time code straight from the layer: samples first, as any
// reader at a time must look, then the default. The fixture authors no
// samples, so finding some fails the reference.
common::Expected<std::optional<usd::sdf::FieldValue>, usd::sdf::FieldReadError> at_time(
    usd::sdf::LayerData& data, const usd::sdf::Path& path) {
  auto samples = data.get_field(path, "timeSamples");
  if (!samples || *samples) return std::optional<usd::sdf::FieldValue>();
  return data.get_field(path, "default");
}

std::vector<float> gather_direct(usd::sdf::LayerData& data, const usd::sdf::Path& value_path,
                                 const usd::sdf::Path& indices_path) {
  auto type_name = data.get_field(value_path, "typeName");
  if (!type_name || !*type_name || !(*type_name)->get().is<VT::Token>()) return {};
  auto interpolation = data.get_field(value_path, "interpolation");
  if (!interpolation || !*interpolation || !(*interpolation)->get().is<VT::Token>()) return {};
  benchmark::DoNotOptimize(interpolation);
  auto value = at_time(data, value_path);
  auto index_value = at_time(data, indices_path);
  auto size_value = data.get_field(value_path, "elementSize");
  if (!value || !*value || !index_value || !*index_value || !size_value || !*size_value) return {};
  const auto* floats = (*value)->get().get<VT::FloatVec>();
  const auto* idx = (*index_value)->get().get<VT::IntVec>();
  const auto* size = (*size_value)->get().get<VT::Int>();
  if (floats == nullptr || idx == nullptr || size == nullptr) return {};
  std::vector<float> out;
  out.reserve(idx->size() * static_cast<size_t>(*size));
  for (int32_t i : *idx)
    for (int32_t k = 0; k < *size; ++k) out.push_back((*floats)[static_cast<size_t>(i * *size + k)]);
  return out;
}

// The thread's CPU time: on a shared machine wall time mostly measures the
// other tenants.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One pass through the stage: false when a read fails.
bool stage_pass(Fixture& f) {
  for (size_t m = 0; m < f.meshes; ++m) {
    const usd_schemas::geom::Primvar pv(usd::usd::Attribute{*f.stage, f.primvars[m]});
    auto out = pv.compute_flattened_floats(1.0);
    if (!out || !*out || (*out)->size() != 256) return false;
    auto interpolation = pv.interpolation();
    if (!interpolation || *interpolation != usd_schemas::geom::Interpolation::Vertex) return false;
    benchmark::DoNotOptimize(out);
  }
  return true;
}

// One pass over the layer: false when a read fails.
bool layer_pass(Fixture& f, usd::sdf::LayerData& data) {
  for (size_t m = 0; m < f.meshes; ++m) {
    std::vector<float> out = gather_direct(data, f.primvars[m], f.indices[m]);
    if (out.size() != 256) return false;
    benchmark::DoNotOptimize(out);
  }
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Paired rounds: each round reads every mesh through the stage and then
// from the layer; the iteration time is the stage pass's CPU time.
void BM_FlattenedPrimvars(benchmark::State& state) {
  Fixture& f = fixture();
  usd::sdf::LayerData& data = f.files.layer("/s/root.usda")->data();
  if (!stage_pass(f) || !layer_pass(f, data)) {
    state.SkipWithError("a read failed");
    return;
  }
  std::vector<double> ratios, stage_times, layer_times;
  for (auto _ : state) {
    double start = cpu_seconds();
    const bool stage_ok = stage_pass(f);
    const double stage_cpu = cpu_seconds() - start;
    start = cpu_seconds();
    const bool layer_ok = layer_pass(f, data);
    const double layer_cpu = cpu_seconds() - start;
    if (!stage_ok || !layer_ok) {
      state.SkipWithError("a read failed");
      return;
    }
    state.SetIterationTime(stage_cpu);
    stage_times.push_back(stage_cpu);
    layer_times.push_back(layer_cpu);
    ratios.push_back(stage_cpu / layer_cpu);
  }
  if (ratios.empty()) return;
  const double meshes = static_cast<double>(f.meshes);
  state.counters["stage_ns_per_mesh_min"] =
      *std::min_element(stage_times.begin(), stage_times.end()) / meshes * 1e9;
  state.counters["stage_ns_per_mesh_median"] = median(stage_times) / meshes * 1e9;
  state.counters["layer_ns_per_mesh_min"] =
      *std::min_element(layer_times.begin(), layer_times.end()) / meshes * 1e9;
  state.counters["layer_ns_per_mesh_median"] = median(layer_times) / meshes * 1e9;
  state.counters["vs_layer_median"] = median(ratios);
  state.counters["vs_layer_min"] = *std::min_element(ratios.begin(), ratios.end());
  // A round's ratio falls whenever the short layer pass is disturbed, so the
  // least ratio runs low under load; the ratio of the least times does not.
  state.counters["vs_layer_of_least"] = *std::min_element(stage_times.begin(), stage_times.end()) /
                                        *std::min_element(layer_times.begin(), layer_times.end());
}
BENCHMARK(BM_FlattenedPrimvars)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

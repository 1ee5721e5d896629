// Layer stacks: a root layer with 100 sublayers (each with its own offset
// and scale) over 100k prim specs, 1,000 per sublayer. Measured:
//   compose       the stage's opening of the graph: admitting the 101
//                 loaded layers, reading their sublayers, composing and
//                 registering the root stack, relocations (heap peak too);
//   edit_upkeep   one small edit (a value authored on a prim of one
//                 sublayer) brought up to date incrementally; vs_scratch is
//                 its time over the compose time of the same stack.
//   resolve       an attribute value through the stack's offsets, at a time
//                 (the strongest opinion sits in the weakest layer).
// Layers are parsed once beforehand; composition reads loaded layers only.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "bench_support.h"
#include "heap_counter.h"
#include "layer_stack_fixture.h"
#include "rovuvirod/usd/pcp/value_resolution.h"

namespace {

using namespace rovuvirod::usd;
using rovuvirod::usd::test_stage::Stage;

struct Fixture {
  Stage stage;
  std::vector<sdf::LayerRef> layers;  // root first; kept open
  size_t sublayers = 0, prims_per_layer = 0;

  Fixture() {
    const bool smoke = rovuvirod::bench::smoke();
    sublayers = smoke ? 10 : 100;
    prims_per_layer = smoke ? 100 : 1000;
    std::string root = "(\n subLayers = [\n";
    for (size_t i = 0; i < sublayers; ++i) {
      root += "  @l" + std::to_string(i) + ".usda@ (offset = " + std::to_string(i) + "; scale = 2)" +
              (i + 1 < sublayers ? ",\n" : "\n");
      std::string body;
      for (size_t p = 0; p < prims_per_layer; ++p)
        body += "over \"P" + std::to_string(p) + "\" {\n double x.timeSamples = { 0: " + std::to_string(i) +
                ", 100: " + std::to_string(i + 100) + " }\n}\n";
      stage.write("/s/l" + std::to_string(i) + ".usda", body);
    }
    stage.write("/s/root.usda", root + " ]\n)\n");
    layers.push_back(stage.open("/s/root.usda"));
    for (size_t i = 0; i < sublayers; ++i) layers.push_back(stage.open("/s/l" + std::to_string(i) + ".usda"));
  }

  // The stage's opening over the loaded layers.
  std::unique_ptr<pcp::LayerGraph> compose() {
    auto graph = std::make_unique<pcp::LayerGraph>(stage.handle);
    graph->set_root_layers(graph->admit_layer(layers[0], false, nullptr).layer_id, std::nullopt);
    for (size_t i = 1; i < layers.size(); ++i) graph->admit_layer(layers[i], false, nullptr);
    graph->refresh(pcp::LayerGraphRefreshMode::Initial, {});
    graph->refresh_relocations();
    return graph;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Compose(benchmark::State& state) {
  Fixture& f = fixture();
  int64_t peak = 0;
  for (auto _ : state) {
    const int64_t base = rovuvirod::bench::heap_peak_start();
    auto graph = f.compose();
    peak = std::max(peak, rovuvirod::bench::heap_peak_since(base));
    benchmark::DoNotOptimize(graph->stack_layers(0).size());
    state.PauseTiming();
    graph.reset();
    state.ResumeTiming();
  }
  state.counters["layers"] = static_cast<double>(f.layers.size());
  state.counters["prim_specs"] = static_cast<double>(f.sublayers * f.prims_per_layer);
  state.counters["peak_heap_KB"] = static_cast<double>(peak) / 1e3;
}
BENCHMARK(BM_Compose)->Unit(benchmark::kMicrosecond);

void BM_EditUpkeep(benchmark::State& state) {
  Fixture& f = fixture();
  auto graph = f.compose();
  // The from-scratch reference, best of a few rounds, measured alongside.
  double scratch = 1e9;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto fresh = f.compose();
    scratch = std::min(scratch, seconds_since(t0));
  }
  sdf::Layer& edited = *f.layers[f.layers.size() / 2].layer();
  const uint32_t id = *graph->find_layer_id(edited.identifier());
  const sdf::Path attr = sdf::Path::from_text_unchecked("/P7.x");
  double total = 0;
  int64_t round = 0;
  for (auto _ : state) {
    edited.data().set_field(attr, "default",
                            vt::Value::make<vt::ValueType::Double>(static_cast<double>(++round)));
    auto t0 = std::chrono::steady_clock::now();
    auto changes = graph->update_affected({id});
    total += seconds_since(t0);
    benchmark::DoNotOptimize(changes);
  }
  state.counters["vs_scratch"] = total / static_cast<double>(state.iterations()) / scratch;
  state.counters["scratch_us"] = scratch * 1e6;
}
BENCHMARK(BM_EditUpkeep)->Unit(benchmark::kMicrosecond);

void BM_ResolveThroughStack(benchmark::State& state) {
  Fixture& f = fixture();
  auto graph = f.compose();
  // Only the weakest layer keeps an opinion on /P3.y.
  sdf::Layer& weakest = *f.layers.back().layer();
  const sdf::Path attr = sdf::Path::from_text_unchecked("/P3.y");
  (void)sdf::Layer::create_property_spec(weakest.data(), attr, sdf::SpecType::Attribute,
                                         tf::Token::from_str("double"), vt::Variability::Varying, false);
  vt::TimeSamples samples{{0, vt::Value::make<vt::ValueType::Double>(0)},
                          {10, vt::Value::make<vt::ValueType::Double>(10)}};
  weakest.data().set_field(attr, "timeSamples", vt::Value::make<vt::ValueType::TimeSamples>(samples));
  pcp::ClipState clips;
  pcp::CompositionErrorSet errors;
  pcp::AttributeQuery query{attr, 300.0, pcp::stage_interpolator(true), nullptr, false};
  for (auto _ : state) {
    pcp::CompositionReadGuard read(*graph);
    auto value = pcp::resolve_attribute_value(clips, read, 0, query, errors);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_ResolveThroughStack)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

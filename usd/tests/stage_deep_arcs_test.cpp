// Reference chains 10,000 deep through the stage: layers that each
// reference the next, prims that each reference the next, and deeper
// prims whose every arc needs a nested build. Composition stops at the
// arc-chain limit with a cycle error, loads only the layers the limit
// lets it reach, and never runs the call stack out.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "stage_fixture.h"

namespace rovuvirod::usd::usd {
namespace {

using test_stage::P;
using test_stage::StageFiles;

constexpr int kChain = 10000;

std::vector<std::string> error_texts(const pcp::CompositionErrorSet& set) {
  std::vector<std::string> out;
  for (const auto& e : set.errors) out.push_back(e.display());
  return out;
}

// The nodes of a prim's cached index that contribute opinions.
size_t contributing_nodes(Stage& stage, const Path& path) {
  auto cache = stage.composition().index_cache.borrow();
  const pcp::IndexCacheEntry* e = cache->find_entry(path);
  if (e == nullptr) return 0;
  size_t n = 0;
  for (const pcp::PrimStackEntry& p : e->prim_index.prim_stack)
    n += e->prim_index.graph.sites[p.node].active();
  return n;
}

size_t layers_loaded(Stage& stage) {
  return stage.composition().layer_graph.borrow()->admission_order().size();
}

std::string layer_name(int i) {
  return "/chain/l" + std::to_string(i) + ".usda";
}

// Writes l0 .. l<kChain-1>, layer i holding `text(i)`, opens l0, and checks
// that `prim` composes and that the chain ends with the one cycle error there.
Stage open_chain_ending_in_a_cycle(StageFiles& f, const std::function<std::string(int)>& text,
                                   const std::string& prim) {
  for (int i = 0; i < kChain; ++i) f.write(layer_name(i), text(i));
  Stage stage = f.open_stage(layer_name(0));
  EXPECT_EQ(test_stage::read(stage, prim, "specifier"), "specifier 0");
  auto errors = stage.composition_errors();
  EXPECT_TRUE(errors);
  if (errors) {
    EXPECT_EQ(error_texts(*errors), std::vector<std::string>{"composition arc cycle at " + prim});
  }
  return stage;
}

TEST(DeepArcs, ALayerChainStopsAtTheArcLimit) {
  // l<i>.usda references l<i+1>.usda: the stage loads layers as the
  // indexer asks for them, until the 101st arc of the chain is refused.
  StageFiles f;
  Stage stage = open_chain_ending_in_a_cycle(
      f,
      [](int i) {
        return "def \"P\" ( references = @./l" + std::to_string(i + 1) + ".usda@</P> ) { double v = " +
               std::to_string(i) + " }\n";
      },
      "/P");
  EXPECT_EQ(contributing_nodes(stage, P("/P")), 99u);
  // Only the layers the limit reaches were loaded: l0 to l98 on the
  // chain, and l99, opened before its arc was refused.
  EXPECT_EQ(layers_loaded(stage), 100u);
}

TEST(DeepArcs, PrimsAlongAPrimChainStopAtTheArcLimit) {
  // /P<i> references /P<i+1> in one layer, 10,000 prims deep. A prim more
  // than 98 arcs from the end stops at the limit with 99 contributing
  // nodes; one nearer composes the rest of the chain, whose last arc names
  // a prim that does not exist.
  std::string text;
  for (int i = 0; i < kChain; ++i)
    text += "def \"P" + std::to_string(i) + "\" ( references = </P" + std::to_string(i + 1) + "> ) {}\n";
  StageFiles f;
  f.write("/c/root.usda", text);
  Stage stage = f.open_stage("/c/root.usda");
  const std::vector<std::pair<int, size_t>> prims = {{0, 99}, {5000, 99}, {9901, 99}, {9902, 98}, {9990, 10}};
  for (const auto& [i, nodes] : prims) {
    const std::string path = "/P" + std::to_string(i);
    ASSERT_EQ(test_stage::read(stage, path, "specifier"), "specifier 0") << path;
    EXPECT_EQ(contributing_nodes(stage, P(path)), nodes) << path;
  }
  auto errors = stage.composition_errors();
  ASSERT_TRUE(errors);
  std::vector<std::string> texts = error_texts(*errors);
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts,
            (std::vector<std::string>{"composition arc cycle at /P0", "composition arc cycle at /P5000",
                                      "composition arc cycle at /P9901",
                                      "unresolved Reference prim path @/c/root.usda@</P10000> at /P9999"}));
}

TEST(DeepArcs, ANestedChainOfDeeperPrimsStopsWithoutExhaustingTheStack) {
  // Each arc targets a prim below a root prim, so each needs a nested
  // build of its target: 10,000 layers deep if nothing stopped it.
  StageFiles f;
  Stage stage = open_chain_ending_in_a_cycle(
      f,
      [](int i) {
        return "def \"A\" { def \"B\" ( references = @./l" + std::to_string(i + 1) +
               ".usda@</A/B> ) { double v = " + std::to_string(i) + " } }\n";
      },
      "/A/B");
  EXPECT_LE(layers_loaded(stage), 100u);
}

}  // namespace
}  // namespace rovuvirod::usd::usd

// Prim indexing over small layer sets made from the input: the bytes are cut
// at "\n@@\n" into a root layer and up to three layers it may name as
// sublayers (a.usda, b.usda, c.usda). Every prim any layer names is indexed,
// its fields and property types composed, and every index then dropped
// again; the structures must stay consistent and the tables end empty.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "layer_stack_fixture.h"
#include "rovuvirod/usd/pcp/index_cache.h"

using namespace rovuvirod::usd;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Links, order and prim stack stay inside the node table.
void check_index(const pcp::PrimIndex& index) {
  const pcp::PrimGraph& g = index.graph;
  require(g.sites.size() == g.size());
  std::vector<uint8_t> seen(g.size(), 0);
  for (uint32_t n : g.order()) {
    require(n < g.size() && !seen[n]);
    seen[n] = 1;
  }
  for (uint32_t n = 0; n < g.size(); ++n) {
    const pcp::GraphNode& node = g.node(n);
    require(node.parent == pcp::kNoNode || node.parent < g.size());
    for (uint32_t c = node.first_child; c != pcp::kNoNode; c = g.node(c).next_sibling)
      require(c < g.size() && g.node(c).parent == n);
  }
  for (const pcp::PrimStackEntry& e : index.prim_stack) require(e.node < g.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  static const char* const kNames[] = {"/f/root.usda", "/f/a.usda", "/f/b.usda", "/f/c.usda"};
  test_stage::Stage stage;
  for (const char* name : kNames) {
    size_t cut = input.find("\n@@\n");
    stage.write(name, input.substr(0, cut));
    if (cut == std::string_view::npos) {
      input = {};
      break;
    }
    input.remove_prefix(cut + 4);
  }

  std::unique_ptr<pcp::LayerGraph> graph;
  try {
    graph = stage.compose(kNames[0]);
  } catch (const std::exception&) {
    return 0;  // a root layer that does not parse
  }

  std::vector<sdf::Path> prims;
  for (const char* name : kNames) {
    auto id = graph->find_layer_id(name);
    if (!id) continue;
    pcp::CompositionReadGuard read(*graph);
    auto layer = read.layer(*id);
    if (!layer) continue;
    for (const sdf::Path& p : layer->data().spec_paths())
      if (!p.has_property_part() && prims.size() < 256) prims.push_back(p);
  }

  pcp::LoadRules rules;
  pcp::IndexCache cache(rules);
  for (const sdf::Path& p : prims) {
    if (!cache.ensure_prim_index(*graph, p)) continue;
    check_index(cache.entry(p));
    (void)cache.property_has_spec(*graph, p);
    for (const char* field : {"specifier", "custom", "variability", "customData", "timeSamples"})
      (void)cache.composed_field(*graph, p, field, 1);
  }
  std::vector<sdf::Path> dropped = cache.drop_prim_subtrees({sdf::Path::absolute_root()});
  require(cache.prim_table.valued_count() == 0);
  require(cache.indexed_prims.empty() && cache.sites_by_prim.empty() && cache.sites_by_stack.empty());
  for (const sdf::Path& p : dropped) require(cache.take_change_record(p));
  require(cache.change_records.valued_count() == 0 && cache.layer_stack_uses.empty());
  return 0;
}

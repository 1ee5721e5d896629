// Prim indexing over small layer sets made from the input: the bytes are cut
// at "\n@@\n" into a root layer and up to three layers it may name as
// sublayers or as targets of references and payloads (a.usda, b.usda,
// c.usda). Layers the indexer asks for are loaded and the prims indexed
// again, as a stage does. Every prim any layer names is indexed, its fields
// and property types composed, and every index then dropped again; the
// graphs and their map functions must stay consistent and the tables end
// empty.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layer_stack_fixture.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/instancing.h"

using namespace rovuvirod::usd;

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

// Links, order and prim stack stay inside the node table; the order lists
// every node once, each after its parent; a node's map to the root is its
// parent's composed with its own.
void check_index(const pcp::PrimIndex& index) {
  const pcp::PrimGraph& g = index.graph;
  require(g.sites.size() == g.size());
  std::vector<uint8_t> seen(g.size(), 0);
  for (uint32_t n : g.order()) {
    require(n < g.size() && !seen[n]);
    const uint32_t parent = g.node(n).parent;
    require(parent == pcp::kNoNode || (parent < g.size() && seen[parent]));
    if (parent != pcp::kNoNode)
      require(pcp::MapFunction::compose(g.node(parent).map_to_root, g.node(n).map_to_parent) ==
              g.node(n).map_to_root);
    seen[n] = 1;
  }
  require(g.order().size() == g.size());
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
  // Passes that only gather the layers the arcs name; loading one can name
  // more, so a few rounds.
  for (int round = 0; round < 3; ++round) {
    pcp::IndexCache probe(rules);
    for (const sdf::Path& p : prims) (void)probe.ensure_prim_index(*graph, p);
    bool loaded = false;
    for (const pcp::LayerRequest& r : probe.request_log) {
      if (r.satisfied != 0) continue;
      std::optional<uint32_t> id = graph->find_layer_id(r.description);
      if (!id) {
        bool known = false;
        for (const char* name : kNames) known = known || r.description == name;
        if (!known || !stage.files->files.contains(r.description)) {
          graph->failed_identifiers.try_emplace(r.description, nullptr);
          loaded = true;
          continue;
        }
        sdf::LayerRef ref;
        try {
          ref = stage.open(r.description);
        } catch (const std::exception&) {
          graph->failed_identifiers.try_emplace(r.description, nullptr);
          loaded = true;
          continue;
        }
        id = graph->admit_layer(ref, false, nullptr).layer_id;
        stage.load_tree(*graph, ref);
        graph->refresh(pcp::LayerGraphRefreshMode::Full, {});
      }
      const pcp::LayerStack* from = graph->stacks.find(r.layer_id);
      if (from == nullptr) continue;
      std::optional<uint32_t> source = from->identity.root_stack ? std::nullopt : from->identity.source_stack;
      graph->stack_for_identity(pcp::LayerStackIdentity::derived(*id, source));
      loaded = true;
    }
    if (!loaded) break;
  }

  pcp::IndexCache cache(rules);
  for (const sdf::Path& p : prims) {
    if (!cache.ensure_prim_index(*graph, p)) continue;
    check_index(cache.entry(p));
    (void)cache.property_has_spec(*graph, p);
    for (const char* field : {"specifier", "custom", "variability", "customData", "timeSamples"})
      (void)cache.composed_field(*graph, p, field, 1);
  }
  // Instances get prototypes; a change at the root then retires them all.
  for (const sdf::Path& p : prims) {
    const pcp::IndexCacheEntry* e = cache.find_entry(p);
    if (e == nullptr || e->instance_state != 1) continue;
    auto root = pcp::instancing::prototype_for_instance(cache, *graph, p);
    if (root && *root != p) require(cache.prototype_roots.contains(*root));
  }
  (void)cache.retire_affected_prototypes({sdf::Path::absolute_root()});
  require(cache.instance_table.empty() && cache.instance_keys.empty());
  std::vector<sdf::Path> dropped = cache.drop_prim_subtrees({sdf::Path::absolute_root()});
  require(cache.prim_table.valued_count() == 0);
  require(cache.indexed_prims.empty() && cache.sites_by_prim.empty() && cache.sites_by_stack.empty());
  for (const sdf::Path& p : dropped) require(cache.take_change_record(p));
  require(cache.change_records.valued_count() == 0 && cache.layer_stack_uses.empty());
  return 0;
}

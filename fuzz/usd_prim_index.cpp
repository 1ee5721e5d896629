// Prim indexing over small layer sets made from the input: the bytes are cut
// at "\n@@\n" into the bodies of a root layer and up to three layers it may
// name as sublayers or as targets of references and payloads (a.usda,
// b.usda, c.usda); each layer's header is written for it. The last bytes
// pick relocations that the root layer and a.usda author besides what the
// text says: prims the layers name, their children brought in by arcs, and
// targets next to them, onto them or below them. Layers the indexer asks
// for are loaded and the prims indexed again, as a stage does. Every prim
// any layer names is indexed, its fields, property types and child names
// composed, and every index then dropped again; the graphs and their map
// functions must stay consistent, child names unique, and the tables end
// empty. The fields read are a fixed few, "apiSchemas" among them, and every
// field a layer authors on the prim or on one of its properties: list ops
// must come back as one explicit op of unique items, and path expressions
// with no weaker reference left.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "layer_stack_fixture.h"
#include "pcp/index_cache_state.h"
#include "pcp/layer_graph_state.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/sdf/list_op.h"

using namespace rovuvirod::usd;

namespace {

// Says which check failed: the abort alone names no line once inlined.
void require(bool ok, std::source_location where = std::source_location::current()) {
  if (ok) return;
  std::fprintf(stderr, "check failed at %s:%u\n", where.file_name(), static_cast<unsigned>(where.line()));
  std::abort();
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

// Relocation pairs chosen by the selector bytes among the candidate paths:
// a candidate moved to a new sibling, onto another candidate, or removed.
sdf::Relocates pick_relocations(std::string_view selector, const std::vector<sdf::Path>& candidates) {
  sdf::Relocates out;
  if (candidates.empty()) return out;
  for (size_t i = 0; i + 2 < selector.size() && out.size() < 3; i += 3) {
    const auto a = static_cast<uint8_t>(selector[i]);
    const auto b = static_cast<uint8_t>(selector[i + 1]);
    const sdf::Path& source = candidates[a % candidates.size()];
    sdf::Path target;
    switch (static_cast<uint8_t>(selector[i + 2]) % 4) {
      case 0:
      case 1:
        if (auto parent = source.parent())
          if (auto t = parent->append_path("R" + std::to_string(b % 4))) target = *t;
        break;
      case 2:
        target = candidates[b % candidates.size()];
        break;
      default:
        break;  // an empty target: the source is removed
    }
    out.emplace_back(source, target);
  }
  return out;
}

// The fields whose strongest opinion is their answer, and those read by
// rules of their own: any value may come back.
bool composed_by_rule(std::string_view field) {
  for (std::string_view f :
       {"default", "payload", "references", "clipSets", "specializes", "targetPaths", "inheritPaths",
        "variantSetNames", "connectionPaths", "specifier", "variability", "custom", "timeSamples"})
    if (f == field) return true;
  return false;
}

template <vt::ValueType K>
void check_list_op(const vt::Value& value) {
  const auto* op = value.get<K>();
  if (op == nullptr) return;
  require(op->is_explicit && op->added_items.empty() && op->prepended_items.empty() &&
          op->appended_items.empty() && op->deleted_items.empty() && op->ordered_items.empty());
  const auto& items = op->explicit_items;
  if (items.size() > 256) return;
  for (size_t i = 0; i < items.size(); ++i)
    require(std::find(items.begin(), items.begin() + i, items[i]) == items.begin() + i);
}

// What a composed field may hold: a list-op field one explicit op of unique
// items ("apiSchemas" always a token op), a path expression no "%_".
void check_composed(std::string_view field, const pcp::ComposedField& composed) {
  if (!composed || !*composed) return;
  const vt::Value& v = **composed;
  if (field == "apiSchemas") require(v.is<vt::ValueType::TokenListOp>());
  if (!composed_by_rule(field)) {
    using VT = vt::ValueType;
    check_list_op<VT::TokenListOp>(v);
    check_list_op<VT::StringListOp>(v);
    check_list_op<VT::PathListOp>(v);
    check_list_op<VT::ReferenceListOp>(v);
    check_list_op<VT::IntListOp>(v);
    check_list_op<VT::Int64ListOp>(v);
    check_list_op<VT::UIntListOp>(v);
    check_list_op<VT::UInt64ListOp>(v);
    check_list_op<VT::PayloadListOp>(v);
    check_list_op<VT::UnregisteredValueListOp>(v);
  }
  if (const auto* e = v.get<vt::ValueType::PathExpression>())
    require(!e->is_expr() || !e->references_weaker());
  if (const auto* list = v.get<vt::ValueType::PathExpressionVec>())
    for (const sdf::PathExpression& e : *list) require(!e.is_expr() || !e.references_weaker());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1 << 16)) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view full = input;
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

  // Relocations authored on top of the texts: sources among the prims the
  // layers name and the children that arcs bring below root prims.
  std::vector<sdf::LayerRef> opened;
  std::vector<sdf::Path> roots, candidates;
  std::set<std::string> names;
  for (const char* name : kNames) {
    try {
      opened.push_back(stage.open(name));
    } catch (const std::exception&) {
      if (name == kNames[0]) return 0;  // a root layer that does not parse
      continue;
    }
    for (const sdf::Path& p : opened.back().layer()->data().spec_paths()) {
      if (p.has_property_part() || p.str().find('{') != std::string_view::npos) continue;
      if (p.prim_depth() == 1 && name == kNames[0]) roots.push_back(p);
      if (p.prim_depth() >= 2 && candidates.size() < 64) candidates.push_back(p);
      if (p.prim_depth() == 2 && names.size() < 16) names.insert(std::string(p.name().value_or("")));
    }
  }
  for (const sdf::Path& r : roots)
    for (const std::string& n : names)
      if (auto p = r.append_path(n); p && candidates.size() < 96) candidates.push_back(*p);
  const std::string_view selector = full.substr(full.size() - std::min<size_t>(full.size(), 12));
  for (size_t k = 0; k < 2 && k < opened.size() && k * 6 < selector.size(); ++k) {
    sdf::Relocates pairs = pick_relocations(selector.substr(k * 6), candidates);
    if (pairs.empty() || opened[k].layer()->data().has_field(sdf::Path::absolute_root(), "layerRelocates"))
      continue;
    opened[k].layer()->data().set_field(sdf::Path::absolute_root(), "layerRelocates",
                                        vt::Value::make<vt::ValueType::Relocates>(std::move(pairs)));
  }

  std::unique_ptr<pcp::LayerGraph> graph;
  try {
    graph = stage.compose(kNames[0]);
  } catch (const std::exception&) {
    return 0;
  }

  std::vector<sdf::Path> prims;
  // Properties, and the fields each object has in some layer.
  std::vector<sdf::Path> properties;
  std::map<sdf::Path, std::set<std::string>> authored;
  for (const char* name : kNames) {
    auto id = graph->find_layer_id(name);
    if (!id) continue;
    pcp::CompositionReadGuard read(*graph);
    auto layer = read.layer(*id);
    if (!layer) continue;
    for (const sdf::Path& p : layer->data().spec_paths()) {
      const bool property = p.has_property_part();
      if (property && p.str().find('{') != std::string_view::npos) continue;
      if (property ? properties.size() >= 128 : prims.size() >= 256) continue;
      std::set<std::string>& fields = authored[p];
      if (fields.empty()) (property ? properties : prims).push_back(p);
      for (std::string& f : layer->data().list_fields(p).value_or(std::vector<std::string>{}))
        if (fields.size() < 16) fields.insert(std::move(f));
    }
  }

  pcp::LoadRules rules;
  // Passes that only gather the layers the arcs name; loading one can name
  // more, so a few rounds.
  for (int round = 0; round < 3; ++round) {
    pcp::IndexCache probe(rules);
    for (const sdf::Path& p : prims) (void)probe.ensure_prim_index(*graph, p);
    bool loaded = false;
    for (const pcp::LayerRequest& r : probe.state().request_log) {
      if (r.satisfied != 0) continue;
      std::optional<uint32_t> id = graph->find_layer_id(r.description);
      if (!id) {
        bool known = false;
        for (const char* name : kNames) known = known || r.description == name;
        if (!known || !stage.files->files.contains(r.description)) {
          graph->state().failed_identifiers.try_emplace(r.description, nullptr);
          loaded = true;
          continue;
        }
        sdf::LayerRef ref;
        try {
          ref = stage.open(r.description);
        } catch (const std::exception&) {
          graph->state().failed_identifiers.try_emplace(r.description, nullptr);
          loaded = true;
          continue;
        }
        id = graph->admit_layer(ref, false, nullptr).layer_id;
        stage.load_tree(*graph, ref);
        graph->refresh(pcp::LayerGraphRefreshMode::Full, {});
        graph->refresh_relocations();
      }
      const pcp::LayerStack* from = graph->state().stacks.find(r.layer_id);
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
    std::set<std::string> fields = authored[p];
    fields.insert({"specifier", "custom", "variability", "customData", "timeSamples", "apiSchemas"});
    for (const std::string& field : fields)
      check_composed(field, cache.composed_field(*graph, p, field, pcp::AnchoringMode::Nested));
    if (auto children = cache.compose_child_names(*graph, p)) {
      std::set<std::string_view> unique;
      for (const tf::Token& t : *children) require(unique.insert(t.str()).second);
    }
  }
  // Properties read through their prim's index: values and path
  // expressions mapped to the root through each arc.
  for (const sdf::Path& p : properties) {
    std::set<std::string> fields = authored[p];
    fields.insert({"default", "timeSamples", "variability", "custom", "typeName"});
    for (const std::string& field : fields)
      check_composed(field, cache.composed_field(*graph, p, field, pcp::AnchoringMode::Nested));
  }
  // Instances get prototypes; a change at the root then retires them all.
  std::set<sdf::Path> served;
  for (const sdf::Path& p : prims) {
    const pcp::IndexCacheEntry* e = cache.find_entry(p);
    if (e == nullptr || e->instance_state != pcp::InstanceState::Instance) continue;
    auto root = pcp::instancing::prototype_for_instance(cache, *graph, p);
    if (root && *root != p) {
      require(cache.state().prototype_roots.contains(*root));
      served.insert(*root);
    }
  }
  // Each retired root leaves change records of the indexes dropped at and
  // below it, which composing the prototype again would take; nothing
  // composes it here.
  const std::vector<sdf::Path> retired = cache.retire_affected_prototypes({sdf::Path::absolute_root()});
  for (const sdf::Path& root : served) {
    require(std::find(retired.begin(), retired.end(), root) != retired.end());
    std::vector<sdf::Path> recorded;
    for (const auto& [p, record] : cache.state().change_records.collect_subtree(root)) recorded.push_back(p);
    require(std::find(recorded.begin(), recorded.end(), root) != recorded.end());
    for (const sdf::Path& p : recorded) require(cache.take_change_record(p));
  }
  require(cache.state().instance_table.empty() && cache.state().instance_keys.empty());
  std::vector<sdf::Path> dropped = cache.drop_prim_subtrees({sdf::Path::absolute_root()});
  require(cache.state().prim_table.valued_count() == 0);
  require(cache.state().indexed_prims.empty() && cache.state().sites_by_prim.empty() &&
          cache.state().sites_by_stack.empty());
  for (const sdf::Path& p : dropped) require(cache.take_change_record(p));
  require(cache.state().change_records.valued_count() == 0 && cache.state().layer_stack_uses.empty());
  return 0;
}

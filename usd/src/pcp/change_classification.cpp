/*
 * Sorts recorded layer edits by how much composed state they touch. classify_layer_changes hands
 * the entries of each changed layer to a Classifier, which writes into the shared
 * ChangeClassification: structural edits add paths to recompose, milder ones add a PathChange, and
 * edits on the root path can add layer stack bits. Sites are widened to their dependents through
 * the ChangeDependents cache. Results accumulate, so several layers can feed one output in turn.
 */
#include "rovuvirod/usd/pcp/change_classification.h"

#include <algorithm>
#include <initializer_list>

#include "pcp/layer_graph_state.h"
#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::pcp {
namespace {

using Fields = std::map<std::string, uint8_t, std::less<>>;

bool holds(const Fields& f, std::string_view name) {
  return f.find(name) != f.end();
}

bool holds_any(const Fields& f, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return holds(f, n); });
}

bool is_children_field(std::string_view name) {
  return name == "primChildren" || name == "propertyChildren" || name == "variantChildren" ||
         name == "variantSetChildren";
}

// "{" outside "[...]": the path carries a variant selection of its own.
bool has_own_variant_selection(std::string_view text) {
  int depth = 0;
  for (char c : text) {
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    // /A{v=x}B gives true, while /A.rel[/B{v=x}] gives false, because there the brace belongs to
    // the bracketed target path.
    if (c == '{' && depth == 0) return true;
  }
  return false;
}

void dedup(std::vector<Path>& paths) {
  sdf::dedup_paths(paths);
}

// Bound to one layer. It holds references to the output, the cache and the graph, which must
// outlive it.
class Classifier {
 public:
  Classifier(ChangeClassification& out, const ChangeDependents& cache, const LayerGraph& graph,
             uint32_t layer)
      : out_(out), cache_(cache), graph_(graph), layer_(layer) {}

  void record_path_layer(ChangeCategory category, const Path& path) {
    if (!out_.collect_path_layers) return;
    auto [it, inserted] = out_.path_layers.try_emplace(path);
    // path_layer_count counts distinct paths, not records. Below, a layer is listed once per
    // category however many entries hit the path.
    if (inserted) ++out_.path_layer_count;
    auto& list = it->second[index_of(category)];
    if (std::find(list.begin(), list.end(), layer_) == list.end()) list.push_back(layer_);
  }

  void merge_change(const Path& path, const PathChange& change) {
    // Even an empty change registers the path here, which is how an edit on the root path gets
    // listed with its dependents.
    out_.path_changes.try_emplace(path).first->second.merge(change);
  }

  void record_path_change(const Path& site, const PathChange& change) {
    auto record = [&](const Path& s) {
      for (const Path& p : cache_.dependency_table().lookup(graph_, layer_, s)) merge_change(p, change);
      std::vector<Path> deps = cache_.dependent_paths(graph_, layer_, s, true);
      dedup(deps);
      for (const Path& p : deps) merge_change(p, change);
      merge_change(s, change);
    };
    record(site);
    // A site inside a variant is recorded a second time without its selections, so an edit at
    // /A{v=x}B also reaches whatever depends on /A/B.
    if (has_own_variant_selection(site.str())) record(site.strip_all_variant_selections());
  }

  void record_significant_change(const Path& path, const sdf::ChangeEntry& entry) {
    std::vector<Path> paths = cache_.dependent_paths(graph_, layer_, path, false);
    // Climbs from path towards the root; if path or an ancestor is in the dependency table, path
    // itself is recomposed. With only /A in the table, /A/B/C is added after three lookups. The
    // climb ends at a variant selection that is not in the table.
    for (std::optional<Path> at = path; at;) {
      if (cache_.dependency_table().contains(*at)) {
        paths.push_back(path);
        break;
      }
      if (at->str().ends_with('}')) break;
      at = at->parent();
    }
    dedup(paths);
    out_.recompose_paths.insert(paths.begin(), paths.end());
    for (const Path& p : cache_.dependency_table().further_dependents(graph_, layer_, entry))
      out_.recompose_paths.insert(p);
    out_.significant_sites.insert(path);
    record_path_layer(ChangeCategory::Significant, path);
  }

  // The entry's kind and whether type information changed.
  std::pair<ChangeKind, bool> classify(const sdf::ChangeEntry& entry, const LayerChangeInput& input,
                                       bool root_or_session) {
    const Path& p = entry.path;
    const Fields& f = entry.summary.fields;
    const uint16_t x = entry.summary.flags;
    if (p.str() == "/") {
      uint8_t bits = 0;
      // Fields combine: an entry with subLayers and layerRelocates sets both of their bits plus
      // the shared property bit. expressionVariables sets just its own bit.
      for (const auto& [name, mode] : f) {
        if (name == "subLayers") bits |= kSublayersChanged | kLayerStackPropertyChanged;
        if (name == "subLayerOffsets") bits |= kSublayerOffsetsChanged | kLayerStackPropertyChanged;
        if (name == "layerRelocates") bits |= kLayerRelocatesChanged | kLayerStackPropertyChanged;
        if (name == "framesPerSecond" || name == "timeCodesPerSecond")
          bits |= kTimeCodesChanged | kLayerStackPropertyChanged;
        if (name == "expressionVariables") bits |= kExpressionVariablesChanged;
      }
      if (holds(f, "defaultPrim")) out_.default_prim_changes.emplace_back(layer_, input.default_prim);
      // The field matters only in the front root layer or the session layer, and there it also
      // reports a type information change.
      const bool fallback = root_or_session && holds(f, "fallbackPrimTypes");
      const ChangeKind kind =
          fallback || is_prim_info_change(entry) ? ChangeKind::PrimInfo : ChangeKind::Plain;
      record_path_change(p, PathChange{});
      if (bits != 0) {
        out_.layer_stack_bits |= bits;
        out_.layer_stack_layers.insert(layer_);
      }
      return {kind, fallback};
    }
    if (p.has_property_part()) {
      const bool connections = (x & sdf::kConnectionPathsRecorded) || holds(f, "connectionPaths");
      const bool targets = (x & sdf::kTargetPathsRecorded) || holds(f, "targetPaths");
      const ChangeKind kind =
          (x & (sdf::kCreatedProperty | sdf::kHeldProperty)) ? ChangeKind::PropertySpec : ChangeKind::Plain;
      PathChange change;
      change.property_types = kind == ChangeKind::PropertySpec;
      // The text after the prim part: in /A/B.size the prim part is 4 characters long, which
      // leaves .size. The change is filed under the prim path, with this text telling the
      // properties apart.
      const std::string part(p.str().substr(p.prim_path_len()));
      if (targets) change.keys.emplace(part, TargetKind::RelationshipTargets);
      if (connections) change.keys.emplace(part, TargetKind::Connections);
      record_path_change(p.prim_path(), change);
      return {kind, false};
    }
    const ChangeKind kind = is_prim_info_change(entry) ? ChangeKind::PrimInfo : ChangeKind::Plain;
    const bool type_info = holds_any(f, {"typeName", "apiSchemas"});
    // Clip fields are structural only when newly added. Edits to clip fields already present fall
    // to the last branch, which marks the subtree instead of recomposing.
    auto added = [&](std::string_view name) {
      auto it = f.find(name);
      return it != f.end() && it->second == sdf::kFieldAdded;
    };
    const bool significant = (x & (sdf::kCreatedDefPrim | sdf::kHeldDefPrim)) ||
                             holds_any(f, {"active", "payload", "specifier", "relocates", "references",
                                           "apiSchemas", "specializes", "inheritPaths", "instanceable",
                                           "variantSetNames", "variantSelection"}) ||
                             added("clipSets") || added("clips");
    if (significant) {
      record_significant_change(p, entry);
      if (has_own_variant_selection(p.str()))
        record_significant_change(p.strip_all_variant_selections(), entry);
    } else if (x & (sdf::kCreatedOverPrim | sdf::kHeldOverPrim)) {
      // Over specs without a structural field are just noted, once per layer and path; no
      // recompose path or PathChange comes from them.
      if (out_.flagged_specs.emplace(layer_, p).second) ++out_.flagged_count;
    } else {
      PathChange change;
      change.subtree = change.clips = holds_any(f, {"clipSets", "clips"});
      record_path_change(p.prim_path(), change);
    }
    return {kind, type_info};
  }

 private:
  ChangeClassification& out_;
  const ChangeDependents& cache_;
  const LayerGraph& graph_;
  uint32_t layer_;
};

}  // namespace

void PathChange::merge(const PathChange& other) {
  keys.insert(other.keys.begin(), other.keys.end());
  subtree = subtree || other.subtree;
  property_types = property_types || other.property_types;
  clips = clips || other.clips;
}

bool is_prim_info_change(const sdf::ChangeEntry& entry) {
  const uint16_t x = entry.summary.flags;
  if (x & sdf::kPrimOrderChanged) return true;
  const uint16_t held = sdf::kHeldOverPrim | sdf::kHeldDefPrim | sdf::kHeldProperty;              // 0x2C
  const uint16_t created = sdf::kCreatedOverPrim | sdf::kCreatedDefPrim | sdf::kCreatedProperty;  // 0x13
  // A held flag without any created flag rules out prim info even when a listed field changed:
  // kHeldDefPrim with "kind" gives false, while adding kCreatedOverPrim lets the fields decide.
  if ((x & held) && !(x & created)) return false;
  return holds_any(entry.summary.fields,
                   {"typeName", "apiSchemas", "kind", "specifier", "active", "clipSets", "clips"});
}

void classify_layer_changes(ChangeClassification& out, const ChangeDependents& cache, const LayerGraph& graph,
                            const std::vector<LayerChangeInput>& inputs) {
  ROVU_CHECK(graph.state().root_layer_ids.size() >= graph.state().root_layer_count,
             "the root layer list holds every root layer");
  for (const LayerChangeInput& input : inputs) {
    out.changed_layers.insert(input.layer);
    bool root_or_session = false;
    // A muted layer counts as neither root nor session, even when its id matches.
    auto counts = [&](std::optional<uint32_t> candidate) {
      return candidate && *candidate == input.layer && !graph.state().muted_layer_ids.contains(*candidate);
    };
    if (!graph.state().root_layer_ids.empty()) root_or_session = counts(graph.state().root_layer_ids.front());
    root_or_session = root_or_session || counts(graph.state().session_layer_id);

    Classifier c(out, cache, graph, input.layer);
    for (const sdf::ChangeEntry& entry : input.record->entries) {
      const auto& f = entry.summary.fields;
      if (holds_any(f, {"subLayers", "expressionVariables"})) out.sublayers_changed = true;
      if (holds(f, "expressionVariables")) out.expression_variables_changed = true;
      // Entries that touch nothing but children lists are skipped. all_of is true for an empty
      // range, so an entry with neither flags nor fields is skipped as well.
      if (entry.summary.flags == 0 &&
          std::all_of(f.begin(), f.end(), [](const auto& field) { return is_children_field(field.first); }))
        continue;
      auto [kind, type_info] = c.classify(entry, input, root_or_session);
      if (type_info) out.type_info_changed = true;
      // classify has already filled the recompose and change sets by now; without
      // collect_kind_paths only the per-kind lists are left out.
      if (!out.collect_kind_paths) continue;
      auto& kp = out.kind_paths[index_of(kind)];
      kp.sites.insert(entry.path);
      std::vector<Path> deps = cache.dependent_paths(graph, input.layer, entry.path, false);
      dedup(deps);
      kp.dependents.insert(deps.begin(), deps.end());
      c.record_path_layer(category_of(kind), entry.path);
    }
    // A rebuild marks the layer stack as changed even when no entry named a sublayer field.
    if (input.record->rebuilds_layer_stacks()) {
      out.layer_stack_bits |= kSublayersChanged | kLayerStackPropertyChanged;
      out.layer_stack_layers.insert(input.layer);
      out.sublayers_changed = true;
      out.expression_variables_changed = true;
    }
  }
}

}  // namespace rovuvirod::usd::pcp

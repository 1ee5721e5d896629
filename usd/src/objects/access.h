// The shared steps of the composed queries: what one query step sees of the
// stage, and the prim tests every query starts from (populated, active,
// instance, prototype mapping). Private to the objects module.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/objects.h"

namespace rovuvirod::usd::usd::objects {

// What one step of a composed read works with.
struct Step {
  Composition& c;
  pcp::IndexCache& cache;
  const pcp::LayerGraph& graph;
  const SchemaRegistry& registry;
  StageState& state;
};

// Runs f(Step&) as a composed read of the stage.
template <class T, class F>
common::Expected<T, Error> access(Stage& stage, const Path& path, F&& f) {
  auto r = composition::composed_access<T>(
      stage, path,
      [&](pcp::IndexCache& cache, const pcp::LayerGraph& graph) -> common::Expected<T, StageError> {
        Step s{stage.composition(), cache, graph, *stage.state().schema_registry, stage.state()};
        return f(s);
      });
  if (!r) return std::unexpected(Error(std::move(r.error())));
  return std::move(*r);
}

// The prim part of a path and the property part behind it ("" for none).
struct Split {
  Path prim;
  std::string_view property;  // '.' and the name
};
Split split_object(const Path& path);
// Whether the text after the last '.' is a property name.
bool has_property_name(const Path& path);

bool is_prototype_root(const Step& s, const Path& path);
bool in_population(const Step& s, const Path& prim);
// In the population mask of its scope, and its parent (if any) active.
common::Expected<bool, StageError> populated(Step& s, const Path& prim);
// The same for a prim whose parent path the caller holds.
common::Expected<bool, StageError> populated_under(Step& s, const Path& prim, const Path& parent);
// The prim and all its ancestors are active (cached per path).
common::Expected<bool, StageError> is_active(Step& s, const Path& prim);
// The prim's own strongest "active" opinion; true when unauthored.
common::Expected<bool, StageError> composed_active(Step& s, const Path& prim);
common::Expected<bool, StageError> is_instance(Step& s, const Path& prim);
common::Expected<std::optional<Path>, StageError> nearest_instance_ancestor(Step& s, const Path& prim);
// The object re-rooted under the prototype when its prim lies strictly
// below an instance; the path itself otherwise.
common::Expected<Path, StageError> map_object(Step& s, const Path& path);
// map_object with the mapped object's prim and property parts (the property
// a view into `object`, or into `path` when the object is `path` itself).
struct MappedObject {
  Path object;
  Split split;
};
common::Expected<MappedObject, StageError> map_object_parts(Step& s, const Path& path);
// A spec exists for the object (prim or property) mapped into its prototype.
common::Expected<bool, StageError> mapped_has_spec(Step& s, const Path& path);
common::Expected<bool, StageError> object_has_spec(Step& s, const Path& path);
common::Expected<bool, StageError> is_instance_proxy(Step& s, const Path& prim);
// `unmapped`: the caller knows the prim maps to itself (no instance at or
// above its parent), so it is not mapped again.
common::Expected<PrimStatus, StageError> prim_status(Step& s, const Path& prim, bool unmapped = false);
// Composed metadata of an object: none outside the stage and on prototype roots.
common::Expected<std::optional<vt::Value>, StageError> metadata(Step& s, const Path& path,
                                                                std::string_view field);

// A stage metadata field: the session layer's opinion over the root
// layer's (muted layers left out), asset paths in stage form.
common::Expected<std::optional<vt::Value>, StageError> stage_metadata(Step& s, std::string_view field);

// The prim's type information (the empty one off the stage).
common::Expected<std::shared_ptr<const PrimTypeInfo>, StageError> prim_type_info(Step& s, const Path& prim);
// The same for a prim known to be on the stage: populated, neither the
// absolute root nor a prototype root.
common::Expected<std::shared_ptr<const PrimTypeInfo>, StageError> staged_prim_type_info(Step& s,
                                                                                        const Path& prim);
// The same for a prim whose path `mapped` is already mapped as map_object maps it.
common::Expected<std::shared_ptr<const PrimTypeInfo>, StageError> staged_prim_type_info(Step& s,
                                                                                        const Path& prim,
                                                                                        const Path& mapped);

// The variant selections of the prim's index (none off the stage).
common::Expected<std::vector<std::pair<std::string, std::string>>, StageError> variant_selections(
    Step& s, const Path& prim);

// The kind of the strongest spec at the object path (mapped into its prototype).
common::Expected<std::optional<sdf::SpecType>, StageError> strongest_spec_type(Step& s, const Path& path);
// The composed "targetPaths" or "connectionPaths" of a property.
common::Expected<std::vector<Path>, StageError> compose_path_list_field(Step& s, const Path& object,
                                                                        std::string_view field);

// The revision of the prim's computed index-cache entry; none without one.
std::optional<uint64_t> entry_revision(const pcp::IndexCache& cache, const Path& prim);

StageError cast_error(std::string_view expected, const vt::Value& found);

}  // namespace rovuvirod::usd::usd::objects

// Composed objects: handles for prims, attributes and relationships of a
// stage, and the composed queries on them (flags, children, metadata,
// values and time samples) and on the stage's own metadata.
//
// A handle is {stage, path} and caches nothing: every query goes back to
// the stage, runs inside its composition access (pending edits settled, a
// poisoned or busy stage refused, indexes composed on demand) and answers
// or fails with the stage's error. An unauthored field is an answer (no
// opinion, empty text, false, NotAuthored), never an error.
//
// Handles belong to the stage's thread: the stage count is not atomic.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/interp.h"
#include "rovuvirod/usd/sdf/schema.h"
#include "rovuvirod/usd/stage/stage.h"
#include "rovuvirod/usd/usd/error.h"

namespace rovuvirod::usd::usd {

// ---- handles ------------------------------------------------------------------------------

// A prim of a stage; the empty path makes the invalid handle. A path that
// looks valid is no promise that a prim exists there: ask its flags.
struct Prim {
  Stage stage;
  Path path;

  bool is_valid() const { return !path.is_empty(); }
  // The handle of the path's prim part (the same path when it has no
  // property part, the invalid handle when the prim part is empty); the
  // admission rule is not applied.
  static Prim path_of(const Stage& stage, const Path& path);
};

// A property of a prim: prim path, '.', property name.
struct Attribute {
  Stage stage;
  Path path;
};
struct Relationship {
  Stage stage;
  Path path;
};

// Whether a path text makes a usable prim handle: "/" or an absolute prim
// path without variant selections.
bool admits_prim_path(std::string_view text);
// The prim at a path text (the invalid handle when the path is not
// admitted); only a text that does not parse fails.
common::Expected<Prim, sdf::PathParseError> prim_at_path(const Stage& stage, std::string_view text);
// The prim at a path the caller holds (the invalid handle when not admitted).
Prim object_at(const Stage& stage, Path path);
// The composed typeName; empty when unauthored, not a token, or unreadable.
std::string type_name(const Prim& prim);

// ---- flags --------------------------------------------------------------------------------

struct PrimFlags {
  static constexpr uint32_t ACTIVE = 0x01;        // the prim and all its ancestors are active
  static constexpr uint32_t LOADED = 0x02;        // active, and it and its ancestors are loaded
  static constexpr uint32_t DEFINED = 0x04;       // it and its ancestors are def or class
  static constexpr uint32_t ABSTRACT = 0x08;      // it or an ancestor is a class
  static constexpr uint32_t INSTANCE = 0x10;      // an instance
  static constexpr uint32_t MODEL = 0x20;         // a model (is_model)
  static constexpr uint32_t IN_PROTOTYPE = 0x40;  // in a registered prototype, with a spec there
  static constexpr uint32_t LOW = 0x0F;           // always computed together
};

// A prim's own status, cached per path by the index cache.
struct PrimStatus {
  uint8_t active = 0;  // 1 active, 0 inactive, 2 no spec (then the rest is 0)
  uint8_t defining = 0;
  uint8_t is_class = 0;
  uint8_t loaded = 0;
  friend bool operator==(const PrimStatus&, const PrimStatus&) = default;
};

struct ModelInfo {
  bool model = false;
  bool group = false;
  bool component = false;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// ---- children -----------------------------------------------------------------------------

// A child passes when (flags & (must_set ^ must_clear)) == must_set.
// Without instance proxies a walk does not enter an instance from outside.
struct PrimFlagsPredicate {
  uint32_t must_set = 0;
  uint32_t must_clear = 0;
  bool instance_proxies = true;
  bool accepts(uint32_t flags) const { return (flags & (must_set ^ must_clear)) == must_set; }
};

// A prim's flags as computed when it was listed, valid for the same stage
// and path while the stage's invalidation counter stays where it was.
struct TraversalState {
  Stage stage;
  Path path;
  uint64_t revision = 0;
  uint32_t flags = 0;
  bool instance_known = false;  // flags holds a computed INSTANCE bit
};

struct TraversalFrame {
  Prim prim;
  TraversalState state;
};

// The composed children of a prim that pass the filter, in composed order.
common::Expected<std::vector<Prim>, Error> children(const Prim& prim, const PrimFlagsPredicate& filter);
// The variant selections composition applied in the prim's index, one per
// set, sorted by set name and then selection.
common::Expected<std::vector<std::pair<std::string, std::string>>, Error> variant_selections(
    const Prim& prim);

// ---- values -------------------------------------------------------------------------------

// The outcome of resolving an attribute: the strongest value that counts,
// a block at the time (no value, no fallback), or nothing authored.
struct ResolvedValue {
  struct Blocked {
    friend bool operator==(Blocked, Blocked) { return true; }
  };
  struct NotAuthored {
    friend bool operator==(NotAuthored, NotAuthored) { return true; }
  };
  std::variant<vt::Value, Blocked, NotAuthored> v;
};

// The caller's test on the value types of default opinions.
using ValueTypeFilter = std::function<bool(vt::ValueType)>;

// Completes a resolved value with the "default" that the prim's definition
// declares for the attribute: a block stays nothing, nothing authored takes
// the fallback, an authored dictionary or path expression that refers to
// the weaker one composes over it. References to a weaker expression left
// in path expressions are settled as having no weaker opinion.
common::Expected<std::optional<vt::Value>, Error> value_or_fallback(const Attribute& attribute,
                                                                    ResolvedValue resolved);
// Whether the typed schema of the attribute's prim (its composed typeName)
// declares the property with a "default" that is a value (not None, not a
// block); false without a type name or such a declaration.
common::Expected<bool, Error> has_schema_fallback(const Attribute& attribute);
// The attribute's strongest time-sample list in stage time; nothing when
// no spec holds a non-empty list, or the strongest holds only blocks.
common::Expected<std::optional<vt::TimeSamples>, Error> sample_times(const Attribute& attribute);
// The same list as a TimeSamples value; where no layer offset maps its
// times it shares the layer's list, so reading it copies no sample.
common::Expected<std::optional<vt::Value>, Error> sample_list(const Attribute& attribute);
// Whether an opinion authors a value (a default or time samples).
common::Expected<bool, Error> has_authored_value(const Attribute& attribute);

// The prim's type information: its typeName (or the fallback type the
// stage names for an unknown one) and composed apiSchemas, with the prim
// definition the stage's schema registry makes of them.
common::Expected<std::shared_ptr<const PrimTypeInfo>, Error> prim_type_info(const Prim& prim);

// ---- properties -----------------------------------------------------------------------------

// One name of a composed property list with the kind of its strongest
// listing spec (-1 when none is known).
struct PropertyChild {
  tf::Token name;
  int32_t spec_type = -1;
};

// The prim's attributes, authored and declared by its schema, whose names
// lie in the namespace (empty: all), in dictionary order rearranged by
// "propertyOrder".
common::Expected<std::vector<Attribute>, Error> attributes_in_namespace(const Prim& prim,
                                                                        std::string_view prefix);

// What the schema declares for a property: the prim's type information and
// the property name; nothing for a path without a property part.
struct SchemaPropertyKey {
  std::shared_ptr<const PrimTypeInfo> info;
  tf::Token name;
};
common::Expected<std::optional<SchemaPropertyKey>, Error> schema_property_key(const Stage& stage,
                                                                              const Path& property);
// The entry's spec kind in its table; Unknown when the table lacks it.
sdf::SpecType schema_property_spec_type(const PrimDefinition& def, const PropertyEntry& entry);
// One field of the entry's spec; nothing for fields only composition reads.
const vt::Value* schema_property_definition(const PrimDefinition& def, const PropertyEntry& entry,
                                            sdf::FieldKey key);

// The prim definition's entry for the attribute, when its schema declares
// it; nothing for a path without a property part.
common::Expected<std::optional<SchemaPropertyKey>, Error> schema_property(const Attribute& attribute);
// Whether an attribute is there: its strongest spec is an attribute, or,
// with no spec, the prim's schema declares one of that name.
common::Expected<bool, Error> attribute_exists(const Attribute& attribute);
// The property metadata a schema decides: "custom" (false for a declared
// property), "variability" (the declaration's) and "typeName" (the
// declaration's, else the composed token). Every other name has no opinion.
common::Expected<std::optional<vt::Value>, Error> attribute_metadata(const Attribute& attribute,
                                                                     std::string_view name);
// One metadata field from the prim definition alone (the property's entry
// for a property path, the prim's own entry otherwise); nothing authored is read.
common::Expected<std::optional<vt::Value>, Error> definition_metadata(const Stage& stage, const Path& path,
                                                                      std::string_view name);

// ---- stage metadata -------------------------------------------------------------------------

// A field of the pseudo-root of the session layer over the root layer
// (muted ones skipped), dictionaries merged key by key.
common::Expected<std::optional<vt::Value>, Error> read_stage_metadata(Stage& stage, std::string_view field);
// The root layer's defaultPrim token; anything else reads as none.
common::Expected<std::optional<tf::Token>, Error> default_prim_name(Stage& stage);
// A stage metadata field that is a double, the registered field's fallback
// when unauthored; every failure and every other kind reads as absent.
std::optional<double> metadata_as_f64(Stage& stage, std::string_view field);
// Whether the session or root layer authors the field, with any value.
common::Expected<bool, Error> has_authored_metadata(Stage& stage, std::string_view field);

// ---- the composed queries -----------------------------------------------------------------

namespace composition {

// The error a composed read would meet now (after settling), or success.
common::Expected<void, Error> check_readable(Stage& stage);
// The index cache's invalidation counter, read on a settled stage.
uint64_t invalidation_counter(Stage& stage);

common::Expected<uint32_t, Error> compute_prim_flags(const Prim& prim, uint32_t mask);
common::Expected<uint32_t, Error> complete_prim_flags(Stage& stage, const Path& path, uint32_t flags,
                                                      uint32_t mask);
common::Expected<ModelInfo, Error> is_model(const Prim& prim);
common::Expected<bool, Error> object_has_spec(Stage& stage, const Path& path);
// The counterpart of an instance proxy in its instance's prototype; none
// for any other prim (an instance itself among them).
common::Expected<std::optional<Prim>, Error> read_instance_prototype(const Prim& prim);
// The prototype root that serves an instance; none for a prim that is not one.
common::Expected<std::optional<Prim>, Error> read_prototype_of_instance(const Prim& prim);
common::Expected<bool, Error> read_is_instance_proxy(const Prim& prim);
common::Expected<bool, Error> read_is_active(const Prim& prim);
// The status word of one prim (cached by the index cache).
common::Expected<PrimStatus, Error> prim_status(Stage& stage, const Path& path);

common::Expected<std::vector<TraversalFrame>, Error> read_filtered_children(
    Stage& stage, const Path& parent, const PrimFlagsPredicate& filter, std::optional<TraversalState> state);
// A child as its parent's listing found it: its path and the flags the
// filter was tested on.
struct ListedChild {
  Path path;
  uint32_t flags = 0;
};
// The same children as read_filtered_children gives (without a state), as
// paths and flags alone.
common::Expected<std::vector<ListedChild>, Error> read_listed_children(Stage& stage, const Path& parent,
                                                                       const PrimFlagsPredicate& filter);
// The same children with what their traversal states share: a child's
// state is {stage, path, revision, flags, instance_known}. The list stays
// the parent's answer while the invalidation counter stays at `revision`.
struct ChildList {
  std::vector<ListedChild> children;
  uint64_t revision = 0;
  bool instance_known = false;
};
common::Expected<ChildList, Error> read_child_list(Stage& stage, const Path& parent,
                                                   const PrimFlagsPredicate& filter,
                                                   std::optional<TraversalState> state);
common::Expected<uint32_t, Error> compute_child_flags(Stage& stage, const Path& child, uint32_t parent_flags,
                                                      uint32_t mask);

// Composed metadata of a prim or property: a value, no opinion, or the error.
common::Expected<std::optional<vt::Value>, Error> read_metadata_by_name(Stage& stage, const Path& path,
                                                                        std::string_view field);
// The same by key; a registered prototype root reads def for "specifier".
common::Expected<std::optional<vt::Value>, Error> read_metadata(Stage& stage, const Path& path,
                                                                sdf::FieldKey key);
common::Expected<std::optional<vt::Specifier>, Error> read_specifier(Stage& stage, const Path& path);
// The kind of the strongest spec at a path.
common::Expected<std::optional<sdf::SpecType>, Error> read_property_spec_kind(Stage& stage, const Path& path);

// Composed relationship targets ("targetPaths") and attribute connections
// ("connectionPaths"): absolute stage paths in list-op order, each once.
// Paths an arc cannot carry into the stage are left out and recorded as
// composition errors.
common::Expected<std::vector<Path>, Error> read_relationship_targets(const Relationship& rel);
common::Expected<std::vector<Path>, Error> read_attribute_connections(const Attribute& attr);
// The targets with every target that is itself a relationship replaced by
// its own (forwarded) targets, depth first; each path once.
common::Expected<std::vector<Path>, Error> read_forwarded_targets(const Relationship& rel);

// The prim's property names from every contributing spec, weakest first,
// each at its first place, with the spec kind of its strongest listing.
common::Expected<std::vector<PropertyChild>, Error> read_property_children(Stage& stage, const Path& prim,
                                                                           bool presence_check,
                                                                           bool prototype_check);
// The same names alone, without looking up their kinds; with `within`,
// only the names in that namespace (as attributes_in_namespace keeps them).
common::Expected<std::vector<tf::Token>, Error> read_property_names(
    Stage& stage, const Path& prim, bool presence_check, bool prototype_check,
    std::optional<std::string_view> within = std::nullopt);

// The attribute's value at the default time (no time) or at a time code.
common::Expected<ResolvedValue, Error> read_attribute_value(Stage& stage, const Path& attribute,
                                                            std::optional<double> time,
                                                            const ValueTypeFilter* filter = nullptr);

}  // namespace composition

namespace value {
// A String as it is, a Token's text or an AssetPath's authored path;
// anything else is a cast failure.
common::Expected<std::string, Error> into_string(vt::Value value);
}  // namespace value

}  // namespace rovuvirod::usd::usd

// Material binding resolution: which material a prim is bound to for a
// purpose, through direct bindings ("material:binding[:purpose]") and
// collection bindings ("material:binding:collection[:purpose]:name") on
// the prim and its ancestors, with binding strength ("bindMaterialAs") and
// the all-purpose binding tried when the purpose finds nothing.
//
// Ownership and lifetime: the caller (one import) owns a
// MaterialBindingCache and passes it to every resolution. Per stage it
// keeps the binding relationships of each prim that binds anything, each
// collection's membership and each binding's strength, computed once and
// never invalidated: edits made to the stage later are not seen through the
// same cache. Of the prims that bind nothing it keeps only the last
// resolved prim's ancestry, so a walk in depth-first order reads each prim
// once while a stage without bindings costs nothing per prim; while no layer
// of the stage lists a binding name, a prim already composed is known to
// bind nothing without reading it. The cache holds a strong reference to
// every stage it has seen until it is dropped.
//
// Single-threaded, like the stage.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/listed_names.h"
#include "rovuvirod/usd/objects/objects.h"
#include "rovuvirod/usd/path/path_expression_eval.h"

namespace rovuvirod::usd_schemas::shade {

using Path = usd::sdf::Path;
using Prim = usd::usd::Prim;
using Relationship = usd::usd::Relationship;
using Error = usd::usd::Error;

enum class CollectionMode : uint8_t { Automatic = 0, Relationship = 1, Expression = 2 };

// The members of one collection as a binding tests them: the rule map of
// its includes and excludes, else its compiled membership expression.
struct CollectionMembership {
  static constexpr uint8_t kNoCollection = 255;

  // Rules and expression; `exists` is set whenever an expression is.
  usd::sdf::path_expr::CollectionMembershipQuery query;
  // 0 explicitOnly, 1 expandPrims, 2 expandPrimsAndProperties; kNoCollection
  // when the target names no applied collection (then nothing else is set).
  uint8_t expansion_rule = kNoCollection;

  bool is_collection() const { return expansion_rule != kNoCollection; }
  bool has_expression() const { return query.expression.has_value(); }

  // Reads the collection a binding targets ("/prim.collection:name").
  // Targets that name no collection instance, or an instance whose
  // "CollectionAPI:name" is not applied, give the no-collection record;
  // read failures are errors.
  static common::Expected<CollectionMembership, Error> build(const usd::usd::Stage& stage,
                                                             const Path& collection);
  // The no-collection record answers no.
  bool is_member(const Path& path) const;
};

struct DirectBinding {
  Relationship relationship;
  Path material;
};
struct CollectionBinding {
  Relationship relationship;
  Path collection;
  Path material;
};
// One prim's binding relationships for all purposes, in property order.
struct PrimBindings {
  std::vector<DirectBinding> direct;
  std::vector<CollectionBinding> collection;
};

enum class BindingStrength : uint8_t { WeakerThanDescendants = 0, StrongerThanDescendants = 1 };

// The winning binding relationship and its material.
struct BoundMaterial {
  Relationship relationship;
  Path material;
};

class MaterialBindingCache {
 public:
  // The bindings of a prim that binds anything, linked to the next such
  // prim above it: a resolution visits only prims that bind.
  struct BindingLink {
    PrimBindings bindings;
    const BindingLink* up = nullptr;  // none above binds anything
  };
  struct StageRecord {
    usd::usd::Stage stage;
    std::unordered_map<Path, BindingLink> links;  // by prim; nodes never move
    // The prim resolved last and those of its ancestors read with it, top
    // down (each an ancestor of the next): the link of the nearest of it
    // and its ancestors that binds anything, null when none does.
    std::vector<std::pair<Path, const BindingLink*>> nearest_binding;
    std::unordered_map<Path, CollectionMembership> memberships;  // by collection path
    std::unordered_map<Path, BindingStrength> strengths;         // by binding relationship path
    // A resolution's prims read afresh, bottom up, and their bindings; kept
    // to reuse their storage.
    std::vector<Path> unfiled;
    std::vector<PrimBindings> unfiled_bindings;
    // The stage's layers searched for binding names: while none lists one,
    // a composed prim is known to bind nothing without reading it.
    usd::usd::composition::ListedNameSearch binding_names;
  };

  MaterialBindingCache() = default;
  MaterialBindingCache(const MaterialBindingCache&) = delete;
  MaterialBindingCache& operator=(const MaterialBindingCache&) = delete;
  MaterialBindingCache(MaterialBindingCache&& other) noexcept
      : records_(std::move(other.records_)), last_(std::exchange(other.last_, nullptr)) {}
  MaterialBindingCache& operator=(MaterialBindingCache&& other) noexcept {
    records_ = std::move(other.records_);
    last_ = std::exchange(other.last_, nullptr);
    return *this;
  }

  // The stage's record, created empty on first use.
  StageRecord& record(const usd::usd::Stage& stage);
  // The stage's record, or nullptr when the cache has not seen the stage.
  const StageRecord* find(const usd::usd::Stage& stage) const;

 private:
  // Keyed by the identity of the shared stage state.
  std::unordered_map<const void*, StageRecord> records_;
  StageRecord* last_ = nullptr;  // the record met last (records never move)
};

struct MaterialBinding {
  // The material bound to the prim for the purpose ("" is all-purpose;
  // another purpose falls back to it when it finds nothing); none when no
  // binding applies.
  static common::Expected<std::optional<BoundMaterial>, Error> compute_bound_material(
      const Prim& prim, std::string_view purpose, MaterialBindingCache& cache);
  // The purpose part of a binding relationship name, a view into it ("" for
  // all-purpose and for names that are no binding).
  static std::string_view purpose_of_binding_name(std::string_view name);
  // "bindMaterialAs": stronger exactly for "strongerThanDescendants".
  static common::Expected<BindingStrength, Error> read_binding_strength(const Relationship& relationship);
  // Whether a property name is a collection binding / a direct binding.
  static bool is_collection_binding_name(std::string_view name);
  static bool is_direct_binding_name(std::string_view name);
  // One prim's bindings, read from the stage (the cache stores them).
  static common::Expected<PrimBindings, Error> compute_prim_bindings(const Prim& prim);
};

}  // namespace rovuvirod::usd_schemas::shade

// The vocabulary of composition errors: composition (layer stacks, prim
// indexes) records each problem it meets in the scene description as a
// CompositionError and keeps going; the stage reports them. Each error has a
// one-line text and a derived debug text ("Variant { field: value, ... }"),
// and compares and hashes by all its fields, so collections keep each
// distinct error once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "rovuvirod/usd/path/path.h"

namespace rovuvirod::usd::pcp {

using sdf::Path;

enum class ArcKind : uint8_t { Root, Inherit, Variant, Relocate, Reference, Payload, Specialize };
std::string_view name(ArcKind arc) noexcept;

// Where an invalid expression was authored.
enum class ExpressionContext : uint8_t { Reference, Payload, Sublayer, Variant, AssetValue };
std::string_view name(ExpressionContext context) noexcept;  // "Reference", ..., "AssetValue"
std::string_view word(ExpressionContext context) noexcept;  // "reference", ..., "asset value"

enum class InvalidRelocateReason : uint8_t {
  RootPrimSource,
  SourceEqualsTarget,
  TargetIsAncestor,
  TargetIsDescendant
};
std::string_view name(InvalidRelocateReason kind) noexcept;
std::string_view sentence(
    InvalidRelocateReason kind) noexcept;  // "Root prims cannot be the source of a relocate."

enum class ConflictingRelocationReason : uint8_t {
  TargetIsSource,
  SourceIsTarget,
  TargetDescendant,
  SourceDescendant
};
std::string_view name(ConflictingRelocationReason conflict) noexcept;

struct CycleHop {
  Path path;
  ArcKind arc;
  std::string layer;
  friend bool operator==(const CycleHop&, const CycleHop&) = default;
};
struct CycleChain {
  Path composing;
  std::string root_layer;
  std::vector<CycleHop> hops;
  friend bool operator==(const CycleChain&, const CycleChain&) = default;
};

class CompositionError {
 public:
  struct ArcCycle {
    CycleChain chain;
    friend bool operator==(const ArcCycle&, const ArcCycle&) = default;
  };
  struct UnresolvedLayer {
    std::string asset_path;
    ArcKind arc;
    std::string introduced_by;
    Path site_path;
    friend bool operator==(const UnresolvedLayer&, const UnresolvedLayer&) = default;
  };
  struct MalformedLayer {
    std::string asset_path;
    ArcKind arc;
    std::string introduced_by;
    Path site_path;
    std::string reason;
    friend bool operator==(const MalformedLayer&, const MalformedLayer&) = default;
  };
  struct UnreadableClip {
    std::string asset_path, clip_set;
    Path prim_path;
    std::string reason;
    friend bool operator==(const UnreadableClip&, const UnreadableClip&) = default;
  };
  struct MutedAssetPath {
    std::string asset_path;
    ArcKind arc;
    std::string introduced_by;
    Path site_path;
    friend bool operator==(const MutedAssetPath&, const MutedAssetPath&) = default;
  };
  struct InvalidPrimPath {
    ArcKind arc;
    Path prim_path, site_path;
    friend bool operator==(const InvalidPrimPath&, const InvalidPrimPath&) = default;
  };
  struct InvalidVariantSelection {
    std::string set, selection;
    Path site_path;
    friend bool operator==(const InvalidVariantSelection&, const InvalidVariantSelection&) = default;
  };
  struct UnresolvedPrimPath {
    ArcKind arc;
    std::string target_layer;
    Path prim_path;
    std::string introduced_by;
    Path site_path;
    friend bool operator==(const UnresolvedPrimPath&, const UnresolvedPrimPath&) = default;
  };
  struct UnresolvedDefaultPrim {
    std::string layer_id;
    ArcKind arc;
    Path site_path;
    friend bool operator==(const UnresolvedDefaultPrim&, const UnresolvedDefaultPrim&) = default;
  };
  struct InvalidExpression {
    std::string expression;
    ExpressionContext context;
    std::string source_layer;
    Path site_path;
    std::string message;
    friend bool operator==(const InvalidExpression&, const InvalidExpression&) = default;
  };
  struct ProhibitedRelocationSource {
    ArcKind arc;
    Path site;
    std::string site_layer;
    Path target;
    std::string target_layer;
    Path reloc_source;
    std::string reloc_layer;
    Path composing;
    friend bool operator==(const ProhibitedRelocationSource&, const ProhibitedRelocationSource&) = default;
  };
  struct InvalidExternalTargetPath {
    bool is_connection;
    Path target, property;
    std::string layer;
    ArcKind arc;
    Path arc_root, composing;
    friend bool operator==(const InvalidExternalTargetPath&, const InvalidExternalTargetPath&) = default;
  };
  struct InvalidInstanceTargetPath {
    bool is_connection;
    Path target, property;
    std::string layer;
    Path composing;
    friend bool operator==(const InvalidInstanceTargetPath&, const InvalidInstanceTargetPath&) = default;
  };
  struct InconsistentPropertyType {
    Path property;
    std::string defining_layer;
    Path defining_path;
    bool defining_is_attribute;
    std::string conflicting_layer;
    Path conflicting_path;
    bool conflicting_is_attribute;
    Path composing;
    friend bool operator==(const InconsistentPropertyType&, const InconsistentPropertyType&) = default;
  };
  struct OpinionAtRelocationSource {
    Path source_path;
    std::string layer;
    Path composing;
    friend bool operator==(const OpinionAtRelocationSource&, const OpinionAtRelocationSource&) = default;
  };
  struct UnresolvedSublayer {
    std::string asset_path, introduced_by;
    friend bool operator==(const UnresolvedSublayer&, const UnresolvedSublayer&) = default;
  };
  struct MalformedSublayer {
    std::string asset_path, introduced_by, reason;
    friend bool operator==(const MalformedSublayer&, const MalformedSublayer&) = default;
  };
  struct SublayerCycle {
    std::string root_layer, seen_layer;
    friend bool operator==(const SublayerCycle&, const SublayerCycle&) = default;
  };
  struct LayerStackTooLarge {
    std::string root_layer;
    uint64_t limit = 0;
    friend bool operator==(const LayerStackTooLarge&, const LayerStackTooLarge&) = default;
  };
  // The prim's graph reached the indexer's node limit; arcs beyond it
  // were left out.
  struct PrimIndexTooLarge {
    Path composing;
    uint64_t limit = 0;
    friend bool operator==(const PrimIndexTooLarge&, const PrimIndexTooLarge&) = default;
  };
  struct SameTargetRelocations {
    Path target;
    std::vector<std::pair<Path, std::string>> sources;  // relocation source, layer
    friend bool operator==(const SameTargetRelocations&, const SameTargetRelocations&) = default;
  };
  struct ConflictingRelocation {
    Path source_path, target_path;
    std::string layer;
    Path other_source_path, other_target_path;
    std::string other_layer;
    ConflictingRelocationReason reason;
    friend bool operator==(const ConflictingRelocation&, const ConflictingRelocation&) = default;
  };
  struct InvalidRelocate {
    Path source_path, target_path;
    std::string layer;
    InvalidRelocateReason reason;
    friend bool operator==(const InvalidRelocate&, const InvalidRelocate&) = default;
  };
  struct SettlementFailed {
    Path path;
    std::string reason;
    friend bool operator==(const SettlementFailed&, const SettlementFailed&) = default;
  };

  using Variant =
      std::variant<ArcCycle, UnresolvedLayer, MalformedLayer, UnreadableClip, MutedAssetPath, InvalidPrimPath,
                   InvalidVariantSelection, UnresolvedPrimPath, UnresolvedDefaultPrim, InvalidExpression,
                   ProhibitedRelocationSource, InvalidExternalTargetPath, InvalidInstanceTargetPath,
                   InconsistentPropertyType, OpinionAtRelocationSource, UnresolvedSublayer, MalformedSublayer,
                   SublayerCycle, LayerStackTooLarge, SameTargetRelocations, ConflictingRelocation,
                   InvalidRelocate, SettlementFailed, PrimIndexTooLarge>;
  Variant v;

  template <class T>
  requires std::is_constructible_v<Variant, T> CompositionError(T alt) : v(std::move(alt)) {}

  // The one-line text.
  std::string display() const;
  void fmt_display(std::string& out) const;
  void fmt_debug(std::string& out, bool multi_line) const;
  friend bool operator==(const CompositionError&, const CompositionError&) = default;
};

struct CompositionErrorHash {
  size_t operator()(const CompositionError& e) const;
};

// A collection of composition errors that keeps each distinct one once, in
// the order first added. Small sets (the usual case) answer by a linear
// scan; from 32 held errors on, a hash set of copies answers instead.
struct CompositionErrorSet {
  static constexpr size_t kLookupThreshold = 32;
  std::vector<CompositionError> errors;
  std::unique_ptr<std::unordered_set<CompositionError, CompositionErrorHash>> lookup;

  CompositionErrorSet() = default;
  CompositionErrorSet(const CompositionErrorSet& other);
  CompositionErrorSet& operator=(const CompositionErrorSet& other);
  CompositionErrorSet(CompositionErrorSet&&) noexcept = default;
  CompositionErrorSet& operator=(CompositionErrorSet&&) noexcept = default;

  bool empty() const { return errors.empty(); }
  size_t size() const { return errors.size(); }
  // Drops every error, keeps the vector's storage; the lookup goes.
  void clear();
};

// Adds the error unless an equal one is there already; the stored error, or
// null when it was a duplicate.
CompositionError* push_unique_composition_error(CompositionErrorSet& group, CompositionError error);
// Moves every error of `from` into `into`, duplicates dropped.
void insert_composition_errors(CompositionErrorSet& into, CompositionErrorSet&& from);

}  // namespace rovuvirod::usd::pcp

/*
 * Renders composition errors as a one-line message, as a structured debug text and as a hash taken
 * from that debug text, and keeps sets of them free of duplicates. The renderings visit the
 * variant inside CompositionError: text_of supplies the message for the alternative held, while
 * variant_name, each_field and debug_value spell out its fields. CompositionErrorSet keeps errors
 * in order of arrival; push_unique_composition_error scans a small set and adds a hash lookup once
 * it has grown. Because the hash comes from the debug text, an edit to the field lists below
 * reaches set look-ups as well as logs.
 */
#include "rovuvirod/usd/pcp/composition_error.h"

#include <fmt/format.h>

#include <functional>
#include <type_traits>

#include "rovuvirod/usd/tf/debug.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::pcp {
namespace {

using E = CompositionError;
using tf::DebugOut;

// ---- debug values ----

void debug_value(DebugOut& d, const Path& p) {
  sdf::debug_into(d, p);
}
void debug_value(DebugOut& d, const std::string& s) {
  d.quoted(s);
}
// A bare character pointer would select this overload, since pointer to bool is a standard
// conversion and std::string needs a user-defined one. Text fields therefore have to be
// std::string to be printed as text.
void debug_value(DebugOut& d, bool b) {
  d.boolean(b);
}
// Integer fields have to be exactly uint64_t: a uint32_t converts equally well to bool and to
// uint64_t, so the call would be ambiguous and fail to compile.
void debug_value(DebugOut& d, uint64_t n) {
  d.u64(n);
}
void debug_value(DebugOut& d, ArcKind a) {
  d.raw(name(a));
}
void debug_value(DebugOut& d, ExpressionContext c) {
  d.raw(name(c));
}
void debug_value(DebugOut& d, InvalidRelocateReason k) {
  d.raw(name(k));
}
void debug_value(DebugOut& d, ConflictingRelocationReason c) {
  d.raw(name(c));
}
void debug_value(DebugOut& d, const CycleHop& h) {
  // Values are handed over as callbacks because name and value go to the same writer: the field
  // can put its name first and then let the callback append the value behind it.
  d.struct_("CycleHop")
      .field("path", [&] { debug_value(d, h.path); })
      .field("arc", [&] { debug_value(d, h.arc); })
      .field("layer", [&] { debug_value(d, h.layer); })
      .finish();
}
void debug_value(DebugOut& d, const CycleChain& c) {
  d.struct_("CycleChain")
      .field("composing", [&] { debug_value(d, c.composing); })
      .field("root_layer", [&] { debug_value(d, c.root_layer); })
      .field("hops",
             [&] {
               auto list = d.list();
               for (const CycleHop& h : c.hops) list.member([&] { debug_value(d, h); });
               list.finish();
             })
      .finish();
}
void debug_value(DebugOut& d, const std::vector<std::pair<Path, std::string>>& sources) {
  auto list = d.list();
  for (const auto& [path, layer] : sources)
    list.member([&] {
      d.tuple("").member([&] { debug_value(d, path); }).member([&] { debug_value(d, layer); }).finish();
    });
  list.finish();
}

// Each variant's name and fields, in declaration order.
#define ROVU_FIELDS(Type, ...)                              \
  constexpr std::string_view variant_name(const E::Type*) { \
    return #Type;                                           \
  }                                                         \
  template <class F>                                        \
  void each_field(const E::Type& e, F&& f) {                \
    __VA_ARGS__                                             \
  }
// ROVU_F(arc) expands to f("arc", e.arc); so the label is the member's own name, and renaming a
// member renames it in the debug text too.
#define ROVU_F(name) f(#name, e.name);

// fmt_debug needs an entry here for each alternative except ArcCycle, which it prints itself; a
// missing entry fails to compile. A missing field does not: it drops out of the debug text and the
// hash, and two errors that differ in nothing else then hash alike.
ROVU_FIELDS(UnresolvedLayer, ROVU_F(asset_path) ROVU_F(arc) ROVU_F(introduced_by) ROVU_F(site_path))
ROVU_FIELDS(MalformedLayer,
            ROVU_F(asset_path) ROVU_F(arc) ROVU_F(introduced_by) ROVU_F(site_path) ROVU_F(reason))
ROVU_FIELDS(UnreadableClip, ROVU_F(asset_path) ROVU_F(clip_set) ROVU_F(prim_path) ROVU_F(reason))
ROVU_FIELDS(MutedAssetPath, ROVU_F(asset_path) ROVU_F(arc) ROVU_F(introduced_by) ROVU_F(site_path))
ROVU_FIELDS(InvalidPrimPath, ROVU_F(arc) ROVU_F(prim_path) ROVU_F(site_path))
ROVU_FIELDS(InvalidVariantSelection, ROVU_F(set) ROVU_F(selection) ROVU_F(site_path))
ROVU_FIELDS(UnresolvedPrimPath,
            ROVU_F(arc) ROVU_F(target_layer) ROVU_F(prim_path) ROVU_F(introduced_by) ROVU_F(site_path))
ROVU_FIELDS(UnresolvedDefaultPrim, ROVU_F(layer_id) ROVU_F(arc) ROVU_F(site_path))
ROVU_FIELDS(InvalidExpression,
            ROVU_F(expression) ROVU_F(context) ROVU_F(source_layer) ROVU_F(site_path) ROVU_F(message))
ROVU_FIELDS(ProhibitedRelocationSource,
            ROVU_F(arc) ROVU_F(site) ROVU_F(site_layer) ROVU_F(target) ROVU_F(target_layer)
                ROVU_F(reloc_source) ROVU_F(reloc_layer) ROVU_F(composing))
ROVU_FIELDS(InvalidExternalTargetPath, ROVU_F(is_connection) ROVU_F(target) ROVU_F(property) ROVU_F(layer)
                                           ROVU_F(arc) ROVU_F(arc_root) ROVU_F(composing))
ROVU_FIELDS(InvalidInstanceTargetPath,
            ROVU_F(is_connection) ROVU_F(target) ROVU_F(property) ROVU_F(layer) ROVU_F(composing))
ROVU_FIELDS(InconsistentPropertyType,
            ROVU_F(property) ROVU_F(defining_layer) ROVU_F(defining_path) ROVU_F(defining_is_attribute)
                ROVU_F(conflicting_layer) ROVU_F(conflicting_path) ROVU_F(conflicting_is_attribute)
                    ROVU_F(composing))
ROVU_FIELDS(OpinionAtRelocationSource, ROVU_F(source_path) ROVU_F(layer) ROVU_F(composing))
ROVU_FIELDS(UnresolvedSublayer, ROVU_F(asset_path) ROVU_F(introduced_by))
ROVU_FIELDS(MalformedSublayer, ROVU_F(asset_path) ROVU_F(introduced_by) ROVU_F(reason))
ROVU_FIELDS(SublayerCycle, ROVU_F(root_layer) ROVU_F(seen_layer))
ROVU_FIELDS(LayerStackTooLarge, ROVU_F(root_layer) ROVU_F(limit))
ROVU_FIELDS(SameTargetRelocations, ROVU_F(target) ROVU_F(sources))
ROVU_FIELDS(ConflictingRelocation,
            ROVU_F(source_path) ROVU_F(target_path) ROVU_F(layer) ROVU_F(other_source_path)
                ROVU_F(other_target_path) ROVU_F(other_layer) ROVU_F(reason))
ROVU_FIELDS(InvalidRelocate, ROVU_F(source_path) ROVU_F(target_path) ROVU_F(layer) ROVU_F(reason))
ROVU_FIELDS(SettlementFailed, ROVU_F(path) ROVU_F(reason))
ROVU_FIELDS(PrimIndexTooLarge, ROVU_F(composing) ROVU_F(limit))

#undef ROVU_F
#undef ROVU_FIELDS

std::string quoted(std::string_view text) {
  std::string out;
  tf::write_debug_quoted(out, text);
  return out;
}

// Names just the prim being composed; the hops of the chain appear in the debug text.
std::string text_of(const E::ArcCycle& e) {
  return fmt::format("composition arc cycle at {}", e.chain.composing.str());
}
std::string text_of(const E::UnresolvedLayer& e) {
  return fmt::format("unresolved {} layer @{}@ at {}", name(e.arc), e.asset_path, e.site_path.str());
}
std::string text_of(const E::MalformedLayer& e) {
  return fmt::format("malformed {} layer @{}@ at {}: {}", name(e.arc), e.asset_path, e.site_path.str(),
                     e.reason);
}
std::string text_of(const E::UnreadableClip& e) {
  return fmt::format("unreadable clip layer @{}@ for clip set {} at {}: {}", e.asset_path, quoted(e.clip_set),
                     e.prim_path.str(), e.reason);
}
std::string text_of(const E::MutedAssetPath& e) {
  return fmt::format("muted {} layer @{}@ at {}", name(e.arc), e.asset_path, e.site_path.str());
}
std::string text_of(const E::InvalidPrimPath& e) {
  return fmt::format("invalid {} prim path <{}> at {}", name(e.arc), e.prim_path.str(), e.site_path.str());
}
std::string text_of(const E::InvalidVariantSelection& e) {
  // Doubled braces are literal ones in fmt, so the middle pair is the placeholder: set "color"
  // with selection "red" at /car reads "invalid variant selection {color=red} at /car".
  return fmt::format("invalid variant selection {{{}={}}} at {}", e.set, e.selection, e.site_path.str());
}
std::string text_of(const E::UnresolvedPrimPath& e) {
  return fmt::format("unresolved {} prim path @{}@<{}> at {}", name(e.arc), e.target_layer, e.prim_path.str(),
                     e.site_path.str());
}
std::string text_of(const E::UnresolvedDefaultPrim& e) {
  return fmt::format("{} target @{}@ defaultPrim does not resolve to a prim (at {})", name(e.arc), e.layer_id,
                     e.site_path.str());
}
std::string text_of(const E::InvalidExpression& e) {
  // Uses word rather than name, so an AssetValue context reads "asset value" in the middle of the
  // sentence.
  return fmt::format("invalid {} expression {} in {} at {}: {}", word(e.context), e.expression,
                     e.source_layer, e.site_path.str(), e.message);
}
std::string text_of(const E::ProhibitedRelocationSource& e) {
  return fmt::format("{} at {} targets prohibited relocation source {}", name(e.arc), e.site.str(),
                     e.target.str());
}
std::string text_of(const E::InvalidExternalTargetPath& e) {
  return fmt::format("invalid external target {} on {}", e.target.str(), e.property.str());
}
std::string text_of(const E::InvalidInstanceTargetPath& e) {
  return fmt::format("class target {} on {} names an instance of the class", e.target.str(),
                     e.property.str());
}
std::string text_of(const E::InconsistentPropertyType& e) {
  return fmt::format("inconsistent spec types for property {}", e.property.str());
}
std::string text_of(const E::OpinionAtRelocationSource& e) {
  return fmt::format("invalid opinion at relocation source {} in layer {}", e.source_path.str(), e.layer);
}
std::string text_of(const E::UnresolvedSublayer& e) {
  return fmt::format("unresolved sublayer @{}@ introduced by @{}@", e.asset_path, e.introduced_by);
}
std::string text_of(const E::MalformedSublayer& e) {
  return fmt::format("malformed sublayer @{}@ introduced by @{}@: {}", e.asset_path, e.introduced_by,
                     e.reason);
}
std::string text_of(const E::SublayerCycle& e) {
  return fmt::format("sublayer cycle: {} re-includes {}", e.root_layer, e.seen_layer);
}
std::string text_of(const E::LayerStackTooLarge& e) {
  return fmt::format("the layer stack of {} flattens to more than {} layers; the rest is not composed",
                     e.root_layer, e.limit);
}
std::string text_of(const E::PrimIndexTooLarge& e) {
  return fmt::format("the prim index of {} grows past {} nodes; the arcs beyond them are not composed",
                     e.composing.str(), e.limit);
}
std::string text_of(const E::SameTargetRelocations& e) {
  return fmt::format("multiple relocations target {}", e.target.str());
}
std::string text_of(const E::ConflictingRelocation& e) {
  return fmt::format("conflicting relocation from {} to {}", e.source_path.str(), e.target_path.str());
}
std::string text_of(const E::InvalidRelocate& e) {
  // The text from sentence ends with its own full stop, so none is added to the format.
  return fmt::format("invalid relocate from {} to {} authored in {}: {}", e.source_path.str(),
                     e.target_path.str(), e.layer, sentence(e.reason));
}
std::string text_of(const E::SettlementFailed& e) {
  return fmt::format("{} could not be composed again: {}", e.path.str(), e.reason);
}

}  // namespace

std::string_view name(ArcKind arc) noexcept {
  // Indexed by the enumerator's value, so the entries have to stand in the enum's order, and a new
  // enumerator needs an entry. An index past the end is undefined behaviour; there is no range
  // check. The tables below follow the same rule.
  static constexpr std::string_view kNames[] = {"Root",      "Inherit", "Variant",   "Relocate",
                                                "Reference", "Payload", "Specialize"};
  return kNames[static_cast<size_t>(arc)];
}
std::string_view name(ExpressionContext c) noexcept {
  static constexpr std::string_view kNames[] = {"Reference", "Payload", "Sublayer", "Variant", "AssetValue"};
  return kNames[static_cast<size_t>(c)];
}
std::string_view word(ExpressionContext c) noexcept {
  static constexpr std::string_view kWords[] = {"reference", "payload", "sublayer", "variant", "asset value"};
  return kWords[static_cast<size_t>(c)];
}
std::string_view name(InvalidRelocateReason k) noexcept {
  static constexpr std::string_view kNames[] = {"RootPrimSource", "SourceEqualsTarget", "TargetIsAncestor",
                                                "TargetIsDescendant"};
  return kNames[static_cast<size_t>(k)];
}
std::string_view sentence(InvalidRelocateReason k) noexcept {
  // Runs parallel to the name table for the same enum above: SourceEqualsTarget is the second
  // entry in both.
  static constexpr std::string_view kTexts[] = {
      "Root prims cannot be the source of a relocate.",
      "The target of a relocate cannot be the same as its source.",
      "The target of a relocate cannot be an ancestor of its source.",
      "The target of a relocate cannot be a descendant of its source.",
  };
  return kTexts[static_cast<size_t>(k)];
}
std::string_view name(ConflictingRelocationReason c) noexcept {
  static constexpr std::string_view kNames[] = {"TargetIsSource", "SourceIsTarget", "TargetDescendant",
                                                "SourceDescendant"};
  return kNames[static_cast<size_t>(c)];
}

std::string CompositionError::display() const {
  // The generic lambda is compiled for each alternative of the variant, so adding one without a
  // text_of overload is a compile error rather than an empty message.
  return std::visit([](const auto& e) { return text_of(e); }, v);
}

void CompositionError::fmt_display(std::string& out) const {
  out += display();
}

void CompositionError::fmt_debug(std::string& out, bool multi_line) const {
  DebugOut d(out, multi_line);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        // ArcCycle has no ROVU_FIELDS entry, so this branch must be chosen at compile time: a
        // plain if would still instantiate each_field for it and fail.
        if constexpr (std::is_same_v<T, ArcCycle>) {
          d.tuple("ArcCycle").member([&] { debug_value(d, e.chain); }).finish();
        } else {
          // The null pointer serves as a type tag to pick the variant_name overload; it is not
          // dereferenced.
          auto group = d.struct_(variant_name(static_cast<const T*>(nullptr)));
          each_field(e, [&](std::string_view field, const auto& value) {
            group.field(field, [&] { debug_value(d, value); });
          });
          group.finish();
        }
      },
      v);
}

size_t CompositionErrorHash::operator()(const CompositionError& e) const {
  // The debug text holds the variant and every field.
  std::string text;
  // The single-line form is fixed here because equal errors must yield equal text, and so equal
  // hashes. Each hash builds a whole string, which is why small sets are scanned instead.
  e.fmt_debug(text, false);
  return std::hash<std::string>{}(text);
}

// The lookup owns copies of the errors rather than pointers into the vector, so cloning it needs
// no re-linking to the new vector.
CompositionErrorSet::CompositionErrorSet(const CompositionErrorSet& other) : errors(other.errors) {
  if (other.lookup)
    lookup = std::make_unique<std::unordered_set<CompositionError, CompositionErrorHash>>(*other.lookup);
}

CompositionErrorSet& CompositionErrorSet::operator=(const CompositionErrorSet& other) {
  if (this != &other) {
    // The copy is completed before this set is touched, so an allocation that throws leaves the
    // old contents in place.
    CompositionErrorSet copy(other);
    *this = std::move(copy);
  }
  return *this;
}

void CompositionErrorSet::clear() {
  errors.clear();
  lookup.reset();
}

// Returns the stored error, or null when an equal one is already held. The pointer goes into the
// errors vector, so a later push may invalidate it. Changing the error through it would leave the
// lookup's copy out of step.
CompositionError* push_unique_composition_error(CompositionErrorSet& group, CompositionError error) {
  if (group.lookup) {
    if (!group.lookup->insert(error).second) return nullptr;
  } else {
    for (const CompositionError& held : group.errors)
      if (held == error) return nullptr;
    // The size is tested before the new error is appended: with a threshold of T, the lookup is
    // made when error T + 1 arrives. It takes the T held errors and the new one, so it matches the
    // vector once the push below is done.
    if (group.errors.size() >= CompositionErrorSet::kLookupThreshold) {
      auto lookup = std::make_unique<std::unordered_set<CompositionError, CompositionErrorHash>>();
      lookup->reserve(group.errors.size() + 1);
      for (const CompositionError& held : group.errors) lookup->insert(held);
      lookup->insert(error);
      group.lookup = std::move(lookup);
    }
  }
  group.errors.push_back(std::move(error));
  return &group.errors.back();
}

// Keeps the order of `from` behind what `into` holds and drops duplicates. The two must be
// different sets: the final clear would otherwise empty the result.
void insert_composition_errors(CompositionErrorSet& into, CompositionErrorSet&& from) {
  for (CompositionError& e : from.errors) push_unique_composition_error(into, std::move(e));
  from.clear();
}

}  // namespace rovuvirod::usd::pcp

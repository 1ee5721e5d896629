// Several composed reads in one composed access, sharing the attribute's
// site between the value and metadata reads of one attribute.
#include "rovuvirod/usd/objects/reads_together.h"

#include <algorithm>
#include <array>
#include <span>

#include "access.h"
#include "opinions.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/index_cache.h"
#include "rovuvirod/usd/pcp/instancing.h"

namespace rovuvirod::usd::usd {

using VT = vt::ValueType;

// The last attribute's site: none when its prim is not on the stage.
struct AttributeReads::Site {
  // The attribute's path is the site's own when it was not re-rooted, and
  // kept apart only otherwise: one reference less to count.
  Site(const Path& path, size_t prim_part, std::optional<objects::AttributeSite> found)
      : own(found && !found->rerooted ? Path() : path), prim_len(prim_part), at(std::move(found)) {}
  // The site of the property `name` of the prim `prim`, read by the two:
  // `own` is the prim, and the attribute's path is left for the walk to
  // make where a read needs it. The property part lives in the site.
  Site(const Path& prim, std::string_view name, objects::AttributeSite&& found)
      : own(prim), prim_len(prim.size()), at(std::move(found)), by_name(true) {
    property_text[0] = '.';
    std::copy(name.begin(), name.end(), property_text.begin() + 1);
    at->property = std::string_view(property_text.data(), name.size() + 1);
  }
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;
  const Path& attribute() const { return at && !at->rerooted ? at->attribute : own; }
  bool named_as(const Path& prim, std::string_view name) const {
    return by_name && at->property.size() == name.size() + 1 &&
           std::string_view(at->property.data() + 1, name.size()) == name && own == prim;
  }

  Path own;
  size_t prim_len = 0;  // the length of the attribute's prim part
  std::optional<objects::AttributeSite> at;
  int8_t named = -1;  // has_property_name of the attribute, once asked
  // The attribute's specs along the prim stack, found by its first field
  // read and shared by the reads after it (at->specs views them). Most
  // prim stacks are short: those fit inline, without an allocation.
  std::array<sdf::SpecLookup, 4> inline_specs{};
  std::vector<sdf::SpecLookup> specs{};
  bool by_name = false;                // a site of a prim and a name, which no path finds
  std::array<char, 65> property_text;  // '.' and the name of a site by name
};

// What the reads keep in the caller's frame: two site slots, filled in
// place (a new site takes the slot of the one before the last), and the
// layer-store read the field reads share, taken at the first and dropped
// before any step that may compose (which may need the store free).
struct AttributeReads::Sites {
  // Takes the shared read when none is held; the layers kept from an
  // earlier read are dropped with it.
  void hold(const pcp::LayerGraph& graph) {
    if (read) return;
    read.emplace(graph);
    layers_entry = nullptr;
  }
  // The layers of the entry's prim stack under the held read, none for an
  // inactive site: found once for the reads of all the prim's properties.
  // Null for a stack too long to keep.
  const sdf::Layer* const* stack_layers(const pcp::IndexCacheEntry& entry) {
    const pcp::PrimIndex& index = entry.prim_index;
    if (index.prim_stack.size() > layers.size()) return nullptr;
    if (layers_entry != &entry) {
      for (size_t i = 0; i < index.prim_stack.size(); ++i) {
        const pcp::PrimStackEntry& e = index.prim_stack[i];
        layers[i] = index.graph.sites[e.node].active() ? read->held_layer(e.layer_id) : nullptr;
      }
      layers_entry = &entry;
    }
    return layers.data();
  }

  std::array<std::optional<Site>, 2> slot;
  std::optional<pcp::CompositionReadGuard> read;
  // The layers stack_layers found, of `layers_entry`'s prim stack.
  const pcp::IndexCacheEntry* layers_entry = nullptr;
  std::array<const sdf::Layer*, 4> layers{};
  // The specs unauthored_fallback met of the last property some layer
  // holds, along the prim stack of `found_entry` (none when not kept): the
  // property's read takes them for its site instead of looking again.
  const pcp::IndexCacheEntry* found_entry = nullptr;
  std::array<sdf::SpecLookup, 4> found{};
  std::array<char, 64> found_name;
  size_t found_name_size = 0;
};

namespace {

// The definition's entry for the property part of a path (the prim's own
// entry for a path without one), as PrimDefinition::property_metadata finds it.
// `split`: whether the path has a property part and its prim part's
// length, when known (a site found them).
struct KnownSplit {
  bool named = false;
  size_t prim_len = 0;
};
std::string_view declared_name(const Path& path, std::optional<KnownSplit> split) {
  if (!split) return path.property_name();
  return split->named ? path.property_name(split->prim_len) : std::string_view();
}
const PropertyEntry* declared(const PrimDefinition& def, const Path& path,
                              std::optional<KnownSplit> split = std::nullopt) {
  if (def.properties().empty()) return nullptr;
  return def.has_property(declared_name(path, split));
}

// text.substr(pos) (pos at most its size) and text.starts_with(head)
// without substr's range check, a call of its own: every read of a
// prim's properties after its first runs these.
std::string_view after(std::string_view text, size_t pos) {
  return {text.data() + pos, text.size() - pos};
}
bool begins_with(std::string_view text, std::string_view head) {
  return text.size() >= head.size() && std::string_view(text.data(), head.size()) == head;
}

// Text without the characters that move a path's prim part ('.', '/',
// brackets, braces): after the prim part of a path and its '.', such a
// tail leaves the prim part where it was.
bool plain_tail(std::string_view text) {
  // One table look-up a byte: this runs for every read after a prim's first.
  static constexpr std::array<bool, 256> kMoves = [] {
    std::array<bool, 256> t{};
    for (const unsigned char c : std::string_view("./[]{}")) t[c] = true;
    return t;
  }();
  for (const char c : text)
    if (kMoves[static_cast<unsigned char>(c)]) return false;
  return true;
}

// The byte classes of simple_property and simple_prim.
constexpr std::array<uint8_t, 256> kClass = [] {
  std::array<uint8_t, 256> t{};  // 1: a prim part's byte, 2: a name's, 3: both
  for (unsigned c = 1; c < 128; ++c) t[c] = 1;
  for (const unsigned char c : std::string_view(".[{")) t[c] = 0;
  for (unsigned c = 0; c < 128; ++c)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':')
      t[c] |= 2;
  return t;
}();

// Whether the text is an absolute prim path of `len` bytes holding no '.',
// '[' or '{', then '.' and a name of ASCII identifier bytes: then its prim
// part ends at `len`, as prim_path_len finds it, and its last part is a
// property name. One table look-up a byte: the unauthored test of a prim's
// property runs it.
bool simple_property(std::string_view text, size_t len) {
  if (len < 2 || text[0] != '/' || text[len - 1] == '/' || len + 1 >= text.size()) return false;
  uint8_t prim = 1, name = 2;
  for (size_t i = 0; i < len; ++i) prim &= kClass[static_cast<unsigned char>(text[i])];
  for (size_t i = len + 1; i < text.size(); ++i) name &= kClass[static_cast<unsigned char>(text[i])];
  return prim == 1 && name == 2;
}

// The prim part simple_property asks for, on its own.
bool simple_prim(std::string_view prim) {
  if (prim.size() < 2 || prim[0] != '/' || prim.back() == '/') return false;
  uint8_t bits = 1;
  for (const char c : prim) bits &= kClass[static_cast<unsigned char>(c)];
  return bits == 1;
}

// Whether a spec of the property `name` of the prim whose site's entry
// is `entry` is where the walk would look: at each node's site in each
// layer of the prim stack. A short stack's look-ups are kept when one
// finds a spec, for the read of the property that follows. Inline: the
// unauthored reads of every prim run it.
[[gnu::always_inline]] inline bool plain_held(AttributeReads::Sites& sites, const pcp::LayerGraph& graph,
                                              const pcp::IndexCacheEntry& entry, std::string_view name) {
  sites.hold(graph);
  const pcp::PrimIndex& index = entry.prim_index;
  const size_t n = index.prim_stack.size();
  const bool keep = n <= sites.found.size() && name.size() <= sites.found_name.size();
  std::array<sdf::SpecLookup, std::tuple_size_v<decltype(sites.found)>> specs{};
  const sdf::Layer* const* layers = sites.stack_layers(entry);
  bool held = false;
  for (size_t i = 0; i < n; ++i) {
    const pcp::PrimStackEntry& e = index.prim_stack[i];
    const pcp::SiteEntry& site = index.graph.sites[e.node];
    sdf::SpecLookup spec{};
    if (layers != nullptr) {
      if (const sdf::Layer* layer = layers[i]) spec = layer->data().lookup_property(site.path, name);
    } else if (site.active()) {
      if (auto layer = sites.read->held_layer(e.layer_id))
        spec = layer->data().lookup_property(site.path, name);
    }
    if (spec.exists && !keep) return true;
    held = held || spec.exists;
    if (keep) specs[i] = spec;
  }
  if (held) {
    sites.found_entry = &entry;
    sites.found = specs;
    std::copy(name.begin(), name.end(), sites.found_name.begin());
    sites.found_name_size = name.size();
  }
  return held;
}

// The attribute's specs along the prim stack, as pcp::find_stack_specs_into
// finds them. Entries sited at the site's prim, most of them, take the
// site's own spec path as it is; the others look the property up at their
// site without making its path. `layers`, when given, are the stack's
// layers as the read holds them.
void find_specs(const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index,
                const objects::AttributeSite& at, std::span<sdf::SpecLookup> specs,
                const sdf::Layer* const* layers) {
  if (!at.property.starts_with('.'))
    return pcp::find_stack_specs_into(read, index, at.property, &at.attribute, specs);
  const std::string_view name = after(at.property, 1);
  for (size_t i = 0; i < index.prim_stack.size(); ++i) {
    const pcp::PrimStackEntry& e = index.prim_stack[i];
    const pcp::SiteEntry& site = index.graph.sites[e.node];
    specs[i] = {};
    const sdf::Layer* layer = layers != nullptr ? layers[i]
                              : site.active()   ? read.held_layer(e.layer_id)
                                                : nullptr;
    if (!layer) continue;
    specs[i] = site.path == at.prim && !at.attribute.is_empty()
                   ? layer->data().lookup_spec(at.attribute)
                   : layer->data().lookup_property(site.path, name);
  }
}

}  // namespace

AttributeReads::AttributeReads(objects::Step& step, Sites& sites, const Path& prim)
    : s_(step), sites_(sites), prim_(prim) {}
AttributeReads::~AttributeReads() = default;

// The site kept for the attribute, made the last one; none when neither serves.
AttributeReads::Site* AttributeReads::cached(const Path& attribute) {
  if (last_ == nullptr) return nullptr;
  if (!last_->by_name && last_->attribute() == attribute) return last_;
  std::optional<Site>& before = sites_.slot[1 - last_slot_];
  if (before && !before->by_name && before->attribute() == attribute) {
    last_slot_ = 1 - last_slot_;
    last_ = &*before;
    return last_;
  }
  return nullptr;
}

// Makes a new site the last one, in the slot of the one before the last.
template <class... Args>
AttributeReads::Site* AttributeReads::emplace_site(Args&&... args) {
  if (last_ != nullptr) last_slot_ = 1 - last_slot_;
  std::optional<Site>& room = sites_.slot[last_slot_];
  room.emplace(std::forward<Args>(args)...);
  last_ = &*room;
  return last_;
}

// Paths whose last part is no property name split differently in the
// composed field read; the answer is kept with the attribute's site.
bool AttributeReads::property_named(const Path& attribute) {
  Site* kept = cached(attribute);
  if (kept == nullptr) return objects::has_property_name(attribute);
  if (kept->named < 0) kept->named = objects::has_property_name(attribute) ? 1 : 0;
  return kept->named == 1;
}

common::Expected<const AttributeReads::Site*, StageError> AttributeReads::site(const Path& attribute) {
  if (Site* kept = cached(attribute)) return kept;
  const Site* prior = last_;
  // A site depends on the prim alone: another property of the last prim
  // takes its site with its own property part.
  if (prior && prior->at) {
    const std::string_view text = attribute.str(), last = prior->attribute().str();
    const size_t prim_len = prior->prim_len;
    if (prim_len > 0 && prim_len < text.size() && text[prim_len] == '.' &&
        begins_with(last, std::string_view(text.data(), prim_len)) && plain_tail(after(text, prim_len + 1))) {
      const std::string_view property = after(text, prim_len);
      const bool rerooted = prior->at->rerooted;
      Path spec = rerooted
                      ? Path::from_texts_unchecked(prior->at->prim.str(), property)
                      : attribute;
      const std::string_view in_spec = after(spec.str(), spec.size() - property.size());
      objects::AttributeSite at{prior->at->prim, in_spec, std::move(spec), rerooted, prior->at->entry, {}};
      return emplace_site(attribute, prim_len, std::move(at));
    }
  }
  // The prim whose site unauthored_fallback found serves its properties
  // as attribute_site would, without splitting the path or finding it again.
  if (plain_entry_ != nullptr) {
    const std::string_view text = attribute.str(), prim = plain_prim_.str();
    if (text.size() > prim.size() + 1 && text[prim.size()] == '.' && begins_with(text, prim) &&
        attribute.prim_path_len() == prim.size()) {
      const std::string_view property = after(text, prim.size());
      Path spec = plain_staged_ ? attribute : Path::from_texts_unchecked(plain_site_.str(), property);
      const std::string_view in_spec = after(spec.str(), spec.size() - property.size());
      objects::AttributeSite at{plain_site_, in_spec, std::move(spec), !plain_staged_, plain_entry_, {}};
      return emplace_site(attribute, prim.size(), std::move(at));
    }
  }
  // Finding a new prim's site may compose: no layer-store read is held then.
  sites_.read.reset();
  // A property of the prim the access is for: that path serves as the
  // prim's, as attribute_site splits it, and its site is kept for
  // unauthored_fallback.
  if (const size_t len = prim_.size(); len > 0 && len + 1 < attribute.size() && attribute.str()[len] == '.' &&
                                       begins_with(attribute.str(), prim_.str()) &&
                                       attribute.prim_path_len() == len) {
    auto found = objects::prim_site(s_, prim_);
    if (!found) return std::unexpected(std::move(found.error()));
    plain_prim_ = prim_;
    plain_entry_ = nullptr;
    if (owns_plain_properties(prim_)) keep_plain(*found);
    if (!*found) return emplace_site(attribute, len, std::nullopt);
    const std::string_view property = after(attribute.str(), len);
    objects::PrimSite& prim = **found;
    Path spec = prim.rerooted ? Path::from_texts_unchecked(prim.prim.str(), property) : attribute;
    const std::string_view in_spec = after(spec.str(), spec.size() - property.size());
    objects::AttributeSite at{std::move(prim.prim), in_spec, std::move(spec), prim.rerooted, prim.entry, {}};
    return emplace_site(attribute, len, std::move(at));
  }
  auto at = objects::attribute_site(s_, attribute);
  if (!at) return std::unexpected(std::move(at.error()));
  // A site not re-rooted holds the attribute's own property part.
  const size_t prim_len =
      *at && !(*at)->rerooted ? attribute.size() - (*at)->property.size() : attribute.prim_path_len();
  return emplace_site(attribute, prim_len, std::move(*at));
}

common::Expected<const PrimTypeInfo*, StageError> AttributeReads::type_info(const Path& path) {
  // A kept site's prim serves when it was not mapped into a prototype.
  const Site* kept = cached(path);
  const bool sited = kept != nullptr && kept->at && kept->at->attribute == path;
  // The attribute plain_name kept has its prim at hand, not split again.
  if (!sited && plain_attribute_ && path == plain_attribute_->path)
    return prim_info(plain_attribute_->prim, false);
  Path unsited;
  if (!sited) unsited = objects::split_object(path).prim;
  const Path& prim = sited ? kept->at->prim : unsited;
  // A site's prim passed the stage tests when the site was found.
  return prim_info(prim, sited && !prim.is_absolute_root());
}

common::Expected<const PrimTypeInfo*, StageError> AttributeReads::prim_info(const Path& prim, bool staged) {
  if (info_ && info_prim_ == prim) return info_.get();
  sites_.read.reset();  // the type look-up may compose
  auto info = staged ? objects::staged_prim_type_info(s_, prim) : objects::prim_type_info(s_, prim);
  if (!info) return std::unexpected(std::move(info.error()));
  info_ = std::move(*info);
  info_prim_ = prim;
  return info_.get();
}

common::Expected<ResolvedValue, StageError> AttributeReads::value(const Path& attribute,
                                                                  std::optional<double> time,
                                                                  const ValueTypeFilter* filter) {
  const uint8_t linear = s_.state.linear_interpolation ? 1 : 0;  // the interpolator keeps its address
  const interp::SampleInterpolator sample(linear);
  auto found = site(attribute);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!(*found)->at) return ResolvedValue{ResolvedValue::NotAuthored{}};
  // A walk without the prim's entry at hand, or with value clips in scope,
  // may compose; any other walk reads through the shared layer-store read.
  const pcp::IndexCacheEntry* entry = (*found)->at->entry;
  if (entry == nullptr || entry->clips_in_scope != 0) {
    sites_.read.reset();
    return objects::resolve_value_at(s_, *(*found)->at, time, filter, sample);
  }
  sites_.hold(s_.graph);
  // Most attributes have no spec along a short prim stack: the look-ups the
  // walk would make answer them, and serve the walk otherwise.
  if (entry->prim_index.prim_stack.size() <= last_->inline_specs.size()) {
    const std::span<const sdf::SpecLookup> specs = stack_specs(*last_, *sites_.read);
    if (std::none_of(specs.begin(), specs.end(), [](const sdf::SpecLookup& spec) { return spec.exists; }))
      return ResolvedValue{ResolvedValue::NotAuthored{}};
  }
  return objects::resolve_value_at(s_, *(*found)->at, time, filter, sample, &*sites_.read);
}

common::Expected<std::optional<vt::Value>, StageError> AttributeReads::sample_list(const Path& attribute) {
  auto found = site(attribute);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!(*found)->at) return std::nullopt;
  // As for a value: with clips in scope, or without the entry, the walk may compose.
  const pcp::IndexCacheEntry* entry = (*found)->at->entry;
  if (entry == nullptr || entry->clips_in_scope != 0) {
    sites_.read.reset();
    return objects::sample_list_at(s_, *(*found)->at);
  }
  sites_.hold(s_.graph);
  return objects::sample_list_at(s_, *(*found)->at, &*sites_.read);
}

common::Expected<std::optional<vt::Value>, StageError> AttributeReads::value_or_fallback(
    const Path& attribute, std::optional<double> time) {
  auto resolved = value(attribute, time);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  return with_fallback(attribute, std::move(*resolved));
}

common::Expected<std::optional<vt::Value>, StageError> AttributeReads::with_fallback(
    const Path& attribute, ResolvedValue&& resolved) {
  std::optional<vt::Value> held;
  // Split as split_object splits, without making the prim's path: its
  // prim part is empty exactly when it starts the text. A kept site knows
  // where the prim part ends.
  const Site* kept = cached(attribute);
  const size_t prim_len = kept != nullptr ? kept->prim_len : attribute.prim_path_len();
  const std::string_view property = attribute.str().substr(prim_len);
  if (auto settled = objects::settled_value(std::move(resolved), prim_len != 0 && !property.empty(), held))
    return std::move(*settled);
  auto info = type_info(attribute);
  if (!info) return std::unexpected(std::move(info.error()));
  sites_.read.reset();  // the fallback's asset paths go through the resolver
  return objects::complete_with_fallback(s_, (*info)->definition(), property.substr(1), std::move(held));
}

common::Expected<std::optional<vt::Value>, StageError> AttributeReads::metadata(const Path& attribute,
                                                                                std::string_view field) {
  // Paths whose last part is no property name split differently in the
  // composed field read: leave them to it.
  if (!property_named(attribute)) {
    sites_.read.reset();  // the composed field read may compose
    return objects::metadata(s_, attribute, field);
  }
  auto found = site(attribute);
  if (!found) return std::unexpected(std::move(found.error()));
  last_->named = 1;
  if (!last_->at) return std::nullopt;
  return site_field(*last_, field);
}

// The attribute's specs along the prim stack, found by the first read that
// asks and serving the reads after it, its value's too.
std::span<const sdf::SpecLookup> AttributeReads::stack_specs(Site& site,
                                                             const pcp::CompositionReadGuard& read) {
  objects::AttributeSite* at = &*site.at;
  const pcp::PrimIndex& index = at->entry != nullptr ? at->entry->prim_index : s_.cache.entry(at->prim);
  if (at->specs.empty() && !index.prim_stack.empty()) {
    const size_t n = index.prim_stack.size();
    std::span<sdf::SpecLookup> room =
        n <= site.inline_specs.size()
            ? std::span<sdf::SpecLookup>(site.inline_specs.data(), n)
            : std::span<sdf::SpecLookup>(site.specs = std::vector<sdf::SpecLookup>(n));
    const std::string_view found_name(sites_.found_name.data(), sites_.found_name_size);
    if (sites_.found_entry != nullptr && sites_.found_entry == at->entry && n <= sites_.found.size() &&
        at->property.size() == found_name.size() + 1 && at->property.starts_with('.') &&
        at->property.substr(1) == found_name) {
      std::copy_n(sites_.found.begin(), n, room.begin());
    } else {
      const bool layered = at->entry != nullptr && at->property.starts_with('.');
      find_specs(read, index, *at, room, layered ? sites_.stack_layers(*at->entry) : nullptr);
    }
    at->specs = room;
  }
  return at->specs;
}

// A field of the site's attribute, its one result returned in place.
pcp::ComposedField AttributeReads::site_field(Site& site, std::string_view field) {
  objects::AttributeSite* at = &*site.at;
  sites_.hold(s_.graph);
  const pcp::CompositionReadGuard& read = *sites_.read;
  pcp::CompositionErrorSet errors;
  const pcp::PrimIndex& index = at->entry != nullptr ? at->entry->prim_index : s_.cache.entry(at->prim);
  pcp::ComposedField v =
      pcp::read_spec_field(read, index, field, at->property, pcp::AnchoringMode::TopLevel, &errors,
                           at->attribute.is_empty() ? nullptr : &at->attribute, stack_specs(site, read));
  if (v && !errors.empty()) s_.cache.add_pass_errors(std::move(errors));
  return v;
}

common::Expected<std::optional<vt::Value>, StageError> AttributeReads::type_name(const Path& attribute) {
  // The site first (both start from the prim's population), so that the
  // prim's type is found from its path.
  std::optional<KnownSplit> split;
  if (property_named(attribute)) {
    if (auto found = site(attribute); !found) return std::unexpected(std::move(found.error()));
    last_->named = 1;
    split = KnownSplit{true, last_->prim_len};
  }
  auto info = type_info(attribute);
  if (!info) return std::unexpected(std::move(info.error()));
  const PrimDefinition& def = (*info)->definition();
  if (const PropertyEntry* entry = declared(def, attribute, split)) {
    if (const vt::Value* v = def.spec_field(*entry, "typeName")) {
      // The declaration decides: a declared value that is no token hides the layers too.
      if (v->is<VT::Token>()) return *v;
      return std::nullopt;
    }
  }
  return composed_type_name(attribute);
}

// The composed "typeName" when it is a token, returned in place.
common::Expected<std::optional<vt::Value>, StageError> AttributeReads::composed_type_name(
    const Path& attribute) {
  common::Expected<std::optional<vt::Value>, StageError> v = metadata(attribute, "typeName");
  if (v && *v && !(*v)->is<VT::Token>()) v->reset();
  return v;
}

common::Expected<std::optional<vt::Value>, StageError> AttributeReads::definition_metadata(
    const Path& path, std::string_view field) {
  auto info = type_info(path);
  if (!info) return std::unexpected(std::move(info.error()));
  const PrimDefinition& def = (*info)->definition();
  // A kept site knows where the path's property part starts.
  std::optional<KnownSplit> split;
  if (const Site* kept = cached(path); kept != nullptr && kept->named == 1)
    split = KnownSplit{true, kept->prim_len};
  else if (plain_attribute_ && path == plain_attribute_->path)
    split = KnownSplit{true, plain_attribute_->prim.size()};
  return declared_field(def, def.properties().empty() ? std::string_view() : declared_name(path, split),
                        field);
}

common::Expected<std::optional<vt::Value>, StageError> AttributeReads::definition_metadata(
    const Path& prim, std::string_view name, std::string_view field) {
  // The prim's type, as the path's read finds it: an unsited property's prim part.
  auto info = prim_info(prim, false);
  if (!info) return std::unexpected(std::move(info.error()));
  const PrimDefinition& def = (*info)->definition();
  return declared_field(def, def.properties().empty() ? std::string_view() : name, field);
}

// The field of the definition's entry for `name`. Every prim of the type
// asks the same of its definition.
std::optional<vt::Value> AttributeReads::declared_field(const PrimDefinition& def, std::string_view name,
                                                        std::string_view field) {
  DefinitionAnswers& answers = s_.state.definition_answers;
  if (const std::optional<vt::Value>* kept = answers.declared_field(def, name, field)) return *kept;
  std::optional<vt::Value> out;
  if (const PropertyEntry* entry = def.properties().empty() ? nullptr : def.has_property(name))
    if (const vt::Value* v = def.spec_field(*entry, field)) out = *v;
  answers.keep_declared_field(def, name, field, out);
  return out;
}

common::Expected<bool, StageError> AttributeReads::unauthored(const Path& attribute) {
  // A plain property of the access's prim, or of the prim whose site is
  // kept, needs no site of its own when the prim's look-ups find no spec.
  if (cached(attribute) == nullptr) {
    auto name = plain_name(attribute);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!name->empty() && !plain_held(sites_, s_.graph, *plain_entry_, *name)) return true;
  }
  if (!property_named(attribute)) return false;
  auto found = site(attribute);
  if (!found) return std::unexpected(std::move(found.error()));
  last_->named = 1;
  if (!last_->at) return true;
  // With clips in scope a clip may give the value of an attribute no spec holds.
  const pcp::IndexCacheEntry* entry = last_->at->entry;
  if (entry == nullptr || entry->clips_in_scope != 0) return false;
  sites_.hold(s_.graph);
  const std::span<const sdf::SpecLookup> specs = stack_specs(*last_, *sites_.read);
  return std::none_of(specs.begin(), specs.end(), [](const sdf::SpecLookup& spec) { return spec.exists; });
}

// attribute_exists from the attribute's site, where it answers; none otherwise.
// The property name's form does not matter here: it only spares a
// prototype root the spec walk, and a prototype root has no site.
std::optional<bool> AttributeReads::sited_exists(const Path& path) {
  auto found = site(path);
  // A prim off the stage, a prototype root, a site still waiting for its
  // index or a failure are left to the full test, which answers them.
  if (!found || !(*found)->at) return std::nullopt;
  Site& kept = *last_;
  const objects::AttributeSite& at = *kept.at;
  if (at.entry == nullptr || at.entry->clips_in_scope != 0 || !plain_tail(at.property.substr(1)))
    return std::nullopt;
  sites_.hold(s_.graph);
  const pcp::CompositionReadGuard& read = *sites_.read;
  const std::span<const sdf::SpecLookup> specs = stack_specs(kept, read);
  // The strongest spec's kind, as strongest_spec_type walks the stack; the
  // look-ups already tell which layers hold none.
  const pcp::PrimIndex& index = at.entry->prim_index;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (!specs[i].exists) continue;
    const pcp::PrimStackEntry& e = index.prim_stack[i];
    const pcp::SiteEntry& node = index.graph.sites[e.node];
    auto layer = read.held_layer(e.layer_id);
    if (!layer) continue;
    const std::optional<sdf::SpecType> type =
        node.path == at.prim
            ? layer->data().spec_type(at.attribute)
            : layer->data().spec_type(Path::from_texts_unchecked(node.path.str(), at.property));
    if (type) return *type == sdf::SpecType::Attribute;
  }
  return std::nullopt;
}

common::Expected<bool, StageError> AttributeReads::attribute_exists(const Path& path) {
  // Most paths asked are of a prim's plain properties: its kept site and
  // the stack look-ups the value's read shares answer them.
  if (const std::optional<bool> sited = sited_exists(path)) return *sited;
  const bool property = objects::has_property_name(path) && path.prim_path_len() != path.size();
  const Path prim = objects::split_object(path).prim;
  sites_.read.reset();  // the spec look-up may compose and takes its own read
  std::optional<sdf::SpecType> kind;
  auto in = objects::populated(s_, prim);
  if (!in) return std::unexpected(std::move(in.error()));
  if (*in && !(property && objects::is_prototype_root(s_, prim))) {
    auto strongest = objects::strongest_spec_type(s_, path);
    if (!strongest) return std::unexpected(std::move(strongest.error()));
    kind = *strongest;
  }
  if (kind) return *kind == sdf::SpecType::Attribute;
  auto split = path.split_property();
  if (!split) return false;
  auto info = prim_info(split->first, false);
  if (!info) return std::unexpected(std::move(info.error()));
  const PrimDefinition& def = (*info)->definition();
  const PropertyEntry* entry = def.has_property(split->second);
  return entry != nullptr && schema_property_spec_type(def, *entry) == sdf::SpecType::Attribute;
}

// Only a path that owns properties, as appending a name would find.
bool AttributeReads::owns_plain_properties(const Path& prim) {
  const std::string_view text = prim.str();
  return !prim.is_empty() && !prim.is_absolute_root() && !prim.has_property_part() && text != "." &&
         !text.ends_with("..");
}

// The prim's site for unauthored_fallback, when it needs no clip: value
// clips may give what no spec holds.
void AttributeReads::keep_plain(const std::optional<objects::PrimSite>& at) {
  if (!at || at->entry == nullptr || at->entry->clips_in_scope != 0) return;
  plain_entry_ = at->entry;
  plain_staged_ = !at->rerooted;
  plain_simple_ = simple_prim(plain_prim_.str());
  plain_site_ = at->prim;
}

// The prim's site, once for all its properties, as attribute_site finds
// it for each: its failure is the read's, as there.
common::Expected<void, StageError> AttributeReads::find_plain(const Path& prim) {
  if (!plain_prim_.is_empty() && plain_prim_ == prim) return {};
  plain_prim_ = prim;
  plain_entry_ = nullptr;
  if (!owns_plain_properties(prim)) return {};
  sites_.read.reset();  // finding the site may compose
  auto at = objects::prim_site(s_, prim);
  if (!at) return std::unexpected(std::move(at.error()));
  keep_plain(*at);
  return {};
}

// The attribute's name when it is a plain property of the prim asked
// last, or of the access's prim, whose site (found now for the access's
// prim, as site() finds it) is kept; empty otherwise. The attribute is
// then kept too, with where its prim part ends.
common::Expected<std::string_view, StageError> AttributeReads::plain_name(const Path& attribute) {
  const std::string_view text = attribute.str();
  const auto named_in = [&](const Path& prim) {
    const size_t len = prim.size();
    return len > 0 && len + 1 < text.size() && text[len] == '.' && begins_with(text, prim.str()) &&
           simple_property(text, len);
  };
  if (plain_prim_.is_empty() || !named_in(plain_prim_)) {
    if (!named_in(prim_)) return std::string_view();
    if (auto found = find_plain(prim_); !found) return std::unexpected(std::move(found.error()));
  }
  if (plain_entry_ == nullptr) return std::string_view();
  if (!plain_attribute_ || !(plain_attribute_->path == attribute))
    plain_attribute_.emplace(attribute, plain_prim_);
  return after(text, plain_prim_.size() + 1);
}

common::Expected<const PrimTypeInfo*, StageError> AttributeReads::prim_type(const Path& prim) {
  if (info_ && info_prim_ == prim) return info_.get();
  if (auto found = find_plain(prim); !found) return std::unexpected(std::move(found.error()));
  // A kept site passed the stage tests; any other prim takes them again.
  if (plain_entry_ == nullptr) return prim_info(prim, false);
  sites_.read.reset();  // the type look-up may compose
  // A site not re-rooted is the prim's own path: no mapping to repeat.
  auto info = plain_staged_ ? objects::staged_prim_type_info(s_, prim, prim)
                            : objects::staged_prim_type_info(s_, prim);
  if (!info) return std::unexpected(std::move(info.error()));
  info_ = std::move(*info);
  info_prim_ = prim;
  return info_.get();
}

common::Expected<std::vector<std::pair<std::string, std::string>>, StageError>
AttributeReads::variant_selections(const Path& prim) {
  if (auto found = find_plain(prim); !found) return std::unexpected(std::move(found.error()));
  // A kept site's entry is the prim's computed index, mapped as the look-up maps it.
  if (plain_entry_ != nullptr) return pcp::instancing::variant_selections_of(plain_entry_->prim_index);
  sites_.read.reset();  // the look-up may compose
  return objects::variant_selections(s_, objects::split_object(prim).prim);
}

common::Expected<std::optional<std::optional<vt::Value>>, StageError> AttributeReads::unauthored_fallback(
    const Path& prim, std::string_view name) {
  // Most asks are of the prim asked last: its site and type are at hand
  // without the calls that would find them.
  if (plain_prim_.is_empty() || !(plain_prim_ == prim))
    if (auto found = find_plain(prim); !found) return std::unexpected(std::move(found.error()));
  if (plain_entry_ == nullptr || plain_held(sites_, s_.graph, *plain_entry_, name)) return std::nullopt;
  // A re-rooted site's fallback comes from the prim's own type, as for its reads.
  const PrimTypeInfo* type = info_ && info_prim_ == prim ? info_.get() : nullptr;
  if (type == nullptr) {
    auto info = prim_info(prim, plain_staged_);
    if (!info) return std::unexpected(std::move(info.error()));
    type = *info;
  }
  const PrimDefinition& def = type->definition();
  // A kept answer needs no resolver: the shared read stays for the reads after it.
  if (const std::optional<vt::Value>* kept = s_.state.definition_answers.fallback(def, name)) return *kept;
  sites_.read.reset();  // the fallback's asset paths go through the resolver
  return objects::complete_with_fallback(s_, def, name, std::nullopt);
}

// The site of a property whose spec unauthored_fallback just found, by
// the prim and the name: the kept site and the test's look-ups serve it as
// site() would serve the attribute's path. None where they do not.
AttributeReads::Site* AttributeReads::named_site(const Path& prim, std::string_view name) {
  if (last_ != nullptr && last_->named_as(prim, name)) return last_;
  const std::string_view found(sites_.found_name.data(), sites_.found_name_size);
  if (plain_entry_ == nullptr || !plain_simple_ || sites_.found_entry != plain_entry_ || found != name ||
      !(plain_prim_ == prim))
    return nullptr;
  objects::AttributeSite at{plain_site_, {}, Path(), !plain_staged_, plain_entry_, {}};
  return emplace_site(prim, name, std::move(at));
}

common::Expected<std::optional<ResolvedValue>, StageError> AttributeReads::held_value(
    const Path& prim, std::string_view name, std::optional<double> time, const ValueTypeFilter* filter) {
  Site* site = named_site(prim, name);
  if (site == nullptr) return std::nullopt;
  const uint8_t linear = s_.state.linear_interpolation ? 1 : 0;  // the interpolator keeps its address
  const interp::SampleInterpolator sample(linear);
  // The site has the prim's entry and no clip in scope: the walk reads
  // through the shared layer-store read, from the test's look-ups.
  sites_.hold(s_.graph);
  stack_specs(*site, *sites_.read);
  return objects::resolve_value_at(s_, *site->at, time, filter, sample, &*sites_.read);
}

common::Expected<std::optional<std::optional<vt::Value>>, StageError> AttributeReads::held_samples(
    const Path& prim, std::string_view name) {
  Site* site = named_site(prim, name);
  if (site == nullptr) return std::nullopt;
  sites_.hold(s_.graph);
  stack_specs(*site, *sites_.read);
  return objects::sample_list_at(s_, *site->at, &*sites_.read);
}

common::Expected<std::optional<vt::Value>, StageError> AttributeReads::held_with_fallback(
    const Path& prim, std::string_view name, ResolvedValue&& resolved) {
  std::optional<vt::Value> held;
  if (auto settled = objects::settled_value(std::move(resolved), true, held)) return std::move(*settled);
  // A site not re-rooted passed the stage tests when it was found.
  const bool staged = last_ != nullptr && last_->named_as(prim, name) && !last_->at->rerooted;
  auto info = prim_info(prim, staged);
  if (!info) return std::unexpected(std::move(info.error()));
  sites_.read.reset();  // the fallback's asset paths go through the resolver
  return objects::complete_with_fallback(s_, (*info)->definition(), name, std::move(held));
}

namespace composition {

common::Expected<void, Error> read_together(
    Stage& stage, const Path& path,
    const std::function<common::Expected<void, StageError>(AttributeReads&)>& reads) {
  auto done = objects::access<bool>(stage, path, [&](objects::Step& s) -> common::Expected<bool, StageError> {
    AttributeReads::Sites sites;
    AttributeReads r(s, sites, path);
    if (auto ok = reads(r); !ok) return std::unexpected(std::move(ok.error()));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace composition
}  // namespace rovuvirod::usd::usd

// Property names of prims, authored and declared by their schemas, and the
// schema's entries for properties.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "access.h"
#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/objects/attribute_names.h"
#include "rovuvirod/usd/objects/listed_names.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::usd {

using objects::access;
using objects::Step;
using VT = vt::ValueType;

namespace {

// The name lies in the namespace: it starts with the prefix and has ':'
// where the prefix's namespace ends. That one byte, tested first, turns
// away most names of a listing. Asked of every name of a listing and of
// the schema's: inlined.
[[gnu::always_inline]] inline bool in_namespace(std::string_view name, std::string_view prefix) {
  if (prefix.empty()) return true;
  const size_t n = prefix.size();
  const size_t b = prefix.ends_with(':') ? n - 1 : n;
  return b < name.size() && name[b] == ':' && name.size() >= n && name.starts_with(prefix);
}

// Where a composed property name was listed last: its strongest listing.
struct NameSource {
  Path site;
  uint32_t layer = 0;
};

// The names the prim stack lists in "propertyChildren", weakest first and
// each at its first place; with `sources`, the strongest listing of each
// beside it; with `within`, only the names in that namespace.
void compose_names(const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index,
                   std::optional<std::string_view> within, std::vector<tf::Token>& names,
                   std::vector<NameSource>* sources) {
  // A prim lists few names: they are scanned until there are more, and
  // only then is the map made.
  constexpr size_t kScanned = 16;
  std::optional<std::unordered_map<tf::Token, size_t>> places;
  const auto place_of = [&](const tf::Token& name) -> size_t {
    if (names.size() <= kScanned) {
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return i;
      return names.size();
    }
    if (!places) {
      places.emplace();
      for (size_t i = 0; i < names.size(); ++i) places->emplace(names[i], i);
    }
    const auto it = places->find(name);
    return it == places->end() ? names.size() : it->second;
  };
  for (auto it = index.prim_stack.rbegin(); it != index.prim_stack.rend(); ++it) {
    const pcp::SiteEntry& site = index.graph.sites[it->node];
    if (!site.active()) continue;
    auto layer = read.held_layer(it->layer_id);
    if (!layer) continue;
    auto v = layer->data().get_field(site.path, "propertyChildren");
    if (!v || !*v) continue;  // read failures are skipped
    const auto* list = (*v)->get().get<VT::TokenVec>();
    if (list == nullptr) continue;
    for (const tf::Token& name : *list) {
      if (within && !in_namespace(name.str(), *within)) continue;
      const size_t at = place_of(name);
      if (at == names.size()) {
        names.push_back(name);
        if (places) places->emplace(name, at);
        if (sources) sources->push_back({site.path, it->layer_id});
      } else if (sources) {
        (*sources)[at] = {site.path, it->layer_id};
      }
    }
  }
}

// f(read, index, mapped path) on the index of the prim `prim` maps to,
// within a step.
template <class R, class F>
common::Expected<R, StageError> on_mapped_index(Step& s, const Path& prim, F&& f) {
  // A path of names only maps as map_object maps it, from its own entry:
  // an indexed prim with no instance at or above it maps to itself and
  // needs no composing, so that one look-up serves the read.
  const std::string_view text = prim.str();
  const auto lacks = [&](char c) { return std::memchr(text.data(), c, text.size()) == nullptr; };
  const bool names_only = text.size() > 1 && lacks('.') && lacks('{') && lacks('[');
  const pcp::IndexCacheEntry* own = names_only ? s.cache.find_entry(prim) : nullptr;
  if (own != nullptr && own->in_instance == 0) {
    pcp::CompositionReadGuard read(s.graph);
    return f(read, own->prim_index, prim);
  }
  auto mapped = names_only ? pcp::instancing::map_to_prototype(s.cache, s.graph, prim, own)
                           : objects::map_object(s, prim);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (auto r = s.cache.ensure_prim_index(s.graph, *mapped); !r) return std::unexpected(std::move(r.error()));
  const pcp::PrimIndex& index = s.cache.entry(*mapped);
  pcp::CompositionReadGuard read(s.graph);
  return f(read, index, *mapped);
}

// Runs f(read, index) on the prim's index, or answers none for a prim off
// the stage (with the checks asked for).
template <class R, class F>
common::Expected<R, Error> on_prim_index(Stage& stage, const Path& prim, bool presence_check,
                                         bool prototype_check, F&& f) {
  return access<R>(stage, prim, [&](Step& s) -> common::Expected<R, StageError> {
    if (presence_check) {
      auto in = objects::populated(s, prim);
      if (!in) return std::unexpected(std::move(in.error()));
      if (!*in) return R{};
    }
    if (prototype_check && objects::is_prototype_root(s, prim)) return R{};
    return on_mapped_index<R>(
        s, prim, [&](const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index, const Path&) {
          return f(read, index);
        });
  });
}

// The composed property names of a prim's index with the kinds of their
// strongest specs; with `within`, only the names in that namespace.
std::vector<PropertyChild> children_of(const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index,
                                       std::optional<std::string_view> within) {
  std::vector<tf::Token> names;
  std::vector<NameSource> sources;
  compose_names(read, index, within, names, &sources);
  std::vector<PropertyChild> out;
  out.reserve(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const NameSource& src = sources[i];
    int32_t type = -1;
    if (auto path = src.site.append_property(names[i]))
      if (auto layer = read.held_layer(src.layer))
        if (std::optional<sdf::SpecType> t = layer->data().spec_type(*path)) type = static_cast<int32_t>(*t);
    out.push_back({std::move(names[i]), type});
  }
  return out;
}

}  // namespace

namespace composition {

common::Expected<std::vector<PropertyChild>, Error> read_property_children(Stage& stage, const Path& prim,
                                                                           bool presence_check,
                                                                           bool prototype_check) {
  using R = std::vector<PropertyChild>;
  return on_prim_index<R>(stage, prim, presence_check, prototype_check,
                          [&](const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index) {
                            return children_of(read, index, std::nullopt);
                          });
}

common::Expected<std::vector<tf::Token>, Error> read_property_names(Stage& stage, const Path& prim,
                                                                    bool presence_check, bool prototype_check,
                                                                    std::optional<std::string_view> within) {
  using R = std::vector<tf::Token>;
  return on_prim_index<R>(stage, prim, presence_check, prototype_check,
                          [&](const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index) {
                            R names;
                            compose_names(read, index, within, names, nullptr);
                            return names;
                          });
}

common::Expected<bool, Error> lists_no_property_name_with(Stage& stage, std::span<const Path> prims,
                                                          std::string_view prefix, ListedNameSearch& search) {
  if (prims.empty()) return true;
  return access<bool>(stage, prims.front(), [&](Step& s) -> common::Expected<bool, StageError> {
    const std::vector<uint32_t>& order = s.graph.admission_order();
    if (search.searched > order.size() ||
        (search.searched > 0 && order[search.searched - 1] != search.last_layer))
      search = ListedNameSearch{};
    if (!search.listed && search.searched < order.size()) {
      // Some specs a call, about what a prim's read of its names costs.
      constexpr size_t kSpecsPerCall = 32;
      pcp::CompositionReadGuard read(s.graph);
      // A layer not held now is not read here: it may list anything.
      const sdf::Layer* layer = read.held_layer(order[search.searched]);
      search.listed =
          layer == nullptr || layer->data().lists_property_name_with(prefix, search.at, kSpecsPerCall);
      if (search.at == sdf::LayerData::kSearched) {
        search.last_layer = order[search.searched];
        ++search.searched;
        search.at = 0;
      }
    }
    if (search.listed || search.searched < order.size()) return false;
    // Each as on_mapped_index maps it, its index already composed.
    for (const Path& prim : prims) {
      const std::string_view text = prim.str();
      const auto lacks = [&](char c) { return std::memchr(text.data(), c, text.size()) == nullptr; };
      if (text.size() <= 1 || !lacks('.') || !lacks('{') || !lacks('[')) return false;
      const pcp::IndexCacheEntry* own = s.cache.find_entry(prim);
      if (own != nullptr && own->in_instance == 0) continue;
      auto mapped = pcp::instancing::map_to_prototype(s.cache, s.graph, prim, own);
      if (!mapped) return std::unexpected(std::move(mapped.error()));
      if (s.cache.find_entry(*mapped) == nullptr) return false;
    }
    return true;
  });
}

}  // namespace composition

sdf::SpecType schema_property_spec_type(const PrimDefinition& def, const PropertyEntry& entry) {
  return def.spec_type(entry).value_or(sdf::SpecType::Unknown);
}

const vt::Value* schema_property_definition(const PrimDefinition& def, const PropertyEntry& entry,
                                            sdf::FieldKey key) {
  const std::string_view field = sdf::as_str(key);
  if (is_prim_metadata(field)) return nullptr;
  return def.spec_field(entry, field);
}

common::Expected<std::optional<SchemaPropertyKey>, Error> schema_property_key(const Stage& stage,
                                                                              const Path& property) {
  auto split = property.split_property();
  if (!split) return std::nullopt;
  auto info = prim_type_info(Prim{stage, split->first});
  if (!info) return std::unexpected(std::move(info.error()));
  return SchemaPropertyKey{std::move(*info), tf::Token::from_str(split->second)};
}

namespace {

// The spec kind the definition declares for a name; -1 for none.
int32_t declared_type(const PrimDefinition& def, const tf::Token& name) {
  if (name.str().empty()) return -1;
  const PropertyEntry* entry = def.has_property(name);
  return entry != nullptr ? static_cast<int32_t>(schema_property_spec_type(def, *entry)) : -1;
}

// What a definition declares for a namespace: its attributes there, in
// definition order, and its prim-level property order.
DefinitionAnswers::Namespace declared_in_namespace(const PrimDefinition& def, std::string_view prefix) {
  DefinitionAnswers::Namespace d{std::string(prefix), {}, std::nullopt};
  for (const tf::Token& name : def.property_names())
    if (in_namespace(name.str(), prefix) &&
        declared_type(def, name) == static_cast<int32_t>(sdf::SpecType::Attribute))
      d.attributes.push_back(name);
  if (const PropertyEntry* self = def.has_property(std::string_view()))
    if (const vt::Value* v = def.spec_field(*self, "propertyOrder"))
      if (const auto* tokens = v->get<VT::TokenVec>()) d.order = *tokens;
  return d;
}

}  // namespace

common::Expected<std::vector<tf::Token>, Error> attribute_names_in_namespace(const Prim& prim,
                                                                             std::string_view prefix) {
  Stage stage = prim.stage;
  // The type information is read in the listing's step: one access serves both.
  std::shared_ptr<const PrimTypeInfo> info;
  std::optional<std::vector<tf::Token>> declared_order;
  // The composed names, then the schema's, keeping the namespace's
  // attributes. Every prim of a type asks the same of its definition.
  const auto complete = [&](Step& s, std::vector<PropertyChild>& list) {
    const PrimDefinition& def = info->definition();
    DefinitionAnswers& answers = s.state.definition_answers;
    DefinitionAnswers::Namespace made;
    const DefinitionAnswers::Namespace* declared = answers.in_namespace(def, prefix);
    if (declared == nullptr) {
      made = declared_in_namespace(def, prefix);
      declared = answers.keep_in_namespace(def, std::move(made));
      if (declared == nullptr) declared = &made;
    }
    declared_order = declared->order;
    for (PropertyChild& c : list)
      if (c.spec_type == -1) c.spec_type = declared_type(def, c.name);
    // The composed names are few once filtered: a scan finds them.
    const size_t composed = list.size();
    const auto is_composed = [&](const tf::Token& name) {
      for (size_t i = 0; i < composed; ++i)
        if (list[i].name == name) return true;
      return false;
    };
    // The schema's attributes outside the listing; its other kinds would be left out below.
    list.reserve(composed + declared->attributes.size());
    for (const tf::Token& name : declared->attributes)
      if (!is_composed(name)) list.push_back({name, static_cast<int32_t>(sdf::SpecType::Attribute)});
    std::erase_if(list, [&](const PropertyChild& c) {
      return c.spec_type != static_cast<int32_t>(sdf::SpecType::Attribute) ||
             !in_namespace(c.name.str(), prefix);
    });
  };
  // A prim's authored property order is read with its listing, from the
  // same index, once the listing keeps a name; any other path reads it
  // on its own afterwards.
  struct Listed {
    std::vector<PropertyChild> list;
    bool order_read = false;
    std::optional<vt::Value> order;
  };
  const Path& path = prim.path;
  const bool own_order = !path.is_empty() && !path.is_absolute_root() && path.prim_path_len() == path.size();
  auto listed = access<Listed>(stage, path, [&](Step& s) -> common::Expected<Listed, StageError> {
    Listed out;
    auto in = objects::populated(s, path);
    if (!in) return std::unexpected(std::move(in.error()));
    // Off the stage and on a prototype root nothing is listed or authored.
    if (!*in || objects::is_prototype_root(s, path)) {
      info = s.registry.empty_type_info();
      complete(s, out.list);
      out.order_read = own_order;
      return out;
    }
    if (path.is_absolute_root()) {
      info = s.registry.empty_type_info();
    } else {
      auto staged = objects::staged_prim_type_info(s, path);
      if (!staged) return std::unexpected(std::move(staged.error()));
      info = std::move(*staged);
    }
    return on_mapped_index<Listed>(s, path,
                                   [&](const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index,
                                       const Path& mapped) -> common::Expected<Listed, StageError> {
                                     // Names outside the namespace go before their kinds are looked up.
                                     out.list = children_of(read, index, prefix);
                                     complete(s, out.list);
                                     if (out.list.empty() || !own_order) return std::move(out);
                                     pcp::CompositionErrorSet errors;
                                     auto order =
                                         pcp::read_spec_field(read, index, "propertyOrder", {},
                                                              pcp::AnchoringMode::TopLevel, &errors, &mapped);
                                     if (!order) return std::unexpected(std::move(order.error()));
                                     s.cache.add_pass_errors(std::move(errors));
                                     out.order_read = true;
                                     out.order = std::move(*order);
                                     return std::move(out);
                                   });
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<PropertyChild>& list = listed->list;
  if (list.empty()) return std::vector<tf::Token>{};

  const std::vector<tf::Token>* order = nullptr;
  std::optional<vt::Value> authored = std::move(listed->order);
  if (!listed->order_read) {
    auto read = composition::read_metadata(stage, path, sdf::FieldKey::PropertyOrder);
    if (!read) return std::unexpected(std::move(read.error()));
    authored = std::move(*read);
  }
  if (authored)
    order = authored->get<VT::TokenVec>();
  else if (declared_order)
    order = &*declared_order;
  // The names are unique: sorted in the listing itself, then rearranged by the order.
  std::sort(list.begin(), list.end(), [](const PropertyChild& a, const PropertyChild& b) {
    return tf::dictionary_less_than(a.name.str(), b.name.str());
  });
  std::vector<tf::Token> names;
  names.reserve(list.size());
  for (PropertyChild& c : list) names.push_back(std::move(c.name));
  if (order) apply_ordering(names, *order);
  return names;
}

common::Expected<std::vector<Attribute>, Error> attributes_in_namespace(const Prim& prim,
                                                                        std::string_view prefix) {
  auto names = attribute_names_in_namespace(prim, prefix);
  if (!names) return std::unexpected(std::move(names.error()));
  std::vector<Attribute> out;
  out.reserve(names->size());
  for (const tf::Token& name : *names)
    out.push_back(Attribute{prim.stage, prim.path.append_property(name).value_or(Path::empty())});
  return out;
}

}  // namespace rovuvirod::usd::usd

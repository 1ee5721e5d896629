#include "access.h"

#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/pcp/instancing.h"
#include "rovuvirod/usd/sdf/list_op.h"
#include "rovuvirod/usd/tf/text.h"
#include "rovuvirod/usd/vt/list_op.h"

namespace rovuvirod::usd::usd::objects {

using VT = vt::ValueType;

StageError cast_error(std::string_view expected, const vt::Value& found) {
  return StageError::Cast{StageError::CastKind::NotCastable, std::string(expected),
                          std::string(found.type_name())};
}

bool has_property_name(const Path& path) {
  return tf::identifier_chars_after_dot(path.str());
}

Split split_object(const Path& path) {
  std::string_view text = path.str();
  const size_t len = path.prim_path_len();
  if (len == text.size()) return {path, {}};
  if (len == 0) return {Path::empty(), text};
  // Reads come in runs over one prim's properties: the prim path made last
  // serves again instead of a new one (an allocation and a hash) per read.
  thread_local Path last;
  const std::string_view prim = text.substr(0, len);
  if (last.str() != prim) last = Path::from_text_unchecked(prim);
  return {last, text.substr(len)};
}

namespace {

// The parent of a prim path, kept for the run of reads on one prim.
std::optional<Path> parent_of(Step& s, const Path& prim) {
  thread_local Path child;
  thread_local std::optional<Path> parent;
  if (!child.same_record(prim) && child != prim) {
    parent = s.cache.parent_of(prim);
    child = prim;
  }
  return parent;
}

}  // namespace

bool is_prototype_root(const Step& s, const Path& path) {
  // Prototype roots are keyed by their own paths: the path is looked up as
  // it is, with no root path made for it.
  return s.cache.is_registered_prototype_root(path);
}

bool in_population(const Step& s, const Path& prim) {
  // Under a prototype, the mask its instances saw.
  return s.cache.in_population_mask(prim);
}

namespace {

// Whether the prim's parent, if any, is active: the part of its activity
// that populated() answers. A prim's reads ask it in accesses of their own,
// so it is kept with the prim's other activity answers, and goes with them.
common::Expected<bool, StageError> parent_active(Step& s, const Path& prim) {
  if (const auto* kept = s.cache.kept_answers(prim); kept != nullptr && kept->populated)
    return *kept->populated;
  std::optional<Path> parent = parent_of(s, prim);
  if (!parent) return true;
  const size_t mark = s.cache.request_mark();
  auto up = is_active(s, *parent);
  if (!up) return up;
  if (auto* keep = s.cache.answers_to_keep(prim, mark)) keep->populated = *up;
  return *up;
}

// parent_active for a prim whose parent a listing holds: the prim's kept
// answer is shared only when that parent is the one its own reads find.
[[gnu::noinline]] common::Expected<bool, StageError> listed_parent_active(Step& s, const Path& prim,
                                                                          const Path& parent) {
  if (!s.cache.is_parent_of(parent, prim)) return is_active(s, parent);
  if (const auto* kept = s.cache.kept_answers(prim); kept != nullptr && kept->populated)
    return *kept->populated;
  const size_t mark = s.cache.request_mark();
  auto up = is_active(s, parent);
  if (!up) return up;
  if (auto* keep = s.cache.answers_to_keep(prim, mark)) keep->populated = *up;
  return *up;
}

}  // namespace

common::Expected<bool, StageError> populated(Step& s, const Path& prim) {
  if (prim.is_empty() || !prim.is_absolute()) return false;
  if (prim.is_absolute_root()) return true;
  if (!in_population(s, prim)) return false;
  return parent_active(s, prim);
}

common::Expected<bool, StageError> populated_under(Step& s, const Path& prim, const Path& parent) {
  if (prim.is_empty() || !prim.is_absolute()) return false;
  if (prim.is_absolute_root()) return true;
  if (!in_population(s, prim)) return false;
  // The root is active: a root child's answer needs nothing kept.
  if (parent.is_absolute_root()) return true;
  return listed_parent_active(s, prim, parent);
}

common::Expected<bool, StageError> composed_active(Step& s, const Path& prim) {
  if (is_prototype_root(s, prim)) return true;
  auto v = s.cache.composed_field(s.graph, prim, "active", pcp::AnchoringMode::TopLevel);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return true;
  if (const bool* b = (*v)->get<VT::Bool>()) return *b;
  return std::unexpected(cast_error("Bool", **v));
}

namespace {

uint32_t pack(const PrimStatus& st) {
  return uint32_t{st.active} | uint32_t{st.defining} << 8 | uint32_t{st.is_class} << 16 |
         uint32_t{st.loaded} << 24;
}

PrimStatus unpack(uint32_t w) {
  return {static_cast<uint8_t>(w), static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w >> 16),
          static_cast<uint8_t>(w >> 24)};
}

}  // namespace

common::Expected<bool, StageError> is_active(Step& s, const Path& prim) {
  if (prim.is_absolute_root()) return true;
  if (prim.is_empty() || !in_population(s, prim)) return false;
  if (const auto* kept = s.cache.kept_answers(prim); kept != nullptr && kept->active) return *kept->active;
  const size_t mark = s.cache.request_mark();
  auto up = parent_active(s, prim);
  if (!up) return up;
  bool answer = *up;
  // A kept status (a listing of the parent computes it) holds the same
  // spec test and own opinion.
  if (const auto* kept = answer ? s.cache.kept_answers(prim) : nullptr; kept != nullptr && kept->status) {
    answer = unpack(*kept->status).active == 1;
  } else {
    if (answer) {
      auto spec = mapped_has_spec(s, prim);
      if (!spec) return spec;
      answer = *spec;
    }
    if (answer) {
      auto mapped = map_object(s, prim);
      if (!mapped) return std::unexpected(std::move(mapped.error()));
      auto own = composed_active(s, *mapped);
      if (!own) return own;
      answer = *own;
    }
  }
  if (auto* keep = s.cache.answers_to_keep(prim, mark)) keep->active = answer;
  return answer;
}

common::Expected<bool, StageError> is_instance(Step& s, const Path& prim) {
  if (prim.is_absolute_root() || prim.is_empty() || is_prototype_root(s, prim)) return false;
  if (const auto* kept = s.cache.kept_answers(prim); kept != nullptr && kept->instance)
    return *kept->instance;
  const size_t mark = s.cache.request_mark();
  auto active = is_active(s, prim);
  if (!active) return active;
  bool answer = false;
  if (*active) {
    if (auto r = s.cache.ensure_prim_index(s.graph, prim); !r) return std::unexpected(std::move(r.error()));
    const pcp::IndexCacheEntry* e = s.cache.find_entry(prim);
    answer = e != nullptr && e->instance_state == pcp::InstanceState::Instance;
  }
  if (auto* keep = s.cache.answers_to_keep(prim, mark)) keep->instance = answer;
  return answer;
}

common::Expected<std::optional<Path>, StageError> nearest_instance_ancestor(Step& s, const Path& prim) {
  for (std::optional<Path> p = prim.parent(); p && !p->is_absolute_root(); p = p->parent()) {
    auto instance = is_instance(s, *p);
    if (!instance) return std::unexpected(std::move(instance.error()));
    if (*instance) return p;
  }
  return std::nullopt;
}

common::Expected<MappedObject, StageError> map_object_parts(Step& s, const Path& path) {
  // A path of no property, variant or target part is its own prim part:
  // most callers map prims.
  const std::string_view text = path.str();
  const auto lacks = [&](char c) { return std::memchr(text.data(), c, text.size()) == nullptr; };
  if (text.size() > 1 && lacks('.') && lacks('{') && lacks('[')) {
    auto mapped = pcp::instancing::map_to_prototype(s.cache, s.graph, path);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    return MappedObject{*mapped, Split{*mapped, {}}};
  }
  Split split = split_object(path);
  if (split.prim.is_empty() || split.prim.is_absolute_root()) return MappedObject{path, std::move(split)};
  auto mapped = pcp::instancing::map_to_prototype(s.cache, s.graph, split.prim);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  if (split.property.empty()) return MappedObject{*mapped, Split{*mapped, {}}};
  if (*mapped == split.prim) return MappedObject{path, std::move(split)};
  Path object = Path::from_texts_unchecked(mapped->str(), split.property);
  const std::string_view property = object.str().substr(mapped->size());
  return MappedObject{std::move(object), Split{std::move(*mapped), property}};
}

common::Expected<Path, StageError> map_object(Step& s, const Path& path) {
  auto mapped = map_object_parts(s, path);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return std::move(mapped->object);
}

common::Expected<bool, StageError> mapped_has_spec(Step& s, const Path& path) {
  auto mapped = map_object(s, path);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return s.cache.property_has_spec(s.graph, *mapped);
}

common::Expected<bool, StageError> object_has_spec(Step& s, const Path& path) {
  const bool property = path.str().find('.') != std::string_view::npos && has_property_name(path);
  Path prim = split_object(path).prim;
  auto in = populated(s, prim);
  if (!in || !*in) return in;
  if (property && is_prototype_root(s, prim)) return false;
  return mapped_has_spec(s, path);
}

common::Expected<bool, StageError> is_instance_proxy(Step& s, const Path& prim) {
  auto in = populated(s, prim);
  if (!in || !*in) return in;
  if (prim.is_absolute_root() || is_prototype_root(s, prim)) return false;
  auto ancestor = nearest_instance_ancestor(s, prim);
  if (!ancestor) return std::unexpected(std::move(ancestor.error()));
  if (!*ancestor) return false;
  return mapped_has_spec(s, prim);
}

namespace {

common::Expected<bool, StageError> has_payload(Step& s, const Path& mapped) {
  if (is_prototype_root(s, mapped)) return false;
  auto v = s.cache.composed_field(s.graph, mapped, "payload", pcp::AnchoringMode::TopLevel);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return false;
  auto names_something = [](const sdf::Payload& p) {
    return !p.asset_path.empty() || !p.prim_path.is_empty();
  };
  if (const sdf::Payload* p = (*v)->get<VT::Payload>()) return names_something(*p);
  if (const auto* op = (*v)->get<VT::PayloadListOp>()) {
    // Deleted items never remove what the op itself adds here.
    auto any = [&](const std::vector<sdf::Payload>& items) {
      for (const sdf::Payload& p : items)
        if (names_something(p)) return true;
      return false;
    };
    if (op->is_explicit) return any(op->explicit_items);
    return any(op->added_items) || any(op->prepended_items) || any(op->appended_items);
  }
  return false;
}

}  // namespace

common::Expected<PrimStatus, StageError> prim_status(Step& s, const Path& prim, bool unmapped) {
  if (const auto* kept = s.cache.kept_answers(prim); kept != nullptr && kept->status)
    return unpack(*kept->status);
  const size_t mark = s.cache.request_mark();
  auto mapped = unmapped ? common::Expected<Path, StageError>(prim) : map_object(s, prim);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  PrimStatus st;
  auto spec = s.cache.property_has_spec(s.graph, *mapped);
  if (!spec) return std::unexpected(std::move(spec.error()));
  if (!*spec) {
    st.active = 2;
  } else if (is_prototype_root(s, *mapped)) {
    st.active = 1;
    st.defining = 1;
  } else {
    if (auto plain = s.cache.plain_active_and_specifier(s.graph, *mapped)) {
      st.active = plain->active.value_or(true) ? 1 : 0;
      if (plain->specifier) {
        st.defining = *plain->specifier != vt::Specifier::Over ? 1 : 0;
        st.is_class = *plain->specifier == vt::Specifier::Class ? 1 : 0;
      }
    } else {
      // Both opinions from one look-up of the prim's specs.
      static constexpr std::string_view kFields[] = {"active", "specifier"};
      std::array<pcp::ComposedField, 2> v;
      s.cache.composed_fields(s.graph, *mapped, kFields, pcp::AnchoringMode::TopLevel, v);
      if (!v[0]) return std::unexpected(std::move(v[0].error()));
      if (*v[0]) {
        const bool* b = (*v[0])->get<VT::Bool>();
        if (b == nullptr) return std::unexpected(cast_error("Bool", **v[0]));
        st.active = *b ? 1 : 0;
      } else {
        st.active = 1;
      }
      if (!v[1]) return std::unexpected(std::move(v[1].error()));
      if (*v[1]) {
        const vt::Specifier* spec_value = (*v[1])->get<VT::Specifier>();
        if (spec_value == nullptr) return std::unexpected(cast_error("Specifier", **v[1]));
        st.defining = *spec_value != vt::Specifier::Over ? 1 : 0;
        st.is_class = *spec_value == vt::Specifier::Class ? 1 : 0;
      }
    }
    st.loaded = 1;
    if (!s.c.load_rules->rules.empty()) {
      auto payload = has_payload(s, *mapped);
      if (!payload) return std::unexpected(std::move(payload.error()));
      if (*payload) st.loaded = s.cache.is_loaded_by_rules(prim) ? 1 : 0;
    }
  }
  if (!s.cache.names_unregistered_prototype(prim))
    if (auto* keep = s.cache.answers_to_keep(prim, mark)) keep->status = pack(st);
  return st;
}

common::Expected<std::optional<vt::Value>, StageError> metadata(Step& s, const Path& path,
                                                                std::string_view field) {
  Path prim = split_object(path).prim;
  if (prim.is_empty()) return std::nullopt;
  auto in = populated(s, prim);
  if (!in) return std::unexpected(std::move(in.error()));
  if (!*in || is_prototype_root(s, prim)) return std::nullopt;
  auto mapped = map_object(s, path);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return s.cache.composed_field(s.graph, *mapped, field, pcp::AnchoringMode::TopLevel);
}

common::Expected<std::shared_ptr<const PrimTypeInfo>, StageError> prim_type_info(Step& s, const Path& prim) {
  auto in = populated(s, prim);
  if (!in) return std::unexpected(std::move(in.error()));
  if (!*in || prim.is_absolute_root() || is_prototype_root(s, prim)) return s.registry.empty_type_info();
  return staged_prim_type_info(s, prim);
}

namespace {

// The composed typeName of a filled index, read in one pass over its specs
// while they hold plain values, no spec holds apiSchemas and the strongest
// typeName is a token: then the strongest token (or none) is the answer
// and the prim applies no schemas. Null for anything else, which the
// field reads compose.
std::optional<tf::Token> plain_type_name(const pcp::CompositionReadGuard& read, const pcp::PrimIndex& index) {
  constexpr uint16_t kTypeName = static_cast<uint16_t>(sdf::FieldKey::TypeName);
  constexpr uint16_t kApiSchemas = static_cast<uint16_t>(sdf::FieldKey::ApiSchemas);
  const tf::Token* strongest = nullptr;
  for (const pcp::PrimStackEntry& e : index.prim_stack) {
    const pcp::SiteEntry& site = index.graph.sites[e.node];
    if (!site.active()) continue;
    const sdf::Layer* layer = read.held_layer(e.layer_id);
    if (layer == nullptr) continue;
    const sdf::SpecLookup found = layer->data().lookup_spec(site.path);
    if (!found.exists) continue;
    if (found.fields == nullptr) return std::nullopt;
    for (const sdf::Field& f : found.fields->fields) {
      const uint16_t number = f.number();
      if (number == kApiSchemas) return std::nullopt;
      if (number != kTypeName || strongest != nullptr) continue;
      strongest = f.value().get<VT::Token>();
      if (strongest == nullptr) return std::nullopt;
    }
  }
  return strongest != nullptr ? *strongest : tf::Token();
}

// The type information of a staged prim mapped to `mapped`, read since `mark`.
common::Expected<std::shared_ptr<const PrimTypeInfo>, StageError> read_type_info(Step& s, const Path& prim,
                                                                                 const Path& mapped,
                                                                                 size_t mark) {
  PrimTypeKey key;
  // A filled index has both fields read from one look-up of its specs.
  const pcp::IndexCacheEntry* entry =
      mapped.is_absolute_root() || mapped.has_property_part() ? nullptr : s.cache.find_entry(mapped);
  const pcp::PrimIndex* index = entry != nullptr ? &entry->prim_index : nullptr;
  // One read serves the look-up and both fields of a filled index.
  std::optional<pcp::CompositionReadGuard> read;
  std::optional<tf::Token> plain;
  if (index != nullptr) {
    read.emplace(s.graph);
    plain = plain_type_name(*read, *index);
  }
  std::array<sdf::SpecLookup, 8> inline_specs;
  std::vector<sdf::SpecLookup> more;
  std::span<const sdf::SpecLookup> specs;
  if (plain) {
    key.type_name = std::move(*plain);
  } else if (index != nullptr) {
    const size_t n = index->prim_stack.size();
    if (n > inline_specs.size()) more.resize(n);
    const std::span<sdf::SpecLookup> out =
        more.empty() ? std::span<sdf::SpecLookup>(inline_specs).first(n) : std::span<sdf::SpecLookup>(more);
    pcp::find_stack_specs_into(*read, *index, {}, nullptr, out);
    specs = out;
  }
  if (!plain) {
    pcp::ComposedField type;
    if (index != nullptr) {
      pcp::CompositionErrorSet errors;
      type = pcp::read_spec_field(*read, *index, "typeName", {}, pcp::AnchoringMode::TopLevel, &errors,
                                  nullptr, specs);
      if (type) s.cache.add_pass_errors(std::move(errors));
    } else {
      type = s.cache.composed_field(s.graph, mapped, "typeName", pcp::AnchoringMode::TopLevel);
    }
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type)
      if (const tf::Token* t = (*type)->get<VT::Token>()) key.type_name = *t;
  }
  // A plain key's information is asked first: one whose schema type is
  // the type name shows a registered type without the registry's look-up.
  std::shared_ptr<const PrimTypeInfo> info;
  if (plain) {
    read.reset();
    info = s.state.type_infos.of_key(s.registry, key);
    if (!key.type_name.str().empty() && info->schema_type_name() != key.type_name) info.reset();
  }
  if (!info && !key.type_name.str().empty() && !s.registry.typed_definition(key.type_name.str())) {
    // The stage's metadata takes reads of its own.
    read.reset();
    auto fallbacks = stage_metadata(s, "fallbackPrimTypes");
    if (!fallbacks) return std::unexpected(std::move(fallbacks.error()));
    key.fallback_type = s.registry.choose_fallback_type(key.type_name, *fallbacks ? &**fallbacks : nullptr);
  }
  // apiSchemas: the composed token list (a token list op whatever the
  // strongest opinion holds).
  if (index == nullptr)
    if (auto r = s.cache.ensure_prim_index(s.graph, mapped); !r) return std::unexpected(std::move(r.error()));
  if (!plain) {
    if (!read) read.emplace(s.graph);
    auto api = pcp::read_spec_field(*read, index != nullptr ? *index : s.cache.entry(mapped), "apiSchemas",
                                    {}, pcp::AnchoringMode::TopLevel, nullptr, nullptr, specs);
    if (!api) return std::unexpected(std::move(api.error()));
    if (*api)
      if (auto* op = (*api)->get_mut<VT::TokenListOp>())
        key.applied_api_schemas = std::move(op->explicit_items);
  }
  read.reset();
  if (!info) info = s.state.type_infos.of_key(s.registry, std::move(key));
  if (!s.cache.requests_unserved_since(mark) && !s.cache.names_unregistered_prototype(prim))
    s.state.type_infos.store(s.cache.edit_epoch(), s.c.invalidations, prim, info);
  return info;
}

}  // namespace

common::Expected<std::shared_ptr<const PrimTypeInfo>, StageError> staged_prim_type_info(Step& s,
                                                                                        const Path& prim) {
  // Every change of a type name, of applied schemas or of fallback types
  // drops cached indexes, which moves the edit epoch.
  if (auto kept = s.state.type_infos.lookup(s.cache.edit_epoch(), s.c.invalidations, prim)) return kept;
  const size_t mark = s.cache.request_mark();
  // The caller passed the stage tests: the prim is mapped once for both
  // fields, without the checks metadata() would repeat.
  auto mapped = map_object(s, prim);
  if (!mapped) return std::unexpected(std::move(mapped.error()));
  return read_type_info(s, prim, *mapped, mark);
}

common::Expected<std::shared_ptr<const PrimTypeInfo>, StageError> staged_prim_type_info(Step& s,
                                                                                        const Path& prim,
                                                                                        const Path& mapped) {
  if (auto kept = s.state.type_infos.lookup(s.cache.edit_epoch(), s.c.invalidations, prim)) return kept;
  return read_type_info(s, prim, mapped, s.cache.request_mark());
}

common::Expected<std::optional<sdf::SpecType>, StageError> strongest_spec_type(Step& s, const Path& path) {
  auto parts = map_object_parts(s, path);
  if (!parts) return std::unexpected(std::move(parts.error()));
  const Path* mapped = &parts->object;
  const Split& split = parts->split;
  if (split.prim.is_empty()) return std::nullopt;
  if (auto r = s.cache.ensure_prim_index(s.graph, split.prim); !r)
    return std::unexpected(std::move(r.error()));
  const pcp::IndexCacheEntry* e = s.cache.find_entry(split.prim);
  if (e == nullptr) return std::nullopt;
  pcp::CompositionReadGuard read(s.graph);
  const pcp::PrimIndex& index = e->prim_index;
  uint32_t node = pcp::kNoNode;
  Path spec_path;
  for (const pcp::PrimStackEntry& entry : index.prim_stack) {
    const pcp::SiteEntry& site = index.graph.sites[entry.node];
    if (!site.active()) continue;
    if (entry.node != node) {
      node = entry.node;
      if (split.property.empty() || site.path == split.prim)
        spec_path = split.property.empty() ? site.path : *mapped;
      else
        spec_path = Path::from_texts_unchecked(site.path.str(), split.property);
    }
    auto layer = read.held_layer(entry.layer_id);
    if (!layer) continue;
    if (std::optional<sdf::SpecType> type = layer->data().spec_type(spec_path)) return type;
  }
  return std::nullopt;
}

std::optional<uint64_t> entry_revision(const pcp::IndexCache& cache, const Path& prim) {
  // Entries are filed only once their index is computed.
  const pcp::IndexCacheEntry* entry = cache.find_entry(prim);
  if (entry == nullptr) return std::nullopt;
  return entry->revision;
}

}  // namespace rovuvirod::usd::usd::objects

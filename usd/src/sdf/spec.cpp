/*
 * Creates prim, variant and property specs in a LayerData, together with the ancestors and
 * child-name lists that lead to them from the root. A path is first checked and split into one
 * entry per spec, root side first. The create functions then test the stored data against those
 * entries and start writing only when the tests pass, so a refusal found there leaves the data as
 * it was. Property creation goes through prim creation to obtain its owner. The two field readers
 * near the middle treat a read error like an absent field.
 */
#include "rovuvirod/usd/sdf/spec.h"

#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/sdf/layer_store.h"
#include "rovuvirod/usd/tf/text.h"

namespace rovuvirod::usd::sdf {
namespace {

using VT = vt::ValueType;

std::unexpected<SpecError> invalid(const Path& path, std::string_view reason) {
  return std::unexpected(SpecError(SpecError::InvalidPath{path, reason}));
}

// One spec that must exist for a path. In the list from validate_prim_path the parent of entry i
// is entry i - 1, or the root for entry 0; key names the parent's list that must hold name.
struct Pending {
  std::string name;
  Path path;
  SpecType type;
  ChildrenKey key;
};

// Checks a prim path and lists the specs along it, from the root down.
common::Expected<std::vector<Pending>, SpecError> validate_prim_path(const Path& p) {
  // For "/A{v=x}B" the result is /A (Prim), /A{v=} (VariantSet), /A{v=x} (Variant) and /A{v=x}B
  // (Prim), in that order.
  const std::string_view text = p.str();
  if (text.size() < 2 || text[0] != '/') return invalid(p, "expected absolute non-root prim path");
  // Only a last dot followed by nothing but identifier characters marks a property. In "/A{v=1.5}"
  // the text after the dot is "5}", so the brace keeps it a prim path.
  if (const size_t dot = text.rfind('.');
      dot != std::string_view::npos && tf::is_identifier_chars(text.substr(dot + 1)))
    return invalid(p, "expected prim path, got property path");
  std::vector<Pending> pending;
  Path current = Path::absolute_root();
  PathComponents walk(text.substr(1));
  while (std::optional<PathComponents::Component> c = walk.next()) {
    if (!c->is_variant) {
      if (!tf::is_valid_identifier(c->name)) return invalid(p, "prim path component is not a USD identifier");
      auto next = current.append_path(c->name);
      ROVU_CHECK(next.has_value(), "name validated as an identifier");
      current = std::move(*next);
      pending.push_back({std::string(c->name), current, SpecType::Prim, ChildrenKey::PrimChildren});
      continue;
    }
    if (c->name.empty() || !is_valid_variant_name(c->name))
      return invalid(p, "variant set name is not a valid variant identifier");
    if (c->selection.empty() || !is_valid_variant_name(c->selection))
      return invalid(p, "variant selection is not a valid variant identifier");
    // The set's own path has an empty selection, and its text is assembled by hand from parts that
    // were checked just above.
    auto set = Path::from_text_unchecked(std::string(current.str()) + "{" + std::string(c->name) + "=}");
    auto selected = current.append_variant_selection(c->name, c->selection);
    ROVU_CHECK(selected.has_value(), "validated by parse_prim_path");
    pending.push_back(
        {std::string(c->name), std::move(set), SpecType::VariantSet, ChildrenKey::VariantSetChildren});
    pending.push_back(
        {std::string(c->selection), *selected, SpecType::Variant, ChildrenKey::VariantChildren});
    // The walk goes on from the selected variant, not from the set, so a following prim becomes a
    // child of the variant.
    current = std::move(*selected);
  }
  // The walk can stop before the end of the text; leftover characters mean that the path as a
  // whole is refused.
  if (!walk.rest().empty()) return invalid(p, "malformed prim path");
  return pending;
}

// Absent or a TokenVec passes; a read error or another value refuses.
common::Expected<void, SpecError> check_child_list(const LayerData& data, const Path& parent,
                                                   ChildrenKey key) {
  auto field = data.get_field(parent, field_name(key));
  if (!field) return std::unexpected(SpecError(std::move(field.error())));
  if (*field && !(**field)->is<VT::TokenVec>())
    return invalid(parent, "child-list field exists with non-TokenVec value");
  return {};
}

bool colon_separated_identifiers(std::string_view name) {
  for (size_t at = 0;;) {
    const size_t colon = name.find(':', at);
    // At the last piece colon is npos, so the count runs past the end and substr cuts it there.
    // For "a:bc" the pieces are "a" (at 0) and "bc" (at 2).
    if (!tf::is_valid_identifier(name.substr(at, colon - at))) return false;
    if (colon == std::string_view::npos) return true;
    at = colon + 1;
  }
}

}  // namespace

std::string_view field_name(ChildrenKey key) noexcept {
  // Indexed by the enum's value, so the order here must follow the order of ChildrenKey.
  static constexpr std::string_view kNames[] = {
      "connectionChildren", "expressionChildren", "mapperArgChildren", "mapperChildren",    "primChildren",
      "propertyChildren",   "targetChildren",     "variantChildren",   "variantSetChildren"};
  return kNames[static_cast<size_t>(key)];
}

common::Expected<void, SpecError> add_child_name(LayerData& data, const Path& parent, ChildrenKey key,
                                                 std::string_view name) {
  auto field = data.get_field(parent, field_name(key));
  if (!field) return std::unexpected(SpecError(std::move(field.error())));
  std::vector<tf::Token> names;
  if (*field) {
    const auto* list = (**field)->get<VT::TokenVec>();
    if (list == nullptr) return invalid(parent, "child-list field exists with non-TokenVec value");
    // A name already listed is success without a write, which makes repeated creation under the
    // same parent harmless to the list.
    for (const tf::Token& t : *list)
      if (t.str() == name) return {};
    names = *list;
  }
  // New names go to the end, so the list keeps the order of creation. The whole list is copied,
  // extended and written back.
  names.push_back(tf::Token::from_str(name));
  data.set_field(parent, field_name(key), vt::Value::make<VT::TokenVec>(std::move(names)));
  return {};
}

// An absent field, a read error and a value of another type all give Varying.
vt::Variability read_variability_field(const LayerData& data, const Path& path) {
  auto field = data.get_field(path, "variability");
  if (field && *field)
    if (const auto* v = (**field)->get<VT::Variability>()) return *v;
  return vt::Variability::Varying;
}

std::optional<vt::Value> spec_field_by_key(const LayerData& data, const Path& path, FieldKey key) {
  auto field = data.get_field(path, as_str(key));
  if (!field || !*field) return std::nullopt;
  return (**field).get();
}

common::Expected<void, SpecError> Layer::create_prim_spec(LayerData& data, const Path& path) {
  // Two passes over the same entries: the first only reads and can refuse, the second writes.
  // Merging them could leave some ancestors created when a deeper one is refused.
  const std::vector<Pending> pending = ROVU_TRY(validate_prim_path(path));
  const Path root = Path::absolute_root();
  if (auto type = data.spec_type(root); type && *type != SpecType::PseudoRoot)
    return invalid(root, "root spec exists with a non-PseudoRoot SpecType");
  for (size_t i = 0; i < pending.size(); ++i) {
    if (auto type = data.spec_type(pending[i].path); type && *type != pending[i].type)
      return invalid(pending[i].path, "spec exists with an incompatible SpecType");
    ROVU_TRY(check_child_list(data, i == 0 ? root : pending[i - 1].path, pending[i].key));
  }
  if (!data.spec_type(root)) data.create_spec(root, SpecType::PseudoRoot);
  for (size_t i = 0; i < pending.size(); ++i) {
    const Pending& e = pending[i];
    // The name is added even when the spec exists already, so an existing spec missing from its
    // parent's list gets listed.
    ROVU_TRY(add_child_name(data, i == 0 ? root : pending[i - 1].path, e.key, e.name));
    if (data.spec_type(e.path)) continue;  // an existing spec keeps its fields
    data.create_spec(e.path, e.type);
    // A prim made here, whether the target or an ancestor, starts as an Over; variant sets and
    // variants get no specifier.
    if (e.type == SpecType::Prim)
      data.set_field(e.path, "specifier", vt::Value::make<VT::Specifier>(vt::Specifier::Over));
  }
  return {};
}

common::Expected<void, SpecError> Layer::create_property_spec(LayerData& data, const Path& path,
                                                              SpecType type,
                                                              std::optional<tf::Token> type_name,
                                                              vt::Variability variability, bool custom) {
  auto split = path.split_property();
  if (!split) return invalid(path, "expected property path");
  const Path prim = split->first;
  // Only the verdict is needed here; create_prim_spec builds the entry list again for itself.
  ROVU_TRY(validate_prim_path(prim));
  if (!colon_separated_identifiers(split->second))
    return invalid(path, "property name must be a colon-separated identifier");
  const std::string name(split->second);
  if (data.has_spec(path)) return invalid(path, "a property spec already exists here");
  // Tested before the prim is created, because add_child_name would otherwise refuse only after
  // the ancestors had been written.
  ROVU_TRY(check_child_list(data, prim, ChildrenKey::PropertyChildren));
  ROVU_TRY(create_prim_spec(data, prim));
  ROVU_TRY(add_child_name(data, prim, ChildrenKey::PropertyChildren, name));
  data.create_spec(path, type);
  if (type_name) data.set_field(path, "typeName", vt::Value::make<VT::Token>(std::move(*type_name)));
  if (variability == vt::Variability::Uniform) {
    data.set_field(path, "variability", vt::Value::make<VT::Variability>(vt::Variability::Uniform));
  } else {
    // Varying is stored as no field at all, which read_variability_field reads back as Varying.
    // The custom flag below is likewise stored only when true.
    data.erase_field(path, "variability");
  }
  if (custom) {
    data.set_field(path, "custom", vt::Value::make<VT::Bool>(true));
  } else {
    data.erase_field(path, "custom");
  }
  return {};
}

}  // namespace rovuvirod::usd::sdf

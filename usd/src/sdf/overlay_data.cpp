/*
 * Layers unsaved edits over a base data source. An entry for a path is either a full replacement
 * spec, a deletion mark, or a set of changed and erased fields, and a path without an entry is
 * answered by the base. Field readers go through one shared decision step that says value, absent
 * or undecided, and ask the base when it is undecided. Writers change the entries and leave the
 * base as it is until commit replays them into it.
 */
#include "rovuvirod/usd/sdf/overlay_data.h"

#include <algorithm>

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::sdf {
namespace {

// The first field of that name in a vector, or null.
const vt::Value* find_in(const SpecData& spec, std::string_view name) {
  return spec.find(name);
}

void erase_all(SpecData& spec, std::string_view name) {
  erase_if(spec.fields, [&](const Field& f) { return f.name() == name; });
}

}  // namespace

const OverlayData::Entry* OverlayData::entry(const Path& path) const {
  // Most layers are read unedited: no hashing for an empty overlay.
  if (entries_.empty()) return nullptr;
  // The returned pointer refers into the map, so it must not be kept across a call that replaces
  // or removes this entry.
  auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : &it->second;
}

// Undecided, the default result, means the overlay has no opinion and the caller must ask the
// base. Absent is final: falling back to the base there would bring back an erased field or a
// deleted spec.
OverlayData::Decision OverlayData::lookup_field(const Path& path, std::string_view field) const {
  const Entry* e = entry(path);
  if (e == nullptr) return {};
  if (std::holds_alternative<Deleted>(*e)) return {Decision::Absent, nullptr};
  if (const auto* c = std::get_if<Created>(e)) {
    const vt::Value* v = find_in(c->fields, field);
    return v != nullptr ? Decision{Decision::Value, v} : Decision{Decision::Absent, nullptr};
  }
  const auto& edited = std::get<Edited>(*e);
  if (!edited.erased.empty() && edited.erased.contains(std::string(field)))
    return {Decision::Absent, nullptr};
  if (const vt::Value* v = find_in(edited.fields, field)) return {Decision::Value, v};
  return {};
}

bool OverlayData::has_spec(const Path& path) const {
  // An edited entry counts as present without asking the base, because set_field and erase_field
  // create one only where the base has the spec or field.
  if (const Entry* e = entry(path)) return !std::holds_alternative<Deleted>(*e);
  return base_->has_spec(path);
}

SpecLookup OverlayData::lookup_spec(const Path& path) const {
  const Entry* e = entry(path);
  if (e == nullptr) return base_->lookup_spec(path);
  if (std::holds_alternative<Deleted>(*e)) return {};
  // A created spec holds all its fields; an edited one answers field by field.
  if (const auto* c = std::get_if<Created>(e)) return {true, &c->fields};
  // No single field vector can be handed out here, since the fields are split between the base and
  // the entry.
  return {true, nullptr};
}

bool OverlayData::has_field(const Path& path, std::string_view field) const {
  const Decision d = lookup_field(path, field);
  if (d.kind != Decision::Undecided) return d.kind == Decision::Value;
  return base_->has_field(path, field);
}

std::optional<SpecType> OverlayData::spec_type(const Path& path) const {
  if (const Entry* e = entry(path)) {
    if (const auto* c = std::get_if<Created>(e)) return c->spec_type;
    if (std::holds_alternative<Deleted>(*e)) return std::nullopt;
  }
  // Edits don't carry a spec type, so an edited path takes it from the base just like an untouched
  // one.
  return base_->spec_type(path);
}

common::Expected<std::optional<FieldValue>, FieldReadError> OverlayData::get_field(
    const Path& path, std::string_view field) const {
  const Decision d = lookup_field(path, field);
  if (d.kind == Decision::Value) return FieldValue(d.value);
  if (d.kind == Decision::Absent) return std::optional<FieldValue>();
  return base_->get_field(path, field);
}

common::Expected<std::optional<vt::ValueType>, FieldReadError> OverlayData::field_value_type(
    const Path& path, std::string_view field) const {
  const Decision d = lookup_field(path, field);
  if (d.kind == Decision::Value) return d.value->type();
  if (d.kind == Decision::Absent) return std::optional<vt::ValueType>();
  return base_->field_value_type(path, field);
}

std::optional<std::vector<std::string>> OverlayData::list_fields(const Path& path) const {
  const Entry* e = entry(path);
  if (e == nullptr) return base_->list_fields(path);
  if (std::holds_alternative<Deleted>(*e)) return std::nullopt;
  std::vector<std::string> names;
  if (const auto* c = std::get_if<Created>(e)) {
    for (const auto& f : c->fields.fields) names.emplace_back(f.name().str());
    return names;
  }
  const auto& edited = std::get<Edited>(*e);
  // Base names keep their order and new ones follow: base a, b, c with b erased and c, d set gives
  // a, c, d.
  names = base_->list_fields(path).value_or(std::vector<std::string>());
  if (!edited.erased.empty())
    std::erase_if(names, [&](const std::string& n) { return edited.erased.contains(n); });
  for (const auto& f : edited.fields.fields)
    if (std::find(names.begin(), names.end(), f.name().str()) == names.end())
      names.emplace_back(f.name().str());
  return names;
}

// Bit i of the result stands for names[i], so three names with the first and third present give 5.
// Names past the 32nd are ignored on the overlay path, as the mask has no bits for them.
uint32_t OverlayData::has_fields(const Path& path, std::span<const std::string_view> names) const {
  // An unedited spec is the base's alone: one look-up there for all names.
  if (entry(path) == nullptr) return base_->has_fields(path, names);
  uint32_t mask = 0;
  for (size_t i = 0; i < names.size() && i < 32; ++i) {
    const Decision d = lookup_field(path, names[i]);
    const bool present =
        d.kind == Decision::Undecided ? base_->has_field(path, names[i]) : d.kind == Decision::Value;
    if (present) mask |= uint32_t{1} << i;
  }
  return mask;
}

std::vector<Path> OverlayData::spec_paths() const {
  std::vector<Path> paths = base_->spec_paths();
  if (entries_.empty()) return paths;
  std::erase_if(paths, [&](const Path& p) {
    const Entry* e = entry(p);
    return e != nullptr && std::holds_alternative<Deleted>(*e);
  });
  // A created spec that replaces a base spec is already in the base's list, so adding it again
  // would repeat the path.
  for (const auto& [p, e] : entries_)
    if (std::holds_alternative<Created>(e) && !base_->has_spec(p)) paths.push_back(p);
  // Map order is not a usable order for callers, so the merged list is sorted by path text. With
  // no entries the base's own order is returned as it is.
  if (paths.size() > 1)
    std::stable_sort(paths.begin(), paths.end(),
                     [](const Path& a, const Path& b) { return a.str() < b.str(); });
  return paths;
}

void OverlayData::create_spec(Path path, SpecType type) {
  // Any earlier entry is replaced, including a deletion mark. The new spec starts without fields,
  // and those of a base spec at the same path are hidden.
  entries_.insert_or_assign(std::move(path), Created{type, {}});
}

void OverlayData::erase_spec(const Path& path) {
  if (base_->has_spec(path)) {
    entries_.insert_or_assign(path, Deleted{});
  } else {
    entries_.erase(path);  // a spec only the overlay held vanishes without a mark
  }
}

// Setting a field never creates a spec: the call does nothing if the base lacks the path or the
// overlay has it deleted.
void OverlayData::set_field(const Path& path, std::string_view field, vt::Value value) {
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    if (!base_->has_spec(path)) return;
    it = entries_.emplace(path, Edited{}).first;
    ROVU_CHECK(it != entries_.end(), "entry ensured above");
  }
  if (auto* c = std::get_if<Created>(&it->second)) {
    c->fields.set_field_by_name(field, std::move(value));
  } else if (auto* edited = std::get_if<Edited>(&it->second)) {
    // The erased mark must go, because lookup_field tests it before the set fields and would still
    // report the new value as absent.
    edited->erased.erase(std::string(field));
    edited->fields.set_field_by_name(field, std::move(value));
  }
}

void OverlayData::erase_field(const Path& path, std::string_view field) {
  const bool base_has = base_->has_field(path, field);
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    // A field the base doesn't have needs no mark, so erasing it from an untouched path leaves no
    // entry behind.
    if (base_has) entries_.emplace(path, Edited{{}, {std::string(field)}});
    return;
  }
  if (auto* c = std::get_if<Created>(&it->second)) {
    auto& fields = c->fields.fields;
    auto f = std::find_if(fields.begin(), fields.end(), [&](const Field& x) { return x.name() == field; });
    if (f != fields.end()) fields.erase(f);
  } else if (auto* edited = std::get_if<Edited>(&it->second)) {
    // The overlay's own value goes first; the mark is then needed only if the base has a value
    // that would show through again.
    erase_all(edited->fields, field);
    if (base_has) edited->erased.insert(std::string(field));
  }
}

void OverlayData::commit() {
  auto entries = std::move(entries_);
  // A moved-from map has an unspecified state, so it is cleared to make sure that later reads go
  // to the base.
  entries_.clear();
  for (auto& [path, e] : entries) {
    if (auto* c = std::get_if<Created>(&e)) {
      base_->create_spec(path, c->spec_type);
      for (auto& [name, value] : c->fields.fields) base_->set_field(path, name.str(), std::move(value));
    } else if (std::holds_alternative<Deleted>(e)) {
      base_->erase_spec(path);
    } else {
      auto& edited = std::get<Edited>(e);
      // A name is never both set and erased in one entry, since set_field and erase_field each
      // remove it from the other side, so the order of these two loops doesn't affect the result.
      for (auto& [name, value] : edited.fields.fields) base_->set_field(path, name.str(), std::move(value));
      for (const std::string& name : edited.erased) base_->erase_field(path, name);
    }
  }
}

std::optional<SpecView> pseudo_root_view(const LayerData& data) {
  Path root = Path::absolute_root();
  if (data.spec_type(root) != SpecType::PseudoRoot) return std::nullopt;
  // The view holds the address of data, so data must outlive it.
  return SpecView{&data, std::move(root)};
}

}  // namespace rovuvirod::usd::sdf

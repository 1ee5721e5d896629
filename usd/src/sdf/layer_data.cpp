#include "rovuvirod/usd/sdf/layer_data.h"

#include <algorithm>

#include "rovuvirod/common/error.h"

namespace rovuvirod::usd::sdf {

const vt::Value* SpecData::find(std::string_view name) const {
  for (const auto& [n, v] : fields)
    if (n == name) return &v;
  return nullptr;
}

void SpecData::set_field_by_name(std::string_view name, vt::Value value) {
  for (auto& [n, v] : fields) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  fields.emplace_back(std::string(name), std::move(value));
}

common::Expected<FieldValue, FieldReadError> LayerData::require_field(const Path& path,
                                                                      std::string_view field) const {
  auto got = get_field(path, field);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::unexpected(FieldReadError(FieldReadError::Missing{path, std::string(field)}));
  return std::move(**got);
}

common::Expected<std::optional<vt::ValueType>, FieldReadError> LayerData::field_value_type(
    const Path& path, std::string_view field) const {
  auto got = get_field(path, field);
  if (!got) return std::unexpected(std::move(got.error()));
  if (!*got) return std::optional<vt::ValueType>();
  return (**got)->type();
}

const SpecData* Data::spec(const Path& path) const {
  auto it = specs_.find(path);
  return it == specs_.end() ? nullptr : &it->second;
}

bool Data::has_spec(const Path& path) const {
  return spec(path) != nullptr;
}

bool Data::has_field(const Path& path, std::string_view field) const {
  const SpecData* s = spec(path);
  return s != nullptr && s->find(field) != nullptr;
}

std::optional<SpecType> Data::spec_type(const Path& path) const {
  const SpecData* s = spec(path);
  if (s == nullptr) return std::nullopt;
  return s->spec_type;
}

common::Expected<std::optional<FieldValue>, FieldReadError> Data::get_field(const Path& path,
                                                                            std::string_view field) const {
  const SpecData* s = spec(path);
  const vt::Value* v = s != nullptr ? s->find(field) : nullptr;
  if (v == nullptr) return std::optional<FieldValue>();
  return std::optional<FieldValue>(FieldValue(v));
}

std::optional<std::vector<std::string>> Data::list_fields(const Path& path) const {
  const SpecData* s = spec(path);
  if (s == nullptr) return std::nullopt;
  std::vector<std::string> names;
  names.reserve(s->fields.size());
  for (const auto& f : s->fields) names.push_back(f.first);
  return names;
}

uint32_t Data::has_fields(const Path& path, std::span<const std::string_view> names) const {
  const SpecData* s = spec(path);
  if (s == nullptr) return 0;
  uint32_t mask = 0;
  for (size_t i = 0; i < names.size() && i < 32; ++i)
    if (s->find(names[i]) != nullptr) mask |= uint32_t{1} << i;
  return mask;
}

std::vector<Path> Data::spec_paths() const {
  std::vector<Path> paths;
  paths.reserve(specs_.size());
  for (const auto& entry : specs_) paths.push_back(entry.first);
  std::sort(paths.begin(), paths.end(), [](const Path& a, const Path& b) { return a.str() < b.str(); });
  return paths;
}

SpecData& Data::create_spec_mut(Path path, SpecType type) {
  auto [it, inserted] = specs_.try_emplace(std::move(path));
  it->second = SpecData{type, {}};
  return it->second;
}

std::optional<SpecData> Data::insert(Path path, SpecData spec) {
  auto [it, inserted] = specs_.try_emplace(std::move(path));
  std::optional<SpecData> old;
  if (!inserted) old = std::move(it->second);
  it->second = std::move(spec);
  return old;
}

void Data::erase_spec(const Path& path) {
  specs_.erase(path);
}

void Data::set_field(const Path& path, std::string_view field, vt::Value value) {
  auto it = specs_.find(path);
  if (it != specs_.end()) it->second.set_field_by_name(field, std::move(value));
}

void Data::erase_field(const Path& path, std::string_view field) {
  auto it = specs_.find(path);
  if (it == specs_.end()) return;
  auto& fields = it->second.fields;
  auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& e) { return e.first == field; });
  if (f != fields.end()) fields.erase(f);
}

}  // namespace rovuvirod::usd::sdf

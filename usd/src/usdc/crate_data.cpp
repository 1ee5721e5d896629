// Layer data over the decoded tables of a crate file.
#include <algorithm>

#include "coding.h"
#include "rovuvirod/common/expected.h"
#include "values.h"

namespace rovuvirod::usd::usdc {
namespace {

// The file's token "properties" is presented as "propertyChildren". Lookups compare against the
// translated name, so asking for "properties" does not match the file's field.
constexpr std::string_view kStoredChildren = "properties";
constexpr std::string_view kChildren = "propertyChildren";

CrateError validation_error(std::string message) {
  return CrateError(CrateError::Corrupt{std::move(message)});
}

}  // namespace

// Checks the indexes that link the tables if asked to, then moves the specs into a map keyed by
// path. The accessors index the tables directly, so with validate off the caller must pass tables
// whose links already hold.
common::Expected<std::unique_ptr<CrateData>, CrateError> CrateData::open(CrateTables tables, bool validate) {
  if (validate) {
    for (size_t i = 0; i < tables.fields.size(); ++i)
      if (tables.fields[i].token_index >= tables.tokens.size())
        return std::unexpected(validation_error(
            fmt::format("Invalid field token index {}: {}", i, tables.fields[i].token_index)));
    for (size_t n = 0; n < tables.fieldsets.size(); ++n) {
      uint32_t f = tables.fieldsets[n];
      // The end marker is not an index, so it is exempt from the range check.
      if (f != kEndOfFieldSet && f >= tables.fields.size())
        return std::unexpected(validation_error(fmt::format("Invalid fieldset index {}: {}", n, f)));
    }
    for (size_t n = 0; n < tables.specs.size(); ++n) {
      const CrateSpec& s = tables.specs[n];
      if (s.path_index >= tables.paths.size())
        return std::unexpected(
            validation_error(fmt::format("Invalid spec {} path index: {}", n, s.path_index)));
      if (s.fieldset_index >= tables.fieldsets.size())
        return std::unexpected(
            validation_error(fmt::format("Invalid spec {} fieldset index: {}", n, s.fieldset_index)));
      // A spec must point at the beginning of a run, which is index 0 or the slot right after an
      // end marker. In the fieldsets 0, 1, end, 2, end the valid starts are 0 and 3.
      if (s.fieldset_index != 0 && tables.fieldsets[s.fieldset_index - 1] != kEndOfFieldSet)
        return std::unexpected(validation_error(fmt::format(
            "Invalid spec {}, the element at the prior index {} must be a default-constructed field index", n,
            s.fieldset_index)));
      if (s.spec_type == 0) return std::unexpected(validation_error(fmt::format("Invalid spec {} type", n)));
    }
  }
  // Taken out before the tables move into the object, which keeps the specs in specs_ instead of
  // the table.
  std::vector<CrateSpec> specs = std::move(tables.specs);
  tables.specs.clear();
  std::unique_ptr<CrateData> data(new CrateData(std::move(tables)));
  data->specs_.reserve(specs.size());
  for (const CrateSpec& s : specs) {
    SpecEntry e;
    e.has_fieldset = true;
    e.fieldset_index = s.fieldset_index;
    e.type = *sdf::spec_type_from_code(s.spec_type);
    // If two specs name the same path, the later one wins.
    data->specs_.insert_or_assign(data->tables_.paths[s.path_index], std::move(e));
  }
  return data;
}

std::string_view CrateData::field_name(const Field& f) const {
  std::string_view name = tables_.tokens[f.token_index];
  return name == kStoredChildren ? kChildren : name;
}

const CrateData::SpecEntry* CrateData::entry(const sdf::Path& path) const {
  auto it = specs_.find(path);
  return it == specs_.end() ? nullptr : &it->second;
}

bool CrateData::file_has_field(const SpecEntry& e, std::string_view name) const {
  if (!e.has_fieldset) return false;
  // A run ends at the marker or at the end of the table, so a last run without a marker is read in
  // full. Edits are not consulted here.
  for (size_t i = e.fieldset_index; i < tables_.fieldsets.size() && tables_.fieldsets[i] != kEndOfFieldSet;
       ++i)
    if (field_name(tables_.fields[tables_.fieldsets[i]]) == name) return true;
  return false;
}

std::optional<CrateData::Found> CrateData::find_field(const sdf::Path& path, std::string_view name) const {
  const SpecEntry* e = entry(path);
  if (e == nullptr) return std::nullopt;
  // Edits come before the file's fields. An edit without a value marks an erased field and ends
  // the search, so the file's value stays hidden. In the result, either the pointer to an edited
  // value or the file's rep is set.
  for (const Edit& edit : e->edits) {
    if (edit.name != name) continue;
    if (!edit.value) return std::nullopt;
    return Found{&*edit.value, std::nullopt};
  }
  if (!e->has_fieldset) return std::nullopt;
  for (size_t i = e->fieldset_index; i < tables_.fieldsets.size() && tables_.fieldsets[i] != kEndOfFieldSet;
       ++i) {
    const Field& f = tables_.fields[tables_.fieldsets[i]];
    if (field_name(f) == name) return Found{nullptr, f.rep};
  }
  return std::nullopt;
}

common::Expected<vt::Value, CrateError> CrateData::unpack(uint64_t rep) const {
  // The reader is built anew for each call and the decoded value is not kept, so reading the same
  // file field twice decodes it twice.
  ValueReader reader(tables_, tables_.bytes.view());
  return reader.unpack(rep);
}

bool CrateData::has_spec(const sdf::Path& path) const {
  return entry(path) != nullptr;
}

bool CrateData::has_field(const sdf::Path& path, std::string_view field) const {
  return find_field(path, field).has_value();
}

std::optional<sdf::SpecType> CrateData::spec_type(const sdf::Path& path) const {
  const SpecEntry* e = entry(path);
  if (e == nullptr) return std::nullopt;
  return e->type;
}

common::Expected<std::optional<sdf::FieldValue>, sdf::FieldReadError> CrateData::get_field(
    const sdf::Path& path, std::string_view field) const {
  auto found = find_field(path, field);
  // An absent spec or field is a success with an empty optional; the error is kept for a file
  // value that fails to decode, and it carries the path and field name.
  if (!found) return std::optional<sdf::FieldValue>();
  if (found->edit != nullptr) return std::optional<sdf::FieldValue>(sdf::FieldValue(found->edit));
  auto value = unpack(*found->rep);
  if (!value)
    return std::unexpected(sdf::FieldReadError(sdf::FieldReadError::Decode{
        path, std::string(field), std::make_shared<const CrateError>(std::move(value.error()))}));
  return std::optional<sdf::FieldValue>(sdf::FieldValue(std::move(*value)));
}

common::Expected<std::optional<vt::ValueType>, sdf::FieldReadError> CrateData::field_value_type(
    const sdf::Path& path, std::string_view field) const {
  auto found = find_field(path, field);
  if (!found) return std::optional<vt::ValueType>();
  if (found->edit != nullptr) return found->edit->type();
  uint64_t rep = *found->rep;
  // The type number is checked before value_type_of_rep sees it, so an unknown one is reported as
  // corrupt.
  if (type_of(rep) >= crate_type::kCount)
    return std::unexpected(sdf::FieldReadError(sdf::FieldReadError::Decode{
        path, std::string(field),
        std::make_shared<const CrateError>(
            CrateError::Corrupt{fmt::format("Unable to parse type enum {}", type_of(rep))})}));
  // Many answers would need no decoding, so the rep is asked first; the value is unpacked when the
  // rep alone does not settle the type.
  if (auto t = value_type_of_rep(rep)) return *t;
  auto value = unpack(rep);
  if (!value)
    return std::unexpected(sdf::FieldReadError(sdf::FieldReadError::Decode{
        path, std::string(field), std::make_shared<const CrateError>(std::move(value.error()))}));
  return value->type();
}

std::optional<std::vector<std::string>> CrateData::list_fields(const sdf::Path& path) const {
  const SpecEntry* e = entry(path);
  if (e == nullptr) return std::nullopt;
  std::vector<std::string> names;
  auto edit_of = [&](std::string_view name) -> const Edit* {
    for (const Edit& edit : e->edits)
      if (edit.name == name) return &edit;
    return nullptr;
  };
  // File fields come first in file order, then fields that exist as edits alone. With a, b, c in
  // the file and edits that erase b, set c and set d, the result is a, c, d: c keeps its place and
  // is not listed twice.
  if (e->has_fieldset) {
    for (size_t i = e->fieldset_index; i < tables_.fieldsets.size() && tables_.fieldsets[i] != kEndOfFieldSet;
         ++i) {
      std::string_view name = field_name(tables_.fields[tables_.fieldsets[i]]);
      const Edit* edit = edit_of(name);
      if (edit != nullptr && !edit->value) continue;
      names.emplace_back(name);
    }
  }
  for (const Edit& edit : e->edits)
    if (edit.value && std::find(names.begin(), names.end(), edit.name) == names.end())
      names.push_back(edit.name);
  return names;
}

uint32_t CrateData::has_fields(const sdf::Path& path, std::span<const std::string_view> names) const {
  const SpecEntry* e = entry(path);
  if (e == nullptr) return 0;
  uint32_t mask = 0;
  // Bit i answers for names[i], and names after the first 32 are ignored because the mask has no
  // bits for them.
  size_t n = std::min<size_t>(names.size(), 32);
  for (size_t i = 0; i < n; ++i) {
    if (file_has_field(*e, names[i])) mask |= uint32_t{1} << i;
    // Edits are applied after the file's answer so that they override it. For the names a, b, c
    // with a and b in the file, erasing b and setting c gives binary 101, or 5.
    for (const Edit& edit : e->edits) {
      if (edit.name != names[i]) continue;
      if (edit.value) {
        mask |= uint32_t{1} << i;
      } else {
        mask &= ~(uint32_t{1} << i);
      }
    }
  }
  return mask;
}

std::vector<sdf::Path> CrateData::spec_paths() const {
  std::vector<sdf::Path> paths;
  paths.reserve(std::max<size_t>(specs_.size(), 4));
  for (const auto& [p, e] : specs_) paths.push_back(p);
  // Sorted by path text, so the order does not depend on how specs_ arranges its keys.
  std::stable_sort(paths.begin(), paths.end(),
                   [](const sdf::Path& a, const sdf::Path& b) { return a.str() < b.str(); });
  return paths;
}

void CrateData::create_spec(sdf::Path path, sdf::SpecType type) {
  // A fresh entry replaces whatever the path had, including its edits. Only open sets has_fieldset
  // and links a spec to fields in the file.
  SpecEntry e;
  e.type = type;
  specs_.insert_or_assign(std::move(path), std::move(e));
}

void CrateData::erase_spec(const sdf::Path& path) {
  // Removes this one entry; specs at paths below it stay, and so do the file tables.
  specs_.erase(path);
}

void CrateData::set_field(const sdf::Path& path, std::string_view field, vt::Value value) {
  auto it = specs_.find(path);
  // Setting a field does not create a spec: for an unknown path the value is dropped.
  if (it == specs_.end()) return;
  // Reusing the edit of the same name keeps one edit per name, and giving it a value again also
  // undoes an earlier erase.
  for (Edit& edit : it->second.edits) {
    if (edit.name == field) {
      edit.value = std::move(value);
      return;
    }
  }
  it->second.edits.push_back(Edit{std::string(field), std::move(value)});
}

void CrateData::erase_field(const sdf::Path& path, std::string_view field) {
  auto it = specs_.find(path);
  if (it == specs_.end()) return;
  SpecEntry& e = it->second;
  // The file tables are never changed, so a field stored there is hidden by an edit without a
  // value. Merely removing the edit would bring the file's value back.
  if (file_has_field(e, field)) {
    for (Edit& edit : e.edits) {
      if (edit.name == field) {
        edit.value.reset();
        return;
      }
    }
    e.edits.push_back(Edit{std::string(field), std::nullopt});
    return;
  }
  // With no such field in the file there is nothing to hide, so dropping the edit is enough. If
  // there is no edit either, nothing happens.
  std::erase_if(e.edits, [&](const Edit& edit) { return edit.name == field; });
}

}  // namespace rovuvirod::usd::usdc

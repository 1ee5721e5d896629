/*
 * Reads name lists and name parts out of schema layer fields and plugin metadata dictionaries. One
 * list reader accepts tokens or strings, and the metadata readers build on it, so they share its
 * rules: an absent key is an empty list, while a value of another type is an error that carries
 * the key and the type found. No state is kept between calls.
 */
#include "rovuvirod/usd/usd/schema_specs.h"

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::usd {
namespace {

using VT = vt::ValueType;

}  // namespace

// "Foo" gives "Foo:__INSTANCE_NAME__"; an empty schema name gives the bare placeholder, without
// the colon.
tf::Token instance_template_name(std::string_view schema_name) {
  constexpr std::string_view kInstance = "__INSTANCE_NAME__";
  if (schema_name.empty()) return tf::Token::from_str(kInstance);
  return tf::Token::from_string(std::string(schema_name) + ":" + std::string(kInstance));
}

std::vector<tf::Token> read_property_children(const sdf::LayerData& specs, const sdf::Path& path) {
  auto field = specs.get_field(path, "propertyChildren");
  // A failed lookup, an absent field and, below, a value of another type all end as an empty list,
  // so callers cannot tell them apart.
  if (!field || !*field) return {};
  const auto* names = (**field)->get<VT::TokenVec>();
  return names != nullptr ? *names : std::vector<tf::Token>();
}

common::Expected<std::vector<tf::Token>, SchemaRegistryError> plug_info_name_list(const vt::Value* value,
                                                                                  std::string_view key) {
  if (value == nullptr) return std::vector<tf::Token>();
  if (const auto* tokens = value->get<VT::TokenVec>()) return *tokens;
  if (const auto* strings = value->get<VT::StringVec>()) {
    std::vector<tf::Token> out;
    out.reserve(strings->size());
    for (const std::string& s : *strings) out.push_back(tf::Token::from_str(s));
    return out;
  }
  return std::unexpected(
      SchemaRegistryError(SchemaRegistryError::PlugInfoNotNameList{std::string(key), value->type()}));
}

common::Expected<void, SchemaRegistryError> read_plug_info_names(const vt::Dictionary& info,
                                                                 std::vector<tf::Token>& target,
                                                                 std::string_view key) {
  // The first non-empty list wins: a filled target is kept and the key is not even looked up, so
  // the order of calls sets the precedence. An empty list leaves the target open for a later call.
  if (!target.empty()) return {};
  target = ROVU_TRY(plug_info_name_list(info.find(key), key));
  return {};
}

const vt::Value* find_api_schema_instances(const vt::Dictionary& info) {
  return info.find("apiSchemaInstances");
}

common::Expected<std::map<std::string, std::vector<tf::Token>>, SchemaRegistryError>
read_api_schema_instances(const vt::Value& value) {
  std::map<std::string, std::vector<tf::Token>> out;
  const auto* instances = value.get<VT::Dictionary>();
  // A value or entry that is no dictionary is passed over without an error; only a wrongly typed
  // name list fails the whole read.
  if (instances == nullptr) return out;
  for (const auto& [name, entry] : *instances) {
    const auto* inner = entry.get<VT::Dictionary>();
    if (inner == nullptr) continue;
    constexpr std::string_view kKey = "apiSchemaCanOnlyApplyTo";
    std::vector<tf::Token> names = ROVU_TRY(plug_info_name_list(inner->find(kKey), kKey));
    // An instance with an empty list is left out, so it looks the same as one without the key.
    if (!names.empty()) out.insert_or_assign(name, std::move(names));
  }
  return out;
}

std::pair<std::string_view, std::optional<std::string_view>> split_identifier_version(
    std::string_view identifier) {
  // Walks back over the trailing digits. For "Foo_12" it stops at 4, finds "_" at 3, and returns
  // "Foo" and "12".
  size_t digits = identifier.size();
  while (digits > 0 && identifier[digits - 1] >= '0' && identifier[digits - 1] <= '9') --digits;
  // "Foo12", "Foo_" and "12" come back whole with no version. The returned views point into the
  // caller's text, which must outlive them.
  if (digits == identifier.size() || digits == 0 || identifier[digits - 1] != '_')
    return {identifier, std::nullopt};
  return {identifier.substr(0, digits - 1), identifier.substr(digits)};
}

}  // namespace rovuvirod::usd::usd

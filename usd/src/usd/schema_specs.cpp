#include "rovuvirod/usd/usd/schema_specs.h"

#include "rovuvirod/usd/tf/debug.h"

namespace rovuvirod::usd::usd {
namespace {

using VT = vt::ValueType;

}  // namespace

void SchemaRegistryError::fmt_display(std::string& out) const {
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MissingManifestEntry>) {
          out += "No manifest entry for schema " + e.name;
        } else if constexpr (std::is_same_v<T, MissingSchematics>) {
          out += "No schematics registered for schema " + e.name;
        } else if constexpr (std::is_same_v<T, MissingClassPrim>) {
          out += "No class prim for schema " + e.name + " in the schematics of family " + e.family;
        } else if constexpr (std::is_same_v<T, sdf::PathParseError>) {
          e.fmt_display(out);
        } else {
          out += "plug info " + e.key + " must be a list of names, not a " + std::string(vt::name(e.kind));
        }
      },
      v);
}

void SchemaRegistryError::fmt_debug(std::string& out, bool multi_line) const {
  tf::DebugOut d(out, multi_line);
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, MissingManifestEntry>) {
          d.struct_("MissingManifestEntry").field("name", [&] { d.quoted(e.name); }).finish();
        } else if constexpr (std::is_same_v<T, MissingSchematics>) {
          d.struct_("MissingSchematics").field("name", [&] { d.quoted(e.name); }).finish();
        } else if constexpr (std::is_same_v<T, MissingClassPrim>) {
          d.struct_("MissingClassPrim")
              .field("name", [&] { d.quoted(e.name); })
              .field("family", [&] { d.quoted(e.family); })
              .finish();
        } else if constexpr (std::is_same_v<T, sdf::PathParseError>) {
          d.tuple("Path").member([&] { sdf::debug_into(d, e); }).finish();
        } else {
          d.struct_("PlugInfoNotNameList")
              .field("key", [&] { d.quoted(e.key); })
              .field("kind", [&] { d.raw(vt::name(e.kind)); })
              .finish();
        }
      },
      v);
}

tf::Token instance_template_name(std::string_view schema_name) {
  constexpr std::string_view kInstance = "__INSTANCE_NAME__";
  if (schema_name.empty()) return tf::Token::from_str(kInstance);
  return tf::Token::from_string(std::string(schema_name) + ":" + std::string(kInstance));
}

std::vector<tf::Token> read_property_children(const sdf::LayerData& specs, const sdf::Path& path) {
  auto field = specs.get_field(path, "propertyChildren");
  if (!field || !*field) return {};
  const auto* names = (**field)->get<VT::TokenVec>();
  return names != nullptr ? *names : std::vector<tf::Token>();
}

std::expected<std::vector<tf::Token>, SchemaRegistryError> plug_info_name_list(const vt::Value* value,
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

std::expected<void, SchemaRegistryError> read_plug_info_names(const vt::Dictionary& info,
                                                              std::vector<tf::Token>& target,
                                                              std::string_view key) {
  if (!target.empty()) return {};
  target = ROVU_TRY(plug_info_name_list(info.find(key), key));
  return {};
}

const vt::Value* find_api_schema_instances(const vt::Dictionary& info) {
  return info.find("apiSchemaInstances");
}

std::expected<std::map<std::string, std::vector<tf::Token>>, SchemaRegistryError> read_api_schema_instances(
    const vt::Value& value) {
  std::map<std::string, std::vector<tf::Token>> out;
  const auto* instances = value.get<VT::Dictionary>();
  if (instances == nullptr) return out;
  for (const auto& [name, entry] : *instances) {
    const auto* inner = entry.get<VT::Dictionary>();
    if (inner == nullptr) continue;
    constexpr std::string_view kKey = "apiSchemaCanOnlyApplyTo";
    std::vector<tf::Token> names = ROVU_TRY(plug_info_name_list(inner->find(kKey), kKey));
    if (!names.empty()) out.insert_or_assign(name, std::move(names));
  }
  return out;
}

std::pair<std::string_view, std::optional<std::string_view>> split_identifier_version(
    std::string_view identifier) {
  size_t digits = identifier.size();
  while (digits > 0 && identifier[digits - 1] >= '0' && identifier[digits - 1] <= '9') --digits;
  if (digits == identifier.size() || digits == 0 || identifier[digits - 1] != '_')
    return {identifier, std::nullopt};
  return {identifier.substr(0, digits - 1), identifier.substr(digits)};
}

}  // namespace rovuvirod::usd::usd

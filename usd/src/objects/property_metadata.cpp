// Property metadata that a prim's schema decides over what layers author:
// "custom", "variability" and "typeName", attribute existence counting
// declared attributes, and metadata read from the prim definition alone.
#include "access.h"
#include "rovuvirod/common/expected.h"

namespace rovuvirod::usd::usd {

using VT = vt::ValueType;

// Two cases answer none: a path that does not split into a prim and a property, and a name the
// prim's definition does not list. An error comes only from looking up the prim's type. The key
// holds the type information through which callers reach the definition, so it must be kept while
// they use a reference to that definition.
common::Expected<std::optional<SchemaPropertyKey>, Error> schema_property(const Attribute& attribute) {
  auto key = schema_property_key(attribute.stage, attribute.path);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return std::nullopt;
  const PrimDefinition& def = (*key)->info->definition();
  if (!def.properties().contains((*key)->name)) return std::nullopt;
  return std::move(*key);
}

// The composed spec kind is asked first and settles the answer when there is one: a relationship
// spec gives false even where the schema declares an attribute of that name. The definition is
// read only when no spec gives a kind.
common::Expected<bool, Error> attribute_exists(const Attribute& attribute) {
  Stage stage = attribute.stage;
  auto kind = composition::read_property_spec_kind(stage, attribute.path);
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind) return **kind == sdf::SpecType::Attribute;
  auto key = schema_property_key(stage, attribute.path);
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key) return false;
  const PrimDefinition& def = (*key)->info->definition();
  const PropertyEntry* entry = def.has_property((*key)->name);
  // An entry whose kind the definition cannot tell comes back as Unknown and so counts as no
  // attribute.
  return entry != nullptr && schema_property_spec_type(def, *entry) == sdf::SpecType::Attribute;
}

namespace {

using Metadata = common::Expected<std::optional<vt::Value>, Error>;

// Success always carries a Bool, so callers never see none here: a name that is neither declared
// nor authored reads as false.
Metadata custom_metadata(const Attribute& attribute) {
  auto declared = schema_property(attribute);
  if (!declared) return std::unexpected(std::move(declared.error()));
  // A property the schema declares is never custom, whatever is authored.
  if (*declared) return vt::Value::make<VT::Bool>(false);
  Stage stage = attribute.stage;
  auto v = composition::read_metadata_by_name(stage, attribute.path, "custom");
  if (!v) return std::unexpected(std::move(v.error()));
  if (!*v) return vt::Value::make<VT::Bool>(false);
  // An authored value of another type is an error here, whereas type_name_metadata answers none
  // for one.
  if (!(*v)->is<VT::Bool>()) return std::unexpected(Error(objects::cast_error("Bool", **v)));
  return std::move(*v);
}

Metadata variability_metadata(const Attribute& attribute) {
  auto declared = schema_property(attribute);
  if (!declared) return std::unexpected(std::move(declared.error()));
  // The empty name is the key of the prim's own entry in a definition, so without this test a
  // property with no name would read the prim's fields.
  if (*declared && !(*declared)->name.str().empty()) {
    const PrimDefinition& def = (*declared)->info->definition();
    if (const PropertyEntry* entry = def.has_property((*declared)->name)) {
      const vt::Value* v = schema_property_definition(def, *entry, sdf::FieldKey::Variability);
      if (v != nullptr && v->is<VT::Variability>()) return *v;
      // The entry gives no usable variability, so its kind picks the default: Uniform for a
      // relationship, Varying for anything else, an Unknown kind included. The layers are not read
      // in either case.
      const bool relationship = schema_property_spec_type(def, *entry) == sdf::SpecType::Relationship;
      return vt::Value::make<VT::Variability>(relationship ? vt::Variability::Uniform
                                                           : vt::Variability::Varying);
    }
  }
  Stage stage = attribute.stage;
  auto v = composition::read_metadata_by_name(stage, attribute.path, "variability");
  if (!v) return std::unexpected(std::move(v.error()));
  // Nothing authored passes through as none, with no default as for "custom"; only a value of the
  // wrong type fails.
  if (*v && !(*v)->is<VT::Variability>())
    return std::unexpected(Error(objects::cast_error("Variability", **v)));
  return std::move(*v);
}

Metadata type_name_metadata(const Attribute& attribute) {
  Stage stage = attribute.stage;
  auto info = prim_type_info(Prim::path_of(stage, attribute.path));
  if (!info) return std::unexpected(std::move(info.error()));
  // The definition is asked before any layer is read, so the composed read below runs only for a
  // property without a declared "typeName".
  if (std::optional<vt::Value> declared =
          (*info)->definition().property_metadata(attribute.path, "typeName")) {
    // The declaration decides: a declared value that is no token hides the layers too.
    if (declared->is<VT::Token>()) return std::move(*declared);
    return std::nullopt;
  }
  auto v = composition::read_metadata(stage, attribute.path, sdf::FieldKey::TypeName);
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v && (*v)->is<VT::Token>()) return std::move(*v);
  return std::nullopt;
}

}  // namespace

common::Expected<std::optional<vt::Value>, Error> attribute_metadata(const Attribute& attribute,
                                                                     std::string_view name) {
  if (name == "custom") return custom_metadata(attribute);
  if (name == "variability") return variability_metadata(attribute);
  if (name == "typeName") return type_name_metadata(attribute);
  // None here looks the same as an unauthored "variability", so a caller has to tell the handled
  // names apart by name and not by the result.
  return std::nullopt;
}

common::Expected<std::optional<vt::Value>, Error> definition_metadata(const Stage& stage, const Path& path,
                                                                      std::string_view name) {
  auto info = prim_type_info(Prim::path_of(stage, path));
  if (!info) return std::unexpected(std::move(info.error()));
  // A path without a property part reads the prim's own entry.
  return (*info)->definition().property_metadata(path, name);
}

}  // namespace rovuvirod::usd::usd

// Prim definitions: the schema side of a composed prim. A definition lists
// the properties that a prim's typed schema and its applied API schemas
// declare, each pointing at the spec that holds the property's fallback
// and metadata, plus the prim-level spec (under the empty name), the
// ordered property names and the applied API schemas.
//
// The registry builds one definition per typed and per API schema; a prim
// with applied API schemas gets a copy of its typed definition into which
// each API schema's definition is composed (PrimDefinition::build).
// Published definitions are shared (std::shared_ptr, atomically counted)
// and never change; one under construction belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/sdf/layer_data.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::usd {

struct SchemaRecord;
using SchemaRecords = std::unordered_map<tf::Token, SchemaRecord>;

// The shared spec store of one registered schema family (its schematics):
// an optional identifier at which asset-path fallbacks are anchored (the
// family name for registered families), an optional owned text, and the
// spec table with one class prim per schema.
struct SchemaSource {
  std::optional<std::string> identifier;
  std::optional<std::string> text;
  sdf::Data specs;
};
using FamilySchematics = SchemaSource;

// Where one property's spec lives: in the schema source's table, or, when
// composed, in the definition's private table at the spec path.
struct PropertyEntry {
  std::shared_ptr<const SchemaSource> source;
  sdf::Path spec_path;
  bool composed = false;
};

// A spec's fields and type, as copied out of a table.
struct SpecFields {
  sdf::FieldList fields;
  sdf::SpecType spec_type = sdf::SpecType::Unknown;

  const vt::Value* find(std::string_view name) const;
};

// The fields a definition never supplies: those composition reads
// structurally ("kind", "active", "references", "timeSamples" ... 20 names).
bool is_prim_metadata(std::string_view field) noexcept;

// Reorders names in place: the names the order mentions first, in its
// order; the rest after them in their previous relative order.
void apply_ordering(std::vector<tf::Token>& names, const std::vector<tf::Token>& order);

// The API schemas applied while one definition is composed: (family,
// instance name) to version.
class AppliedFamilyTable {
 public:
  struct Key {
    tf::Token family;
    std::optional<tf::Token> instance;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };

  const uint32_t* find(const Key& key) const;
  // False when the key was there already (the table is then unchanged).
  bool insert(Key key, uint32_t version);
  void erase(const Key& key);
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<Key, uint32_t, KeyHash> map_;
};

class PrimDefinition {
 public:
  PrimDefinition() = default;
  // A deep copy: name lists, property map (entries share their sources)
  // and the private spec table with every spec's fields.
  PrimDefinition(const PrimDefinition& other);
  PrimDefinition& operator=(const PrimDefinition& other);
  PrimDefinition(PrimDefinition&&) noexcept = default;
  PrimDefinition& operator=(PrimDefinition&&) noexcept = default;

  // Property names in definition order; the empty name is never in it.
  const std::vector<tf::Token>& property_names() const { return property_names_; }
  // The applied API schema names the definition carries ("CollectionAPI:lights").
  const std::vector<tf::Token>& applied_api_schemas() const { return applied_api_schemas_; }
  // Every entry, the prim-level one under the empty name.
  const std::unordered_map<tf::Token, PropertyEntry>& properties() const { return properties_; }
  const sdf::Data* private_specs() const { return private_specs_ ? &*private_specs_ : nullptr; }

  // The entry of a property, or the prim-level entry for the empty name.
  const PropertyEntry* has_property(std::string_view name) const;
  const PropertyEntry* has_property(const tf::Token& name) const { return has_property(name.str()); }
  // A field of an entry's spec; never one of the fields is_prim_metadata names.
  const vt::Value* spec_field(const PropertyEntry& entry, std::string_view field) const;
  // The spec type of an entry's spec; none when the spec is missing.
  std::optional<sdf::SpecType> spec_type(const PropertyEntry& entry) const;
  // The table an entry's spec lives in (null for a composed entry without a private table).
  const sdf::Data* spec_table(const PropertyEntry& entry) const;
  // A copy of one metadata field the definition gives the object at the
  // path: the named property's entry for a property path, the prim-level
  // entry otherwise; none when the entry or the field is missing.
  std::optional<vt::Value> property_metadata(const sdf::Path& path, std::string_view field) const;

  // A copy of the spec's fields without the is_prim_metadata ones; no
  // fields and Unknown when the table is absent or holds no such spec.
  static SpecFields filtered_spec_fields(const sdf::Data* table, const sdf::Path& path);
  // Whether an API schema's spec may compose with an existing one.
  static bool specs_compatible(const SpecFields& existing, const SpecFields& api);

  // Composes one API schema's definition into this one (applied names,
  // then properties, then order). Version clashes of a family instance
  // drop the whole API schema; nothing is reported.
  static void build(PrimDefinition& def, const PrimDefinition& api, const std::optional<tf::Token>& instance,
                    const SchemaRecords& records, AppliedFamilyTable& applied);
  // The composed entry of an API spec over an existing one (which wins), or none.
  std::optional<PropertyEntry> compose_property_spec(
      const tf::Token& name, const SpecFields* existing,
      const std::shared_ptr<const SchemaSource>& existing_source, const SpecFields& api,
      const std::shared_ptr<const SchemaSource>& api_source);
  // Writes a spec into the private table at "/ComposedProperties" (and
  // ".name" for a property); none when the name forms no property path.
  std::optional<PropertyEntry> composed_properties_path(const tf::Token& name, SpecFields spec,
                                                        std::shared_ptr<const SchemaSource> source);

  // Construction by the registry build.
  std::vector<tf::Token>& mutable_property_names() { return property_names_; }
  std::vector<tf::Token>& mutable_applied_api_schemas() { return applied_api_schemas_; }
  void set_property(tf::Token name, PropertyEntry entry) {
    properties_.insert_or_assign(std::move(name), std::move(entry));
  }
  // The schema's own properties that win over those of its built-in API
  // schemas (its "apiSchemaOverridePropertyNames"); used during the build only.
  std::vector<tf::Token>& mutable_override_property_names() { return override_property_names_; }
  const std::vector<tf::Token>& override_property_names() const { return override_property_names_; }
  // Sorts the names in dictionary order, then by the prim-level "propertyOrder".
  void sort_property_names();

 private:
  std::vector<tf::Token> property_names_;
  std::vector<tf::Token> applied_api_schemas_;
  std::unordered_map<tf::Token, PropertyEntry> properties_;
  std::optional<sdf::Data> private_specs_;
  std::vector<tf::Token> override_property_names_;
};

}  // namespace rovuvirod::usd::usd

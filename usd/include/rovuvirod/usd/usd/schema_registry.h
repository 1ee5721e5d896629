// The schema registry: the immutable, process-wide catalogue of schemas.
// One record per schema, the type ancestry, the prim definitions of every
// concrete typed and applied API schema, the registered metadata fields
// with their fallbacks, the kinds, and a cache of prim type information
// keyed by what a prim asks for (type name, fallback type, applied API
// schemas).
//
// A registry is made in three steps: SchemaRegistry::new_tables gives an
// empty builder, register_families adds one schema family of the
// compiled-in tables (errors are kept in the builder), build turns the
// builder into the shared registry. SchemaRegistry::get is the core-only
// registry (family "usd" alone), built once per process and never freed.
//
// Threads: a registry is shared by std::shared_ptr and read without locks;
// only the prim-type-info cache changes after the build, under its
// reader-writer lock. PrimTypeInfo and PrimDefinition are shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "rovuvirod/common/expected.h"
#include "rovuvirod/usd/kind/kind.h"
#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/sdf/schema.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/usd/prim_definition.h"
#include "rovuvirod/usd/usd/registry_errors.h"
#include "rovuvirod/usd/usd/schema_tables.h"
#include "rovuvirod/usd/vt/value.h"

namespace rovuvirod::usd::usd {

struct SchemaRecord {
  tf::Token identifier;                      // as registered: "Cylinder_1"
  tf::Token family;                          // without the version suffix: "Cylinder"
  std::optional<tf::Token> instance_prefix;  // multiple-apply: "collection"
  std::vector<tf::Token> bases;
  std::vector<tf::Token> auto_apply_to;
  std::vector<tf::Token> can_only_apply_to;
  std::vector<tf::Token> allowed_instance_names;
  std::map<tf::Token, std::vector<tf::Token>> instance_rules;  // instance name to can-only-apply-to
  vt::Dictionary plug_info;
  uint32_t version = 0;
  SchemaKind kind = SchemaKind::AbstractBase;
};

struct FieldDefinition {
  tf::Token name;
  sdf::ValueTypeName value_type{tf::Token()};  // an unparsable type name is kept as its text
  tf::Token family;
  std::optional<vt::Value> fallback;
  uint8_t applies_to = 0;  // 1 layer, 2 prims, 4 attributes, 8 relationships
};

// What a prim asks the registry for.
struct PrimTypeKey {
  tf::Token type_name;                         // the authored typeName; empty when none
  std::optional<tf::Token> fallback_type;      // chosen from fallbackPrimTypes
  std::vector<tf::Token> applied_api_schemas;  // composed apiSchemas, in order
  friend bool operator==(const PrimTypeKey&, const PrimTypeKey&) = default;
};

// SipHash-1-3 with the keys over the key's texts, each closed by 0xFF, with
// the fallback's presence and the list's length fed as 64-bit LE integers.
uint64_t hash_prim_type_key(uint64_t k0, uint64_t k1, const PrimTypeKey& key);

// A prim's type: what it asked for, the schema type that applies (the
// fallback type when one was chosen; empty when nothing registered
// applies), and the resulting definition.
class PrimTypeInfo {
 public:
  PrimTypeInfo(PrimTypeKey key, tf::Token schema_type_name, std::shared_ptr<const PrimDefinition> definition)
      : key_(std::move(key)),
        schema_type_name_(std::move(schema_type_name)),
        definition_(std::move(definition)) {}

  const PrimTypeKey& key() const { return key_; }
  const tf::Token& type_name() const { return key_.type_name; }
  const std::optional<tf::Token>& fallback_type() const { return key_.fallback_type; }
  // The prim's own applied API schema names (also those that apply nothing).
  const std::vector<tf::Token>& applied_api_schemas() const { return key_.applied_api_schemas; }
  const tf::Token& schema_type_name() const { return schema_type_name_; }
  const PrimDefinition& definition() const { return *definition_; }
  const std::shared_ptr<const PrimDefinition>& shared_definition() const { return definition_; }

 private:
  PrimTypeKey key_;
  tf::Token schema_type_name_;
  std::shared_ptr<const PrimDefinition> definition_;
};

class SchemaRegistry;

// The per-stage cache of type information by path, valid while the
// stage's type-opinion epoch and invalidation counter stay as recorded.
// Any change of either hides every entry; the next store empties it.
class PrimTypeInfoCache {
 public:
  std::shared_ptr<const PrimTypeInfo> lookup(uint64_t epoch, uint64_t counter, const sdf::Path& path) const;
  void store(uint64_t epoch, uint64_t counter, const sdf::Path& path,
             std::shared_ptr<const PrimTypeInfo> info);
  size_t size() const { return used_; }
  // registry.prim_type_info(key), the answers met last tried first: a
  // stage's prims ask for few keys, and the registry gives one key one object.
  std::shared_ptr<const PrimTypeInfo> of_key(const SchemaRegistry& registry, PrimTypeKey key);

 private:
  // Open addressing on the paths' hashes; a slot names its information by
  // its place among the distinct ones, so a prim costs one small slot. The
  // places sit in an array of their own beside the paths, so that a slot
  // takes twelve bytes where a path with a place beside it takes sixteen.
  static constexpr uint32_t kFree = UINT32_MAX;
  // The path's slot, else the free slot where it would go.
  size_t slot_of(const sdf::Path& path) const;

  uint64_t epoch_ = 0;
  uint64_t counter_ = 0;
  // Both none, or of one power-of-two size, at most three quarters used.
  std::vector<sdf::Path> slot_paths_;
  std::vector<uint32_t> slot_infos_;  // kFree for a free slot
  size_t used_ = 0;
  std::vector<std::shared_ptr<const PrimTypeInfo>> infos_;
  std::unordered_map<const PrimTypeInfo*, uint32_t> places_;  // in infos_
  std::array<std::shared_ptr<const PrimTypeInfo>, 4> recent_;  // the last met first
};

// The per-stage answers that a prim definition alone decides, by
// definition and property name: the fallbacks of complete_with_fallback for
// properties no opinion holds, the declared fields of properties, and what
// it declares for a namespace.
// Every prim of a type asks the same. Definitions outlive the stage: the
// registry keeps each type info it hands out, and the stage holds its
// registry.
class DefinitionAnswers {
 public:
  // The kept answer (empty for none); null when none is kept. Inline: most
  // reads of unauthored properties ask.
  const std::optional<vt::Value>* fallback(const PrimDefinition& def, std::string_view name) {
    if (last_definition_ != &def && !select(def)) return nullptr;
    for (const Entry& e : last_->fallbacks)
      if (e.name == name) return &e.value;
    return nullptr;
  }
  const std::optional<vt::Value>* declared_field(const PrimDefinition& def, std::string_view name,
                                                 std::string_view field) {
    if (last_definition_ != &def && !select(def)) return nullptr;
    for (const Entry& e : last_->fields)
      if (e.name == name && e.field == field) return &e.value;
    return nullptr;
  }
  void keep_fallback(const PrimDefinition& def, std::string_view name, const std::optional<vt::Value>& value);
  void keep_declared_field(const PrimDefinition& def, std::string_view name, std::string_view field,
                           const std::optional<vt::Value>& value);

  // The definition's attributes in a namespace, in its order, and its
  // prim-level property order.
  struct Namespace {
    std::string prefix;
    std::vector<tf::Token> attributes;
    std::optional<std::vector<tf::Token>> order;
  };
  const Namespace* in_namespace(const PrimDefinition& def, std::string_view prefix);
  // The answer as kept (moved from `answer`); null when the definition
  // keeps no more, `answer` then left as it was.
  const Namespace* keep_in_namespace(const PrimDefinition& def, Namespace&& answer);

 private:
  struct Entry {
    std::string name, field;  // no field for a fallback
    std::optional<vt::Value> value;
  };
  // A type's reads ask few questions: a scan of a short list finds them,
  // and a list kept no longer bounds the scan where the names are many.
  static constexpr size_t kKept = 24;
  struct Lists {
    std::vector<Entry> fallbacks, fields;
    std::vector<Namespace> namespaces;
  };
  // Makes the definition's lists the last ones; false when it has none.
  bool select(const PrimDefinition& def);
  Lists& lists_of(const PrimDefinition& def);

  std::unordered_map<const PrimDefinition*, Lists> by_definition_;
  const PrimDefinition* last_definition_ = nullptr;
  Lists* last_ = nullptr;  // by_definition_'s nodes stay where they are
};

// "CollectionAPI:a:b" gives ("CollectionAPI", "a:b"); without ':' (or with
// a ':' at the very end) there is no instance name.
std::pair<tf::Token, std::optional<tf::Token>> split_applied_schema_name(const tf::Token& name);

// An applied schema name resolved against the records: nothing (no record
// of that name), the record with the instance name, or the error.
struct ResolvedAppliedSchema {
  const SchemaRecord* record;
  std::optional<tf::Token> instance;
};
std::optional<common::Expected<ResolvedAppliedSchema, ApplyApiSchemaError>> resolve_applied_schema(
    const SchemaRecords& records, const tf::Token& name);

// The stage-independent steps of a prim's type query. The type name from
// the composed "typeName": a Token value, anything else (or none) the empty
// token.
tf::Token type_name_from_value(const vt::Value* type_name);
// The applied schema names from the composed "apiSchemas": the items of a
// composed TokenListOp (its explicit items, first occurrences kept); empty
// for no value or a value of another type.
std::vector<tf::Token> applied_schemas_from_value(const vt::Value* api_schemas);

// One shared token per text, in order.
std::vector<tf::Token> tokens_from_texts(std::span<const std::string_view> texts);

// The tables registration fills and the build consumes.
struct SchemaRegistryBuilder {
  std::optional<SchemaRegistryError> error;
  std::vector<kind::DeclaredKind> declared_kinds;
  SchemaRecords records;
  std::unordered_map<tf::Token, std::shared_ptr<const FamilySchematics>> schematics;  // by schema name
  std::unordered_set<std::string> families;
  std::unordered_map<tf::Token, FieldDefinition> field_definitions;
};

class SchemaRegistry {
 public:
  using Definitions = std::unordered_map<tf::Token, std::shared_ptr<const PrimDefinition>>;

  // --- making a registry ---
  static SchemaRegistryBuilder new_tables();
  // Adds one family; the first failure is kept in the builder and every
  // later registration hands the builder back unchanged.
  static SchemaRegistryBuilder register_families(SchemaRegistryBuilder builder, const SchemaFamily& family);
  static common::Expected<std::shared_ptr<const SchemaRegistry>, SchemaRegistryError> build(
      SchemaRegistryBuilder builder);
  // The core-only registry; built on first use, stops the program with
  // "compiled-in schema data must parse" when that fails.
  static std::shared_ptr<const SchemaRegistry> get();
  // Authors a spec's static field values; reserved keys are refused.
  static common::Expected<void, SchemaRegistryError> apply_static_fields(
      sdf::LayerData& data, const tf::Token& family, const sdf::Path& path,
      std::span<const FieldValueSpec> fields, sdf::SpecType spec_type);
  // The property name of one instance of a multiple-apply schema: the first
  // component that is exactly "__INSTANCE_NAME__" replaced by the instance.
  static tf::Token instance_property_name(std::string_view name_template, std::string_view instance);

  // --- records and ancestry ---
  const SchemaRecords& records() const { return records_; }
  const SchemaRecord* find_record(std::string_view schema) const;
  // The names a type counts as: itself and all its registered bases; null when unregistered.
  const std::unordered_set<tf::Token>* ancestry(std::string_view type_name) const;
  // Whether the type is the schema or derives from it; false for unregistered types.
  bool derives_from(std::string_view type_name, std::string_view schema) const;
  bool type_is_a(const tf::Token& type_name, const tf::Token& candidate) const {
    return derives_from(type_name.str(), candidate.str());
  }
  // A family's schema names, highest version first ("Cylinder_1", "Cylinder").
  const std::vector<tf::Token>* family_versions(std::string_view family) const;

  // --- definitions ---
  const Definitions& typed_definitions() const { return typed_definitions_; }
  const Definitions& api_definitions() const { return api_definitions_; }
  std::shared_ptr<const PrimDefinition> typed_definition(std::string_view schema) const;
  std::shared_ptr<const PrimDefinition> api_definition(std::string_view schema) const;
  const std::shared_ptr<const PrimDefinition>& empty_definition() const { return empty_definition_; }
  const std::shared_ptr<const PrimTypeInfo>& empty_type_info() const { return empty_type_info_; }

  // --- metadata fields and kinds ---
  const std::unordered_map<tf::Token, FieldDefinition>& field_definitions() const {
    return field_definitions_;
  }
  const FieldDefinition* find_field_definition(std::string_view field) const;
  // The fallback of a registered field that applies to layers; none otherwise.
  const vt::Value* field_fallback(std::string_view field) const;
  const kind::KindRegistry& kinds() const { return kinds_; }

  // --- prim type information ---
  // Whether a type name asks for the stage's "fallbackPrimTypes": it is not
  // empty and names no registered typed schema.
  bool needs_fallback_type(const tf::Token& type_name) const;
  // The first token of fallbackPrimTypes[type_name] (a Dictionary of
  // TokenVec) that names a registered typed schema; none for any other shape.
  std::optional<tf::Token> choose_fallback_type(const tf::Token& type_name,
                                                const vt::Value* fallback_prim_types) const;
  // The shared type information of a key: the empty type info for an empty
  // key, else the cached one, else built (the typed definition, or a copy
  // with each applied API schema composed in) and cached. Concurrent
  // builders of one key get the entry that went into the cache first.
  std::shared_ptr<const PrimTypeInfo> prim_type_info(PrimTypeKey key) const;
  size_t cached_type_infos() const;

 public:
  struct TypeInfoKeyHash {
    uint64_t k0, k1;
    size_t operator()(const PrimTypeKey& key) const noexcept {
      return static_cast<size_t>(hash_prim_type_key(k0, k1, key));
    }
  };

 private:
  SchemaRegistry();

  SchemaRecords records_;
  std::unordered_map<tf::Token, std::unordered_set<tf::Token>> ancestry_;
  std::unordered_map<tf::Token, std::vector<tf::Token>> family_versions_;
  Definitions typed_definitions_;
  Definitions api_definitions_;
  std::shared_ptr<const PrimDefinition> empty_definition_;
  std::shared_ptr<const PrimTypeInfo> empty_type_info_;
  std::unordered_map<tf::Token, FieldDefinition> field_definitions_;
  kind::KindRegistry kinds_;
  mutable std::shared_mutex cache_lock_;
  mutable std::unordered_map<PrimTypeKey, std::shared_ptr<const PrimTypeInfo>, TypeInfoKeyHash>
      type_info_cache_;
};

}  // namespace rovuvirod::usd::usd

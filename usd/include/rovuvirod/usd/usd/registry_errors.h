// The errors of the schema registry: registering a schema family or
// building a registry (SchemaRegistryError, which also carries the kind
// registry's KindError), and applying an API schema to a prim
// (ApplyApiSchemaError). Each has its fixed message; SchemaRegistryError
// also has the structural debug text that fatal build failures print.
#pragma once

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "rovuvirod/usd/kind/kind.h"
#include "rovuvirod/usd/path/path.h"
#include "rovuvirod/usd/pcp/stage_error.h"
#include "rovuvirod/usd/sdf/errors.h"
#include "rovuvirod/usd/tf/error.h"
#include "rovuvirod/usd/tf/token.h"
#include "rovuvirod/usd/vt/value_type.h"

namespace rovuvirod::usd::usd {

// The registry is built from compiled-in data, so an error is a fault of
// this program (or of a test's own tables).
class SchemaRegistryError final : public tf::DynError {
 public:
  // Reading schema definitions from layer text or manifests: nothing here
  // does that, but the variants belong to the vocabulary.
  struct Schematics {
    std::string family;
    std::shared_ptr<const sdf::LayerError> source;
  };
  struct Manifest {
    std::string family;
    std::shared_ptr<const sdf::LayerError> source;
  };
  struct Schema {
    std::string identifier, family;
    std::shared_ptr<const SchemaRegistryError> cause;
  };
  struct MissingSchemaKind {};
  struct UnknownSchemaKind {
    std::string kind;
  };
  struct ExtraPlugInfoNotDictionary {
    vt::ValueType kind;
  };
  struct PlugInfoNotNameList {
    std::string key;
    vt::ValueType kind;
  };
  struct InvalidIdentifier {
    std::string identifier, family;
  };
  struct DuplicateFamily {
    std::string family;
  };
  struct DuplicateMetadataField {
    tf::Token field;
    std::string first, second;
  };
  struct Kind {
    std::shared_ptr<const kind::KindError> error;
  };
  struct ReservedField {
    sdf::Path path;
    std::string family, field;
  };
  struct UnknownValueType {
    sdf::Path path;
    std::string family, type_name;
  };
  struct Authoring {
    std::string family;
    std::shared_ptr<const sdf::SpecError> source;
  };
  struct DuplicateIdentifier {
    std::string identifier, family;
  };
  struct MissingManifestEntry {
    std::string identifier;
  };
  struct MissingSchematics {
    std::string identifier;
  };
  struct MissingClassPrim {
    std::string identifier, family;
  };
  // In declaration order; the last is the path-parse error.
  using Variant = std::variant<Schematics, Manifest, Schema, MissingSchemaKind, UnknownSchemaKind,
                               ExtraPlugInfoNotDictionary, PlugInfoNotNameList, InvalidIdentifier,
                               DuplicateFamily, DuplicateMetadataField, Kind, ReservedField, UnknownValueType,
                               Authoring, DuplicateIdentifier, MissingManifestEntry, MissingSchematics,
                               MissingClassPrim, sdf::PathParseError>;
  Variant v;

  template <class T>
  requires std::is_constructible_v<Variant, T> SchemaRegistryError(T alt) : v(std::move(alt)) {}
  explicit SchemaRegistryError(kind::KindError e)
      : v(Kind{std::make_shared<const kind::KindError>(std::move(e))}) {}

  void fmt_display(std::string& out) const override;
  // "Variant { field: value, ... }", texts quoted, nested errors in their own debug form.
  void fmt_debug(std::string& out, bool multi_line) const override;
  common::ErrorKind error_kind() const override { return common::ErrorKind::internal; }
};

// The kind of list-edited composition arc an edit names.
enum class EditArcKind : uint8_t { Reference = 0, Payload = 1, Inherit = 2, Specialize = 3 };
std::string_view name(EditArcKind kind) noexcept;

class ApplyApiSchemaError final : public tf::DynError {
 public:
  struct NoPrim {
    sdf::Path path;
  };
  struct Stage {
    pcp::StageError error;
  };
  struct NotAppliedApi {
    tf::Token schema;
  };
  struct MissingInstanceName {
    tf::Token schema;
  };
  struct UnexpectedInstanceName {
    tf::Token schema, instance;
  };
  struct DisallowedInstanceName {
    tf::Token schema, instance;
  };
  struct NotApplicable {
    tf::Token schema;
    std::vector<tf::Token> can_only_apply_to;
  };
  using Variant = std::variant<NoPrim, Stage, NotAppliedApi, MissingInstanceName, UnexpectedInstanceName,
                               DisallowedInstanceName, NotApplicable>;
  Variant v;

  template <class T>
  requires std::is_constructible_v<Variant, T> ApplyApiSchemaError(T alt) : v(std::move(alt)) {}
  void fmt_display(std::string& out) const override;
  void fmt_debug(std::string& out, bool multi_line) const override;
  const tf::DynError* source() const override;
  common::ErrorKind error_kind() const override;
};

}  // namespace rovuvirod::usd::usd
